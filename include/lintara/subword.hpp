#pragma once

// What the subword tokenizers (WordPiece, byte-level BPE, XLM-RoBERTa unigram)
// share: the encoding they produce and the strict UTF-8 decoder with byte
// offsets.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lintara/encoder_errors.hpp"

namespace lintara {

// The subword rows of a list of words. The three vectors always have the same
// length.
struct WordPieceEncoding {
    // Vocabulary ids of the subwords, in order.
    std::vector<std::int64_t> input_ids;
    // One entry per subword, always 1.
    std::vector<std::int64_t> attention_mask;
    // For each subword the 0-based index of its word; -1 for the special rows.
    std::vector<std::int64_t> word_ids;
};

// One decoded code point and the bytes it came from.
struct CodePointSpan {
    char32_t code_point;
    std::size_t begin;  // byte offset of its first byte
    std::size_t end;    // byte offset just past its last byte
};

// The code points of `text` with their byte ranges, in order. Rejects
// overlong forms, surrogates and values above U+10FFFF with SubwordError
// "invalid UTF-8 sequence at byte offset N" (a bad continuation byte at its
// own offset, every other fault at the sequence's lead byte).
std::vector<CodePointSpan> decode_utf8_spans(std::string_view text);

}  // namespace lintara
