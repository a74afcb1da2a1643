#pragma once

// Internals of the byte-level BPE tokenizer, shared with its tests: the loaded
// vocabulary and merge table, the pre-tokenizer and the merge of one
// pre-token.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "encoders/subword/word_cache.hpp"
#include "lintara/byte_bpe.hpp"
#include "lintara/string_hash.hpp"
#include "lintara/subword.hpp"

namespace lintara {

// A merge rule: its rank (position in the merge list; lower merges first) and
// the id of the joined text.
struct BpeMerge {
    std::uint32_t rank;
    std::int64_t merged_id;
};

// The loaded tokenizer; everything but the cache is written only by the
// constructor.
struct ByteBPETokenizer::Impl {
    // A pre-token: the bytes [begin, end) of the text it was cut from.
    struct ByteRange {
        std::size_t begin;
        std::size_t end;
    };

    Impl(const std::vector<std::string>& vocabulary_list,
         const std::vector<std::pair<std::string, std::string>>& merge_list,
         const std::string& unknown_token, const std::string& cls_token, const std::string& sep_token,
         bool add_prefix_space);

    // The key of the pair (left, right) in `merges`; ids stay below 2^32.
    static std::uint64_t pair_key(std::int64_t left, std::int64_t right) noexcept {
        return (static_cast<std::uint64_t>(left) << 32) | (static_cast<std::uint64_t>(right) & 0xFFFFFFFFu);
    }

    // The cached ids of a whole text.
    std::vector<std::int64_t> tokenize(const std::string& text) const;
    // The ids of a text, computed: the prefix space when asked for, then the
    // merged ids of every pre-token in order; [unknown id] when a non-empty
    // text gave none.
    std::vector<std::int64_t> uncached(const std::string& text) const;
    // The pre-tokens of `text`, in order, covering it without gaps.
    std::vector<ByteRange> pretokenize(std::string_view text) const;
    // The ids of one pre-token's bytes after every merge, appended to `out`.
    void merge(std::string_view piece, std::vector<std::int64_t>& out) const;

    std::unordered_map<std::string, std::size_t, detail::StringHash, std::equal_to<>> vocabulary;
    std::unordered_map<std::uint64_t, BpeMerge> merges;
    std::array<std::int64_t, 256> byte_ids{};
    std::size_t vocabulary_size = 0;
    bool add_prefix_space = false;
    std::int64_t unknown_id = 0;
    std::int64_t cls_id = 0;
    std::int64_t sep_id = 0;
    mutable detail::WordCache cache;
};

namespace detail {

// The character each byte stands for in a byte-level vocabulary (the GPT-2
// byte-to-Unicode mapping): printable Latin-1 bytes stand for themselves, the
// other 68 bytes, in increasing order, for U+0100 to U+0143.
char32_t byte_level_character(unsigned char byte) noexcept;

// The pre-tokens of a decoded text: `spans` are its code points with their
// byte ranges, `text` the bytes they index.
std::vector<ByteBPETokenizer::Impl::ByteRange> byte_level_pretokenize(
    std::string_view text, const std::vector<CodePointSpan>& spans);

// Gives tests access to a tokenizer's internals.
struct ByteBPETokenizerAccess {
    static const ByteBPETokenizer::Impl& impl(const ByteBPETokenizer& tokenizer) { return *tokenizer.impl_; }
};

}  // namespace detail
}  // namespace lintara
