// The time loop of one LSTM direction, on plain float arrays. The input
// projections (x·W_ihᵀ + b_ih + b_hh for every step) are computed beforehand
// in one matrix product; what remains per step is h·W_hhᵀ, the gates and the
// state update, which for small hidden sizes costs less than one tensor
// operation's dispatch.

#pragma once

#include <cstdint>

namespace lintara::detail {

// Rows lie one after another: row r holds positions [starts[r],
// starts[r] + lengths[r]) of the input gates and of the output.
struct LstmRecurrence {
    const float* input_gates;     // [positions, 4H], gates in the order i, f, g, o
    const float* hidden_weights;  // W_hhᵀ, [H, 4H]
    const float* h0;              // [rows, H]
    const float* c0;              // [rows, H]
    const std::int64_t* starts;   // [rows]
    const std::int64_t* lengths;  // [rows]
    float* output;                // position p at output + p * output_stride
    std::int64_t hidden = 0;
    std::int64_t output_stride = 0;
    bool reverse = false;  // walk each row from its last position to its first
};

// The builds of the time loop by vector width in bytes: 16 (baseline), 32
// (AVX2 with FMA), 64 (AVX-512); the latter two on x86-64 only.
bool lstm_width_available(int bytes);

// The widest build the CPU runs.
int widest_lstm_width();

// Runs rows [first, last) of `job` with the build of `bytes` (available);
// positions past a row's length are not written.
void run_lstm_recurrence(const LstmRecurrence& job, std::int64_t first, std::int64_t last,
                         int bytes);

}  // namespace lintara::detail
