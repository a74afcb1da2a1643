/*
 * Tests, with GoogleTest, the lintara runtime's shared model helpers: config and vocabulary
 * readers, bundle kind checks, zero-copy tensor views over a bundle's mapping, LSTM weight lists,
 * longest-first batch ordering and the recognition of out-of-memory failures. The ToolkitBundles
 * fixture writes every bundle it needs once per suite into one temporary directory through
 * run_bundle_writer, and its tests only open and read them by name. Errors are compared by their
 * exact message: error_of checks an expected exception class. model_error_of recovers the dynamic
 * class of a ModelBundleError, so each family's own subclass can be checked.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "../bundle_writer.hpp"
#include "../error_of.hpp"
#include "runtime/lstm.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/batching.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::PlanFamily;
using lintara::PlanTensors;
using lintara::detail::JsonError;
using lintara::detail::JsonValue;
using lintara::detail::parse_json;
using lintara::testing::TempDir;

using lintara::testing::error_of;

// Runs f, which must throw a ModelBundleError, and returns its dynamic type
// and message.
template <class F>
std::pair<std::type_index, std::string> model_error_of(F&& f) {
    // The handler binds a reference to the base class, so typeid on it yields the most derived
    // class, such as POSModelError, and not ModelBundleError. Exceptions of other classes are not
    // caught here and reach the test itself.
    try {
        f();
    } catch (const lintara::ModelBundleError& error) {
        return {std::type_index(typeid(error)), error.what()};
    }
    // When f returns normally the failure is recorded but the test goes on; typeid(void) is
    // returned because no thrown error has that type, so a later comparison of the type fails as
    // well.
    ADD_FAILURE() << "nothing was thrown";
    return {std::type_index(typeid(void)), {}};
}

// ---------------------------------------------------------------------------
// Configuration and vocabularies

const JsonValue kConfig = parse_json(R"({
    "flag": null, "count": null, "rate": null,
    "on": true, "k": -7, "r": 2.5, "ri": 3, "s": "text", "empty": "", "zero": 0, "neg": -1})");

// The keys flag, count and rate hold null and read as absent: each reader then returns its default
// argument, or false, 0 or 0.0 when none is given. A value that is present wins over the default,
// as "on" read with a default of false shows.
TEST(ToolkitConfig, OptionalReadersTreatNullAsAbsent) {
    using lintara::config_bool;
    using lintara::config_int;
    using lintara::config_number;
    EXPECT_FALSE(config_bool(kConfig, "flag"));
    EXPECT_TRUE(config_bool(kConfig, "flag", true));
    EXPECT_TRUE(config_bool(kConfig, "absent", true));
    EXPECT_TRUE(config_bool(kConfig, "on", false));
    EXPECT_EQ(config_int(kConfig, "count"), 0);
    EXPECT_EQ(config_int(kConfig, "count", 9), 9);
    EXPECT_EQ(config_int(kConfig, "absent", 32), 32);
    EXPECT_EQ(config_int(kConfig, "k", 32), -7);
    EXPECT_EQ(config_number(kConfig, "rate"), 0.0);
    EXPECT_EQ(config_number(kConfig, "rate", 1.5), 1.5);
    EXPECT_EQ(config_number(kConfig, "r"), 2.5);
    EXPECT_EQ(config_number(kConfig, "ri"), 3.0);  // integers are numbers
}

TEST(ToolkitConfig, WrongTypesNameTheKey) {
    struct Case {
        std::function<void()> read;
        const char* message;
    };
    // config_int refuses 2.5 at "r", while config_number accepts the integer 3 at "ri", so
    // integers count as numbers but not the other way round.
    const Case cases[] = {
        {[] { lintara::config_bool(kConfig, "k", true); }, "expected JSON boolean at assets.config.k"},
        {[] { lintara::config_int(kConfig, "r"); }, "expected JSON integer at assets.config.r"},
        {[] { lintara::config_int(kConfig, "s", 4); }, "expected JSON integer at assets.config.s"},
        {[] { lintara::config_number(kConfig, "on"); }, "expected JSON number at assets.config.on"},
        {[] { lintara::required_config_int(kConfig, "hidden_dim"); },
         "missing JSON key 'hidden_dim' at assets.config"},
        {[] { lintara::required_config_string(kConfig, "lang"); },
         "missing JSON key 'lang' at assets.config"},
        // A required value does not take null for absent.
        {[] { lintara::required_config_int(kConfig, "count"); },
         "expected JSON integer at assets.config.count"},
        {[] { lintara::required_config_int(kConfig, "r"); }, "expected JSON integer at assets.config.r"},
        {[] { lintara::required_config_string(kConfig, "k"); }, "expected JSON string at assets.config.k"},
    };
    // error_of runs each reader and yields the text of the JsonError it throws, which must match
    // the case's message exactly.
    for (const Case& c : cases) EXPECT_EQ(error_of<JsonError>(c.read), c.message);
}

// An empty string is a present string value and is returned as it is, not treated as missing.
TEST(ToolkitConfig, RequiredReadersReturnTheValue) {
    EXPECT_EQ(lintara::required_config_int(kConfig, "k"), -7);
    EXPECT_EQ(lintara::required_config_string(kConfig, "s"), "text");
    EXPECT_EQ(lintara::required_config_string(kConfig, "empty"), "");
}

// Zero and negative values throw the family's own error class, worded with the family's display
// name and the key. Type and missing-key errors stay JsonError and name only the location, which
// is assets.config unless a fourth argument is given, and not the key.
TEST(ToolkitConfig, PositiveConfigInt) {
    using lintara::kLangIDFamily;
    using lintara::kMorphSegFamily;
    using lintara::positive_config_int;
    EXPECT_EQ(positive_config_int(kLangIDFamily, kConfig, "ri"), 3);
    EXPECT_EQ(error_of<lintara::LangIDModelError>(
                  [] { positive_config_int(kLangIDFamily, kConfig, "zero"); }),
              "LangID config value must be positive: zero");
    EXPECT_EQ(error_of<lintara::MorphSegModelError>(
                  [] { positive_config_int(kMorphSegFamily, kConfig, "neg"); }),
              "MorphSeg config value must be positive: neg");
    // Missing keys and wrong types name the location passed in.
    EXPECT_EQ(error_of<JsonError>([] { positive_config_int(kLangIDFamily, kConfig, "s"); }),
              "expected JSON integer at assets.config");
    // The fourth argument replaces the default location, so the message ends "at assets.model".
    EXPECT_EQ(error_of<JsonError>([] {
                  positive_config_int(kMorphSegFamily, kConfig, "tau", "assets.model");
              }),
              "missing JSON key 'tau' at assets.model");
}

// Counts that size allocations are held to the bound a plan states.
TEST(ToolkitConfig, CheckConfigBound) {
    // The bound is inclusive: 8 against a bound of 8 passes, and 9 fails.
    lintara::check_config_bound(lintara::kNERFamily, "num_layers", 8, 8);
    EXPECT_EQ(error_of<lintara::NERModelError>([] {
                  lintara::check_config_bound(lintara::kNERFamily, "num_layers", 9, 8);
              }),
              "NER config value is out of range: num_layers");
    // The message names the key and not the value, so an extreme value such as INT64_MAX reads the
    // same as 9; the lemma family's display name is lower case.
    EXPECT_EQ(error_of<lintara::LemmaModelError>([] {
                  lintara::check_config_bound(lintara::kLemmaFamily, "batch_size", INT64_MAX, 1 << 20);
              }),
              "lemma config value is out of range: batch_size");
}

// read_unit2id turns the "_unit2id" object into a map from unit string to integer id, whatever
// order the keys had in the JSON text.
TEST(ToolkitVocab, Unit2Id) {
    const JsonValue vocab = parse_json(R"({
        "word": {"_unit2id": {"b": 1, "a": 0, "<PAD>": 5}},
        "none": {"_unit2id": {}},
        "bad": {"_unit2id": {"z": "1", "B": 1.5, "a": 2}},
        "list": {"_unit2id": []},
        "absent": {}})");
    const lintara::UnitIds ids = lintara::read_unit2id(vocab.at("word"), "assets.vocab.word");
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.at("a"), 0);
    EXPECT_EQ(ids.at("b"), 1);
    // UnitIds accepts a std::string_view key in find, so a lookup needs no std::string to be
    // built.
    EXPECT_EQ(ids.find(std::string_view("<PAD>"))->second, 5);
    // An empty object gives an empty map, not an error.
    EXPECT_TRUE(lintara::read_unit2id(vocab.at("none"), "assets.vocab.none").empty());

    struct Case {
        const char* vocab;
        const char* message;
    };
    const Case cases[] = {
        // The first offending key in byte order: "B" < "a" < "z".
        {"bad", "expected JSON integer at assets.vocab.bad._unit2id.B"},
        {"list", "expected JSON object at assets.vocab.list._unit2id"},
        {"absent", "missing JSON key '_unit2id' at assets.vocab.absent"},
    };
    for (const Case& c : cases) {
        // The location passed in is extended with "._unit2id" and then the offending key, so the
        // whole path in each message comes from the caller's argument.
        const std::string where = std::string("assets.vocab.") + c.vocab;
        EXPECT_EQ(error_of<JsonError>([&] { lintara::read_unit2id(vocab.at(c.vocab), where); }),
                  c.message);
    }
}

// Ids that index a table must lie inside it; the first offender in byte
// order is named.
TEST(ToolkitVocab, CheckUnitIds) {
    // Ids need not appear in id order; the check passes when every id lies in [0, rows), and an
    // empty map passes even against zero rows.
    const lintara::UnitIds ids{{"a", 0}, {"b", 2}, {"c", 1}};
    lintara::check_unit_ids(lintara::kPOSFamily, ids, 3);
    lintara::check_unit_ids(lintara::kPOSFamily, {}, 0);
    struct Case {
        lintara::UnitIds ids;
        std::int64_t rows;
        const char* message;
    };
    // Worked cases: with 2 rows, b = 2 is not below 2 and is refused. In the second case "x" sorts
    // before "y" and "z", so x = 4 is named even though z = -1 is also outside. INT64_MAX is
    // refused, and so is any id against a table of zero rows.
    const Case cases[] = {
        {ids, 2, "POS vocabulary id is outside its table: 'b'"},
        {{{"z", -1}, {"y", 0}, {"x", 4}}, 3, "POS vocabulary id is outside its table: 'x'"},
        {{{"big", INT64_MAX}}, 3, "POS vocabulary id is outside its table: 'big'"},
        {{{"a", 0}}, 0, "POS vocabulary id is outside its table: 'a'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<lintara::POSModelError>(
                      [&] { lintara::check_unit_ids(lintara::kPOSFamily, c.ids, c.rows); }),
                  c.message);
    }
}

// read_id2unit returns the array's strings in index order, and an empty string stays an entry of
// its own.
TEST(ToolkitVocab, Id2Unit) {
    const JsonValue vocab = parse_json(R"({
        "char": {"_id2unit": ["c", "a", "", "b"]},
        "bad": {"_id2unit": ["a", 1]},
        "map": {"_id2unit": {"a": 0}},
        "absent": {}})");
    EXPECT_EQ(lintara::read_id2unit(vocab.at("char"), "assets.vocab.char"),
              (std::vector<std::string>{"c", "a", "", "b"}));
    struct Case {
        const char* vocab;
        const char* message;
    };
    // The path for a non-string element ends in "[]", naming the array but not the index of the
    // element.
    const Case cases[] = {
        {"bad", "expected JSON string at assets.vocab.bad._id2unit[]"},
        {"map", "expected JSON array at assets.vocab.map._id2unit"},
        {"absent", "missing JSON key '_id2unit' at assets.vocab.absent"},
    };
    for (const Case& c : cases) {
        const std::string where = std::string("assets.vocab.") + c.vocab;
        EXPECT_EQ(error_of<JsonError>([&] { lintara::read_id2unit(vocab.at(c.vocab), where); }),
                  c.message);
    }
}

// A missing "lower" key reads as false; a present value must be a JSON boolean.
TEST(ToolkitVocab, Lower) {
    const JsonValue vocab = parse_json(R"({
        "yes": {"lower": true}, "no": {"lower": false}, "absent": {},
        "null": {"lower": null}, "text": {"lower": "true"}})");
    EXPECT_TRUE(lintara::read_vocab_lower(vocab.at("yes"), "assets.vocab.yes"));
    EXPECT_FALSE(lintara::read_vocab_lower(vocab.at("no"), "assets.vocab.no"));
    EXPECT_FALSE(lintara::read_vocab_lower(vocab.at("absent"), "assets.vocab.absent"));
    // A null is no boolean: unlike an optional config value it does not fall back.
    for (const char* name : {"null", "text"}) {
        const std::string where = std::string("assets.vocab.") + name;
        EXPECT_EQ(error_of<JsonError>([&] { lintara::read_vocab_lower(vocab.at(name), where); }),
                  "expected JSON boolean at " + where + ".lower");
    }
}

// ---------------------------------------------------------------------------
// Bundles, views and LSTM weights

const char* const kAllDtypes[] = {"bool",    "int8",     "uint8",  "int16",   "uint16",
                                  "float16", "bfloat16", "int32",  "uint32",  "float32",
                                  "int64",   "uint64",   "float64", "complex64", "complex128"};

// The fixture builds its bundles in SetUpTestSuite and removes them in TearDownTestSuite, so every
// test of the suite shares one set and none of them may write to it.
class ToolkitBundles : public ::testing::Test {
protected:
    // Collects one JSON job per bundle, each giving its directory under the scratch root, a
    // processor kind and any extra fields, and writes them all with one call to run_bundle_writer.
    static void SetUpTestSuite() {
        scratch_ = std::make_unique<TempDir>();
        std::string dtype_tensors;
        std::string viewed_tensors;  // the dtypes every family views
        for (const char* dtype : kAllDtypes) {
            // Every dtype yields a tensor named t_<dtype> with shape [2, 3], with no values given.
            const std::string tensor = std::string(R"({"name": "t_)") + dtype + R"(", "dtype": ")" +
                                       dtype + R"(", "shape": [2, 3]})";
            if (!dtype_tensors.empty()) dtype_tensors += ", ";
            dtype_tensors += tensor;
            // The "viewed" bundle drops uint16, uint32, uint64 and both complex types, keeping the
            // ten dtypes that POS can view, so PlanTensors can open it under POS.
            if (std::string_view(dtype).starts_with("uint") && std::string_view(dtype) != "uint8") continue;
            if (std::string_view(dtype).starts_with("complex")) continue;
            if (!viewed_tensors.empty()) viewed_tensors += ", ";
            viewed_tensors += tensor;
        }
        // LSTM tensors listed in reverse of ATen's order, so the parameter
        // list can only come out right by name: "enc." two bidirectional
        // layers and "uni." two one-way layers, H = 1 over 3 inputs; "bad<n>."
        // one-way layers with one defect each (below).
        std::string lstm_tensors;
        // Appends one layer's four tensors: each bias [4H], weight_hh [4H, H] and weight_ih [4H,
        // inputs]. For H = 1 over 3 inputs that is [4], [4], [4, 1] and [4, 3]. When defect_part
        // names a part, its shape text is replaced by defect_shape as given.
        auto lstm_layer = [&](const std::string& prefix, int layer, const char* suffix,
                              std::int64_t inputs, std::int64_t hidden,
                              const std::string& defect_part = {},
                              const std::string& defect_shape = {}) {
            for (const char* part : {"bias_hh_l", "bias_ih_l", "weight_hh_l", "weight_ih_l"}) {
                const std::string p(part);
                std::string shape = "[" + std::to_string(4 * hidden);
                if (p == "weight_hh_l") shape += ", " + std::to_string(hidden);
                if (p == "weight_ih_l") shape += ", " + std::to_string(inputs);
                shape += "]";
                // defect_part defaults to empty, which matches no part name, so a layer has no
                // defect unless one is asked for.
                if (p == defect_part) shape = defect_shape;
                if (!lstm_tensors.empty()) lstm_tensors += ", ";
                lstm_tensors += R"({"name": ")" + prefix + part + std::to_string(layer) + suffix +
                                R"(", "dtype": "float32", "shape": )" + shape + "}";
            }
        };
        // In the second layer, "enc." reads 2 inputs, the two directions' outputs of H = 1, while
        // "uni." reads the 1 output of its first layer.
        for (int layer = 1; layer >= 0; --layer) {
            for (const char* suffix : {"_reverse", ""}) lstm_layer("enc.", layer, suffix, layer ? 2 : 3, 1);
            lstm_layer("uni.", layer, "", layer ? 1 : 3, 1);
        }
        // bad0: no hidden units; bad1: w_hh not 4H rows; bad2: a second layer
        // of other H; bad3: a second layer that does not read the first's
        // outputs; bad4: a bias of the wrong length; bad5: a 3-D w_ih.
        lstm_layer("bad0.", 0, "", 3, 0);
        lstm_layer("bad1.", 0, "", 3, 1, "weight_hh_l", "[3, 1]");
        lstm_layer("bad2.", 0, "", 3, 1);
        lstm_layer("bad2.", 1, "", 1, 2);
        // bad3's second layer reads 3 inputs while its first layer gives outputs of H = 1.
        lstm_layer("bad3.", 0, "", 3, 1);
        lstm_layer("bad3.", 1, "", 3, 1);
        lstm_layer("bad4.", 0, "", 3, 1, "bias_hh_l", "[5]");
        lstm_layer("bad5.", 0, "", 3, 1, "weight_ih_l", "[4, 3, 1]");
        // root refers into scratch_, which the line above it in SetUpTestSuite has already
        // created.
        const fs::path& root = scratch_->path();
        // Builds one job object; rest either is empty or begins with a comma, so it only appends
        // fields after the processor.
        auto bundle = [&](const char* name, const char* processor, const std::string& rest) {
            return std::string(R"({"bundle": ")") + (root / name).string() + R"(", "processor": ")" +
                   processor + "\"" + rest + "}";
        };
        // "caps" differs from "pos" only in case, and "bad_assets" carries assets text cut off
        // inside an object, so opening it fails while its JSON is parsed. In "weights", w holds
        // the values [[0, 0.5, 1], [1.5, 2, 2.5]] and ids holds [-1, 0, 7].
        const std::string parts[] = {
            bundle("dtypes", "pos", R"(, "tensors": [)" + dtype_tensors + "]"),
            bundle("viewed", "pos", R"(, "tensors": [)" + viewed_tensors + "]"),
            bundle("weights", "pos",
                   R"(, "assets": {"config": {"hidden_dim": 4}}, "tensors": [
                      {"name": "w", "dtype": "float32", "shape": [2, 3],
                       "values": [0, 0.5, 1, 1.5, 2, 2.5]},
                      {"name": "ids", "dtype": "int64", "shape": [3], "values": [-1, 0, 7]}])"),
            bundle("lstm", "pos", R"(, "tensors": [)" + lstm_tensors + "]"),
            bundle("empty", "pos",
                   R"(, "tensors": [{"name": "none", "dtype": "float32", "shape": [0, 3]}])"),
            // No bytes, as the bundle accepts them, but dense strides past 64 bits.
            bundle("vast", "pos",
                   R"(, "tensors": [
                      {"name": "wide", "dtype": "float32", "shape": [0, 1099511627776]},
                      {"name": "vast", "dtype": "float32", "shape": [0, 1099511627776, 1099511627776]}])"),
            bundle("caps", "POS", ""),
            bundle("mwt", "mwt", ""),
            bundle("lemma", "lemma", ""),
            bundle("fwd", "forward_charlm", ""),
            bundle("bad_assets", "pos", R"(, "assets_text": "{\"config\": ")"),
        };
        // jobs.size() > 1 tells whether anything already follows the opening bracket, so a
        // separator goes only between parts.
        std::string jobs = "[";
        for (const std::string& part : parts) {
            if (jobs.size() > 1) jobs += ", ";
            jobs += part;
        }
        jobs += ']';
        lintara::testing::run_bundle_writer(jobs, root);
    }
    static void TearDownTestSuite() { scratch_.reset(); }

    static fs::path dir(const char* name) { return scratch_->path() / name; }
    // Each open returns a shared_ptr because PlanTensors takes shared ownership of its bundle, as
    // ViewsPointIntoTheMapping relies on.
    static std::shared_ptr<lintara::ModelBundle> open(const char* name) {
        return std::make_shared<lintara::ModelBundle>(dir(name), false);
    }

    // Static, so one scratch directory serves every test of the suite.
    static std::unique_ptr<TempDir> scratch_;
};

std::unique_ptr<TempDir> ToolkitBundles::scratch_;

// Accepted cases must return an OpenedBundle whose bundle path is the directory and whose assets
// are a JSON object, even for "mwt" and "fwd", which were written with no assets. Refused cases
// must throw the family's own class.
TEST_F(ToolkitBundles, CheckBundleKind) {
    struct Case {
        const PlanFamily& family;
        const char* bundle;
        std::type_index error;  // typeid(void): accepted
        const char* message;
    };
    // typeid(void) marks a case as accepted, since no thrown error has that type.
    const std::type_index accepted = typeid(void);
    // Seq2Seq accepts both "lemma" and "mwt". The message's article follows the family's name, as
    // in "a POS" and "an NER".
    const Case cases[] = {
        {lintara::kPOSFamily, "weights", accepted, ""},
        // Kinds compare exactly, case included.
        {lintara::kPOSFamily, "caps", typeid(lintara::POSModelError), "expected a POS bundle, got 'POS'"},
        {lintara::kNERFamily, "weights", typeid(lintara::NERModelError),
         "expected an NER bundle, got 'pos'"},
        {lintara::kMWTFamily, "weights", typeid(lintara::MWTModelError),
         "expected an MWT bundle, got 'pos'"},
        {lintara::kMWTFamily, "mwt", accepted, ""},
        {lintara::kLemmaFamily, "mwt", typeid(lintara::LemmaModelError),
         "expected a lemma bundle, got 'mwt'"},
        {lintara::kSeq2SeqFamily, "mwt", accepted, ""},
        {lintara::kSeq2SeqFamily, "lemma", accepted, ""},
        {lintara::kSeq2SeqFamily, "weights", typeid(lintara::Seq2SeqModelError),
         "expected a lemma or MWT bundle, got 'pos'"},
        {lintara::kCharLMFamily, "fwd", accepted, ""},
        {lintara::kCharLMFamily, "lemma", typeid(lintara::CharLMModelError),
         "expected a forward/backward_charlm bundle, got 'lemma'"},
        {lintara::kTokenizerFamily, "weights", typeid(lintara::TokenizerModelError),
         "expected a tokenize bundle, got 'pos'"},
        {lintara::kCorefFamily, "fwd", typeid(lintara::CorefModelError),
         "expected a coref bundle, got 'forward_charlm'"},
    };
    for (const Case& c : cases) {
        // Names the family and bundle in any failure, since the cases share one loop.
        SCOPED_TRACE(std::string(c.family.kind) + " on " + c.bundle);
        if (c.error == accepted) {
            const lintara::OpenedBundle opened = lintara::check_bundle_kind(c.family, dir(c.bundle), false);
            EXPECT_EQ(opened.bundle->path(), dir(c.bundle));
            EXPECT_TRUE(opened.assets.is_object());
        } else {
            const auto [type, message] =
                model_error_of([&] { lintara::check_bundle_kind(c.family, dir(c.bundle), false); });
            EXPECT_EQ(type, c.error);
            EXPECT_EQ(message, c.message);
        }
    }
    // Reads back the hidden_dim of 4 that the fixture wrote into the "weights" bundle's assets.
    const lintara::OpenedBundle opened = lintara::check_bundle_kind(lintara::kPOSFamily, dir("weights"), false);
    EXPECT_EQ(lintara::required_config_int(opened.assets.at("config", "assets"), "hidden_dim"), 4);
}

TEST_F(ToolkitBundles, OpeningFailuresPassThrough) {
    // Bundle errors keep their class; assets JSON errors leave check_bundle_kind
    // unchanged and become the family's error only around a plan's loading.
    const auto [type, message] = model_error_of(
        [] { lintara::check_bundle_kind(lintara::kPOSFamily, dir("absent"), false); });
    // A directory that does not exist throws the base ModelBundleError itself, not a family
    // subclass.
    EXPECT_EQ(type, std::type_index(typeid(lintara::ModelBundleError)));
    EXPECT_EQ(message, "model bundle is not a directory: " + dir("absent").string());

    const std::string json_message = error_of<JsonError>(
        [] { lintara::check_bundle_kind(lintara::kPOSFamily, dir("bad_assets"), false); });
    // Only the position text is checked, because the whole message depends on the JSON. It is then
    // reused as the expected text of the POS error, so translation changes the class but keeps the
    // message.
    EXPECT_NE(json_message.find(" at JSON byte "), std::string::npos);
    EXPECT_EQ(error_of<lintara::POSModelError>([] {
                  lintara::load_with_family_errors(lintara::kPOSFamily, [] {
                      return lintara::check_bundle_kind(lintara::kPOSFamily, dir("bad_assets"), false);
                  });
              }),
              json_message);
    // Other errors are not translated.
    EXPECT_EQ(error_of<std::out_of_range>([] {
                  lintara::load_with_family_errors(lintara::kPOSFamily,
                                                   [] { throw std::out_of_range("kept"); });
              }),
              "kept");
    // When nothing throws, load_with_family_errors returns what the callable returned.
    EXPECT_EQ(lintara::load_with_family_errors(lintara::kPOSFamily, [] { return 3; }), 3);
}

// For each family, every dtype of kAllDtypes is viewed from "dtypes". An accepted one must give
// its matching ATen scalar type, shape [2, 3] and the bundle's own data pointer; any other must
// throw the family's class with its own refusal text. The tokenizer's refusal does not name the
// dtype, and MorphSeg's names the tensor.
TEST_F(ToolkitBundles, DtypesEachFamilyViews) {
    struct Family {
        const PlanFamily& family;
        std::type_index error;
        std::vector<std::string> accepted;
        std::function<std::string(const std::string& dtype)> refusal;
    };
    const std::vector<std::string> ten = {"uint8",   "int8",    "int16",   "int32", "int64",
                                          "float16", "float32", "float64", "bool",  "bfloat16"};
    const std::vector<std::string> five = {"float32", "float64", "float16", "bfloat16", "int64"};
    auto standard = [](const std::string& dtype) {
        return "ATen view does not support bundle dtype: " + dtype;
    };
    const Family families[] = {
        {lintara::kPOSFamily, typeid(lintara::POSModelError), ten, standard},
        {lintara::kNERFamily, typeid(lintara::NERModelError), ten, standard},
        {lintara::kDepparseFamily, typeid(lintara::DepparseModelError), ten, standard},
        {lintara::kConstituencyFamily, typeid(lintara::ConstituencyModelError), ten, standard},
        {lintara::kSentimentFamily, typeid(lintara::SentimentModelError), ten, standard},
        {lintara::kSeq2SeqFamily, typeid(lintara::Seq2SeqModelError), ten, standard},
        {lintara::kCharLMFamily, typeid(lintara::CharLMModelError), ten, standard},
        {lintara::kLangIDFamily, typeid(lintara::LangIDModelError), five,
         [](const std::string& d) { return "ATen view does not support LangID bundle dtype: " + d; }},
        {lintara::kCorefFamily, typeid(lintara::CorefModelError), five,
         [](const std::string& d) { return "ATen view does not support coref bundle dtype: " + d; }},
        {lintara::kMWTFamily, typeid(lintara::MWTModelError), {"float32", "int64"},
         [](const std::string& d) { return "MWT tensor dtype is unsupported: " + d; }},
        {lintara::kTokenizerFamily, typeid(lintara::TokenizerModelError), {"float32"},
         [](const std::string&) { return std::string("the native tokenizer currently requires float32 weights"); }},
        {lintara::kMorphSegFamily, typeid(lintara::MorphSegModelError), {"float32"},
         [](const std::string& d) { return "MorphSeg tensors must use float32: 't_" + d + "'"; }},
    };
    // Maps each bundle dtype name that some family accepts to its ATen scalar type; int8 is
    // at::kChar and uint8 is at::kByte.
    const std::pair<const char*, at::ScalarType> types[] = {
        {"uint8", at::kByte},    {"int8", at::kChar},      {"int16", at::kShort},
        {"int32", at::kInt},     {"int64", at::kLong},     {"float16", at::kHalf},
        {"float32", at::kFloat}, {"float64", at::kDouble}, {"bool", at::kBool},
        {"bfloat16", at::kBFloat16}};
    const auto bundle = open("dtypes");
    for (const Family& f : families) {
        for (const std::string dtype : kAllDtypes) {
            SCOPED_TRACE(std::string(f.family.kind) + " " + dtype);
            const std::string name = "t_" + dtype;
            const bool accepts = std::find(f.accepted.begin(), f.accepted.end(), dtype) != f.accepted.end();
            if (!accepts) {
                const auto [type, message] =
                    model_error_of([&] { lintara::bundle_tensor_view(f.family, *bundle, name); });
                EXPECT_EQ(type, f.error);
                EXPECT_EQ(message, f.refusal(dtype));
                continue;
            }
            const at::Tensor view = lintara::bundle_tensor_view(f.family, *bundle, name);
            const auto expected = std::find_if(std::begin(types), std::end(types),
                                               [&](const auto& t) { return t.first == dtype; });
            // ASSERT stops the test if an accepted dtype has no entry, before expected is
            // dereferenced.
            ASSERT_NE(expected, std::end(types));
            EXPECT_EQ(view.scalar_type(), expected->second);
            EXPECT_EQ(view.sizes(), (at::IntArrayRef{2, 3}));
            // Equal pointers show the view reads the bundle's bytes in place, with no copy.
            EXPECT_EQ(view.data_ptr(), static_cast<const void*>(bundle->tensor_data(name)));
        }
    }
}

TEST_F(ToolkitBundles, ViewsPointIntoTheMapping) {
    auto bundle = open("weights");
    // Taken before the bundle pointer is reset, so the check after it shows the mapping stayed at
    // the same address.
    const std::byte* mapped = bundle->tensor_data("w");
    PlanTensors tensors(lintara::kPOSFamily, bundle);
    bundle.reset();  // the tensors keep the bundle and its mapping alive
    // Two tensors, w and ids, the only ones the "weights" bundle holds.
    EXPECT_EQ(tensors.size(), 2u);
    const at::Tensor& w = tensors.weight("w");
    EXPECT_EQ(w.data_ptr(), static_cast<const void*>(mapped));
    EXPECT_TRUE(w.is_contiguous());
    EXPECT_TRUE(w.device().is_cpu());
    EXPECT_FALSE(w.requires_grad());
    EXPECT_TRUE(at::equal(w, at::tensor({0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f}).reshape({2, 3})));
    EXPECT_TRUE(at::equal(tensors.weight("ids"), at::tensor({-1L, 0L, 7L})));
    // Operators over views give new tensors; the mapped bytes stay as written.
    const at::Tensor doubled = w * 2;
    // The product has its own storage; the check on w[0][1] then shows the mapped 0.5 unchanged.
    EXPECT_NE(doubled.data_ptr(), w.data_ptr());
    EXPECT_EQ(w[0][1].item<float>(), 0.5f);

    // A tensor of no bytes in an empty tensor file.
    const auto empty = open("empty");
    // The tensor file holds no bytes at all, yet a view of zero elements is still made.
    ASSERT_EQ(empty->tensor_file_size(), 0u);
    const at::Tensor none = lintara::bundle_tensor_view(lintara::kPOSFamily, *empty, "none");
    EXPECT_EQ(none.sizes(), (at::IntArrayRef{0, 3}));
    EXPECT_EQ(none.numel(), 0);

    // A shape without bytes whose dense strides do not fit in 64 bits has no
    // view: the family refuses it as a shape.
    const auto vast = open("vast");
    // For shape [0, 2^40] the dense strides 2^40 and 1 fit in 64 bits. For [0, 2^40, 2^40] the
    // first stride would be 2^80, so that tensor gets no view.
    EXPECT_EQ(lintara::bundle_tensor_view(lintara::kPOSFamily, *vast, "wide").sizes(),
              (at::IntArrayRef{0, std::int64_t{1} << 40}));
    EXPECT_EQ(error_of<lintara::POSModelError>(
                  [&] { lintara::bundle_tensor_view(lintara::kPOSFamily, *vast, "vast"); }),
              "POS tensor has an unexpected shape: 'vast'");
    // Construction alone throws, so PlanTensors makes its views when it is built and not when a
    // weight is looked up.
    EXPECT_EQ(error_of<lintara::LangIDModelError>(
                  [&] { PlanTensors(lintara::kLangIDFamily, vast); }),
              "LangID tensor has an unexpected shape: 'vast'");
}

TEST_F(ToolkitBundles, WeightLookupAndShapes) {
    const PlanTensors pos(lintara::kPOSFamily, open("weights"));
    // find returns null for a missing name while weight throws, and both return the same stored
    // tensor for a present one.
    EXPECT_EQ(pos.find("nope"), nullptr);
    EXPECT_EQ(pos.find("w"), &pos.weight("w"));
    EXPECT_EQ(error_of<lintara::POSModelError>([&] { pos.weight("nope"); }),
              "missing POS tensor: 'nope'");
    // Only exact sizes pass: [3, 2] and [6] hold the same six elements and still fail, and so does
    // an added dimension of 1. A missing name is reported as missing.
    pos.validate_shape("w", {2, 3});
    pos.validate_shape("ids", {3});
    struct Case {
        const char* name;
        std::vector<std::int64_t> sizes;
        const char* message;
    };
    const Case cases[] = {
        {"w", {3, 2}, "POS tensor has an unexpected shape: 'w'"},
        {"w", {2, 3, 1}, "POS tensor has an unexpected shape: 'w'"},
        {"w", {6}, "POS tensor has an unexpected shape: 'w'"},
        {"ids", {}, "POS tensor has an unexpected shape: 'ids'"},
        {"nope", {1}, "missing POS tensor: 'nope'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<lintara::POSModelError>([&] { pos.validate_shape(c.name, c.sizes); }),
                  c.message);
    }
    // Each family words its own messages.
    const PlanTensors langid(lintara::kLangIDFamily, open("weights"));
    EXPECT_EQ(error_of<lintara::LangIDModelError>([&] { langid.weight("lstm.bias_hh_l1_reverse"); }),
              "missing LangID weight: 'lstm.bias_hh_l1_reverse'");
    EXPECT_EQ(error_of<lintara::LangIDModelError>([&] { langid.validate_shape("w", {2}); }),
              "LangID tensor has an unexpected shape: 'w'");
    // "empty" holds one float32 tensor, the only dtype the tokenizer accepts, so the bundle opens
    // and only the lookup fails.
    const PlanTensors tokenizer(lintara::kTokenizerFamily, open("empty"));
    EXPECT_EQ(error_of<lintara::TokenizerModelError>([&] { tokenizer.weight("w"); }),
              "missing tokenizer weight: 'w'");
    // A family refuses a bundle holding any tensor it cannot view.
    EXPECT_EQ(error_of<lintara::MWTModelError>(
                  [] { PlanTensors(lintara::kMWTFamily, open("dtypes")); }),
              "MWT tensor dtype is unsupported: bool");
}

// One computation's tensors share the first one's floating-point dtype.
TEST_F(ToolkitBundles, CommonFloatingDtype) {
    const PlanTensors tensors(lintara::kPOSFamily, open("viewed"));
    struct Case {
        std::vector<std::string> names;
        at::ScalarType dtype;  // when they share it
        const char* message;   // else
    };
    // The first name's dtype sets the expectation and the first later name that differs is named:
    // float32, float32, float64, int8 names float64 before int8 is reached. An integer or bool
    // first tensor is named itself because it is not floating.
    const Case cases[] = {
        {{"t_float32"}, at::kFloat, ""},
        {{"t_float64", "t_float64"}, at::kDouble, ""},
        {{"t_bfloat16", "t_bfloat16"}, at::kBFloat16, ""},
        {{"t_float16"}, at::kHalf, ""},
        {{"t_float32", "t_float32", "t_float64", "t_int8"}, at::kFloat,
         "POS tensor has an unexpected dtype: 't_float64'"},
        {{"t_float16", "t_float32"}, at::kHalf, "POS tensor has an unexpected dtype: 't_float32'"},
        {{"t_int32", "t_int32"}, at::kInt, "POS tensor has an unexpected dtype: 't_int32'"},
        {{"t_bool"}, at::kBool, "POS tensor has an unexpected dtype: 't_bool'"},
        {{"t_float32", "absent"}, at::kFloat, "missing POS tensor: 'absent'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.back());
        // An empty message marks a case that must succeed and return dtype.
        if (*c.message == '\0') {
            EXPECT_EQ(tensors.common_floating_dtype(c.names), c.dtype);
        } else {
            EXPECT_EQ(error_of<lintara::POSModelError>([&] { tensors.common_floating_dtype(c.names); }),
                      c.message);
        }
    }
}

// A network that computes in one dtype alone names the first tensor of
// another, the first one included.
TEST_F(ToolkitBundles, RequireDtype) {
    const PlanTensors tensors(lintara::kPOSFamily, open("viewed"));
    struct Case {
        std::vector<std::string> names;
        at::ScalarType dtype;
        const char* message;  // empty when they all have it
    };
    // Every name is compared with the dtype given, so a first tensor that differs is named itself,
    // unlike common_floating_dtype. int64 passes here because no floating dtype is required.
    const Case cases[] = {
        {{"t_float32", "t_float32"}, at::kFloat, ""},
        {{"t_int64"}, at::kLong, ""},
        {{"t_float64", "t_float32"}, at::kFloat, "POS tensor has an unexpected dtype: 't_float64'"},
        {{"t_float32", "t_bfloat16", "t_int8"}, at::kFloat, "POS tensor has an unexpected dtype: 't_bfloat16'"},
        {{"t_float32", "absent", "t_int8"}, at::kFloat, "missing POS tensor: 'absent'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.back());
        if (*c.message == '\0') {
            EXPECT_NO_THROW(tensors.require_dtype(c.names, c.dtype));
        } else {
            EXPECT_EQ(error_of<lintara::POSModelError>([&] { tensors.require_dtype(c.names, c.dtype); }),
                      c.message);
        }
    }
}

// Expected names follow ATen's order: layer by layer, the forward direction before "_reverse",
// each as weight_ih, weight_hh, bias_ih, bias_hh. lstm_names must produce that list and
// make_lstm_weights must return the stored views in it, although the fixture wrote them reversed.
TEST_F(ToolkitBundles, MakeLstmWeightsFollowsATenOrder) {
    const PlanTensors tensors(lintara::kPOSFamily, open("lstm"));
    struct Case {
        std::int64_t layers;
        bool bidirectional;
    };
    // One layer from "enc." or "uni." uses only layer 0 of the two layers the bundle holds, and
    // with no key given that is accepted.
    for (const Case c : {Case{2, true}, Case{1, true}, Case{2, false}, Case{1, false}}) {
        SCOPED_TRACE(std::to_string(c.layers) + (c.bidirectional ? " bidirectional" : ""));
        const std::string prefix = c.bidirectional ? "enc." : "uni.";
        std::vector<std::string> names;
        for (int k = 0; k < c.layers; ++k) {
            for (const char* suffix : {"", "_reverse"}) {
                // A non-empty suffix is "_reverse", which only bidirectional runs include.
                if (*suffix && !c.bidirectional) continue;
                for (const char* part : {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"}) {
                    names.push_back(prefix + part + std::to_string(k) + suffix);
                }
            }
        }
        EXPECT_EQ(PlanTensors::lstm_names(prefix, c.layers, c.bidirectional), names);
        const std::vector<at::Tensor> weights = tensors.make_lstm_weights(prefix, c.layers, c.bidirectional);
        ASSERT_EQ(weights.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Equal data pointers show the list holds the same views, not copies.
            EXPECT_EQ(weights[i].data_ptr(), tensors.weight(names[i]).data_ptr()) << names[i];
        }
        // The same with the input width and the count's key stated.
        if (c.layers == 2) {
            // Width 3 matches layer 0's weight_ih of [4, 3], and a count of 2 with the key
            // "num_layers" matches the two layers present.
            EXPECT_EQ(tensors.make_lstm_weights(prefix, 2, c.bidirectional, 3, "num_layers").size(),
                      names.size());
        }
    }
    // Three layers ask for layer 2, which is missing and is named by its first part in ATen's
    // order; the "lstm." prefix matches nothing at all.
    EXPECT_EQ(error_of<lintara::POSModelError>([&] { tensors.make_lstm_weights("uni.", 3, false); }),
              "missing POS tensor: 'uni.weight_ih_l2'");
    EXPECT_EQ(error_of<lintara::POSModelError>([&] { tensors.make_lstm_weights("lstm.", 1, true); }),
              "missing POS tensor: 'lstm.weight_ih_l0'");
}

// Weights that do not fit one another are refused as the list is made, and a
// configured layer count must be the count the bundle holds (a huge one is
// refused before anything is allocated).
TEST_F(ToolkitBundles, MakeLstmWeightsRefusesWeightsThatDoNotFit) {
    const PlanTensors tensors(lintara::kPOSFamily, open("lstm"));
    struct Case {
        const char* prefix;
        std::int64_t layers;
        std::int64_t input_size;
        const char* key;
        const char* message;
    };
    // Worked cases: bad3's second weight_ih is [4, 3] while its first layer gives H = 1 outputs.
    // With input width 4, uni's weight_ih_l0 of [4, 3] is refused. Once a key is given, a count of
    // 1 fails for "uni." though it is accepted without one, so the count must equal the two layers
    // present. 2^40 and INT64_MAX get the same message.
    const Case cases[] = {
        {"bad0.", 1, -1, "", "POS tensor has an unexpected shape: 'bad0.weight_hh_l0'"},
        {"bad1.", 1, -1, "", "POS tensor has an unexpected shape: 'bad1.weight_hh_l0'"},
        {"bad2.", 2, -1, "", "POS tensor has an unexpected shape: 'bad2.weight_hh_l1'"},
        {"bad3.", 2, -1, "", "POS tensor has an unexpected shape: 'bad3.weight_ih_l1'"},
        {"bad4.", 1, -1, "", "POS tensor has an unexpected shape: 'bad4.bias_hh_l0'"},
        {"bad5.", 1, -1, "", "POS tensor has an unexpected shape: 'bad5.weight_ih_l0'"},
        {"uni.", 1, 4, "", "POS tensor has an unexpected shape: 'uni.weight_ih_l0'"},
        {"uni.", 1, -1, "num_layers", "POS config value does not match the LSTM layers present: num_layers"},
        {"uni.", 3, -1, "layers", "POS config value does not match the LSTM layers present: layers"},
        {"uni.", std::int64_t{1} << 40, -1, "num_layers",
         "POS config value does not match the LSTM layers present: num_layers"},
        {"uni.", INT64_MAX, -1, "num_layers",
         "POS config value does not match the LSTM layers present: num_layers"},
    };
    for (const Case& c : cases) {
        // Names the prefix and layer count in any failure, since the cases share one loop.
        SCOPED_TRACE(std::string(c.prefix) + " " + std::to_string(c.layers));
        EXPECT_EQ(error_of<lintara::POSModelError>([&] {
                      tensors.make_lstm_weights(c.prefix, c.layers, false, c.input_size, c.key);
                  }),
                  c.message);
    }
}

// ---------------------------------------------------------------------------
// Batches

TEST(ToolkitBatches, LongestFirstOrderIsStable) {
    // The expected order lists indices by descending length, with equal lengths kept in their
    // input order.
    struct Case {
        std::vector<std::vector<int>> sequences;
        std::vector<std::size_t> order;
    };
    // Worked case: lengths 3, 5, 3, 5 give 1, 3, 0, 2. An empty input gives an empty order, and
    // empty sequences sort last.
    const Case cases[] = {
        {{{1, 2, 3}, {1, 2, 3, 4, 5}, {1, 2, 3}, {1, 2, 3, 4, 5}}, {1, 3, 0, 2}},
        {{}, {}},
        {{{}, {1}, {}}, {1, 0, 2}},
        {{{1}, {2}, {3}}, {0, 1, 2}},
        {{{1}, {1, 2}, {1, 2, 3}}, {2, 1, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(lintara::longest_first_order(c.sequences), c.order);
    const std::vector<std::string> words = {"ab", "abcd", "", "abcd"};
    // Strings are ordered by their own length in the same way.
    EXPECT_EQ(lintara::longest_first_order(words), (std::vector<std::size_t>{1, 3, 0, 2}));
}

// Many sequences are ordered another way than a few, with interruption
// points: both give a stable sort's order, over lengths of one digit of the
// sort and of several, all equal, and one very long beside many short.
TEST(ToolkitBatches, LongestFirstOrderOfManySequencesMatchesAStableSort) {
    // A fixed seed keeps the drawn lengths the same on every run.
    std::mt19937_64 random(11);
    // Each iota_view has the drawn length as its size but holds no elements, so lengths up to 2^40
    // cost no memory.
    const auto spans_of = [](const std::vector<std::size_t>& lengths) {
        std::vector<std::ranges::iota_view<std::size_t, std::size_t>> spans;
        for (const std::size_t length : lengths) spans.emplace_back(std::size_t{0}, length);
        return spans;
    };
    // (the lengths drawn from 0 to `largest`, one of them made `one`)
    const std::pair<std::size_t, std::size_t> kinds[] = {
        {0, 0}, {7, 7}, {3000, 3000}, {std::size_t{1} << 40, 0}, {9, std::size_t{1} << 40}};
    for (const auto& [largest, one] : kinds) {
        for (const std::size_t count : {std::size_t{1024}, std::size_t{1025}, std::size_t{20000}}) {
            SCOPED_TRACE(std::to_string(largest) + " " + std::to_string(one) + " " + std::to_string(count));
            std::vector<std::size_t> lengths(count);
            // With largest 0 the modulus is 1, so every draw is 0.
            for (std::size_t& length : lengths) length = random() % (largest + 1);
            lengths[count / 2] = one;
            std::vector<std::size_t> expected(count);
            std::iota(expected.begin(), expected.end(), std::size_t{0});
            // The reference order is a stable sort by descending length over the indices 0 to
            // count - 1.
            std::ranges::stable_sort(expected, [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
            // with interruption points all along
            std::size_t points = 0;
            std::vector<std::size_t> order;
            {
                // The check counts each interruption point, and it is in force only inside this
                // block, around the ordering.
                const lintara::InterruptionCheck check([&] { ++points; });
                order = lintara::longest_first_order(spans_of(lengths));
            }
            EXPECT_EQ(order, expected);
            // Requires at least one point per kWordsPerInterruptionPoint sequences after the
            // first, whatever the lengths.
            EXPECT_GE(points, (count - 1) / static_cast<std::size_t>(lintara::detail::kWordsPerInterruptionPoint));
        }
    }
}

// ---------------------------------------------------------------------------
// Out of memory

// The CPU allocator's own failure (a plain c10::Error, with the message of
// this ATen build) counts as out of memory, told without ATen's backtrace;
// std::bad_alloc too; another ATen error, or another error that quotes the
// allocator, does not.
TEST(ToolkitOutOfMemory, TellsTheAllocatorsFailureFromOtherErrors) {
    using lintara::detail::out_of_memory_message;
    try {
        // Asking for 2^60 bytes must make the CPU allocator fail with a c10::Error.
        static_cast<void>(at::empty({std::int64_t{1} << 60}, at::kByte));
        FAIL() << "an allocation of 2^60 bytes succeeded";
    } catch (const c10::Error& error) {
        const std::optional<std::string> message = out_of_memory_message(error);
        ASSERT_TRUE(message.has_value()) << error.what();
        EXPECT_NE(message->find("DefaultCPUAllocator"), std::string::npos) << *message;
        // "Exception raised from" starts ATen's backtrace, so its absence shows the backtrace was
        // cut off.
        EXPECT_EQ(message->find("Exception raised from"), std::string::npos) << *message;
    }
    // A std::bad_alloc counts, and its message is its own what().
    EXPECT_EQ(out_of_memory_message(std::bad_alloc()), std::string(std::bad_alloc().what()));
    try {
        // A view of 6 elements as 4 raises a c10::Error that is not an allocator failure.
        static_cast<void>(at::ones({2, 3}).view({4}));
        FAIL() << "a view of the wrong size succeeded";
    } catch (const c10::Error& error) {
        EXPECT_FALSE(out_of_memory_message(error).has_value()) << error.what();
    }
    // The allocator's words in a std::runtime_error are refused, because only a c10::Error is read
    // as the allocator's own failure here.
    EXPECT_FALSE(out_of_memory_message(
                     std::runtime_error("DefaultCPUAllocator: can't allocate memory: quoted"))
                     .has_value());
    try {
        // The allocator's text quoted inside a path in some other check is not its failure.
        TORCH_CHECK(false, "cannot open /m/DefaultCPUAllocator: can't allocate memory: you tried to allocate 8 bytes.");
    } catch (const c10::Error& error) {
        EXPECT_FALSE(out_of_memory_message(error).has_value()) << error.what_without_backtrace();
    }
}

// ATen makes its messages in string streams, which drop what they cannot
// allocate: the CPU allocator's failure when memory runs out may come with
// its message cut short ("[enforce fail a", the stream's first buffer) or
// none. Such an error is out of memory; a whole enforce failure of another
// kind, or another error, is not. An ATen error's message is told without
// the backtrace that what() makes.
TEST(ToolkitOutOfMemory, TellsAnAtenErrorWhoseMessageWasCutShort) {
    using lintara::detail::aten_message;
    using lintara::detail::out_of_memory_message;
    // A message cut off inside the enforce prefix, or an empty one, counts as out of memory. A
    // complete enforce message of another check does not, and aten_message returns the text
    // exactly as the error was built.
    const struct {
        std::string message;
        bool out_of_memory;
    } cases[] = {
        {"[enforce fail a", true},
        {"[enforce", true},
        {"", true},
        {"[enforce fail at alloc_cpu.cpp:1", true},
        {"[enforce fail at foo.cpp:12] x == 0. something else", false},
        {"shape '[4]' is invalid for input of size 6", false},
    };
    for (const auto& c : cases) {
        const c10::Error error(c.message);
        EXPECT_EQ(out_of_memory_message(error).has_value(), c.out_of_memory) << c.message;
        EXPECT_EQ(aten_message(error), c.message);
    }
    // An error that is not a c10::Error has no ATen message.
    EXPECT_FALSE(aten_message(std::runtime_error("not ATen's")).has_value());
}

// The allocator's failure told as text (an error raised inside a compiled
// package reaches the runtime so, its backtrace in the text): the message
// up to the backtrace, when that is the allocator's message whole. Its
// words inside another message (a path, an archive entry's name that the
// message quotes) are no failure of the allocator.
TEST(ToolkitOutOfMemory, FindsTheAllocatorsFailureInText) {
    using lintara::detail::allocator_failure_in;
    // A whole allocator failure, with its line number, byte count and system error words.
    const std::string failure =
        "[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't allocate memory: "
        "you tried to allocate 6400064 bytes. Error code 12 (Cannot allocate memory)";
    // Text after the failure counts only as a backtrace when a new line starts with "frame #" or
    // "Exception raised from". Anything else after it, on the same line or the next, refuses the
    // whole text. A line number such as "x" or an empty byte count also refuses it.
    const struct {
        std::string text;
        std::optional<std::string> message;
    } cases[] = {
        {failure, failure},
        {failure + "\nframe #0: c10::ThrowEnforceNotMet(...) + 0x6a\nframe #1: ...", failure},
        {failure + "\nException raised from alloc_cpu at alloc_cpu.cpp:127", failure},
        {"DefaultCPUAllocator: not enough memory: you tried to allocate 8 bytes.",
         "DefaultCPUAllocator: not enough memory: you tried to allocate 8 bytes."},
        {"index out of bounds: 0 <= tmp0 < 16\nframe #0: DefaultCPUAllocator: can't allocate memory",
         std::nullopt},
        {"", std::nullopt},
        // Quoted by another message.
        {"Failed to find a generated cpp file or so file for model 'model' in the zip archive.\n"
         "The following files were found:\nm/DefaultCPUAllocator: can't allocate memory\n",
         std::nullopt},
        {"Unsupported device key found: " + failure, std::nullopt},
        {"Error in dlopen: /tmp/" + failure + "/model.so: invalid ELF header", std::nullopt},
        {failure + " at /tmp/x.so", std::nullopt},
        {failure + "\n/tmp/x.so", std::nullopt},
        // The allocator's fields hold its numbers and the system's words.
        {"[enforce fail at alloc_cpu.cpp:x] err == 0. DefaultCPUAllocator: can't allocate memory: "
         "you tried to allocate 8 bytes. Error code 12 (Cannot allocate memory)",
         std::nullopt},
        {"[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't allocate memory: "
         "you tried to allocate  bytes. Error code 12 (Cannot allocate memory)",
         std::nullopt},
        {"DefaultCPUAllocator: not enough memory: you tried to allocate 8 bytes. /tmp/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(allocator_failure_in(c.text), c.message) << c.text;
}

// libtorch's record of an ATen call that failed inside a compiled package
// (its message with the backtrace and without): out of memory when the
// allocator failed, when std::bad_alloc was thrown, or when memory ran out
// while the message was made (cut short, or c10's stand-in for a message
// it could not make); nothing for another error or no record.
TEST(ToolkitOutOfMemory, TellsRelayedFailures) {
    using lintara::detail::relayed_out_of_memory;
    // Each record gives the message with its backtrace and without it.
    const std::string failure =
        "[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't allocate memory: "
        "you tried to allocate 64 bytes. Error code 12 (Cannot allocate memory)";
    const std::string bad_alloc = std::bad_alloc().what();
    const std::string not_made = "<Error computing Error::what()>";
    const struct {
        std::string what, without_backtrace;
        std::optional<std::string> message;
    } cases[] = {
        {failure + "\nframe #0: ...", failure, failure},
        {bad_alloc, bad_alloc, bad_alloc},
        {not_made, "[enforce fail at alloc_cpu.cpp:1", bad_alloc},
        {not_made, "", bad_alloc},
        {"[enforce fail a", "[enforce fail a", bad_alloc},
        {"", "", std::nullopt},
        {"UNKNOWN", "UNKNOWN", std::nullopt},
        {"index out of bounds: 0 <= tmp0 < 16", "index out of bounds: 0 <= tmp0 < 16", std::nullopt},
        {"cannot open /m/" + not_made, "cannot open /m/" + not_made, std::nullopt},
        {"cannot open /m/" + failure, "cannot open /m/" + failure, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relayed_out_of_memory(c.what, c.without_backtrace), c.message) << c.what;
    }
}

// The system loader's account of a library it could not load: out of
// memory when it reports ENOMEM, could not make its message, or names a
// step that fails for lack of memory alone; a path or a symbol's name in
// the message is not its cause.
TEST(ToolkitOutOfMemory, TellsTheLoadersFailures) {
    using lintara::detail::loader_out_of_memory;
    // A loader's path such as this one leads most of the messages below.
    const std::string so = "/tmp/aotinductor_x/data/aotinductor/model/m.so";
    // "cannot open shared object file" alone counts, but with a cause after it, such as a missing
    // file or denied permission, it does not. "out of memory" or "Cannot allocate memory" inside a
    // path is refused.
    const struct {
        std::string message;
        bool out_of_memory;
    } cases[] = {
        {"out of memory", true},
        {so + ": cannot allocate symbol search list: Cannot allocate memory", true},
        {so + ": cannot allocate version reference table: Cannot allocate memory", true},
        {"dlopen: cannot create scope list: Cannot allocate memory", true},
        {so + ": cannot create shared object descriptor", true},
        {so + ": cannot open shared object file", true},
        {so + ": cannot open shared object file: No such file or directory", false},
        {so + ": cannot open shared object file: Permission denied", false},
        {so + ": undefined symbol: aoti_torch_clone", false},
        {so + ": invalid ELF header", false},
        {"/tmp/out of memory/m.so: invalid ELF header", false},
        {"/tmp/Cannot allocate memory: invalid ELF header", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(loader_out_of_memory(c.message), c.out_of_memory) << c.message;
}

}  // namespace
