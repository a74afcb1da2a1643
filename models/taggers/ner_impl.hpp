#pragma once

// The loaded named-entity tagger: pretrained and delta word embeddings, a
// character model or a pair of character language models, an optional
// transformer, a multi-layer BiLSTM from learned initial states and a chain
// of tag classifiers, the last one run decoded by a linear-chain CRF and its
// tags repaired to well-formed BIOES.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "lintara/ner.hpp"
#include "runtime/lstm.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// ---------------------------------------------------------------------------
// Decoding

// The best tag path of a linear-chain CRF without start or end scores:
// `emissions` holds n rows of `tags` scores (row-major), `transitions` the
// tags x tags scores of a step from the previous tag (row) to the next
// (column). Scores are summed in float; among equal scores the lowest tag
// wins, at every step and at the end, and a NaN never wins. n >= 1, tags >= 1.
std::vector<std::int64_t> viterbi_decode(std::span<const float> emissions,
                                         std::span<const float> transitions, std::int64_t tags);

// Makes a sequence of tag names well-formed BIOES in two sweeps, each reading
// a position's neighbours as they stand when it is reached: a stray I- opens
// (B-) or closes (E-) its entity, then a B- with no continuation and an E-
// with no opening become S-. Names shorter than two bytes and other prefixes
// are left alone.
void repair_bioes(std::vector<std::string>& tags);

// The columns of the tag vocabulary (assets.vocab.tag._id2unit): column i
// holds the names under the key whose number is i. Keys must be decimal
// numbers (strtoull) naming each of 0 .. K-1 once.
std::vector<std::vector<std::string>> read_ner_tag_columns(const detail::JsonValue& tag);

// ---------------------------------------------------------------------------
// The loaded model

// Classifier i of the chain and the CRF transitions of its column.
struct NERClassifier {
    LinearWeights linear;    // tag_clfs.<i>.weight / .bias
    at::Tensor transitions;  // crits.<i>._transitions, [T, T]
};

// The network's weights, views on the bundle resolved once at loading.
struct NERWeights {
    at::Tensor word_embedding;   // word_emb.weight
    at::Tensor delta_embedding;  // delta_emb.weight
    // The final-state character model; absent with character LMs.
    std::optional<detail::CharModel> characters;
    LinearWeights input_transform;  // weight undefined without one
    std::vector<at::Tensor> tagger;  // ATen's parameter list, both directions
    LstmState tagger_initial;        // taggerlstm_h_init / _c_init
    LstmWeights tagger_prepared;     // empty unless every tagger tensor is float32 and fits
    std::vector<NERClassifier> classifiers;  // one per tag column
    at::Tensor decoded_transitions;  // of column predict_tagset, float32, contiguous
};

struct NERPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    // A token's row ids in the pretrained-word and delta tables.
    struct TokenIds {
        std::int64_t word = 1;
        std::int64_t delta = 1;
    };
    TokenIds lookup(const std::string& token) const;

    // The logits of classifier predict_tagset for each sentence ([n, T], in
    // the model's dtype); empty sentences give [0, T] rows. Sentences run
    // together in groups of bounded size; each one's rows equal a run of it
    // alone up to rounding. Runs under the caller's inference-mode guard.
    std::vector<at::Tensor> emissions(std::span<const std::vector<std::string>* const> sentences) const;
    std::vector<at::Tensor> emissions(const std::vector<std::vector<std::string>>& sentences) const;

    // One tag name per token of each sentence; nothing is returned unless
    // every sentence is tagged.
    std::vector<std::vector<std::string>> tag_many(
        std::span<const std::vector<std::string>* const> sentences) const;
    std::vector<std::vector<std::string>> tag_many(
        const std::vector<std::vector<std::string>>& sentences) const;

    std::shared_ptr<ModelBundle> bundle;
    UnitIds word_vocab;
    UnitIds delta_vocab;
    UnitIds char_vocab;
    std::vector<std::vector<std::string>> tag_columns;
    std::int64_t word_emb_dim = 0;
    std::int64_t char_emb_dim = 0;
    std::int64_t char_hidden_dim = 0;
    std::int64_t char_num_layers = 0;
    std::int64_t hidden_dim = 0;
    std::int64_t num_layers = 0;
    std::int64_t predict_tagset = 0;
    bool lowercase = true;
    bool char_lowercase = false;
    bool input_transform = false;
    bool connect_output_layers = false;
    bool charlm = false;
    bool word_lower = false;
    bool delta_lower = false;
    bool use_transformer = false;
    // The work of one token's input row (its embeddings, the input
    // transform) and of its classifiers: the grain of the blocks they run in.
    std::int64_t input_row_work = 0;
    std::int64_t classifier_row_work = 0;
    detail::EncoderAttachments encoders;
    NERWeights weights;

private:
    // The tagger's input rows of a group of sentences laid end to end.
    at::Tensor sentence_inputs(std::span<const std::vector<std::string>* const> sentences,
                               std::int64_t rows) const;
    // The logits of classifier predict_tagset over encoded rows.
    at::Tensor classify(const at::Tensor& encoded) const;
    std::vector<std::string> decode(const at::Tensor& emissions) const;
};

}  // namespace lintara
