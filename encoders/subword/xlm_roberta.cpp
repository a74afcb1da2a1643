#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "encoders/subword/encoding.hpp"
#include "encoders/subword/unicode_tables.hpp"
#include "encoders/subword/xlm_roberta_internal.hpp"
#include "lintara/utf8.hpp"

namespace lintara {

namespace {

// U+2581, the mark put in front of every run of non-space code points.
constexpr std::string_view kWordMark = "\xE2\x96\x81";
// Clusters up to this many bytes are looked up whole before code point by
// code point.
constexpr std::size_t kWholeClusterBytes = 5;

bool is_space(char32_t c) noexcept {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return detail::in_ranges(detail::subword::kWhitespaceRanges, c);
}

// Whether `next` belongs to the cluster whose last code point is `last`: a
// combining mark, anything after a zero-width joiner, and the emoji
// presentation selector.
bool joins_cluster(char32_t last, char32_t next) noexcept {
    if (last == 0x200D || next == 0xFE0F) return true;
    return next >= 0x300 && detail::in_ranges(detail::subword::kMarkRanges, next);
}

// The code point at byte `pos` of `text` (pos < text.size()), with `end` set
// past it. SubwordError for invalid UTF-8, at the offset in `text`.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& end) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    end = pos + 1;
    if (byte < 0x80) return byte;
    end = pos;
    return detail::next_code_point<SubwordError>(text, end);
}

std::uint32_t read_le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Fields of a double-array trie unit.
constexpr std::uint32_t unit_label(std::uint32_t unit) noexcept { return unit & 0x800000FFu; }
constexpr bool unit_has_leaf(std::uint32_t unit) noexcept { return (unit >> 8) & 1u; }
constexpr std::uint32_t unit_offset(std::uint32_t unit) noexcept {
    return (unit >> 10) << ((unit & (1u << 9)) >> 6);
}
constexpr std::uint32_t unit_value(std::uint32_t unit) noexcept { return unit & 0x7FFFFFFFu; }

}  // namespace

namespace detail {

std::optional<std::string_view> charsmap_lookup(std::span<const std::uint32_t> units,
                                                std::string_view replacements,
                                                std::string_view key) noexcept {
    if (units.empty()) return std::nullopt;
    std::size_t node = unit_offset(units[0]);
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) return std::nullopt;
        node ^= byte;
        if (node >= units.size()) return std::nullopt;
        const std::uint32_t unit = units[node];
        if (unit_label(unit) != byte) return std::nullopt;
        node ^= unit_offset(unit);
        if (unit_has_leaf(unit)) {
            if (node >= units.size()) return std::nullopt;
            const std::size_t value = unit_value(units[node]);
            if (value >= replacements.size()) return std::nullopt;
            const std::string_view rest = replacements.substr(value);
            return rest.substr(0, rest.find('\0'));
        }
    }
    return std::nullopt;
}

PieceTrie::PieceTrie(const std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>& pieces) {
    std::vector<std::pair<std::string_view, std::int64_t>> sorted(pieces.begin(), pieces.end());
    std::sort(sorted.begin(), sorted.end());  // bytes compare unsigned

    // The trie, breadth first: each pending node covers the sorted pieces
    // [first, last) that share its prefix of `depth` bytes and gets its
    // children's slots in one place, once its own slot is known.
    struct Pending {
        std::uint32_t slot, first, last, depth;
    };
    std::vector<Pending> pending{{0, 0, static_cast<std::uint32_t>(sorted.size()), 0}};
    base_.assign(1, 0);
    check_.assign(1, kNoNode);
    piece_.assign(1, kNoPiece);
    std::vector<bool> used(1, true);
    std::size_t search_from = 1;
    std::vector<std::pair<unsigned char, std::uint32_t>> children;  // byte, first piece
    for (std::size_t q = 0; q < pending.size(); ++q) {
        auto [slot, first, last, depth] = pending[q];
        if (first < last && sorted[first].first.size() == depth) piece_[slot] = sorted[first++].second;
        if (first == last) continue;
        children.clear();
        for (std::uint32_t i = first; i < last; ++i) {
            const auto byte = static_cast<unsigned char>(sorted[i].first[depth]);
            if (children.empty() || children.back().first != byte) children.emplace_back(byte, i);
        }
        // A base whose slots for these bytes are all free, searched from the
        // first free slot past the part of the array found nearly full.
        std::size_t base = 0, scanned = 0, used_seen = 0;
        bool first_free_seen = false;
        for (std::size_t candidate = std::max<std::size_t>(search_from, children.front().first);; ++candidate) {
            if (used.size() < candidate + 257) {
                used.resize(candidate + 257, false);
                base_.resize(used.size(), 0);
                check_.resize(used.size(), kNoNode);
                piece_.resize(used.size(), kNoPiece);
            }
            ++scanned;
            if (used[candidate]) {
                ++used_seen;
                continue;
            }
            if (!first_free_seen) search_from = candidate, first_free_seen = true;
            base = candidate - children.front().first;
            if (std::all_of(children.begin(), children.end(), [&](const auto& c) { return !used[base + c.first]; })) {
                break;
            }
        }
        if (used_seen * 20 >= scanned * 19) search_from = base + children.front().first;
        base_[slot] = static_cast<std::uint32_t>(base);
        for (std::size_t k = 0; k < children.size(); ++k) {
            const auto child = static_cast<std::uint32_t>(base + children[k].first);
            used[child] = true;
            check_[child] = slot;
            const std::uint32_t end = k + 1 < children.size() ? children[k + 1].second : last;
            pending.push_back({child, children[k].second, end, depth + 1});
        }
    }
    std::size_t size = used.size();
    while (size > 1 && !used[size - 1]) --size;
    base_.resize(size);
    check_.resize(size);
    piece_.resize(size);
}

}  // namespace detail

XLMRobertaTokenizer::Impl::Impl(std::vector<std::string> vocabulary_in, std::vector<float> scores_in,
                                const std::vector<std::uint8_t>& precompiled_charsmap,
                                std::int64_t unknown_id_in, const std::string& cls_token,
                                const std::string& sep_token)
    : vocabulary(std::move(vocabulary_in)), scores(std::move(scores_in)), unknown_id(unknown_id_in) {
    if (vocabulary.empty() || vocabulary.size() != scores.size()) {
        throw SubwordError("XLM-R vocabulary and score arrays must be nonempty and equal");
    }
    if (unknown_id < 0 || static_cast<std::uint64_t>(unknown_id) >= vocabulary.size()) {
        throw SubwordError("XLM-R unknown id is out of range");
    }
    piece_map.reserve(vocabulary.size());
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        piece_map.try_emplace(vocabulary[i], static_cast<std::int64_t>(i));
    }
    const auto id_of = [&](const std::string& token) {
        const auto it = piece_map.find(token);
        if (it == piece_map.end()) throw SubwordError("XLM-R vocabulary is missing token: " + token);
        return it->second;
    };
    cls_id = id_of(cls_token);
    sep_id = id_of(sep_token);
    piece_trie = detail::PieceTrie(piece_map);

    if (precompiled_charsmap.size() < 4) throw SubwordError("XLM-R precompiled charsmap is truncated");
    // In 64 bits: a trie size near 2^32 must not wrap around past the check.
    const std::uint64_t trie_bytes = read_le32(precompiled_charsmap.data());
    if (trie_bytes % 4 != 0 || 4 + trie_bytes > precompiled_charsmap.size()) {
        throw SubwordError("XLM-R precompiled charsmap has invalid trie");
    }
    trie.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < trie.size(); ++i) {
        trie[i] = read_le32(precompiled_charsmap.data() + 4 + 4 * i);
    }
    normalized_strings.assign(precompiled_charsmap.begin() + static_cast<std::ptrdiff_t>(4 + trie_bytes),
                              precompiled_charsmap.end());
}

std::vector<std::int64_t> XLMRobertaTokenizer::Impl::tokenize(const std::string& text) {
    return cache.get(text, [this](const std::string& t) { return uncached(t); });
}

std::string XLMRobertaTokenizer::Impl::normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    const auto append_code_point = [&](std::size_t begin, std::size_t end) {
        const std::string_view bytes = text.substr(begin, end - begin);
        const std::optional<std::string_view> replacement = lookup(bytes);
        out += replacement ? *replacement : bytes;
    };
    // Decoded one code point ahead: `next` is the code point at `pos`, which
    // ends at `next_end`.
    std::size_t pos = 0, next_end = 0;
    char32_t next = text.empty() ? 0 : decode_at(text, 0, next_end);
    const auto advance = [&] {
        pos = next_end;
        if (pos < text.size()) next = decode_at(text, pos, next_end);
    };
    std::vector<std::size_t> ends;  // where the code points of a cluster end
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    while (pos < text.size()) {
        pace.add(1);
        const std::size_t begin = pos;
        char32_t last = next;
        ends.assign(1, next_end);
        advance();
        if (last == 0x0D && pos < text.size() && next == 0x0A) {
            ends.push_back(next_end);
            advance();
        } else {
            while (pos < text.size() && joins_cluster(last, next)) {
                ends.push_back(next_end);
                last = next;
                advance();
            }
        }
        if (ends.size() == 1) {
            append_code_point(begin, pos);
            continue;
        }
        // The shortest matching prefix replaces the whole cluster.
        const std::string_view cluster = text.substr(begin, pos - begin);
        const std::optional<std::string_view> replacement =
            cluster.size() <= kWholeClusterBytes ? lookup(cluster) : std::nullopt;
        if (replacement) {
            out += *replacement;
            continue;
        }
        std::size_t start = begin;
        for (const std::size_t end : ends) append_code_point(start, end), start = end;
    }
    return out;
}

std::vector<std::int64_t> XLMRobertaTokenizer::Impl::uncached(const std::string& text) const {
    const std::string normalized = normalize(text);
    std::vector<std::int64_t> ids;
    std::string piece;
    std::vector<std::size_t> boundaries;
    Lattice lattice;
    // A code point costs some nanoseconds here, and a piece's lattice has
    // interruption points of its own.
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    for (std::size_t pos = 0, end = 0; pos < normalized.size(); pos = end) {
        pace.add(1);
        if (is_space(decode_at(normalized, pos, end))) continue;
        // A run of non-space code points, marked in front.
        piece.assign(kWordMark);
        boundaries.assign({0, kWordMark.size()});
        while (true) {
            pace.add(1);
            piece.append(normalized, pos, end - pos);
            boundaries.push_back(piece.size());
            pos = end;
            if (pos == normalized.size() || is_space(decode_at(normalized, pos, end))) break;
        }
        // At most one id per code point.
        detail::reserve_in_steps(ids, ids.size() + boundaries.size());
        segment_into(piece, boundaries, lattice, ids);
    }
    return ids;
}

std::vector<std::int64_t> XLMRobertaTokenizer::Impl::segment(std::string_view piece) const {
    std::vector<std::size_t> boundaries{0};
    for (const CodePointSpan& span : decode_utf8_spans(piece)) boundaries.push_back(span.end);
    std::vector<std::int64_t> ids;
    Lattice lattice;
    segment_into(piece, boundaries, lattice, ids);
    return ids;
}

void XLMRobertaTokenizer::Impl::segment_into(std::string_view piece,
                                             std::span<const std::size_t> boundaries, Lattice& lattice,
                                             std::vector<std::int64_t>& ids) const {
    // best[k]: the highest total of pieces covering the first k code points;
    // from[k] and id[k]: the start and id of the last of those pieces.
    const std::size_t m = boundaries.size() - 1;
    lattice.best.assign(m + 1, -std::numeric_limits<float>::infinity());
    lattice.from.assign(m + 1, 0);
    lattice.id.assign(m + 1, unknown_id);
    std::vector<float>& best = lattice.best;
    std::vector<std::size_t>& from = lattice.from;
    std::vector<std::int64_t>& id = lattice.id;
    best[0] = 0.0f;
    const float unknown_score = scores[static_cast<std::size_t>(unknown_id)];
    for (std::size_t s = 0; s < m; ++s) {
        detail::sparse_interruption_point(s + 1, detail::kWordsPerInterruptionPoint);
        if (!std::isfinite(best[s])) continue;
        // Every piece that starts at s, shortest first: one walk down the
        // trie, taking the pieces that end at a code-point boundary.
        bool found = false;
        std::uint32_t node = 0;
        for (std::size_t pos = boundaries[s], e = s + 1; pos < piece.size();) {
            node = piece_trie.child(node, static_cast<unsigned char>(piece[pos++]));
            if (node == detail::PieceTrie::kNoNode) break;
            if (pos < boundaries[e]) continue;
            const std::int64_t p = piece_trie.piece(node);
            if (p != detail::PieceTrie::kNoPiece) {
                found = true;
                // Strictly greater: on equal totals the first to reach e keeps it.
                const float total = best[s] + scores[static_cast<std::size_t>(p)];
                if (total > best[e]) {
                    best[e] = total;
                    from[e] = s;
                    id[e] = p;
                }
            }
            ++e;
        }
        if (!found) {
            const float total = best[s] + unknown_score;
            if (total > best[s + 1]) {
                best[s + 1] = total;
                from[s + 1] = s;
                id[s + 1] = unknown_id;
            }
        }
    }
    if (!std::isfinite(best[m])) {
        ids.push_back(unknown_id);
        return;
    }
    const std::size_t first = ids.size();
    for (std::size_t k = m; k > 0; k = from[k]) ids.push_back(id[k]);
    std::reverse(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
}

XLMRobertaTokenizer::XLMRobertaTokenizer(std::vector<std::string> vocabulary,
                                         std::vector<float> scores,
                                         const std::vector<std::uint8_t>& precompiled_charsmap,
                                         std::int64_t unknown_id, const std::string& cls_token,
                                         const std::string& sep_token)
    : impl_(std::make_unique<Impl>(std::move(vocabulary), std::move(scores), precompiled_charsmap,
                                   unknown_id, cls_token, sep_token)) {}

XLMRobertaTokenizer::XLMRobertaTokenizer(XLMRobertaTokenizer&& other) noexcept = default;
XLMRobertaTokenizer& XLMRobertaTokenizer::operator=(XLMRobertaTokenizer&& other) noexcept = default;
XLMRobertaTokenizer::~XLMRobertaTokenizer() = default;

WordPieceEncoding XLMRobertaTokenizer::encode(const std::vector<std::string>& words,
                                              bool add_special_tokens) const {
    return detail::layout_encoding(words, add_special_tokens, impl_->cls_id, impl_->sep_id,
                                   [this](const std::string& word) { return impl_->tokenize(word); });
}

std::vector<std::int64_t> XLMRobertaTokenizer::tokenize(const std::string& text) const {
    return impl_->tokenize(text);
}

std::size_t XLMRobertaTokenizer::vocabulary_size() const { return impl_->vocabulary.size(); }

std::size_t XLMRobertaTokenizer::cache_size() const { return impl_->cache.size(); }

}  // namespace lintara
