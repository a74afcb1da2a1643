// The time loop of one LSTM direction, on plain float arrays. The input
// projections (x·W_ihᵀ for every position) are computed beforehand in one
// matrix product; what remains per step is the biases b_ih + b_hh, h·W_hhᵀ
// for the rows still running, the gates and the state update.
//
// Per step h·W_hhᵀ is a small matrix product over a weight matrix that for
// hidden 64 already outgrows the first-level cache. The weights are therefore
// packed in panels of a few hidden units, each holding the four gates' columns
// of its units, and each panel serves every row of the step while it stays in
// cache; the gates of a panel's units are complete once the panel is done, so
// the state update follows in registers. Panels are independent within a
// step, which lets several threads share one direction, each step's panels
// done before the next step's start.

#pragma once

#include <cstdint>

namespace lintara::detail {

// Hidden units per panel of the packed recurrent weights.
inline constexpr std::int64_t kLstmPanelUnits = 16;

// Hidden size rounded up to whole panels: the row stride of the state buffers.
constexpr std::int64_t lstm_padded_hidden(std::int64_t hidden) {
    return (hidden + kLstmPanelUnits - 1) / kLstmPanelUnits * kLstmPanelUnits;
}

// W_hhᵀ packed for the time loop, [panels, H, 4, kLstmPanelUnits]:
//   panels[((p * H + k) * 4 + gate) * 16 + lane] = W_hh[gate * H + 16 p + lane][k]
// with gates in ATen's order i, f, g, o and zeros for units past H.
//
// Rows are given in stepping order, by non-increasing length, so that the
// rows still running at step s are the first `active` ones.
struct LstmRecurrence {
    const float* panels;
    const float* input_gates;     // [positions or table rows, 4H], readable 16 floats past
                                  // the end
    const float* bias;            // b_ih + b_hh, [4H], readable 16 floats past the end
    const std::int64_t* starts;   // [rows], first position of each row
    const std::int64_t* lengths;  // [rows], non-increasing
    float* h[2];                  // [rows, padded] each: step s reads h[s % 2], writes h[(s + 1) % 2]
    float* c;                     // [rows, padded], updated in place
    float* output;                // H floats of position p at output + p * output_stride
    std::int64_t hidden = 0;
    std::int64_t output_stride = 0;
    bool reverse = false;  // walk each row from its last position to its first
    // The row of input_gates each position reads (a table's row per input
    // id), or null for row p at position p.
    const std::int64_t* gate_rows = nullptr;
};

// The builds of the time loop by vector width in bytes: 16 (baseline), 32
// (AVX2 with FMA), 64 (AVX-512); the latter two on x86-64 only.
bool lstm_width_available(int bytes);

// The widest build the CPU runs.
int widest_lstm_width();

// Values of k of a panel taken at a time over all rows of a step (32 KB of
// weights, which stay in the first-level cache).
inline constexpr std::int64_t kLstmBlock = 128;

// Floats of scratch that run_lstm_step needs for `rows` rows: the sums of a
// panel waiting between blocks of k.
constexpr std::int64_t lstm_step_scratch(std::int64_t hidden, std::int64_t rows) {
    return hidden > kLstmBlock ? rows * 4 * kLstmPanelUnits : 0;
}

// Step `step` of the first `active` rows over panels [first_panel,
// last_panel), with the build of `bytes` (available): writes their gates'
// units of c, of h[(step + 1) % 2] and of the output. `scratch` holds
// lstm_step_scratch(hidden, active) floats of the calling thread's own.
void run_lstm_step(const LstmRecurrence& job, std::int64_t step, std::int64_t active,
                   std::int64_t first_panel, std::int64_t last_panel, float* scratch, int bytes);

}  // namespace lintara::detail
