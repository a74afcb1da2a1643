#pragma once

// The layout of an encoding, the same for every subword tokenizer.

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
template <typename IdsOf>
WordPieceEncoding layout_encoding(const std::vector<std::string>& words, bool add_special_tokens,
                                  std::int64_t cls_id, std::int64_t sep_id, IdsOf&& ids_of) {
    WordPieceEncoding encoding;
    if (add_special_tokens) {
        encoding.input_ids.push_back(cls_id);
        encoding.word_ids.push_back(-1);
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        sparse_interruption_point(i);
        const std::vector<std::int64_t> ids = ids_of(words[i]);
        encoding.input_ids.insert(encoding.input_ids.end(), ids.begin(), ids.end());
        encoding.word_ids.insert(encoding.word_ids.end(), ids.size(), static_cast<std::int64_t>(i));
    }
    if (add_special_tokens) {
        encoding.input_ids.push_back(sep_id);
        encoding.word_ids.push_back(-1);
    }
    encoding.attention_mask.assign(encoding.input_ids.size(), 1);
    return encoding;
}

}  // namespace lintara::detail
