// The decoder step's element-wise loops in GCC vector extensions, built once
// per vector width. Each loop walks whole vectors and finishes a row's last
// units through a zero-padded vector.

#include "models/seq2seq/seq2seq_step_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lintara/interrupt.hpp"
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

// e^(x[i] - shift) into out[i]; returns their sum. Goes through the values
// `piece` at a time (a multiple of the lanes), calling `after(values)` after
// each piece; the sum is the same as in one go.
template <int kBytes, typename After>
LINTARA_INLINE float exp_shifted(const float* x, float* out, std::int64_t count, float shift,
                                 std::int64_t piece, After&& after) {
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    Vec<kBytes> sum{};
    for (std::int64_t begin = 0; begin < count; begin += piece) {
        const std::int64_t part = std::min(piece, count - begin);
        map_floats<kBytes>(x + begin, out + begin, part, [&](std::int64_t i, Vec<kBytes> v) LINTARA_LAMBDA_INLINE {
            Vec<kBytes> e = exp_approx<kBytes>(v - shift);
            if (i + kLanes > part) {  // padding lanes add nothing
                for (std::int64_t lane = part - i; lane < kLanes; ++lane) e[lane] = 0.0f;
            }
            sum += e;
            return e;
        });
        after(part);
    }
    return sum_lanes<kBytes>(sum);
}

template <int kBytes>
LINTARA_INLINE float exp_shifted(const float* x, float* out, std::int64_t count, float shift) {
    return exp_shifted<kBytes>(x, out, count, shift, std::max<std::int64_t>(count, 1), [](std::int64_t) {});
}

// Calls body(t) for t in [0, count), `piece` at a time, and `after(count)`
// after each piece.
template <typename Body, typename After>
LINTARA_INLINE void paced_loop(std::int64_t count, std::int64_t piece, Body&& body, After&& after) {
    for (std::int64_t begin = 0; begin < count; begin += piece) {
        const std::int64_t end = std::min(count, begin + piece);
        for (std::int64_t t = begin; t < end; ++t) body(t);
        after(end - begin);
    }
}

// The largest of x[0, count) as std::max_element finds it (x[0] when count
// is 0), `piece` values at a time, calling `after(values)` after each piece.
template <typename After>
LINTARA_INLINE float paced_peak(const float* x, std::int64_t count, std::int64_t piece, After&& after) {
    float peak = x[0];
    paced_loop(
        count, piece, [&](std::int64_t t) LINTARA_LAMBDA_INLINE {
            if (peak < x[t]) peak = x[t];
        },
        after);
    return peak;
}

// The floats of encoder outputs that the attention and the copy mixture go
// through between two interruption points: a step over a very long word's
// thousands of positions reaches points all along, about a millisecond of
// work apart, while a step of many short rows adds up their work.
constexpr std::int64_t kAttentionFloatsPerPoint = std::int64_t{1} << 20;

// The positions of one row that a pass of the attention takes between two
// looks at its pacer: a multiple of the lanes.
template <int kBytes>
std::int64_t attention_piece(std::int64_t hidden) {
    constexpr std::int64_t kLanes = kBytes / sizeof(float);
    return std::max(kLanes, kAttentionFloatsPerPoint / std::max<std::int64_t>(hidden, 1) / kLanes * kLanes);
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
    // Each pass over a row's positions counts H floats a position.
    const std::int64_t piece = attention_piece<kBytes>(hidden);
    InterruptionPacer pace(kAttentionFloatsPerPoint);
    const auto after = [&](std::int64_t positions) { pace.add(positions * hidden); };
    for (std::int64_t r = 0; r < job.rows; ++r) {
        const float* memory = job.memory[r];
        const std::int64_t length = job.lengths[r];
        const float* query = job.query + r * hidden;
        float* scores = job.attention + r * job.positions;
        float* weights = job.mass;  // scratch of at least `positions` floats
        paced_loop(
            length, piece,
            [&](std::int64_t t) LINTARA_LAMBDA_INLINE { scores[t] = dot<kBytes>(memory + t * hidden, query, hidden); },
            after);
        const float peak = paced_peak(scores, length, piece, after);
        const float total = exp_shifted<kBytes>(scores, weights, length, peak, piece, after);
        float* attended = job.hcat + r * 2 * hidden;
        std::fill_n(attended, hidden, 0.0f);
        paced_loop(
            length, piece,
            [&](std::int64_t t) LINTARA_LAMBDA_INLINE {
                add_scaled<kBytes>(attended, memory + t * hidden, weights[t] / total, hidden);
            },
            after);
        if (job.copy_weight == nullptr) continue;
        // The copy attention's log-probabilities, over the positions after
        // the POS tag's with `pos`, left at the row's start.
        if (job.pos) {
            const float copy_peak = paced_peak(scores + 1, length - 1, piece, after);
            const float copy_total = exp_shifted<kBytes>(scores + 1, weights, length - 1, copy_peak, piece, after);
            const float shift = copy_peak + std::log(copy_total);
            paced_loop(
                length - 1, piece, [&](std::int64_t t) { scores[t] = scores[t + 1] - shift; }, after);
        } else {
            const float shift = peak + std::log(total);
            paced_loop(length, piece, [&](std::int64_t t) { scores[t] -= shift; }, after);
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
    // The copy mixture's passes over a row's positions, paced as the
    // attention's.
    const std::int64_t piece = attention_piece<kBytes>(hidden);
    InterruptionPacer pace(kAttentionFloatsPerPoint);
    const auto after = [&](std::int64_t positions) { pace.add(positions * hidden); };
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
            const float copy_peak = paced_peak(copy_log, count, piece, after) + copy_share;
            float* per_id = job.mass;
            std::fill_n(per_id, width, 0.0f);
            const std::int64_t* sources = job.sources[r];
            paced_loop(
                count, piece,
                [&](std::int64_t t) { per_id[sources[t]] += std::exp(copy_share + copy_log[t] - copy_peak); },
                after);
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
