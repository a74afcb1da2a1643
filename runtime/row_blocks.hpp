#pragma once

// Work over the rows of a long input (a sentence's words, a batch's
// positions) in blocks of bounded work, each after an interruption point:
// one operator over a whole input of hundreds of thousands of rows takes
// tenths of a second.

#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "lintara/interrupt.hpp"

namespace lintara::detail {

// About the work (multiply-adds, or values read and written) of one block:
// a millisecond or so on one core.
inline constexpr std::int64_t kRowBlockWork = std::int64_t{1} << 24;

// A block holds at least this many rows, and the last block takes the rest
// when fewer would be left after it: the matrix products give each row the
// same sums in a block of any size from this on, so that a row-wise
// operation over blocks equals the same operation over all rows, and a
// block stays large enough to run at the speed of the whole.
inline constexpr std::int64_t kMinBlockRows = 128;

// What a row costs besides its arithmetic, counted as work: its ids, its
// strings (a tag, a label), an operator's bookkeeping. A block therefore
// holds at most kRowBlockWork / kRowOverheadWork rows.
inline constexpr std::int64_t kRowOverheadWork = std::int64_t{1} << 11;

// The rows of one block when a row costs `work_per_row` (its overhead
// included).
inline std::int64_t block_rows(std::int64_t work_per_row) {
    return std::max(kMinBlockRows, kRowBlockWork / std::max<std::int64_t>(1, work_per_row));
}

// Calls each(first, count) for consecutive blocks covering rows [0, rows),
// each block of block_rows(work_per_row) rows (the last one up to
// kMinBlockRows rows more), each call after an interruption point (none
// inside a parallel region). No rows, no call.
template <class Each>
void for_row_blocks(std::int64_t rows, std::int64_t work_per_row, Each&& each) {
    const bool nested = at::in_parallel_region();
    const std::int64_t block = block_rows(work_per_row);
    for (std::int64_t first = 0, count = 0; first < rows; first += count) {
        if (!nested) interruption_point();
        count = rows - first < block + kMinBlockRows ? rows - first : block;
        each(first, count);
    }
}

// The rows [0, rows) that `block(first, count)` gives a block at a time
// (each [count, ...]), written into one result that the first block makes:
// for a `block` that works row by row, what it gives over all rows at once.
// With no rows, block(0, 0) gives the (empty) result.
template <class Block>
at::Tensor rows_by_blocks(std::int64_t rows, std::int64_t work_per_row, Block&& block) {
    if (rows == 0) return block(0, 0);
    at::Tensor result;
    for_row_blocks(rows, work_per_row, [&](std::int64_t first, std::int64_t count) {
        const at::Tensor made = block(first, count);
        if (!result.defined()) {
            std::vector<std::int64_t> sizes = made.sizes().vec();
            sizes[0] = rows;
            result = at::empty(sizes, made.options());
        }
        result.narrow(0, first, count).copy_(made);
    });
    return result;
}

// fn(x) for a function `fn` that works row by row (a linear layer, an
// activation), block by block of x's rows, into one result: each block's
// rows as fn gives them over all rows at once.
template <class Fn>
at::Tensor map_row_blocks(const at::Tensor& x, std::int64_t work_per_row, Fn&& fn) {
    return rows_by_blocks(x.size(0), work_per_row,
                          [&](std::int64_t first, std::int64_t count) { return fn(x.narrow(0, first, count)); });
}

// The rows [0, rows) of an input whose columns join several parts (the
// embeddings, the attached encoders' rows), a block at a time:
// `parts(first, count, pieces)` puts the block's parts (each [count,
// width]) in `pieces`, which are written side by side into one result that
// the first block makes. With no rows, one empty block makes it.
template <class Parts>
at::Tensor join_row_blocks(std::int64_t rows, std::int64_t work_per_row, Parts&& parts) {
    at::Tensor result;
    std::vector<at::Tensor> pieces;
    const auto fill = [&](std::int64_t first, std::int64_t count) {
        pieces.clear();
        parts(first, count, pieces);
        if (!result.defined()) {
            std::int64_t width = 0;
            for (const at::Tensor& piece : pieces) width += piece.size(1);
            result = at::empty({rows, width}, pieces.front().options());
        }
        at::Tensor block = result.narrow(0, first, count);
        at::cat_out(block, pieces, 1);
    };
    if (rows == 0) fill(0, 0);
    for_row_blocks(rows, work_per_row, fill);
    return result;
}

// ids[first, first + count) as a tensor over them (ids_view): the ids of
// one block of rows.
at::Tensor block_ids(std::span<const std::int64_t> ids, std::int64_t first, std::int64_t count);

// table.index_select(0, index), block by block of the index: rows of
// `table` ([rows, ...]) in the order of `index`.
at::Tensor select_rows(const at::Tensor& table, std::span<const std::int64_t> index);

// The rows of several tensors laid end to end (each [n_i, ...], in order),
// read a block at a time without joining them all first: a narrow of one
// tensor, or the pieces of those a block spans joined.
class RowsEndToEnd {
public:
    explicit RowsEndToEnd(std::span<const at::Tensor> parts);

    std::int64_t rows() const { return ends_.empty() ? 0 : ends_.back(); }
    // Rows [first, first + count) (within rows()).
    at::Tensor rows(std::int64_t first, std::int64_t count) const;

private:
    std::span<const at::Tensor> parts_;
    std::vector<std::int64_t> ends_;  // the row after each part
};

}  // namespace lintara::detail
