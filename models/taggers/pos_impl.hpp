#pragma once

// The loaded part-of-speech tagger: word, pretrained and character (or
// character-LM) embeddings and optional transformer rows, a highway BiLSTM,
// a UPOS classifier and biaffine XPOS and feature classifiers conditioned on
// the predicted UPOS.

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "lintara/pos.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// Biaffine classifiers sharing one hidden input and the UPOS embedding: for
// classifier k with weight W_k [C_k, a + 1, b + 1] and bias [C_k], the score
// of class c for a word with hidden features x and UPOS embedding u is
// [x, 1] W_k[c] [u, 1]^T + bias[c]. The embedding takes one of P values (one
// per UPOS id), so the contraction with [u, 1] is done once at loading for
// every UPOS id: `folded` [P, sum of C_k, a + 1] (a derived table, smaller
// than the weights it comes from since P < b + 1), and scoring a word is one
// product with [x, 1].
struct BiaffineGroup {
    std::vector<std::int64_t> classes;  // C_k of each classifier, in order
    at::Tensor folded;                  // [P, sum C_k, a + 1]
    at::Tensor bias;                    // [sum C_k], the classifiers' biases end to end

    BiaffineGroup() = default;
    // `classifiers`: (W_k, bias_k) in order; `tag_embedding` [P, b]; shapes
    // and dtypes that fit one another (checked at loading).
    BiaffineGroup(const std::vector<std::pair<at::Tensor, at::Tensor>>& classifiers,
                  const at::Tensor& tag_embedding);

    // For every word (row of `hidden` [n, a]) with UPOS id upos[i] (0 <= id
    // < P), the best class of each classifier (lowest index on ties):
    // [n, classifiers].
    at::Tensor best(const at::Tensor& hidden, std::span<const std::int64_t> upos) const;
};

// The network's weights, views on the bundle resolved once at loading.
struct POSWeights {
    at::Tensor word_embedding;        // word_emb.weight
    at::Tensor pretrained_embedding;  // pretrained_emb.weight
    LinearWeights trans_pretrained;   // no bias
    LinearWeights trans_char;         // no bias; character model only
    LinearWeights forward_transform;  // no bias; projected character LMs only
    LinearWeights backward_transform;
    LinearWeights upos_hidden;
    LinearWeights upos_classifier;
    at::Tensor upos_embedding;        // [P, tag_emb_dim]
    LinearWeights xpos_hidden;
    LinearWeights feats_hidden;
    BiaffineGroup xpos;               // one classifier, or one per component
    BiaffineGroup feats;              // one per entry of feats_vocab
};

struct POSPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    // One sentence's input rows [n, D] (n >= 1 words).
    at::Tensor sentence_inputs(const std::vector<std::string>& words) const;
    // One sentence through the highway BiLSTM: [n, 2 hidden_dim].
    at::Tensor encode(const std::vector<std::string>& words) const;
    // The tags of every row of encoded words [n, 2 hidden_dim].
    std::vector<POSTag> tag_encoded(const at::Tensor& encoded) const;

    // The batches of the sentences of these lengths: positions, longest
    // first (equal lengths in input order), cut so that a batch of m
    // sentences whose longest has L words has m <= batch_size and
    // m * L <= batch_maximum_tokens (one longer sentence stands alone).
    // Sentences without words take no part.
    std::vector<std::vector<std::size_t>> batches(std::span<const std::size_t> lengths) const;

    // encode() of every sentence with words, in batches, in input order; an
    // undefined tensor for a sentence without words. `forward` and
    // `backward` hold the character-LM rows of every sentence when charlm.
    std::vector<at::Tensor> encode_many(const std::vector<std::vector<std::string>>& sentences,
                                        const std::vector<at::Tensor>& forward,
                                        const std::vector<at::Tensor>& backward) const;
    // The tags of every encoded sentence (empty for one without words).
    std::vector<std::vector<POSTag>> tag_encoded_many(
        const std::vector<at::Tensor>& encoded,
        const std::vector<std::vector<std::string>>& sentences) const;

    // The tags of every sentence, batch by batch: the character LMs, the
    // encoder and the heads of one batch run before the next batch starts,
    // so that memory follows the batch, not the whole input.
    std::vector<std::vector<POSTag>> tag_many(
        std::span<const std::vector<std::string>* const> sentences) const;

    std::shared_ptr<ModelBundle> bundle;
    POSWeights weights;
    std::optional<detail::CharModel> character_model;  // when not charlm
    detail::HighwayLSTM tagger;
    detail::EncoderAttachments encoders;

    UnitIds word_vocab;
    UnitIds char_vocab;
    UnitIds pretrain_vocab;
    std::vector<std::string> upos_names;
    std::vector<std::string> xpos_names;                   // plain XPOS
    std::vector<std::vector<std::string>> xpos_part_names;  // composite XPOS
    std::vector<std::pair<std::string, std::vector<std::string>>> feats_vocab;

    std::int64_t word_emb_dim = 0;
    std::int64_t transformed_dim = 0;
    std::int64_t char_emb_dim = 0;
    std::int64_t char_hidden_dim = 0;
    std::int64_t hidden_dim = 0;
    std::int64_t num_layers = 0;
    std::int64_t tag_emb_dim = 0;
    std::int64_t charlm_transform_dim = 0;
    std::int64_t batch_size = 0;
    std::int64_t batch_maximum_tokens = 0;
    // The work of one word's input row (its embeddings and projections) and
    // of its heads and tag: the grain of the blocks they run in.
    std::int64_t input_row_work = 0;
    std::int64_t head_row_work = 0;
    std::string xpos_separator;
    bool word_lower = false;
    bool xpos_ignore = false;
    bool xpos_composite = false;
    bool charlm = false;
    bool use_transformer = false;

private:
    // A batch of sentences (positions into the caller's list, whose word
    // counts are `lengths`) and its encoder rows, the sentences' words laid
    // end to end in batch order.
    using EncodedBatch = std::function<void(std::span<const std::size_t> batch,
                                            std::span<const std::size_t> lengths,
                                            const at::Tensor& encoded)>;
    // The encoder over the batches of these sentences, one batch at a time,
    // each handed to `take` before the next starts. The character-LM rows of
    // sentence i are (*forward)[i] and (*backward)[i] when these are given
    // (both or neither); without them the LMs run over each batch.
    void encode_batches(std::span<const std::vector<std::string>* const> sentences,
                        const std::vector<at::Tensor>* forward,
                        const std::vector<at::Tensor>* backward, const EncodedBatch& take) const;
    // Input rows of several sentences laid end to end.
    at::Tensor batch_inputs(std::span<const std::vector<std::string>* const> sentences,
                            std::span<const at::Tensor> forward,
                            std::span<const at::Tensor> backward) const;
    // The tags of a run of rows from the predicted ids, appended to `tags`.
    void append_tags(const at::Tensor& upos, const at::Tensor& xpos, const at::Tensor& feats,
                     std::vector<POSTag>& tags) const;
};

// Stages one sentence's tags for its words ("_" clears a field).
void stage_pos_tags(detail::StagedAnnotations& staged, const WordSequence& words,
                    const std::vector<POSTag>& tags);

}  // namespace lintara
