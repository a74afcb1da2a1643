#pragma once

// The loaded dependency parser: vocabularies, the embedding front end (word,
// lemma, tag and pretrained embeddings, the character model or a pair of
// character language models, an optional transformer), the highway BiLSTM
// sentence encoder over a ROOT position and the words, and the deep biaffine
// arc and relation scorers.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "models/depparse/biaffine_scoring.hpp"
#include "models/depparse/head_constraints.hpp"
#include "lintara/depparse.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// Lookup ids shared by every vocabulary of the parser (the unknown unit's,
// 1, is the one id_or_unknown gives).
inline constexpr std::int64_t kDepparseEmptyId = 2;
inline constexpr std::int64_t kDepparseRootId = 3;
// The largest configured batch_size, in positions: a batch's arc table holds
// that many times its longest sentence's length scores.
inline constexpr std::int64_t kDepparseMaxBatchPositions = 65536;

// The partition of sentences into batches: `lengths` are the sequence
// lengths (words + 1) of the sentences to run, all positive. The order is
// longest first (stable); a batch takes sentences while their count times the
// batch's first (longest) length stays within `batch_size`, and always at
// least one. Each batch lists indices into `lengths`.
std::vector<std::vector<std::size_t>> depparse_batches(std::span<const std::int64_t> lengths,
                                                       std::int64_t batch_size);

// One batch of sentences: their indices in the caller's list, their words
// and their sequence lengths (words + 1), longest first.
struct DepparseBatch {
    std::vector<std::size_t> indices;
    std::vector<const std::vector<DepparseWord>*> sentences;
    std::vector<std::int64_t> lengths;
};

// Rows of sentences laid end to end ([sum of lengths, D], sentence b in
// lengths[b] rows, longest first) as a zero-padded batch [B, L, D] and its
// padding mask [B, L] (true at real positions). A batch of one is its rows
// as they are, without a mask (an undefined tensor).
struct PaddedBatch {
    at::Tensor states;
    at::Tensor mask;
};
PaddedBatch pad_sentence_rows(const at::Tensor& rows, std::span<const std::int64_t> lengths);

// A sentence's words as the parser reads them; a word with neither UPOS nor
// XPOS fails with "POS must run before depparse".
std::vector<DepparseWord> collect_depparse_words(const WordSequence& words);
// Stages every word's head and relation; the counts must agree.
void stage_dependency_predictions(detail::StagedAnnotations& staged, const WordSequence& words,
                                  const std::vector<DependencyPrediction>& predictions);

// The embedding weights of the parser's input, views resolved once at loading.
struct DepparseEmbeddings {
    at::Tensor word;                   // [words, word_emb_dim]
    at::Tensor lemma;                  // [lemmas, word_emb_dim]
    at::Tensor upos;                   // [upos, tag_emb_dim]
    at::Tensor xpos;                   // plain XPOS: [xpos, tag_emb_dim]
    std::vector<at::Tensor> xpos_parts;  // composite XPOS: one table per component
    at::Tensor pretrained;             // [pretrained words, dim]
    at::Tensor trans_pretrained;       // [transformed_dim, dim], no bias
    at::Tensor trans_char;             // [transformed_dim, char_hidden_dim], no bias (character model only)
};

struct DepparsePlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    // The inputs of one sentence (n >= 1 words): [1, n + 1, input width],
    // row 0 the ROOT. With character LMs, a non-null `forward` or `backward`
    // supplies that direction's rows ([n + 1, hidden], ROOT first) instead of
    // running the LM.
    at::Tensor sentence_inputs(const std::vector<DepparseWord>& words, const at::Tensor* forward,
                               const at::Tensor* backward) const;
    // The encoder states of one sentence: [1, n + 1, 2 x hidden_dim].
    at::Tensor encode(const std::vector<DepparseWord>& words, const at::Tensor* forward,
                      const at::Tensor* backward) const;

    // The inputs of several non-empty sentences laid end to end: sentence s
    // takes words + 1 consecutive rows, in the order given. `forward` and
    // `backward` hold each sentence's character-LM rows, or are empty to run
    // the LMs here. The character model runs once over all their distinct
    // words.
    at::Tensor batch_inputs(std::span<const std::vector<DepparseWord>* const> sentences,
                            std::span<const at::Tensor> forward,
                            std::span<const at::Tensor> backward) const;

    // The encoder states of every sentence, in input order: [1, n + 1, 2H],
    // or an undefined tensor for an empty sentence. The sentences run in the
    // batches of depparse_batches; the character-LM rows, when given, are
    // index-aligned with the sentences.
    std::vector<at::Tensor> encode_many(const std::vector<std::vector<DepparseWord>>& sentences,
                                        const std::vector<at::Tensor>& forward,
                                        const std::vector<at::Tensor>& backward) const;

    // The non-empty sentences of the list in the batches of depparse_batches.
    std::vector<DepparseBatch> batches(const std::vector<std::vector<DepparseWord>>& sentences) const;

    // The parse of every sentence, in input order (empty sentences give empty
    // results). Sentences run in the batches of depparse_batches: the
    // character LMs over a batch's sentences, then under one inference-mode
    // guard the encoder over the batch's rows end to end, the scorers over
    // the zero-padded batch with its padding mask, and the decoding of each
    // sentence. A failure anywhere fails the whole call.
    std::vector<std::vector<DependencyPrediction>> parse_many(
        const std::vector<std::vector<DepparseWord>>& sentences) const;

    std::shared_ptr<ModelBundle> bundle;

    UnitIds word_vocab;
    UnitIds lemma_vocab;
    UnitIds char_vocab;
    UnitIds upos_vocab;
    UnitIds xpos_vocab;
    std::vector<UnitIds> xpos_part_vocabs;
    UnitIds pretrain_vocab;
    std::vector<std::string> deprel_names;
    std::uint64_t feats_category_count = 0;

    std::int64_t word_emb_dim = 0;
    std::int64_t tag_emb_dim = 0;
    std::int64_t transformed_dim = 0;
    std::int64_t char_emb_dim = 0;
    std::int64_t char_hidden_dim = 0;
    std::int64_t hidden_dim = 0;
    std::int64_t num_layers = 0;
    std::int64_t batch_size = 0;
    std::int64_t deep_biaff_hidden_dim = 0;
    // The work of one position's input row: the grain of the blocks the
    // rows are made in.
    std::int64_t input_row_work = 0;

    std::string xpos_separator;
    bool word_lower = false;
    bool lemma_lower = false;
    bool xpos_ignore = false;
    bool xpos_composite = false;
    bool linearization = false;
    bool distance = false;
    bool charlm = false;
    bool use_transformer = false;

    detail::EncoderAttachments encoders;  // character LMs and transformer, when configured
    DepparseEmbeddings embeddings;
    std::optional<detail::CharModel> character_model;  // without character LMs
    detail::HighwayLSTM encoder;
    BiaffineScorerWeights scorer;

private:
    void read_configuration(const detail::JsonValue& config);
    void read_vocabularies(const detail::JsonValue& assets);
    void validate_tensors(const PlanTensors& tensors) const;
    // The width of the encoder's input rows (-1 when the configured widths
    // overflow it).
    std::int64_t encoder_input_width() const;
    // The embedding tables: their widths, and rows for every id a lookup
    // gives ("<title> tensor has an unexpected shape", "<title> vocabulary id
    // is outside its table").
    void check_lookup_tables(const PlanTensors& tensors) const;
    // The deep biaffine heads over encoder states `states` wide.
    void check_scorer(const PlanTensors& tensors, std::int64_t states) const;
    // Every tensor the network reads is float32 ("depparse tensor has an
    // unexpected dtype: '<name>'").
    void check_dtypes(const PlanTensors& tensors) const;
    // The character-LM rows of each sentence, ROOT text "\n" first.
    std::vector<at::Tensor> charlm_rows(const detail::NativeCharLM& lm,
                                        std::span<const std::vector<DepparseWord>* const> sentences) const;
};

}  // namespace lintara
