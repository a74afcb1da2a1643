#pragma once

// Ordering sequences into batches.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <ranges>
#include <vector>

#include "lintara/interrupt.hpp"

namespace lintara {

// A pointer to each of `items`, in order: the items batched without copies.
template <typename T>
std::vector<const T*> pointers_to(const std::vector<T>& items) {
    std::vector<const T*> pointers;
    pointers.reserve(items.size());
    for (const T& item : items) pointers.push_back(&item);
    return pointers;
}

// Positions 0..n-1 stable-sorted longest sequence first; equal lengths keep
// their input order. Only the sequences' sizes are read. Many sequences (a
// text's hundreds of thousands of words) are sorted by their sizes' digits,
// a pass at a time, with an interruption point every
// detail::kWordsPerInterruptionPoint positions of a pass.
template <std::ranges::random_access_range Sequences>
std::vector<std::size_t> longest_first_order(const Sequences& sequences) {
    const auto count = static_cast<std::size_t>(std::ranges::size(sequences));
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (count <= static_cast<std::size_t>(detail::kWordsPerInterruptionPoint)) {
        std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
            return std::ranges::size(sequences[a]) > std::ranges::size(sequences[b]);
        });
        return order;
    }
    const auto pace = [](std::size_t i) {
        detail::sparse_interruption_point(i + 1, detail::kWordsPerInterruptionPoint);
    };
    // Each position's key: how much shorter than the longest it is, sorted
    // ascending by a stable counting pass per digit, lowest digit first.
    std::vector<std::size_t> keys(count);
    std::size_t longest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        pace(i);
        keys[i] = static_cast<std::size_t>(std::ranges::size(sequences[i]));
        longest = std::max(longest, keys[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        pace(i);
        keys[i] = longest - keys[i];
    }
    constexpr int kDigitBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    std::vector<std::size_t> starts(kDigits), sorted(count);
    for (int shift = 0; shift < static_cast<int>(8 * sizeof(std::size_t)) && (longest >> shift) != 0;
         shift += kDigitBits) {
        const auto digit = [&](std::size_t position) { return (keys[position] >> shift) & (kDigits - 1); };
        std::ranges::fill(starts, std::size_t{0});
        for (std::size_t i = 0; i < count; ++i) {
            pace(i);
            ++starts[digit(order[i])];
        }
        std::exclusive_scan(starts.begin(), starts.end(), starts.begin(), std::size_t{0});
        for (std::size_t i = 0; i < count; ++i) {
            pace(i);
            sorted[starts[digit(order[i])]++] = order[i];
        }
        order.swap(sorted);
    }
    return order;
}

}  // namespace lintara
