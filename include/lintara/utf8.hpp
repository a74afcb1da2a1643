#pragma once

// Strict UTF-8 decoding shared by the document text and the Unicode helpers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace lintara::detail {

// The number of leading bytes of `text` below 0x80: sixteen bytes at a time,
// then one by one.
inline std::size_t ascii_prefix_length(std::string_view text) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const char* p = text.data();
    const char* const end = p + text.size();
    for (; end - p >= 16; p += 16) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if ((a | b) & kHighBits) break;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    return static_cast<std::size_t>(p - text.data());
}

// Whether no byte of `text` has its top bit set.
inline bool is_ascii(std::string_view text) noexcept {
    return ascii_prefix_length(text) == text.size();
}

// Throws std::invalid_argument "invalid UTF-8 sequence at byte offset N".
[[noreturn]] void throw_invalid_utf8(std::size_t offset);

// Throws Error (constructed from the message) "invalid UTF-8 sequence at byte
// offset N"; the subword tokenizers report invalid text with their own error
// classes.
template <typename Error>
[[noreturn]] void throw_invalid_utf8_as(std::size_t offset) {
    if constexpr (std::is_same_v<Error, std::invalid_argument>) {
        throw_invalid_utf8(offset);
    } else {
        throw Error("invalid UTF-8 sequence at byte offset " + std::to_string(offset));
    }
}

// Decodes the UTF-8 sequence that starts at byte `pos` of `text`
// (pos < text.size()) and moves `pos` past it. Overlong forms, surrogates and
// values above U+10FFFF are rejected with an Error. The offset reported is
// that of the lead byte, except for a bad continuation byte, which is reported
// at its own offset; a sequence cut short by the end of the text fails at its
// lead byte.
template <typename Error = std::invalid_argument>
inline std::uint32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::uint32_t lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    std::uint32_t minimum, value;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        throw_invalid_utf8_as<Error>(pos);
    }
    if (length > text.size() - pos) throw_invalid_utf8_as<Error>(pos);
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint32_t c = byte(pos + k);
        if ((c & 0xC0) != 0x80) throw_invalid_utf8_as<Error>(pos + k);
        value = (value << 6) | (c & 0x3F);
    }
    if (value > 0x10FFFF || value < minimum || (value >= 0xD800 && value <= 0xDFFF)) {
        throw_invalid_utf8_as<Error>(pos);
    }
    pos += length;
    return value;
}

// The offset of the first byte of `text` that does not begin a well-formed
// UTF-8 sequence (as next_code_point decodes it: its lead byte, also when a
// continuation byte is bad), or npos when the whole text is well-formed. Runs
// of ASCII are skipped sixteen bytes at a time.
inline std::size_t invalid_utf8_offset(std::string_view text) {
    std::size_t pos = 0;
    try {
        while (true) {
            pos += ascii_prefix_length(text.substr(pos));
            if (pos == text.size()) return std::string_view::npos;
            next_code_point(text, pos);  // leaves pos at the lead byte when it throws
        }
    } catch (const std::invalid_argument&) {
        return pos;
    }
}

}  // namespace lintara::detail
