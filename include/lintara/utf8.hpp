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

// One UTF-8 sequence as decode_code_point reads it: its code point and byte
// length, or, for a malformed sequence, length 0 and the offset at which it
// is malformed.
struct DecodedCodePoint {
    std::uint32_t value = 0;
    std::size_t length = 0;
    std::size_t error_offset = 0;
};

// Decodes the UTF-8 sequence that starts at byte `pos` of `text`
// (pos < text.size()). Overlong forms, surrogates and values above U+10FFFF
// are malformed. The offset of a malformed sequence is that of its lead
// byte, except for a bad continuation byte, which is its own offset; a
// sequence cut short by the end of the text is malformed at its lead byte.
inline DecodedCodePoint decode_code_point(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::uint32_t lead = byte(pos);
    if (lead < 0x80) return {lead, 1, 0};
    std::size_t length;
    std::uint32_t minimum, value;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return {0, 0, pos};
    }
    if (length > text.size() - pos) return {0, 0, pos};
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint32_t c = byte(pos + k);
        if ((c & 0xC0) != 0x80) return {0, 0, pos + k};
        value = (value << 6) | (c & 0x3F);
    }
    if (value > 0x10FFFF || value < minimum || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0, pos};
    return {value, length, 0};
}

// Decodes the UTF-8 sequence that starts at byte `pos` of `text`
// (pos < text.size()) and moves `pos` past it; a malformed sequence
// (decode_code_point) is rejected with an Error at its offset, `pos`
// unchanged.
template <typename Error = std::invalid_argument>
inline std::uint32_t next_code_point(std::string_view text, std::size_t& pos) {
    const DecodedCodePoint decoded = decode_code_point(text, pos);
    if (decoded.length == 0) throw_invalid_utf8_as<Error>(decoded.error_offset);
    pos += decoded.length;
    return decoded.value;
}

// The offset of the first byte of `text` that does not begin a well-formed
// UTF-8 sequence (as decode_code_point decodes it: its lead byte, also when a
// continuation byte is bad), or npos when the whole text is well-formed. Runs
// of ASCII are skipped sixteen bytes at a time.
inline std::size_t invalid_utf8_offset(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (true) {
        pos += ascii_prefix_length(text.substr(pos));
        if (pos == text.size()) return std::string_view::npos;
        const DecodedCodePoint decoded = decode_code_point(text, pos);
        if (decoded.length == 0) return pos;
        pos += decoded.length;
    }
}

}  // namespace lintara::detail
