#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lintara/string_hash.hpp"

namespace lintara {

// Identifier of a string in a document's StringPool; 0 is always "".
using StringId = std::uint32_t;

// No index or no value: an absent string id, the ROOT word index, the token
// index of an empty word.
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// Validated UTF-8 text with the byte offset of every code point, so that
// code point offsets map to bytes by a table lookup.
class Utf8Text {
public:
    // Throws std::invalid_argument "invalid UTF-8 sequence at byte offset N".
    explicit Utf8Text(std::string text);

    const std::string& bytes() const noexcept { return utf8_; }
    std::size_t codepoint_count() const noexcept { return offsets_.size() - 1; }

    // Byte offset of code point `index`; `index` may equal the count.
    std::size_t byte_offset(std::size_t index) const;

    // Bytes of the code points [start, end).
    std::string slice(std::size_t start, std::size_t end) const;

private:
    std::string utf8_;
    // Byte offset of every code point, then the byte length.
    std::vector<std::uint64_t> offsets_;
};

// Interned strings of one document, addressed by dense 32-bit ids.
class StringPool {
public:
    StringPool();

    StringId intern(std::string_view s);
    StringId intern_optional(const std::optional<std::string>& s);
    // The ids of a list of strings, interned in order.
    std::vector<StringId> intern_all(std::span<const std::string> strings);

    // Throws std::out_of_range "invalid string pool identifier".
    const std::string& get(StringId id) const;
    std::optional<std::string> optional(StringId id) const;
    // Copies of the strings of a list of ids, in order.
    std::vector<std::string> get_all(const std::vector<StringId>& ids) const;

    std::size_t size() const noexcept { return strings_.size(); }

private:
    // Lets go of a replaced document's pool in steps.
    friend class DocumentStorage;

    std::vector<std::string> strings_;
    // Keys are copies of the pooled strings, so growth of strings_ never
    // invalidates them.
    std::unordered_map<std::string, StringId, detail::StringHash, std::equal_to<>> index_;
};

}  // namespace lintara
