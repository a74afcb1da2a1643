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
#include "runtime/tensors.hpp"

namespace lintara {

struct Seq2SeqPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify);

    const at::Tensor& weight(std::string_view name) const { return tensors.weight(name); }
    std::vector<at::Tensor> make_encoder_weights() const;

    Seq2SeqPrediction predict(const std::string& text, const std::optional<std::string>& tag,
                              std::optional<std::int64_t> beam_size, bool forbid_unknown) const;
    std::vector<Seq2SeqPrediction> predict_many(const std::vector<std::string>& texts,
                                                const std::vector<std::optional<std::string>>& tags,
                                                std::optional<std::int64_t> beam_size,
                                                bool forbid_unknown) const;

    std::shared_ptr<ModelBundle> bundle;
    Seq2SeqVocab char_vocab;
    std::optional<Seq2SeqVocab> pos_vocab;
    PlanTensors tensors;
    std::vector<at::Tensor> encoder_weights;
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
