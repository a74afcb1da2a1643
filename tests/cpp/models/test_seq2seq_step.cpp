// The decoder step's fused loops: every build the CPU runs (AVX-512, AVX2,
// baseline) gives what the baseline gives, up to rounding, at sizes that
// leave partial vectors at every width. The widest build is checked against
// the PyTorch reference through whole predictions (test_seq2seq.cpp).

#include <gtest/gtest.h>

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

    explicit StepCase(bool copy, bool pos) {
        std::mt19937 random(11);
        std::normal_distribution<float> normal(0.0f, 1.5f);
        const auto fill = [&](std::vector<float>& values, std::size_t size) {
            values.resize(size);
            for (float& value : values) value = normal(random);
        };
        const auto n = [](std::int64_t count) { return static_cast<std::size_t>(count); };
        fill(gates, n(kRows * 4 * kHidden + 16));
        fill(c, n(kRows * kHidden));
        fill(hcat, n(kRows * 2 * kHidden));
        fill(query, n(kRows * kHidden));
        fill(memory, n(kRows * kPositions * kHidden));
        fill(ht, n(kRows * kHidden));
        fill(logits, n(kRows * kVocab));
        fill(bias, n(kVocab));
        fill(copy_weight, n(kHidden));
        attention.assign(n(kRows * kPositions), 0.0f);
        mass.assign(n(kWidth), 0.0f);
        log_probs.assign(n(kRows * kWidth), 0.0f);
        best.assign(n(kRows), -1);
        lengths = {kPositions, 4, 2};
        limits = {kWidth, 10, kVocab};
        // Source ids past V and repeated ones, with the last two positions
        // (a row's padding) left at <PAD>.
        sources = {2, 4, 9, 11, 4, 3, 0};
        for (std::int64_t r = 0; r < kRows; ++r) {
            memory_rows.push_back(memory.data() + r * kPositions * kHidden);
            source_rows.push_back(sources.data());
        }

        job.rows = kRows;
        job.hidden = kHidden;
        job.vocab = kVocab;
        job.width = copy ? kWidth : kVocab;
        job.positions = kPositions;
        job.gates = gates.data();
        job.c = c.data();
        job.hcat = hcat.data();
        job.query = query.data();
        job.memory = memory_rows.data();
        job.lengths = lengths.data();
        job.attention = attention.data();
        job.ht = ht.data();
        job.logits = logits.data();
        job.vocab_bias = bias.data();
        if (copy) {
            job.copy_weight = copy_weight.data();
            job.copy_bias = 0.3f;
            job.sources = source_rows.data();
            job.limits = limits.data();
        }
        job.pos = pos;
        job.forbid_unknown = true;
        job.mass = mass.data();
        job.log_probs = log_probs.data();
        job.best = best.data();
    }

    void run(int bytes) {
        decoder_cell(job, bytes);
        decoder_attend(job, bytes);
        decoder_tanh(job, bytes);
        decoder_output(job, bytes);
    }

    std::vector<float> gates, c, hcat, query, memory, ht, logits, bias, copy_weight, attention,
        mass, log_probs;
    std::vector<std::int64_t> lengths, limits, sources, best;
    std::vector<const float*> memory_rows;
    std::vector<const std::int64_t*> source_rows;
    DecoderStepJob job;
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
                expect_near(wide.c, baseline.c, "c");
                expect_near(wide.hcat, baseline.hcat, "h and the attended vector");
                expect_near(wide.ht, baseline.ht, "attention output");
                expect_near(wide.log_probs, baseline.log_probs, "log-probabilities");
                EXPECT_EQ(wide.best, baseline.best);
            }
            // <UNK> is forbidden; a copy row never emits past its limit.
            for (std::size_t r = 0; r < baseline.best.size(); ++r) {
                EXPECT_NE(baseline.best[r], 1);
                if (copy) {
                    EXPECT_LT(baseline.best[r], baseline.limits[r]);
                }
            }
        }
    }
}

}  // namespace
}  // namespace lintara::detail
