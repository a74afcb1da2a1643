#pragma once

// The element-wise parts of one attention decoder step, fused into a few
// loops over the live rows on plain float arrays; the matrix products between
// them (h·W_hhᵀ, the attention's two layers, the output layer) are the
// caller's. In the order a step runs them:
//   decoder_cell       the LSTM cell's gates into c and h,
//   decoder_attend     scores over each row's encoder outputs, their softmax
//                      and the attended vector, and the copy attention's
//                      log-probabilities,
//   decoder_tanh       the attention output's tanh,
//   decoder_output     the output's log-softmax, mixed with the copy
//                      distribution over the source ids, and its best id.
// Each is built for AVX-512, AVX2 with FMA and the baseline (x86-64; the
// baseline elsewhere); `bytes` picks one (runtime/lstm_kernel.hpp's widths).

#include <cstdint>
#include <vector>

namespace lintara::detail {

struct DecoderStepJob {
    std::int64_t rows = 0;
    std::int64_t hidden = 0;     // H
    std::int64_t vocab = 0;      // V, the output layer's ids
    std::int64_t width = 0;      // output ids per row, V and the copied extra ids
    std::int64_t positions = 0;  // row stride of `attention`

    const float* gates = nullptr;  // [rows, 4H], i, f, g, o; readable 16 floats past its end
    float* c = nullptr;            // [rows, H], updated in place
    float* hcat = nullptr;         // [rows, 2H]: the attended vector, then h
    const float* query = nullptr;  // [rows, H]
    const float* const* memory = nullptr;  // per row, its encoder outputs [lengths[r], H]
    const std::int64_t* lengths = nullptr; // per row, its encoder outputs (>= 2 with `pos`)
    float* attention = nullptr;    // [rows, positions]: the copy attention's log-probabilities
    float* ht = nullptr;           // [rows, H], the attention output
    const float* logits = nullptr; // [rows, V], biases not yet added
    const float* vocab_bias = nullptr;  // [V]

    // The copy mixture, when copy_weight is set: the copy gate's weight [H]
    // and bias; per row its source ids (its encoder positions after the
    // first with `pos`, all of them otherwise) and its limit, the ids it may
    // emit.
    const float* copy_weight = nullptr;
    float copy_bias = 0.0f;
    const std::int64_t* const* sources = nullptr;
    const std::int64_t* limits = nullptr;
    bool pos = false;             // each row's first encoder position is its POS tag
    bool forbid_unknown = false;  // <UNK> is never emitted

    float* mass = nullptr;        // scratch of max(width, positions) floats
    float* log_probs = nullptr;   // [rows, width]
    std::int64_t* best = nullptr; // [rows], each row's most likely id (the first of ties)
};

// The per-row buffers of a step for up to `capacity` rows of `positions`
// encoder outputs and `width` output ids, and a job pointing at them (its
// row count, weights, copy mixture and flags left to the caller; `sources`
// and `limits` are pointed at only to be set when the copy mixture is).
struct DecoderStepBuffers {
    DecoderStepBuffers(std::int64_t capacity, std::int64_t hidden, std::int64_t vocab,
                       std::int64_t width, std::int64_t positions);
    DecoderStepBuffers(const DecoderStepBuffers&) = delete;
    DecoderStepBuffers& operator=(const DecoderStepBuffers&) = delete;

    std::vector<float> gates, c, hcat, query, ht, logits, attention, mass, log_probs;
    std::vector<const float*> memory;
    std::vector<const std::int64_t*> sources;
    std::vector<std::int64_t> lengths, limits, best;
    DecoderStepJob job;
};

void decoder_cell(const DecoderStepJob& job, int bytes);
void decoder_attend(const DecoderStepJob& job, int bytes);
void decoder_tanh(const DecoderStepJob& job, int bytes);
void decoder_output(const DecoderStepJob& job, int bytes);

}  // namespace lintara::detail
