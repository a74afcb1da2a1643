#include "document/misc.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "lintara/storage.hpp"
#include "lintara/unicode.hpp"
#include "lintara/utf8.hpp"

namespace lintara::detail {

namespace {

constexpr std::string_view kNoBreakSpace = "\xC2\xA0";

// The length of the character at `at` that escape_misc_value writes as \u
// and four hexadecimal digits; 0 for any other.
std::size_t code_point_escape_size(std::string_view text, std::size_t at) {
    switch (text[at]) {
        case '\t':
        case '\n':
        case '\r':
            return 0;  // escapes of their own
        default:
            if (text.substr(at, 2) == kNoBreakSpace) return 2;
            return line_breaking_size(text, at);
    }
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The code point of a \u escape's four upper-case hexadecimal digits, or
// nothing when `digits` are not such.
std::optional<std::uint32_t> escaped_code_point(std::string_view digits) {
    // Exactly four digits are required, so a shorter tail at the end of the text fails. Only
    // upper-case digits are found in kHexDigits: "00A0" gives 160, while "00a0" gives nothing.
    if (digits.size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    for (const char digit : digits) {
        const char* found = std::char_traits<char>::find(kHexDigits, 16, digit);
        if (found == nullptr) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(found - kHexDigits);
    }
    return value;
}

// The code points of `text`, or none when it is not valid UTF-8.
std::vector<std::uint32_t> code_points(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedCodePoint decoded = decode_code_point(text, pos);
        if (decoded.length == 0) return {};
        out.push_back(decoded.value);
        pos += decoded.length;
    }
    return out;
}

}  // namespace

// "a||b|" gives {"a", "b"}, and "" or "|" gives an empty list.
std::vector<std::string> split_pipe(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const std::size_t bar = text.find('|');
        const std::string_view part = text.substr(0, bar);
        if (!part.empty()) parts.emplace_back(part);
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    return parts;
}

std::string join_pipe(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) text += '|';
        text += parts[i];
    }
    return text;
}

// Single-byte escapes are checked first. Other bytes are copied unless code_point_escape_size
// reports a character to escape. In that case the whole multi-byte character is read, and its code
// point is written as four hexadecimal digits, high nibble first.
std::string escape_misc_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case ' ': out += "\\s"; continue;
            case '\\': out += "\\\\"; continue;
            case '|': out += "\\p"; continue;
            default: break;
        }
        const std::size_t size = code_point_escape_size(text, i);
        if (size == 0) {
            out += text[i];
            continue;
        }
        std::size_t end = i;
        const std::uint32_t code_point = next_code_point(text, end);  // whole, as size says
        out += "\\u";
        for (const int shift : {12, 8, 4, 0}) out += kHexDigits[(code_point >> shift) & 0xF];
        // This skips the remaining bytes of the escaped character; the loop's ++i covers the last
        // one. For the two-byte no-break space, i moves 1 here and 1 in the loop.
        i += size - 1;
    }
    return out;
}

std::string unescape_misc_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char plain = 0;
            switch (text[i + 1]) {
                case 's': plain = ' '; break;
                case 't': plain = '\t'; break;
                case 'r': plain = '\r'; break;
                case 'n': plain = '\n'; break;
                case 'p': plain = '|'; break;
                case '\\': plain = '\\'; break;
                default: break;
            }
            if (plain != 0) {
                out += plain;
                i += 2;
                continue;
            }
            if (text[i + 1] == 'u') {
                if (const auto code_point = escaped_code_point(text.substr(i + 2, 4))) {
                    // Only what escape_misc_value writes so.
                    std::string character;
                    append_utf8(*code_point, character);
                    if (code_point_escape_size(character, 0) == character.size()) {
                        out += character;
                        i += 6;
                        continue;
                    }
                }
            }
        }
        out += text[i++];
    }
    return out;
}

std::optional<std::string> compose_misc(std::optional<std::string_view> misc,
                                        std::string_view before, std::string_view after) {
    std::vector<std::string> entries;
    if (misc) entries = split_pipe(*misc);
    // stored counts the token's own entries. Sorting happens only when both stored and spacing
    // entries are present, so a spacing-only list keeps the order SpaceAfter or SpacesAfter, then
    // SpacesBefore. Example: misc "Foo=1" with after "" gives "Foo=1|SpaceAfter=No" after the byte
    // sort. A single space after adds no entry.
    const std::size_t stored = entries.size();
    if (after.empty()) {
        entries.emplace_back("SpaceAfter=No");
    } else if (after != " ") {
        entries.push_back("SpacesAfter=" + escape_misc_value(after));
    }
    if (!before.empty()) entries.push_back("SpacesBefore=" + escape_misc_value(before));
    if (stored != 0 && entries.size() != stored) std::sort(entries.begin(), entries.end());
    // An absent misc with one space after and nothing before writes nothing at all.
    if (entries.empty()) return std::nullopt;
    return join_pipe(entries);
}

std::string_view spacing_after_text(const DocumentStorage& storage, std::uint32_t token) {
    const std::string_view after = storage.pool.get(storage.token_spaces_after[token]);
    const std::int32_t start = storage.token_start_char[token];
    const std::int32_t end = storage.token_end_char[token];
    const std::string_view form = storage.pool.get(storage.token_text[token]);
    // Most texts end in an ASCII letter or sign: nothing to decode.
    const auto last_byte = form.empty() ? 0u : static_cast<unsigned char>(form.back());
    // If the form's last byte is ASCII and not whitespace, the form cannot end in whitespace, so
    // nothing needs decoding.
    if (last_byte < 0x80 && !unicode_is_space(last_byte)) return after;
    // Without offsets that fall inside the text, the form's trailing whitespace cannot be shown to
    // lie outside the token's span, so after is kept whole.
    if (after.empty() || start < 0 || end <= start ||
        static_cast<std::size_t>(end) > storage.text.codepoint_count()) {
        return after;
    }
    // Only whitespace beyond the offsets is the gap's: the covered text must
    // end in something else.
    const std::vector<std::uint32_t> last = code_points(storage.text.slice(
        static_cast<std::size_t>(end) - 1, static_cast<std::size_t>(end)));
    // The slice holds the last code point the offsets cover. If it is whitespace, or cannot be
    // decoded as one code point, the form's trailing whitespace may be part of the token, so
    // nothing is trimmed.
    if (last.size() != 1 || unicode_is_space(last[0])) return after;
    const std::vector<std::uint32_t> text = code_points(form);
    // At most as many leading whitespace code points of after are dropped as the form has trailing
    // ones. Example: form "dog " with after "  " gives trailing 1, pos 1, and returns " ".
    std::size_t trailing = 0;
    while (trailing < text.size() && unicode_is_space(text[text.size() - 1 - trailing])) ++trailing;
    std::size_t pos = 0;
    for (; trailing != 0 && pos < after.size(); --trailing) {
        const DecodedCodePoint decoded = decode_code_point(after, pos);
        if (decoded.length == 0 || !unicode_is_space(decoded.value)) break;
        pos += decoded.length;
    }
    return after.substr(pos);
}

}  // namespace lintara::detail
