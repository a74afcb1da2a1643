// Text units and paragraphs: the strict UTF-8 split of a text into code points
// and the split of a document text into normalised paragraphs.

#include <stdexcept>

#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"
#include "models/tokenizer/tokenizer_impl.hpp"

namespace lintara::detail {
namespace {

constexpr std::uint32_t kLineFeed = 0x0A;
constexpr std::uint32_t kSpace = 0x20;

// Whitespace that breaks paragraphs and becomes a space: the whitespace of
// unicode_is_space and every C1 control.
bool is_break_space(std::uint32_t c) noexcept {
    // C1 controls count as break spaces even where unicode_is_space leaves them out. So they can
    // sit between the two line feeds of a paragraph break, and inside a paragraph they become a
    // plain space.
    return (c >= 0x80 && c <= 0x9F) || unicode_is_space(c);
}

// Whitespace trimmed from the end of a paragraph.
bool is_trailing_space(std::uint32_t c) noexcept { return unicode_is_space(c); }

}  // namespace

std::vector<TextUnit> decode_units(std::string_view text) {
    std::vector<TextUnit> units;
    // Every code point takes at least one byte, so the text's byte count is an upper bound on the
    // number of units and the vector never reallocates.
    units.reserve(text.size());
    std::size_t pos = 0;
    try {
        while (pos < text.size()) {
            // units.size() + 1 counts the unit about to be decoded, so the interruption check runs
            // once every kCharactersPerInterruptionPoint units.
            sparse_interruption_point(units.size() + 1, kCharactersPerInterruptionPoint);
            const std::size_t begin = pos;
            // next_code_point moves pos past one sequence, so begin..pos holds exactly that unit's
            // bytes. The index is units.size() before the push, which is the unit's own position.
            const std::uint32_t cp = next_code_point(text, pos);
            units.push_back(TextUnit{std::string(text.substr(begin, pos - begin)), cp,
                                     static_cast<std::uint32_t>(units.size())});
        }
    } catch (const std::invalid_argument& error) {
        // The decoder's invalid_argument keeps its message but becomes the tokenizer's error type.
        throw TokenizerModelError(error.what());
    }
    return units;
}

std::vector<Paragraph> split_paragraphs(std::string_view text, bool skip_newline) {
    std::vector<TextUnit> units = decode_units(text);
    const std::size_t n = units.size();

    // Half-open [begin, end) unit ranges, one per paragraph, before trimming and space collapsing.
    std::vector<std::pair<std::size_t, std::size_t>> candidates;
    std::size_t start = 0;
    std::size_t i = 0;
    InterruptionPacer pace(kCharactersPerInterruptionPoint);
    while (i < n) {
        pace.add(1);
        if (units[i].code_point != kLineFeed) {
            ++i;
            continue;
        }
        // Scans past a run of line feeds and break spaces, remembering the last feed. Example:
        // "a\n \nb" at i = 1 finds a feed at 3, records [0, 1) and resumes at 4 ('b').
        std::size_t last_feed = i;
        bool another_feed = false;
        for (std::size_t j = i + 1; j < n; ++j) {
            const std::uint32_t c = units[j].code_point;
            if (c == kLineFeed) {
                last_feed = j;
                another_feed = true;
            } else if (!is_break_space(c)) {
                break;
            }
        }
        if (another_feed) {
            candidates.emplace_back(start, i);
            start = last_feed + 1;
            i = start;
        } else {
            // A lone line feed does not break the paragraph; it stays in the range.
            ++i;
        }
    }
    // The last range runs to the end. An empty text gives [0, 0), which yields no paragraph.
    candidates.emplace_back(start, n);

    std::vector<Paragraph> paragraphs;
    // Trimming uses is_trailing_space, which unlike is_break_space leaves C1 controls in place.
    for (auto [begin, end] : candidates) {
        while (end > begin && is_trailing_space(units[end - 1].code_point)) --end;
        Paragraph paragraph;
        paragraph.reserve(end - begin);
        for (std::size_t k = begin; k < end; ++k) {
            sparse_interruption_point(k + 1, kCharactersPerInterruptionPoint);
            TextUnit& unit = units[k];
            // With skip_newline, line feeds are dropped before normalisation, so they never turn
            // into spaces.
            if (skip_newline && unit.code_point == kLineFeed) continue;
            // The replaced unit keeps its index, so offsets still point into the original text.
            if (is_break_space(unit.code_point)) {
                unit.bytes.assign(1, ' ');
                unit.code_point = kSpace;
            }
            // Only a space that follows a space is dropped, so a run keeps its first unit's index.
            // A leading space passes because the paragraph is still empty.
            if (unit.code_point == kSpace && !paragraph.empty() &&
                paragraph.back().code_point == kSpace) {
                continue;
            }
            paragraph.push_back(std::move(unit));
        }
        // A range left empty by trimming or skipping adds no paragraph, so no paragraph is ever
        // empty.
        if (!paragraph.empty()) paragraphs.push_back(std::move(paragraph));
    }
    release_in_steps(units);
    return paragraphs;
}

std::string paragraph_text(const Paragraph& paragraph) {
    // Summing the sizes first lets the string be reserved once.
    std::size_t size = 0;
    for (const TextUnit& unit : paragraph) size += unit.bytes.size();
    std::string text;
    text.reserve(size);
    for (std::size_t t = 0; t < paragraph.size(); ++t) {
        sparse_interruption_point(t + 1, kCharactersPerInterruptionPoint);
        text += paragraph[t].bytes;
    }
    return text;
}

}  // namespace lintara::detail
