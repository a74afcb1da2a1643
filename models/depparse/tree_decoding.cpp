#include "models/depparse/tree_decoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "lintara/errors.hpp"

namespace lintara::detail {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// The index of the greatest of values[0..count): a later entry replaces the
// best only when strictly greater, so the lowest index wins ties, NaN never
// wins and a run of minus infinities gives 0.
template <typename ValueAt>
std::int32_t first_best(std::int64_t count, ValueAt&& value_at) {
    std::int32_t best = 0;
    double best_value = value_at(0);
    for (std::int64_t i = 1; i < count; ++i) {
        const double value = value_at(i);
        if (value > best_value) {
            best = static_cast<std::int32_t>(i);
            best_value = value;
        }
    }
    return best;
}

// One contraction, kept to expand the smaller tree again. Node numbers are
// those of the level's own matrix; `size` is its side.
struct Contraction {
    std::int64_t size = 0;
    std::vector<std::int32_t> cycle;        // c_0 < c_1 < ... < c_(k-1)
    std::vector<std::int32_t> cycle_heads;  // the best head of each cycle node
    std::vector<std::int32_t> best_in;      // per remaining node: the cycle node its arc enters
    std::vector<std::int32_t> best_out;     // per remaining node: its best head inside the cycle
};

// The nodes of the cycle whose lowest node is the highest, in increasing
// order, or nothing when the heads form no cycle. Every node has one head, so
// a walk along heads from an unseen node ends on a node seen before: on a
// cycle closed by this walk, or on a part of the graph already walked.
std::vector<std::int32_t> last_cycle(const HeadVector& heads, std::vector<std::int64_t>& seen) {
    const auto m = static_cast<std::int64_t>(heads.size());
    std::fill(seen.begin(), seen.begin() + m, -1);
    seen[0] = 0;
    std::int64_t anchor = -1;
    std::int64_t anchor_lowest = -1;
    for (std::int64_t start = 1; start < m; ++start) {
        if (seen[start] >= 0) continue;
        std::int64_t node = start;
        while (seen[node] < 0) {
            seen[node] = start;
            node = heads[node];
        }
        if (seen[node] != start) continue;
        std::int64_t lowest = node;
        for (std::int64_t other = heads[node]; other != node; other = heads[other]) {
            lowest = std::min(lowest, other);
        }
        if (lowest > anchor_lowest) {
            anchor = node;
            anchor_lowest = lowest;
        }
    }
    std::vector<std::int32_t> cycle;
    if (anchor < 0) return cycle;
    std::int64_t node = anchor;
    do {
        cycle.push_back(static_cast<std::int32_t>(node));
        node = heads[node];
    } while (node != anchor);
    std::ranges::sort(cycle);
    return cycle;
}

// The nodes 0 to size - 1 outside the cycle, in increasing order.
std::vector<std::int32_t> remaining_nodes(std::int64_t size, const std::vector<std::int32_t>& cycle) {
    std::vector<std::int32_t> remaining;
    remaining.reserve(static_cast<std::size_t>(size) - cycle.size());
    auto next = cycle.begin();
    for (std::int32_t node = 0; node < size; ++node) {
        if (next != cycle.end() && *next == node) {
            ++next;
        } else {
            remaining.push_back(node);
        }
    }
    return remaining;
}

}  // namespace

HeadVector chu_liu_edmonds(ScoreMatrix scores) {
    std::int64_t m = scores.size();
    if (m == 0) throw DepparseModelError("cannot decode an empty score row");
    double* const values = scores.data();  // the current level, m x m, row-major
    std::vector<Contraction> contractions;
    HeadVector heads(static_cast<std::size_t>(m));
    std::vector<std::int64_t> seen(static_cast<std::size_t>(m));
    std::vector<double> into_cycle;

    for (;;) {
        const auto at = [&](std::int64_t d, std::int64_t h) -> double& { return values[d * m + h]; };
        for (std::int64_t i = 0; i < m; ++i) at(i, i) = kMinusInfinity;
        std::fill(values, values + m, kMinusInfinity);
        at(0, 0) = 0.0;
        heads.resize(static_cast<std::size_t>(m));
        for (std::int64_t d = 0; d < m; ++d) {
            const double* row = values + d * m;
            heads[d] = first_best(m, [row](std::int64_t h) { return row[h]; });
        }

        std::vector<std::int32_t> cycle = last_cycle(heads, seen);
        if (cycle.empty()) break;

        // Split the nodes into the cycle and the remaining nodes r_b, both in
        // increasing order; r_0 is the root.
        const auto k = static_cast<std::int64_t>(cycle.size());
        const std::int64_t q = m - k;
        const std::vector<std::int32_t> remaining = remaining_nodes(m, cycle);

        Contraction level;
        level.size = m;
        level.cycle_heads.resize(static_cast<std::size_t>(k));
        std::vector<double> cycle_scores(static_cast<std::size_t>(k));
        double total = 0.0;
        for (std::int64_t a = 0; a < k; ++a) {
            level.cycle_heads[a] = static_cast<std::int32_t>(heads[cycle[a]]);
            cycle_scores[a] = at(cycle[a], heads[cycle[a]]);
            total += cycle_scores[a];
        }

        // Arcs into the cycle: breaking it at c_a by giving c_a the head r_b
        // scores S[c_a][r_b] - s_a + T. Read before the rows are overwritten.
        level.best_in.resize(static_cast<std::size_t>(q));
        into_cycle.resize(static_cast<std::size_t>(q));
        for (std::int64_t b = 0; b < q; ++b) {
            const std::int64_t head = remaining[b];
            const auto in_value = [&](std::int64_t a) { return at(cycle[a], head) - cycle_scores[a] + total; };
            const std::int32_t a = first_best(k, in_value);
            level.best_in[b] = a;
            into_cycle[b] = in_value(a);
        }

        // The contracted matrix, (q + 1) x (q + 1), written over the old one:
        // row b and its entries come from row r_b >= b and columns r_b' >= b',
        // so every entry is read before its place is written.
        const std::int64_t side = q + 1;
        level.best_out.resize(static_cast<std::size_t>(q));
        for (std::int64_t b = 0; b < q; ++b) {
            const double* source = values + static_cast<std::int64_t>(remaining[b]) * m;
            const std::int32_t a = first_best(k, [&](std::int64_t i) { return source[cycle[i]]; });
            level.best_out[b] = a;
            const double out_of_cycle = source[cycle[a]];
            double* target = values + b * side;
            for (std::int64_t column = 0; column < q; ++column) target[column] = source[remaining[column]];
            target[q] = out_of_cycle;
        }
        double* cycle_row = values + q * side;
        std::copy(into_cycle.begin(), into_cycle.end(), cycle_row);
        cycle_row[q] = 0.0;

        level.cycle = std::move(cycle);
        contractions.push_back(std::move(level));
        m = side;
    }

    // Undo the contractions, innermost first: the tree over a level's
    // contracted matrix becomes a tree over the level's own nodes.
    HeadVector expanded;
    for (auto level = contractions.rbegin(); level != contractions.rend(); ++level) {
        const std::int64_t size = level->size;
        const std::vector<std::int32_t>& cycle = level->cycle;
        const auto k = static_cast<std::int64_t>(cycle.size());
        const std::vector<std::int32_t> remaining = remaining_nodes(size, cycle);
        const auto q = static_cast<std::int64_t>(remaining.size());
        expanded.assign(static_cast<std::size_t>(size), 0);
        for (std::int64_t b = 0; b < q; ++b) {
            expanded[remaining[b]] = heads[b] < q ? remaining[heads[b]] : cycle[level->best_out[b]];
        }
        for (std::int64_t a = 0; a < k; ++a) expanded[cycle[a]] = level->cycle_heads[a];
        const std::int64_t entry = heads[q];
        expanded[cycle[level->best_in[entry]]] = remaining[entry];
        heads.swap(expanded);
    }
    return heads;
}

HeadVector decode_single_root(ScoreMatrix scores) {
    const std::int64_t n = scores.size();
    double smallest = std::numeric_limits<double>::infinity();
    bool finite = false;
    const double* values = scores.data();
    for (std::int64_t i = 0; i < n * n; ++i) {
        if (std::isfinite(values[i]) && (!finite || values[i] < smallest)) {
            smallest = values[i];
            finite = true;
        }
    }
    if (!finite) throw DepparseModelError("dependency scores contain no finite value");
    const double penalty = static_cast<double>(n) * smallest;
    for (std::int64_t d = 0; d < n; ++d) scores.at(d, 0) += penalty;

    HeadVector heads = chu_liu_edmonds(std::move(scores));
    if (std::count(heads.begin() + 1, heads.end(), 0) != 1) {
        throw DepparseModelError("single-root dependency decoding did not produce one root");
    }
    return heads;
}

}  // namespace lintara::detail
