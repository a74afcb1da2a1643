#pragma once

// LSTMs of the model runtime: the state a run starts from, ATen's LSTM over a
// padded batch, and the runtime's own LSTM over rows laid end to end.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <span>

namespace lintara {

// The state an LSTM run starts from: h0 and c0, each
// [layers x directions, batch, hidden].
struct LstmState {
    at::Tensor h0;
    at::Tensor c0;
};

// Zeros of shape [layers x directions, 1, hidden], made once at loading and
// expanded to each batch without a copy.
LstmState zero_lstm_state(std::int64_t layers, bool bidirectional, std::int64_t hidden_size,
                          at::ScalarType dtype = at::kFloat);

// Runs an LSTM over a padded batch-first batch [B, T, input] whose rows are
// ordered by non-increasing length (int64 `lengths`, [B]): packs it, runs
// ATen's LSTM from `initial` (expanded to B rows), unpacks to
// [B, total_length, directions x hidden] with 0.0 after each row's length.
// ATen's own errors (for example increasing lengths) pass unchanged. Opens no
// inference-mode guard: the calling plan holds one.
at::Tensor run_packed_lstm(const at::Tensor& batch, const at::Tensor& lengths,
                           const LstmState& initial, at::TensorList weights, std::int64_t layers,
                           bool bidirectional, std::int64_t total_length);

// One bidirectional LSTM layer over rows laid one after another without
// padding: `input` [positions, input size], float32, holds row r in
// lengths[r] consecutive positions (the lengths add up to the positions).
// Every row runs from `initial` ([2, 1 or rows, hidden]); weights are w_ih,
// w_hh, b_ih, b_hh of the forward direction, then of the reverse one. Returns
// [positions, 2 x hidden], each row's outputs in its own positions: the values
// of ATen's LSTM on each row alone, up to rounding. The input projections of
// all positions are one matrix product per direction; the time loop runs on
// the raw weights with no tensor operation per step, which for small hidden
// sizes is two to three times faster than ATen's LSTM. Rows and directions
// are spread over ATen's intra-op threads; rows of similar length next to one
// another step together. Shape and type mismatches, and a kernel the CPU
// cannot run, raise ATen's error type (c10::Error).
//
// `kernel` picks the build of the time loop by vector width; `automatic`
// takes the widest the CPU runs, the others exist so that every build can be
// checked on one machine.
enum class LstmKernel { automatic, baseline, avx2, avx512 };
bool lstm_kernel_available(LstmKernel kernel);
at::Tensor run_bidirectional_lstm(const at::Tensor& input, std::span<const std::int64_t> lengths,
                                  const LstmState& initial, at::TensorList weights,
                                  LstmKernel kernel = LstmKernel::automatic);

}  // namespace lintara
