#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace lintara {

class DocumentStorage;
class Sentence;
class Token;
class Word;
class Span;

// Arithmetic range of row numbers: position p stands for start + p * step.
struct SequenceRange {
    std::int64_t start = 0;
    std::int64_t step = 1;
    std::uint64_t count = 0;

    // The index of a position; negative positions count from the end.
    // Throws std::out_of_range "index is outside the sequence".
    std::uint32_t resolve(std::int64_t position) const;
    // Sub-range whose element k is this range's position start + k * step.
    SequenceRange slice(std::int64_t start, std::int64_t step, std::uint64_t count) const;
    // The same elements in the opposite order.
    SequenceRange reversed() const;
};

namespace detail {

// What the sentence, token and span views share: a range over the rows of one
// kind, read through a new handle per access.
template <class View, class Handle>
class RowSequence {
public:
    RowSequence() = default;
    RowSequence(std::shared_ptr<DocumentStorage> storage, SequenceRange range)
        : storage_(std::move(storage)), range_(range) {}

    std::uint64_t size() const noexcept { return range_.count; }
    Handle at(std::int64_t position) const;
    View slice(std::int64_t start, std::int64_t step, std::uint64_t count) const;
    View reversed() const;
    bool contains(const Handle& handle) const;

    const SequenceRange& range() const noexcept { return range_; }
    const std::shared_ptr<DocumentStorage>& storage() const noexcept { return storage_; }

private:
    std::shared_ptr<DocumentStorage> storage_;
    SequenceRange range_;
};

}  // namespace detail

// Lazy view of sentences.
class SentenceSequence : public detail::RowSequence<SentenceSequence, Sentence> {
public:
    using RowSequence::RowSequence;
};

// Lazy view of tokens.
class TokenSequence : public detail::RowSequence<TokenSequence, Token> {
public:
    using RowSequence::RowSequence;
};

// Lazy view of entity spans.
class SpanSequence : public detail::RowSequence<SpanSequence, Span> {
public:
    using RowSequence::RowSequence;
};

// Lazy view of words. Without a row list the range indexes word rows
// directly; with one it indexes the list, whose entries are word rows. The
// list is shared by slices and reversals, never copied.
class WordSequence {
public:
    using RowList = std::vector<std::uint32_t>;

    WordSequence() = default;
    WordSequence(std::shared_ptr<DocumentStorage> storage, SequenceRange range);
    WordSequence(std::shared_ptr<DocumentStorage> storage, SequenceRange range,
                 std::shared_ptr<const RowList> rows);
    WordSequence(std::shared_ptr<DocumentStorage> storage, RowList rows);

    std::uint64_t size() const noexcept { return range_.count; }
    // The word row of a position.
    std::uint32_t resolve(std::int64_t position) const;
    Word at(std::int64_t position) const;
    WordSequence slice(std::int64_t start, std::int64_t step, std::uint64_t count) const;
    WordSequence reversed() const;
    // Compares word rows only; the ROOT word is never contained.
    bool contains(const Word& word) const;

    const SequenceRange& range() const noexcept { return range_; }
    const std::shared_ptr<DocumentStorage>& storage() const noexcept { return storage_; }
    const std::shared_ptr<const RowList>& rows() const noexcept { return rows_; }

private:
    std::shared_ptr<DocumentStorage> storage_;
    SequenceRange range_;
    std::shared_ptr<const RowList> rows_;
};

}  // namespace lintara
