#pragma once

// A plan's tensors: views of its bundle's tensors on the read-only mapping,
// made once at loading.

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/string_hash.hpp"
#include "runtime/families.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// A read-only int64 tensor over `ids`, without a copy: valid while they live
// and never to be written.
at::Tensor ids_view(std::span<const std::int64_t> ids);

// The named bundle tensor as a CPU tensor over the bundle's read-only mapping:
// no copy, contiguous, nothing to call when it goes, no gradient. Valid while
// the bundle lives and never to be written. A dtype the family does not view
// fails with its refusal message.
at::Tensor bundle_tensor_view(const PlanFamily& family, const ModelBundle& bundle,
                              std::string_view name);

// The elements of the two-dimensional tensors among `weights`: the
// multiply-adds per position of the weight matrices of a network (an LSTM's
// parameter list, both directions included, and linear layers), by which
// work is given threads.
std::int64_t weight_matrix_elements(std::span<const at::Tensor> weights);

// The family's "<title> tensor has an unexpected shape: '<name>'" and
// "<title> tensor has an unexpected dtype: '<name>'".
[[noreturn]] void fail_tensor_shape(const PlanFamily& family, std::string_view name);
[[noreturn]] void fail_tensor_dtype(const PlanFamily& family, std::string_view name);

// A linear layer's weights as the plan holds them after loading; the bias is
// undefined for a layer without one.
struct LinearWeights {
    at::Tensor weight;
    at::Tensor bias;

    // x W^T + b over the last dimension of x.
    at::Tensor operator()(const at::Tensor& x) const;
};

// A plan's tensors by name: a view of every tensor of its bundle, made once at
// loading. Holds the bundle, so the views stay valid as long as this lives.
// Plans resolve the views they use into their own typed weights at loading;
// nothing looks a tensor up by name while running.
class PlanTensors {
public:
    // No tensors yet.
    explicit PlanTensors(const PlanFamily& family) noexcept : family_(&family) {}
    // Views every tensor of the bundle, in manifest order.
    PlanTensors(const PlanFamily& family, std::shared_ptr<const ModelBundle> bundle);

    // The view of that name; "missing <...> tensor: '<name>'" when absent.
    const at::Tensor& weight(std::string_view name) const;
    // The view of that name, or nullptr.
    const at::Tensor* find(std::string_view name) const noexcept;
    std::size_t size() const noexcept { return views_.size(); }

    // The named tensor must have exactly these sizes, else
    // "<title> tensor has an unexpected shape: '<name>'".
    void validate_shape(std::string_view name, at::IntArrayRef expected) const;

    // The linear layer <prefix>weight and, when with_bias, <prefix>bias.
    LinearWeights linear(std::string_view prefix, bool with_bias = true) const;

    // The parameter list of ATen's LSTM with biases: per layer k, the forward
    // weight_ih_l<k>, weight_hh_l<k>, bias_ih_l<k>, bias_hh_l<k>, then (when
    // bidirectional) the same names with "_reverse", each prefixed.
    //
    // The list is checked as it is made, so that no LSTM ever runs on weights
    // that do not fit one another: every layer and direction holds w_ih
    // [4H, in], w_hh [4H, H] and two biases [4H], with one H > 0 throughout,
    // in = `input_size` for the first layer (when it is given, >= 0; else the
    // caller checks the first layer's input widths) and directions x H for
    // the layers after it; the first tensor that does not
    // fit fails with "<title> tensor has an unexpected shape: '<name>'". When
    // `layers_key` names the configuration value the count came from, the
    // count must equal the layers present under the prefix (checked before
    // anything is allocated), else "<title> config value does not match the
    // LSTM layers present: <layers_key>".
    std::vector<at::Tensor> make_lstm_weights(std::string_view prefix, std::int64_t layers,
                                              bool bidirectional, std::int64_t input_size = -1,
                                              std::string_view layers_key = {}) const;

    // The names make_lstm_weights looks up, in the same order.
    static std::vector<std::string> lstm_names(std::string_view prefix, std::int64_t layers,
                                               bool bidirectional);

    // The named tensors, which one computation reads, must share one
    // floating-point dtype, that of the first (ATen's operators refuse a mix,
    // and integer weights, only when they run): the first that does not
    // fails with "<title> tensor has an unexpected dtype: '<name>'". Returns
    // that dtype; `names` is not empty.
    at::ScalarType common_floating_dtype(std::span<const std::string> names) const;
    // The named tensors must all be of `dtype`, for a network that computes
    // in that dtype alone: the first that is not fails with "<title> tensor
    // has an unexpected dtype: '<name>'".
    void require_dtype(std::span<const std::string> names, at::ScalarType dtype) const;

    // The named embedding is looked up by the ids of `vocab` and by the
    // unknown id 1: every id must index its rows (check_unit_ids), and it
    // must hold at least two rows, else "<title> tensor has an unexpected
    // shape: '<name>'".
    void check_lookup_table(const UnitIds& vocab, std::string_view name) const;

    // "<title> tensor has an unexpected shape: '<name>'".
    [[noreturn]] void fail_shape(std::string_view name) const;
    // "<title> tensor has an unexpected dtype: '<name>'".
    [[noreturn]] void fail_dtype(std::string_view name) const;

    const PlanFamily& family() const noexcept { return *family_; }

private:
    const PlanFamily* family_;
    std::shared_ptr<const ModelBundle> bundle_;
    std::unordered_map<std::string, at::Tensor, detail::StringHash, std::equal_to<>> views_;
};

}  // namespace lintara
