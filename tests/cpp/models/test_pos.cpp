// The POS tagger: loading and its refusals in their order, the network
// against the PyTorch formulation (tests/fixtures/pos_reference.py) for every
// variant of tests/fixtures/pos_bundles.py, batches, and documents.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../core/document_records.hpp"
#include "lintara/json.hpp"
#include "lintara/pos.hpp"
#include "models/taggers/pos_impl.hpp"
#include "runtime/families.hpp"
#include "runtime/tensors.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace lintara {
// Lets GoogleTest print a POSTag in failure messages; it is found by argument-dependent lookup
// because it sits in POSTag's namespace.
void PrintTo(const POSTag& tag, std::ostream* out) {
    *out << "{" << tag.upos << ", " << tag.xpos << ", " << tag.feats << "}";
}
}  // namespace lintara

namespace {

using lintara::Document;
using lintara::POSModelError;
using lintara::POSPlan;
using lintara::POSTag;
using lintara::detail::JsonValue;
namespace fs = std::filesystem;

using Sentence = std::vector<std::string>;

// One part of the bundles written by tests/fixtures/pos_bundles.py, made once
// per build, with the small test transformer as the transformer variant's.
fs::path fixtures(const std::string& part) {
    // The transformer package is made first so its path can join both the fixture's key and the
    // script's arguments.
    const fs::path package = lintara::testing::transformer_package("small");
    // The key joins part and package path with a NUL byte, so no two different pairs give the same
    // string; the callback runs pos_bundles.py into the set's directory, and the part's
    // subdirectory is returned.
    return lintara::testing::fixture_set("pos-" + part, part + '\0' + package.string(),
                                         [&](const fs::path& dir) {
                                             lintara::testing::run_fixture_script(
                                                 "pos_bundles.py",
                                                 {dir.string(), part, "--package", package.string()});
                                         }) /
           part;
}

// Reaches the plan's private model so tests can read its settings and call its stages directly.
const POSPlan::Impl& impl(const POSPlan& plan) { return lintara::detail::PlanAccess::impl(plan); }

struct Outcome {
    std::string error;  // the class caught, or "loaded"
    std::string message;
};

// Handlers are tried in order, so each error gets the first label that matches; ATen errors give
// their text without the backtrace so it compares exactly.
Outcome outcome_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const POSModelError& error) {
        return {"POSModelError", error.what()};
    } catch (const lintara::ModelBundleError& error) {
        return {"ModelBundleError", error.what()};
    } catch (const c10::Error& error) {
        return {"ATen", error.what_without_backtrace()};
    } catch (const std::exception& error) {
        return {"other", error.what()};
    }
    return {"loaded", ""};
}

Outcome load(const std::string& name) {
    // Every load fixture is opened without checksum verification.
    return outcome_of([&] { POSPlan(fixtures("load") / name, false); });
}

// A document of one token and one word per text, per sentence.
Document document_of(const std::vector<Sentence>& sentences) {
    // Token ids start at 1 within each sentence; the document text is empty.
    std::vector<lintara::SentenceInput> inputs;
    for (const Sentence& words : sentences) {
        lintara::SentenceInput& sentence = inputs.emplace_back();
        for (std::size_t i = 0; i < words.size(); ++i) {
            sentence.tokens.push_back(lintara::testing::token(static_cast<std::int32_t>(i + 1), words[i]));
        }
    }
    return Document("", std::move(inputs));
}

// The tags a document's words hold, "_" for an absent field.
std::vector<std::vector<POSTag>> tags_of(const Document& document) {
    std::vector<std::vector<POSTag>> result;
    const auto sentences = document.sentences();
    for (std::uint64_t s = 0; s < sentences.size(); ++s) {
        const auto words = sentences.at(static_cast<std::int64_t>(s)).words();
        auto& tags = result.emplace_back();
        for (std::uint64_t i = 0; i < words.size(); ++i) {
            const auto word = words.at(static_cast<std::int64_t>(i));
            tags.push_back({word.upos().value_or("_"), word.xpos().value_or("_"),
                            word.feats().value_or("_")});
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Loading

TEST(POSLoading, RefusalsNameTheirCauseInLoadingOrder) {
    // Messages shared by many rows; the architecture one is given for every configuration setting
    // outside the native profile, whatever the setting.
    const std::string architecture =
        "unsupported POS architecture; the native profile requires word/pretrain embeddings, one "
        "unidirectional character LSTM, a non-shared HighwayLSTM, and no recurrent dropout";
    const std::string features = "the native POS profile requires keyed, pipe-separated morphological features";
    const std::string vocabularies = "POS tensor dimensions disagree with bundled vocabularies";
    const std::string width = "POS tagger input size disagrees with its embedding profile";
    // Shape and dtype refusals quote the tensor's name in single quotes.
    auto shape = [](const std::string& name) { return "POS tensor has an unexpected shape: '" + name + "'"; };
    auto dtype = [](const std::string& name) { return "POS tensor has an unexpected dtype: '" + name + "'"; };
    struct Case {
        const char* bundle;
        const char* error;
        std::string message;
    };
    // A bundle with several faults reports the first one the loader reaches, as
    // pretrain_false_later_keys_bad and missing_feats_clf_shapes_bad show.
    const Case cases[] = {
        {"kind", "POSModelError", "expected a POS bundle, got 'lemma'"},
        {"no_config", "POSModelError", "missing JSON key 'config' at assets"},
        {"word_emb_dim_string", "POSModelError", "expected JSON integer at assets.config.word_emb_dim"},
        {"charlm_string", "POSModelError", "expected JSON boolean at assets.config.charlm"},
        {"char_false", "POSModelError", architecture},
        {"pretrain_false_later_keys_bad", "POSModelError", architecture},
        {"pretrain_string", "POSModelError", "expected JSON boolean at assets.config.pretrain"},
        {"char_bidirectional", "POSModelError", architecture},
        {"share_hid", "POSModelError", architecture},
        {"char_num_layers", "POSModelError", architecture},
        {"char_num_layers_absent", "POSModelError", architecture},
        {"char_rec_dropout", "POSModelError", architecture},
        {"rec_dropout", "POSModelError", architecture},
        {"rec_dropout_string", "POSModelError", "expected JSON number at assets.config.rec_dropout"},
        {"hidden_zero", "POSModelError", architecture},
        {"tag_emb_absent", "POSModelError", architecture},
        {"batch_size_zero", "POSModelError", architecture},
        {"batch_tokens_negative", "POSModelError", architecture},
        {"no_vocab", "POSModelError", "missing JSON key 'vocab' at assets"},
        {"no_key2class", "POSModelError", "missing JSON key '_key2class' at assets.vocab"},
        {"xpos_class_number", "POSModelError", "expected JSON string"},
        {"xpos_class_other", "POSModelError", "unsupported XPOS vocabulary class: CompositeVocab"},
        {"no_word_vocab", "POSModelError", "missing JSON key 'word' at assets.vocab"},
        {"word_id_string", "POSModelError", "expected JSON integer at assets.vocab.word._unit2id.cat"},
        {"word_lower_string", "POSModelError", "expected JSON boolean at assets.vocab.word.lower"},
        {"no_char_vocab", "POSModelError", "missing JSON key 'char' at assets.vocab"},
        {"upos_not_strings", "POSModelError", "expected JSON string at assets.vocab.upos._id2unit[]"},
        {"keyed_composite", "POSModelError", "keyed composite XPOS vocabularies are unsupported"},
        {"composite_no_sep", "POSModelError", "missing JSON key 'sep' at assets.vocab.xpos"},
        {"composite_bad_key", "POSModelError", "composite XPOS component keys must be integers"},
        {"plain_no_id2unit", "POSModelError", "missing JSON key '_id2unit' at assets.vocab.xpos"},
        {"ignore_string", "POSModelError", "expected JSON array at assets.vocab.xpos.ignore"},
        {"no_pretrain_vocab", "POSModelError", "missing JSON key 'pretrain_vocab' at assets"},
        {"feats_unkeyed_no_sep", "POSModelError", features},
        {"feats_sep", "POSModelError", features},
        {"feats_no_sep", "POSModelError", "missing JSON key 'sep' at assets.vocab.feats"},
        {"feats_values_string", "POSModelError", "expected JSON array at assets.vocab.feats._id2unit.Case"},
        {"feats_value_number", "POSModelError", "expected JSON string at assets.vocab.feats._id2unit.Case[]"},
        {"uint16_tensor", "POSModelError", "ATen view does not support bundle dtype: uint16"},
        {"charlm_swapped", "POSModelError", "POS charLM directions disagree with their asset slots"},
        {"charlm_both_forward", "POSModelError", "POS charLM directions disagree with their asset slots"},
        {"charlm_no_backward", "POSModelError", "missing JSON key 'backward' at assets.charlm"},
        {"no_transformer_assets", "POSModelError", "missing JSON key 'transformer' at assets"},
        {"missing_word_emb", "POSModelError", "missing POS tensor: 'word_emb.weight'"},
        {"missing_xpos_hid_and_feats_clf", "POSModelError", "missing POS tensor: 'xpos_hid.bias'"},
        {"missing_composite_clf", "POSModelError", "missing POS tensor: 'xpos_clf.2.W_bilin.bias'"},
        {"missing_char_attn", "POSModelError", "missing POS tensor: 'charmodel.char_attn.weight'"},
        {"missing_backward_transform", "POSModelError",
         "missing POS tensor: 'charmodel_backward_transform.weight'"},
        {"missing_layer_gate", "POSModelError", "missing POS tensor: 'taggerlstm.gate.1.bias'"},
        {"missing_feats_clf_shapes_bad", "POSModelError", "missing POS tensor: 'ufeats_clf.3.W_bilin.weight'"},
        {"composite_component_removed", "POSModelError",
         "POS vocabulary does not match the composite XPOS classifiers present at assets.vocab.xpos._id2unit"},
        {"feats_first_removed", "POSModelError",
         "POS vocabulary does not match the feature classifiers present at assets.vocab.feats._id2unit"},
        {"feats_last_removed", "POSModelError",
         "POS vocabulary does not match the feature classifiers present at assets.vocab.feats._id2unit"},
        {"word_rows", "POSModelError", vocabularies},
        {"word_columns", "POSModelError", vocabularies},
        {"pretrained_rows", "POSModelError", vocabularies},
        {"upos_rows", "POSModelError", vocabularies},
        {"composite_rows", "POSModelError", "composite XPOS tensor dimensions disagree with its vocabulary"},
        {"xpos_rows", "POSModelError", "XPOS tensor dimensions disagree with its vocabulary"},
        {"feats_extra_class", "POSModelError",
         "POS feature tensor dimensions disagree with its vocabulary at assets.vocab.feats._id2unit.Case"},
        {"feats_fewer_classes", "POSModelError",
         "POS feature tensor dimensions disagree with its vocabulary at assets.vocab.feats._id2unit.Number"},
        {"char_rows", "POSModelError", "POS character tensor dimensions disagree with its vocabulary"},
        {"char_rows_and_input", "POSModelError", "POS character tensor dimensions disagree with its vocabulary"},
        {"input_width", "POSModelError", width},
        {"charlm_input_width", "POSModelError", width},
        {"reverse_input_width", "POSModelError", width},
        {"transformed_dim_huge", "POSModelError", width},
        {"charlm_transform_dim_huge", "POSModelError", width},
        {"word_id_outside", "POSModelError", "POS vocabulary id is outside its table: 'cat'"},
        {"pretrain_id_outside", "POSModelError", "POS vocabulary id is outside its table: 'dog'"},
        {"char_id_outside", "POSModelError", "POS vocabulary id is outside its table: 'a'"},
        {"char_c_init_rows", "POSModelError", shape("charmodel.charlstm_c_init")},
        {"char_h_init_rows", "POSModelError", shape("charmodel.charlstm_h_init")},
        {"h_init_hidden", "POSModelError", shape("taggerlstm_h_init")},
        {"c_init_flat", "POSModelError", shape("taggerlstm_c_init")},
        {"layer1_input_width", "POSModelError", shape("taggerlstm.lstm.1.lstm.weight_ih_l0")},
        {"layer1_hidden_rows", "POSModelError", shape("taggerlstm.lstm.1.lstm.weight_hh_l0_reverse")},
        {"highway_rows", "POSModelError", shape("taggerlstm.highway.1.weight")},
        {"gate_columns", "POSModelError", shape("taggerlstm.gate.0.weight")},
        {"gate_bias", "POSModelError", shape("taggerlstm.gate.1.bias")},
        // Layer 1 reads rows 2 and 3 of the stacked initial states.
        {"h_init_rows", "POSModelError", shape("taggerlstm_h_init")},
        // A tensor without the dimensions its rule is about fails the rule.
        {"word_emb_flat", "POSModelError", vocabularies},
        {"upos_clf_3d", "POSModelError", vocabularies},
        {"xpos_clf_flat", "POSModelError", "XPOS tensor dimensions disagree with its vocabulary"},
        {"char_emb_scalar", "POSModelError", "POS character tensor dimensions disagree with its vocabulary"},
        {"input_flat", "POSModelError", width},
        // Beyond the rules, everything the network reads must fit: rows for
        // the unknown id 1, projections and attention of the widths read,
        // heads over the encoder's outputs, classes to choose from.
        {"word_one_row", "POSModelError", shape("word_emb.weight")},
        {"pretrained_one_row", "POSModelError", shape("pretrained_emb.weight")},
        {"char_one_row", "POSModelError", shape("charmodel.char_emb.weight")},
        {"trans_pretrained_width", "POSModelError", shape("trans_pretrained.weight")},
        {"trans_char_rows", "POSModelError", shape("trans_char.weight")},
        {"char_attn_width", "POSModelError", shape("charmodel.char_attn.weight")},
        {"backward_transform_width", "POSModelError", shape("charmodel_backward_transform.weight")},
        {"forward_transform_rows", "POSModelError", shape("charmodel_forward_transform.weight")},
        {"upos_hid_columns", "POSModelError", shape("upos_hid.weight")},
        {"upos_hid_empty", "POSModelError", shape("upos_hid.bias")},
        {"xpos_hid_bias", "POSModelError", shape("xpos_hid.bias")},
        {"upos_clf_bias", "POSModelError", shape("upos_clf.bias")},
        {"upos_emb_rows", "POSModelError", shape("upos_emb.weight")},
        {"upos_emb_flat", "POSModelError", shape("upos_emb.weight")},
        {"feats_clf_bias", "POSModelError", shape("ufeats_clf.3.W_bilin.bias")},
        {"composite_clf_bias_scalar", "POSModelError", shape("xpos_clf.0.W_bilin.bias")},
        {"xpos_clf_tag_width", "POSModelError", shape("xpos_clf.W_bilin.weight")},
        {"feats_clf_hidden_width", "POSModelError", shape("ufeats_clf.0.W_bilin.weight")},
        {"upos_empty", "POSModelError", shape("upos_clf.weight")},
        {"xpos_empty", "POSModelError", shape("xpos_clf.W_bilin.weight")},
        {"composite_component_empty", "POSModelError", shape("xpos_clf.1.W_bilin.weight")},
        {"feats_clf_empty", "POSModelError", shape("ufeats_clf.2.W_bilin.weight")},
        // One dtype, a floating one, throughout the network.
        {"dtype_word_emb_integer", "POSModelError", dtype("word_emb.weight")},
        {"dtype_hidden_bias", "POSModelError", dtype("upos_hid.bias")},
        {"dtype_initial_state", "POSModelError", dtype("taggerlstm_h_init")},
        {"dtype_lstm_bias", "POSModelError", dtype("taggerlstm.lstm.0.lstm.bias_hh_l0")},
        {"dtype_char_attention", "POSModelError", dtype("charmodel.char_attn.weight")},
        {"dtype_transform", "POSModelError", dtype("charmodel_forward_transform.weight")},
        {"dtype_feats_clf", "POSModelError", dtype("ufeats_clf.1.W_bilin.weight")},
    };
    // Each row is labelled by its bundle name in failure output.
    for (const Case& c : cases) {
        const Outcome outcome = load(c.bundle);
        EXPECT_EQ(outcome.error, c.error) << c.bundle;
        EXPECT_EQ(outcome.message, c.message) << c.bundle;
    }
    // Only the phrase is matched, not the byte offset of the parse failure.
    const Outcome parse = load("assets_not_json");
    EXPECT_EQ(parse.error, "POSModelError");
    EXPECT_NE(parse.message.find(" at JSON byte "), std::string::npos) << parse.message;
    // A nonexistent directory fails in the bundle layer, before any POS check.
    EXPECT_EQ(load("does_not_exist").error, "ModelBundleError");
}

TEST(POSLoading, EveryVariantLoadsWithWhatItAsksFor) {
    for (const char* name : {"plain", "plain_ignore_lower", "composite", "charlm", "charlm_projected",
                             "transformer", "one_layer", "bert_null", "charlm_lax_char_keys",
                             "rec_dropout_null", "charlm_transform_negative", "empty_feats",
                             "empty_ignore", "no_ignore", "composite_with_string_ignore",
                             "feats_numbered_by_name"}) {
        // Each variant must load; a failure prints its message.
        const Outcome outcome = load(name);
        EXPECT_EQ(outcome.error, "loaded") << name << ": " << outcome.message;
    }
    // Loaded with verification on, so the bundle reports checked checksums.
    POSPlan plain(fixtures("load") / "plain", true);
    EXPECT_EQ(plain.bundle().processor(), "pos");
    EXPECT_TRUE(plain.bundle().checksums_verified());
    const auto& model = impl(plain);
    // plain's batch bounds, 250 sentences and 5000 tokens, which FollowTheSentenceAndTokenBounds
    // uses through the same bundle.
    EXPECT_EQ(model.batch_size, 250);
    EXPECT_EQ(model.batch_maximum_tokens, 5000);
    EXPECT_FALSE(model.charlm || model.use_transformer || model.xpos_composite || model.word_lower ||
                 model.xpos_ignore);
    // Without a character LM the character model is present, and the tagger has two layers.
    EXPECT_TRUE(model.character_model.has_value());
    EXPECT_EQ(model.tagger.layers(), 2);
    EXPECT_FALSE(model.encoders.charlm_forward || model.encoders.transformer);

    const POSPlan set(fixtures("load") / "batch_set", false);
    // batch_set carries its own bounds, 7 sentences and 11 tokens, used by the document test
    // below.
    EXPECT_EQ(impl(set).batch_size, 7);
    EXPECT_EQ(impl(set).batch_maximum_tokens, 11);

    const POSPlan ignore(fixtures("load") / "plain_ignore_lower", false);
    EXPECT_TRUE(impl(ignore).xpos_ignore && impl(ignore).word_lower);
    // An empty ignore list leaves xpos_ignore off.
    EXPECT_FALSE(impl(POSPlan(fixtures("load") / "empty_ignore", false)).xpos_ignore);

    const POSPlan composite(fixtures("load") / "composite", false);
    EXPECT_TRUE(impl(composite).xpos_composite);
    // Three composite parts split on "|", the last part's vocabulary ending in "z".
    EXPECT_EQ(impl(composite).xpos_separator, "|");
    ASSERT_EQ(impl(composite).xpos_part_names.size(), 3u);
    EXPECT_EQ(impl(composite).xpos_part_names[2].back(), "z");

    const POSPlan charlm(fixtures("load") / "charlm", false);
    // Two charLM encoders, forward and backward; with them no character model is built.
    EXPECT_TRUE(impl(charlm).encoders.charlm_forward->is_forward());
    EXPECT_FALSE(impl(charlm).encoders.charlm_backward->is_forward());
    EXPECT_FALSE(impl(charlm).character_model.has_value());

    // A null bert setting turns the transformer off; the transformer variant uses the small test
    // transformer, of width 16.
    EXPECT_FALSE(impl(POSPlan(fixtures("load") / "bert_null", false)).use_transformer);
    const POSPlan transformer(fixtures("load") / "transformer", false);
    EXPECT_TRUE(impl(transformer).use_transformer);
    EXPECT_EQ(impl(transformer).encoders.transformer->hidden_size(), 16);

    // Feature classifiers are numbered by the byte order of the names.
    const POSPlan numbered(fixtures("load") / "feats_numbered_by_name", false);
    const auto& feats = impl(numbered).feats_vocab;
    ASSERT_EQ(feats.size(), 2u);
    // Case sorts before Number by bytes, so it is classifier 0.
    EXPECT_EQ(feats[0].first, "Case");
    EXPECT_EQ(feats[1].first, "Number");
    EXPECT_EQ(feats[1].second.back(), "Dual");

    // A moved-from plan takes a new one.
    POSPlan moved = std::move(plain);
    // target starts as the one-layer plan; after taking moved it reports plain's two layers.
    POSPlan target(fixtures("load") / "one_layer", false);
    target = std::move(moved);
    EXPECT_EQ(impl(target).tagger.layers(), 2);
}

// A model runs in the floating dtype its tensors share, the character LMs'
// and the transformer's float32 rows joining it: the same weights as the
// float32 variant, the same encodings up to the dtype's precision.
TEST(POSLoading, ModelsRunInTheirOwnDtype) {
    // Each lower- or higher-precision bundle is paired with its float32 counterpart and a
    // tolerance fitting its dtype: 1e-5 for float64, 0.05 for float16, 0.2 for bfloat16.
    struct Case {
        const char* bundle;
        const char* float32;
        double tolerance;
    };
    const Case cases[] = {{"charlm_projected_float64", "charlm_projected", 1e-5},
                          {"charlm_float16", "charlm", 0.05},
                          {"transformer_bfloat16", "transformer", 0.2}};
    // Words include one with a space and one of punctuation only.
    const Sentence words = {"The", "cat", "sat", "on", "New York", "zebra", "?!"};
    // Inference mode covers the direct encode calls below.
    c10::InferenceMode guard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        const POSPlan plan(fixtures("load") / c.bundle, false);
        const POSPlan reference(fixtures("load") / c.float32, false);
        // Tagging gives one tag per word.
        EXPECT_EQ(plan.tag(words).size(), words.size());
        const at::Tensor encoded = impl(plan).encode(words);
        const at::Tensor expected = impl(reference).encode(words);
        // The encodings stay in the bundle's own dtype rather than float32.
        EXPECT_NE(encoded.scalar_type(), at::kFloat);
        ASSERT_EQ(encoded.sizes(), expected.sizes());
        // Both sides go to double before the largest absolute difference is taken.
        EXPECT_LE((encoded.to(at::kDouble) - expected.to(at::kDouble)).abs().max().item<double>(),
                  c.tolerance);
    }
}

// ---------------------------------------------------------------------------
// The network against the reference

class Expected {
public:
    // Reads the expected bundle of the reference part; its assets list, per variant, the sentences
    // and their tags, and its tensors hold the expected inputs and encodings.
    Expected() : bundle_(std::make_shared<lintara::ModelBundle>(fixtures("reference") / "expected", false)) {
        // The assets JSON is parsed once, here.
        assets_ = lintara::detail::parse_json(bundle_->assets_json());
    }
    std::vector<Sentence> sentences(const std::string& variant) const {
        std::vector<Sentence> out;
        // Key "sentences.<variant>" holds an array of sentences, each an array of word strings.
        for (const JsonValue& words : assets_.at("sentences." + variant).as_array()) {
            Sentence& sentence = out.emplace_back();
            for (const JsonValue& word : words.as_array()) sentence.push_back(word.as_string());
        }
        return out;
    }
    std::vector<std::vector<POSTag>> tags(const std::string& variant) const {
        std::vector<std::vector<POSTag>> out;
        // Each tag is a three-string array: upos, xpos, feats.
        for (const JsonValue& sentence : assets_.at("tags." + variant).as_array()) {
            auto& tags = out.emplace_back();
            for (const JsonValue& tag : sentence.as_array()) {
                const auto& fields = tag.as_array();
                tags.push_back({fields[0].as_string(), fields[1].as_string(), fields[2].as_string()});
            }
        }
        return out;
    }
    at::Tensor rows(const std::string& name) const {
        // Reads one named tensor through the POS family's view of the bundle.
        return lintara::bundle_tensor_view(lintara::kPOSFamily, *bundle_, name);
    }

private:
    // Kept for as long as the object, since rows() reads from it after construction.
    std::shared_ptr<lintara::ModelBundle> bundle_;
    JsonValue assets_;
};

const Expected& expected() {
    // A function-local static: built on first use and shared by every later caller.
    static const Expected instance;
    return instance;
}

const char* const kVariants[] = {"plain", "plain_ignore_lower", "composite", "charlm",
                                 "charlm_projected", "transformer"};

void expect_close(const at::Tensor& got, const at::Tensor& want, const std::string& where) {
    // A size mismatch ends this helper only, as a fatal assertion does in a void function, so the
    // caller's other checks still run.
    ASSERT_EQ(got.sizes(), want.sizes()) << where;
    // Absolute tolerance of 2e-5 on the largest difference, computed in double.
    EXPECT_LE((got.to(at::kDouble) - want.to(at::kDouble)).abs().max().item<double>(), 2e-5) << where;
}

TEST(POSNetwork, InputsEncodingsAndTagsEqualTheReference) {
    for (const std::string variant : kVariants) {
        const POSPlan plan(fixtures("reference") / variant, false);
        const auto sentences = expected().sentences(variant);
        const auto tags = expected().tags(variant);
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            const std::string where = variant + " sentence " + std::to_string(i);
            // An empty sentence has no inputs or encodings to compare; it must tag to nothing.
            if (sentences[i].empty()) {
                EXPECT_TRUE(plan.tag(sentences[i]).empty()) << where;
                continue;
            }
            {
                // Inference mode for the direct calls to the model's stages; the guard ends with
                // the block, before tag runs.
                c10::InferenceMode guard;
                expect_close(impl(plan).sentence_inputs(sentences[i]),
                             expected().rows(variant + ".inputs." + std::to_string(i)), where + " inputs");
                expect_close(impl(plan).encode(sentences[i]),
                             expected().rows(variant + ".encoded." + std::to_string(i)), where + " encoded");
            }
            EXPECT_EQ(plan.tag(sentences[i]), tags[i]) << where;
        }
        // Documents, one at a time and in bulk (every sentence in one batch
        // with others), get the same tags.
        const Document one = plan.process(document_of(sentences));
        // All sentences as one document must give the reference tags in order.
        EXPECT_EQ(tags_of(one), tags) << variant;
        std::vector<Document> documents;
        for (const Sentence& sentence : sentences) documents.push_back(document_of({sentence}));
        // Each single-sentence document must get its own sentence's tags back after the bulk run.
        documents = plan.process_bulk(std::move(documents));
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            EXPECT_EQ(tags_of(documents[i]), std::vector<std::vector<POSTag>>{tags[i]}) << variant << " " << i;
        }
    }
}

TEST(POSNetwork, BatchedOperationsEqualOneSentenceAtATime) {
    for (const std::string variant : {"plain", "charlm_projected"}) {
        const POSPlan plan(fixtures("reference") / variant, false);
        const auto sentences = expected().sentences(variant);
        const auto& model = impl(plan);
        c10::InferenceMode guard;
        std::vector<at::Tensor> forward, backward;
        // For charLM variants the forward and backward encodings are computed first, for all
        // sentences, and handed to encode_many; otherwise both lists stay empty.
        if (model.charlm) {
            forward = model.encoders.charlm_forward->encode_many(sentences);
            backward = model.encoders.charlm_backward->encode_many(sentences);
        }
        const std::vector<at::Tensor> encoded = model.encode_many(sentences, forward, backward);
        ASSERT_EQ(encoded.size(), sentences.size());
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            if (sentences[i].empty()) {
                // Empty sentences get an undefined tensor in their slot, keeping positions
                // aligned.
                EXPECT_FALSE(encoded[i].defined());
                continue;
            }
            expect_close(encoded[i], expected().rows(variant + ".encoded." + std::to_string(i)), variant);
        }
        // Tagging the batch of encodings gives the reference tags, empty sentences included.
        EXPECT_EQ(model.tag_encoded_many(encoded, sentences), expected().tags(variant)) << variant;

        auto message = [&](const std::function<void()>& run) { return outcome_of(run).message; };
        // An empty encoding list against the sentences is a length mismatch.
        EXPECT_EQ(message([&] { model.tag_encoded_many({}, sentences); }),
                  "POS encoded and sentence batches must have equal lengths");
        std::vector<at::Tensor> short_rows = encoded;
        // Keeps only two rows of the first encoding, which the check then finds not matching its
        // sentence's words.
        short_rows[0] = short_rows[0].narrow(0, 0, 2);
        EXPECT_EQ(message([&] { model.tag_encoded_many(short_rows, sentences); }),
                  "POS encoded sentence length does not match its words");
        std::vector<at::Tensor> missing = encoded;
        // An undefined tensor for a sentence fails the same length check.
        missing[1] = at::Tensor();
        EXPECT_EQ(message([&] { model.tag_encoded_many(missing, sentences); }),
                  "POS encoded sentence length does not match its words");
    }
}

// ---------------------------------------------------------------------------
// Batches and documents

TEST(POSBatches, FollowTheSentenceAndTokenBounds) {
    const POSPlan defaults(fixtures("load") / "plain", false);
    // Sizes of the batches the plan forms for the given sentence lengths.
    auto sizes = [](const POSPlan& plan, const std::vector<std::size_t>& lengths) {
        std::vector<std::size_t> out;
        for (const auto& batch : impl(plan).batches(lengths)) out.push_back(batch.size());
        return out;
    };
    // With plain's bounds of 250 sentences and 5000 tokens: 300 sentences of 30 words give 166
    // (166 × 30 = 4980, one more would make 5010) and then 134; sentences of 10 words fill 250
    // first, 2500 tokens, then 50; one sentence of 6000 words still forms a batch of its own.
    EXPECT_EQ(sizes(defaults, std::vector<std::size_t>(300, 30)), (std::vector<std::size_t>{166, 134}));
    EXPECT_EQ(sizes(defaults, std::vector<std::size_t>(300, 10)), (std::vector<std::size_t>{250, 50}));
    EXPECT_EQ(sizes(defaults, {6000}), std::vector<std::size_t>{1});

    const POSPlan hundred(fixtures("load") / "batch_100", false);
    using Batches = std::vector<std::vector<std::size_t>>;
    // Batches come out longest sentence first: sentence 2 with 60 words alone, then 0 and 3 of 40
    // words together in input order, then 1 of 30 words; two sentences of 100 words get one batch
    // each.
    EXPECT_EQ(impl(hundred).batches(std::vector<std::size_t>{40, 30, 60, 40}), (Batches{{2}, {0, 3}, {1}}));
    EXPECT_EQ(impl(hundred).batches(std::vector<std::size_t>{100, 100}), (Batches{{0}, {1}}));
    // Sentences without words take no part and leave the others' batches.
    EXPECT_EQ(impl(hundred).batches(std::vector<std::size_t>{0, 40, 30, 0, 60, 40}),
              (Batches{{4}, {1, 5}, {2}}));
    // Only empty sentences give no batch at all.
    EXPECT_TRUE(impl(hundred).batches(std::vector<std::size_t>{0, 0}).empty());
}

// Writes one sentence's tags as a run writes them.
void apply_pos_tags(const lintara::WordSequence& words, const std::vector<POSTag>& tags) {
    // Tags are staged first and written to the words only when store runs.
    lintara::detail::StagedAnnotations staged;
    lintara::stage_pos_tags(staged, words, tags);
    staged.store();
}

TEST(POSDocuments, BulkWritesNothingWhenAnySentenceFails) {
    // An empty word cannot go through the character model.
    const POSPlan plan(fixtures("reference") / "plain", false);
    // The character model refuses the empty second word, so the whole call fails.
    EXPECT_EQ(outcome_of([&] { plan.tag({"a", ""}); }).message, "POS cannot encode an empty word");

    // Only the last sentence of the last document fails (a word that is not
    // UTF-8), in the last of the batches (at most three sentences of three
    // words each): the documents before it, and its own sentences before it,
    // keep what they held, in bulk and one document at a time.
    const POSPlan small_batches(fixtures("load") / "batch_set", false);
    // Old tags written beforehand show which sentences a failed run left alone.
    const std::vector<POSTag> old3(3, POSTag{"OLD", "O", "Old=Yes"});
    const std::vector<POSTag> old2(2, POSTag{"OLD", "O", "Old=Yes"});
    const Sentence three = {"the", "cat", "sat"};
    Document first = document_of(std::vector<Sentence>(4, three));
    // The last sentence's second word is the single byte 0xFF, which is not valid UTF-8.
    Document second = document_of({three, three, {"x", "\xff"}});
    for (const Document& document : {first, second}) {
        const auto sentences = document.sentences();
        for (std::uint64_t s = 0; s < sentences.size(); ++s) {
            const auto words = sentences.at(static_cast<std::int64_t>(s)).words();
            apply_pos_tags(words, words.size() == 3 ? old3 : old2);
        }
    }
    // Pins the batch count the scenario depends on: three.
    ASSERT_EQ(impl(small_batches).batches(std::vector<std::size_t>{3, 3, 3, 3, 3, 3, 2}).size(), 3u);
    const Outcome bulk = outcome_of([&] { small_batches.process_bulk({first, second}); });
    // The UTF-8 error is neither a POS nor a bundle error, so it lands under "other".
    EXPECT_EQ(bulk.error, "other");
    EXPECT_EQ(bulk.message, "invalid UTF-8 sequence at byte offset 0");
    EXPECT_EQ(outcome_of([&] { small_batches.process(second); }).message, bulk.message);
    // Both documents keep all their old tags although earlier batches ran: nothing is written when
    // any batch fails.
    EXPECT_EQ(tags_of(first), std::vector<std::vector<POSTag>>(4, old3));
    EXPECT_EQ(tags_of(second), (std::vector<std::vector<POSTag>>{old3, old3, old2}));

    // A failure in the first batch too, where the longest sentence goes.
    const Document failing = document_of({{"the", "cat", "\xff", "sat"}});
    EXPECT_EQ(outcome_of([&] { small_batches.process_bulk({first, failing}); }).message,
              bulk.message);
    EXPECT_EQ(tags_of(first), std::vector<std::vector<POSTag>>(4, old3));

    // Documents without sentences or words come back as they were.
    const Document good = document_of({{"the", "cat"}});
    // A document without sentences, one whose only sentence has no words, and a normal one.
    Document empty("", {});
    const std::vector<Document> done = plan.process_bulk({empty, document_of({{}}), good});
    ASSERT_EQ(done.size(), 3u);
    // done[0] shares storage with empty and done[2] with good, so good itself now holds the tags
    // checked next.
    EXPECT_TRUE(done[0].same_storage(empty));
    EXPECT_TRUE(done[2].same_storage(good));
    EXPECT_EQ(tags_of(good), (std::vector<std::vector<POSTag>>{plan.tag({"the", "cat"})}));
    // An empty batch gives an empty result.
    EXPECT_TRUE(plan.process_bulk({}).empty());
}

TEST(POSDocuments, UnderscoreClearsAField) {
    const Document document = document_of({{"a", "b"}});
    const auto words = document.sentences().at(0).words();
    // The first write sets fields; the second writes "_" to clear upos and xpos of the first word
    // and xpos and feats of the second.
    apply_pos_tags(words, {{"NOUN", "NN", "Number=Sing"}, {"VERB", "VB", "_"}});
    apply_pos_tags(words, {{"_", "_", "Case=Nom"}, {"X", "_", "_"}});
    EXPECT_EQ(tags_of(document)[0], (std::vector<POSTag>{{"_", "_", "Case=Nom"}, {"X", "_", "_"}}));
    // A cleared field is absent, not stored as "_".
    EXPECT_FALSE(words.at(1).xpos().has_value());
    // One tag for two words is refused.
    EXPECT_EQ(outcome_of([&] { apply_pos_tags(words, {{"X", "_", "_"}}); }).message,
              "POS word and tag counts disagree");
}

}  // namespace
