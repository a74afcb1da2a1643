#pragma once

// The loaded constituency parser: words encoded by embeddings, optional
// character language models and transformer, and a bidirectional word LSTM;
// a greedy in-order transition system whose transition and constituent
// stacks are summarised by unidirectional LSTMs, MAX composition of closed
// constituents, and a feed-forward scorer over the transition table.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "lintara/constituency.hpp"
#include "lintara/string_hash.hpp"
#include "runtime/lstm.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

enum class TransitionKind { Shift, Close, Open };

// One entry of the transition table; its index is its position in the table.
struct Transition {
    TransitionKind kind = TransitionKind::Shift;
    std::vector<std::string> labels;  // Open: outermost first
    std::int64_t open_index = -1;     // Open: row of the dummy embedding
};

// The network's weights, views on the bundle resolved once at loading, all of
// one floating dtype (the plan's `dtype`), in which the network computes.
struct ConstituencyWeights {
    at::Tensor embedding;        // [pretrained words, E]
    at::Tensor delta_embedding;  // [distinct delta words + 2, D]
    at::Tensor tag_embedding;    // [distinct tags + 2, T], undefined without tag embeddings
    LinearWeights word_to_constituent;  // [H, 2H]
    at::Tensor transition_embedding;    // [transitions, E_t]
    at::Tensor dummy_embedding;         // [open markers, H]
    LinearWeights reduce_linear;        // [H, H]
    // With sentence boundaries only.
    at::Tensor word_start, word_end;                      // [features]
    at::Tensor transition_start, constituent_start;       // [E_t], [H]
    std::vector<at::Tensor> word_lstm;         // ATen's order, bidirectional
    std::vector<at::Tensor> transition_lstm;   // ATen's order
    std::vector<at::Tensor> constituent_lstm;  // ATen's order
    std::vector<LinearWeights> output_layers;  // scoring layers in order
};

// The encodings of a run of sentences: sentence b's n_b + 2 rows (start
// boundary, words, end boundary) from row offsets[b] of `rows` [.., H].
struct EncodedSentences {
    at::Tensor rows;
    std::vector<std::int64_t> offsets;
};

using StringSet = std::unordered_set<std::string, detail::StringHash, std::equal_to<>>;

struct ConstituencyPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    // The n + 2 encodings of one sentence's words (n >= 1, as many tags), each
    // a [H] row of one matrix. The caller holds the inference-mode guard.
    std::vector<at::Tensor> encode_words(const std::vector<std::string>& words,
                                         const std::vector<std::string>& tags) const;
    // The encodings of sentences [first, first + count) of a call, the word
    // LSTM run once over all of them.
    EncodedSentences encode_sentences(const std::vector<std::vector<std::string>>& words,
                                      const std::vector<std::vector<std::string>>& tags,
                                      std::size_t first, std::size_t count) const;

    // One tree per sentence, in input order; every sentence's checks before
    // any is parsed, then the first failing sentence's error.
    std::vector<ConstituencyTree> parse_many(const std::vector<std::vector<std::string>>& words,
                                             const std::vector<std::vector<std::string>>& tags) const;

    // Whether the tree's chain of single-child nodes from its root is longer
    // than the unary limit.
    bool too_many_unary(const ConstituencyTree& tree) const;

    std::shared_ptr<ModelBundle> bundle;
    UnitIds pretrain_vocab;
    UnitIds delta_vocab;
    UnitIds tag_vocab;
    StringSet root_labels;
    std::vector<Transition> transitions;
    detail::EncoderAttachments encoders;
    ConstituencyWeights weights;
    // The dtype of every tensor the network reads, that of "embedding.weight".
    at::ScalarType dtype = at::kFloat;
    // float32 networks: the LSTMs prepared for the runtime's kernels (empty
    // for the other dtypes, whose LSTMs run ATen's).
    LstmWeights word_lstm;
    LstmWeights transition_lstm;
    LstmWeights constituent_lstm;

    std::int64_t hidden_size = 0;
    std::int64_t transition_hidden_size = 0;
    std::int64_t tag_embedding_dim = 0;
    std::int64_t transition_embedding_dim = 0;
    std::int64_t delta_embedding_dim = 0;
    std::int64_t num_lstm_layers = 0;
    std::int64_t num_output_layers = 0;
    std::int64_t unary_limit = 0;
    bool sentence_boundaries = false;
    bool uses_xpos = false;
    bool lowercase_vocab = false;
    bool use_transformer = false;
};

}  // namespace lintara
