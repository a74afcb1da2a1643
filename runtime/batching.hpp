#pragma once

// Ordering sequences into batches.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <ranges>
#include <vector>

namespace lintara {

// Positions 0..n-1 stable-sorted longest sequence first; equal lengths keep
// their input order. Only the sequences' sizes are read.
template <std::ranges::random_access_range Sequences>
std::vector<std::size_t> longest_first_order(const Sequences& sequences) {
    std::vector<std::size_t> order(std::ranges::size(sequences));
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        return std::ranges::size(sequences[a]) > std::ranges::size(sequences[b]);
    });
    return order;
}

}  // namespace lintara
