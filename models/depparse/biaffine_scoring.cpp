#include "models/depparse/biaffine_scoring.hpp"

#include <ATen/ATen.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "lintara/errors.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/row_blocks.hpp"

namespace lintara {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// The values one block of work holds in each of its temporaries: a block of
// dependent rows of the arc table, or the products a'U of a block of words.
// A block of the arc table with its terms and normalisation takes some
// milliseconds.
constexpr std::int64_t kBlockValues = std::int64_t{1} << 18;

// ReLU(x W^T + b) with a column of ones appended: [B, L, H + 1], block by
// block of positions (over a long sentence the map takes as long as its
// recurrence).
at::Tensor projected_side(const LinearWeights& layer, const at::Tensor& x) {
    const at::Tensor rows = x.reshape({-1, x.size(2)});
    const std::int64_t hidden = layer.weight.size(0);
    at::Tensor side = at::empty({rows.size(0), hidden + 1}, x.options());
    side.narrow(1, hidden, 1).fill_(1);
    detail::for_row_blocks(rows.size(0), detail::kRowOverheadWork + layer.weight.numel(),
                           [&](std::int64_t first, std::int64_t count) {
                               at::Tensor block = side.narrow(0, first, count).narrow(1, 0, hidden);
                               at::relu_out(block, layer(rows.narrow(0, first, count)));
                           });
    return side.view({x.size(0), x.size(1), hidden + 1});
}

// x [B, L, K] times `matrix` [K, M], block by block of positions: [B, L, M].
at::Tensor times(const at::Tensor& x, const at::Tensor& matrix) {
    const at::Tensor rows = x.reshape({-1, x.size(2)});
    at::Tensor product = at::empty({rows.size(0), matrix.size(1)}, x.options());
    detail::for_row_blocks(rows.size(0), detail::kRowOverheadWork + matrix.numel(),
                           [&](std::int64_t first, std::int64_t count) {
                               at::Tensor block = product.narrow(0, first, count);
                               at::mm_out(block, rows.narrow(0, first, count), matrix);
                           });
    return product.view({x.size(0), x.size(1), matrix.size(1)});
}

// A deep biaffine head of one output over x [B, L, D]: S[b, d, h] =
// a'[b, d] U c'[b, h] + u, as the product (a' U) c'^T, made for any run of
// dependent rows.
class SingleOutputBiaffine {
public:
    SingleOutputBiaffine(const DeepBiaffineWeights& weights, const at::Tensor& x)
        : head_(projected_side(weights.head, x)), bias_(weights.bias) {
        const at::Tensor& bilinear = weights.bilinear;
        dependent_product_ =
            times(projected_side(weights.dependent, x), bilinear.view({bilinear.size(0), bilinear.size(1)}));
    }

    // The scores of dependents [first, first + count): [B, count, L].
    at::Tensor rows(std::int64_t first, std::int64_t count) const {
        return at::matmul(dependent_product_.narrow(1, first, count), head_.transpose(1, 2)).add_(bias_);
    }

private:
    at::Tensor dependent_product_;  // a'U: [B, L, H2 + 1]
    at::Tensor head_;               // c': [B, L, H2 + 1]
    at::Tensor bias_;               // [1]
};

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

RelationScorer::RelationScorer(const BiaffineRelations& sentence, std::int64_t block_words)
    : classes_(sentence.classes()), head_side_(sentence.head_side_.select(0, 0)), bias_(sentence.bias_) {
    if (sentence.batch() != 1) throw std::logic_error("relation scores are computed one sentence at a time");
    const at::Tensor& bilinear = sentence.bilinear_;
    dependent_side_ = sentence.dependent_side_.select(0, 0).narrow(0, 1, sentence.positions() - 1);
    bilinear_ = bilinear.view({bilinear.size(0), bilinear.size(1) * classes_});
    const std::int64_t words = dependent_side_.size(0);
    block_words_ = block_words > 0 ? block_words
                                   : std::max<std::int64_t>(1, kBlockValues / std::max<std::int64_t>(
                                                                  1, head_side_.size(1) * classes_));
    scored_heads_.assign(static_cast<std::size_t>(words), -1);
    scored_.resize(static_cast<std::size_t>(words * classes_));
}

void RelationScorer::score_tree(std::span<const std::int64_t> heads, std::span<double> out) const {
    const auto words = static_cast<std::int64_t>(heads.size()) - 1;
    if (words <= 0) return;
    // The words whose arc in this tree is not the one last scored.
    std::vector<std::int64_t> rows, arc_heads;
    for (std::int64_t w = 1; w <= words; ++w) {
        if (scored_heads_[static_cast<std::size_t>(w - 1)] == heads[w]) continue;
        rows.push_back(w - 1);
        arc_heads.push_back(heads[w]);
    }
    const std::int64_t head_width = head_side_.size(1);
    const std::int64_t block = block_words_;
    const auto missing = static_cast<std::int64_t>(rows.size());
    for (std::int64_t first = 0; first < missing; first += block) {
        interruption_point();
        const std::int64_t count = std::min(block, missing - first);
        const auto part = [&](const std::vector<std::int64_t>& ids) { return detail::block_ids(ids, first, count); };
        // [count, 1, H2 + 1] x [count, H2 + 1, R]: each word's arc to its head.
        const at::Tensor product = at::matmul(dependent_side_.index_select(0, part(rows)), bilinear_)
                                       .view({count, head_width, classes_});
        const at::Tensor logits = at::bmm(head_side_.index_select(0, part(arc_heads)).unsqueeze(1), product).squeeze(1);
        const at::Tensor normalised = at::log_softmax(logits + bias_, -1).to(at::kDouble).contiguous();
        const double* values = normalised.const_data_ptr<double>();
        for (std::int64_t i = 0; i < count; ++i) {
            const auto row = static_cast<std::size_t>(rows[static_cast<std::size_t>(first + i)]);
            std::copy_n(values + i * classes_, classes_, scored_.begin() + static_cast<std::ptrdiff_t>(row) * classes_);
            scored_heads_[row] = arc_heads[static_cast<std::size_t>(first + i)];
        }
    }
    std::copy_n(scored_.begin(), words * classes_, out.begin());
}

void RelationScorer::score_dependent(std::int64_t dependent, std::span<double> out) const {
    const at::Tensor product =
        at::matmul(dependent_side_.narrow(0, dependent - 1, 1), bilinear_).view({head_side_.size(1), classes_});
    write_normalised(at::matmul(head_side_, product), bias_, out);
}

BiaffineScores score_encoded(const BiaffineScorerWeights& weights, const at::Tensor& encoded,
                             const at::Tensor* mask) {
    const std::int64_t batch = encoded.size(0);
    const std::int64_t length = encoded.size(1);
    if (mask != nullptr && (mask->dim() != 2 || mask->size(0) != batch || mask->size(1) != length)) {
        throw DepparseModelError("depparse padding mask does not match encoded input");
    }
    const SingleOutputBiaffine unlabeled(weights.unlabeled, encoded);
    std::optional<SingleOutputBiaffine> linearization, distance;
    if (weights.linearization) linearization.emplace(*weights.linearization, encoded);
    if (weights.distance) distance.emplace(*weights.distance, encoded);
    const at::Tensor padding = mask != nullptr ? mask->logical_not().unsqueeze(1) : at::Tensor();

    // The table block by block of dependent rows: the scores, the terms, the
    // masks and the normalisation, each block's temporaries bounded (and its
    // work: a sentence of thousands of words takes seconds to score).
    at::Tensor arcs = at::empty({batch, length, length}, encoded.options());
    const std::int64_t block = std::max<std::int64_t>(1, kBlockValues / std::max<std::int64_t>(1, batch * length));
    const at::Tensor heads = at::arange(length, encoded.options());
    for (std::int64_t first = 0; first < length; first += block) {
        interruption_point();
        const std::int64_t count = std::min(block, length - first);
        at::Tensor rows = unlabeled.rows(first, count);
        if (linearization || distance) {
            // offsets[d][h] = h - d, exact in float for any sentence length held.
            const at::Tensor offsets = heads.unsqueeze(0) - at::arange(first, first + count, encoded.options()).unsqueeze(1);
            if (linearization) rows.add_(at::log_sigmoid(linearization->rows(first, count).mul_(at::sign(offsets))));
            if (distance) {
                // t = softplus(dist) + 1 predicts |h - d|; the penalty is 0 where it does.
                const at::Tensor predicted = at::softplus(distance->rows(first, count), 1, 20).add_(1);
                rows.sub_(at::abs(offsets).sub(predicted).square_().div_(2).add_(1).log_());
            }
        }
        rows.diagonal(first, 1, 2).fill_(kMinusInfinity);
        if (padding.defined()) rows.masked_fill_(padding, kMinusInfinity);
        arcs.narrow(1, first, count).copy_(at::log_softmax(rows, 2));
    }

    const DeepBiaffineWeights& deprel = weights.deprel;
    BiaffineRelations relations(projected_side(deprel.dependent, encoded), projected_side(deprel.head, encoded),
                                deprel.bilinear, deprel.bias);
    return {std::move(arcs), std::move(relations)};
}

std::vector<detail::LabelledHead> parse_scored_tree(const at::Tensor& arcs, const BiaffineRelations& relations,
                                                    std::span<const std::string> deprel_names) {
    const at::Tensor table = arcs.squeeze(0).contiguous();
    const std::int64_t n = table.size(0);
    TORCH_CHECK(table.dim() == 2 && table.size(1) == n && table.scalar_type() == at::kFloat,
                "dependency arc scores must be a square float table, got ", table.sizes());
    const RelationScorer scorer(relations);
    return detail::parse_tree(detail::ArcScores(table.const_data_ptr<float>(), n), scorer, deprel_names);
}

}  // namespace lintara
