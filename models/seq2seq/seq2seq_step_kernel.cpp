// The decoder step's element-wise loops in GCC vector extensions, built once
// per vector width. Each loop walks whole vectors and finishes a row's last
// units through a zero-padded vector.

#include "models/seq2seq/seq2seq_step_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lintara/seq2seq.hpp"
#include "runtime/lstm_kernel.hpp"
#include "runtime/vector_math.hpp"

namespace lintara::detail {
namespace {

constexpr float kMasked = -1e12f;

// Lambdas taking vectors are inlined into the width's build: called, they
// would pass the vectors without its registers.
#define LINTARA_LAMBDA_INLINE __attribute__((always_inline))

// Applies `body(offset, vector)`, which returns the vector to store, to the
// `count` floats of each of `from` and writes them to `to` (which may be
// `from`); the last partial vector is read and written through a padded copy.
template <int kBytes, typename Body>
LINTARA_INLINE void map_floats(const float* from, float* to, std::int64_t count, Body&& body) {
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    std::int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) store<kBytes>(to + i, body(i, load<kBytes>(from + i)));
    if (i < count) {
        float lanes[kLanes] = {};
        std::copy(from + i, from + count, lanes);
        store<kBytes>(lanes, body(i, load<kBytes>(lanes)));
        std::copy_n(lanes, count - i, to + i);
    }
}

template <int kBytes>
LINTARA_INLINE float sum_lanes(Vec<kBytes> v) {
    constexpr int kLanes = kBytes / sizeof(float);
    float sum = 0.0f;
    for (int i = 0; i < kLanes; ++i) sum += v[i];
    return sum;
}

template <int kBytes>
LINTARA_INLINE float dot(const float* a, const float* b, std::int64_t count) {
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    Vec<kBytes> sum{};
    std::int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) sum += load<kBytes>(a + i) * load<kBytes>(b + i);
    float rest = 0.0f;
    for (; i < count; ++i) rest += a[i] * b[i];
    return sum_lanes<kBytes>(sum) + rest;
}

// to[i] += scale · from[i]
template <int kBytes>
LINTARA_INLINE void add_scaled(float* to, const float* from, float scale, std::int64_t count) {
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    std::int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        store<kBytes>(to + i, load<kBytes>(to + i) + load<kBytes>(from + i) * scale);
    }
    for (; i < count; ++i) to[i] += from[i] * scale;
}

// e^(x[i] - shift) into out[i]; returns their sum.
template <int kBytes>
LINTARA_INLINE float exp_shifted(const float* x, float* out, std::int64_t count, float shift) {
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    Vec<kBytes> sum{};
    map_floats<kBytes>(x, out, count, [&](std::int64_t i, Vec<kBytes> v) LINTARA_LAMBDA_INLINE {
        Vec<kBytes> e = exp_approx<kBytes>(v - shift);
        if (i + kLanes > count) {  // padding lanes add nothing
            for (std::int64_t lane = count - i; lane < kLanes; ++lane) e[lane] = 0.0f;
        }
        sum += e;
        return e;
    });
    return sum_lanes<kBytes>(sum);
}

// log σ(x), without overflow for large |x|.
float log_sigmoid(float x) { return std::min(x, 0.0f) - std::log1p(std::exp(-std::abs(x))); }

float log_add_exp(float a, float b) {
    if (a == b && std::isinf(a)) return a;
    const float peak = std::max(a, b);
    return peak + std::log1p(std::exp(-std::abs(a - b)));
}

template <int kBytes>
LINTARA_INLINE void cell(const DecoderStepJob& job) {
    const std::int64_t hidden = job.hidden;
    for (std::int64_t r = 0; r < job.rows; ++r) {
        const float* gates = job.gates + r * 4 * hidden;
        float* c = job.c + r * hidden;
        float* h = job.hcat + r * 2 * hidden + hidden;
        map_floats<kBytes>(c, c, hidden, [&](std::int64_t u, Vec<kBytes> c_old) LINTARA_LAMBDA_INLINE {
            const Vec<kBytes> in = sigmoid<kBytes>(load<kBytes>(gates + u));
            const Vec<kBytes> forget = sigmoid<kBytes>(load<kBytes>(gates + hidden + u));
            const Vec<kBytes> cell_in = tanh<kBytes>(load<kBytes>(gates + 2 * hidden + u));
            const Vec<kBytes> out = sigmoid<kBytes>(load<kBytes>(gates + 3 * hidden + u));
            const Vec<kBytes> c_new = forget * c_old + in * cell_in;
            const Vec<kBytes> h_new = out * tanh<kBytes>(c_new);
            // A row's last vector reads gates past the row (into the next
            // row, or the padding after the last) that go nowhere.
            constexpr std::int64_t kLanes = kBytes / sizeof(float);
            if (u + kLanes <= hidden) {
                store<kBytes>(h + u, h_new);
            } else {
                for (std::int64_t lane = 0; u + lane < hidden; ++lane) h[u + lane] = h_new[lane];
            }
            return c_new;
        });
    }
}

template <int kBytes>
LINTARA_INLINE void attend(const DecoderStepJob& job) {
    const std::int64_t hidden = job.hidden;
    for (std::int64_t r = 0; r < job.rows; ++r) {
        const float* memory = job.memory[r];
        const std::int64_t length = job.lengths[r];
        const float* query = job.query + r * hidden;
        float* scores = job.attention + r * job.positions;
        float* weights = job.mass;  // scratch of at least `positions` floats
        for (std::int64_t t = 0; t < length; ++t) scores[t] = dot<kBytes>(memory + t * hidden, query, hidden);
        const float peak = *std::max_element(scores, scores + length);
        const float total = exp_shifted<kBytes>(scores, weights, length, peak);
        float* attended = job.hcat + r * 2 * hidden;
        std::fill_n(attended, hidden, 0.0f);
        for (std::int64_t t = 0; t < length; ++t) {
            add_scaled<kBytes>(attended, memory + t * hidden, weights[t] / total, hidden);
        }
        if (job.copy_weight == nullptr) continue;
        // The copy attention's log-probabilities, over the positions after
        // the POS tag's with `pos`, left at the row's start.
        if (job.pos) {
            const float copy_peak = *std::max_element(scores + 1, scores + length);
            const float copy_total = exp_shifted<kBytes>(scores + 1, weights, length - 1, copy_peak);
            const float shift = copy_peak + std::log(copy_total);
            for (std::int64_t t = 1; t < length; ++t) scores[t - 1] = scores[t] - shift;
        } else {
            const float shift = peak + std::log(total);
            for (std::int64_t t = 0; t < length; ++t) scores[t] -= shift;
        }
    }
}

template <int kBytes>
LINTARA_INLINE void tanh_rows(const DecoderStepJob& job) {
    map_floats<kBytes>(job.ht, job.ht, job.rows * job.hidden,
                       [](std::int64_t, Vec<kBytes> v) LINTARA_LAMBDA_INLINE {
                           return tanh<kBytes>(v);
                       });
}

template <int kBytes>
LINTARA_INLINE void output(const DecoderStepJob& job) {
    const std::int64_t vocab = job.vocab, width = job.width, hidden = job.hidden;
    for (std::int64_t r = 0; r < job.rows; ++r) {
        float* out = job.log_probs + r * width;
        const float* logits = job.logits + r * vocab;
        // The output layer's log-softmax over its V ids.
        for (std::int64_t w = 0; w < vocab; ++w) out[w] = logits[w] + job.vocab_bias[w];
        const float peak = *std::max_element(out, out + vocab);
        const float shift = peak + std::log(exp_shifted<kBytes>(out, job.mass, vocab, peak));
        for (std::int64_t w = 0; w < vocab; ++w) out[w] -= shift;

        if (job.copy_weight != nullptr) {
            // Mixed with the copy distribution over the row's source ids in
            // log space: the copy gate's share of each source id's summed
            // attention, beside the rest's share of the output's (whose
            // <UNK> stands for every id past V).
            const float gate = dot<kBytes>(job.ht + r * hidden, job.copy_weight, hidden) + job.copy_bias;
            const float copy_share = log_sigmoid(gate), keep_share = log_sigmoid(-gate);
            const std::int64_t count = job.lengths[r] - (job.pos ? 1 : 0);
            const float* copy_log = job.attention + r * job.positions;
            const float copy_peak = *std::max_element(copy_log, copy_log + count) + copy_share;
            float* per_id = job.mass;
            std::fill_n(per_id, width, 0.0f);
            const std::int64_t* sources = job.sources[r];
            for (std::int64_t t = 0; t < count; ++t) {
                per_id[sources[t]] += std::exp(copy_share + copy_log[t] - copy_peak);
            }
            const float unknown = out[kSeq2SeqUnknown];
            const std::int64_t limit = job.limits[r];
            for (std::int64_t w = 0; w < width; ++w) {
                const float copied = per_id[w] == 0.0f ? kMasked : std::log(per_id[w]) + copy_peak;
                const float generated = (w < vocab ? out[w] : unknown) + keep_share;
                out[w] = w < limit ? log_add_exp(copied, generated) : kMasked;
            }
        }
        if (job.forbid_unknown) out[kSeq2SeqUnknown] = -std::numeric_limits<float>::infinity();
        job.best[r] = std::max_element(out, out + width) - out;
    }
}

#define LINTARA_DECODER_BUILD(name, attribute, bytes)                                          \
    attribute void name##_cell(const DecoderStepJob& job) { cell<bytes>(job); }                  \
    attribute void name##_attend(const DecoderStepJob& job) { attend<bytes>(job); }              \
    attribute void name##_tanh(const DecoderStepJob& job) { tanh_rows<bytes>(job); }             \
    attribute void name##_output(const DecoderStepJob& job) { output<bytes>(job); }
#ifdef LINTARA_X86_VARIANTS
LINTARA_DECODER_BUILD(avx512, [[gnu::target("arch=x86-64-v4")]], 64)
LINTARA_DECODER_BUILD(avx2, [[gnu::target("arch=x86-64-v3")]], 32)
#endif
LINTARA_DECODER_BUILD(baseline, , 16)
#undef LINTARA_DECODER_BUILD

}  // namespace

DecoderStepBuffers::DecoderStepBuffers(std::int64_t capacity, std::int64_t hidden,
                                       std::int64_t vocab, std::int64_t width,
                                       std::int64_t positions) {
    const auto n = [](std::int64_t count) { return static_cast<std::size_t>(count); };
    gates.resize(n(capacity * 4 * hidden + 16));  // read a vector past a row's end
    c.resize(n(capacity * hidden));
    hcat.resize(n(capacity * 2 * hidden));
    query.resize(n(capacity * hidden));
    ht.resize(n(capacity * hidden));
    logits.resize(n(capacity * vocab));
    attention.resize(n(capacity * positions));
    mass.resize(n(std::max(width, positions)));
    log_probs.resize(n(capacity * width));
    memory.resize(n(capacity));
    sources.resize(n(capacity));
    lengths.resize(n(capacity));
    limits.resize(n(capacity));
    best.resize(n(capacity));
    job.hidden = hidden;
    job.vocab = vocab;
    job.width = width;
    job.positions = positions;
    job.gates = gates.data();
    job.c = c.data();
    job.hcat = hcat.data();
    job.query = query.data();
    job.memory = memory.data();
    job.lengths = lengths.data();
    job.attention = attention.data();
    job.ht = ht.data();
    job.logits = logits.data();
    job.mass = mass.data();
    job.log_probs = log_probs.data();
    job.best = best.data();
}

#ifdef LINTARA_X86_VARIANTS
#define LINTARA_DECODER_DISPATCH(stage)          \
    if (bytes == 64) return avx512_##stage(job); \
    if (bytes == 32) return avx2_##stage(job);   \
    baseline_##stage(job)
#else
#define LINTARA_DECODER_DISPATCH(stage) baseline_##stage(job)
#endif

void decoder_cell(const DecoderStepJob& job, int bytes) { LINTARA_DECODER_DISPATCH(cell); }
void decoder_attend(const DecoderStepJob& job, int bytes) { LINTARA_DECODER_DISPATCH(attend); }
void decoder_tanh(const DecoderStepJob& job, int bytes) { LINTARA_DECODER_DISPATCH(tanh); }
void decoder_output(const DecoderStepJob& job, int bytes) { LINTARA_DECODER_DISPATCH(output); }

#undef LINTARA_DECODER_DISPATCH

}  // namespace lintara::detail
