#pragma once

// The loaded multi-word-token model, shared by the one-token expansion and
// the document pass.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lintara/mwt.hpp"
#include "lintara/seq2seq.hpp"
#include "runtime/batching.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/lstm.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// The boundary classifier's weights, views on the bundle resolved once at
// loading.
struct MWTClassifierWeights {
    at::Tensor embedding;
    std::vector<at::Tensor> encoder;  // ATen's LSTM parameter list
    LstmWeights lstm;                 // the encoder prepared for run_lstm
    LinearWeights hidden, output;
    // Multiply-adds per position of a token: one per element of every weight
    // matrix (the encoder's in both directions and the head's).
    std::int64_t work_per_position = 0;
};

struct MWTPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    std::string expand(const std::string& text) const;

    std::shared_ptr<ModelBundle> bundle;
    std::unique_ptr<Seq2SeqPlan> engine;
    std::unordered_map<std::string, std::string, detail::StringHash, std::equal_to<>> dictionary;
    UnitIds char_vocab;
    MWTClassifierWeights classifier;  // only for exact-piece models
    std::int64_t hidden_dim = 0;
    std::int64_t num_layers = 0;
    bool dict_only = false;
    bool ensemble_dict = false;
    bool force_exact_pieces = false;

private:
    bool lookup(const std::string& text, std::string& result) const;
    std::string classify_boundaries(const std::string& text) const;
    std::string predict_expansion(const std::string& text) const;
};

}  // namespace lintara
