#pragma once

// MISC text: "|"-separated name=value entries, and the spacing entries
// ("SpaceAfter=No", "SpacesAfter=", "SpacesBefore=") through which a token's
// whitespace travels in CoNLL-U and in the dictionary form. Both exports
// compose a token's MISC here, so they always agree.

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

// Spacing as a MISC value: tab, line feed, carriage return, space, backslash,
// "|" and U+00A0 become \t, \n, \r, \s, \\, \p and \u00A0.
std::string escape_misc_value(std::string_view text);

// The inverse of escape_misc_value; any other backslash sequence is copied.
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
