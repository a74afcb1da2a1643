#pragma once

// The layout of an encoding, the same for every subword tokenizer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lintara/interrupt.hpp"
#include "lintara/subword.hpp"

namespace lintara::detail {

// The cls row when add_special_tokens is set, the ids of every word in order
// (each row carrying its word's index), then the sep row; one attention-mask
// 1 per row. `ids_of(word)` gives a word's ids.
//
// The ids are gathered in chunks and laid out once their number is known:
// lists grown one id at a time are copied whole each time they outgrow their
// storage, tens of milliseconds at a time for a text of millions of words.
template <typename IdsOf>
WordPieceEncoding layout_encoding(const std::vector<std::string>& words, bool add_special_tokens,
                                  std::int64_t cls_id, std::int64_t sep_id, IdsOf&& ids_of) {
    constexpr std::size_t kChunkIds = std::size_t{1} << 16;
    std::vector<std::vector<std::int64_t>> chunks;
    std::vector<std::uint32_t> counts;
    counts.reserve(words.size());
    std::size_t total = add_special_tokens ? 2 : 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        sparse_interruption_point(i);
        const std::vector<std::int64_t> ids = ids_of(words[i]);
        if (chunks.empty() || chunks.back().size() + ids.size() > chunks.back().capacity()) {
            chunks.emplace_back().reserve(std::max(kChunkIds, ids.size()));
        }
        chunks.back().insert(chunks.back().end(), ids.begin(), ids.end());
        counts.push_back(static_cast<std::uint32_t>(ids.size()));
        total += ids.size();
    }

    WordPieceEncoding encoding;
    encoding.input_ids.reserve(total);
    encoding.word_ids.reserve(total);
    encoding.attention_mask.reserve(total);
    if (add_special_tokens) {
        encoding.input_ids.push_back(cls_id);
        encoding.word_ids.push_back(-1);
    }
    for (const std::vector<std::int64_t>& chunk : chunks) {
        interruption_point();
        encoding.input_ids.insert(encoding.input_ids.end(), chunk.begin(), chunk.end());
    }
    release_in_steps(chunks);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        sparse_interruption_point(i + 1, kWordsPerInterruptionPoint);
        encoding.word_ids.insert(encoding.word_ids.end(), counts[i], static_cast<std::int64_t>(i));
    }
    if (add_special_tokens) {
        encoding.input_ids.push_back(sep_id);
        encoding.word_ids.push_back(-1);
    }
    for (std::size_t done = 0; done < total; done += kChunkIds) {
        interruption_point();
        encoding.attention_mask.insert(encoding.attention_mask.end(), std::min(kChunkIds, total - done), 1);
    }
    return encoding;
}

}  // namespace lintara::detail
