/*
 * Utf8Text keeps a UTF-8 string with a table of the byte offset where each code point starts, plus
 * one end entry, so code point indices map to bytes in constant time. StringPool interns strings
 * as dense ids, keeping the strings in order of first sight and an index from string to id.
 * Identifier 0 is always the empty string, and kNoIndex stands for an absent optional string.
 */
#include "lintara/text.hpp"
#include "lintara/utf8.hpp"

#include <stdexcept>

namespace lintara {

namespace detail {

void throw_invalid_utf8(std::size_t offset) {
    throw std::invalid_argument("invalid UTF-8 sequence at byte offset " + std::to_string(offset));
}

}  // namespace detail

Utf8Text::Utf8Text(std::string text) : utf8_(std::move(text)) {
    const std::size_t n = utf8_.size();
    // Each code point takes at least one byte, so there are at most n starts plus the end entry.
    offsets_.reserve(n + 1);
    std::size_t i = 0;
    while (i < n) {
        offsets_.push_back(i);
        detail::next_code_point(utf8_, i);
    }
    // The end entry lets index count map to n. For "aé" (3 bytes) offsets_ is [0, 1, 3].
    offsets_.push_back(n);
}

std::size_t Utf8Text::byte_offset(std::size_t index) const {
    if (index >= offsets_.size()) throw std::out_of_range("code point index is outside the document");
    return offsets_[index];
}

std::string Utf8Text::slice(std::size_t start, std::size_t end) const {
    // end may equal the code point count, since offsets_ has one more entry than that, and start
    // <= end keeps start valid. For "aé", slice(1, 2) is substr(1, 2), which is "é".
    if (end < start || end >= offsets_.size()) {
        throw std::out_of_range("code point slice is outside the document");
    }
    return utf8_.substr(offsets_[start], offsets_[end] - offsets_[start]);
}

// Reserves id 0 for the empty string before any other intern call.
StringPool::StringPool() { intern(std::string_view{}); }

StringId StringPool::intern(std::string_view s) {
    if (const auto it = index_.find(s); it != index_.end()) return it->second;
    // Ids stay below kNoIndex so they never collide with the marker for an absent string.
    if (strings_.size() >= kNoIndex) throw std::overflow_error("the document string pool is full");
    const auto id = static_cast<StringId>(strings_.size());
    strings_.emplace_back(s);
    // If indexing throws, the string just added is removed, so strings_ and index_ keep the same
    // entries.
    try {
        index_.emplace(strings_.back(), id);
    } catch (...) {
        strings_.pop_back();
        throw;
    }
    return id;
}

StringId StringPool::intern_optional(const std::optional<std::string>& s) {
    return s ? intern(*s) : kNoIndex;
}

const std::string& StringPool::get(StringId id) const {
    if (id >= strings_.size()) throw std::out_of_range("invalid string pool identifier");
    return strings_[id];
}

std::vector<StringId> StringPool::intern_all(std::span<const std::string> strings) {
    std::vector<StringId> ids;
    ids.reserve(strings.size());
    for (const std::string& s : strings) ids.push_back(intern(s));
    return ids;
}

std::vector<std::string> StringPool::get_all(const std::vector<StringId>& ids) const {
    std::vector<std::string> strings;
    strings.reserve(ids.size());
    for (const StringId id : ids) strings.push_back(get(id));
    return strings;
}

std::optional<std::string> StringPool::optional(StringId id) const {
    if (id == kNoIndex) return std::nullopt;
    return get(id);
}

}  // namespace lintara
