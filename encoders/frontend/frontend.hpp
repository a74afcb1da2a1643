#pragma once

// The embedding front end of the POS tagger, the dependency parser, the NER
// tagger, the constituency parser and the sentiment classifier: the lookup
// forms of words, the character language models and transformer a plan
// attaches, the composite XPOS vocabularies, the character model that turns
// a word's characters into one vector, and the highway BiLSTM sentence
// encoder. Nothing here reads a plan's configuration: each plan passes its own
// tensor prefixes, messages and error family.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoders/charlm/native_charlm.hpp"
#include "encoders/transformer/native_transformer.hpp"
#include "lintara/bundle.hpp"
#include "lintara/json.hpp"
#include "runtime/families.hpp"
#include "runtime/lstm.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara::detail {

// ---------------------------------------------------------------------------
// Lookup forms.

// A word of at least two code points made only of question and exclamation
// marks (ASCII, full-width, vertical, small and doubled forms) becomes "?" or
// "!", as its first code point is; any other word comes back unchanged.
// Invalid UTF-8 raises std::invalid_argument.
std::string fold_question_exclamation(std::string_view word);

// The form a word is looked up in a pretrained vocabulary: unicode_lower of
// it when `lower`, then every ASCII space (0x20) replaced by U+00A0; no other
// byte changes. Invalid UTF-8 raises std::invalid_argument only when lowering.
std::string normalize_vocab_word(std::string word, bool lower);

// The character ids of a word for the character model: each code point's id
// in `vocab`, 1 when absent; an empty word gives none (the plans refuse it
// with their own message). Invalid UTF-8 raises std::invalid_argument.
std::vector<std::int64_t> character_ids(std::string_view word, const UnitIds& vocab);

// ---------------------------------------------------------------------------
// Encoder attachments.

// A plan's three encoder slots, empty until attached. Each attached encoder
// holds its own reference to the plan's bundle.
struct EncoderAttachments {
    std::unique_ptr<NativeCharLM> charlm_forward;
    std::unique_ptr<NativeCharLM> charlm_backward;
    std::unique_ptr<NativeTransformer> transformer;
};

// How a plan attaches its character language models.
struct CharLMPair {
    std::string_view forward_prefix;   // tensor prefix of the forward LM
    std::string_view backward_prefix;  // tensor prefix of the backward LM
    // Raised with the plan's error when the forward slot holds a backward LM,
    // and when the backward slot holds a forward LM.
    std::string_view forward_message;
    std::string_view backward_message;
    // Which slots to fill.
    bool forward = true;
    bool backward = true;
    // false: build both, then check both (forward first); true: check each
    // slot as soon as its LM is built, before the next one is looked up.
    bool check_each_slot = false;
};

// Builds the forward LM from assets.charlm.forward ("assets", then
// "assets.charlm" in JSON errors), then the backward one from
// assets.charlm.backward, into the slots (replacing what they held), and
// checks their directions, raising family's error with the pair's messages.
// JSON errors and the LM constructors' errors pass unchanged.
void attach_charlm_pair(EncoderAttachments& slots, const std::shared_ptr<ModelBundle>& bundle,
                        const JsonValue& assets, const CharLMPair& pair, const PlanFamily& family);

// The pair as the POS tagger, the parser and the NER tagger attach it: both
// slots, one direction message, checked after both are built.
void attach_charlm_pair(EncoderAttachments& slots, const std::shared_ptr<ModelBundle>& bundle,
                        const JsonValue& assets, std::string_view forward_prefix,
                        std::string_view backward_prefix, std::string_view direction_message,
                        const PlanFamily& family);

// Whether a plan's configuration asks for a transformer: "bert_model" is
// present and not JSON null, whatever its value (false and "" included).
bool transformer_requested(const JsonValue& config);

// Builds the transformer from assets.transformer ("assets" in JSON errors)
// into its slot. Its errors pass unchanged.
void attach_transformer(EncoderAttachments& slots, const std::shared_ptr<ModelBundle>& bundle,
                        const JsonValue& assets);

// ---------------------------------------------------------------------------
// Composite XPOS vocabularies (the "XPOSVocab" class at assets.vocab.xpos).

// _id2unit: for each component, in component-number order, its units by id.
// Component keys must be whole unsigned decimal numbers (strtoull) running
// from 0 without gap or repeat: POSModelError "composite XPOS component keys
// must be integers" / "... must be contiguous". JSON errors pass unchanged.
std::vector<std::vector<std::string>> read_composite_xpos_vocab(const JsonValue& xpos);

// _unit2id: for each component, in component-number order, unit -> id. The
// same key rules, raised as DepparseModelError.
std::vector<UnitIds> read_composite_xpos_unit2id(const JsonValue& xpos);

// The separator of a composite vocabulary, read before its units: `keyed`
// must be false (the family's "keyed composite XPOS vocabularies are
// unsupported"), then `sep`. JSON errors pass unchanged.
std::string read_composite_xpos_separator(const JsonValue& xpos, const PlanFamily& family);

// Whether a plain vocabulary's optional `ignore` array has any element.
bool read_xpos_ignore(const JsonValue& xpos);

// ---------------------------------------------------------------------------
// Which LSTM the character model and the highway BiLSTM run: `runtime`, the
// default, takes the runtime's (runtime/lstm.hpp) for float32 weights and
// ATen's for other dtypes; `aten` takes ATen's packed LSTM whatever the
// dtype, so that tests and benchmarks can compare the two on one model. The
// library's own runs never take it for float32: ATen hands a float32 batch
// whose rows all have one length to oneDNN, whose first primitive, when it
// cannot be made for lack of memory, leaves every later one of the process
// failing.
enum class LstmPath { runtime, aten };

// ---------------------------------------------------------------------------
// Character model: one vector per word from the word's character ids. The
// POS tagger and the parser project the stacked attention-pooled vectors with
// their "trans_char.weight" themselves; the NER tagger uses the final-state
// vectors as they are.

class CharModel {
public:
    enum class Form {
        // One-layer unidirectional LSTM; v = sum_t o_t * sigmoid(A o_t) over
        // the word's characters: [K] per word.
        attention_pooled,
        // Multi-layer bidirectional LSTM; the last layer's forward and
        // backward final states: [2K] per word.
        final_state,
    };

    // Resolves the tensors prefix + "char_emb.weight",
    // prefix + "charlstm.lstm.{weight_ih,weight_hh,bias_ih,bias_hh}_l0",
    // prefix + "charlstm_h_init", prefix + "charlstm_c_init" and
    // prefix + "char_attn.weight" (absent names fail with the plan's
    // missing-tensor error). The plans pass "charmodel.".
    //
    // What the LSTM runs on is checked here, with the plan's
    // "<title> tensor has an unexpected shape: '<name>'": a two-dimensional
    // embedding, the LSTM's weights (PlanTensors::make_lstm_weights, the
    // first layer taking the embedding's width), initial states of
    // [layers x directions, 1, K] and an attention of [1, K].
    static CharModel attention_pooled(const PlanTensors& tensors, std::string_view prefix);
    // The same embedding and initial states, the LSTM's `layers` layers in
    // both directions, no attention. `layers_key` names the configuration
    // value `layers` came from: it must equal the layers present.
    static CharModel final_state(const PlanTensors& tensors, std::string_view prefix,
                                 std::int64_t layers, std::string_view layers_key = {});

    Form form() const { return form_; }
    // K: the character LSTM's hidden size.
    std::int64_t hidden_size() const { return hidden_; }
    // Width of one word's vector: K (attention-pooled) or 2K (final-state).
    std::int64_t output_size() const { return form_ == Form::final_state ? 2 * hidden_ : hidden_; }

    // Row i is the vector of words[i] ([words, output_size()], the
    // embedding's dtype). Every word must have at least one id (the plans
    // refuse empty words with their own messages first; an empty one here
    // raises std::invalid_argument). Each distinct id sequence runs once, all
    // of them in one LSTM call, so equal words get equal rows. Runs under the
    // caller's inference-mode guard.
    at::Tensor encode(std::span<const std::vector<std::int64_t>> words,
                      LstmPath path = LstmPath::runtime) const;

private:
    CharModel(const PlanTensors& tensors, std::string_view prefix, Form form,
              std::int64_t layers, std::string_view layers_key);
    bool runs_runtime(LstmPath path) const;
    at::Tensor run_runtime(const at::Tensor& ids, std::span<const std::int64_t> lengths) const;
    at::Tensor run_aten(std::span<const std::vector<std::int64_t>> words,
                        std::span<const std::size_t> distinct) const;
    // [2L, words, K] final states -> [words, 2K], the last layer's forward
    // state then its backward one.
    at::Tensor last_layer_states(const at::Tensor& h_n) const;
    // sum over each word's positions of o * sigmoid(A o): [words, K].
    at::Tensor pooled(const at::Tensor& output, std::span<const std::int64_t> word_of_position,
                      std::int64_t words) const;

    Form form_ = Form::attention_pooled;
    at::Tensor embedding_;          // [characters, E]
    std::vector<at::Tensor> lstm_;  // ATen's parameter order
    LstmState initial_;             // [layers x directions, 1, K]
    at::Tensor attention_;          // [1, K], attention-pooled form only
    std::optional<LstmWeights> prepared_;  // float32 models of consistent shapes
    std::int64_t layers_ = 1;
    std::int64_t hidden_ = 0;
};

// ---------------------------------------------------------------------------
// Highway BiLSTM: layers of a one-layer bidirectional LSTM whose output gets
// sigmoid(gate(x)) * tanh(highway(x)) of the layer's input x added.
//
// CharModel and HighwayLSTM hold views of the plan's bundle tensors (valid
// while the bundle lives), are const once built and run under the caller's
// inference-mode guard; several threads may share one.

// One layer, resolved from prefix P ("taggerlstm", "parserlstm") and index i.
struct HighwayLayer {
    // P.lstm.<i>.lstm.{weight_ih,weight_hh,bias_ih,bias_hh}_l0, then _reverse.
    std::vector<at::Tensor> lstm_weights;
    // P_h_init and P_c_init, rows 2i and 2i + 1: [2, 1, H].
    LstmState initial_state;
    LinearWeights highway;  // P.highway.<i>.weight / .bias
    LinearWeights gate;     // P.gate.<i>.weight / .bias
};

class HighwayLSTM {
public:
    HighwayLSTM() = default;
    // Resolves `layers` layers from the plan's tensors. Each layer's LSTM
    // is checked as PlanTensors::make_lstm_weights checks it, the first
    // taking `input_size` inputs (when >= 0; else the caller checks them)
    // and each later one 2H, the highway and gate maps must take the layer's
    // input to 2H and the initial states must be [rows, 1, H] with at least
    // 2 x layers rows: the plan's "<title> tensor has an unexpected shape".
    HighwayLSTM(const PlanTensors& tensors, std::string_view prefix, std::int64_t layers,
                std::int64_t input_size = -1);

    std::int64_t layers() const { return static_cast<std::int64_t>(layers_.size()); }
    std::int64_t hidden_size() const { return hidden_; }
    const std::vector<HighwayLayer>& layer_records() const { return layers_; }
    // Multiply-adds per position of a run: every layer's LSTM products in
    // both directions, its highway and gate maps.
    std::int64_t work_per_position() const;

    // One sentence: [n, D] -> [n, 2H].
    at::Tensor encode(const at::Tensor& sentence, LstmPath path = LstmPath::runtime) const;
    // Sentences laid end to end: `rows` [sum of lengths, D], sentence b in
    // lengths[b] consecutive rows (any order, none zero); the result has the
    // same layout, [sum of lengths, 2H]. Each sentence's rows equal encode()
    // of it alone, up to rounding.
    at::Tensor encode_rows(const at::Tensor& rows, std::span<const std::int64_t> lengths,
                           LstmPath path = LstmPath::runtime) const;
    // One result [n_b, 2H] per sentence [n_b, D], in input order.
    std::vector<at::Tensor> encode_many(std::span<const at::Tensor> sentences,
                                        LstmPath path = LstmPath::runtime) const;

private:
    bool runs_runtime(LstmPath path) const;
    at::Tensor run_aten(const at::Tensor& rows, std::span<const std::int64_t> lengths) const;

    std::vector<HighwayLayer> layers_;
    std::vector<LstmWeights> prepared_;  // per layer, when every layer is float32 and fits
    std::int64_t hidden_ = 0;
};

}  // namespace lintara::detail
