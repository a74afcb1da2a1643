#pragma once

// A small JSON reader: parses a text into an immutable tree of values and
// offers typed accessors whose errors name where the problem lies. Parse
// errors name the byte offset in the text; type and key errors name the
// dotted path of the value that the calling code passes in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lintara/loading_context.hpp"

namespace lintara::detail {

// Every failure of the reader: parse errors, type and key errors of the
// accessors, and file errors. what() is the whole message; the LoadingContext
// names the processor and bundle when the error leaves a processor's loading.
class JsonError : public std::runtime_error, public LoadingContext {
public:
    using std::runtime_error::runtime_error;
};

// " at " + path, or nothing when the path is empty.
std::string json_path_suffix(std::string_view path);

// One JSON value. Numbers without fraction or exponent that fit in 64 signed
// bits are integers; every other number is a double, so 3 and 3.0 differ.
// Object members are kept sorted by key in byte order; lookups take a
// string_view.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;

    JsonValue() noexcept = default;
    JsonValue(bool value) noexcept : value_(value) {}
    JsonValue(std::int64_t value) noexcept : value_(value) {}
    JsonValue(double value) noexcept : value_(value) {}
    JsonValue(std::string value) : value_(std::move(value)) {}
    JsonValue(Array value) : value_(std::move(value)) {}
    JsonValue(Object value) : value_(std::move(value)) {}
    // A string literal would otherwise silently become a boolean.
    JsonValue(const char*) = delete;

    bool is_null() const noexcept { return value_.index() == 0; }
    bool is_bool() const noexcept { return value_.index() == 1; }
    bool is_integer() const noexcept { return value_.index() == 2; }
    bool is_number() const noexcept { return value_.index() == 2 || value_.index() == 3; }
    bool is_string() const noexcept { return value_.index() == 4; }
    bool is_array() const noexcept { return value_.index() == 5; }
    bool is_object() const noexcept { return value_.index() == 6; }

    // Typed reads. The path only serves the error message:
    // "expected JSON <type>" + json_path_suffix(path).
    bool as_bool(std::string_view path = {}) const;
    std::int64_t as_integer(std::string_view path = {}) const;  // integers only, never a double
    double as_number(std::string_view path = {}) const;         // integer or double
    const std::string& as_string(std::string_view path = {}) const;
    const Array& as_array(std::string_view path = {}) const;
    const Object& as_object(std::string_view path = {}) const;

    // The member under key, or nullptr when it is absent or this value is not
    // an object.
    const JsonValue* find(std::string_view key) const noexcept;

    // The member under key. path names this object (not the member): a value
    // that is not an object fails as as_object(path) does, an absent key with
    // "missing JSON key '<key>'" + json_path_suffix(path).
    const JsonValue& at(std::string_view key, std::string_view path = {}) const;

    // Throws JsonError("expected JSON " + type + json_path_suffix(path)).
    [[noreturn]] static void throw_type(std::string_view type, std::string_view path);

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> value_;
};

// Parses the one JSON text held in text. Failures read
// "<message> at JSON byte <offset>".
JsonValue parse_json(std::string_view text);

// The whole file as bytes, read in binary mode. Only a regular file of at most
// 1 GiB is read, and opening never blocks (a FIFO is refused at once). Fails
// with "cannot open JSON file: <path>" (followed by ": " and the system's
// reason, such as a link loop or a name too long, unless nothing is there),
// "cannot read JSON file: <path>" (a file that is not a regular one
// included) or "JSON file is too large: <path>".
std::string load_text_file(const std::filesystem::path& path);

// load_text_file, then parse_json.
JsonValue load_json(const std::filesystem::path& path);

}  // namespace lintara::detail
