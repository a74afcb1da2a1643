#pragma once

// Column helpers shared by building and the annotation operations.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lintara/storage.hpp"

namespace lintara::detail {

inline std::int8_t flag_byte(const std::optional<bool>& value) noexcept {
    return value ? static_cast<std::int8_t>(*value ? 1 : 0) : std::int8_t{-1};
}

inline std::optional<bool> flag_value(std::int8_t byte) noexcept {
    if (byte < 0) return std::nullopt;
    return byte != 0;
}

// True when [start, end) is a present range of code points inside a text of
// `count` code points; negative values compare as large unsigned numbers.
inline bool offsets_inside(std::int32_t start, std::int32_t end, std::size_t count) noexcept {
    if (start == -1 || end == -1) return false;
    const auto s = static_cast<std::uint32_t>(start);
    const auto e = static_cast<std::uint32_t>(end);
    return s <= e && e <= count;
}

// A word's strings, pooled.
struct PooledWord {
    StringId text, lemma, upos, xpos, feats, deprel, deps, misc;
    std::vector<StringId> morphemes;
};
PooledWord pool_word(StringPool& pool, const WordInput& word);

// Appends one word row to every word column, its strings pooled (the
// morphemes are moved out of `pooled`). Allocates only where a column is at
// its capacity: after reserve_word_rows for the rows to come, never.
void push_word_row(DocumentStorage& storage, std::uint32_t sentence, std::uint32_t token,
                   std::int32_t empty_index, const WordInput& word, std::int32_t start_char,
                   std::int32_t end_char, PooledWord& pooled);
void reserve_word_rows(DocumentStorage& storage, std::size_t rows);

// Throws std::invalid_argument unless `word` can be an empty word.
void check_empty_word(const WordInput& word);

// Appends one word row to every word column. Strings are interned before the
// first column grows; if appending fails, the word columns are cut back, so
// the storage is unchanged apart from pooled strings.
std::uint32_t append_word_row(DocumentStorage& storage, std::uint32_t sentence,
                              std::uint32_t token, std::int32_t empty_index,
                              const WordInput& word, std::int32_t start_char,
                              std::int32_t end_char);

// Cuts every word column back to `rows` rows.
void truncate_word_rows(DocumentStorage& storage, std::size_t rows);

}  // namespace lintara::detail
