// The LSTM time loop in plain loops the compiler vectorises. On x86-64 it is
// built three times, for AVX-512, for AVX2 with FMA and for the baseline, each
// with its own vector width; callers take the widest the CPU runs.
//
// Per step the cost is h·W_hhᵀ: 4H·H multiply-adds over a weight matrix that
// for H = 64 already outgrows the first-level cache. Rows therefore go in
// groups of up to four that step together, so each weight vector loaded
// serves every row of the group, and the sums stay in registers over the
// whole k loop. The exponential is a Cephes-style polynomial (about 2 ulp)
// that vectorises with the rest of the loop.

#include "runtime/lstm_kernel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LINTARA_X86_VARIANTS 1
#endif

#define LINTARA_INLINE [[gnu::always_inline]] inline

namespace lintara::detail {
namespace {

// e^x for x in float range: 2^n · e^r with n = round(x / ln 2) and
// |r| <= ln 2 / 2; clamped to the normal range (e^-87 and e^88).
LINTARA_INLINE float exp_approx(float x) {
    x = x > -87.0f ? x : -87.0f;  // also takes NaN to the low end
    x = x < 88.0f ? x : 88.0f;
    constexpr float kRound = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
    const float n = (x * 1.44269504088896341f + kRound) - kRound;
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const auto biased = static_cast<std::int32_t>(n) + 127;
    return p * std::bit_cast<float>(biased << 23);
}

LINTARA_INLINE void sigmoid_in_place(float* __restrict values, std::int64_t count) {
    for (std::int64_t j = 0; j < count; ++j) values[j] = 1.0f / (1.0f + exp_approx(-values[j]));
}

LINTARA_INLINE void tanh_in_place(float* __restrict values, std::int64_t count) {
    for (std::int64_t j = 0; j < count; ++j) {
        values[j] = 2.0f / (1.0f + exp_approx(-2.0f * values[j])) - 1.0f;
    }
}

// kBytes / 4 floats: 16 for the baseline (two floats per operation on
// AArch64's NEON and x86's SSE alike), 32 for AVX2, 64 for AVX-512.
// (An alias template would drop the attribute, so a member typedef carries it.)
template <int kBytes>
struct VecOf {
    typedef float type __attribute__((vector_size(kBytes)));
    static_assert(sizeof(type) == kBytes);
};
template <int kBytes>
using Vec = typename VecOf<kBytes>::type;

template <int kBytes>
LINTARA_INLINE Vec<kBytes> load(const float* from) {
    Vec<kBytes> v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <int kBytes>
LINTARA_INLINE void store(float* to, Vec<kBytes> v) {
    std::memcpy(to, &v, sizeof v);
}

// Columns [j, j + kVectors · lanes) of gates[r] = bias[r] + h[r] · W for the
// kRows rows, W [hidden, width] row-major, h rows `hidden` apart, gates rows
// `width` apart.
template <int kBytes, int kRows, int kVectors>
LINTARA_INLINE void gemv_columns(const std::array<const float*, kRows>& bias,
                                 const float* __restrict weights, const float* __restrict h,
                                 std::int64_t hidden, std::int64_t width, std::int64_t j,
                                 float* __restrict gates) {
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    Vec<kBytes> sum[kRows][kVectors];
    for (int r = 0; r < kRows; ++r) {
        for (int b = 0; b < kVectors; ++b) sum[r][b] = load<kBytes>(bias[r] + j + b * kLanes);
    }
    for (std::int64_t k = 0; k < hidden; ++k) {
        const float* row = weights + k * width + j;
        Vec<kBytes> w[kVectors];
        for (int b = 0; b < kVectors; ++b) w[b] = load<kBytes>(row + b * kLanes);
        for (int r = 0; r < kRows; ++r) {
            const float hk = h[r * hidden + k];
            for (int b = 0; b < kVectors; ++b) sum[r][b] += w[b] * hk;
        }
    }
    for (int r = 0; r < kRows; ++r) {
        for (int b = 0; b < kVectors; ++b) {
            store<kBytes>(gates + r * width + j + b * kLanes, sum[r][b]);
        }
    }
}

template <int kBytes, int kRows>
LINTARA_INLINE void gemv(const std::array<const float*, kRows>& bias,
                         const float* __restrict weights, const float* __restrict h,
                         std::int64_t hidden, std::int64_t width, float* __restrict gates) {
    // As many sums as the registers hold beside the weights being loaded:
    // 16 of AVX-512's 32 registers, 8 of the 16 otherwise.
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    constexpr int kVectors = (kBytes == 64 ? 16 : 8) / kRows;
    std::int64_t j = 0;
    for (; j + kVectors * kLanes <= width; j += kVectors * kLanes) {
        gemv_columns<kBytes, kRows, kVectors>(bias, weights, h, hidden, width, j, gates);
    }
    for (; j + kLanes <= width; j += kLanes) {
        gemv_columns<kBytes, kRows, 1>(bias, weights, h, hidden, width, j, gates);
    }
    for (; j < width; ++j) {
        for (int r = 0; r < kRows; ++r) {
            float sum = bias[r][j];
            for (std::int64_t k = 0; k < hidden; ++k) sum += weights[k * width + j] * h[r * hidden + k];
            gates[r * width + j] = sum;
        }
    }
}

// Rows [first, first + kRows) of the job, stepping together. A row whose
// length is reached sits out the remaining steps: its sums are computed from
// a stand-in input and dropped, its state and output left as they are.
template <int kBytes, int kRows>
LINTARA_INLINE void run_rows(const LstmRecurrence& job, std::int64_t first,
                             std::vector<float>& scratch) {
    const std::int64_t hidden = job.hidden;
    const std::int64_t width = 4 * hidden;
    scratch.resize(static_cast<std::size_t>(kRows * (width + 2 * hidden)));
    float* __restrict gates = scratch.data();
    float* __restrict h = gates + kRows * width;
    float* __restrict c = h + kRows * hidden;

    std::int64_t longest = 0;
    for (int r = 0; r < kRows; ++r) {
        std::copy_n(job.h0 + (first + r) * hidden, hidden, h + r * hidden);
        std::copy_n(job.c0 + (first + r) * hidden, hidden, c + r * hidden);
        longest = std::max(longest, job.lengths[first + r]);
    }
    for (std::int64_t s = 0; s < longest; ++s) {
        std::array<const float*, kRows> inputs;
        std::array<std::int64_t, kRows> positions;  // -1: the row sits out
        for (int r = 0; r < kRows; ++r) {
            const std::int64_t length = job.lengths[first + r];
            positions[r] = s >= length ? -1 : job.reverse ? length - 1 - s : s;
            // A row sitting out reads position 0 of the job, which exists
            // whenever any row has a step left.
            const std::int64_t p = positions[r] < 0 ? 0 : job.starts[first + r] + positions[r];
            inputs[r] = job.input_gates + p * width;
        }
        gemv<kBytes, kRows>(inputs, job.hidden_weights, h, hidden, width, gates);
        for (int r = 0; r < kRows; ++r) {
            if (positions[r] < 0) continue;
            float* __restrict g = gates + r * width;
            float* __restrict hr = h + r * hidden;
            float* __restrict cr = c + r * hidden;
            sigmoid_in_place(g, 2 * hidden);  // input and forget gates
            tanh_in_place(g + 2 * hidden, hidden);
            sigmoid_in_place(g + 3 * hidden, hidden);  // output gate
            for (std::int64_t j = 0; j < hidden; ++j) {
                cr[j] = g[hidden + j] * cr[j] + g[j] * g[2 * hidden + j];
            }
            float* __restrict out =
                job.output + (job.starts[first + r] + positions[r]) * job.output_stride;
            std::copy_n(cr, hidden, out);
            tanh_in_place(out, hidden);
            for (std::int64_t j = 0; j < hidden; ++j) hr[j] = out[j] *= g[3 * hidden + j];
        }
    }
}

template <int kBytes>
LINTARA_INLINE void run_all(const LstmRecurrence& job, std::int64_t first, std::int64_t last) {
    std::vector<float> scratch;
    std::int64_t row = first;
    for (; row + 4 <= last; row += 4) run_rows<kBytes, 4>(job, row, scratch);
    if (row + 2 <= last) {
        run_rows<kBytes, 2>(job, row, scratch);
        row += 2;
    }
    if (row < last) run_rows<kBytes, 1>(job, row, scratch);
}

#ifdef LINTARA_X86_VARIANTS
[[gnu::target("arch=x86-64-v4")]] void run_avx512(const LstmRecurrence& job, std::int64_t first,
                                                  std::int64_t last) {
    run_all<64>(job, first, last);
}

[[gnu::target("arch=x86-64-v3")]] void run_avx2(const LstmRecurrence& job, std::int64_t first,
                                                std::int64_t last) {
    run_all<32>(job, first, last);
}
#endif

void run_baseline(const LstmRecurrence& job, std::int64_t first, std::int64_t last) {
    run_all<16>(job, first, last);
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

void run_lstm_recurrence(const LstmRecurrence& job, std::int64_t first, std::int64_t last,
                         int bytes) {
#ifdef LINTARA_X86_VARIANTS
    if (bytes == 64) return run_avx512(job, first, last);
    if (bytes == 32) return run_avx2(job, first, last);
#endif
    run_baseline(job, first, last);
}

}  // namespace lintara::detail
