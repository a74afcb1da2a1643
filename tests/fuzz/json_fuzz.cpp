// libFuzzer target: the JSON reader on arbitrary bytes. A parse either
// succeeds or throws JsonError; the value read back is walked through every
// typed accessor.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lintara/json.hpp"

namespace {

using lintara::detail::JsonError;
using lintara::detail::JsonValue;

std::size_t walk(const JsonValue& value) {
    std::size_t seen = 1;
    if (value.is_array()) {
        for (const JsonValue& element : value.as_array("a")) seen += walk(element);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.as_object("o")) {
            if (value.find(key) != &member || &value.at(key, "o") != &member) __builtin_trap();
            seen += walk(member);
        }
    } else if (value.is_string()) {
        seen += value.as_string().size();
    } else if (value.is_integer()) {
        if (value.as_number() != static_cast<double>(value.as_integer())) __builtin_trap();
    } else if (value.is_number()) {
        static_cast<void>(value.as_number());
    } else if (value.is_bool()) {
        static_cast<void>(value.as_bool());
    }
    // A wrong type is always refused with JsonError.
    try {
        static_cast<void>(value.at("\x01missing", "p"));
        __builtin_trap();
    } catch (const JsonError&) {
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const JsonValue value = lintara::detail::parse_json(text);
        static_cast<void>(walk(value));
    } catch (const JsonError&) {
    }
    return 0;
}
