/*
 * Decodes UTF-8 text into its code points, each with the byte range [begin, end) it occupies in
 * the text.
 */
#include "lintara/interrupt.hpp"
#include "lintara/subword.hpp"
#include "lintara/utf8.hpp"

namespace lintara {

std::vector<CodePointSpan> decode_utf8_spans(std::string_view text) {
    std::vector<CodePointSpan> spans;
    if (text.empty()) return spans;
    // A code point takes at least one byte, so this is the most spans there can be.
    spans.reserve(text.size());
    // In pure ASCII each byte is a whole code point, so no decoding is needed.
    if (detail::is_ascii(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            detail::sparse_interruption_point(i + 1, detail::kCharactersPerInterruptionPoint);
            spans.push_back({static_cast<unsigned char>(text[i]), i, i + 1});
        }
        return spans;
    }
    for (std::size_t pos = 0; pos < text.size();) {
        detail::sparse_interruption_point(spans.size() + 1, detail::kCharactersPerInterruptionPoint);
        const std::size_t begin = pos;
        // Moves pos past the code point's bytes; malformed input is reported as a SubwordError.
        const char32_t c = detail::next_code_point<SubwordError>(text, pos);
        spans.push_back({c, begin, pos});
    }
    return spans;
}

}  // namespace lintara
