#include "document/misc.hpp"

#include <algorithm>
#include <cstddef>

namespace lintara::detail {

namespace {

constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kNoBreakSpaceEscape = "\\u00A0";

}  // namespace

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

std::string escape_misc_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += "\\s"; break;
            case '\\': out += "\\\\"; break;
            case '|': out += "\\p"; break;
            default:
                if (text.substr(i, 2) == kNoBreakSpace) {
                    out += kNoBreakSpaceEscape;
                    ++i;
                } else {
                    out += text[i];
                }
        }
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
            if (text.substr(i, kNoBreakSpaceEscape.size()) == kNoBreakSpaceEscape) {
                out += kNoBreakSpace;
                i += kNoBreakSpaceEscape.size();
                continue;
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
    const std::size_t stored = entries.size();
    if (after.empty()) {
        entries.emplace_back("SpaceAfter=No");
    } else if (after != " ") {
        entries.push_back("SpacesAfter=" + escape_misc_value(after));
    }
    if (!before.empty()) entries.push_back("SpacesBefore=" + escape_misc_value(before));
    if (stored != 0 && entries.size() != stored) std::sort(entries.begin(), entries.end());
    if (entries.empty()) return std::nullopt;
    return join_pipe(entries);
}

}  // namespace lintara::detail
