#pragma once

// Deep biaffine scoring of the dependency parser. Arcs: log-probabilities of
// every head of every dependent, refined by the optional linearization and
// distance terms, masked and normalised over the heads. Relations: the two
// projected sides of the relation head only; the normalised relation scores
// of an arc are computed when labelling asks for that arc, so no table of
// every arc and relation is built (it would grow with the square of the
// sentence length).
//
// Positions: 0 is the ROOT, i the i-th word; a table [dependent][head].

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/depparse/head_constraints.hpp"
#include "runtime/tensors.hpp"

namespace lintara {

// One deep biaffine head: ReLU projections of the dependent side (W1) and
// the head side (W2) of the input, each with a column of ones appended, a
// bilinear weight whose last row and column act on the ones, and an output
// bias.
struct DeepBiaffineWeights {
    LinearWeights dependent;  // <prefix>.W1.weight [H1, D], <prefix>.W1.bias [H1]
    LinearWeights head;       // <prefix>.W2.weight [H2, D], <prefix>.W2.bias [H2]
    at::Tensor bilinear;      // <prefix>.scorer.W_bilin.weight [H1 + 1, H2 + 1, O]
    at::Tensor bias;          // <prefix>.scorer.W_bilin.bias [O]

    // The six tensors of the head `prefix`, looked up in the order above; the
    // first absent one fails with the plan's missing-tensor message.
    static DeepBiaffineWeights from(const PlanTensors& tensors, std::string_view prefix);
};

// The scorer's weights, resolved at loading.
struct BiaffineScorerWeights {
    DeepBiaffineWeights unlabeled;                     // "unlabeled", O = 1
    DeepBiaffineWeights deprel;                        // "deprel", O = R relation classes
    std::optional<DeepBiaffineWeights> linearization;  // "linearization", O = 1, when configured
    std::optional<DeepBiaffineWeights> distance;       // "distance", O = 1, when configured
};

// The relation head's projected sides for a batch of sentences. Holds views
// of a few values per position; cutting out a sentence copies nothing.
class BiaffineRelations {
public:
    BiaffineRelations() = default;
    // dependent_side [B, L, H1 + 1] and head_side [B, L, H2 + 1] (ones
    // appended), the bilinear weight [H1 + 1, H2 + 1, R] and bias [R].
    BiaffineRelations(at::Tensor dependent_side, at::Tensor head_side, at::Tensor bilinear, at::Tensor bias);

    std::int64_t batch() const { return dependent_side_.size(0); }
    std::int64_t positions() const { return dependent_side_.size(1); }
    std::int64_t classes() const { return bilinear_.size(2); }

    // Batch row b cut to its first `length` positions: a batch of one.
    BiaffineRelations sentence(std::int64_t b, std::int64_t length) const;

private:
    friend class RelationScorer;

    at::Tensor dependent_side_;
    at::Tensor head_side_;
    at::Tensor bilinear_;
    at::Tensor bias_;
};

// The relation scores of one sentence's arcs (a BiaffineRelations batch of
// one), normalised over the relation classes of each arc. A word's arcs take
// its dependent-side product a'U, [H2 + 1, R], made for the words asked for
// in blocks of bounded size and dropped after use, so that no product of
// every word is held (it would take n x (H2 + 1) x R floats). The scores of
// each word's arc last asked for by score_tree are kept: a tree that differs
// from the one before in a few heads costs the products of those words only.
// One scorer serves one sentence on one thread.
class RelationScorer final : public detail::RelationScoreSource {
public:
    // `block_words` words' products at a time; 0 for as many as hold about
    // a million values.
    explicit RelationScorer(const BiaffineRelations& sentence, std::int64_t block_words = 0);

    std::int64_t classes() const override { return classes_; }
    void score_tree(std::span<const std::int64_t> heads, std::span<double> out) const override;
    void score_dependent(std::int64_t dependent, std::span<double> out) const override;

private:
    std::int64_t classes_ = 0;
    at::Tensor dependent_side_;  // [words, H1 + 1]: word w at row w - 1
    at::Tensor bilinear_;        // [H1 + 1, (H2 + 1) x R]
    at::Tensor head_side_;       // [L, H2 + 1]
    at::Tensor bias_;            // [R]
    std::int64_t block_words_ = 1;
    // Per word w at w - 1: the head of the arc last scored (-1 for none)
    // and its R scores.
    mutable std::vector<std::int64_t> scored_heads_;
    mutable std::vector<double> scored_;
};

struct BiaffineScores {
    at::Tensor arcs;              // [B, L, L] log-probabilities over the heads of each dependent
    BiaffineRelations relations;  // relation scores of any arc, on request
};

// Scores encoder states [B, L, D] (B = 1 for one sentence). `mask`, when
// given, is a bool tensor [B, L], true at real positions: padded positions
// are never heads (padded dependent rows are left as they come). Every
// position's own head score is minus infinity. DepparseModelError "depparse
// padding mask does not match encoded input" for a mask of another shape.
// The arc table is the one B x L x L tensor made: the linearization and
// distance terms and the normalisation run over blocks of its dependent rows
// in place. Runs under the caller's inference-mode guard.
BiaffineScores score_encoded(const BiaffineScorerWeights& weights, const at::Tensor& encoded,
                             const at::Tensor* mask);

// One sentence's parse from its arc log-probabilities ([1, n, n] or [n, n],
// float32, read in place when contiguous) and its relations
// (`BiaffineRelations::sentence`): the single-root tree, labelled under the
// head constraints; one entry per word (n - 1).
std::vector<detail::LabelledHead> parse_scored_tree(const at::Tensor& arcs, const BiaffineRelations& relations,
                                                    std::span<const std::string> deprel_names);

}  // namespace lintara
