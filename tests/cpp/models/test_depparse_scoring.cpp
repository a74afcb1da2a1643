// Deep biaffine scoring of the dependency parser against the PyTorch
// formulation of tests/fixtures/depparse_scoring_reference.py: arcs with and
// without the linearization and distance terms, padded batches, relation
// scores of single arcs, and the mask check.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../error_of.hpp"
#include "../fixture_scripts.hpp"
#include "lintara/errors.hpp"
#include "models/depparse/biaffine_scoring.hpp"
#include "models/depparse/tree_decoding.hpp"
#include "runtime/bundle_opening.hpp"

namespace {

using lintara::BiaffineRelations;
using lintara::BiaffineScorerWeights;
using lintara::DeepBiaffineWeights;
using lintara::PlanTensors;
using lintara::RelationScorer;
using lintara::score_encoded;

class DepparseScoring : public ::testing::Test {
protected:
    // Runs once for the whole suite. It obtains the fixture directory produced by the Python
    // reference script, opens its "scoring" bundle as a depparse bundle, and keeps the tensors for
    // every test.
    static void SetUpTestSuite() {
        const std::filesystem::path dir =
            lintara::testing::fixture_set("depparse-scoring", "", [](const std::filesystem::path& out) {
                lintara::testing::run_fixture_script("depparse_scoring_reference.py", {out.string()});
            });
        const lintara::OpenedBundle opened =
            lintara::check_bundle_kind(lintara::kDepparseFamily, dir / "scoring", false);
        tensors_ = std::make_unique<PlanTensors>(lintara::kDepparseFamily, opened.bundle);
    }
    // Releases the shared tensors when the suite ends.
    static void TearDownTestSuite() { tensors_.reset(); }

    // Inputs, reference outputs and model weights are all read by name from the one bundle.
    static const at::Tensor& tensor(const std::string& name) { return tensors_->weight(name); }

    // The unlabeled and relation scorers are always present. The linearization and distance
    // scorers are added only when terms is true; otherwise they stay nullopt.
    static BiaffineScorerWeights weights(bool terms) {
        BiaffineScorerWeights weights{DeepBiaffineWeights::from(*tensors_, "unlabeled"),
                                      DeepBiaffineWeights::from(*tensors_, "deprel"), std::nullopt, std::nullopt};
        if (terms) {
            weights.linearization = DeepBiaffineWeights::from(*tensors_, "linearization");
            weights.distance = DeepBiaffineWeights::from(*tensors_, "distance");
        }
        return weights;
    }

    // Every relation score of batch row b (of `length` positions), asked
    // dependent by dependent, against the reference table.
    static void expect_relations(const BiaffineRelations& relations, std::int64_t b, std::int64_t length,
                                 const at::Tensor& expected) {
        // Scores the batch row b cut to its real length, so padded positions are outside the
        // scorer.
        const RelationScorer scorer(relations.sentence(b, length));
        const std::int64_t classes = scorer.classes();
        ASSERT_EQ(classes, expected.size(3));
        std::vector<double> row(static_cast<std::size_t>(length * classes));
        // Starts at 1 because position 0 is the ROOT, which takes no head.
        for (std::int64_t d = 1; d < length; ++d) {
            // Fills row with length × classes values: one run of classes for each candidate head
            // of dependent d.
            scorer.score_dependent(d, row);
            // from_blob wraps the double buffer without copying. The float conversion lets it be
            // compared with the float reference, and narrow drops the reference's padded heads.
            const at::Tensor got = at::from_blob(row.data(), {length, classes}, at::kDouble).to(at::kFloat);
            EXPECT_TRUE(at::allclose(got, expected[b][d].narrow(0, 0, length), 1e-5, 1e-5)) << "dependent " << d;
        }
        // Each word's arc to one head, all at once.
        std::vector<std::int64_t> heads(static_cast<std::size_t>(length));
        // An arbitrary head per word, not a valid tree. For length 6 it gives words 1..5 the heads
        // 3, 0, 3, 0, 3; heads[0] stays 0 and is not scored.
        for (std::int64_t w = 1; w < length; ++w) heads[w] = (w * 3) % length;
        // One run of classes per word from 1 on, so word w's scores start at offset (w - 1) ×
        // classes.
        std::vector<double> tree(static_cast<std::size_t>((length - 1) * classes));
        scorer.score_tree(heads, tree);
        for (std::int64_t w = 1; w < length; ++w) {
            const at::Tensor got = at::from_blob(tree.data() + (w - 1) * classes, {classes}, at::kDouble).to(at::kFloat);
            EXPECT_TRUE(at::allclose(got, expected[b][w][heads[w]], 1e-5, 1e-5)) << "word " << w;
        }
    }

    static std::unique_ptr<PlanTensors> tensors_;
};

std::unique_ptr<PlanTensors> DepparseScoring::tensors_;

TEST_F(DepparseScoring, OneSentenceMatchesTheReference) {
    c10::InferenceMode guard;
    const at::Tensor& encoded = tensor("encoded_sentence");
    // A null mask means no padding: the whole input is one sentence.
    const lintara::BiaffineScores scores = score_encoded(weights(true), encoded, nullptr);
    EXPECT_TRUE(at::allclose(scores.arcs, tensor("expected_arcs_sentence"), 1e-5, 1e-5));
    expect_relations(scores.relations, 0, encoded.size(1), tensor("expected_relations_sentence"));

    // Without the two terms only the arcs change.
    const lintara::BiaffineScores plain = score_encoded(weights(false), encoded, nullptr);
    EXPECT_TRUE(at::allclose(plain.arcs, tensor("expected_arcs_plain_sentence"), 1e-5, 1e-5));
    // The same relation table as with the terms: the linearization and distance terms change only
    // the arc scores.
    expect_relations(plain.relations, 0, encoded.size(1), tensor("expected_relations_sentence"));
}

TEST_F(DepparseScoring, PaddedBatchMatchesTheReferenceAndEachSentence) {
    c10::InferenceMode guard;
    const at::Tensor& encoded = tensor("encoded_batch");
    const at::Tensor& mask = tensor("mask_batch");
    const lintara::BiaffineScores scores = score_encoded(weights(true), encoded, &mask);
    EXPECT_TRUE(at::allclose(scores.arcs, tensor("expected_arcs_batch"), 1e-5, 1e-5));
    // Sentence 0 is 3 positions long in a batch padded to 5. Its columns 3 and 4 are masked to
    // -inf in every row.
    EXPECT_TRUE(at::all(scores.arcs[0].narrow(1, 3, 2) == -std::numeric_limits<float>::infinity()).item<bool>());
    expect_relations(scores.relations, 0, 3, tensor("expected_relations_batch"));
    expect_relations(scores.relations, 1, 5, tensor("expected_relations_batch"));

    // The first sentence alone: its rows equal the padded batch's.
    const lintara::BiaffineScores alone = score_encoded(weights(true), encoded.narrow(0, 0, 1).narrow(1, 0, 3), nullptr);
    // The unpadded sentence's table equals the top-left 3 × 3 of its padded row, so padding does
    // not reach real positions.
    EXPECT_TRUE(at::allclose(alone.arcs[0], scores.arcs[0].narrow(0, 0, 3).narrow(1, 0, 3), 1e-5, 1e-5));

    // One word: it can only attach to the ROOT.
    const lintara::BiaffineScores one = score_encoded(weights(true), encoded.narrow(0, 1, 1).narrow(1, 0, 2), nullptr);
    const float inf = std::numeric_limits<float>::infinity();
    // The diagonal is -inf, and each row keeps a single finite entry, which normalises to 0.
    EXPECT_TRUE(at::equal(one.arcs, at::tensor({-inf, 0.0f, 0.0f, -inf}).view({1, 2, 2})));
}

TEST_F(DepparseScoring, MaskOfAnotherShapeIsRefused) {
    c10::InferenceMode guard;
    const at::Tensor& encoded = tensor("encoded_batch");
    const at::Tensor& mask = tensor("mask_batch");
    // Each mask differs in one way: an extra dimension, only 4 positions, twice the batch, and no
    // batch dimension.
    const at::Tensor wrong[] = {mask.unsqueeze(2), mask.narrow(1, 0, 4), at::cat({mask, mask}), mask[0]};
    for (const at::Tensor& m : wrong) {
        EXPECT_EQ(lintara::testing::error_of<lintara::DepparseModelError>(
                      [&] { score_encoded(weights(false), encoded, &m); }),
                  "depparse padding mask does not match encoded input");
    }
}

TEST_F(DepparseScoring, LongSentencesScoreInBlocksAsAWhole) {
    // 2 x 1100 positions: the arc table's rows go through the terms, masks
    // and normalisation in three blocks.
    c10::InferenceMode guard;
    const at::Tensor& encoded = tensor("encoded_long");
    // The long input is 2 sentences of 1100 positions each.
    const at::Tensor mask = tensor("mask_long");
    const lintara::BiaffineScores scores = score_encoded(weights(true), encoded, &mask);
    EXPECT_TRUE(at::allclose(scores.arcs, tensor("expected_arcs_long"), 1e-5, 1e-5));

    // Relation scores of two trees and the first again, the products made
    // 100 words at a time: the second tree's moved words are scored anew,
    // the others kept.
    const RelationScorer scorer(scores.relations.sentence(0, 1100), 100);
    // Heads arrive as 1100 entries, ROOT included, and the scores as 1099 rows, one per word.
    const std::int64_t classes = scorer.classes();
    std::vector<double> tree(static_cast<std::size_t>(1099 * classes));
    // Tree "a" comes again after "b", so scores kept from "b" must not leak into the second "a".
    for (const char* name : {"a", "b", "a"}) {
        SCOPED_TRACE(name);
        const at::Tensor heads = tensor(std::string("heads_long_") + name);
        // The span reads the heads straight from the tensor's int64 data.
        scorer.score_tree(std::span(heads.const_data_ptr<std::int64_t>(), 1100), tree);
        const at::Tensor got = at::from_blob(tree.data(), {1099, classes}, at::kDouble).to(at::kFloat);
        EXPECT_TRUE(at::allclose(got, tensor(std::string("expected_tree_relations_long_") + name), 1e-5, 1e-5));
    }
}

TEST_F(DepparseScoring, ParsedSentenceTakesTheBestTreeAndRelations) {
    // Relation names outside the constrained groups: every arc keeps its
    // best relation.
    c10::InferenceMode guard;
    const at::Tensor& encoded = tensor("encoded_sentence");
    const lintara::BiaffineScores scores = score_encoded(weights(true), encoded, nullptr);
    // Four special names, then seven relation names, rel0 to rel6.
    std::vector<std::string> names = {"<PAD>", "<UNK>", "<EMPTY>", "<ROOT>"};
    for (int r = 0; r < 7; ++r) names.push_back("rel" + std::to_string(r));
    // 6 positions: the ROOT and 5 words, so 5 predictions are expected.
    const auto parsed = lintara::parse_scored_tree(scores.arcs, scores.relations.sentence(0, 6), names);

    // The test decodes the arc table independently, copying its 6 × 6 = 36 values into a score
    // matrix.
    const at::Tensor arcs = scores.arcs[0].to(at::kDouble).contiguous();
    lintara::detail::ScoreMatrix matrix(6);
    std::copy(arcs.data_ptr<double>(), arcs.data_ptr<double>() + 36, matrix.data());
    const lintara::detail::HeadVector heads = lintara::detail::decode_single_root(matrix);
    const at::Tensor relations = tensor("expected_relations_sentence")[0];
    ASSERT_EQ(parsed.size(), 5u);
    for (std::int64_t w = 1; w < 6; ++w) {
        EXPECT_EQ(parsed[w - 1].head, heads[w]);
        // The deprel is an index into names. The relation classes count from 0 after the four
        // special names, hence the +4.
        EXPECT_EQ(parsed[w - 1].deprel, relations[w][heads[w]].argmax().item<std::int64_t>() + 4);
    }
}

}  // namespace
