#pragma once

// The WordPiece tokenizer of BERT-style transformers: words are optionally
// lower-cased and stripped of accents, cleaned of control and unassigned
// characters, split at whitespace, punctuation and CJK ideographs, and each
// piece is matched greedily, longest prefix first, against the vocabulary.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lintara/encoder_errors.hpp"
#include "lintara/subword.hpp"

namespace lintara {

class WordPieceTokenizer {
public:
    // The id of a token is its position in `vocabulary`. Throws WordPieceError
    // for an empty vocabulary, a maximum of 0, a duplicate token, or an
    // unknown, cls or sep token missing from the vocabulary.
    WordPieceTokenizer(std::vector<std::string> vocabulary, bool lowercase, bool strip_accents,
                       std::string unknown_token, std::string cls_token, std::string sep_token,
                       std::string continuing_subword_prefix, std::size_t max_input_characters_per_word);
    WordPieceTokenizer(WordPieceTokenizer&& other) noexcept;
    WordPieceTokenizer& operator=(WordPieceTokenizer&& other) noexcept;
    WordPieceTokenizer(const WordPieceTokenizer&) = delete;
    WordPieceTokenizer& operator=(const WordPieceTokenizer&) = delete;
    ~WordPieceTokenizer();

    // The subword ids of every word (each word gives at least one), between
    // the cls and sep rows when add_special_tokens is set. Invalid UTF-8 in a
    // word throws WordPieceError, or std::invalid_argument when the word is
    // lower-cased through the Unicode tables.
    WordPieceEncoding encode(const std::vector<std::string>& words, bool add_special_tokens) const;
    std::size_t vocabulary_size() const;
    // The number of words held in the word cache.
    std::size_t cache_size() const;
    static bool highway_enabled() noexcept { return true; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
