#include "models/depparse/tree_decoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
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

// The contractions are made in place on the one n x n matrix, indexed by
// node: a contracted cycle lives on in the row and column of its first node,
// and the other cycle nodes drop out. Ties follow the numbering a fresh
// matrix of the remaining nodes would have: the nodes in increasing order,
// each contracted cycle after every node live when it was contracted.
// `active` lists the live nodes in that order.
//
// A round reads and writes only the cycle's rows and columns, finds the
// cycles in O(n) and rescans a row only when its best head was in the cycle
// and another head ties with it: O(n) per round plus O(n) per cycle node,
// where building a new matrix per round would take O(n^2).
//
// Expanding a contraction again needs, for a remaining node, the cycle node
// its arc out of the cycle leaves from and the one its arc into the cycle
// breaks the cycle at. Both are read again from the matrix: the rows and
// columns of the cycle's other nodes are never written once they drop out.
// Only the first node's row and column take the contracted values, so each
// contraction keeps two bits per node (whether the choice was the first
// node) and the cycle's scores, not a choice per node: a sentence with many
// cycles would otherwise hold several times the matrix in choices.

// The first of values [1, count) equal to their greatest, NaN skipped: what
// first_best gives when it does not give 0 (-1 when every value is NaN).
template <typename ValueAt>
std::int32_t first_best_after_first(std::int64_t count, ValueAt&& value_at) {
    std::int32_t best = -1;
    double best_value = 0.0;
    for (std::int64_t i = 1; i < count; ++i) {
        const double value = value_at(i);
        if (std::isnan(value)) continue;
        if (best < 0 || value > best_value) {
            best = static_cast<std::int32_t>(i);
            best_value = value;
        }
    }
    return best;
}

// Calls step(i) for i in [0, count), a step going through about `width`
// scores, with the work added to `pace` a chunk of steps at a time: a long
// sentence reaches an interruption point about every kDecodingScoresPerPoint
// scores, and a short one's many short steps pay nothing each.
template <typename Step>
void paced_steps(InterruptionPacer& pace, std::size_t count, std::int64_t width, Step&& step) {
    const auto chunk = static_cast<std::size_t>(
        std::max<std::int64_t>(1, kDecodingScoresPerPoint / std::max<std::int64_t>(1, width)));
    for (std::size_t first = 0; first < count; first += chunk) {
        const std::size_t last = std::min(count, first + chunk);
        pace.add(static_cast<std::int64_t>(last - first) * width);
        for (std::size_t i = first; i < last; ++i) step(i);
    }
}

// A set of nodes, one bit each.
class NodeBits {
public:
    explicit NodeBits(std::int64_t n) : words_(static_cast<std::size_t>((n + 63) / 64)) {}
    void set(std::int64_t node) { words_[static_cast<std::size_t>(node / 64)] |= std::uint64_t{1} << (node % 64); }
    bool test(std::int64_t node) const { return (words_[static_cast<std::size_t>(node / 64)] >> (node % 64) & 1) != 0; }

private:
    std::vector<std::uint64_t> words_;
};

// One contraction, kept to expand the smaller tree again.
struct Contraction {
    std::int32_t node = 0;                  // the cycle's first node, which stood for the cycle
    std::vector<std::int32_t> cycle;        // c_0, c_1, ... in the order of `active`
    std::vector<std::int32_t> cycle_heads;  // the best head of each cycle node
    std::vector<double> cycle_scores;       // s_a: each cycle node's score for its head
    double total = 0.0;                     // T: their sum
    NodeBits out_of_first;  // remaining nodes whose best head inside the cycle is c_0
    NodeBits into_first;    // remaining nodes whose arc into the cycle enters at c_0
};

class Contractor {
public:
    explicit Contractor(ScoreMatrix& scores)
        : scores_(scores),
          n_(scores.size()),
          heads_(static_cast<std::size_t>(n_)),
          best_value_(static_cast<std::size_t>(n_)),
          ties_(static_cast<std::size_t>(n_)),
          order_(static_cast<std::size_t>(n_)),
          seen_(static_cast<std::size_t>(n_)),
          dropped_at_(static_cast<std::size_t>(n_), std::numeric_limits<std::int32_t>::max()),
          active_(static_cast<std::size_t>(n_)) {
        for (std::int64_t i = 0; i < n_; ++i) scores_.at(i, i) = kMinusInfinity;
        std::fill(scores_.row(0), scores_.row(0) + n_, kMinusInfinity);
        scores_.at(0, 0) = 0.0;
        for (std::int64_t i = 0; i < n_; ++i) {
            active_[i] = static_cast<std::int32_t>(i);
            order_[i] = i;
        }
        next_order_ = n_;
        paced_steps(pace_, static_cast<std::size_t>(n_), n_, [&](std::size_t d) { rescan(static_cast<std::int64_t>(d)); });
    }

    // The interruption points pace the work of rescans, cycle searches,
    // contractions and expansions; the matrix is the call's own, so a stop
    // anywhere leaves nothing behind.
    HeadVector run() {
        for (std::vector<std::int32_t> cycle = last_cycle(); !cycle.empty(); cycle = last_cycle()) {
            contract(std::move(cycle));
        }
        return expand();
    }

private:
    // The best head of row d among the live nodes (the first in `active`
    // wins ties, NaN never wins), and how many live heads share its score.
    void rescan(std::int64_t d) {
        const double* row = scores_.row(d);
        std::int32_t best = active_[0];
        double best_value = row[best];
        std::int64_t ties = 1;
        for (std::size_t i = 1; i < active_.size(); ++i) {
            const double value = row[active_[i]];
            if (value > best_value) {
                best = active_[i];
                best_value = value;
                ties = 1;
            } else if (value == best_value) {
                ++ties;
            }
        }
        heads_[d] = best;
        best_value_[d] = best_value;
        ties_[d] = ties;
    }

    // The cycle of two or more nodes whose first node in `active` comes
    // last, in the order of `active`; nothing when the heads form a tree.
    // Every node has one head, so a walk along heads from an unseen node ends
    // on a node seen before: on a cycle this walk closed, or on a part of the
    // graph walked already.
    std::vector<std::int32_t> last_cycle() {
        pace_.add(static_cast<std::int64_t>(active_.size()));
        for (const std::int32_t node : active_) seen_[node] = -1;
        seen_[0] = 0;
        std::int64_t anchor = -1;
        std::int64_t anchor_first = -1;
        for (const std::int32_t start : active_) {
            if (seen_[start] >= 0) continue;
            std::int64_t node = start;
            while (seen_[node] < 0) {
                seen_[node] = start;
                node = heads_[node];
            }
            if (seen_[node] != start) continue;
            std::int64_t first = order_[node];
            for (std::int64_t other = heads_[node]; other != node; other = heads_[other]) {
                first = std::min(first, order_[other]);
            }
            if (first > anchor_first) {
                anchor = node;
                anchor_first = first;
            }
        }
        std::vector<std::int32_t> cycle;
        if (anchor < 0) return cycle;
        std::int64_t node = anchor;
        do {
            cycle.push_back(static_cast<std::int32_t>(node));
            node = heads_[node];
        } while (node != anchor);
        std::ranges::sort(cycle, [this](std::int32_t a, std::int32_t b) { return order_[a] < order_[b]; });
        return cycle;
    }

    void contract(std::vector<std::int32_t> cycle) {
        constexpr std::int64_t kInCycle = -2;
        const auto k = static_cast<std::int64_t>(cycle.size());
        Contraction level{.node = cycle[0],
                          .cycle = {},
                          .cycle_heads = {},
                          .cycle_scores = {},
                          .total = 0.0,
                          .out_of_first = NodeBits(n_),
                          .into_first = NodeBits(n_)};
        level.cycle_heads.resize(static_cast<std::size_t>(k));
        level.cycle_scores.resize(static_cast<std::size_t>(k));
        std::vector<double>& cycle_scores = level.cycle_scores;
        double& total = level.total;
        for (std::int64_t a = 0; a < k; ++a) {
            level.cycle_heads[a] = static_cast<std::int32_t>(heads_[cycle[a]]);
            cycle_scores[a] = scores_.at(cycle[a], heads_[cycle[a]]);
            total += cycle_scores[a];
        }
        const auto index = static_cast<std::int32_t>(contractions_.size());
        for (const std::int32_t node : cycle) seen_[node] = kInCycle;
        for (std::size_t a = 1; a < cycle.size(); ++a) dropped_at_[cycle[a]] = index;
        remaining_.clear();
        for (const std::int32_t node : active_) {
            if (seen_[node] != kInCycle) remaining_.push_back(node);
        }
        const std::int32_t merged = level.node;
        const std::size_t q = remaining_.size();

        // Arcs out of the cycle: a remaining row's best head inside it gives
        // its score for the merged node.
        rescans_.clear();
        paced_steps(pace_, q, k, [&](std::size_t b) {
            const std::int32_t d = remaining_[b];
            double* row = scores_.row(d);
            const std::int32_t a = first_best(k, [&](std::int64_t i) { return row[cycle[i]]; });
            const double out = row[cycle[a]];
            std::int64_t ties = ties_[d];
            for (const std::int32_t node : cycle) ties -= row[node] == best_value_[d] ? 1 : 0;
            ties += out == best_value_[d] ? 1 : 0;
            if (a == 0) level.out_of_first.set(d);
            row[merged] = out;
            ties_[d] = ties;
            if (seen_[heads_[d]] == kInCycle) {
                // The best head was in the cycle, so the merged node has its
                // score (unless a NaN came first inside the cycle); a live
                // head with the same score comes first.
                if (ties == 1 && out == best_value_[d]) {
                    heads_[d] = merged;
                } else {
                    rescans_.push_back(d);
                }
            }
        });

        // Arcs into the cycle: breaking it at c_a by giving c_a the head r_b
        // scores S[c_a][r_b] - s_a + T.
        paced_steps(pace_, q, k, [&](std::size_t b) {
            const std::int32_t head = remaining_[b];
            const auto in_value = [&](std::int64_t a) { return scores_.at(cycle[a], head) - cycle_scores[a] + total; };
            const std::int32_t a = first_best(k, in_value);
            if (a == 0) level.into_first.set(head);
            scores_.at(merged, head) = in_value(a);
        });
        scores_.at(merged, merged) = kMinusInfinity;

        active_.swap(remaining_);
        active_.push_back(merged);
        order_[merged] = next_order_++;
        rescan(merged);
        paced_steps(pace_, rescans_.size(), static_cast<std::int64_t>(active_.size()),
                    [&](std::size_t i) { rescan(rescans_[i]); });
        level.cycle = std::move(cycle);
        contractions_.push_back(std::move(level));
    }

    // Undoes the contractions, last first: a tree over the live nodes becomes
    // a tree over the nodes live before the contraction. The nodes remaining
    // at a contraction are those dropped after it (or never) but its first.
    HeadVector expand() {
        for (auto index = static_cast<std::int32_t>(contractions_.size()); index-- > 0;) {
            const Contraction& level = contractions_[static_cast<std::size_t>(index)];
            const std::vector<std::int32_t>& cycle = level.cycle;
            const auto k = static_cast<std::int64_t>(cycle.size());
            const std::int32_t merged = level.node;
            const auto entry = static_cast<std::int32_t>(heads_[merged]);
            paced_steps(pace_, static_cast<std::size_t>(n_), k + 1, [&](std::size_t node) {
                const auto d = static_cast<std::int64_t>(node);
                if (heads_[d] != merged || dropped_at_[d] <= index || d == merged) return;
                const double* row = scores_.row(d);
                const std::int32_t a = level.out_of_first.test(d)
                                           ? 0
                                           : first_best_after_first(k, [&](std::int64_t i) { return row[cycle[i]]; });
                heads_[d] = cycle[a];
            });
            for (std::int64_t a = 0; a < k; ++a) heads_[cycle[a]] = level.cycle_heads[a];
            const std::int32_t a =
                level.into_first.test(entry)
                    ? 0
                    : first_best_after_first(k, [&](std::int64_t i) {
                          return scores_.at(cycle[i], entry) - level.cycle_scores[i] + level.total;
                      });
            heads_[cycle[a]] = entry;
        }
        return std::move(heads_);
    }

    ScoreMatrix& scores_;
    std::int64_t n_;
    HeadVector heads_;                 // the best head of every live node
    std::vector<double> best_value_;   // its score
    std::vector<std::int64_t> ties_;   // the live heads with that score
    std::vector<std::int64_t> order_;  // each node's place in the numbering
    std::vector<std::int64_t> seen_;
    std::vector<std::int32_t> dropped_at_;  // per node, the contraction it dropped out at
    std::vector<std::int32_t> active_;
    std::vector<std::int32_t> remaining_;
    std::vector<std::int32_t> rescans_;
    std::vector<Contraction> contractions_;
    std::int64_t next_order_ = 0;
    InterruptionPacer pace_{kDecodingScoresPerPoint};
};

}  // namespace

HeadVector chu_liu_edmonds(ScoreMatrix scores) {
    if (scores.size() == 0) throw DepparseModelError("cannot decode an empty score row");
    HeadVector heads = Contractor(scores).run();
    scores.release_in_steps();
    return heads;
}

HeadVector decode_single_root(ScoreMatrix scores) {
    const std::int64_t n = scores.size();
    double smallest = std::numeric_limits<double>::infinity();
    bool finite = false;
    InterruptionPacer pace(kDecodingScoresPerPoint);
    paced_steps(pace, static_cast<std::size_t>(n), n, [&](std::size_t d) {
        for (const double value : std::span(scores.row(static_cast<std::int64_t>(d)), static_cast<std::size_t>(n))) {
            if (std::isfinite(value) && (!finite || value < smallest)) {
                smallest = value;
                finite = true;
            }
        }
    });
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
