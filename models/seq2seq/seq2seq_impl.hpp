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

// The network's weights, views on the bundle resolved once at loading.
struct Seq2SeqWeights {
    at::Tensor embedding;
    at::Tensor pos_embedding;          // undefined without POS tags
    std::vector<at::Tensor> encoder;   // ATen's LSTM parameter list
    LstmWeights encoder_prepared;      // the same prepared for run_lstm, empty when they misfit
    at::Tensor cell_w_ih, cell_w_hh, cell_b_ih, cell_b_hh;  // the decoder's LSTM cell
    at::Tensor attn_in, attn_out;      // bias-free attention layers
    LinearWeights dec2vocab;
    LinearWeights copy_gate;           // undefined without copying
    LinearWeights edit_hidden, edit_out;  // undefined without the edit classifier
    // The decoder's input gates of every vocabulary id (its inputs are
    // vocabulary ids only), embedding · W_ihᵀ + b_ih + b_hh [V, 4H], made
    // at loading; undefined when the decoder's weights misfit.
    at::Tensor decoder_input_gates;
};

// Checks that the decoder's weights fit one another and the model's sizes
// (float32, contiguous), raising c10::Error where they do not.
void check_decoder_weights(const Seq2SeqWeights& weights, std::int64_t vocab_size,
                           std::int64_t hidden_dim, bool copy);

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
