#include <cstring>

#include "lintara/subword.hpp"
#include "lintara/utf8.hpp"

namespace lintara {

namespace {

// Whether any byte of [begin, end) has its top bit set, sixteen bytes at a
// time, then the tail one by one.
bool has_non_ascii(const char* begin, const char* end) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const char* p = begin;
    for (; end - p >= 16; p += 16) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if ((a | b) & kHighBits) return true;
    }
    for (; p < end; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return true;
    }
    return false;
}

}  // namespace

std::vector<CodePointSpan> decode_utf8_spans(std::string_view text) {
    std::vector<CodePointSpan> spans;
    if (text.empty()) return spans;
    spans.reserve(text.size());
    if (!has_non_ascii(text.data(), text.data() + text.size())) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            spans.push_back({static_cast<unsigned char>(text[i]), i, i + 1});
        }
        return spans;
    }
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t begin = pos;
        const char32_t c = detail::next_code_point<SubwordError>(text, pos);
        spans.push_back({c, begin, pos});
    }
    return spans;
}

}  // namespace lintara
