#pragma once

// Unicode helpers on UTF-8 strings: strict decoding, splitting into code
// points, case tests and full case mappings over the library's own Unicode 15
// tables (independent of the installed ICU), and NFKC case folding via ICU.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lintara/utf8.hpp"

namespace lintara {

// The code points of `text`. Throws std::invalid_argument
// "invalid UTF-8 sequence at byte offset N" on invalid UTF-8.
std::vector<std::uint32_t> decode_utf8(std::string_view text);

// Appends the UTF-8 encoding of one code point. The code point is not
// validated: pass only decoded or table values.
void append_utf8(std::uint32_t code_point, std::string& out);

// One string per code point of `word`, in order. Rejects invalid UTF-8 as
// decode_utf8 does.
std::vector<std::string> split_characters(std::string_view word);

namespace detail {

// Whitespace as Python's str.isspace sees it: the ASCII controls from tab to
// carriage return and from U+001C to U+001F, the space, U+0085, the no-break
// space and the other Unicode space separators, line and paragraph
// separators.
constexpr bool unicode_is_space(std::uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when `text` has a cased code point and every cased one is upper case
// (resp. lower case). Titlecase letters are neither; caseless code points
// never decide. Reject invalid UTF-8 as decode_utf8 does.
bool unicode_is_upper(std::string_view text);
bool unicode_is_lower(std::string_view text);

// Full, context-free case mappings, code point by code point. Reject invalid
// UTF-8 as decode_utf8 does.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

// NFKC, full case folding, then NFC, all through ICU. Malformed UTF-8 is not
// rejected: ICU replaces it with U+FFFD. Throws std::runtime_error when ICU
// fails.
std::string unicode_nfkc_casefold_nfc(std::string_view text);

// Case tables generated from the Unicode Character Database 15.0.0 by
// scripts/gen_unicode_tables.py; each is sorted ascending by code point.
struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;  // inclusive
};

// Whether `c` lies in one of the sorted, disjoint `ranges`: the last range
// whose first code point is not above c must not end below it.
inline bool in_ranges(std::span<const CodePointRange> ranges, std::uint32_t c) noexcept {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](std::uint32_t v, const CodePointRange& r) { return v < r.first; });
    return it != ranges.begin() && std::prev(it)->last >= c;
}

struct CaseMapping {
    std::uint32_t from;
    std::uint32_t to;
};

// A mapping to more than one code point (at most three).
struct SpecialCaseMapping {
    std::uint32_t from;
    std::uint32_t count;
    std::array<std::uint32_t, 3> to;

    std::span<const std::uint32_t> code_points() const noexcept { return {to.data(), count}; }
};

// Code points with the derived properties Cased, Uppercase and Lowercase, as
// maximal ranges.
extern const std::span<const CodePointRange> kCasedRanges;
extern const std::span<const CodePointRange> kUppercaseRanges;
extern const std::span<const CodePointRange> kLowercaseRanges;
// Full uppercase mappings (unconditional SpecialCasing over UnicodeData) to a
// single other code point, and to several code points; no code point is in
// both. The same for lower case.
extern const std::span<const CaseMapping> kUpperMappings;
extern const std::span<const SpecialCaseMapping> kUpperSpecialMappings;
extern const std::span<const CaseMapping> kLowerMappings;
extern const std::span<const SpecialCaseMapping> kLowerSpecialMappings;

}  // namespace detail
}  // namespace lintara
