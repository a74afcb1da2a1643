// The forms in which the front end's plans look words up in their
// vocabularies.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "lintara/unicode.hpp"

namespace lintara::detail {

namespace {

constexpr std::array<std::uint32_t, 5> kQuestionMarks = {0x003F, 0xFF1F, 0xFE16, 0xFE56, 0x2047};
constexpr std::array<std::uint32_t, 5> kExclamationMarks = {0x0021, 0xFF01, 0xFE15, 0xFE57,
                                                            0x203C};

bool is_one_of(std::uint32_t c, const std::array<std::uint32_t, 5>& set) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

}  // namespace

std::string fold_question_exclamation(std::string_view word) {
    const std::vector<std::uint32_t> code_points = decode_utf8(word);
    // Fewer than two code points (an empty word, or a lone "？") come back unchanged, so only runs
    // of marks are folded.
    if (code_points.size() < 2) return std::string(word);
    std::string_view folded;
    // The first code point picks the result: "?!!" folds to "?" and "!?" to "!"; a word starting
    // with anything else returns at once.
    if (is_one_of(code_points.front(), kQuestionMarks)) {
        folded = "?";
    } else if (is_one_of(code_points.front(), kExclamationMarks)) {
        folded = "!";
    } else {
        return std::string(word);
    }
    // The remaining code points may mix both sets, since either kind counts as a mark.
    const bool all_marks = std::all_of(code_points.begin() + 1, code_points.end(), [](auto c) {
        return is_one_of(c, kQuestionMarks) || is_one_of(c, kExclamationMarks);
    });
    return all_marks ? std::string(folded) : std::string(word);
}

std::vector<std::int64_t> character_ids(std::string_view word, const UnitIds& vocab) {
    const std::vector<std::uint32_t> code_points = decode_utf8(word);
    std::vector<std::int64_t> ids;
    ids.reserve(code_points.size());
    std::string character;
    for (std::uint32_t c : code_points) {
        character.clear();
        // Each code point is re-encoded on its own, so the vocabulary is looked up with
        // single-character UTF-8 strings.
        append_utf8(c, character);
        ids.push_back(id_or_unknown(vocab, character));
    }
    return ids;
}

std::string normalize_vocab_word(std::string word, bool lower) {
    if (lower) word = unicode_lower(word);
    // Lowering runs first, so the space test sees the lowered text; a word with no ASCII space
    // returns as is.
    if (word.find(' ') == std::string::npos) return word;
    std::string out;
    out.reserve(word.size() + 8);
    for (char c : word) {
        if (c == ' ') {
            // Each space becomes the two UTF-8 bytes of U+00A0, so "a b" grows from 3 to 4 bytes;
            // bytes of multi-byte characters are copied unchanged.
            out += "\xC2\xA0";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace lintara::detail
