#pragma once

// Decoding a dependency tree from one sentence's arc scores: a maximum
// spanning arborescence rooted at node 0 (Chu-Liu-Edmonds), and the
// single-root tree the parser writes.
//
// Nodes: 0 is the root, node i (1 to n - 1) the i-th word. Nothing here needs
// ATen.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lintara/interrupt.hpp"

namespace lintara::detail {

// About how many scores decoding reads or writes between two interruption
// points (some tens of microseconds): a sentence of thousands of words takes
// seconds to decode, one of tens of words reaches no point.
inline constexpr std::int64_t kDecodingScoresPerPoint = std::int64_t{1} << 16;

// A sentence's arc scores as the scorer gives them: a square float table,
// row-major, read in place (not owned). at(d, h) is the score of node h
// heading node d, so a row belongs to a dependent and a column to a head.
// Entries may be minus infinity (a forbidden arc).
class ArcScores {
public:
    ArcScores(const float* values, std::int64_t n) noexcept : values_(values), n_(n) {}

    std::int64_t size() const noexcept { return n_; }
    double at(std::int64_t d, std::int64_t h) const noexcept { return values_[d * n_ + h]; }
    const float* row(std::int64_t d) const noexcept { return values_ + d * n_; }

private:
    const float* values_;
    std::int64_t n_;
};

// A square table of arc scores in double precision, the working copy that
// decoding changes (the layout of ArcScores).
class ScoreMatrix {
public:
    ScoreMatrix() = default;
    // n x n entries, each `fill`.
    explicit ScoreMatrix(std::int64_t n, double fill = 0.0)
        : n_(n), values_(static_cast<std::size_t>(n * n), fill) {}
    // The scores, each converted exactly.
    explicit ScoreMatrix(const ArcScores& scores) : n_(scores.size()) {
        values_.reserve(static_cast<std::size_t>(n_ * n_));
        InterruptionPacer pace(kDecodingScoresPerPoint);
        for (std::int64_t d = 0; d < n_; ++d) {
            pace.add(n_);
            values_.insert(values_.end(), scores.row(d), scores.row(d) + n_);
        }
    }

    std::int64_t size() const noexcept { return n_; }
    double& at(std::int64_t d, std::int64_t h) noexcept { return values_[index(d, h)]; }
    double at(std::int64_t d, std::int64_t h) const noexcept { return values_[index(d, h)]; }
    double* row(std::int64_t d) noexcept { return values_.data() + index(d, 0); }
    const double* row(std::int64_t d) const noexcept { return values_.data() + index(d, 0); }
    double* data() noexcept { return values_.data(); }
    const double* data() const noexcept { return values_.data(); }

    // Lets go of the scores between interruption points (a long sentence's
    // table holds gigabytes) and leaves an empty table.
    void release_in_steps() {
        n_ = 0;
        detail::release_in_steps(values_);
    }

private:
    std::size_t index(std::int64_t d, std::int64_t h) const noexcept {
        return static_cast<std::size_t>(d * n_ + h);
    }

    std::int64_t n_ = 0;
    std::vector<double> values_;
};

// Entry d is the head of node d; entry 0 is 0 (the root heads itself).
using HeadVector = std::vector<std::int64_t>;

// A maximum spanning arborescence rooted at node 0, by cycle contraction.
// Ties go to the lowest column, and each round contracts the cycle whose
// lowest node is the highest (a contracted cycle numbered after the nodes
// left). The matrix is consumed: the contractions are made in its storage,
// so decoding needs no further n x n table, only O(n) per contraction to
// undo it. An empty matrix fails with "cannot decode an empty score row"
// (DepparseModelError).
HeadVector chu_liu_edmonds(ScoreMatrix scores);

// The tree with exactly one word attached to the root: every root attachment
// is lowered by n times the smallest finite score before chu_liu_edmonds.
// DepparseModelError "dependency scores contain no finite value" for a
// matrix without a finite entry (or without rows), "single-root dependency
// decoding did not produce one root" when the tree still has zero or several
// root attachments (always so for a sentence without words).
HeadVector decode_single_root(ScoreMatrix scores);

}  // namespace lintara::detail
