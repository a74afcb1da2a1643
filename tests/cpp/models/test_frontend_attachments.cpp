// The embedding front end's lookup forms, encoder attachments and composite
// XPOS readers.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "lintara/errors.hpp"
#include "runtime/families.hpp"
#include "tests/cpp/error_of.hpp"
#include "tests/cpp/fixture_scripts.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::DepparseModelError;
using lintara::ModelBundle;
using lintara::POSModelError;
using lintara::SentimentModelError;
using lintara::detail::CharLMPair;
using lintara::detail::EncoderAttachments;
using lintara::detail::JsonError;
using lintara::detail::parse_json;
using lintara::testing::error_of;

TEST(FrontendLookupForms, NormalizeVocabWordReplacesOnlyAsciiSpaces) {
    struct Case {
        std::string word;
        bool lower;
        std::string expected;
    };
    // Each case gives the word, whether it is lowered, and the expected form. Only the ASCII space
    // is replaced by the multi-byte sequence shown; lowering, when asked for, happens first.
    const Case cases[] = {
        {"New York", false, "New\xC2\xA0York"},
        {"New York", true, "new\xC2\xA0york"},
        {"  ", false, "\xC2\xA0\xC2\xA0"},
        {"", true, ""},
        {"Paris", false, "Paris"},
        {"Paris", true, "paris"},
        // Tabs, line breaks, an existing no-break space and other Unicode
        // spaces stay as they are.
        {"a\tb\nc\xC2\xA0" "d\xE2\x80\x83" "e", false, "a\tb\nc\xC2\xA0" "d\xE2\x80\x83" "e"},
        // U+0130 lowers to two code points before the spaces are replaced.
        {"\xC4\xB0 X", true, "i\xCC\x87\xC2\xA0x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lintara::detail::normalize_vocab_word(c.word, c.lower), c.expected) << c.word;
    }
    // A byte that can never appear in UTF-8 makes the function throw instead of passing the word
    // through.
    EXPECT_THROW(lintara::detail::normalize_vocab_word("\xFF", true), std::invalid_argument);
}

TEST(FrontendLookupForms, FoldsRunsOfQuestionAndExclamationMarks) {
    // A word of two or more marks folds to the ASCII mark of its first code point, so "?!" gives
    // "?" and "!?" gives "!". Any other character, even a trailing space, keeps the word
    // unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"??", "?"},
        {"\xEF\xBC\x9F\xEF\xBC\x9F", "?"},                 // two U+FF1F
        {"\xEF\xB8\x96\xEF\xB9\x96\xE2\x81\x87", "?"},     // U+FE16 U+FE56 U+2047
        {"!!!", "!"},
        {"?!", "?"},
        {"!?", "!"},
        {"\xE2\x80\xBC\xEF\xBC\x81", "!"},                 // U+203C U+FF01
        {"\xEF\xB8\x95\xEF\xB9\x97", "!"},                 // U+FE15 U+FE57
        // One code point stays as it is, whatever it is.
        {"?", "?"},
        {"\xEF\xBC\x9F", "\xEF\xBC\x9F"},
        {"", ""},
        // Anything else among the marks keeps the word.
        {"?a", "?a"},
        {"a??", "a??"},
        {"?? ", "?? "},
        {"..", ".."},
        {"\xC2\xA1!", "\xC2\xA1!"},  // U+00A1 is not an exclamation mark here
    };
    for (const auto& [word, expected] : cases) {
        EXPECT_EQ(lintara::detail::fold_question_exclamation(word), expected) << word;
    }
    // The check is made even when the invalid byte follows a mark.
    EXPECT_THROW(lintara::detail::fold_question_exclamation("?\xFF"), std::invalid_argument);
}

TEST(FrontendLookupForms, CharacterIdsPerCodePointWithOneForUnknown) {
    const lintara::UnitIds vocab = {{"a", 4}, {"\xC3\xA9", 7}, {"ab", 9}, {"<UNK>", 3}};
    // The lookup is by single code point, so the "ab" entry never matches. An unknown code point
    // gets 1 rather than the vocabulary's own "<UNK>" id 3: "ab", the accented letter and "z" give
    // 4, 1, 7, 1.
    EXPECT_EQ(lintara::detail::character_ids("ab\xC3\xA9z", vocab), (std::vector<std::int64_t>{4, 1, 7, 1}));
    EXPECT_TRUE(lintara::detail::character_ids("", vocab).empty());
    // A sequence cut off after its first byte throws.
    EXPECT_THROW(lintara::detail::character_ids("a\xC3", vocab), std::invalid_argument);
}

TEST(FrontendTransformer, RequestedWhenBertModelIsPresentAndNotNull) {
    // Only presence and non-null count: false, "" and 0 all request a transformer, and a
    // differently named key does not.
    const std::pair<std::string, bool> cases[] = {
        {R"({})", false},
        {R"({"bert_model": null})", false},
        {R"({"bert_model": false})", true},
        {R"({"bert_model": ""})", true},
        {R"({"bert_model": "bert-base-cased"})", true},
        {R"({"bert_model": 0})", true},
        {R"({"bert": "x"})", false},
    };
    for (const auto& [config, expected] : cases) {
        EXPECT_EQ(lintara::detail::transformer_requested(parse_json(config)), expected) << config;
    }
}

// -- character LM and transformer attachments ---------------------------------

constexpr int kCharLMHidden = 4;

std::string lm_tensors(const std::string& prefix, int seed) {
    // seed++ gives each tensor its own random fill: the "fwd." tensors take seeds 1 to 7 and the
    // "bwd." tensors 20 to 26, so the two LMs never share values.
    auto tensor = [&](const std::string& name, const std::string& shape) {
        return R"({"name": ")" + prefix + name + R"(", "dtype": "float32", "shape": )" + shape +
               R"(, "fill": "random", "seed": )" + std::to_string(seed++) + "}";
    };
    // One LSTM layer with hidden size 4 (kCharLMHidden) over 3-wide embeddings of 6 units. The 16
    // rows are the LSTM's four gates times hidden size 4.
    return tensor("char_emb.weight", "[6, 3]") + "," + tensor("charlstm_h_init", "[1, 1, 4]") +
           "," + tensor("charlstm_c_init", "[1, 1, 4]") + "," +
           tensor("charlstm.lstm.weight_ih_l0", "[16, 3]") + "," +
           tensor("charlstm.lstm.weight_hh_l0", "[16, 4]") + "," +
           tensor("charlstm.lstm.bias_ih_l0", "[16]") + "," +
           tensor("charlstm.lstm.bias_hh_l0", "[16]");
}

// A bundle holding two character LMs, under "fwd." and "bwd.", and the
// identity transformer package as "model.pt2". Its assets are not used: each
// test passes its own.
const fs::path& attachment_bundle() {
    // A function-local static, so the bundle is written once per test process and shared by every
    // test.
    static const fs::path dir =
        lintara::testing::job_fixture_set(
            "frontend-attachments", "bundle_writer.py",
            R"([{"bundle": "<dir>/bundle", "processor": "pos", "tensors": [)" +
                lm_tensors("fwd.", 1) + "," + lm_tensors("bwd.", 20) +
                R"(], "artifacts": [{"path": "model.pt2", "file": ")" +
                lintara::testing::transformer_package("identity").string() + R"("}]}])") /
        "bundle";
    return dir;
}

std::shared_ptr<ModelBundle> open_bundle() {
    // Each call opens a fresh bundle object over the same directory.
    return std::make_shared<ModelBundle>(attachment_bundle(), false);
}

std::string lm_assets(bool forward) {
    // The six units match the 6 rows of char_emb.weight, and char_hidden_dim matches the 4-wide
    // states.
    return R"({"config": {"char_hidden_dim": 4, "char_num_layers": 1, "char_rec_dropout": 0.0},
              "is_forward_lm": )" +
           std::string(forward ? "true" : "false") +
           R"(, "vocab": {"_unit2id": {"<PAD>": 0, "<UNK>": 1, "\n": 2, " ": 3, "a": 4, "b": 5}}})";
}

// Assets whose "charlm" holds the given members ("forward" / "backward"
// LMs of the given directions; an absent one is left out).
std::string pair_assets(std::optional<bool> forward_slot, std::optional<bool> backward_slot) {
    // pair_assets(true, false), for example, gives {"charlm": {"forward": <forward LM>,
    // "backward": <backward LM>}}.
    std::string charlm;
    if (forward_slot) charlm += R"("forward": )" + lm_assets(*forward_slot);
    if (backward_slot) {
        if (!charlm.empty()) charlm += ", ";
        charlm += R"("backward": )" + lm_assets(*backward_slot);
    }
    return R"({"charlm": {)" + charlm + "}}";
}

void attach_pos_pair(EncoderAttachments& slots, const std::string& assets) {
    // The POS family makes a direction mismatch surface as POSModelError with the one message
    // given here.
    lintara::detail::attach_charlm_pair(slots, open_bundle(), parse_json(assets), "fwd.", "bwd.",
                                        "POS charLM directions disagree with their asset slots",
                                        lintara::kPOSFamily);
}

TEST(FrontendCharLMPair, AttachesBothDirectionsFromTheirSlots) {
    EncoderAttachments slots;
    attach_pos_pair(slots, pair_assets(true, false));
    ASSERT_TRUE(slots.charlm_forward && slots.charlm_backward);
    EXPECT_TRUE(slots.charlm_forward->is_forward());
    EXPECT_FALSE(slots.charlm_backward->is_forward());
    EXPECT_EQ(slots.charlm_forward->hidden_size(), kCharLMHidden);
    EXPECT_FALSE(slots.transformer);
    // Each LM reads its own tensors: the two give different rows.
    const std::vector<std::string> words = {"ab", "b"};
    // Different seeds and directions, so the same words must encode differently.
    EXPECT_FALSE(slots.charlm_forward->encode(words).equal(slots.charlm_backward->encode(words)));
}

TEST(FrontendCharLMPair, RefusesDirectionsThatDisagreeWithTheirSlots) {
    const std::string message = "POS charLM directions disagree with their asset slots";
    // Every combination except (true, false), the only one where each slot holds the direction it
    // names.
    const std::pair<bool, bool> wrong[] = {{false, false}, {true, true}, {false, true}};
    for (const auto& [forward, backward] : wrong) {
        EncoderAttachments slots;
        EXPECT_EQ(error_of<POSModelError>([&] { attach_pos_pair(slots, pair_assets(forward, backward)); }),
                  message)
            << forward << backward;
    }
    // Both LMs are built before the one check: a missing backward object is
    // reported even when the forward one is wrong.
    EncoderAttachments slots;
    // The missing backward object is a JsonError, raised before the direction check could report
    // the wrong forward LM.
    EXPECT_EQ(error_of<JsonError>([&] { attach_pos_pair(slots, pair_assets(false, std::nullopt)); }),
              "missing JSON key 'backward' at assets.charlm");
    EXPECT_EQ(error_of<JsonError>([&] { attach_pos_pair(slots, R"({"config": {}})"); }),
              "missing JSON key 'charlm' at assets");
    EXPECT_EQ(error_of<JsonError>([&] { attach_pos_pair(slots, pair_assets(std::nullopt, false)); }),
              "missing JSON key 'forward' at assets.charlm");
}

TEST(FrontendCharLMPair, ChecksEachSlotWithItsOwnMessage) {
    // check_each_slot true checks each LM's direction as soon as it is built, each with its own
    // message.
    const CharLMPair sentiment{.forward_prefix = "fwd.",
                               .backward_prefix = "bwd.",
                               .forward_message = "sentiment forward charLM has the wrong direction",
                               .backward_message = "sentiment backward charLM has the wrong direction",
                               .check_each_slot = true};
    auto attach = [&](const std::string& assets, CharLMPair pair) {
        EncoderAttachments slots;
        lintara::detail::attach_charlm_pair(slots, open_bundle(), parse_json(assets), pair,
                                            lintara::kSentimentFamily);
        return slots;
    };
    EXPECT_EQ(error_of<SentimentModelError>([&] { attach(pair_assets(false, false), sentiment); }),
              "sentiment forward charLM has the wrong direction");
    // The forward LM is right here, so the backward message is the one raised.
    EXPECT_EQ(error_of<SentimentModelError>([&] { attach(pair_assets(true, true), sentiment); }),
              "sentiment backward charLM has the wrong direction");
    // Checked as soon as it is built: the missing backward object is never
    // looked up.
    EXPECT_EQ(error_of<SentimentModelError>([&] { attach(pair_assets(false, std::nullopt), sentiment); }),
              "sentiment forward charLM has the wrong direction");
    // Checked after both: the forward slot's message first.
    CharLMPair after_both = sentiment;
    after_both.check_each_slot = false;
    // With checks after both, (false, true) has two wrong slots, and the forward message is
    // reported.
    EXPECT_EQ(error_of<SentimentModelError>([&] { attach(pair_assets(false, true), after_both); }),
              "sentiment forward charLM has the wrong direction");

    // One slot alone, the other neither looked up nor filled.
    CharLMPair forward_only = sentiment;
    // With backward off, the assets need no "backward" member at all.
    forward_only.backward = false;
    EncoderAttachments slots = attach(pair_assets(true, std::nullopt), forward_only);
    EXPECT_TRUE(slots.charlm_forward && !slots.charlm_backward);
    CharLMPair backward_only = sentiment;
    backward_only.forward = false;
    slots = attach(pair_assets(std::nullopt, false), backward_only);
    EXPECT_TRUE(!slots.charlm_forward && slots.charlm_backward);
}

TEST(FrontendTransformer, AttachesFromTheAssetsTransformerObject) {
    EncoderAttachments slots;
    // The artifact name refers to "model.pt2" inside the bundle; hidden_size 3 is what the
    // attached transformer reports.
    const std::string transformer = R"({"transformer": {
        "backend": "aotinductor", "artifact": "model.pt2", "hidden_size": 3, "model_max_length": 512,
        "tokenizer": {"type": "WordPiece", "vocabulary": ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "cat"],
                      "max_input_characters_per_word": 100, "continuing_subword_prefix": "##",
                      "sep_token": "[SEP]", "cls_token": "[CLS]", "unknown_token": "[UNK]",
                      "strip_accents": true, "lowercase": true}}})";
    lintara::detail::attach_transformer(slots, open_bundle(), parse_json(transformer));
    ASSERT_TRUE(slots.transformer);
    EXPECT_EQ(slots.transformer->hidden_size(), 3);
    EXPECT_FALSE(slots.charlm_forward || slots.charlm_backward);
    // Without a "transformer" member, attaching fails with a JsonError naming the path.
    EXPECT_EQ(error_of<JsonError>([&] {
                  lintara::detail::attach_transformer(slots, open_bundle(), parse_json("{}"));
              }),
              "missing JSON key 'transformer' at assets");
}

// -- composite XPOS vocabularies -------------------------------------------------

// Reads a composite vocabulary whose components have the given keys (each
// component holding one unit named after its key) with both readers, and
// returns for each reader the keys in the order read, or the error.
struct Read {
    // The units read in order, each followed by ";", or the error text.
    std::string id2unit;
    std::string unit2id;
};

Read read_both(const std::vector<std::string>& keys) {
    std::string id2unit = "{";
    std::string unit2id = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string sep = i == 0 ? "" : ", ";
        // For keys {"0", "1"} this builds {"0": ["u0"], "1": ["u1"]} here and {"0": {"u0": 0},
        // "1": {"u1": 1}} on the next line.
        id2unit += sep + "\"" + keys[i] + "\": [\"u" + keys[i] + "\"]";
        unit2id += sep + "\"" + keys[i] + "\": {\"u" + keys[i] + "\": " + std::to_string(i) + "}";
    }
    const auto xpos = parse_json(R"({"keyed": false, "sep": "|", "_id2unit": )" + id2unit +
                                 R"(}, "_unit2id": )" + unit2id + "}}");
    Read read;
    // The two readers apply the same key rules but throw different types: POSModelError here and
    // DepparseModelError below.
    try {
        for (const auto& units : lintara::detail::read_composite_xpos_vocab(xpos)) {
            read.id2unit += units.at(0) + ";";
        }
    } catch (const POSModelError& error) {
        read.id2unit = std::string("POSModelError: ") + error.what();
    }
    try {
        for (const auto& ids : lintara::detail::read_composite_xpos_unit2id(xpos)) {
            // Each component's map has one entry, so its first key is the unit name.
            read.unit2id += ids.begin()->first + ";";
        }
    } catch (const DepparseModelError& error) {
        read.unit2id = std::string("DepparseModelError: ") + error.what();
    }
    return read;
}

TEST(FrontendCompositeXpos, OrdersComponentsByNumberAndRefusesBadKeys) {
    const std::string integers = "composite XPOS component keys must be integers";
    const std::string contiguous = "composite XPOS component keys must be contiguous";
    struct Case {
        std::vector<std::string> keys;
        std::string result;  // the units in order, or the message
    };
    // Keys are ordered by number, not as text, so "10" comes after "9". They must run from 0
    // without gaps or repeats, and each is read as strtoull reads it, so "00" and "001" are 0 and
    // 1.
    const Case cases[] = {
        {{}, ""},
        {{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"},
         "u0;u1;u2;u3;u4;u5;u6;u7;u8;u9;u10;u11;"},
        {{"0", "01", "1"}, contiguous},  // "01" is component 1 a second time
        {{"0", "01"}, "u0;u01;"},
        {{"1", "2"}, contiguous},
        {{"0", "2"}, contiguous},
        {{"0", "-1"}, contiguous},  // wraps to the largest value
        {{"0", "18446744073709551615"}, contiguous},
        {{"0", "18446744073709551616"}, integers},
        {{"0", "x"}, integers},
        {{"0", "1a"}, integers},
        {{"", "0"}, integers},
        {{"0", " 1"}, "u0;u 1;"},  // leading blank and sign, as strtoull reads them
        {{"+1", "0"}, "u0;u+1;"},
        {{"00", "001"}, "u00;u001;"},
    };
    for (const Case& c : cases) {
        const Read read = read_both(c.keys);
        // The expected string is a message exactly when it equals one of the two texts above.
        const bool error = c.result == integers || c.result == contiguous;
        EXPECT_EQ(read.id2unit, error ? "POSModelError: " + c.result : c.result) << c.keys.size();
        EXPECT_EQ(read.unit2id, error ? "DepparseModelError: " + c.result : c.result)
            << c.keys.size();
    }
}

TEST(FrontendCompositeXpos, ReadsUnitsAndReportsJsonErrorsWithTheirPaths) {
    // The "_unit2id" keys come in reverse order, yet ids[0] is component "0": both readers order
    // by number.
    const auto xpos = parse_json(R"({"_id2unit": {"0": ["NN", "VB"], "1": []},
                                     "_unit2id": {"1": {"a": 7, "b": -2}, "0": {}}})");
    const auto names = lintara::detail::read_composite_xpos_vocab(xpos);
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"NN", "VB"}, {}}));
    const auto ids = lintara::detail::read_composite_xpos_unit2id(xpos);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids[0].empty());
    EXPECT_EQ(ids[1].at("a"), 7);
    // Negative ids are read as they are.
    EXPECT_EQ(ids[1].at("b"), -2);

    auto id2unit_error = [](const std::string& text) {
        return error_of<JsonError>([&] { lintara::detail::read_composite_xpos_vocab(parse_json(text)); });
    };
    auto unit2id_error = [](const std::string& text) {
        return error_of<JsonError>([&] { lintara::detail::read_composite_xpos_unit2id(parse_json(text)); });
    };
    // Paths always start at assets.vocab.xpos, whatever object was passed in.
    EXPECT_EQ(id2unit_error("{}"), "missing JSON key '_id2unit' at assets.vocab.xpos");
    EXPECT_EQ(id2unit_error(R"({"_id2unit": []})"), "expected JSON object at assets.vocab.xpos._id2unit");
    // The trailing [] marks an array element as the bad value.
    EXPECT_EQ(id2unit_error(R"({"_id2unit": {"0": ["a", 3]}})"),
              "expected JSON string at assets.vocab.xpos._id2unit.0[]");
    // A type error in an earlier key stops reading before a bad key after it.
    EXPECT_EQ(id2unit_error(R"({"_id2unit": {"0": {}, "x": []}})"),
              "expected JSON array at assets.vocab.xpos._id2unit.0");
    EXPECT_EQ(unit2id_error("{}"), "missing JSON key '_unit2id' at assets.vocab.xpos");
    EXPECT_EQ(unit2id_error(R"({"_unit2id": {"0": []}})"),
              "expected JSON object at assets.vocab.xpos._unit2id.0");
    // A non-integer number is refused as an id.
    EXPECT_EQ(unit2id_error(R"({"_unit2id": {"0": {"NN": 1.5}}})"),
              "expected JSON integer at assets.vocab.xpos._unit2id.0.NN");
}

}  // namespace
