#pragma once

// Readers of the path and size values that bundle manifests and model indexes
// share. Failures are ModelBundleError (or JsonError for a wrong JSON type).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lintara/json.hpp"

namespace lintara::detail {

// A path relative to a bundle (or index) directory that cannot leave it: it
// must be non-empty, without a root, without ".." components and without NUL
// bytes. `where` names the value in messages.
std::filesystem::path bundle_relative_path(const JsonValue& value, std::string_view where);

// An integer that must not be negative.
std::uint64_t require_non_negative(const JsonValue& value, std::string_view where);

}  // namespace lintara::detail
