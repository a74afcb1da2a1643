// Tree decoding of the dependency parser: the single-root tree against every
// tree of small sentences, the contraction against a plain recursive
// formulation that keeps a matrix per level, the tie and cycle rules and the
// errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../error_of.hpp"
#include "lintara/errors.hpp"
#include "lintara/interrupt.hpp"
#include "models/depparse/tree_decoding.hpp"

namespace {

using lintara::DepparseModelError;
using lintara::detail::chu_liu_edmonds;
using lintara::detail::decode_single_root;
using lintara::detail::HeadVector;
using lintara::detail::ScoreMatrix;
using lintara::testing::error_of;
using Rows = std::vector<std::vector<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ScoreMatrix matrix_of(const Rows& rows) {
    ScoreMatrix matrix(static_cast<std::int64_t>(rows.size()));
    for (std::size_t d = 0; d < rows.size(); ++d) {
        std::copy(rows[d].begin(), rows[d].end(), matrix.row(static_cast<std::int64_t>(d)));
    }
    return matrix;
}

// ---------------------------------------------------------------------------
// The contraction written out plainly: one new matrix per contracted cycle,
// recursion, cycles found by Tarjan's algorithm.

std::int64_t first_best(const std::vector<double>& values) {
    std::int64_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] > values[best]) best = static_cast<std::int64_t>(i);
    }
    return best;
}

struct Tarjan {
    const std::vector<std::vector<std::int64_t>>& children;
    std::vector<std::int64_t> index, low;
    std::vector<bool> on_stack;
    std::vector<std::int64_t> stack;
    std::vector<std::vector<std::int64_t>> components;
    std::int64_t counter = 0;

    void visit(std::int64_t v) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        on_stack[v] = true;
        for (std::int64_t w : children[v]) {
            if (index[w] < 0) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            } else if (on_stack[w]) {
                low[v] = std::min(low[v], index[w]);
            }
        }
        if (low[v] == index[v]) {
            std::vector<std::int64_t> component;
            std::int64_t w = -1;
            do {
                w = stack.back();
                stack.pop_back();
                on_stack[w] = false;
                component.push_back(w);
            } while (w != v);
            components.push_back(component);
        }
    }
};

HeadVector plain_chu_liu_edmonds(Rows s) {
    const auto n = static_cast<std::int64_t>(s.size());
    for (std::int64_t i = 0; i < n; ++i) s[i][i] = -kInf;
    std::fill(s[0].begin(), s[0].end(), -kInf);
    s[0][0] = 0.0;
    HeadVector heads(n);
    for (std::int64_t d = 0; d < n; ++d) heads[d] = first_best(s[d]);

    std::vector<std::vector<std::int64_t>> children(n);
    for (std::int64_t d = 1; d < n; ++d) children[heads[d]].push_back(d);
    Tarjan tarjan{children, std::vector<std::int64_t>(n, -1), std::vector<std::int64_t>(n, 0),
                  std::vector<bool>(n, false), {}, {}, 0};
    for (std::int64_t v = 0; v < n; ++v) {
        if (tarjan.index[v] < 0) tarjan.visit(v);
    }
    std::vector<std::int64_t> cycle;
    for (const auto& component : tarjan.components) {
        if (component.size() >= 2) cycle = component;
    }
    if (cycle.empty()) return heads;
    std::ranges::sort(cycle);
    std::vector<std::int64_t> rest;
    for (std::int64_t v = 0; v < n; ++v) {
        if (!std::ranges::binary_search(cycle, v)) rest.push_back(v);
    }
    const auto k = static_cast<std::int64_t>(cycle.size());
    const auto q = static_cast<std::int64_t>(rest.size());
    std::vector<double> cycle_score(k);
    double total = 0.0;
    for (std::int64_t a = 0; a < k; ++a) {
        cycle_score[a] = s[cycle[a]][heads[cycle[a]]];
        total += cycle_score[a];
    }
    std::vector<std::int64_t> best_in(q), best_out(q);
    Rows contracted(q + 1, std::vector<double>(q + 1, 0.0));
    for (std::int64_t b = 0; b < q; ++b) {
        std::vector<double> in(k), out(k);
        for (std::int64_t a = 0; a < k; ++a) {
            in[a] = s[cycle[a]][rest[b]] - cycle_score[a] + total;
            out[a] = s[rest[b]][cycle[a]];
        }
        best_in[b] = first_best(in);
        best_out[b] = first_best(out);
        for (std::int64_t c = 0; c < q; ++c) contracted[b][c] = s[rest[b]][rest[c]];
        contracted[b][q] = out[best_out[b]];
        contracted[q][b] = in[best_in[b]];
    }
    const HeadVector inner = plain_chu_liu_edmonds(contracted);
    HeadVector result(n);
    for (std::int64_t b = 0; b < q; ++b) result[rest[b]] = inner[b] < q ? rest[inner[b]] : cycle[best_out[b]];
    for (std::int64_t a = 0; a < k; ++a) result[cycle[a]] = heads[cycle[a]];
    result[cycle[best_in[inner[q]]]] = rest[inner[q]];
    return result;
}

// ---------------------------------------------------------------------------
// Every tree with one root attachment, enumerated.

double tree_score(const Rows& s, const HeadVector& heads) {
    double total = 0.0;
    for (std::size_t d = 1; d < heads.size(); ++d) total += s[d][heads[d]];
    return total;
}

bool single_root_tree(const HeadVector& heads) {
    const auto n = static_cast<std::int64_t>(heads.size());
    if (std::count(heads.begin() + 1, heads.end(), 0) != 1) return false;
    for (std::int64_t d = 1; d < n; ++d) {
        std::int64_t node = d;
        for (std::int64_t steps = 0; node != 0; ++steps) {
            if (steps == n) return false;
            node = heads[node];
        }
    }
    return true;
}

// The best score of a tree with exactly one root attachment (minus infinity
// when none is finite).
double best_single_root_score(const Rows& s) {
    const auto n = static_cast<std::int64_t>(s.size());
    // choice[d] counts the heads of d other than d itself.
    HeadVector choice(n, 0), heads(n, 0);
    double best = -kInf;
    for (;;) {
        for (std::int64_t d = 1; d < n; ++d) heads[d] = choice[d] < d ? choice[d] : choice[d] + 1;
        if (single_root_tree(heads)) best = std::max(best, tree_score(s, heads));
        std::int64_t d = 1;
        while (d < n && choice[d] == n - 2) choice[d++] = 0;
        if (d == n) return best;
        ++choice[d];
    }
}

// Row-normalised random log-probabilities; with `coarse`, rounded to a few
// values so that ties are common; some arcs forbidden.
Rows random_scores(std::mt19937& random, std::int64_t n, bool coarse, double forbidden) {
    std::normal_distribution<double> normal(0.0, 2.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Rows s(n, std::vector<double>(n));
    for (auto& row : s) {
        double sum = 0.0;
        for (double& value : row) {
            value = coarse ? std::round(normal(random)) : normal(random);
            sum += std::exp(value);
        }
        for (double& value : row) {
            value = coarse ? std::min(value - 8.0, 0.0) : value - std::log(sum);
            if (unit(random) < forbidden) value = -kInf;
        }
    }
    return s;
}

TEST(DepparseDecoding, SingleRootTreeIsTheBestOfAllTrees) {
    std::mt19937 random(29);
    int decoded = 0;
    for (int trial = 0; trial < 420; ++trial) {
        const std::int64_t words = 1 + trial % 7;
        const bool coarse = trial % 3 == 0;
        const Rows s = random_scores(random, words + 1, coarse, trial % 5 == 0 ? 0.2 : 0.0);
        const double best = best_single_root_score(s);
        SCOPED_TRACE("trial " + std::to_string(trial));
        if (!std::isfinite(best)) continue;  // no finite tree: nothing to compare with
        const HeadVector heads = decode_single_root(matrix_of(s));
        ASSERT_TRUE(single_root_tree(heads));
        // Ties may pick another tree of the same score.
        EXPECT_NEAR(tree_score(s, heads), best, 1e-9);
        ++decoded;
    }
    EXPECT_GT(decoded, 350);
}

TEST(DepparseDecoding, ContractionFollowsThePlainRecursionExactly) {
    // Ties, forbidden arcs, NaN and infinite entries included: every tie
    // rule must pick what the recursion picks.
    std::mt19937 random(1029);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 1500; ++trial) {
        const std::int64_t n = trial % 100 == 99 ? 150 : 1 + trial % 50;
        Rows s = random_scores(random, n, trial % 2 == 0, trial % 3 == 0 ? 0.3 : 0.0);
        if (trial % 4 == 1) {
            // Root arcs out of reach: many rounds of contraction.
            for (auto& row : s) row[0] -= 100.0;
        }
        if (trial % 7 == 0 || trial % 11 == 5) {
            // NaN entries; or infinities, whose cycle totals and entering
            // scores come out infinite or NaN.
            const double odd = trial % 7 == 0 ? kNaN : (unit(random) < 0.5 ? kInf : -kInf);
            for (auto& row : s) {
                for (double& value : row) {
                    if (unit(random) < 0.1) value = trial % 7 == 0 || unit(random) < 0.5 ? odd : kInf;
                }
            }
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_EQ(chu_liu_edmonds(matrix_of(s)), plain_chu_liu_edmonds(s));
    }
}

TEST(DepparseDecoding, TieAndCycleCases) {
    const struct Case {
        const char* name;
        Rows scores;
        HeadVector heads;
    } cases[] = {
        {"one word", {{0, 0}, {-1, 0}}, {0, 0}},
        {"already a tree",
         {{0, 0, 0, 0}, {-1, -kInf, -kInf, -kInf}, {-9, -1, -9, -3}, {-9, -9, -1, -9}},
         {0, 0, 1, 2}},
        // Words 1 and 2 prefer each other; word 2 gains more from the root.
        {"two-cycle broken at the better root arc",
         {{0, 0, 0}, {-5, -9, -1}, {-3, -1, -9}}, {0, 2, 0}},
        {"two-cycle tie goes to node 1", {{0, 0, 0}, {-3, -9, -1}, {-3, -1, -9}}, {0, 0, 1}},
        {"equal best heads take the lower column",
         {{0, 0, 0, 0, 0, 0}, {-1, -kInf, -kInf, -kInf, -kInf, -kInf}, {-9, -1, -9, -9, -9, -9},
          {-9, -9, -2, -9, -9, -2}, {-9, -9, -9, -1, -9, -9}, {-9, -9, -9, -9, -1, -9}},
         {0, 0, 1, 2, 3, 4}},
        {"a word with every head forbidden takes the root",
         {{0, 0, 0}, {-kInf, -kInf, -kInf}, {-5, -1, -9}}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_single_root(matrix_of(c.scores)), c.heads);
        EXPECT_EQ(chu_liu_edmonds(matrix_of(c.scores)), plain_chu_liu_edmonds(c.scores));
    }
}

TEST(DepparseDecoding, DisjointCyclesAreContractedHighestFirst) {
    // {1, 2} and {3, 4} are cycles; 3 and 4 have no root arc worth taking but
    // 4 heads 1 cheaply, so {3, 4} hangs below {1, 2} once contracted.
    const Rows s = {{0, 0, 0, 0, 0},
                    {-2, -9, -1, -9, -9},
                    {-4, -1, -9, -9, -9},
                    {-30, -20, -20, -9, -1},
                    {-30, -3, -20, -1, -9}};
    EXPECT_EQ(chu_liu_edmonds(matrix_of(s)), (HeadVector{0, 0, 1, 4, 1}));
    EXPECT_EQ(decode_single_root(matrix_of(s)), (HeadVector{0, 0, 1, 4, 1}));
    EXPECT_EQ(chu_liu_edmonds(matrix_of(s)), plain_chu_liu_edmonds(s));
}

TEST(DepparseDecoding, RootPenaltyLeavesOneRootAttachment) {
    // Both words would rather attach to the root; the penalty of n times the
    // smallest finite score (3 x -9) keeps one of them.
    const Rows s = {{0, 0, 0}, {-1, -9, -6}, {-2, -4, -9}};
    EXPECT_EQ(chu_liu_edmonds(matrix_of(s)), (HeadVector{0, 0, 0}));
    EXPECT_EQ(decode_single_root(matrix_of(s)), (HeadVector{0, 0, 1}));
    Rows penalised = s;
    for (auto& row : penalised) row[0] += 3 * -9.0;
    EXPECT_EQ(decode_single_root(matrix_of(s)), chu_liu_edmonds(matrix_of(penalised)));
}

// A long sentence's decoding reaches an interruption point for about every
// kDecodingScoresPerPoint scores it goes through (it reads the table at least
// twice), and a check's exception at any of them ends it.
TEST(DepparseDecoding, LongSentencesReachInterruptionPoints) {
    struct Stopped {};
    std::mt19937 random(7);
    Rows s = random_scores(random, 700, false, 0.0);
    for (auto& row : s) row[0] -= 100.0;  // many rounds of contraction
    const auto n = static_cast<std::int64_t>(s.size());
    int points = 0;
    HeadVector heads;
    {
        const lintara::InterruptionCheck counting([&] { ++points; });
        heads = decode_single_root(matrix_of(s));
    }
    EXPECT_GT(points, 2 * n * n / lintara::detail::kDecodingScoresPerPoint);
    for (const int stop_at : {1, points / 3, 2 * points / 3, points}) {
        SCOPED_TRACE(stop_at);
        int seen = 0;
        const lintara::InterruptionCheck stopping([&] {
            if (++seen == stop_at) throw Stopped{};
        });
        EXPECT_THROW(decode_single_root(matrix_of(s)), Stopped);
        EXPECT_EQ(seen, stop_at);
    }
    EXPECT_EQ(decode_single_root(matrix_of(s)), heads);
}

TEST(DepparseDecoding, Errors) {
    const std::string no_finite = "dependency scores contain no finite value";
    const std::string roots = "single-root dependency decoding did not produce one root";
    EXPECT_EQ(error_of<DepparseModelError>([] { decode_single_root(ScoreMatrix()); }), no_finite);
    EXPECT_EQ(error_of<DepparseModelError>([] { decode_single_root(ScoreMatrix(3, kNaN)); }), no_finite);
    EXPECT_EQ(error_of<DepparseModelError>([] { decode_single_root(ScoreMatrix(2, -kInf)); }), no_finite);
    // All zeros: no penalty, every word takes the root.
    EXPECT_EQ(error_of<DepparseModelError>([] { decode_single_root(ScoreMatrix(3, 0.0)); }), roots);
    EXPECT_EQ(error_of<DepparseModelError>([] { decode_single_root(ScoreMatrix(1, -1.0)); }), roots);
    EXPECT_EQ(error_of<DepparseModelError>([] { chu_liu_edmonds(ScoreMatrix()); }),
              "cannot decode an empty score row");
    EXPECT_EQ(chu_liu_edmonds(ScoreMatrix(1, kNaN)), (HeadVector{0}));
}

}  // namespace
