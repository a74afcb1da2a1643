// The character language model and its plan: rows against the PyTorch
// formulation (tests/fixtures/charlm_reference.py) one sentence at a time and
// in bulk under several batchings, both directions and every stored dtype;
// the loader's refusals in their order; invalid UTF-8; moves and threads.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "encoders/charlm/charlm_impl.hpp"
#include "lintara/charlm.hpp"
#include "lintara/json.hpp"
#include "runtime/families.hpp"
#include "runtime/tensors.hpp"
#include "tests/cpp/models/charlm_test_support.hpp"

namespace {

using lintara::CharLMModelError;
using lintara::CharLMPlan;
using lintara::ModelBundle;
using lintara::detail::CharLMBatching;
using lintara::detail::JsonError;
using lintara::detail::JsonValue;
using lintara::detail::NativeCharLM;
using lintara::testing::charlm_fixtures;
namespace fs = std::filesystem;

using Sentence = std::vector<std::string>;

// Every bundle in these tests is opened with the second ModelBundle argument false. The shared
// pointer lets a model built from the bundle share ownership of it.
std::shared_ptr<ModelBundle> open(const fs::path& dir) {
    return std::make_shared<ModelBundle>(dir, false);
}

// A model over a whole bundle, or over the object at `keys` of its assets
// with a tensor prefix.
std::unique_ptr<NativeCharLM> native_model(const fs::path& dir, const std::string& prefix = "",
                                           std::vector<std::string> keys = {}) {
    // Each key steps one level deeper into the parsed assets, so {"charlm", "forward"} selects
    // assets.charlm.forward. The prefix and that object are passed unchanged to NativeCharLM.
    auto bundle = open(dir);
    const JsonValue assets = lintara::detail::parse_json(bundle->assets_json());
    const JsonValue* object = &assets;
    for (const std::string& key : keys) object = &object->at(key);
    return std::make_unique<NativeCharLM>(bundle, prefix, *object);
}

// Converts a JSON array of strings into one sentence's words, keeping their order.
Sentence words_of(const JsonValue& list) {
    Sentence words;
    for (const JsonValue& word : list.as_array()) words.push_back(word.as_string());
    return words;
}

// The reference's sentences and rows.
class Expected {
public:
    // Reads the reference sentences from the expected bundle's assets: "one" is a single sentence
    // and "many" is a list of them. Their rows are fetched later by tensor name.
    Expected() : bundle_(open(charlm_fixtures("reference") / "expected")) {
        const JsonValue assets = lintara::detail::parse_json(bundle_->assets_json());
        one = words_of(assets.at("one"));
        for (const JsonValue& sentence : assets.at("many").as_array()) many.push_back(words_of(sentence));
    }
    // Names take the form "<model>.one" or "<model>.many.<i>", where model is one of kModels or a
    // pair slot.
    at::Tensor rows(const std::string& name) const {
        return lintara::bundle_tensor_view(lintara::kCharLMFamily, *bundle_, name);
    }

    Sentence one;
    std::vector<Sentence> many;

private:
    std::shared_ptr<ModelBundle> bundle_;
};

// Built on the first call and kept for the rest of the test program, so the reference bundle is
// read only once.
const Expected& expected() {
    static const Expected instance;
    return instance;
}

// Each name is both a directory under the reference fixtures and the prefix of that model's
// expected tensor names.
const char* const kModels[] = {"forward", "backward", "float64", "float16", "bfloat16"};

// Rows computed in half precision differ from the reference's, computed in
// the same precision by other kernels, by their rounding.
double tolerance(const std::string& model) {
    // bfloat16 keeps fewer mantissa bits than float16, so its bound is wider. Every other model,
    // float64 included, uses 1e-5.
    if (model == "float16") return 5e-3;
    if (model == "bfloat16") return 3e-2;
    return 1e-5;
}

// Shapes are asserted before values. An empty tensor skips the max, which has nothing to reduce,
// and both sides are widened to double before subtracting.
void expect_rows(const at::Tensor& got, const at::Tensor& want, double tol, const std::string& where) {
    ASSERT_EQ(got.sizes(), want.sizes()) << where;
    if (got.numel() == 0) return;
    const double difference = (got.to(at::kDouble) - want.to(at::kDouble)).abs().max().item<double>();
    EXPECT_LE(difference, tol) << where;
}

// ---------------------------------------------------------------------------
// Rows against the reference

TEST(CharLMRows, OneSentenceEqualsTheReference) {
    // For each model, the native encoder and the plan are checked against the same stored rows, so
    // a disagreement in either path shows up here.
    for (const std::string model : kModels) {
        const fs::path dir = charlm_fixtures("reference") / model;
        const at::Tensor want = expected().rows(model + ".one");
        const auto native = native_model(dir);
        const at::Tensor rows = native->encode(expected().one);
        EXPECT_EQ(rows.scalar_type(), lintara::bundle_tensor_view(lintara::kCharLMFamily, *open(dir),
                                                                  "char_emb.weight")
                                          .scalar_type())
            << model << ": rows keep the stored dtype";
        expect_rows(rows, want, tolerance(model), model);

        // The plan's rows are float32 whatever the stored dtype.
        const CharLMPlan plan(dir, false);
        // The plan returns one float vector per word. They are copied row by row into a float32
        // tensor of shape [words, hidden_size] so that expect_rows can compare them.
        const auto plan_rows = plan.encode(expected().one);
        ASSERT_EQ(plan_rows.size(), expected().one.size()) << model;
        at::Tensor as_tensor = at::empty({static_cast<std::int64_t>(plan_rows.size()), plan.hidden_size()});
        for (std::size_t i = 0; i < plan_rows.size(); ++i) {
            ASSERT_EQ(static_cast<std::int64_t>(plan_rows[i].size()), plan.hidden_size()) << model;
            as_tensor[static_cast<std::int64_t>(i)].copy_(at::tensor(plan_rows[i]));
        }
        expect_rows(as_tensor, want, tolerance(model), model + " (plan)");
    }
}

TEST(CharLMRows, ManySentencesEqualTheReferenceInInputOrderUnderAnyBatching) {
    // Each batching is {sentences per group, positions per span, whether the runtime's own LSTM is
    // used}, the same fields the failure label is built from. Positions of 0 appear only with
    // ATen's LSTM.
    const CharLMBatching batchings[] = {
        {},                                   // groups of 64 sentences: 65 cross a group
        {5, 37, true},                        // short spans: the state carried across them
        {3, 1, true},                         // one time step per span
        {64, 0, false},                       // ATen's LSTM
        {7, 23, false},                       // ATen's LSTM in short spans
    };
    const auto& many = expected().many;
    // The fixture must hold exactly 65 sentences for the default batching to cross a group
    // boundary, so the test stops here if it does not.
    ASSERT_EQ(many.size(), 65u);
    for (const std::string model : kModels) {
        const auto native = native_model(charlm_fixtures("reference") / model);
        for (const CharLMBatching& batching : batchings) {
            const std::string where = model + " in groups of " + std::to_string(batching.sentences) +
                                      ", spans of " + std::to_string(batching.positions) +
                                      (batching.runtime_lstm ? "" : ", ATen");
            // Results must come back in input order whatever the grouping: row i is compared with
            // the reference for sentence i, and its shape must be [words in sentence i,
            // hidden_size].
            const std::vector<at::Tensor> rows = native->encode_many(many, batching);
            ASSERT_EQ(rows.size(), many.size()) << where;
            for (std::size_t i = 0; i < many.size(); ++i) {
                EXPECT_EQ(rows[i].sizes(), at::IntArrayRef({static_cast<std::int64_t>(many[i].size()),
                                                            native->hidden_size()}))
                    << where << ", sentence " << i;
                expect_rows(rows[i], expected().rows(model + ".many." + std::to_string(i)),
                            tolerance(model), where + ", sentence " + std::to_string(i));
            }
        }
    }
}

TEST(CharLMRows, EmptyInputs) {
    // These two models show that empty results keep the stored dtype: forward is stored as float32
    // and float64 as double, as `stored` records.
    for (const std::string model : {"forward", "float64"}) {
        const auto native = native_model(charlm_fixtures("reference") / model);
        const at::ScalarType stored = model == "forward" ? at::kFloat : at::kDouble;
        const at::Tensor none = native->encode({});
        EXPECT_EQ(none.sizes(), at::IntArrayRef({0, native->hidden_size()})) << model;
        EXPECT_EQ(none.scalar_type(), stored) << model;
        EXPECT_TRUE(native->encode_many({}).empty()) << model;
        // Empty sentences keep their places among the others. The result has three entries, the
        // empty ones of shape [0, hidden_size], and the one-word sentence must match encoding it
        // alone within 1e-6.
        const auto rows = native->encode_many({{}, {"a"}, {}});
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].sizes(), at::IntArrayRef({0, native->hidden_size()})) << model;
        EXPECT_EQ(rows[0].scalar_type(), stored) << model;
        EXPECT_EQ(rows[1].sizes(), at::IntArrayRef({1, native->hidden_size()})) << model;
        EXPECT_EQ(rows[2].sizes(), at::IntArrayRef({0, native->hidden_size()})) << model;
        expect_rows(rows[1], native->encode({"a"}), 1e-6, model);
    }
    // An empty input to the plan gives an empty vector of rows, not an error.
    EXPECT_TRUE(CharLMPlan(charlm_fixtures("reference") / "forward", false).encode({}).empty());
}

TEST(CharLMRows, PrefixedPairInsideAPlansAssets) {
    // The pair bundle holds both directions inside one plan's assets, under charlm.forward and
    // charlm.backward, with tensor names prefixed charmodel_forward. or charmodel_backward. Each
    // direction must give the same rows as the standalone model of that direction.
    const fs::path pair = charlm_fixtures("reference") / "pair";
    for (const std::string slot : {"forward", "backward"}) {
        const auto native = native_model(pair, "charmodel_" + slot + ".", {"charlm", slot});
        EXPECT_EQ(native->is_forward(), slot == "forward");
        expect_rows(native->encode(expected().one), expected().rows(slot + ".one"), 1e-5, slot);
    }
}

TEST(CharLMRows, SeveralThreadsShareOneModel) {
    const auto native = native_model(charlm_fixtures("reference") / "forward");
    const auto& many = expected().many;
    // Rows from a single thread are the baseline. Four threads then encode the same sentences
    // through one model at once, and every result must be bitwise equal to the baseline, not
    // merely close.
    const std::vector<at::Tensor> alone = native->encode_many(many);
    std::vector<std::vector<at::Tensor>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        // Each thread writes only its own element of results, which was sized before any thread
        // started, so the vector never reallocates while the threads write.
        threads.emplace_back([&] { result = native->encode_many(many); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(at::equal(result[i], alone[i])) << i;
    }
}

// ---------------------------------------------------------------------------
// Loading

struct Outcome {
    std::string error;  // the class caught, or "loaded"
    std::string message;
};

// Only the three loader error classes become outcomes, with message set to what(). Any other
// exception leaves this function and fails the calling test.
Outcome load(const fs::path& dir) {
    try {
        CharLMPlan plan(dir, false);
    } catch (const CharLMModelError& error) {
        return {"CharLMModelError", error.what()};
    } catch (const lintara::ModelBundleError& error) {
        return {"ModelBundleError", error.what()};
    } catch (const JsonError& error) {
        return {"JsonError", error.what()};
    }
    return {"loaded", ""};
}

TEST(CharLMLoading, RefusalsNameTheirCauseInCheckOrder) {
    // Several bundles carry two faults, and which one is reported shows the order of the checks.
    // hidden_zero_dropout_null gives the profile error while dropout_null alone gives a JsonError,
    // so the size and layer checks come before the dropout value is read as a number.
    const std::string profile =
        "unsupported character language model; hidden size and layer count must be positive and "
        "recurrent dropout must be zero";
    const std::string symbols = "character language model vocabulary has no start/end symbols";
    const std::string tensors = "character language model tensors do not match its assets";
    struct Case {
        const char* bundle;
        const char* error;
        std::string message;
    };
    // Other pairs work the same way. no_direction_no_vocab reports the missing is_forward_lm
    // before the vocabulary, and bad_init_missing_lstm reports the initial-state shapes before the
    // absent LSTM tensors.
    const Case cases[] = {
        {"pos_kind", "CharLMModelError", "expected a forward/backward_charlm bundle, got 'pos'"},
        {"no_config", "JsonError", "missing JSON key 'config' at charlm assets"},
        {"hidden_string", "JsonError", "expected JSON integer at charlm assets.config.char_hidden_dim"},
        {"no_layers", "JsonError", "missing JSON key 'char_num_layers' at charlm assets.config"},
        {"hidden_zero_dropout_null", "CharLMModelError", profile},
        {"layers_zero_dropout_string", "CharLMModelError", profile},
        {"hidden_negative", "CharLMModelError", profile},
        {"dropout_null", "JsonError", "expected JSON number at charlm assets.config.char_rec_dropout"},
        {"dropout_positive", "CharLMModelError", profile},
        {"dropout_negative_integer", "CharLMModelError", profile},
        {"no_direction_no_vocab", "JsonError", "missing JSON key 'is_forward_lm' at charlm assets"},
        {"direction_string", "JsonError", "expected JSON boolean at charlm assets.is_forward_lm"},
        {"no_vocab", "JsonError", "missing JSON key 'vocab' at charlm assets"},
        {"no_unit2id", "JsonError", "missing JSON key '_unit2id' at charlm assets.vocab"},
        {"unit_not_integer", "JsonError", "expected JSON integer at charlm assets.vocab._unit2id.b"},
        {"no_space", "CharLMModelError", symbols},
        {"no_newline", "CharLMModelError", symbols},
        {"missing_embedding", "ModelBundleError", "tensor is not present in bundle: 'char_emb.weight'"},
        {"missing_c_init", "ModelBundleError", "tensor is not present in bundle: 'charlstm_c_init'"},
        {"uint16_h_init", "CharLMModelError", "ATen view does not support bundle dtype: uint16"},
        {"embedding_rows", "CharLMModelError", tensors},
        {"embedding_3d", "CharLMModelError", tensors},
        {"h_init_shape", "CharLMModelError", tensors},
        {"c_init_shape", "CharLMModelError", tensors},
        {"bad_init_missing_lstm", "CharLMModelError", tensors},
        {"missing_second_layer", "ModelBundleError",
         "tensor is not present in bundle: 'charlstm.lstm.bias_ih_l1'"},
        {"uint16_lstm", "CharLMModelError", "ATen view does not support bundle dtype: uint16"},
        {"lstm_shape", "CharLMModelError", tensors},
        {"lstm_no_rows", "CharLMModelError", tensors},
        {"unit_id_high", "CharLMModelError", "charLM vocabulary id is outside its table: 'c'"},
        {"unit_id_negative", "CharLMModelError", "charLM vocabulary id is outside its table: 'b'"},
        {"dtype_mixed", "CharLMModelError", "charLM tensor has an unexpected dtype: 'charlstm_h_init'"},
        {"dtype_integer", "CharLMModelError", "charLM tensor has an unexpected dtype: 'char_emb.weight'"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = load(charlm_fixtures("load") / c.bundle);
        EXPECT_EQ(outcome.error, c.error) << c.bundle;
        EXPECT_EQ(outcome.message, c.message) << c.bundle;
    }
    // A file that is not JSON is matched only on the " at JSON byte " part of its message. A
    // missing directory is matched only on its error class.
    const Outcome parse = load(charlm_fixtures("load") / "assets_not_json");
    EXPECT_EQ(parse.error, "JsonError");
    EXPECT_NE(parse.message.find(" at JSON byte "), std::string::npos) << parse.message;
    const Outcome missing = load(charlm_fixtures("load") / "does_not_exist");
    EXPECT_EQ(missing.error, "ModelBundleError");
}

TEST(CharLMLoading, AcceptsBothKindsAndTakesTheDirectionFromTheAssets) {
    // Each of these must load: a backward kind with forward assets, a dropout given as the integer
    // 0 or left out, and two layers.
    for (const char* name : {"forward", "backward_kind_forward_assets", "dropout_integer_zero",
                             "dropout_absent", "two_layers"}) {
        EXPECT_EQ(load(charlm_fixtures("load") / name).error, "loaded") << name;
    }
    // The bundle's processor kind says backward_charlm, but is_forward follows the assets, which
    // say forward. The next case is the reverse: the reference backward bundle carries a
    // forward_charlm kind.
    const CharLMPlan backward_kind(charlm_fixtures("load") / "backward_kind_forward_assets", false);
    EXPECT_EQ(backward_kind.bundle().processor(), "backward_charlm");
    EXPECT_TRUE(backward_kind.is_forward());
    EXPECT_EQ(backward_kind.hidden_size(), 4);

    // This is the one plan here built with true as its second argument, and checksums_verified
    // confirms the bundle's checksums were checked.
    const CharLMPlan forward_kind(charlm_fixtures("reference") / "backward", true);
    EXPECT_EQ(forward_kind.bundle().processor(), "forward_charlm");
    EXPECT_TRUE(forward_kind.bundle().checksums_verified());
    EXPECT_FALSE(forward_kind.is_forward());
    EXPECT_EQ(forward_kind.hidden_size(), 20);
}

TEST(CharLMLoading, MovedPlanKeepsWorking) {
    CharLMPlan first(charlm_fixtures("reference") / "forward", false);
    const auto before = first.encode(expected().one);
    CharLMPlan moved(std::move(first));
    // Rows from the plan after move construction must equal the rows computed before the move.
    EXPECT_EQ(moved.encode(expected().one), before);
    CharLMPlan assigned(charlm_fixtures("reference") / "backward", false);
    // Move assignment replaces a backward plan with the forward one, so is_forward turns true.
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.is_forward());
    // Assigning through an alias moves the plan onto itself. Afterwards it must still encode the
    // same rows.
    auto& self = assigned;
    assigned = std::move(self);
    EXPECT_EQ(assigned.encode(expected().one), before);
}

// ---------------------------------------------------------------------------
// Text

TEST(CharLMText, InvalidUtf8InAWordFails) {
    struct Case {
        Sentence words;
        const char* message;
    };
    // The offset is counted within the failing word, not the sentence. In "a\xe2\x82z", the
    // three-byte lead at offset 1 is followed by only one continuation byte, and the sequence
    // fails at offset 3, where z cannot continue it.
    const Case cases[] = {
        {{"ok", "\xff"}, "invalid UTF-8 sequence at byte offset 0"},
        {{"ok", "ab\xc3"}, "invalid UTF-8 sequence at byte offset 2"},
        {{"a\xe2\x82z"}, "invalid UTF-8 sequence at byte offset 3"},
    };
    for (const std::string model : {"forward", "backward"}) {
        const auto native = native_model(charlm_fixtures("reference") / model);
        const CharLMPlan plan(charlm_fixtures("reference") / model, false);
        for (const Case& c : cases) {
            // All three entry points must refuse the same word with the same message: the native
            // single-sentence call, the native bulk call with a valid sentence before the bad one,
            // and the plan.
            for (const auto& call : std::vector<std::function<void()>>{
                     [&] { native->encode(c.words); },
                     [&] { native->encode_many({{"fine"}, c.words}); },
                     [&] { plan.encode(c.words); }}) {
                try {
                    call();
                    // Reaching this line means the call returned normally. Only
                    // std::invalid_argument counts as the expected refusal; any other exception
                    // escapes the test.
                    ADD_FAILURE() << model << ": accepted " << c.message;
                } catch (const std::invalid_argument& error) {
                    EXPECT_STREQ(error.what(), c.message) << model;
                }
            }
        }
    }
}

}  // namespace
