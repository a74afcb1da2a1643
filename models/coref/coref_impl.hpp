#pragma once

// The loaded coreference resolver: a transformer encoding pooled to one vector
// per word, a bilinear rough scorer that keeps the best earlier words of each
// word as antecedent candidates, a feed-forward pairwise scorer with distance
// and speaker features, a span predictor that widens each clustered word to
// its mention and a zero-mention classifier.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "encoders/transformer/native_transformer.hpp"
#include "lintara/coref_plan.hpp"
#include "lintara/string_hash.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"

namespace lintara {

// The network's weights, views on the bundle resolved once at loading.
struct CorefWeights {
    LinearWeights attention;          // we.attn: [1, H]
    LinearWeights rough;              // rough_scorer.bilinear: [H, H]
    at::Tensor distance_embedding;    // pw.distance_emb.weight: [9, D]
    at::Tensor speaker_embedding;     // pw.speaker_emb.weight: [>= 2, S]; only with full_pairwise
    std::vector<LinearWeights> hidden;  // a_scorer.hidden.0, .3, .6, ...
    LinearWeights out;                // a_scorer.out: [1, F]
    // The pairwise scorer's first layer (the first hidden layer, or the
    // output layer without one) split by the parts of its input
    // [mention, antecedent, product, speaker feature, distance feature].
    at::Tensor pair_mention, pair_antecedent, pair_product, pair_speaker, pair_distance, pair_bias;
    at::Tensor start_map;             // a_scorer.start_map.weight[:, :rough_k]; only with singletons
    at::Tensor span_embedding;        // sp.emb.weight: [>= 128, E]
    // sp.ffnn.0 split by the parts of its input [head, word, position].
    at::Tensor span_head, span_word, span_position, span_bias;
    LinearWeights span_hidden;        // sp.ffnn.3
    LinearWeights span_out;           // sp.ffnn.6
    at::Tensor conv0_weight, conv0_bias, conv1_weight, conv1_bias;  // sp.conv.0, sp.conv.1 ([2, C, w])
    LinearWeights zeros_hidden;       // zeros_predictor.0
    LinearWeights zeros_out;          // zeros_predictor.2: [1, Z]
};

// The candidate windows of a document's subwords: half-open ranges [a, e)
// laid end to end over all subwords, each at most `room` long. A window that
// cannot hold the rest ends at the first subword of the sentence owning the
// first subword that does not fit, unless that sentence fills the whole
// window (then it is cut at a + room). `subword_sentences` holds the sentence
// of each subword's word.
std::vector<std::pair<std::int64_t, std::int64_t>> plan_coref_windows(
    std::span<const std::uint64_t> subword_sentences, std::int64_t room);

// The distance feature of a word and a candidate d words before it: 0 to 3
// for d up to 4 (d <= 1 gives 0), then 4 + floor(log2(d)) - 2 capped at 8.
std::int64_t coref_distance_bucket(std::int64_t distance);

// The span predictor's relative position of word j seen from head h:
// h - j + 63, or 127 outside [0, 127].
std::int64_t coref_relative_position(std::int64_t head, std::int64_t word);

// Connected components of the antecedent links (antecedent[i] is a word
// before i or -1), each sorted, in ascending order of first word; with
// `starts`, every word marked there that no link reaches is a cluster alone.
std::vector<std::vector<std::uint64_t>> coref_clusters(std::span<const std::int64_t> antecedent,
                                                       const std::vector<bool>* starts);

// An empty word that a zero mention adds to a sentence.
struct CorefEmptyWord {
    std::uint32_t sentence;
    std::int32_t id;
    std::int32_t empty_index;
};

// What a prediction writes into a document: its chains and the empty words
// their zero mentions stand on.
struct CorefWrites {
    std::vector<CorefEmptyWord> empty_words;
    std::vector<CorefChain> chains;
};

// The writes of a prediction over the document's regular words in order
// (word p of the prediction is regular word row p). A zero mention's empty
// word goes before its head word, numbered 1 + the largest empty index in use
// at that place among the document's input empty words and those added
// before it. CorefModelError "coref span crossed a sentence boundary" for a
// span that is empty, ends past the last word or covers two sentences.
CorefWrites coref_writes(const DocumentStorage& document, const CorefPrediction& prediction);
// Removes the empty words of an earlier run, adds the new ones and stores
// the chains.
void apply_coref_writes(Document& document, const CorefWrites& writes);

// Bounds of the working memory of one prediction. What is computed in blocks
// gives the same numbers whatever the bounds; the defaults keep a block's
// tensors to some tens of MB.
struct CorefBlocks {
    // Rough scores of one row block: its rows times the document's words
    // (at least one row).
    std::int64_t rough_scores = std::int64_t{1} << 22;
    // Rows of one span-predictor run: its heads times their sentence's words
    // (at least one head).
    std::int64_t span_rows = std::int64_t{1} << 14;
};

struct CorefPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    struct EncodedWords {
        at::Tensor subword_states;  // float32 [N, H]
        std::vector<std::pair<std::int64_t, std::int64_t>> word_ranges;
    };

    // The antecedent candidates of every word: k per word, in the order of
    // their rough score (highest first, ties by word position), words that
    // cannot be antecedents (no earlier word) last with score -inf.
    struct Candidates {
        std::int64_t k = 0;
        std::vector<std::int64_t> index;  // [n * k] word positions
        std::vector<float> score;         // [n * k] rough scores
    };

    // Every word split into subwords (one tokenizer call per word) and run
    // through the transformer in windows that end at sentence starts.
    EncodedWords encode_words(const std::vector<std::string>& words,
                              const std::vector<std::uint64_t>& sentence_ids) const;
    // One vector per word: the attention-weighted sum of its subword states.
    at::Tensor pool_words(const EncodedWords& encoded) const;

    // The whole model over checked inputs (see CorefPlan::resolve).
    CorefPrediction predict(const std::vector<std::string>& words,
                            const std::vector<std::uint64_t>& sentence_ids,
                            const std::vector<std::string>& speakers) const;
    // The model after word encoding: `word_matrix` is float32 [n, H].
    CorefPrediction predict_from_vectors(const at::Tensor& word_matrix,
                                         const std::vector<std::uint64_t>& sentence_ids,
                                         const std::vector<std::string>& speakers,
                                         const CorefBlocks& blocks = {}) const;

    // The stages of predict_from_vectors, each over the whole document.
    Candidates rough_candidates(const at::Tensor& word_matrix, const CorefBlocks& blocks = {}) const;
    // float32 [n, k + 1] (dummy, candidates), [n, k + 2] with singletons
    // (start, dummy, candidates).
    at::Tensor final_scores(const at::Tensor& word_matrix, const Candidates& candidates,
                            const std::vector<std::string>& speakers) const;
    // The mention span [start, end) of each head, all heads of a sentence in
    // as few span-predictor runs as their rows allow.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> head_spans(
        const at::Tensor& word_matrix, const std::vector<std::uint64_t>& sentence_ids,
        const std::vector<std::int64_t>& heads, const CorefBlocks& blocks = {}) const;
    // The zero-mention score of each listed word.
    std::vector<float> zero_scores(const at::Tensor& word_matrix,
                                   const std::vector<std::int64_t>& heads) const;

    std::shared_ptr<ModelBundle> bundle;
    std::unique_ptr<detail::NativeTransformer> transformer;
    std::unordered_map<std::string, std::vector<std::int64_t>, detail::StringHash, std::equal_to<>>
        tokenizer_map_ids;
    CorefWeights weights;
    std::int64_t hidden_size = 0;
    std::int64_t a_scoring_batch_size = 0;
    std::int64_t rough_k = 0;
    std::int64_t bert_window_size = 0;
    std::int64_t open_id = 0;   // the tokenizer's cls_id, or its eos_id when there is none
    std::int64_t close_id = 0;  // the tokenizer's sep_id, or its eos_id when there is none
    bool singletons = false;
    bool full_pairwise = false;
    bool use_zeros = false;
};

}  // namespace lintara
