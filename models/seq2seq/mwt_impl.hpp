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
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

struct MWTPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    // The view of a classifier tensor; "missing MWT tensor: '<name>'" when absent.
    const at::Tensor& weight(std::string_view name) const { return tensors.weight(name); }
    // The classifier LSTM's parameter list, forward then "_reverse" per layer.
    std::vector<at::Tensor> make_encoder_weights() const;

    std::string expand(const std::string& text) const;

    std::shared_ptr<ModelBundle> bundle;
    std::unique_ptr<Seq2SeqPlan> engine;
    std::unordered_map<std::string, std::string, detail::StringHash, std::equal_to<>> dictionary;
    UnitIds char_vocab;
    PlanTensors tensors{kMWTFamily};
    std::vector<at::Tensor> encoder_weights;
    std::vector<at::Tensor> initial_state;
    at::Tensor embedding;
    at::Tensor head_weight0, head_bias0;
    at::Tensor head_weight2, head_bias2;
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
