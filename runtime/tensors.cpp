// A plan's tensors as views on its bundle's mapping.

#include "runtime/tensors.hpp"

#include <ATen/ATen.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace lintara {

// from_blob is given no deleter, so the tensor never frees the ids; the const_cast only satisfies
// its mutable pointer parameter.
at::Tensor ids_view(std::span<const std::int64_t> ids) {
    return at::from_blob(const_cast<std::int64_t*>(ids.data()),
                         {static_cast<std::int64_t>(ids.size())}, at::kLong);
}
namespace {

// Maps a bundle dtype name to ATen's scalar type by a linear search; a name not in the table gives
// nullopt, which bundle_tensor_view refuses like a dtype the family does not accept.
std::optional<at::ScalarType> view_scalar_type(std::string_view dtype) noexcept {
    static constexpr std::array<std::pair<std::string_view, at::ScalarType>, 10> kTable{{
        {"uint8", at::kByte},
        {"int8", at::kChar},
        {"int16", at::kShort},
        {"int32", at::kInt},
        {"int64", at::kLong},
        {"float16", at::kHalf},
        {"float32", at::kFloat},
        {"float64", at::kDouble},
        {"bool", at::kBool},
        {"bfloat16", at::kBFloat16},
    }};
    for (const auto& [name, type] : kTable) {
        if (name == dtype) return type;
    }
    return std::nullopt;
}

// Message: the family's refusal text, then the dtype itself, the tensor's name with a closing
// quote, or nothing, by refusal_form. For example, names_tensor and tensor "emb" append "emb'".
[[noreturn]] void refuse_dtype(const PlanFamily& family, const TensorDescriptor& tensor) {
    std::string message(family.dtype_refusal);
    switch (family.refusal_form) {
        case DtypeRefusal::names_dtype:
            message += tensor.dtype;
            break;
        case DtypeRefusal::names_tensor:
            message.append(tensor.name).append("'");
            break;
        case DtypeRefusal::plain:
            break;
    }
    family.fail(message);
}

// Whether a dense tensor of these sizes and element size can be laid out: the
// product of its sizes (a zero size counting as one) and the element size
// fit in 64 bits. The bundle holds tensors of no bytes whatever their other
// sizes ([0, 2^40, 2^40]), whose strides would not.
bool dense_layout_fits(const std::vector<std::int64_t>& shape, std::int64_t element_size) {
    // Element size times every size, a zero size counting as 1: [3, 0, 5] of float32 gives 4 * 3 *
    // 1 * 5 = 60.
    std::int64_t extent = element_size;
    for (const std::int64_t size : shape) {
        const std::int64_t factor = std::max<std::int64_t>(size, 1);
        // Comparing against max / factor before multiplying keeps the test itself from
        // overflowing.
        if (extent > std::numeric_limits<std::int64_t>::max() / factor) return false;
        extent *= factor;
    }
    return true;
}

// The parameters of one layer and direction of an LSTM, in ATen's order.
constexpr std::array<std::string_view, 4> kLstmParts{"weight_ih_l", "weight_hh_l", "bias_ih_l",
                                                     "bias_hh_l"};

// The name of parameter `part` (of kLstmParts) of layer k in one direction.
std::string lstm_name(std::string_view prefix, std::size_t part, std::int64_t k, bool reverse) {
    // For example, prefix "enc.", part 1, layer 0, reverse gives "enc.weight_hh_l0_reverse".
    std::string name(prefix);
    name.append(kLstmParts[part]).append(std::to_string(k));
    if (reverse) name += "_reverse";
    return name;
}

}  // namespace

at::Tensor bundle_tensor_view(const PlanFamily& family, const ModelBundle& bundle,
                              std::string_view name) {
    const TensorDescriptor& tensor = bundle.tensor(name);
    // The dtype must be both listed by the family and known to view_scalar_type; either lack
    // refuses before any view is made.
    const bool accepted = std::ranges::find(family.dtypes, std::string_view(tensor.dtype)) !=
                          family.dtypes.end();
    const std::optional<at::ScalarType> type = view_scalar_type(tensor.dtype);
    if (!accepted || !type) refuse_dtype(family, tensor);
    // Checked after the dtype, because the element size comes from the resolved type.
    if (!dense_layout_fits(tensor.shape, static_cast<std::int64_t>(at::elementSize(*type)))) {
        fail_tensor_shape(family, tensor.name);
    }
    // The mapping is read-only; ATen takes a mutable pointer but views are
    // only ever inputs of out-of-place operators. No deleter is given: ATen
    // would wrap it in a context allocated where running out of memory
    // cannot be reported; without one, the data pointer has no context and
    // nothing to call when the view goes.
    void* data = const_cast<std::byte*>(bundle.tensor_data(name));
    // Given only the sizes, for_blob lays the view out with contiguous strides.
    return at::for_blob(data, tensor.shape)
        .options(at::TensorOptions().dtype(*type).device(at::kCPU))
        .make_tensor();
}

PlanTensors::PlanTensors(const PlanFamily& family, std::shared_ptr<const ModelBundle> bundle)
    : family_(&family), bundle_(std::move(bundle)) {
    const auto& tensors = bundle_->tensors();
    views_.reserve(tensors.size());
    for (const TensorDescriptor& tensor : tensors) {
        // Every tensor is viewed at once, so a refused dtype or a shape too large in any bundle
        // tensor fails the construction, even for tensors the plan never reads; try_emplace keeps
        // the first view when two descriptors share a name.
        views_.try_emplace(tensor.name, bundle_tensor_view(family, *bundle_, tensor.name));
    }
}

const at::Tensor* PlanTensors::find(std::string_view name) const noexcept {
    // The map's transparent hash and equality look the view up without building a std::string.
    const auto it = views_.find(name);
    return it == views_.end() ? nullptr : &it->second;
}

const at::Tensor& PlanTensors::weight(std::string_view name) const {
    if (const at::Tensor* view = find(name)) return *view;
    // fail does not return, so nothing is returned after it; the message is the family's
    // missing_tensor text, the name and a closing quote.
    family_->fail(std::string(family_->missing_tensor) + std::string(name) + "'");
}

void PlanTensors::check_lookup_table(const UnitIds& vocab, std::string_view name) const {
    // The id check runs first, so its failure is the one reported when both checks would fail; at
    // least two rows are needed for the unknown id 1 to index a row.
    const std::int64_t rows = weight(name).size(0);
    check_unit_ids(*family_, vocab, rows);
    if (rows < 2) fail_shape(name);
}

std::int64_t weight_matrix_elements(std::span<const at::Tensor> weights) {
    std::int64_t elements = 0;
    for (const at::Tensor& weight : weights) {
        // Undefined tensors (a linear layer without bias) and one-dimensional biases count
        // nothing; w_ih [256, 100] and w_hh [256, 64] give 25600 + 16384 = 41984.
        if (weight.defined() && weight.dim() == 2) elements += weight.numel();
    }
    return elements;
}

void fail_tensor_shape(const PlanFamily& family, std::string_view name) {
    family.fail(std::string(family.title) + " tensor has an unexpected shape: '" + std::string(name) + "'");
}

void fail_tensor_dtype(const PlanFamily& family, std::string_view name) {
    family.fail(std::string(family.title) + " tensor has an unexpected dtype: '" + std::string(name) + "'");
}

void PlanTensors::fail_shape(std::string_view name) const { fail_tensor_shape(*family_, name); }

void PlanTensors::fail_dtype(std::string_view name) const { fail_tensor_dtype(*family_, name); }

at::ScalarType PlanTensors::common_floating_dtype(std::span<const std::string> names) const {
    // `names` must not be empty; the first tensor's dtype is the one all the others must share.
    const at::ScalarType dtype = weight(names.front()).scalar_type();
    if (!at::isFloatingType(dtype)) fail_dtype(names.front());
    require_dtype(names, dtype);
    return dtype;
}

void PlanTensors::require_dtype(std::span<const std::string> names, at::ScalarType dtype) const {
    for (const std::string& name : names) {
        if (weight(name).scalar_type() != dtype) fail_dtype(name);
    }
}

void PlanTensors::validate_shape(std::string_view name, at::IntArrayRef expected) const {
    // The sizes must match exactly, including the number of dimensions.
    if (weight(name).sizes() != expected) fail_shape(name);
}

at::Tensor LinearWeights::operator()(const at::Tensor& x) const {
    // When the bias is undefined, at::linear computes x W^T without adding one.
    return at::linear(x, weight, bias);
}

LinearWeights PlanTensors::linear(std::string_view prefix, bool with_bias) const {
    std::string name(prefix);
    // With prefix "fc." the names are "fc.weight" and "fc.bias"; a missing weight fails before the
    // bias is looked up.
    LinearWeights layer{weight(name + "weight"), {}};
    if (with_bias) layer.bias = weight(name + "bias");
    return layer;
}

std::vector<std::string> PlanTensors::lstm_names(std::string_view prefix, std::int64_t layers,
                                                 bool bidirectional) {
    // Order: layer, then forward before reverse, then the four parts, matching the loops of
    // make_lstm_weights name for name.
    std::vector<std::string> names;
    for (std::int64_t k = 0; k < layers; ++k) {
        for (const bool reverse : {false, true}) {
            if (reverse && !bidirectional) continue;
            for (std::size_t part = 0; part < kLstmParts.size(); ++part) {
                names.push_back(lstm_name(prefix, part, k, reverse));
            }
        }
    }
    return names;
}

std::vector<at::Tensor> PlanTensors::make_lstm_weights(std::string_view prefix,
                                                       std::int64_t layers, bool bidirectional,
                                                       std::int64_t input_size,
                                                       std::string_view layers_key) const {
    const int directions = bidirectional ? 2 : 1;
    const auto name_of = [&](std::size_t part, std::int64_t k, int direction) {
        return lstm_name(prefix, part, k, direction == 1);
    };
    // Counts consecutive forward weight_ih_l<k> from k = 0 and stops at the first absent one, so
    // layers after a gap are not counted.
    if (!layers_key.empty()) {
        // The layers present: a count from the configuration is trusted only
        // as far as the bundle bears it out.
        std::int64_t present = 0;
        while (find(name_of(0, present, 0)) != nullptr) ++present;
        if (layers != present) {
            family_->fail(std::string(family_->title) +
                          " config value does not match the LSTM layers present: " +
                          std::string(layers_key));
        }
    }
    std::vector<at::Tensor> weights;
    // The reserve is skipped for a count of zero or less; the loops then make no weights and the
    // list comes back empty.
    if (layers > 0) weights.reserve(static_cast<std::size_t>(layers) * 4 * directions);
    // -1 until the first w_hh fixes H; every later layer and direction must match it.
    std::int64_t hidden = -1;
    for (std::int64_t k = 0; k < layers; ++k) {
        for (int direction = 0; direction < directions; ++direction) {
            for (std::size_t part = 0; part < kLstmParts.size(); ++part) {
                weights.push_back(weight(name_of(part, k, direction)));
            }
            // Points at the four tensors just pushed; nothing is pushed again before the next
            // direction, so the pointer stays valid through these checks.
            const at::Tensor* w = weights.data() + (weights.size() - 4);
            // w_hh first: it fixes H, against which the other three are read.
            const at::Tensor& w_hh = w[1];
            // With H = 64, w_hh must be [256, 64].
            if (w_hh.dim() != 2 || w_hh.size(1) <= 0 || w_hh.size(0) != 4 * w_hh.size(1) ||
                (hidden >= 0 && w_hh.size(1) != hidden)) {
                fail_shape(name_of(1, k, direction));
            }
            hidden = w_hh.size(1);
            // Layers above the first read the directions' outputs side by side: bidirectional with
            // H = 64 gives 128. The first layer uses input_size, and -1 skips its width check.
            const std::int64_t inputs = k > 0 ? directions * hidden : input_size;
            const at::Tensor& w_ih = w[0];
            if (w_ih.dim() != 2 || w_ih.size(0) != 4 * hidden ||
                (inputs >= 0 && w_ih.size(1) != inputs)) {
                fail_shape(name_of(0, k, direction));
            }
            // Parts 2 and 3 are the two biases, each of 4H.
            for (int b = 2; b < 4; ++b) {
                if (w[b].dim() != 1 || w[b].size(0) != 4 * hidden) {
                    fail_shape(name_of(static_cast<std::size_t>(b), k, direction));
                }
            }
        }
    }
    return weights;
}

}  // namespace lintara
