#include "models/depparse/biaffine_scoring.hpp"

#include <ATen/ATen.h>

#include <limits>
#include <stdexcept>
#include <utility>

#include "lintara/errors.hpp"

namespace lintara {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// ReLU(x W^T + b) with a column of ones appended: [B, L, H + 1].
at::Tensor projected_side(const LinearWeights& layer, const at::Tensor& x) {
    const at::Tensor projected = at::relu(layer(x));
    return at::cat({projected, at::ones({x.size(0), x.size(1), 1}, projected.options())}, 2);
}

// A deep biaffine head of one output: S[b, d, h] = a'[b, d] U c'[b, h] + u,
// [B, L, L], as the product (a' U) c'^T.
at::Tensor single_output_biaffine(const DeepBiaffineWeights& weights, const at::Tensor& x) {
    const at::Tensor dependent = projected_side(weights.dependent, x);
    const at::Tensor head = projected_side(weights.head, x);
    const at::Tensor bilinear = weights.bilinear.view({weights.bilinear.size(0), weights.bilinear.size(1)});
    at::Tensor scores = at::matmul(at::matmul(dependent, bilinear), head.transpose(1, 2));
    return scores.add_(weights.bias);
}

// Relation logits to log-probabilities over the classes, written as doubles.
void write_normalised(const at::Tensor& logits, const at::Tensor& bias, std::span<double> out) {
    const at::Tensor normalised = at::log_softmax(logits + bias, -1);
    at::Tensor target = at::from_blob(out.data(), normalised.sizes(), at::TensorOptions().dtype(at::kDouble));
    target.copy_(normalised);
}

}  // namespace

DeepBiaffineWeights DeepBiaffineWeights::from(const PlanTensors& tensors, std::string_view prefix) {
    const std::string base(prefix);
    DeepBiaffineWeights weights;
    weights.dependent = tensors.linear(base + ".W1.");
    weights.head = tensors.linear(base + ".W2.");
    weights.bilinear = tensors.weight(base + ".scorer.W_bilin.weight");
    weights.bias = tensors.weight(base + ".scorer.W_bilin.bias");
    return weights;
}

BiaffineRelations::BiaffineRelations(at::Tensor dependent_side, at::Tensor head_side, at::Tensor bilinear,
                                     at::Tensor bias)
    : dependent_side_(std::move(dependent_side)),
      head_side_(std::move(head_side)),
      bilinear_(std::move(bilinear)),
      bias_(std::move(bias)) {}

BiaffineRelations BiaffineRelations::sentence(std::int64_t b, std::int64_t length) const {
    return {dependent_side_.narrow(0, b, 1).narrow(1, 0, length), head_side_.narrow(0, b, 1).narrow(1, 0, length),
            bilinear_, bias_};
}

RelationScorer::RelationScorer(const BiaffineRelations& sentence)
    : classes_(sentence.classes()), head_side_(sentence.head_side_.select(0, 0)), bias_(sentence.bias_) {
    if (sentence.batch() != 1) throw std::logic_error("relation scores are computed one sentence at a time");
    const at::Tensor& bilinear = sentence.bilinear_;
    const at::Tensor words = sentence.dependent_side_.select(0, 0).narrow(0, 1, sentence.positions() - 1);
    product_ = at::matmul(words, bilinear.view({bilinear.size(0), bilinear.size(1) * classes_}))
                   .view({words.size(0), bilinear.size(1), classes_});
}

void RelationScorer::score_tree(std::span<const std::int64_t> heads, std::span<double> out) const {
    const auto words = static_cast<std::int64_t>(heads.size()) - 1;
    if (words <= 0) return;
    const at::Tensor head_ids = at::from_blob(const_cast<std::int64_t*>(heads.data() + 1), {words}, at::kLong);
    // [words, 1, H2 + 1] x [words, H2 + 1, R]: each word's arc to its head.
    const at::Tensor logits = at::bmm(head_side_.index_select(0, head_ids).unsqueeze(1), product_).squeeze(1);
    write_normalised(logits, bias_, out);
}

void RelationScorer::score_dependent(std::int64_t dependent, std::span<double> out) const {
    write_normalised(at::matmul(head_side_, product_.select(0, dependent - 1)), bias_, out);
}

BiaffineScores score_encoded(const BiaffineScorerWeights& weights, const at::Tensor& encoded,
                             const at::Tensor* mask) {
    const std::int64_t batch = encoded.size(0);
    const std::int64_t length = encoded.size(1);
    at::Tensor arcs = single_output_biaffine(weights.unlabeled, encoded);

    if (weights.linearization || weights.distance) {
        // offsets[d][h] = h - d, exact in float for any sentence length held.
        const at::Tensor positions = at::arange(length, encoded.options());
        const at::Tensor offsets = positions.unsqueeze(0) - positions.unsqueeze(1);
        if (weights.linearization) {
            const at::Tensor linearization = single_output_biaffine(*weights.linearization, encoded);
            arcs.add_(at::log_sigmoid(linearization.mul_(at::sign(offsets))));
        }
        if (weights.distance) {
            // t = softplus(dist) + 1 predicts |h - d|; the penalty is 0 where it does.
            const at::Tensor predicted = at::softplus(single_output_biaffine(*weights.distance, encoded), 1, 20).add_(1);
            arcs.sub_(at::abs(offsets).sub(predicted).square_().div_(2).add_(1).log_());
        }
    }
    arcs.diagonal(0, 1, 2).fill_(kMinusInfinity);
    if (mask != nullptr) {
        if (mask->dim() != 2 || mask->size(0) != batch || mask->size(1) != length) {
            throw DepparseModelError("depparse padding mask does not match encoded input");
        }
        arcs.masked_fill_(mask->logical_not().unsqueeze(1), kMinusInfinity);
    }

    const DeepBiaffineWeights& deprel = weights.deprel;
    BiaffineRelations relations(projected_side(deprel.dependent, encoded), projected_side(deprel.head, encoded),
                                deprel.bilinear, deprel.bias);
    return {at::log_softmax(arcs, 2), std::move(relations)};
}

std::vector<detail::LabelledHead> parse_scored_tree(const at::Tensor& arcs, const BiaffineRelations& relations,
                                                    std::span<const std::string> deprel_names) {
    const at::Tensor table = arcs.squeeze(0).contiguous();
    const auto values = table.accessor<float, 2>();
    const std::int64_t n = table.size(0);
    TORCH_CHECK(table.size(1) == n, "dependency arc scores must be square, got ", table.sizes());
    detail::ScoreMatrix matrix(n);
    for (std::int64_t d = 0; d < n; ++d) {
        double* row = matrix.row(d);
        for (std::int64_t h = 0; h < n; ++h) row[h] = values[d][h];
    }
    const RelationScorer scorer(relations);
    return detail::parse_tree(std::move(matrix), scorer, deprel_names);
}

}  // namespace lintara
