// The decoder step's fused loops: every build the CPU runs (AVX-512, AVX2,
// baseline) gives what the baseline gives, up to rounding, at sizes that
// leave partial vectors at every width. The widest build is checked against
// the PyTorch reference through whole predictions (test_seq2seq.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "models/seq2seq/seq2seq_step_kernel.hpp"
#include "runtime/lstm_kernel.hpp"

namespace lintara::detail {
namespace {

// A job over `rows` rows of random values, with buffers of its own.
struct StepCase {
    static constexpr std::int64_t kRows = 3, kHidden = 22, kVocab = 9, kWidth = 12, kPositions = 7;

    StepCase(bool copy, bool pos)
        : buffers(kRows, kHidden, kVocab, copy ? kWidth : kVocab, kPositions) {
        std::mt19937 random(11);
        std::normal_distribution<float> normal(0.0f, 1.5f);
        const auto fill = [&](std::vector<float>& values) {
            for (float& value : values) value = normal(random);
        };
        const auto n = [](std::int64_t count) { return static_cast<std::size_t>(count); };
        fill(buffers.gates);
        fill(buffers.c);
        fill(buffers.hcat);
        fill(buffers.query);
        memory.resize(n(kRows * kPositions * kHidden));
        fill(memory);
        fill(buffers.ht);
        fill(buffers.logits);
        bias.resize(n(kVocab));
        fill(bias);
        copy_weight.resize(n(kHidden));
        fill(copy_weight);
        // In place: the job points at these buffers.
        std::ranges::fill(buffers.best, -1);
        using Rows = std::array<std::int64_t, kRows>;
        std::ranges::copy(Rows{kPositions, 4, 2}, buffers.lengths.begin());
        std::ranges::copy(Rows{kWidth, 10, kVocab}, buffers.limits.begin());
        // Source ids past V and repeated ones, with the last two positions
        // (a row's padding) left at <PAD>.
        sources = {2, 4, 9, 11, 4, 3, 0};
        for (std::int64_t r = 0; r < kRows; ++r) {
            buffers.memory[n(r)] = memory.data() + r * kPositions * kHidden;
            buffers.sources[n(r)] = sources.data();
        }

        DecoderStepJob& job = buffers.job;
        job.rows = kRows;
        job.vocab_bias = bias.data();
        if (copy) {
            job.copy_weight = copy_weight.data();
            job.copy_bias = 0.3f;
            job.sources = buffers.sources.data();
            job.limits = buffers.limits.data();
        }
        job.pos = pos;
        job.forbid_unknown = true;
    }

    void run(int bytes) {
        decoder_cell(buffers.job, bytes);
        decoder_attend(buffers.job, bytes);
        decoder_tanh(buffers.job, bytes);
        decoder_output(buffers.job, bytes);
    }

    DecoderStepBuffers buffers;
    std::vector<float> memory, bias, copy_weight;
    std::vector<std::int64_t> sources;
};

void expect_near(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;  // the forbidden <UNK>'s -inf included
        EXPECT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::abs(want[i]))) << what << " [" << i << "]";
    }
}

TEST(Seq2SeqStepKernel, EveryBuildGivesTheBaselinesResults) {
    for (const bool copy : {false, true}) {
        for (const bool pos : {false, true}) {
            StepCase baseline(copy, pos);
            baseline.run(16);
            for (const int bytes : {32, 64}) {
                if (!lstm_width_available(bytes)) continue;
                SCOPED_TRACE(::testing::Message() << bytes << " bytes, copy " << copy << ", pos " << pos);
                StepCase wide(copy, pos);
                wide.run(bytes);
                expect_near(wide.buffers.c, baseline.buffers.c, "c");
                expect_near(wide.buffers.hcat, baseline.buffers.hcat, "h and the attended vector");
                expect_near(wide.buffers.ht, baseline.buffers.ht, "attention output");
                expect_near(wide.buffers.log_probs, baseline.buffers.log_probs, "log-probabilities");
                EXPECT_EQ(wide.buffers.best, baseline.buffers.best);
            }
            // <UNK> is forbidden; a copy row never emits past its limit.
            const std::vector<std::int64_t>& best = baseline.buffers.best;
            for (std::size_t r = 0; r < best.size(); ++r) {
                EXPECT_NE(best[r], 1);
                if (copy) {
                    EXPECT_LT(best[r], baseline.buffers.limits[r]);
                }
            }
        }
    }
}

}  // namespace
}  // namespace lintara::detail
