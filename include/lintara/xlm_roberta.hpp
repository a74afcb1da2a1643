#pragma once

// The XLM-RoBERTa subword tokenizer: texts are normalised through a
// precompiled character map, split at whitespace, each run is marked with
// U+2581 in front and segmented into the pieces of a unigram vocabulary with
// the highest total score.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lintara/subword.hpp"

namespace lintara {

namespace detail {
struct XLMRobertaAccess;
}

class XLMRobertaTokenizer {
public:
    // `vocabulary` and `scores` give each piece (its id is its position) and
    // its score; a piece listed twice keeps its first id. The charsmap is a
    // little-endian uint32 trie size T, T bytes of double-array trie units,
    // then NUL-ended replacement strings; a trie of size 0 leaves texts as
    // they are. Throws SubwordError for vocabulary and score lists that are
    // empty or of different lengths, an unknown_id outside the vocabulary,
    // cls_token or sep_token missing from it, or a malformed charsmap.
    XLMRobertaTokenizer(std::vector<std::string> vocabulary, std::vector<float> scores,
                        const std::vector<std::uint8_t>& precompiled_charsmap,
                        std::int64_t unknown_id, const std::string& cls_token,
                        const std::string& sep_token);
    XLMRobertaTokenizer(XLMRobertaTokenizer&& other) noexcept;
    XLMRobertaTokenizer& operator=(XLMRobertaTokenizer&& other) noexcept;
    XLMRobertaTokenizer(const XLMRobertaTokenizer&) = delete;
    XLMRobertaTokenizer& operator=(const XLMRobertaTokenizer&) = delete;
    ~XLMRobertaTokenizer();

    // The ids of every word in order, between the cls and sep rows when
    // add_special_tokens is set. A word that normalises to nothing or to
    // spaces only adds no row. SubwordError on invalid UTF-8.
    WordPieceEncoding encode(const std::vector<std::string>& words, bool add_special_tokens) const;
    // The ids of the whole text, without special tokens.
    std::vector<std::int64_t> tokenize(const std::string& text) const;
    // The length of the vocabulary list, repeated pieces included.
    std::size_t vocabulary_size() const;
    // The number of texts held by the word cache.
    std::size_t cache_size() const;
    static bool highway_enabled() noexcept { return true; }

    struct Impl;

private:
    friend struct detail::XLMRobertaAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
