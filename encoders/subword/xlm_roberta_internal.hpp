#pragma once

// Internals of the XLM-RoBERTa tokenizer, for its tests and benchmark: the
// loaded vocabulary and character map, the normaliser and the segmenter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encoders/subword/word_cache.hpp"
#include "lintara/string_hash.hpp"
#include "lintara/xlm_roberta.hpp"

namespace lintara {

namespace detail {

// The replacement of the shortest prefix of `key` that is a key of the
// double-array trie `units`, read from `replacements` up to the next NUL byte
// (or the end of the area). Each unit holds a label (bits 0 to 7; a unit with
// bit 31 set matches no byte), a leaf flag (bit 8) and an offset (bits 10 to
// 30, shifted left by 8 more when bit 9 is set); a value unit holds a byte
// offset into `replacements` in its low 31 bits. From the root's offset, each
// byte b moves to unit (node xor b), whose label must be b; its offset xor
// its index is the base of the next step, and when it has a leaf the value
// unit stands at that base. A NUL byte, an index past the units or a value
// past the area means no match; so does an empty trie.
std::optional<std::string_view> charsmap_lookup(std::span<const std::uint32_t> units,
                                                std::string_view replacements,
                                                std::string_view key) noexcept;

// The pieces of a vocabulary as a byte trie, for finding every piece that
// starts at one place of a text in one walk. The trie is laid out as a double
// array: the child of the node in slot n by byte b stands in slot
// base[n] + b, and belongs to n when check of that slot is n. The root is
// slot 0.
class PieceTrie {
public:
    static constexpr std::int64_t kNoPiece = -1;
    static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

    PieceTrie() = default;
    // `pieces` maps each distinct piece to its id.
    explicit PieceTrie(const std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>& pieces);

    // The node reached from `node` by `byte`, or kNoNode.
    std::uint32_t child(std::uint32_t node, unsigned char byte) const noexcept {
        const std::size_t slot = static_cast<std::size_t>(base_[node]) + byte;
        return slot < check_.size() && check_[slot] == node ? static_cast<std::uint32_t>(slot) : kNoNode;
    }
    // The id of the piece that ends at `node`, or kNoPiece.
    std::int64_t piece(std::uint32_t node) const noexcept { return piece_[node]; }

private:
    std::vector<std::uint32_t> base_;
    std::vector<std::uint32_t> check_;  // the parent's slot; kNoNode for the root and free slots
    std::vector<std::int64_t> piece_;
};

}  // namespace detail

struct XLMRobertaTokenizer::Impl {
    Impl(std::vector<std::string> vocabulary, std::vector<float> scores,
         const std::vector<std::uint8_t>& precompiled_charsmap, std::int64_t unknown_id,
         const std::string& cls_token, const std::string& sep_token);

    // The cached ids of a whole text.
    std::vector<std::int64_t> tokenize(const std::string& text);
    // The text through the character map, cluster by cluster.
    std::string normalize(std::string_view text) const;
    // The best-scoring pieces of one marked run.
    std::vector<std::int64_t> segment(std::string_view piece) const;

    // The replacement the character map gives `key`, if any.
    std::optional<std::string_view> lookup(std::string_view key) const noexcept {
        return detail::charsmap_lookup(trie, normalized_strings, key);
    }
    // normalize, split at spaces, each run marked and segmented.
    std::vector<std::int64_t> uncached(const std::string& text) const;
    // The search state of segment_into, kept between the runs of one text.
    struct Lattice {
        std::vector<float> best;
        std::vector<std::size_t> from;
        std::vector<std::int64_t> id;
    };
    // segment() over the code-point boundaries of `piece` (byte offsets, the
    // first 0 and the last piece.size()), appending to `ids`.
    void segment_into(std::string_view piece, std::span<const std::size_t> boundaries, Lattice& lattice,
                      std::vector<std::int64_t>& ids) const;

    std::vector<std::string> vocabulary;
    std::vector<float> scores;
    std::unordered_map<std::string, std::int64_t, detail::StringHash, std::equal_to<>> piece_map;
    std::vector<std::uint32_t> trie;
    std::string normalized_strings;
    std::int64_t unknown_id = 0;
    std::int64_t cls_id = 0;
    std::int64_t sep_id = 0;
    // The keys of the piece map, searched by the segmentation; its depth is
    // the longest piece, which bounds every search.
    detail::PieceTrie piece_trie;
    detail::WordCache cache;
};

namespace detail {

struct XLMRobertaAccess {
    static XLMRobertaTokenizer::Impl& impl(const XLMRobertaTokenizer& tokenizer) {
        return *tokenizer.impl_;
    }
};

}  // namespace detail
}  // namespace lintara
