/*
 * Selects table rows by index a block at a time, and reads rows of several tensors laid end to
 * end. select_rows allocates the whole result once, then writes each block of for_row_blocks into
 * its own slice of it. RowsEndToEnd keeps each part's running end row. rows() uses a binary search
 * to find the part holding `first`, and returns a narrow of that part when the range fits inside
 * it, else joins the pieces of every part the range crosses.
 */
#include "runtime/row_blocks.hpp"

#include <ATen/ATen.h>

#include "runtime/tensors.hpp"

namespace lintara::detail {

at::Tensor block_ids(std::span<const std::int64_t> ids, std::int64_t first, std::int64_t count) {
    return ids_view(ids.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(count)));
}

at::Tensor select_rows(const at::Tensor& table, std::span<const std::int64_t> index) {
    std::vector<std::int64_t> sizes = table.sizes().vec();
    sizes[0] = static_cast<std::int64_t>(index.size());
    at::Tensor rows = at::empty(sizes, table.options());
    // Elements per row: for a [5, 3, 4] table, 60 / 5 = 12; a one-dimensional table counts 1, and
    // the max keeps a table of zero rows from dividing by zero.
    const std::int64_t width = table.dim() > 1 ? table.numel() / std::max<std::int64_t>(1, table.size(0)) : 1;
    for_row_blocks(sizes[0], kRowOverheadWork + width, [&](std::int64_t first, std::int64_t count) {
        at::Tensor block = rows.narrow(0, first, count);
        // index_select_out fills the block's slice of `rows` directly, so no block result is
        // copied afterwards.
        at::index_select_out(block, table, 0, block_ids(index, first, count));
    });
    return rows;
}

RowsEndToEnd::RowsEndToEnd(std::span<const at::Tensor> parts) : parts_(parts) {
    ends_.reserve(parts.size());
    std::int64_t end = 0;
    // Running ends: parts of 3 and 5 rows give ends_ = [3, 8].
    for (const at::Tensor& part : parts) ends_.push_back(end += part.size(0));
}

at::Tensor RowsEndToEnd::rows(std::int64_t first, std::int64_t count) const {
    // The first part that ends after `first`.
    auto part = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), first) - ends_.begin());
    // With ends_ [3, 8] and first 3, upper_bound picks part 1, whose start is 8 - 5 = 3.
    const std::int64_t start = ends_[part] - parts_[part].size(0);
    if (first + count <= ends_[part]) return parts_[part].narrow(0, first - start, count);
    std::vector<at::Tensor> pieces;
    // With ends_ [3, 8], first 2 and count 3: part 0 gives 1 row (row 2), part 1 gives 2 rows (its
    // rows 0 and 1), and cat joins them into 3; a part of no rows gives take 0 and is skipped.
    for (std::int64_t at = first; at < first + count; ++part) {
        const std::int64_t begin = ends_[part] - parts_[part].size(0);
        const std::int64_t take = std::min(ends_[part], first + count) - at;
        if (take > 0) pieces.push_back(parts_[part].narrow(0, at - begin, take));
        at += take;
    }
    return at::cat(pieces, 0);
}

}  // namespace lintara::detail
