#pragma once

// LSTMs of the model runtime: the state a run starts from, ATen's LSTM over a
// padded batch, and the runtime's own LSTM over rows laid end to end.
//
// The runtime's LSTM is the one to use: a plan prepares its weights once at
// loading (LstmWeights) and calls run_lstm, which takes rows of any lengths in
// any order without padding, one or two directions, any number of layers and
// a learned or zero initial state, and returns every position's output and
// each row's final states. Its results are those of ATen's LSTM run on each
// row alone, up to rounding. bench/lstm_bench times it beside ATen's packed
// LSTM and ATen's LSTM on each row alone.

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// ATen's LSTM over rows laid end to end ([sum of `lengths`, input]), each
// row run alone from `initial` (each [layers x directions, 1, hidden]):
// every position's output, [sum of lengths, directions x hidden], the rows
// end to end. For the dtypes run_lstm does not take. Opens no inference-mode
// guard.
at::Tensor run_aten_lstm_rows(const at::Tensor& rows, std::span<const std::int64_t> lengths,
                              const LstmState& initial, at::TensorList weights, std::int64_t layers,
                              bool bidirectional);

// The build of the runtime LSTM's time loop, by vector width: `automatic`
// takes the widest the CPU runs; the others exist so that every build can be
// checked on one machine.
enum class LstmKernel { automatic, baseline, avx2, avx512 };
bool lstm_kernel_available(LstmKernel kernel);

// The weights of an LSTM prepared for run_lstm, once, when a plan loads:
// the input weights stay the views they are given, the two biases are summed
// and the recurrent weights are packed for the time loop (a copy of their
// size). Copies share the prepared tensors.
class LstmWeights {
public:
    LstmWeights() = default;

    // `weights` in ATen's order, as at::lstm takes them: for each layer, for
    // the forward and then the reverse direction, w_ih [4H, input], w_hh
    // [4H, H], b_ih [4H] and b_hh [4H], gates in the order i, f, g, o; all
    // float32. Layers after the first take directions x H inputs. Raises
    // c10::Error for a wrong count, type or shape (lstm_weights_fit tells
    // beforehand), and ATen's out-of-memory error when the prepared weights
    // cannot be made.
    LstmWeights(at::TensorList weights, std::int64_t layers, bool bidirectional);

    std::int64_t layers() const { return layers_; }
    bool bidirectional() const { return directions_ == 2; }
    std::int64_t directions() const { return directions_; }
    std::int64_t input_size() const { return input_size_; }
    std::int64_t hidden_size() const { return hidden_size_; }

    // One direction of one layer.
    struct Direction {
        at::Tensor input_weight;  // w_ih, [4H, input], the view given
        at::Tensor bias;          // b_ih + b_hh, [4H], readable 16 floats past its end
        at::Tensor hidden_panels;  // w_hh packed for the time loop (runtime/lstm_kernel.hpp)
    };
    const Direction& direction(std::int64_t layer, std::int64_t direction) const {
        return prepared_[static_cast<std::size_t>(layer * directions_ + direction)];
    }

private:
    std::vector<Direction> prepared_;  // layer-major
    std::int64_t layers_ = 0;
    std::int64_t directions_ = 0;
    std::int64_t input_size_ = 0;
    std::int64_t hidden_size_ = 0;
};

// The first layer's input projections of every row of an embedding, for an
// LSTM whose inputs are rows of that embedding (a character model's, for
// example): made once, when a plan loads, they take the place of the first
// layer's matrix product, each position reading the row of its input id.
// [rows, 4H] per direction of the first layer, embedding · w_ihᵀ without the
// biases.
class LstmInputTable {
public:
    LstmInputTable() = default;

    // `embedding` [rows, input size of `weights`], float32. Raises c10::Error
    // for empty weights, another type or a wrong shape.
    LstmInputTable(const LstmWeights& weights, const at::Tensor& embedding);

    std::int64_t rows() const { return rows_; }
    std::int64_t directions() const { return static_cast<std::int64_t>(projections_.size()); }
    // [rows, 4H], readable 16 floats past its end.
    const at::Tensor& projections(std::int64_t direction) const {
        return projections_[static_cast<std::size_t>(direction)];
    }

    // Whether the table was made with these weights' first layer.
    bool made_with(const LstmWeights& weights) const;

    // The table of one direction alone, sharing its projections: for that
    // direction's weights run on their own.
    LstmInputTable direction(std::int64_t direction) const;

private:
    std::vector<at::Tensor> projections_;
    std::vector<at::Tensor> input_weights_;  // the first layer's w_ih it was made with
    std::int64_t rows_ = 0;
};

// Whether LstmWeights(weights, layers, bidirectional) takes these weights:
// their count, type (float32) and shapes. A check alone, which allocates
// nothing: it decides which LSTM a plan runs (the runtime's for weights that
// fit; ATen's for the others, which reports a shape mismatch when it runs),
// so that making LstmWeights for weights that fit fails only for lack of
// memory, and that error passes to the caller.
bool lstm_weights_fit(at::TensorList weights, std::int64_t layers, bool bidirectional);

struct LstmOptions {
    LstmKernel kernel = LstmKernel::automatic;
    // For weights of one direction: run each row from its last position to
    // its first, as the reverse direction of a bidirectional LSTM does
    // (outputs stay at their positions; the final states are those after the
    // row's first position).
    bool reverse = false;
};

// What run_lstm returns, as ATen's LSTM does: `output` [positions, directions
// x H], each position's last layer's hidden states, the forward direction's
// first; `h_n` and `c_n` [layers x directions, rows, H], each row's final
// states per layer and direction (for the reverse direction the states after
// the row's first position; for an empty row the initial state).
struct LstmResult {
    at::Tensor output;
    at::Tensor h_n;
    at::Tensor c_n;
};

// Runs the LSTM of `weights` over rows laid one after another without
// padding: `input` [positions, input size], float32, holds row r in
// lengths[r] consecutive positions (lengths in any order, zero allowed,
// adding up to the positions). Every row starts from `initial`: h0 and c0 of
// shape [layers x directions, 1 or rows, H] (1: the same state for every row),
// or undefined for zeros (each of the two). The result equals ATen's LSTM on
// each row alone, up to rounding.
//
// The input projections of all positions are one matrix product per layer
// and direction (for the first layer, with an input table, a look-up); the
// time loop steps all rows together, longest first, with no tensor operation
// per step (runtime/lstm_kernel.hpp). Larger runs are
// shared out over ATen's intra-op threads: each direction on its own threads
// while the weights stay in cache, else one direction after the other on all
// of them, a direction's hidden units split among its threads. Small runs
// stay on the calling thread, as do runs inside a parallel region. Shape,
// type and length mismatches, and a kernel the CPU cannot run, raise
// c10::Error. Opens no inference-mode guard; profilers see each call as
// "lintara::run_lstm".
LstmResult run_lstm(const LstmWeights& weights, const at::Tensor& input,
                    std::span<const std::int64_t> lengths, const LstmState& initial = {},
                    const LstmOptions& options = {});

// The same over inputs given as ids of rows of the embedding `table` was
// made from (with `weights`): position p's input is row ids[p]. Equal to
// run_lstm over those rows, up to rounding, without the first layer's
// matrix product. An id outside the table, or a table of other weights,
// raises c10::Error.
LstmResult run_lstm(const LstmWeights& weights, const LstmInputTable& table,
                    std::span<const std::int64_t> ids, std::span<const std::int64_t> lengths,
                    const LstmState& initial = {}, const LstmOptions& options = {});

// Working tensors of long runs. Each thread that runs (outside a parallel
// region) keeps the storage its runs let go of, from 1 MB up to
// kKeptWorkingBytes in all, for its next runs: a buffer of some megabytes
// that is freed and made again faults every page in anew. A larger tensor's
// storage is not kept, and asking for one lets go of everything kept first,
// so that a long input's memory peak is its own. A thread's kept storage
// goes when the thread ends (the main thread's with the process).
inline constexpr std::size_t kKeptWorkingBytes = std::size_t{128} << 20;

// A float32 CPU tensor of `sizes`, contiguous, whose contents are undefined
// (those of an earlier run, when its storage is kept storage of the calling
// thread). Raises ATen's out-of-memory error when it cannot be made.
at::Tensor working_tensor(at::IntArrayRef sizes);

// Lets go of a working tensor that only the caller holds: the calling
// thread keeps its storage when it is of a size that is kept, and a larger
// one's pages go back to the system a few megabytes at a time, each after an
// interruption point: freeing hundreds of megabytes at once takes tens of
// milliseconds. The tensor's contents are lost; it is undefined afterwards,
// also when a point throws. Inside a parallel region, and for a tensor
// shared with anything else or over memory that ATen's CPU allocator did not
// make, it is only let go of.
void release_in_steps(at::Tensor& tensor);

// The bytes of storage the calling thread keeps.
std::size_t kept_working_bytes();

}  // namespace lintara
