// Configuration values of a plan's assets.

#include "runtime/config.hpp"

namespace lintara {
namespace {

// Used both as the location for a missing key and as the prefix of each key's own path.
constexpr std::string_view kConfig = "assets.config";

std::string config_path(std::string_view key) {
    std::string path;
    path.reserve(kConfig.size() + 1 + key.size());
    // With key "hidden_dim" this builds "assets.config.hidden_dim"; the reserve is exact: 13
    // characters for the prefix, 1 for the dot and the key's length.
    path.append(kConfig).append(".").append(key);
    return path;
}

// The config member under key, or nullptr when absent or JSON null.
const detail::JsonValue* optional_member(const detail::JsonValue& config, std::string_view key) {
    const detail::JsonValue* value = config.find(key);
    // A JSON null is treated like an absent key, so the caller's fallback applies.
    return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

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

std::int64_t required_config_int(const detail::JsonValue& config, std::string_view key) {
    // Unlike the optional readers, a present JSON null is not treated as absent here; it is handed
    // to as_integer like any other value.
    return config.at(key, kConfig).as_integer(config_path(key));
}

std::string required_config_string(const detail::JsonValue& config, std::string_view key) {
    return config.at(key, kConfig).as_string(config_path(key));
}

const detail::JsonValue& required_config_value(const detail::JsonValue& config,
                                               std::string_view key) {
    return config.at(key, kConfig);
}

std::int64_t positive_config_int(const PlanFamily& family, const detail::JsonValue& config,
                                 std::string_view key, std::string_view location) {
    // Both a missing key and a wrong type are reported at location itself, not at a per-key path.
    const std::int64_t value = config.at(key, location).as_integer(location);
    check_config_positive(family, key, value);
    return value;
}

void check_config_positive(const PlanFamily& family, std::string_view key, std::int64_t value) {
    // Zero is refused along with negatives: 0 and -3 fail, 1 passes.
    if (value <= 0) {
        family.fail(std::string(family.title) + " config value must be positive: " + std::string(key));
    }
}

void check_config_bound(const PlanFamily& family, std::string_view key, std::int64_t value,
                        std::int64_t limit) {
    // The limit itself is allowed: with limit 4096, 4096 passes and 4097 fails; no lower bound is
    // checked here.
    if (value > limit) {
        family.fail(std::string(family.title) + " config value is out of range: " +
                    std::string(key));
    }
}

}  // namespace lintara
