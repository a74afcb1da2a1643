#include <algorithm>
#include <functional>
#include <limits>

#include "encoders/subword/byte_bpe_internal.hpp"
#include "encoders/subword/encoding.hpp"
#include "encoders/subword/unicode_tables.hpp"
#include "lintara/unicode.hpp"

namespace lintara {

namespace {

namespace tables = detail::subword;

using ByteRange = ByteBPETokenizer::Impl::ByteRange;

[[noreturn]] void throw_missing(const std::string& token) {
    throw SubwordError("byte-level BPE vocabulary is missing token: " + token);
}

// The pre-tokenizer's classes. Marks count as letters, so a letter keeps its
// combining marks.
enum class CharClass : std::uint8_t { letter, number, space, other };

constexpr std::array<CharClass, 128> make_ascii_classes() {
    std::array<CharClass, 128> classes{};
    for (std::size_t c = 0; c < 128; ++c) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            classes[c] = CharClass::letter;
        } else if (c >= '0' && c <= '9') {
            classes[c] = CharClass::number;
        } else if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
            classes[c] = CharClass::space;
        } else {
            classes[c] = CharClass::other;
        }
    }
    return classes;
}

constexpr std::array<CharClass, 128> kAsciiClasses = make_ascii_classes();

CharClass char_class(char32_t c) noexcept {
    if (c < 128) return kAsciiClasses[c];
    if (detail::in_ranges(tables::kLetterRanges, c) || detail::in_ranges(tables::kMarkRanges, c)) {
        return CharClass::letter;
    }
    if (detail::in_ranges(tables::kNumberRanges, c)) return CharClass::number;
    if (detail::in_ranges(tables::kWhitespaceRanges, c)) return CharClass::space;
    return CharClass::other;
}

// The contraction suffixes that follow an apostrophe, in the order tried.
constexpr std::string_view kContractions[] = {"s", "t", "re", "ve", "m", "ll", "d"};

// A symbol of a pre-token being merged: its id and its neighbours in the
// list of live symbols (`next` is the pre-token's length at the end). A symbol
// absorbed by its left neighbour has the id -1.
struct Symbol {
    std::int64_t id;
    std::size_t prev;
    std::size_t next;
};

// A pair of adjacent symbols that a rule merges, as it was when found: the
// position of its left symbol, the pair's key and the rule. Stale once either
// symbol has changed.
struct Candidate {
    std::uint32_t rank;
    std::size_t left;
    std::uint64_t key;
    std::int64_t merged_id;

    // Lowest rank first, then leftmost; the heap's top is the greatest.
    friend bool operator>(const Candidate& a, const Candidate& b) noexcept {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

}  // namespace

namespace detail {

char32_t byte_level_character(unsigned char byte) noexcept {
    const auto stands_for_itself = [](unsigned b) {
        return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    };
    if (stands_for_itself(byte)) return byte;
    char32_t shifted = 0x100;
    for (unsigned b = 0; b < byte; ++b) {
        if (!stands_for_itself(b)) ++shifted;
    }
    return shifted;
}

std::vector<ByteRange> byte_level_pretokenize(std::string_view text,
                                              const std::vector<CodePointSpan>& spans) {
    std::vector<ByteRange> pieces;
    const std::size_t n = spans.size();
    std::size_t i = 0;
    InterruptionPacer pace(kCharactersPerInterruptionPoint);
    while (i < n) {
        const std::size_t first = i;
        if (spans[i].code_point == U'\'' && i + 1 < n) {
            const std::string_view rest = text.substr(spans[i].end);
            const auto suffix = std::find_if(std::begin(kContractions), std::end(kContractions),
                                             [&](std::string_view s) { return rest.starts_with(s); });
            if (suffix != std::end(kContractions)) {
                reserve_in_steps(pieces, pieces.size() + 1);
                pieces.push_back({spans[i].begin, spans[i].end + suffix->size()});
                i += 1 + suffix->size();  // the suffixes are ASCII: one code point per byte
                continue;
            }
        }
        // One space joins the run that follows it, unless that run is
        // whitespace itself.
        const std::size_t start = i;
        const bool joining_space = spans[i].code_point == U' ' && i + 1 < n &&
                                   char_class(spans[i + 1].code_point) != CharClass::space;
        if (joining_space) ++i;
        const CharClass run_class = char_class(spans[i].code_point);
        ++i;
        while (i < n && char_class(spans[i].code_point) == run_class) {
            ++i;
            sparse_interruption_point(i, kCharactersPerInterruptionPoint);
        }
        reserve_in_steps(pieces, pieces.size() + 1);
        pieces.push_back({spans[start].begin, spans[i - 1].end});
        pace.add(static_cast<std::int64_t>(i - first));
    }
    return pieces;
}

}  // namespace detail

ByteBPETokenizer::Impl::Impl(const std::vector<std::string>& vocabulary_list,
                             const std::vector<std::pair<std::string, std::string>>& merge_list,
                             const std::string& unknown_token, const std::string& cls_token,
                             const std::string& sep_token, bool add_prefix_space)
    : vocabulary_size(vocabulary_list.size()), add_prefix_space(add_prefix_space) {
    if (vocabulary_list.empty()) throw SubwordError("byte-level BPE vocabulary cannot be empty");
    vocabulary.reserve(vocabulary_list.size());
    for (std::size_t id = 0; id < vocabulary_list.size(); ++id) {
        if (!vocabulary.emplace(vocabulary_list[id], id).second) {
            throw SubwordError("byte-level BPE vocabulary contains a duplicate token");
        }
    }
    const auto id_of = [&](const std::string& token) -> std::int64_t {
        const auto it = vocabulary.find(token);
        if (it == vocabulary.end()) throw_missing(token);
        return static_cast<std::int64_t>(it->second);
    };
    unknown_id = id_of(unknown_token);
    cls_id = id_of(cls_token);
    sep_id = id_of(sep_token);
    for (unsigned byte = 0; byte < 256; ++byte) {
        std::string character;
        append_utf8(detail::byte_level_character(static_cast<unsigned char>(byte)), character);
        byte_ids[byte] = id_of(character);
    }
    merges.reserve(merge_list.size());
    for (std::size_t rank = 0; rank < merge_list.size(); ++rank) {
        const auto& [left, right] = merge_list[rank];
        const std::int64_t left_id = id_of(left);
        const std::int64_t right_id = id_of(right);
        const std::int64_t merged_id = id_of(left + right);
        merges.emplace(pair_key(left_id, right_id), BpeMerge{static_cast<std::uint32_t>(rank), merged_id});
    }
}

std::vector<std::int64_t> ByteBPETokenizer::Impl::tokenize(const std::string& text) const {
    return cache.get(text, [this](const std::string& t) { return uncached(t); });
}

std::vector<std::int64_t> ByteBPETokenizer::Impl::uncached(const std::string& text) const {
    std::vector<std::int64_t> ids;
    if (text.empty()) return ids;
    // Decoded before the space is put in front, so that an error names the
    // offset in the caller's text.
    std::vector<CodePointSpan> spans = decode_utf8_spans(text);
    std::string prefixed;
    std::string_view bytes = text;
    if (add_prefix_space && char_class(spans.front().code_point) != CharClass::space) {
        prefixed.reserve(text.size() + 1);
        prefixed.push_back(' ');
        prefixed += text;
        bytes = prefixed;
        std::vector<CodePointSpan> shifted;
        shifted.reserve(spans.size() + 1);
        shifted.push_back(CodePointSpan{U' ', 0, 1});
        for (std::size_t i = 0; i < spans.size(); ++i) {
            detail::sparse_interruption_point(i + 1, detail::kCharactersPerInterruptionPoint);
            shifted.push_back(CodePointSpan{spans[i].code_point, spans[i].begin + 1, spans[i].end + 1});
        }
        detail::release_in_steps(spans);
        spans = std::move(shifted);
    }
    std::vector<ByteRange> pieces = detail::byte_level_pretokenize(bytes, spans);
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        pace.add(static_cast<std::int64_t>(pieces[i].end - pieces[i].begin) + 1);
        // At most one id per byte.
        detail::reserve_in_steps(ids, ids.size() + (pieces[i].end - pieces[i].begin));
        merge(bytes.substr(pieces[i].begin, pieces[i].end - pieces[i].begin), ids);
    }
    if (ids.empty()) ids.push_back(unknown_id);
    // A long text's code points and pieces take hundreds of megabytes.
    detail::release_in_steps(pieces);
    detail::release_in_steps(spans);
    return ids;
}

std::vector<ByteRange> ByteBPETokenizer::Impl::pretokenize(std::string_view text) const {
    return detail::byte_level_pretokenize(text, decode_utf8_spans(text));
}

// Applies the lowest-ranked rule present, merging every non-overlapping
// occurrence of its pair from left to right, and repeats until no rule
// applies. Rather than rescanning the piece for every rule applied (quadratic
// in its length), the pairs that a rule merges wait in a heap ordered by
// (rank, position): the occurrences of one rule come out left to right, those
// that an earlier merge of the same pass overlapped are stale and skipped,
// and pairs that a merge creates join the heap only once the pass of its rule
// is done, so even a rule of lower rank waits for that pass to finish.
// O(m log m) for m bytes.
void ByteBPETokenizer::Impl::merge(std::string_view piece, std::vector<std::int64_t>& out) const {
    const std::size_t m = piece.size();
    const auto byte_id = [&](std::size_t k) { return byte_ids[static_cast<unsigned char>(piece[k])]; };
    if (m == 1) {
        out.push_back(byte_id(0));
        return;
    }
    if (m == 0) return;

    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<Symbol> symbols(m);
    for (std::size_t k = 0; k < m; ++k) symbols[k] = {byte_id(k), k == 0 ? kNone : k - 1, k + 1};
    // A long piece's pairs are looked up between interruption points (a
    // lookup takes some tens of nanoseconds).

    std::vector<Candidate> heap;
    heap.reserve(m);
    const auto find_rule = [&](std::size_t left, std::vector<Candidate>& into) {
        const std::size_t right = symbols[left].next;
        if (right == m) return;
        const std::uint64_t key = pair_key(symbols[left].id, symbols[right].id);
        const auto it = merges.find(key);
        if (it != merges.end()) into.push_back({it->second.rank, left, key, it->second.merged_id});
    };
    for (std::size_t k = 0; k + 1 < m; ++k) {
        detail::sparse_interruption_point(k + 1, detail::kWordsPerInterruptionPoint);
        find_rule(k, heap);
    }
    std::make_heap(heap.begin(), heap.end(), std::greater<>{});

    std::vector<Candidate> created;
    std::uint64_t popped = 0;
    while (!heap.empty()) {
        const std::uint32_t rank = heap.front().rank;
        while (!heap.empty() && heap.front().rank == rank) {
            detail::sparse_interruption_point(++popped, detail::kWordsPerInterruptionPoint);
            std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
            const Candidate candidate = heap.back();
            heap.pop_back();
            Symbol& left = symbols[candidate.left];
            // Ids only grow longer as they merge, so a pair whose ids still
            // form the key is the very pair that was found.
            if (left.id < 0 || left.next == m || pair_key(left.id, symbols[left.next].id) != candidate.key) {
                continue;
            }
            Symbol& right = symbols[left.next];
            left.id = candidate.merged_id;
            left.next = right.next;
            if (right.next != m) symbols[right.next].prev = candidate.left;
            right.id = -1;
            if (left.prev != kNone) find_rule(left.prev, created);
            find_rule(candidate.left, created);
        }
        for (const Candidate& candidate : created) {
            heap.push_back(candidate);
            std::push_heap(heap.begin(), heap.end(), std::greater<>{});
        }
        created.clear();
    }
    for (std::size_t k = 0; k != m; k = symbols[k].next) out.push_back(symbols[k].id);
}

ByteBPETokenizer::ByteBPETokenizer(const std::vector<std::string>& vocabulary,
                                   const std::vector<std::pair<std::string, std::string>>& merges,
                                   const std::string& unknown_token, const std::string& cls_token,
                                   const std::string& sep_token, bool add_prefix_space)
    : impl_(std::make_unique<Impl>(vocabulary, merges, unknown_token, cls_token, sep_token,
                                   add_prefix_space)) {}

ByteBPETokenizer::ByteBPETokenizer(ByteBPETokenizer&& other) noexcept = default;
ByteBPETokenizer& ByteBPETokenizer::operator=(ByteBPETokenizer&& other) noexcept = default;
ByteBPETokenizer::~ByteBPETokenizer() = default;

WordPieceEncoding ByteBPETokenizer::encode(const std::vector<std::string>& words,
                                           bool add_special_tokens) const {
    return detail::layout_encoding(words, add_special_tokens, impl_->cls_id, impl_->sep_id,
                                   [this](const std::string& word) { return impl_->tokenize(word); });
}

std::vector<std::int64_t> ByteBPETokenizer::tokenize(const std::string& text) const {
    return impl_->tokenize(text);
}

std::size_t ByteBPETokenizer::vocabulary_size() const { return impl_->vocabulary_size; }

std::size_t ByteBPETokenizer::cache_size() const { return impl_->cache.size(); }

}  // namespace lintara
