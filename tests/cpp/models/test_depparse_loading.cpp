// Loading a dependency parser: every refusal in the order of the loading
// steps (kind, configuration and profile, runtime contract, vocabularies,
// dtypes, character LMs, tensor names, shapes) and what a loaded model holds.

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <typeinfo>

#include "lintara/depparse.hpp"
#include "models/depparse/depparse_impl.hpp"
#include "tests/cpp/models/depparse_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::DepparsePlan;
using lintara::detail::PlanAccess;

// Records how one load ended: error is a fixed label for the three library exception classes, the
// dynamic type name for any other std::exception, or "loaded" when construction returned; message
// stays empty in the last case.
struct Outcome {
    std::string error;  // the class caught, or "loaded"
    std::string message;
};

// Builds a plan from one fixture bundle under the "load" directory and reports how construction
// ended; the plan is destroyed at the end of the try block, so only construction is tested. Catch
// clauses are tried top to bottom, so a DepparseModelError is labelled as such before the broader
// clauses can take it.
Outcome load(const std::string& name) {
    try {
        DepparsePlan plan(lintara::testing::depparse_fixtures("load") / name, false);
    } catch (const lintara::DepparseModelError& error) {
        return {"DepparseModelError", error.what()};
    } catch (const lintara::ModelBundleError& error) {
        return {"ModelBundleError", error.what()};
    } catch (const c10::Error& error) {
        // what_without_backtrace keeps the text comparable, free of the backtrace that what()
        // carries.
        return {"ATen", error.what_without_backtrace()};
    } catch (const std::exception& error) {
        // typeid(...).name() is implementation-defined, so this label only serves as a diagnostic;
        // the table test expects either "DepparseModelError" or "loaded".
        return {typeid(error).name(), error.what()};
    }
    return {"loaded", ""};
}

// One message covers every profile refusal, so cases using it differ only in which bundle must
// fail, not in the text.
const std::string kArchitecture =
    "unsupported depparse architecture; the native profile requires word/lemma/POS/pretrain "
    "embeddings, one unidirectional character LSTM, a non-reversed GraphParser HighwayLSTM without "
    "recurrent dropout, and standard deep biaffine heads";
// Expected when the runtime contract is present but holds another string; a wrong JSON type gives
// the generic "expected JSON string" message instead.
const std::string kContract =
    "unsupported depparse UFeats input contract; released Tovaro 1.14 checkpoints require "
    "duplicated_pos_emb";
const std::string kFeats = "the native depparse profile requires keyed, pipe-separated morphological features";
const std::string kDimensions =
    "depparse tensor dimensions disagree with bundled configuration or vocabularies";

// Builds the text for a tensor absent from the bundle; the name is quoted exactly as it appears in
// the bundle.
std::string missing(const std::string& name) { return "missing depparse tensor: '" + name + "'"; }
// Builds the text for a tensor whose shape does not fit its neighbours; the name is quoted the
// same way.
std::string shape(const std::string& name) { return "depparse tensor has an unexpected shape: '" + name + "'"; }

// Each fixture is built to fail at one loading step, and the table follows the order of those
// steps. Bundles with several faults (missing_word_and_lemma, missing_c_init_and_deprel) check
// that the earliest check wins: for example word_emb.weight is reported before the lemma table is
// looked at.
TEST(DepparseLoading, RefusalsInTheOrderOfTheLoadingSteps) {
    struct Case {
        const char* bundle;
        std::string message;  // "" for a model that loads
    };
    // An empty message means the bundle must load. The entries for use_upos_absent,
    // batch_size_150, batch_size_most, missing_distance_unused and char_rows_charlm show that
    // these variations are accepted rather than refused.
    const Case cases[] = {
        {"plain", ""},
        {"pos_kind", "expected a depparse bundle, got 'pos'"},
        // Configuration: read up front, then the profile, key by key.
        {"word_dim_string", "expected JSON integer at assets.config.word_emb_dim"},
        {"bert_model_null_charlm_string", "expected JSON boolean at assets.config.charlm"},
        {"char_false", kArchitecture},
        {"char_false_pretrain_string", kArchitecture},
        {"pretrain_false", kArchitecture},
        {"char_bidirectional", kArchitecture},
        {"arc_embedding", kArchitecture},
        {"reversed", kArchitecture},
        {"use_upos_false", kArchitecture},
        {"use_upos_absent", ""},
        {"use_xpos_false", kArchitecture},
        {"use_ufeats_false", kArchitecture},
        {"char_layers_2", kArchitecture},
        {"char_dropout", kArchitecture},
        {"rec_dropout", kArchitecture},
        {"rec_dropout_string", "expected JSON number at assets.config.rec_dropout"},
        {"hidden_absent", kArchitecture},
        {"biaffine_zero", kArchitecture},
        {"batch_size_zero", kArchitecture},
        {"batch_size_negative", kArchitecture},
        {"batch_size_150", ""},
        // A batch's arc table grows with batch_size: bounded.
        {"batch_size_most", ""},
        {"batch_size_huge", "depparse config value is out of range: batch_size"},
        // The runtime contract, then the vocabularies in their order.
        {"no_contract", "missing JSON key 'runtime_contract' at assets"},
        {"contract_other", kContract},
        {"contract_number", "expected JSON string at assets.runtime_contract.depparse_ufeats_input"},
        {"xpos_class_other", "unsupported XPOS vocabulary class: CompositeVocab"},
        {"xpos_class_number", "expected JSON string at assets.vocab._key2class.xpos"},
        {"word_id_float", "expected JSON integer at assets.vocab.word._unit2id.cat"},
        {"word_lower_string", "expected JSON boolean at assets.vocab.word.lower"},
        {"no_lemma_vocab", "missing JSON key 'lemma' at assets.vocab"},
        {"xpos_ignore_string", "expected JSON array at assets.vocab.xpos.ignore"},
        {"composite", ""},
        {"composite_keyed", "keyed composite XPOS vocabularies are unsupported"},
        {"composite_no_sep", "missing JSON key 'sep' at assets.vocab.xpos"},
        {"composite_key_text", "composite XPOS component keys must be integers"},
        {"composite_gap", "composite XPOS component keys must be contiguous"},
        {"no_pretrain_vocab", "missing JSON key 'pretrain_vocab' at assets"},
        {"deprel_name_number", "expected JSON string at assets.vocab.deprel._id2unit[]"},
        {"feats_not_keyed", kFeats},
        {"feats_comma", kFeats},
        {"feats_not_object", "expected JSON object at assets.vocab.feats._id2unit"},
        // Every tensor is viewed, used or not.
        {"uint16_extra", "ATen view does not support bundle dtype: uint16"},
        // Character LMs and transformer.
        {"charlm", ""},
        {"charlm_loose_char_keys", ""},
        {"charlm_swapped", "depparse charLM directions disagree with their asset slots"},
        {"charlm_no_backward", "missing JSON key 'backward' at assets.charlm"},
        {"transformer_requested_absent", "missing JSON key 'transformer' at assets"},
        // Tensor names: the first absent one in the checking order.
        {"missing_word_and_lemma", missing("word_emb.weight")},
        {"missing_c_init_and_deprel", missing("parserlstm_c_init")},
        {"missing_deprel_bilinear", missing("deprel.scorer.W_bilin.bias")},
        {"missing_xpos_emb", missing("xpos_emb.weight")},
        {"missing_composite_xpos_emb", missing("xpos_emb.2.weight")},
        {"missing_char_attn", missing("charmodel.char_attn.weight")},
        {"missing_trans_char", missing("trans_char.weight")},
        {"missing_layer1_reverse", missing("parserlstm.lstm.1.lstm.bias_hh_l0_reverse")},
        {"missing_layer1_gate", missing("parserlstm.gate.1.bias")},
        {"missing_linearization", missing("linearization.scorer.W_bilin.weight")},
        {"missing_distance", missing("distance.W2.weight")},
        {"missing_distance_unused", ""},
        {"missing_ufeats", missing("ufeats_emb.2.weight")},
        // Shapes: the six rows, then XPOS, then the character vocabulary.
        {"word_rows", kDimensions},
        {"word_columns", kDimensions},
        {"lemma_rows", kDimensions},
        {"upos_rows", kDimensions},
        {"pretrained_rows", kDimensions},
        {"input_width", kDimensions},
        {"deprel_bias_rows", kDimensions},
        {"deprel_names_short", kDimensions},
        // The relation count: the bilinear weight's classes must match the
        // names even when a one-row bias would broadcast over them.
        {"deprel_bilinear_classes", kDimensions},
        {"deprel_weight_classes", kDimensions},
        {"deprel_weight_2d", kDimensions},
        {"word_and_input_width", kDimensions},
        {"xpos_rows", "XPOS embedding dimensions disagree with its vocabulary"},
        {"composite_xpos_rows", "composite XPOS embedding dimensions disagree with its vocabulary"},
        {"char_rows", "depparse character tensor dimensions disagree with its vocabulary"},
        {"char_rows_charlm", ""},
        // What the network reads fits what it feeds, and ids index their
        // tables (after the rules above).
        {"h_init_rows", shape("parserlstm_h_init")},
        {"h_init_rank", shape("parserlstm_c_init")},
        {"empty_layer_weights", shape("parserlstm.lstm.1.lstm.weight_hh_l0")},
        {"layer1_input", shape("parserlstm.lstm.1.lstm.weight_ih_l0_reverse")},
        {"highway_width", shape("parserlstm.gate.1.weight")},
        {"highway_bias", shape("parserlstm.highway.0.bias")},
        {"upos_columns", shape("upos_emb.weight")},
        {"trans_pretrained_columns", shape("trans_pretrained.weight")},
        {"word_id_outside", "depparse vocabulary id is outside its table: 'cat'"},
        {"char_attn_width", shape("charmodel.char_attn.weight")},
        {"trans_char_rows", shape("trans_char.weight")},
        {"deprel_projection_width", shape("deprel.W1.weight")},
        {"unlabeled_outputs", shape("unlabeled.scorer.W_bilin.weight")},
        {"distance_bias", shape("distance.W2.bias")},
        {"gate_float64", "depparse tensor has an unexpected dtype: 'parserlstm.gate.1.bias'"},
        {"head_float16", "depparse tensor has an unexpected dtype: 'distance.W2.weight'"},
    };
    // A successful case streams the caught message, so an unexpected refusal shows its text. A
    // refusal must match both the class and the exact message, so a ModelBundleError or an ATen
    // error where a DepparseModelError is expected fails the first expectation.
    for (const Case& c : cases) {
        const Outcome outcome = load(c.bundle);
        if (c.message.empty()) {
            EXPECT_EQ(outcome.error, "loaded") << c.bundle << ": " << outcome.message;
        } else {
            EXPECT_EQ(outcome.error, "DepparseModelError") << c.bundle;
            EXPECT_EQ(outcome.message, c.message) << c.bundle;
        }
    }
}

TEST(DepparseLoading, JsonErrors) {
    const Outcome not_json = load("assets_not_json");
    EXPECT_EQ(not_json.error, "DepparseModelError");
    // Only the position suffix is checked, because the rest of the message comes from the JSON
    // parser's own wording.
    EXPECT_NE(not_json.message.find(" at JSON byte "), std::string::npos) << not_json.message;
}

// Reads the fields of loaded models through PlanAccess, so the values parsed from configuration
// and vocabularies are checked directly rather than through decoding.
TEST(DepparseLoading, LoadedModelHoldsItsConfigurationAndVocabularies) {
    const fs::path load = lintara::testing::depparse_fixtures("load");
    {
        const DepparsePlan plan(load / "plain", false);
        const auto& impl = PlanAccess::impl(plan);
        EXPECT_EQ(plan.bundle().processor(), "depparse");
        // 5000 is the default batch room; a bundle with batch_size set, as on the line below,
        // overrides it.
        EXPECT_EQ(impl.batch_size, 5000);
        EXPECT_TRUE(impl.xpos_ignore);
        EXPECT_FALSE(impl.xpos_composite);
        EXPECT_FALSE(impl.word_lower);
        EXPECT_TRUE(impl.lemma_lower);
        // Both optional heads are present in the plain bundle; missing_distance_unused shows that
        // a bundle may also load without the distance tensors.
        EXPECT_TRUE(impl.linearization && impl.distance);
        EXPECT_EQ(impl.deprel_names.size(), 14u);
        EXPECT_EQ(impl.deprel_names[4], "nsubj");
        EXPECT_EQ(impl.feats_category_count, 3u);
        EXPECT_TRUE(impl.character_model.has_value());
        // The plain bundle has neither character LMs nor a transformer, so its character input
        // comes from the character model alone.
        EXPECT_FALSE(impl.encoders.charlm_forward || impl.encoders.transformer);
        EXPECT_EQ(impl.encoder.layers(), 2);
    }
    // Each temporary plan lives until the end of its full expression, so the reference returned by
    // impl is still valid while the field is read.
    EXPECT_EQ(PlanAccess::impl(DepparsePlan(load / "batch_size_150", false)).batch_size, 150);
    // An empty ignore list and an absent one both turn xpos_ignore off, the same as each other.
    EXPECT_FALSE(PlanAccess::impl(DepparsePlan(load / "xpos_ignore_empty", false)).xpos_ignore);
    EXPECT_FALSE(PlanAccess::impl(DepparsePlan(load / "xpos_ignore_absent", false)).xpos_ignore);
    {
        const DepparsePlan plan(load / "composite", false);
        const auto& impl = PlanAccess::impl(plan);
        EXPECT_TRUE(impl.xpos_composite);
        EXPECT_EQ(impl.xpos_separator, "|");
        // The component vocabularies hold one table per contiguous integer component key, here
        // three; the separator is taken from the vocabulary's sep entry.
        ASSERT_EQ(impl.xpos_part_vocabs.size(), 3u);
        EXPECT_EQ(impl.xpos_part_vocabs[1].at(""), 4);
    }
    {
        // With both character LMs the character model is not loaded, and each LM's direction must
        // match its asset slot; charlm_swapped is refused for that reason.
        const DepparsePlan plan(load / "charlm_loose_char_keys", false);
        const auto& impl = PlanAccess::impl(plan);
        EXPECT_FALSE(impl.character_model.has_value());
        ASSERT_TRUE(impl.encoders.charlm_forward && impl.encoders.charlm_backward);
        EXPECT_TRUE(impl.encoders.charlm_forward->is_forward());
        EXPECT_FALSE(impl.encoders.charlm_backward->is_forward());
    }
}

// Both move construction and move assignment are checked: the implementation's address stays the
// same, so the model is handed over rather than rebuilt.
TEST(DepparseLoading, MovedPlanKeepsTheModel) {
    DepparsePlan plan(lintara::testing::depparse_fixtures("load") / "plain", false);
    const auto* model = &PlanAccess::impl(plan);
    DepparsePlan moved(std::move(plan));
    EXPECT_EQ(&PlanAccess::impl(moved), model);
    DepparsePlan other(lintara::testing::depparse_fixtures("load") / "composite", false);
    // Assigning over a plan that already holds the composite model must leave the moved model in
    // place, not the one it replaced.
    other = std::move(moved);
    EXPECT_EQ(&PlanAccess::impl(other), model);
}

}  // namespace
