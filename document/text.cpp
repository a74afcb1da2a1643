#include "lintara/text.hpp"

#include <stdexcept>

namespace lintara {

namespace {

[[noreturn]] void invalid_utf8(std::size_t offset) {
    throw std::invalid_argument("invalid UTF-8 sequence at byte offset " + std::to_string(offset));
}

}  // namespace

Utf8Text::Utf8Text(std::string text) : utf8_(std::move(text)) {
    const std::size_t n = utf8_.size();
    offsets_.reserve(n + 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8_.data());
    std::size_t i = 0;
    while (i < n) {
        offsets_.push_back(i);
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t minimum, value;
        if ((b & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, value = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, value = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, value = b & 0x07;
        } else {
            invalid_utf8(i);
        }
        if (length > n - i) invalid_utf8(i);
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char c = bytes[i + k];
            if ((c & 0xC0) != 0x80) invalid_utf8(i + k);
            value = (value << 6) | (c & 0x3F);
        }
        if (value > 0x10FFFF || value < minimum || (value >= 0xD800 && value <= 0xDFFF)) {
            invalid_utf8(i);
        }
        i += length;
    }
    offsets_.push_back(n);
}

std::size_t Utf8Text::byte_offset(std::size_t index) const {
    if (index >= offsets_.size()) throw std::out_of_range("code point index is outside the document");
    return offsets_[index];
}

std::string Utf8Text::slice(std::size_t start, std::size_t end) const {
    if (end < start || end >= offsets_.size()) {
        throw std::out_of_range("code point slice is outside the document");
    }
    return utf8_.substr(offsets_[start], offsets_[end] - offsets_[start]);
}

StringPool::StringPool() { intern(std::string_view{}); }

StringId StringPool::intern(std::string_view s) {
    if (const auto it = index_.find(s); it != index_.end()) return it->second;
    if (strings_.size() >= kNoIndex) throw std::overflow_error("the document string pool is full");
    const auto id = static_cast<StringId>(strings_.size());
    strings_.emplace_back(s);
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

std::optional<std::string> StringPool::optional(StringId id) const {
    if (id == kNoIndex) return std::nullopt;
    return get(id);
}

}  // namespace lintara
