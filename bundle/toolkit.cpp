// The plan toolkit shared by every model plan.

#include "lintara/toolkit.hpp"

#include "bundle/lstm_kernel.hpp"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <array>
#include <optional>
#include <utility>

namespace lintara {
namespace {

// The prefix of every config member's error path.
constexpr std::string_view kConfig = "assets.config";

// Builds "assets.config.<key>", so "hidden_size" gives "assets.config.hidden_size". The reserve
// makes it a single allocation.
std::string config_path(std::string_view key) {
    std::string path;
    path.reserve(kConfig.size() + 1 + key.size());
    path.append(kConfig).append(".").append(key);
    return path;
}

// The config member under key, or nullptr when absent or JSON null.
const detail::JsonValue* optional_member(const detail::JsonValue& config, std::string_view key) {
    // JSON null counts as absent, so an explicit null also takes the caller's fallback.
    const detail::JsonValue* value = config.find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

std::optional<at::ScalarType> view_scalar_type(std::string_view dtype) noexcept {
    // A linear search by name. A dtype missing from the table gives nullopt, which
    // bundle_tensor_view refuses even when the family lists it.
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

// The message is the family's dtype_refusal prefix followed by either the dtype, or the tensor
// name and a closing quote, or nothing. The function is declared [[noreturn]], so nothing may
// follow family.fail.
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

}  // namespace

// The processor is checked before the assets are parsed, so a bundle of the wrong kind is refused
// by its kind rather than by whatever its assets hold.
OpenedBundle check_bundle_kind(const PlanFamily& family, std::filesystem::path bundle_dir,
                               bool verify_checksums) {
    auto bundle = std::make_shared<ModelBundle>(std::move(bundle_dir), verify_checksums);
    if (!family.accepts_kind(bundle->processor())) {
        family.fail("expected " + std::string(family.bundle_noun) + " bundle, got '" +
                    bundle->processor() + "'");
    }
    detail::JsonValue assets = detail::parse_json(bundle->assets_json());
    return {std::move(bundle), std::move(assets)};
}

// An absent or null member gives the fallback. A member of the wrong JSON type is refused with its
// full config path.
bool config_bool(const detail::JsonValue& config, std::string_view key, bool fallback) {
    const detail::JsonValue* value = optional_member(config, key);
    return value ? value->as_bool(config_path(key)) : fallback;
}

std::int64_t config_int(const detail::JsonValue& config, std::string_view key,
                        std::int64_t fallback) {
    const detail::JsonValue* value = optional_member(config, key);
    return value ? value->as_integer(config_path(key)) : fallback;
}

double config_number(const detail::JsonValue& config, std::string_view key, double fallback) {
    const detail::JsonValue* value = optional_member(config, key);
    return value ? value->as_number(config_path(key)) : fallback;
}

// A missing key is refused with kConfig as the location, and a value of the wrong type with the
// full member path.
std::int64_t required_config_int(const detail::JsonValue& config, std::string_view key) {
    return config.at(key, kConfig).as_integer(config_path(key));
}

std::string required_config_string(const detail::JsonValue& config, std::string_view key) {
    return config.at(key, kConfig).as_string(config_path(key));
}

// Unlike the other readers, this one uses the caller's location for both lookup and type errors.
// Zero and negative values are refused through the family, naming its title and the key.
std::int64_t positive_config_int(const PlanFamily& family, const detail::JsonValue& config,
                                 std::string_view key, std::string_view location) {
    const std::int64_t value = config.at(key, location).as_integer(location);
    if (value <= 0) {
        family.fail(std::string(family.title) + " config value must be positive: " +
                    std::string(key));
    }
    return value;
}

// One path buffer is cut back to its stem for each member, so "assets.vocab" with unit "x" reports
// errors at "assets.vocab._unit2id.x" without a new string per member.
UnitIds read_unit2id(const detail::JsonValue& vocab, std::string_view where) {
    const std::string path = std::string(where) + "._unit2id";
    const auto& members = vocab.at("_unit2id", where).as_object(path);
    UnitIds ids;
    ids.reserve(members.size());
    std::string member_path = path + ".";
    const std::size_t stem = member_path.size();
    for (const auto& [unit, value] : members) {
        member_path.resize(stem);
        member_path += unit;
        ids.emplace(unit, value.as_integer(member_path));
    }
    return ids;
}

// A unit's id is its position in the array. Every element must be a string, and all elements share
// the error path "<where>._id2unit[]".
std::vector<std::string> read_id2unit(const detail::JsonValue& vocab, std::string_view where) {
    const std::string path = std::string(where) + "._id2unit";
    const auto& elements = vocab.at("_id2unit", where).as_array(path);
    const std::string element_path = path + "[]";
    std::vector<std::string> units;
    units.reserve(elements.size());
    for (const auto& element : elements) units.push_back(element.as_string(element_path));
    return units;
}

// A tensor is accepted only when its dtype is both in the family's list and known to
// view_scalar_type. The view borrows the bundle's bytes with a deleter that does nothing, so it is
// valid only while the bundle lives.
at::Tensor bundle_tensor_view(const PlanFamily& family, const ModelBundle& bundle,
                              std::string_view name) {
    const TensorDescriptor& tensor = bundle.tensor(name);
    const bool accepted = std::ranges::find(family.dtypes, std::string_view(tensor.dtype)) !=
                          family.dtypes.end();
    const std::optional<at::ScalarType> type = view_scalar_type(tensor.dtype);
    if (!accepted || !type) refuse_dtype(family, tensor);
    // The mapping is read-only; ATen takes a mutable pointer but views are
    // only ever inputs of out-of-place operators.
    void* data = const_cast<std::byte*>(bundle.tensor_data(name));
    return at::for_blob(data, tensor.shape)
        .deleter([](void*) {})
        .options(at::TensorOptions().dtype(*type).device(at::kCPU))
        .make_tensor();
}

// Every tensor's view is made here, so a refused dtype fails at construction rather than at first
// use. The shared pointer keeps the memory under the views alive, and try_emplace keeps the first
// view when names repeat.
PlanTensors::PlanTensors(const PlanFamily& family, std::shared_ptr<const ModelBundle> bundle)
    : family_(&family), bundle_(std::move(bundle)) {
    const auto& tensors = bundle_->tensors();
    views_.reserve(tensors.size());
    for (const TensorDescriptor& tensor : tensors) {
        views_.try_emplace(tensor.name, bundle_tensor_view(family, *bundle_, tensor.name));
    }
}

// Gives nullptr for an unknown name, and the pointer stays valid as long as this object.
const at::Tensor* PlanTensors::find(std::string_view name) const noexcept {
    const auto it = views_.find(name);
    return it == views_.end() ? nullptr : &it->second;
}

// A missing tensor fails with the family's missing_tensor prefix, the name and a closing quote.
const at::Tensor& PlanTensors::weight(std::string_view name) const {
    if (const at::Tensor* view = find(name)) return *view;
    family_->fail(std::string(family_->missing_tensor) + std::string(name) + "'");
}

// The sizes must match exactly, including the number of dimensions.
void PlanTensors::validate_shape(std::string_view name, at::IntArrayRef expected) const {
    if (weight(name).sizes() != expected) {
        family_->fail(std::string(family_->title) + " tensor has an unexpected shape: '" +
                      std::string(name) + "'");
    }
}

// Weights are ordered by layer, then by direction, then by the four parts, which is the flat order
// at::lstm takes with biases. For example, prefix "lstm." with one bidirectional layer gives
// "lstm.weight_ih_l0" through "lstm.bias_hh_l0", then the same four names with "_reverse". Any
// missing name fails.
std::vector<at::Tensor> PlanTensors::make_lstm_weights(std::string_view prefix,
                                                       std::int64_t layers,
                                                       bool bidirectional) const {
    static constexpr std::array<std::string_view, 4> kParts{"weight_ih_l", "weight_hh_l",
                                                            "bias_ih_l", "bias_hh_l"};
    const int directions = bidirectional ? 2 : 1;
    std::vector<at::Tensor> weights;
    // Clamping keeps a negative layer count from wrapping the reserve. The loop then makes no
    // names.
    weights.reserve(static_cast<std::size_t>(std::max<std::int64_t>(layers, 0)) * 4 * directions);
    std::string name;
    for (std::int64_t k = 0; k < layers; ++k) {
        for (int direction = 0; direction < directions; ++direction) {
            for (std::string_view part : kParts) {
                name.assign(prefix).append(part).append(std::to_string(k));
                if (direction == 1) name += "_reverse";
                weights.push_back(weight(name));
            }
        }
    }
    return weights;
}

// The batch dimension is 1, and the runners expand it to the batch's rows without copying.
LstmState zero_lstm_state(std::int64_t layers, bool bidirectional, std::int64_t hidden_size,
                          at::ScalarType dtype) {
    const std::int64_t rows = layers * (bidirectional ? 2 : 1);
    const auto options = at::TensorOptions().dtype(dtype).device(at::kCPU);
    return {at::zeros({rows, 1, hidden_size}, options), at::zeros({rows, 1, hidden_size}, options)};
}

// Takes a zero-padded batch_first batch and packs it by lengths, so the padding never enters the
// recurrence.
at::Tensor run_packed_lstm(const at::Tensor& batch, const at::Tensor& lengths,
                           const LstmState& initial, at::TensorList weights, std::int64_t layers,
                           bool bidirectional, std::int64_t total_length) {
    auto [data, batch_sizes] = at::_pack_padded_sequence(batch, lengths, /*batch_first=*/true);
    const std::int64_t rows = batch.size(0);
    const at::Tensor h0 = initial.h0.expand({initial.h0.size(0), rows, initial.h0.size(2)});
    const at::Tensor c0 = initial.c0.expand({initial.c0.size(0), rows, initial.c0.size(2)});
    auto output = at::lstm(data, batch_sizes, {h0, c0}, weights, /*has_biases=*/true, layers,
                           /*dropout=*/0.0, /*train=*/false, bidirectional);
    // Padding back to total_length keeps the output's time dimension equal to the input's padded
    // length, even when every row is shorter.
    return std::get<0>(at::_pad_packed_sequence(std::get<0>(output), batch_sizes,
                                                /*batch_first=*/true, /*padding_value=*/0.0,
                                                total_length));
}

namespace {

// The width is in bytes of a vector register, and the error in run_bidirectional_lstm reports it
// as width * 8 bits. automatic takes the widest width that widest_lstm_width reports.
int kernel_width(LstmKernel kernel) {
    switch (kernel) {
        case LstmKernel::baseline: return 16;
        case LstmKernel::avx2: return 32;
        case LstmKernel::avx512: return 64;
        case LstmKernel::automatic: break;
    }
    return detail::widest_lstm_width();
}

}  // namespace

bool lstm_kernel_available(LstmKernel kernel) {
    return detail::lstm_width_available(kernel_width(kernel));
}

// The input concatenates all rows' positions with no padding, and lengths gives each row's share.
// Each output position holds the forward hidden state followed by the reverse one, so the output
// is [positions, 2 * hidden].
at::Tensor run_bidirectional_lstm(const at::Tensor& input, std::span<const std::int64_t> lengths,
                                  const LstmState& initial, at::TensorList weights,
                                  LstmKernel kernel) {
    const int width = kernel_width(kernel);
    TORCH_CHECK(detail::lstm_width_available(width), "this CPU cannot run the ", width * 8,
                "-bit LSTM kernel");
    TORCH_CHECK(weights.size() == 8, "a bidirectional LSTM layer takes 8 weight tensors, got ",
                weights.size());
    TORCH_CHECK(input.dim() == 2 && input.scalar_type() == at::kFloat,
                "LSTM input must be a float32 [positions, input] tensor, got ",
                input.scalar_type(), " ", input.sizes());
    const std::int64_t positions = input.size(0), inputs = input.size(1);
    const auto rows = static_cast<std::int64_t>(lengths.size());
    // The hidden size is read from weight_hh_l0, whose last dimension is hidden.
    const std::int64_t hidden = weights[1].size(-1);
    std::vector<std::int64_t> starts(lengths.size());
    std::int64_t total = 0;
    // starts holds the running sums, so lengths {3, 0, 2} gives starts {0, 3, 3} and a total of 5,
    // which must equal the number of positions.
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        TORCH_CHECK(lengths[r] >= 0, "LSTM row length ", lengths[r], " is negative");
        starts[r] = total;
        total += lengths[r];
    }
    TORCH_CHECK(total == positions, "LSTM row lengths add up to ", total, ", not to the ",
                positions, " input positions");
    for (const at::Tensor& weight : weights) {
        TORCH_CHECK(weight.scalar_type() == at::kFloat, "LSTM weights must be float32, got ",
                    weight.scalar_type());
    }
    for (int direction = 0; direction < 2; ++direction) {
        // Each direction has its own four tensors, forward first and reverse at 4..7, and they
        // must fit the input and hidden sizes found above.
        const at::TensorList own = weights.slice(4 * direction, 4);
        TORCH_CHECK(own[0].sizes() == at::IntArrayRef({4 * hidden, inputs}) &&
                        own[1].sizes() == at::IntArrayRef({4 * hidden, hidden}) &&
                        own[2].sizes() == at::IntArrayRef({4 * hidden}) &&
                        own[3].sizes() == at::IntArrayRef({4 * hidden}),
                    "LSTM weights do not fit input size ", inputs, " and hidden size ", hidden);
    }
    // The state may have batch 1 or one entry per row. It is converted to float and made
    // contiguous at full size, so each direction's pointer covers rows × hidden values.
    const auto state = [&](const at::Tensor& tensor) {
        TORCH_CHECK(tensor.dim() == 3 && tensor.size(0) == 2 && tensor.size(2) == hidden &&
                        (tensor.size(1) == 1 || tensor.size(1) == rows),
                    "LSTM initial state of shape ", tensor.sizes(), " does not fit ", rows,
                    " rows of hidden size ", hidden);
        return tensor.to(at::kFloat).expand({2, rows, hidden}).contiguous();
    };
    const at::Tensor h0 = state(initial.h0), c0 = state(initial.c0);

    // Every position belongs to one row, so both halves are written whole.
    at::Tensor output = at::empty({positions, 2 * hidden}, input.options());
    // These tensors own the memory that the jobs point into, and they stay in scope until
    // parallel_for returns.
    std::array<at::Tensor, 2> input_gates, hidden_weights;
    std::array<detail::LstmRecurrence, 2> jobs;
    for (int direction = 0; direction < 2; ++direction) {
        const at::TensorList own = weights.slice(4 * direction, 4);
        // One matrix product gives every position's input contribution plus both biases, as
        // [positions, 4 * hidden], leaving only the hidden-state product for the recurrence.
        input_gates[direction] = at::addmm(own[2] + own[3], input, own[0].t());
        hidden_weights[direction] = own[1].t().contiguous();
        // The reverse direction writes hidden values into each output row, and each row steps 2 *
        // hidden floats. That interleaves the two directions within one output tensor.
        jobs[direction] = {input_gates[direction].const_data_ptr<float>(),
                           hidden_weights[direction].const_data_ptr<float>(),
                           h0[direction].const_data_ptr<float>(),
                           c0[direction].const_data_ptr<float>(),
                           starts.data(),
                           lengths.data(),
                           output.mutable_data_ptr<float>() + direction * hidden,
                           hidden,
                           2 * hidden,
                           direction == 1};
    }
    // Work items are (direction, row) pairs, direction-major.
    at::parallel_for(0, 2 * rows, 1, [&](std::int64_t begin, std::int64_t end) {
        // Maps a chunk of work items onto row ranges. With 3 rows and items [2, 5), direction 0
        // gets rows [2, 3) and direction 1 gets rows [0, 2).
        for (int direction = 0; direction < 2; ++direction) {
            const std::int64_t first = std::max(begin - direction * rows, std::int64_t{0});
            const std::int64_t last = std::min(end - direction * rows, rows);
            if (first < last) detail::run_lstm_recurrence(jobs[direction], first, last, width);
        }
    });
    return output;
}

}  // namespace lintara
