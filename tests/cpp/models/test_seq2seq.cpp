// The seq2seq engine: loading and its refusals, text encoding, decoding
// against the PyTorch reference (tests/fixtures/seq2seq_reference.py) and
// against hand-set weights, and batched decoding.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "../bundle_writer.hpp"
#include "lintara/json.hpp"
#include "lintara/seq2seq.hpp"

namespace {

using lintara::Seq2SeqModelError;
using lintara::Seq2SeqPlan;
using lintara::Seq2SeqPrediction;
namespace fs = std::filesystem;

using Tags = std::vector<std::optional<std::string>>;

// One part of the bundles written by tests/fixtures/seq2seq_bundles.py, made
// once per build.
class Fixtures {
public:
    // fixture_set receives the directory to build into. The script writes the named part beneath
    // it, so the bundles of the part live in dir/part.
    explicit Fixtures(const std::string& part)
        : root_(lintara::testing::fixture_set("seq2seq-" + part, part, [&](const fs::path& dir) {
              lintara::testing::run_fixture_script("seq2seq_bundles.py", {dir.string(), part});
          }) / part) {}
    // Joins a bundle name onto this part's root, e.g. fixtures("load") / "lemma".
    fs::path operator/(const std::string& name) const { return root_ / name; }

private:
    fs::path root_;
};

// One fixture part per test process.
const Fixtures& fixtures(const std::string& part) {
    static std::unique_ptr<Fixtures> load, hand, models, decode;
    // The slot is chosen by name. load, hand and models each have their own, and any other name
    // takes the decode slot.
    auto& slot = part == "load" ? load : part == "hand" ? hand : part == "models" ? models : decode;
    // A part is built on its first request and kept until the process exits, so later tests reuse
    // it.
    if (!slot) slot = std::make_unique<Fixtures>(part);
    return *slot;
}

// Reduces a load to one comparable string: the Seq2SeqModelError text, any other std::exception
// prefixed so a wrong error type shows up as a mismatch, or "loaded" when construction succeeds.
std::string load_error(const fs::path& bundle) {
    try {
        Seq2SeqPlan plan(bundle, false);
    } catch (const Seq2SeqModelError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("not a seq2seq error: ") + error.what();
    }
    return "loaded";
}

// ---------------------------------------------------------------------------
// Loading

TEST(Seq2SeqLoading, RefusalsNameTheirCauseInCheckOrder) {
    struct Case {
        const char* bundle;
        const char* message;
    };
    // The key path in a vocabulary message names the table checked: a flat vocabulary reports
    // assets.vocab, while the per-kind form reports assets.vocab.char or assets.vocab.pos.
    const Case cases[] = {
        {"pos_kind", "expected a lemma or MWT bundle, got 'pos'"},
        {"no_config", "missing JSON key 'config' at assets"},
        {"no_vocab", "missing JSON key 'vocab' at assets"},
        {"flat_vocab_short", "assets.vocab must begin with <PAD>, <UNK>, <SOS>, <EOS>"},
        {"three_reserved", "assets.vocab.char must begin with <PAD>, <UNK>, <SOS>, <EOS>"},
        {"lowercase_unk", "assets.vocab.char must begin with <PAD>, <UNK>, <SOS>, <EOS>"},
        {"unit2id_not_integer", "expected JSON integer at assets.vocab.char._unit2id"},
        {"id2unit_not_string", "expected JSON string at assets.vocab.char._id2unit[]"},
        {"no_unit2id", "missing JSON key '_unit2id' at assets.vocab.char"},
        {"bad_pos_vocab_without_pos", "assets.vocab.pos must begin with <PAD>, <UNK>, <SOS>, <EOS>"},
        {"vocab_size_string", "expected JSON integer at assets.config.vocab_size"},
        {"no_attn_type", "missing JSON key 'attn_type' at assets.config"},
        // Attention is checked before the character LM and the dimensions.
        {"general_attention", "native seq2seq inference currently supports soft attention"},
        {"charlm", "contextual character-LM seq2seq bundles are unsupported"},
        {"vocab_size_mismatch", "invalid seq2seq dimensions in assets.config"},
        {"hidden_odd", "invalid seq2seq dimensions in assets.config"},
        {"hidden_zero", "invalid seq2seq dimensions in assets.config"},
        {"layers_zero", "invalid seq2seq dimensions in assets.config"},
        {"no_max_dec_len", "invalid seq2seq dimensions in assets.config"},
        {"no_emb_dim", "invalid seq2seq dimensions in assets.config"},
        {"beam_zero", "invalid seq2seq dimensions in assets.config"},
        {"batch_zero", "invalid seq2seq dimensions in assets.config"},
        {"pos_without_vocab", "the seq2seq config enables POS without a POS vocabulary"},
        {"pos_without_dim", "the seq2seq config enables POS without a POS vocabulary"},
        {"uint16_tensor", "ATen view does not support bundle dtype: uint16"},
        {"missing_embedding", "missing seq2seq tensor: 'embedding.weight'"},
        {"two_layers_missing_reverse", "missing seq2seq tensor: 'encoder.weight_ih_l1_reverse'"},
        {"missing_attention_out",
         "missing seq2seq tensor: 'decoder.attention_layer.linear_out.weight'"},
        {"copy_without_gate", "missing seq2seq tensor: 'copy_gate.weight'"},
        {"pos_missing_embedding", "missing seq2seq tensor: 'pos_embedding.weight'"},
        {"edit_missing_classifier", "missing seq2seq tensor: 'edit_clf.2.bias'"},
    };
    // Each bundle is loaded from the "load" part, and its name is streamed on a mismatch.
    for (const Case& c : cases) {
        EXPECT_EQ(load_error(fixtures("load") / c.bundle), c.message) << c.bundle;
    }
}

// Bundles that differ from a loadable one in one value: vocabulary ids past
// the tables they index, counts past their bounds or the layers present,
// weights that do not fit the model's sizes. Each would fail in decoding, by
// writing past a buffer, allocating without bound, running for ever or in
// ATen; each is refused at loading with the tensor or key it concerns.
TEST(Seq2SeqLoading, RefusesWhatItCannotRun) {
    // Prefixes of the refusal messages. Each case appends the unit, key or tensor that failed, so
    // the message identifies it.
    const std::string id = "seq2seq vocabulary id is outside its table: ";
    const std::string bound = "seq2seq config value is out of range: ";
    const std::string layers = "seq2seq config value does not match the LSTM layers present: ";
    const std::string shape = "seq2seq tensor has an unexpected shape: ";
    const std::string dtype = "seq2seq tensors must use float32: ";
    struct Case {
        const char* bundle;
        std::string message;
    };
    // The id cases cover values at the top of int64, wide, negative and equal to vocab_size: each
    // must be refused, not only those past the table.
    const Case cases[] = {
        {"copy_char_id_max", id + "'a'"},  // 2^63-1 with copying
        {"copy_char_id_wide", id + "'b'"},
        {"char_id_negative", id + "'c'"},
        {"char_id_past_table", id + "'d'"},  // vocab_size itself
        {"pos_id_past_table", id + "'VERB'"},
        {"batch_2_31", bound + "batch_size"},
        {"batch_max", bound + "batch_size"},
        {"beam_wide", bound + "beam_size"},
        {"max_dec_len_huge", bound + "max_dec_len"},
        {"layers_huge", layers + "num_layers"},
        {"layers_max", layers + "num_layers"},
        {"layers_absent", layers + "num_layers"},
        {"layers_fewer", layers + "num_layers"},
        {"hidden_huge", shape + "'encoder.weight_hh_l0'"},
        {"encoder_hh_empty", shape + "'encoder.weight_hh_l0'"},
        {"encoder_reverse_l1_empty", shape + "'encoder.weight_ih_l1_reverse'"},
        {"encoder_input_width", shape + "'encoder.weight_ih_l0'"},
        {"embedding_rows", shape + "'embedding.weight'"},
        {"cell_hh_empty", shape + "'decoder.lstm_cell.weight_hh'"},
        {"cell_input_width", shape + "'decoder.lstm_cell.weight_ih'"},
        {"cell_bias_short", shape + "'decoder.lstm_cell.bias_hh'"},
        {"attention_in_shape", shape + "'decoder.attention_layer.linear_in.weight'"},
        {"wrong_shape", shape + "'dec2vocab.weight'"},
        {"copy_gate_shape", shape + "'copy_gate.weight'"},
        {"pos_embedding_one_row", shape + "'pos_embedding.weight'"},  // no row for <UNK>
        {"pos_embedding_width", shape + "'pos_embedding.weight'"},
        {"edit_hidden_width", shape + "'edit_clf.0.weight'"},
        {"edit_no_classes", shape + "'edit_clf.2.weight'"},
        {"float64_attention", dtype + "'decoder.attention_layer.linear_in.weight'"},
        {"float16_encoder", dtype + "'encoder.bias_hh_l0_reverse'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_error(fixtures("load") / c.bundle), c.message) << c.bundle;
    }
}

// Every bundle named here must construct without any exception, not only without a seq2seq error.
TEST(Seq2SeqLoading, AcceptsLemmaAndMwtBundlesWithOptionalPartsAbsent) {
    for (const char* name : {"lemma", "mwt", "flat_vocab", "charlm_false", "no_copy_without_gate",
                             "int8_tensor", "two_layers", "defaults", "counts_at_bounds"}) {
        EXPECT_EQ(load_error(fixtures("load") / name), "loaded") << name;
    }
    // Counts at their bounds load and run.
    const Seq2SeqPlan largest(fixtures("load") / "counts_at_bounds", false);
    // counts_at_bounds configures a beam of 32, which becomes the default when a call passes no
    // beam.
    EXPECT_EQ(largest.configured_beam_size(), 32);
    EXPECT_EQ(largest.predict_many({"abc", "de"}, {std::nullopt, std::nullopt}, 1, false).size(),
              2u);
    // No beam is given, so this runs the configured beam of 32.
    EXPECT_NO_THROW(largest.predict("abc", std::nullopt, std::nullopt, false));
    // Built with true as its second argument, unlike the other plans, and the bundle then reports
    // its checksums as verified.
    const Seq2SeqPlan mwt(fixtures("load") / "mwt", true);
    EXPECT_EQ(mwt.bundle().processor(), "mwt");
    EXPECT_TRUE(mwt.bundle().checksums_verified());

    // beam_size null, batch_size and pos absent take their defaults.
    const Seq2SeqPlan defaults(fixtures("load") / "defaults", false);
    // A null beam_size falls back to a beam of 1.
    EXPECT_EQ(defaults.configured_beam_size(), 1);
    EXPECT_FALSE(defaults.uses_pos());
    EXPECT_NO_THROW(defaults.predict("abc", std::nullopt, std::nullopt, false));
}

TEST(Seq2SeqLoading, BundleFailuresPassUnchanged) {
    // A missing directory must surface as lintara::ModelBundleError. The Seq2SeqModelError handler
    // comes first, so a bundle failure rewrapped as a seq2seq error is caught there and reported.
    try {
        Seq2SeqPlan plan(fixtures("load") / "does_not_exist", false);
        ADD_FAILURE() << "loaded a missing bundle";
    } catch (const Seq2SeqModelError& error) {
        ADD_FAILURE() << "reported as a seq2seq error: " << error.what();
    } catch (const lintara::ModelBundleError&) {
    }
}

TEST(Seq2SeqLoading, MovedPlanKeepsWorking) {
    Seq2SeqPlan first(fixtures("load") / "lemma", false);
    // The result before the move is the baseline both moved-to plans must reproduce.
    const Seq2SeqPrediction before = first.predict("abc", std::nullopt, std::nullopt, false);
    Seq2SeqPlan moved(std::move(first));
    EXPECT_EQ(moved.predict("abc", std::nullopt, std::nullopt, false).text, before.text);
    Seq2SeqPlan assigned(fixtures("load") / "mwt", false);
    // Move assignment replaces the mwt plan wholesale: afterwards it reports the lemma processor
    // and decodes as the lemma plan did.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.bundle().processor(), "lemma");
    EXPECT_EQ(assigned.predict("abc", std::nullopt, std::nullopt, false).text, before.text);
}

// ---------------------------------------------------------------------------
// Encoding

TEST(Seq2SeqEncoding, KnownUnknownAndRepeatedCharacters) {
    // Ids 0 to 3 hold the reserved units in their required order, and "a" and "é" follow as 4 and
    // 5.
    lintara::Seq2SeqVocab vocab;
    vocab.id2unit = {"<PAD>", "<UNK>", "<SOS>", "<EOS>", "a", "é"};
    vocab.unit2id = {{"<PAD>", 0}, {"<UNK>", 1}, {"<SOS>", 2}, {"<EOS>", 3}, {"a", 4}, {"é", 5}};
    // n is the table size. Characters outside the table are numbered from n upward in order of
    // first appearance.
    const std::int64_t n = 6;

    struct Case {
        std::string text;
        std::vector<std::int64_t> ids;
        std::vector<std::string> extra;
    };
    // Every encoding is framed by <SOS> (2) and <EOS> (3). For "xyx", x gets n and y gets n + 1,
    // and the repeated x reuses n. Each new unit is listed once in extra_units.
    const Case cases[] = {
        {"", {2, 3}, {}},
        {"aé", {2, 4, 5, 3}, {}},
        {"xyx", {2, n, n + 1, n, 3}, {"x", "y"}},
        {"ñaña", {2, n, 4, n, 4, 3}, {"ñ"}},
        // Units are characters: a multi-character unit never matches.
        {"<EOS>", {2, n, n + 1, n + 2, n + 3, n + 4, 3}, {"<", "E", "O", "S", ">"}},
    };
    for (const Case& c : cases) {
        const lintara::EncodedText encoded = lintara::encode_text(vocab, c.text);
        EXPECT_EQ(encoded.ids, c.ids) << c.text;
        EXPECT_EQ(encoded.extra_units, c.extra) << c.text;
    }
    // 0xFF can never occur in UTF-8, so the text is refused with std::invalid_argument.
    EXPECT_THROW(lintara::encode_text(vocab, "a\xff"), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Decoding

struct Expected {
    std::string text;
    std::optional<std::int64_t> edit_class;
};

// Each item of the list is a pair [text, class or null]. A null leaves edit_class empty.
std::vector<Expected> read_expected(const lintara::detail::JsonValue& list) {
    std::vector<Expected> out;
    for (const auto& item : list.as_array()) {
        const auto& pair = item.as_array();
        Expected expected{pair.at(0).as_string(), std::nullopt};
        if (!pair.at(1).is_null()) expected.edit_class = pair.at(1).as_integer();
        out.push_back(std::move(expected));
    }
    return out;
}

TEST(Seq2SeqDecoding, GreedyAndBeamMatchTheReference) {
    const auto& dir = fixtures("decode");
    const lintara::detail::JsonValue expected = lintara::detail::load_json(dir / "expected.json");
    std::vector<std::string> texts;
    for (const auto& text : expected.at("texts").as_array()) texts.push_back(text.as_string());
    Tags tags;
    // One tag per text. Every tag is present here, so POS models receive input for each word.
    for (const auto& tag : expected.at("tags").as_array()) tags.emplace_back(tag.as_string());
    const std::int64_t beam = expected.at("beam").as_integer();

    std::size_t models = 0;
    for (const auto& [name, results] : expected.at("models").as_object()) {
        ++models;
        const Seq2SeqPlan plan(dir / name, false);
        EXPECT_EQ(plan.configured_beam_size(), beam);
        struct Mode {
            const char* key;
            std::optional<std::int64_t> beam;  // none: the configured beam size
            bool forbid;
        };
        // The last mode passes no beam and reads the "beam" answers. This holds because the plan's
        // configured beam equals the file's beam, as checked just above.
        for (const Mode mode : {Mode{"greedy", 1, false}, Mode{"greedy_forbid", 1, true},
                                Mode{"beam", beam, false}, Mode{"beam_forbid", beam, true},
                                Mode{"beam", std::nullopt, false}}) {
            const std::vector<Expected> want = read_expected(results.at(mode.key));
            const auto batched = plan.predict_many(texts, tags, mode.beam, mode.forbid);
            ASSERT_EQ(batched.size(), texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // Each text is decoded alone and compared with the batched result, so the
                // reference must match both paths.
                const Seq2SeqPrediction got = plan.predict(texts[i], tags[i], mode.beam, mode.forbid);
                const std::string where = name + " " + mode.key + " '" + texts[i] + "'";
                EXPECT_EQ(got.text, want[i].text) << where;
                EXPECT_EQ(got.edit_class, want[i].edit_class) << where;
                EXPECT_EQ(batched[i].text, want[i].text) << where << " (batched)";
                EXPECT_EQ(batched[i].edit_class, want[i].edit_class) << where << " (batched)";
                // With forbid set, the unknown unit must never appear in the output.
                if (mode.forbid) {
                    EXPECT_EQ(got.text.find("<UNK>"), std::string::npos) << where;
                }
            }
        }
    }
    // All 16 models must be listed, so a truncated expected.json cannot pass by checking fewer.
    EXPECT_EQ(models, 16u);
}

TEST(Seq2SeqDecoding, HandSetWeights) {
    const auto& dir = fixtures("hand");
    struct Case {
        const char* model;
        const char* text;
        bool forbid;
        const char* want;
    };
    const Case cases[] = {
        {"eos_first", "abc", false, ""},
        {"eos_first", "", false, ""},
        {"never_eos", "abc", false, "aaaaa"},
        {"prefers_unknown", "abc", false, "<UNK><UNK><UNK><UNK><UNK>"},
        {"prefers_unknown", "abc", true, "bbbbb"},
        {"emits_pad", "abc", false, "<PAD><PAD><PAD><PAD><PAD>"},
        // A character outside the vocabulary is copied as itself.
        {"copier", "ññb", false, "ñññ"},
        {"copier", "ññb", true, "ñññ"},
        // Without a copy gate it can only come out as <UNK>.
        {"prefers_unknown", "ñ", false, "<UNK><UNK><UNK><UNK><UNK>"},
    };
    for (const Case& c : cases) {
        const Seq2SeqPlan plan(dir / c.model, false);
        // Each expected output is the same for beams 1, 2 and 4, so beam width cannot change these
        // hand-set decodings.
        for (const std::int64_t beam : {1, 2, 4}) {
            const std::string where = std::string(c.model) + " '" + c.text + "' beam " +
                                      std::to_string(beam) + (c.forbid ? " forbid" : "");
            EXPECT_EQ(plan.predict(c.text, std::nullopt, beam, c.forbid).text, c.want) << where;
            // A second text "x" shares the batch, and the first result must be unaffected by it.
            const auto many = plan.predict_many({c.text, "x"}, {std::nullopt, std::nullopt}, beam,
                                                c.forbid);
            EXPECT_EQ(many.at(0).text, c.want) << where << " (many)";
        }
    }
}

TEST(Seq2SeqDecoding, NonFiniteWeightsStillDecodeWithinMaxDecLen) {
    // Every score is NaN or infinite: the arg-max and top-k must still pick
    // ids inside the output, and decoding must stop after max_dec_len steps.
    const auto& dir = fixtures("hand");
    const std::vector<std::string> words{"abc", "ññb", "", "hello"};
    const Tags tags{std::string("NOUN"), std::string("X"), std::string("VERB"), std::string("_")};
    // The same four words and tags run through each non-finite model, once batched with beams 1
    // and 3 and once alone.
    for (const char* model : {"nan_weights", "inf_weights", "minus_inf_weights"}) {
        const Seq2SeqPlan plan(dir / model, false);
        for (const std::int64_t beam : {1, 3}) {
            const auto many = plan.predict_many(words, tags, beam, false);
            for (std::size_t i = 0; i < words.size(); ++i) {
                const std::string where = std::string(model) + " '" + words[i] + "' beam " +
                                          std::to_string(beam);
                // The single call sets forbid while the batched call does not, so both settings
                // must stay within the length bound.
                const Seq2SeqPrediction one = plan.predict(words[i], tags[i], beam, true);
                // At most five pieces, none longer than "<UNK>".
                EXPECT_LE(one.text.size(), 25u) << where;
                ASSERT_TRUE(one.edit_class.has_value()) << where;
                // The edit class must be a valid index from 0 to 2 even when every score is
                // non-finite.
                EXPECT_TRUE(*one.edit_class >= 0 && *one.edit_class < 3) << where;
                EXPECT_LE(many.at(i).text.size(), 25u) << where << " (many)";
            }
        }
    }
}

// Deterministic words of 0 to 17 characters, some outside the vocabulary.
std::vector<std::string> mixed_words(std::size_t count) {
    const std::vector<std::string> alphabet{"a", "b", "c", "d", "e", "l", "o", "p",
                                            "é", "ñ", "x", " ", "k", "m", "Ü"};
    std::vector<std::string> words;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        // The upper bits of the state pick a length from 0 to 17. Lengths count alphabet entries,
        // not bytes.
        const std::size_t length = (state >> 16) % 18;
        std::string word;
        for (std::size_t k = 0; k < length; ++k) {
            state = state * 1103515245u + 12345u;
            // Each entry is a whole string, so multi-byte characters such as "é" and "Ü" are never
            // split.
            word += alphabet[(state >> 16) % alphabet.size()];
        }
        words.push_back(std::move(word));
    }
    return words;
}

TEST(Seq2SeqDecoding, PredictManyEqualsPredictPerTextInInputOrder) {
    const auto words = mixed_words(120);
    const char* tag_names[] = {"NOUN", "VERB", "ADJ", "PROPN"};
    Tags tags;
    // Tags cycle through four names, so POS models always have one.
    for (std::size_t i = 0; i < words.size(); ++i) tags.emplace_back(tag_names[i % 4]);

    for (const char* model : {"c0p0e0l1", "c1p1e1l2", "c1p0e1l1", "c0p1e0l2"}) {
        const Seq2SeqPlan plan(fixtures("models") / model, false);
        for (const std::int64_t beam : {1, 3}) {
            // Beam 3 decodes only the first 30 words, and greedy decodes all 120.
            const std::size_t count = beam == 1 ? words.size() : 30;
            const std::vector<std::string> some(words.begin(), words.begin() + count);
            const Tags some_tags(tags.begin(), tags.begin() + count);
            const auto many = plan.predict_many(some, some_tags, beam, false);
            ASSERT_EQ(many.size(), count);
            for (std::size_t i = 0; i < count; ++i) {
                const Seq2SeqPrediction one = plan.predict(some[i], some_tags[i], beam, false);
                EXPECT_EQ(many[i].text, one.text) << model << " #" << i << " '" << some[i] << "'";
                EXPECT_EQ(many[i].edit_class, one.edit_class) << model << " #" << i;
            }
        }
        // An empty batch yields an empty result rather than an error.
        EXPECT_TRUE(plan.predict_many({}, {}, 1, false).empty());
    }
}

TEST(Seq2SeqDecoding, AVeryLongWordIsDecodedApartWithTheSameResults) {
    // 400,000 characters: a batch of seven rows of its length would lay out
    // more encoder outputs than batched decoding holds at once, so it and the
    // words next to it in the decoding order go in groups of fewer rows.
    std::vector<std::string> words = mixed_words(40);
    std::string long_word;
    // Words are repeated in order until the string holds at least 400,000 bytes.
    for (std::size_t i = 0; long_word.size() < 400000; ++i) long_word += words[i % 40];
    words.insert(words.begin() + 5, long_word);
    // After the first insertion, index 9 falls among the short words, so a second oversized word
    // sits near the first.
    words.insert(words.begin() + 9, long_word.substr(0, 300000));
    // Every word gets a tag because the c1p1e1l1 model may require one.
    const Tags tags(words.size(), std::string("NOUN"));
    for (const char* model : {"c1p1e1l1", "c0p0e0l2"}) {
        const Seq2SeqPlan plan(fixtures("models") / model, false);
        // Greedy decoding only, compared word by word with decoding each text alone.
        const auto many = plan.predict_many(words, tags, 1, false);
        ASSERT_EQ(many.size(), words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            const Seq2SeqPrediction one = plan.predict(words[i], tags[i], 1, false);
            EXPECT_EQ(many[i].text, one.text) << model << " #" << i;
            EXPECT_EQ(many[i].edit_class, one.edit_class) << model << " #" << i;
        }
    }
}

TEST(Seq2SeqDecoding, ArgumentErrors) {
    const Seq2SeqPlan tagged(fixtures("models") / "c1p1e1l1", false);
    const Seq2SeqPlan plain(fixtures("models") / "c0p0e0l1", false);
    // Returns the Seq2SeqModelError text, or "no error" if the call succeeds. Any other exception
    // escapes and fails the test.
    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const Seq2SeqModelError& error) {
            return error.what();
        }
        return "no error";
    };
    const std::string missing_tag = "this seq2seq bundle requires a POS tag";
    // A POS model without a tag fails for both the configured beam and an explicit one.
    EXPECT_EQ(message([&] { tagged.predict("abc", std::nullopt, std::nullopt, false); }), missing_tag);
    EXPECT_EQ(message([&] { tagged.predict("abc", std::nullopt, 3, false); }), missing_tag);
    // The missing tag of the tenth word fails in the second batch of seven.
    std::vector<std::string> words(12, "ab");
    Tags tags(12, std::string("NOUN"));
    tags[9].reset();
    // Index 9 falls in the second batch of seven (indices 7 to 13), and both greedy and beam
    // decoding must stop with the same message.
    EXPECT_EQ(message([&] { tagged.predict_many(words, tags, 1, false); }), missing_tag);
    EXPECT_EQ(message([&] { tagged.predict_many(words, tags, 3, false); }), missing_tag);
    // Models without POS input ignore tags.
    EXPECT_NO_THROW(plain.predict_many(words, tags, 1, false));

    // Two texts and one tag are refused before decoding starts.
    EXPECT_EQ(message([&] { plain.predict_many({"a", "b"}, {std::nullopt}, std::nullopt, false); }),
              "seq2seq text and POS batches must have equal lengths");
    // Zero and a negative beam are refused the same way by both entry points.
    for (const std::int64_t beam : {0, -2}) {
        EXPECT_EQ(message([&] { plain.predict("abc", std::nullopt, beam, false); }),
                  "beam size must be positive");
        EXPECT_EQ(message([&] { plain.predict_many({"abc"}, {std::nullopt}, beam, false); }),
                  "beam size must be positive");
    }
    // 0xC3 starts a two-byte UTF-8 sequence with no byte after it. The text is refused as
    // std::invalid_argument, not as a seq2seq error.
    EXPECT_THROW(plain.predict("a\xc3", std::nullopt, std::nullopt, false), std::invalid_argument);
}

}  // namespace
