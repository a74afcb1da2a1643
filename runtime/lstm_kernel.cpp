// The LSTM time loop in GCC vector extensions. On x86-64 it is built three
// times, for AVX-512, for AVX2 with FMA and for the baseline, each with its own
// vector width; callers take the widest the CPU runs.
//
// One vector holds the same lanes of the four gates in turn, so a tile of rows
// keeps 4 x rows sums in registers over the whole k loop: each weight vector
// loaded serves every row of the tile, and each panel, kept in cache, every
// tile of the step. The exponential is a Cephes-style polynomial (about 2 ulp)
// on whole vectors.

#include "runtime/lstm_kernel.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/vector_math.hpp"

namespace lintara::detail {
namespace {

// Where a tile's k loop runs: over [begin, end) of the hidden units; sums
// start from the input gates at the first block and are finished into the
// state at the last, in between they wait in `partial` ([rows, 4, 16], the
// units of the current panel).
struct KBlock {
    std::int64_t begin, end;
    bool first, last;
    float* partial;
};

// Row r's position at `step`: its steps run backwards with `reverse`.
LINTARA_INLINE std::int64_t position_at(const LstmRecurrence& job, std::int64_t step,
                                        std::int64_t r) {
    const std::int64_t length = job.lengths[r];
    return job.starts[r] + (job.reverse ? length - 1 - step : step);
}

// The input gates [4H] of a position: its own row, or its id's row of a table.
LINTARA_INLINE const float* input_gates_at(const LstmRecurrence& job, std::int64_t position) {
    const std::int64_t row = job.gate_rows ? job.gate_rows[position] : position;
    return job.input_gates + row * 4 * job.hidden;
}

// Units [unit, unit + lanes) of rows [first, first + kRows) at `step`;
// `panel` points at the units' lanes of their panel.
template <int kBytes, int kRows>
LINTARA_INLINE void step_tile(const LstmRecurrence& job, std::int64_t step, std::int64_t first,
                              const float* __restrict panel, std::int64_t unit,
                              const KBlock& block) {
    using V = Vec<kBytes>;
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    constexpr std::int64_t kPanelRow = 4 * kLstmPanelUnits;
    const std::int64_t hidden = job.hidden;
    const std::int64_t padded = lstm_padded_hidden(hidden);
    const float* __restrict h_prev = job.h[step & 1] + first * padded;
    float* __restrict h_next = job.h[(step + 1) & 1] + first * padded + unit;
    float* __restrict c = job.c + first * padded + unit;

    const std::int64_t lane = unit % kLstmPanelUnits;
    float* __restrict partial = block.partial + first * kPanelRow + lane;
    std::int64_t positions[kRows];
    V sum[kRows][4];
    for (int r = 0; r < kRows; ++r) {
        positions[r] = position_at(job, step, first + r);
        const float* x = block.first ? input_gates_at(job, positions[r]) + unit
                                     : partial + r * kPanelRow;
        const std::int64_t stride = block.first ? hidden : kLstmPanelUnits;
        for (int g = 0; g < 4; ++g) sum[r][g] = load<kBytes>(x + g * stride);
        if (block.first) {
            for (int g = 0; g < 4; ++g) sum[r][g] += load<kBytes>(job.bias + g * hidden + unit);
        }
    }
    for (std::int64_t k = block.begin; k < block.end; ++k) {
        const float* w = panel + k * kPanelRow;
        V weights[4];
        for (int g = 0; g < 4; ++g) weights[g] = load<kBytes>(w + g * kLstmPanelUnits);
        for (int r = 0; r < kRows; ++r) {
            const float hk = h_prev[r * padded + k];
            for (int g = 0; g < 4; ++g) sum[r][g] += weights[g] * hk;
        }
    }
    if (!block.last) {
        for (int r = 0; r < kRows; ++r) {
            for (int g = 0; g < 4; ++g) {
                store<kBytes>(partial + r * kPanelRow + g * kLstmPanelUnits, sum[r][g]);
            }
        }
        return;
    }
    // Stage by stage over all rows, so that the rows' independent chains of
    // the exponential's polynomial overlap.
    V c_new[kRows], out[kRows];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
        const V in = sigmoid<kBytes>(sum[r][0]), forget = sigmoid<kBytes>(sum[r][1]);
        const V cell = tanh<kBytes>(sum[r][2]);
        out[r] = sigmoid<kBytes>(sum[r][3]);
        c_new[r] = forget * load<kBytes>(c + r * padded) + in * cell;
        store<kBytes>(c + r * padded, c_new[r]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
        const V h_new = out[r] * tanh<kBytes>(c_new[r]);
        store<kBytes>(h_next + r * padded, h_new);
        float* output = job.output + positions[r] * job.output_stride + unit;
        if (unit + kLanes <= hidden) {
            store<kBytes>(output, h_new);
        } else {  // the last panel's units past H are not the output's
            float lanes[kLanes];
            store<kBytes>(lanes, h_new);
            std::copy_n(lanes, hidden - unit, output);
        }
    }
}

// A tile of `count` rows, 1 to kRows.
template <int kBytes, int kRows>
LINTARA_INLINE void step_rows(const LstmRecurrence& job, std::int64_t step, std::int64_t first,
                              std::int64_t count, const float* panel, std::int64_t unit,
                              const KBlock& block) {
    if constexpr (kRows > 0) {
        if (count == kRows) return step_tile<kBytes, kRows>(job, step, first, panel, unit, block);
        step_rows<kBytes, kRows - 1>(job, step, first, count, panel, unit, block);
    }
}

// Asks for the input gates of rows [first, last) at `step`, units [unit, unit
// + 16) of each gate, to be brought into the caches.
LINTARA_INLINE void prefetch_gates(const LstmRecurrence& job, std::int64_t step,
                                   std::int64_t first, std::int64_t last, std::int64_t unit) {
    for (std::int64_t r = first; r < last; ++r) {
        const float* x = input_gates_at(job, position_at(job, step, r)) + unit;
        for (int g = 0; g < 4; ++g) __builtin_prefetch(x + g * job.hidden, 0, 3);
    }
}

template <int kBytes>
LINTARA_INLINE void run_step(const LstmRecurrence& job, std::int64_t step, std::int64_t active,
                             std::int64_t first_panel, std::int64_t last_panel, float* scratch) {
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    // Rows per tile: as many sums (4 per row) as the registers hold beside
    // the four weight vectors, 24 of AVX-512's 32 registers and 12 of 16
    // otherwise.
    constexpr int kTile = kBytes == 64 ? 6 : 3;
    const std::int64_t hidden = job.hidden;
    // As few tiles as hold the rows, of sizes that differ by one at most: a
    // last tile of a row or two would leave most of the registers idle and
    // its k loop waiting on the multiply-adds' latency.
    const std::int64_t tiles = (active + kTile - 1) / kTile;
    const std::int64_t base = tiles == 0 ? 0 : active / tiles;
    const std::int64_t larger = tiles == 0 ? 0 : active % tiles;
    const auto rows_of = [&](std::int64_t tile) { return base + (tile < larger ? 1 : 0); };
    for (std::int64_t p = first_panel; p < last_panel; ++p) {
        const float* panel = job.panels + p * hidden * 4 * kLstmPanelUnits;
        // Each block of k stays in cache while every tile of the step goes
        // through it.
        for (std::int64_t k = 0; k < hidden; k += kLstmBlock) {
            const KBlock block{k, std::min(k + kLstmBlock, hidden), k == 0,
                               k + kLstmBlock >= hidden, scratch};
            for (std::int64_t lane = 0; lane < kLstmPanelUnits; lane += kLanes) {
                const std::int64_t unit = p * kLstmPanelUnits + lane;
                if (unit >= hidden) break;
                for (std::int64_t tile = 0, row = 0; tile < tiles; row += rows_of(tile), ++tile) {
                    // The next tile's input gates, which come from memory
                    // farther than the caches keep, are on their way while
                    // this tile's k loop runs.
                    if (block.first && tile + 1 < tiles) {
                        const std::int64_t next = row + rows_of(tile);
                        prefetch_gates(job, step, next, next + rows_of(tile + 1), unit);
                    }
                    step_rows<kBytes, kTile>(job, step, row, rows_of(tile), panel + lane, unit,
                                             block);
                }
            }
        }
    }
}

#ifdef LINTARA_X86_VARIANTS
[[gnu::target("arch=x86-64-v4")]] void run_avx512(const LstmRecurrence& job, std::int64_t step,
                                                  std::int64_t active, std::int64_t first_panel,
                                                  std::int64_t last_panel, float* scratch) {
    run_step<64>(job, step, active, first_panel, last_panel, scratch);
}

[[gnu::target("arch=x86-64-v3")]] void run_avx2(const LstmRecurrence& job, std::int64_t step,
                                                std::int64_t active, std::int64_t first_panel,
                                                std::int64_t last_panel, float* scratch) {
    run_step<32>(job, step, active, first_panel, last_panel, scratch);
}
#endif

void run_baseline(const LstmRecurrence& job, std::int64_t step, std::int64_t active,
                  std::int64_t first_panel, std::int64_t last_panel, float* scratch) {
    run_step<16>(job, step, active, first_panel, last_panel, scratch);
}

}  // namespace

bool lstm_width_available(int bytes) {
#ifdef LINTARA_X86_VARIANTS
    if (bytes == 64) return __builtin_cpu_supports("x86-64-v4");
    if (bytes == 32) return __builtin_cpu_supports("x86-64-v3");
#endif
    return bytes == 16;
}

int widest_lstm_width() {
    for (const int bytes : {64, 32}) {
        if (lstm_width_available(bytes)) return bytes;
    }
    return 16;
}

void run_lstm_step(const LstmRecurrence& job, std::int64_t step, std::int64_t active,
                   std::int64_t first_panel, std::int64_t last_panel, float* scratch, int bytes) {
#ifdef LINTARA_X86_VARIANTS
    if (bytes == 64) return run_avx512(job, step, active, first_panel, last_panel, scratch);
    if (bytes == 32) return run_avx2(job, step, active, first_panel, last_panel, scratch);
#endif
    run_baseline(job, step, active, first_panel, last_panel, scratch);
}

}  // namespace lintara::detail
