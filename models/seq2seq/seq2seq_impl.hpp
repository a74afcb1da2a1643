#pragma once

// The loaded seq2seq model and its decoding internals.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lintara/seq2seq.hpp"
#include "runtime/lstm.hpp"
#include "runtime/batching.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"

namespace lintara {

// Bounds of the configured counts that size decoding: far above those of
// trained models (beams of a few hypotheses, outputs of tens of characters,
// batches of tens of words), low enough that no bundle can make one word's
// decoding run for seconds or a batch's buffers outgrow memory.
inline constexpr std::int64_t kSeq2SeqMaxBeamSize = 32;
inline constexpr std::int64_t kSeq2SeqMaxDecodeLength = 512;
inline constexpr std::int64_t kSeq2SeqMaxBatchSize = 4096;
// Encoder outputs that batched decoding lays out at once (64 MiB): words
// longer than a batch of rows within this are decoded in fewer rows.
inline constexpr std::int64_t kSeq2SeqLaidOutFloats = std::int64_t{1} << 24;

// The network's weights, views on the bundle resolved once at loading, every
// one float32 and of the sizes the model's computation takes.
struct Seq2SeqWeights {
    at::Tensor embedding;
    at::Tensor pos_embedding;          // undefined without POS tags
    std::vector<at::Tensor> encoder;   // ATen's LSTM parameter list
    LstmWeights encoder_prepared;      // the same prepared for run_lstm
    at::Tensor cell_w_ih, cell_w_hh, cell_b_ih, cell_b_hh;  // the decoder's LSTM cell
    at::Tensor attn_in, attn_out;      // bias-free attention layers
    LinearWeights dec2vocab;
    LinearWeights copy_gate;           // undefined without copying
    LinearWeights edit_hidden, edit_out;  // undefined without the edit classifier
    // The decoder's input gates of every vocabulary id (its inputs are
    // vocabulary ids only), embedding · W_ihᵀ + b_ih + b_hh [V, 4H], made
    // at loading.
    at::Tensor decoder_input_gates;
};

// Loading checks of the tensors the family computes with, failing in the
// family of `tensors` with "<title> tensors must use float32: '<name>'" or
// "<title> tensor has an unexpected shape: '<name>'": the tensor is float32,
// and for expect_weight of exactly `shape`; expect_float32_lstm checks a
// parameter list that make_lstm_weights made under `prefix`.
void expect_float32(const PlanTensors& tensors, const at::Tensor& tensor, std::string_view name);
void expect_weight(const PlanTensors& tensors, const at::Tensor& tensor, std::string_view name,
                   at::IntArrayRef shape);
void expect_float32_lstm(const PlanTensors& tensors, const std::vector<at::Tensor>& weights,
                         std::string_view prefix, bool bidirectional);

struct Seq2SeqPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    Seq2SeqPrediction predict(const std::string& text, const std::optional<std::string>& tag,
                              std::optional<std::int64_t> beam_size, bool forbid_unknown) const;
    std::vector<Seq2SeqPrediction> predict_many(const std::vector<std::string>& texts,
                                                const std::vector<std::optional<std::string>>& tags,
                                                std::optional<std::int64_t> beam_size,
                                                bool forbid_unknown) const;

    std::shared_ptr<ModelBundle> bundle;
    Seq2SeqVocab char_vocab;
    std::optional<Seq2SeqVocab> pos_vocab;
    Seq2SeqWeights weights;
    LstmState encoder_initial_state;
    std::int64_t vocab_size = 0;
    std::int64_t hidden_dim = 0;
    std::int64_t num_layers = 0;
    std::int64_t max_dec_len = 0;
    std::int64_t beam_size = 1;
    std::int64_t batch_size = 50;
    bool pos = false;
    bool edit = false;
    bool copy = false;
};

}  // namespace lintara
