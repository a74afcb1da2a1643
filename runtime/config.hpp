#pragma once

// Configuration values of a plan's assets ("assets.config").

#include <cstdint>
#include <string>
#include <string_view>

#include "lintara/json.hpp"
#include "runtime/families.hpp"

namespace lintara {

// Optional values of the assets' config object: an absent key or a JSON null
// gives the fallback; a value of another type fails at "assets.config.<key>".
bool config_bool(const detail::JsonValue& config, std::string_view key, bool fallback = false);
std::int64_t config_int(const detail::JsonValue& config, std::string_view key,
                        std::int64_t fallback = 0);
double config_number(const detail::JsonValue& config, std::string_view key, double fallback = 0.0);

// Required values: a missing key fails at "assets.config", a value of another
// type at "assets.config.<key>".
std::int64_t required_config_int(const detail::JsonValue& config, std::string_view key);
std::string required_config_string(const detail::JsonValue& config, std::string_view key);

// A required value as the tokenizer and MWT plans read theirs: a missing key
// fails at "assets.config"; the caller converts it without a location, so a
// wrong type reads "expected JSON integer" and the like.
const detail::JsonValue& required_config_value(const detail::JsonValue& config,
                                               std::string_view key);

// A required integer above zero. Missing keys and wrong types fail at
// `location`; a value <= 0 fails with the family's
// "<title> config value must be positive: <key>".
std::int64_t positive_config_int(const PlanFamily& family, const detail::JsonValue& config,
                                 std::string_view key,
                                 std::string_view location = "assets.config");

// A configuration value read before: at most 0 fails with the family's
// "<title> config value must be positive: <key>".
void check_config_positive(const PlanFamily& family, std::string_view key, std::int64_t value);

// A count from the configuration that sizes what a plan allocates or how long
// it searches, checked against the bound the plan states before it is used:
// `value` above `limit` fails with the family's
// "<title> config value is out of range: <key>".
void check_config_bound(const PlanFamily& family, std::string_view key, std::int64_t value,
                        std::int64_t limit);

}  // namespace lintara
