// The plan toolkit shared by every model plan.

#include "runtime/toolkit.hpp"

#include <ATen/ATen.h>

#include <array>
#include <optional>
#include <utility>

namespace lintara {
namespace {

// Root of the error paths built here; a required key that is missing is reported at this path
// itself.
constexpr std::string_view kConfig = "assets.config";

// Joins root and key with a dot, e.g. key "layers" gives "assets.config.layers", the path named
// when a present value has the wrong type; reserve sizes the string once for the three pieces.
std::string config_path(std::string_view key) {
    std::string path;
    path.reserve(kConfig.size() + 1 + key.size());
    path.append(kConfig).append(".").append(key);
    return path;
}

// The config member under key, or nullptr when absent or JSON null.
const detail::JsonValue* optional_member(const detail::JsonValue& config, std::string_view key) {
    // Treating JSON null like absence lets a config write null to ask for the fallback, so the
    // optional readers below never type-check a null.
    const detail::JsonValue* value = config.find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// Linear search over ten name/type pairs, the same names as kAllViewDtypes; an unknown name gives
// nullopt, which bundle_tensor_view turns into the family's refusal.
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

// Builds the refusal from the family's text and refusal_form, e.g. kMorphSegFamily's "MorphSeg
// tensors must use float32: '" with names_tensor and tensor "w" gives "MorphSeg tensors must use
// float32: 'w'", then throws through fail, so it never returns.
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

// The bundle is made shared so the returned OpenedBundle and what a plan builds from it can both
// hold it; the kind is checked before the assets are parsed, so a bundle of the wrong kind fails
// on its kind whatever its assets hold.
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

// Unlike the optional readers, this does not go through optional_member, so a JSON null is not
// taken as absent.
std::int64_t required_config_int(const detail::JsonValue& config, std::string_view key) {
    return config.at(key, kConfig).as_integer(config_path(key));
}

std::string required_config_string(const detail::JsonValue& config, std::string_view key) {
    return config.at(key, kConfig).as_string(config_path(key));
}

// A missing key and a wrong type both name `location` itself, not location.key; only the sign
// check uses the family's error, so 0 and negative values fail with its "must be positive"
// message.
std::int64_t positive_config_int(const PlanFamily& family, const detail::JsonValue& config,
                                 std::string_view key, std::string_view location) {
    const std::int64_t value = config.at(key, location).as_integer(location);
    if (value <= 0) {
        family.fail(std::string(family.title) + " config value must be positive: " +
                    std::string(key));
    }
    return value;
}

// One path string serves every member: it is cut back to the stem "<where>._unit2id." before each
// unit is appended, e.g. "vocab._unit2id.abc", so an error names the offending unit without
// rebuilding the prefix.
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

// Every element's error names the same "<where>._id2unit[]" path, without an index; array order is
// kept, so index i holds the unit of id i.
std::vector<std::string> read_id2unit(const detail::JsonValue& vocab, std::string_view where) {
    const std::string path = std::string(where) + "._id2unit";
    const auto& elements = vocab.at("_id2unit", where).as_array(path);
    const std::string element_path = path + "[]";
    std::vector<std::string> units;
    units.reserve(elements.size());
    for (const auto& element : elements) units.push_back(element.as_string(element_path));
    return units;
}

at::Tensor bundle_tensor_view(const PlanFamily& family, const ModelBundle& bundle,
                              std::string_view name) {
    const TensorDescriptor& tensor = bundle.tensor(name);
    // Both checks must pass: the dtype must be in the family's list and have an ATen type, e.g.
    // "float64" in a kMWTFamily bundle has a type but is refused by the list.
    const bool accepted = std::ranges::find(family.dtypes, std::string_view(tensor.dtype)) !=
                          family.dtypes.end();
    const std::optional<at::ScalarType> type = view_scalar_type(tensor.dtype);
    if (!accepted || !type) refuse_dtype(family, tensor);
    // The mapping is read-only; ATen takes a mutable pointer but views are
    // only ever inputs of out-of-place operators.
    void* data = const_cast<std::byte*>(bundle.tensor_data(name));
    // for_blob wraps the mapping without a copy; the no-op deleter leaves the memory to the
    // bundle, so the view is valid only while the bundle lives.
    return at::for_blob(data, tensor.shape)
        .deleter([](void*) {})
        .options(at::TensorOptions().dtype(*type).device(at::kCPU))
        .make_tensor();
}

// bundle_ keeps the mapping alive for the views; a refused dtype throws from the constructor, so
// no PlanTensors exists with only some of its views.
PlanTensors::PlanTensors(const PlanFamily& family, std::shared_ptr<const ModelBundle> bundle)
    : family_(&family), bundle_(std::move(bundle)) {
    const auto& tensors = bundle_->tensors();
    views_.reserve(tensors.size());
    for (const TensorDescriptor& tensor : tensors) {
        // try_emplace keeps the first view when two descriptors share a name.
        views_.try_emplace(tensor.name, bundle_tensor_view(family, *bundle_, tensor.name));
    }
}

const at::Tensor* PlanTensors::find(std::string_view name) const noexcept {
    const auto it = views_.find(name);
    return it == views_.end() ? nullptr : &it->second;
}

const at::Tensor& PlanTensors::weight(std::string_view name) const {
    if (const at::Tensor* view = find(name)) return *view;
    // fail never returns, so no return statement follows it.
    family_->fail(std::string(family_->missing_tensor) + std::string(name) + "'");
}

// The comparison covers rank as well as each size, e.g. sizes {4, 8} against expected {4, 8, 1}
// fails.
void PlanTensors::validate_shape(std::string_view name, at::IntArrayRef expected) const {
    if (weight(name).sizes() != expected) {
        family_->fail(std::string(family_->title) + " tensor has an unexpected shape: '" +
                      std::string(name) + "'");
    }
}

std::vector<at::Tensor> PlanTensors::make_lstm_weights(std::string_view prefix,
                                                       std::int64_t layers,
                                                       bool bidirectional) const {
    static constexpr std::array<std::string_view, 4> kParts{"weight_ih_l", "weight_hh_l",
                                                            "bias_ih_l", "bias_hh_l"};
    const int directions = bidirectional ? 2 : 1;
    std::vector<at::Tensor> weights;
    // A negative layer count reserves nothing, and the loop below then adds no tensors.
    weights.reserve(static_cast<std::size_t>(std::max<std::int64_t>(layers, 0)) * 4 * directions);
    std::string name;
    for (std::int64_t k = 0; k < layers; ++k) {
        // Within a layer the forward four come before the reverse four, e.g. prefix "enc." and
        // layer 0 give enc.weight_ih_l0 through enc.bias_hh_l0, then enc.weight_ih_l0_reverse
        // onwards; each lookup goes through weight, so a missing name fails with the family's
        // message.
        for (int direction = 0; direction < directions; ++direction) {
            for (std::string_view part : kParts) {
                // assign resets the name each time, so one buffer serves every lookup.
                name.assign(prefix).append(part).append(std::to_string(k));
                if (direction == 1) name += "_reverse";
                weights.push_back(weight(name));
            }
        }
    }
    return weights;
}

}  // namespace lintara
