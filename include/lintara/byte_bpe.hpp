#pragma once

// The byte-level BPE tokenizer of RoBERTa- and GPT-2-style transformers: text
// is cut into pre-tokens (English contractions, runs of letters, digits,
// other symbols and whitespace, one leading space joining the run after it),
// each byte of a pre-token becomes the id of its byte character, and adjacent
// ids are merged by the ranks of a merge list until no listed pair remains.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lintara/encoder_errors.hpp"
#include "lintara/subword.hpp"

namespace lintara {

namespace detail {
struct ByteBPETokenizerAccess;
}

class ByteBPETokenizer {
public:
    // The id of a token is its position in `vocabulary`; merges are ranked by
    // their position in `merges` (a repeated pair keeps its first rank). Every
    // byte character (the GPT-2 byte-to-Unicode mapping), the three named
    // tokens and each merge's left, right and joined texts must be in the
    // vocabulary. Throws SubwordError otherwise, or for an empty or duplicated
    // vocabulary.
    ByteBPETokenizer(const std::vector<std::string>& vocabulary,
                     const std::vector<std::pair<std::string, std::string>>& merges,
                     const std::string& unknown_token, const std::string& cls_token,
                     const std::string& sep_token, bool add_prefix_space);
    ByteBPETokenizer(ByteBPETokenizer&& other) noexcept;
    ByteBPETokenizer& operator=(ByteBPETokenizer&& other) noexcept;
    ByteBPETokenizer(const ByteBPETokenizer&) = delete;
    ByteBPETokenizer& operator=(const ByteBPETokenizer&) = delete;
    ~ByteBPETokenizer();

    // The ids of each word in order, framed by the cls and sep rows when
    // add_special_tokens is set; an empty word contributes no ids. Throws
    // SubwordError for a word that is not valid UTF-8.
    WordPieceEncoding encode(const std::vector<std::string>& words, bool add_special_tokens) const;
    // The ids of the whole text (cached under the text), without special
    // tokens; empty for an empty text.
    std::vector<std::int64_t> tokenize(const std::string& text) const;

    // The length of the vocabulary list.
    std::size_t vocabulary_size() const;
    // The number of occupied word-cache slots.
    std::size_t cache_size() const;
    static bool highway_enabled() noexcept { return true; }

    struct Impl;

private:
    friend struct detail::ByteBPETokenizerAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
