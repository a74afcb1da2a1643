/*
 * Implements index views over a document's column storage. A SequenceRange of start, step and
 * count maps a view position to a storage row, and each view pairs that range with the shared
 * storage. Document, Sentence, Token and Span build their views from offset or begin/end columns,
 * so a fresh view is a run of consecutive rows until slice or reversed change its start and step.
 * WordSequence may also carry a list of rows; its range then indexes that list rather than
 * storage, which is how empty words and the merged all_words order are shown. Handles made by at
 * share the view's storage, and contains compares storage before it scans.
 */
#include "lintara/sequence.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "lintara/document.hpp"
#include "lintara/storage.hpp"

namespace lintara {

namespace {

// Range arithmetic wraps in two's complement: callers of slice vouch for the
// values, and an unchecked slice must not overflow a signed integer.
std::int64_t wrap_add_mul(std::int64_t base, std::uint64_t factor, std::int64_t step) {
    // The sum is taken in uint64 and wraps modulo 2^64 before it is converted back. For example,
    // base 10, factor 3 and step -2 give 4.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                     factor * static_cast<std::uint64_t>(step));
}

SequenceRange offsets_range(const std::vector<std::uint32_t>& offsets, std::uint32_t i) {
    // Reads entries i and i + 1, so an offsets column holds one entry more than its items. With
    // offsets {0, 4, 9} and i 1, the range is start 4, step 1, count 5.
    return {offsets[i], 1, std::uint64_t{offsets[i + 1] - offsets[i]}};
}

SequenceRange rows_range(std::uint32_t begin, std::uint32_t end) {
    // A half-open row range: begin 7 and end 9 give start 7, step 1, count 2.
    return {begin, 1, std::uint64_t{end - begin}};
}

// Linear scan for the position whose index equals `index`.
template <class IndexOf>
bool scan_for(const SequenceRange& range, std::uint32_t index, IndexOf index_of) {
    // The cost is linear in count. Positions are mapped through wrap_add_mul, so a negative step
    // from reversed or slice scans correctly.
    for (std::uint64_t p = 0; p < range.count; ++p) {
        if (index_of(static_cast<std::uint32_t>(wrap_add_mul(range.start, p, range.step))) ==
            index) {
            return true;
        }
    }
    return false;
}

std::uint32_t identity(std::uint32_t i) { return i; }

}  // namespace

// ---------------------------------------------------------------------------
// SequenceRange

std::uint32_t SequenceRange::resolve(std::int64_t position) const {
    // Negative positions count from the end. With count 5, position -2 gives p 3, while -6 or 5
    // throw std::out_of_range.
    std::uint64_t p = 0;
    if (position < 0) {
        // The negation is done in unsigned form, so INT64_MIN gives 2^63 rather than overflowing.
        const std::uint64_t back = 0 - static_cast<std::uint64_t>(position);
        if (back > count) throw std::out_of_range("index is outside the sequence");
        p = count - back;
    } else {
        p = static_cast<std::uint64_t>(position);
        if (p >= count) throw std::out_of_range("index is outside the sequence");
    }
    return static_cast<std::uint32_t>(wrap_add_mul(start, p, step));
}

SequenceRange SequenceRange::slice(std::int64_t first, std::int64_t stride,
                                   std::uint64_t length) const {
    // Slicing composes with the current range: the new start is start + first * step, and the new
    // step is stride * step. Range {10, 2, 5} sliced with (1, 2, 2) gives {12, 4, 2}, which covers
    // rows 12 and 16.
    return {wrap_add_mul(start, static_cast<std::uint64_t>(first), step),
            wrap_add_mul(0, static_cast<std::uint64_t>(stride), step), length};
}

SequenceRange SequenceRange::reversed() const {
    // An empty range is returned unchanged, because count - 1 would wrap to the largest value.
    if (count == 0) return *this;
    // Starts at the last element and multiplies step by all ones, which is -1 in two's complement.
    // So {10, 2, 5} becomes {18, -2, 5}.
    return {wrap_add_mul(start, count - 1, step), wrap_add_mul(0, ~std::uint64_t{0}, step), count};
}

// ---------------------------------------------------------------------------
// Views

namespace detail {

template <class View, class Handle>
Handle RowSequence<View, Handle>::at(std::int64_t position) const {
    return Handle(storage_, range_.resolve(position));
}

template <class View, class Handle>
View RowSequence<View, Handle>::slice(std::int64_t start, std::int64_t step,
                                      std::uint64_t count) const {
    return View(storage_, range_.slice(start, step, count));
}

template <class View, class Handle>
View RowSequence<View, Handle>::reversed() const {
    return View(storage_, range_.reversed());
}

template <class View, class Handle>
bool RowSequence<View, Handle>::contains(const Handle& handle) const {
    // A handle from another storage never matches, even when its index falls inside the range.
    return handle.storage() == storage_ && scan_for(range_, handle.index(), identity);
}

// The member templates are defined in this file, so each view type is instantiated here.
template class RowSequence<SentenceSequence, Sentence>;
template class RowSequence<TokenSequence, Token>;
template class RowSequence<SpanSequence, Span>;

}  // namespace detail

WordSequence::WordSequence(std::shared_ptr<DocumentStorage> storage, SequenceRange range)
    : storage_(std::move(storage)), range_(range) {}

// Slices and reversals pass the same shared list on, so it is never copied; only the range
// changes.
WordSequence::WordSequence(std::shared_ptr<DocumentStorage> storage, SequenceRange range,
                           std::shared_ptr<const RowList> rows)
    : storage_(std::move(storage)), range_(range), rows_(std::move(rows)) {}

// The range covers list positions 0 to size - 1, and the shared_ptr lets derived views share the
// list.
WordSequence::WordSequence(std::shared_ptr<DocumentStorage> storage, RowList rows)
    : storage_(std::move(storage)),
      range_{0, 1, rows.size()},
      rows_(std::make_shared<const RowList>(std::move(rows))) {}

// Resolves in two steps: the range gives a position in the list, and the list gives the storage
// row. The extra bounds check covers a slice that reaches past the list.
std::uint32_t WordSequence::resolve(std::int64_t position) const {
    const std::uint32_t i = range_.resolve(position);
    if (!rows_) return i;
    if (i >= rows_->size()) throw std::out_of_range("index is outside the sequence");
    return (*rows_)[i];
}

Word WordSequence::at(std::int64_t position) const {
    return Word(storage_, resolve(position), kNoIndex);
}

WordSequence WordSequence::slice(std::int64_t start, std::int64_t step,
                                 std::uint64_t count) const {
    return WordSequence(storage_, range_.slice(start, step, count), rows_);
}

WordSequence WordSequence::reversed() const {
    return WordSequence(storage_, range_.reversed(), rows_);
}

bool WordSequence::contains(const Word& word) const {
    // A word for which is_root() holds is never contained.
    if (word.storage() != storage_ || word.is_root()) return false;
    if (!rows_) return scan_for(range_, word.index(), identity);
    const RowList& rows = *rows_;
    // Positions outside the list (possible only after an unchecked slice)
    // hold no word.
    return scan_for(range_, word.index(),
                    [&rows](std::uint32_t i) { return i < rows.size() ? rows[i] : kNoIndex; });
}

// ---------------------------------------------------------------------------
// Views made by the handles

SentenceSequence Document::sentences() const {
    return SentenceSequence(storage_, {0, 1, storage_->sentence_text.size()});
}

TokenSequence Document::tokens() const {
    return TokenSequence(storage_, {0, 1, storage_->token_text.size()});
}

WordSequence Document::words() const {
    // num_words is fixed before build appends empty words, so this view covers regular words only.
    return WordSequence(storage_, SequenceRange{0, 1, storage_->num_words});
}

SpanSequence Document::ents() const {
    return SpanSequence(storage_, {0, 1, storage_->entity_spans.text.size()});
}

TokenSequence Sentence::tokens() const {
    return TokenSequence(storage_, offsets_range(storage_->sentence_token_offsets, row()));
}

WordSequence Sentence::words() const {
    return WordSequence(storage_, offsets_range(storage_->sentence_word_offsets, row()));
}

SpanSequence Sentence::ents() const {
    return SpanSequence(storage_, offsets_range(storage_->entity_spans.sentence_offsets, row()));
}

WordSequence Sentence::empty_words() const {
    // The sentence's empty-word rows are used as the list, in their stored order.
    return WordSequence(storage_, storage_->sentence_empty_words[row()]);
}

// Merges a sentence's regular word rows with its empty-word rows into one ordered list, so empty
// words appear between the regular words they follow.
WordSequence Sentence::all_words() const {
    const DocumentStorage& st = *storage_;
    const std::uint32_t i = row();
    const auto& empties = st.sentence_empty_words[i];
    WordSequence::RowList rows;
    rows.reserve(st.sentence_word_offsets[i + 1] - st.sentence_word_offsets[i] + empties.size());
    for (std::uint32_t r = st.sentence_word_offsets[i]; r < st.sentence_word_offsets[i + 1]; ++r) {
        rows.push_back(r);
    }
    rows.insert(rows.end(), empties.begin(), empties.end());
    // Regular words carry the absent empty index INT_MIN, so each sorts
    // before the empty words that follow it.
    std::stable_sort(rows.begin(), rows.end(), [&st](std::uint32_t a, std::uint32_t b) {
        return std::pair(st.word_id[a], st.word_empty_index[a]) <
               std::pair(st.word_id[b], st.word_empty_index[b]);
    });
    return WordSequence(storage_, std::move(rows));
}

WordSequence Token::words() const {
    const std::uint32_t t = row();
    return WordSequence(storage_,
                        rows_range(storage_->token_word_begin[t], storage_->token_word_end[t]));
}

// The entity's token rows are half-open, [token_begin, token_end).
TokenSequence Span::tokens() const {
    const std::uint32_t s = row();
    return TokenSequence(storage_,
                         rows_range(storage_->entity_spans.token_begin[s], storage_->entity_spans.token_end[s]));
}

WordSequence Span::words() const {
    const std::uint32_t s = row();
    return WordSequence(storage_,
                        rows_range(storage_->entity_spans.word_begin[s], storage_->entity_spans.word_end[s]));
}

}  // namespace lintara
