#pragma once

// MISC text: "|"-separated name=value entries, and the spacing entries
// ("SpaceAfter=No", "SpacesAfter=", "SpacesBefore=") through which a token's
// whitespace travels in CoNLL-U and in the dictionary form. Both exports
// compose a token's MISC here, so they always agree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lintara {
struct DocumentStorage;
}

namespace lintara::detail {

// The parts between "|" separators; empty parts are dropped.
std::vector<std::string> split_pipe(std::string_view text);

// The parts joined with "|" ("" for no parts).
std::string join_pipe(const std::vector<std::string>& parts);

// Bytes that may begin a character with no place in a line (see
// line_breaking_size): the control characters below, and the lead bytes of
// NEL (C2 85) and of the line and paragraph separators (E2 80 A8, E2 80 A9).
inline constexpr std::array<bool, 256> kMayBreakLine = [] {
    std::array<bool, 256> table{};
    for (const std::size_t byte :
         {0x00, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) {
        table[byte] = true;
    }
    return table;
}();

// The length of the character at `at` that ends a line for common readers
// (str.splitlines in Python: LF, CR, CR LF as one, VT, FF, FS, GS, RS, NEL,
// U+2028, U+2029) or has no place in a line (tab, NUL); 0 for any other.
inline std::size_t line_breaking_size(std::string_view text, std::size_t at) {
    switch (static_cast<unsigned char>(text[at])) {
        case 0x0D:
            return text.substr(at + 1, 1) == "\n" ? 2 : 1;
        case 0xC2:
            return text.substr(at + 1, 1) == "\x85" ? 2 : 0;
        case 0xE2: {
            const std::string_view rest = text.substr(at + 1, 2);
            return rest == "\x80\xA8" || rest == "\x80\xA9" ? 3 : 0;
        }
        default:
            return kMayBreakLine[static_cast<unsigned char>(text[at])] ? 1 : 0;
    }
}

// Spacing as a MISC value, which holds no whitespace and stays on its line:
// tab, line feed, carriage return, space, backslash and "|" become \t, \n,
// \r, \s, \\ and \p; U+00A0, NUL and the other characters of
// line_breaking_size (VT, FF, FS, GS, RS, NEL, U+2028, U+2029) become \u and
// their code point in four upper-case hexadecimal digits (\u00A0, \u000B).
std::string escape_misc_value(std::string_view text);

// The inverse of escape_misc_value; any other backslash sequence (\u with
// lower-case digits or a code point escape_misc_value writes as it is among
// them) is copied.
std::string unescape_misc_value(std::string_view text);

// The MISC text written for a token (on its multi-word token line, or on the
// word of a one-word token): the stored entries without empty parts, then
// "SpaceAfter=No" for no spacing after, "SpacesAfter=" for spacing other than
// one space, "SpacesBefore=" for spacing before. When spacing entries join
// stored ones, the whole list is sorted by bytes. Absent when there is
// nothing to write.
std::optional<std::string> compose_misc(std::optional<std::string_view> misc,
                                        std::string_view before, std::string_view after);

// The spacing after token `token` as the exports write it: its spaces_after
// without the leading whitespace that the token's text already ends with. A
// token text may end in whitespace its offsets leave out (the tokenizer keeps
// the space a token ended on); that whitespace is the start of the gap after
// the token, and written again as spacing it would appear twice.
std::string_view spacing_after_text(const DocumentStorage& storage, std::uint32_t token);

}  // namespace lintara::detail
