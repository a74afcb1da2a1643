// The parser's sentence encoder against the PyTorch formulation of
// tests/fixtures/depparse_reference.py: inputs and encoder states of every
// variant (plain and composite XPOS, the character model, a character-LM
// pair, a transformer), one sentence at a time and in batches; the batch
// partition; the empty-word refusal; XPOS tags cut into code points.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "lintara/depparse.hpp"
#include "models/depparse/depparse_impl.hpp"
#include "tests/cpp/error_of.hpp"
#include "tests/cpp/models/depparse_test_support.hpp"

namespace {

using lintara::DepparsePlan;
using lintara::DepparseWord;
using lintara::detail::PlanAccess;
using lintara::testing::DepparseExpected;
using lintara::testing::DepparseSentence;
using lintara::testing::expect_close;

constexpr double kInputTolerance = 1e-5;
constexpr double kStateTolerance = 1e-4;

void check_part(const std::string& part) {
    const auto dir = lintara::testing::depparse_fixtures(part);
    const DepparseExpected expected(dir);
    ASSERT_FALSE(expected.sentences.empty());
    for (const auto& [variant, sentences] : expected.sentences) {
        const DepparsePlan plan(dir / variant, false);
        const auto& impl = PlanAccess::impl(plan);
        c10::InferenceMode guard;
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            const std::string name = variant + "." + std::to_string(i);
            const at::Tensor inputs = impl.sentence_inputs(sentences[i], nullptr, nullptr);
            expect_close(inputs, expected.tensor(variant + ".inputs." + std::to_string(i)), kInputTolerance,
                         name + " inputs");
            expect_close(impl.encode(sentences[i], nullptr, nullptr),
                         expected.tensor(variant + ".states." + std::to_string(i)), kStateTolerance,
                         name + " states");
        }
        // All sentences at once, an empty one among them.
        std::vector<DepparseSentence> batch(sentences.begin(), sentences.end());
        batch.insert(batch.begin() + 1, DepparseSentence{});
        std::vector<at::Tensor> forward, backward;
        if (impl.charlm) {
            // Character-LM rows computed beforehand, as the bulk path passes them.
            for (const DepparseSentence& sentence : batch) {
                std::vector<std::string> texts = {"\n"};
                for (const DepparseWord& word : sentence) texts.push_back(word.text);
                forward.push_back(impl.encoders.charlm_forward->encode(texts));
                backward.push_back(impl.encoders.charlm_backward->encode(texts));
            }
        }
        for (const bool precomputed : {false, true}) {
            if (precomputed && !impl.charlm) continue;
            const std::vector<at::Tensor> states =
                precomputed ? impl.encode_many(batch, forward, backward) : impl.encode_many(batch, {}, {});
            ASSERT_EQ(states.size(), batch.size());
            EXPECT_FALSE(states[1].defined()) << variant;
            for (std::size_t i = 0; i < sentences.size(); ++i) {
                expect_close(states[i < 1 ? i : i + 1],
                             expected.tensor(variant + ".states." + std::to_string(i)), kStateTolerance,
                             variant + " batched " + std::to_string(i));
            }
        }
        if (impl.charlm) {
            // One direction given, the other computed: the given rows are used.
            const DepparseSentence& sentence = sentences.front();
            const at::Tensor zeros = at::zeros_like(forward.front());
            const at::Tensor with_zeros = impl.sentence_inputs(sentence, &zeros, nullptr);
            const at::Tensor computed = impl.sentence_inputs(sentence, nullptr, nullptr);
            const std::int64_t start = with_zeros.size(2) - 2 * zeros.size(1);
            EXPECT_TRUE(at::equal(with_zeros.narrow(2, start, zeros.size(1))[0], zeros));
            expect_close(with_zeros.narrow(2, start + zeros.size(1), zeros.size(1)),
                         computed.narrow(2, start + zeros.size(1), zeros.size(1)), 0.0, "backward kept");
        }
    }
}

TEST(DepparseEncoder, VariantsEqualTheReference) { check_part("reference"); }

TEST(DepparseEncoder, TransformerVariantEqualsTheReference) { check_part("transformer"); }

TEST(DepparseEncoder, EmptyWordNeedsTheCharacterLMs) {
    const auto dir = lintara::testing::depparse_fixtures("reference");
    const DepparseSentence sentence = {{"the", "the", "DET", "DT", {}}, {"", {}, "X", {}, {}}};
    c10::InferenceMode guard;
    const DepparsePlan plain(dir / "plain", false);
    EXPECT_EQ(lintara::testing::error_of<lintara::DepparseModelError>(
                  [&] { PlanAccess::impl(plain).sentence_inputs(sentence, nullptr, nullptr); }),
              "depparse cannot encode an empty word");
    const DepparsePlan charlm(dir / "charlm", false);
    EXPECT_EQ(PlanAccess::impl(charlm).encode(sentence, nullptr, nullptr).size(1), 3);
}

TEST(DepparseEncoder, EmptySeparatorCutsTheXposTagIntoCodePoints) {
    const auto dir = lintara::testing::depparse_fixtures("reference");
    const DepparsePlan plan(dir / "composite_chars", false);
    const auto& impl = PlanAccess::impl(plan);
    const auto with_xpos = [](const std::string& xpos) {
        return DepparseSentence{{"cat", "cat", "NOUN", xpos, {}}};
    };
    c10::InferenceMode guard;
    // "é" (two bytes) and "?" are both unknown to the first table: "b" is the
    // second component of either tag.
    expect_close(impl.sentence_inputs(with_xpos("\u00e9b"), nullptr, nullptr),
                 impl.sentence_inputs(with_xpos("?b"), nullptr, nullptr), 0.0, "two-byte component");
    EXPECT_EQ(lintara::testing::error_of<std::invalid_argument>(
                  [&] { impl.sentence_inputs(with_xpos("N\xff"), nullptr, nullptr); }),
              "invalid UTF-8 sequence at byte offset 1");
}

TEST(DepparseBatches, LongestFirstWithinTheBatchSize) {
    using Batches = std::vector<std::vector<std::size_t>>;
    // Lengths 10, 101, 60, 60 (in this input order) with room for 150
    // positions: [101], [60, 60], [10]; the default room takes all four.
    const std::vector<std::int64_t> lengths = {10, 101, 60, 60};
    EXPECT_EQ(lintara::depparse_batches(lengths, 150), (Batches{{1}, {2, 3}, {0}}));
    EXPECT_EQ(lintara::depparse_batches(lengths, 5000), (Batches{{1, 2, 3, 0}}));
    // The bound is inclusive; a sentence longer than the room runs alone.
    EXPECT_EQ(lintara::depparse_batches(lengths, 120), (Batches{{1}, {2, 3}, {0}}));
    EXPECT_EQ(lintara::depparse_batches(lengths, 119), (Batches{{1}, {2}, {3}, {0}}));
    EXPECT_EQ(lintara::depparse_batches(std::vector<std::int64_t>{7, 7, 7}, 14), (Batches{{0, 1}, {2}}));
    EXPECT_EQ(lintara::depparse_batches(std::vector<std::int64_t>{300, 2}, 150), (Batches{{0}, {1}}));
    EXPECT_TRUE(lintara::depparse_batches(std::vector<std::int64_t>{}, 150).empty());
}

}  // namespace
