#pragma once

// Readers of the path and size values and of the JSON texts that bundle
// manifests and model indexes share. Failures are ModelBundleError (or
// JsonError for a wrong JSON type).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "lintara/json.hpp"

namespace lintara::detail {

// A path relative to a bundle (or index) directory that cannot leave it: it
// must be non-empty, without a root, without ".." components and without NUL
// bytes. `where` names the value in messages.
std::filesystem::path bundle_relative_path(const JsonValue& value, std::string_view where);

// An integer that must not be negative.
std::uint64_t require_non_negative(const JsonValue& value, std::string_view where);

// Refuses the text of a JSON file of a model directory (an index, a manifest,
// an assets file) that is not well-formed UTF-8: "JSON file is not valid UTF-8
// at byte <offset>: <file>", the offset being that of the first byte that
// begins no valid sequence. Converted models are always UTF-8, and the
// strings of these files end up in documents and messages.
void require_utf8_json(std::string_view text, const std::filesystem::path& file);

// The absolute form of a directory argument. `what` names it in messages
// ("model bundle", "model directory"): an empty path fails with what + " path
// is empty", and a failure of the system (the working directory gone) with
// "cannot open " + what + ": " + path + ": " + the system's error text.
std::filesystem::path absolute_directory(const std::filesystem::path& directory,
                                         std::string_view what);

// Throws ModelBundleError "cannot open " + what + ": " + path + ": " + the
// text of `error`.
[[noreturn]] void throw_directory_error(std::string_view what, const std::filesystem::path& path,
                                        const std::error_code& error);

}  // namespace lintara::detail
