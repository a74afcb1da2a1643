// LSTMs of the model runtime.

#include "runtime/lstm.hpp"

#include "runtime/lstm_kernel.hpp"

#include "lintara/interrupt.hpp"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <c10/core/CPUAllocator.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lintara {

LstmState zero_lstm_state(std::int64_t layers, bool bidirectional, std::int64_t hidden_size,
                          at::ScalarType dtype) {
    const std::int64_t rows = layers * (bidirectional ? 2 : 1);
    const auto options = at::TensorOptions().dtype(dtype).device(at::kCPU);
    return {at::zeros({rows, 1, hidden_size}, options), at::zeros({rows, 1, hidden_size}, options)};
}

at::Tensor run_packed_lstm(const at::Tensor& batch, const at::Tensor& lengths,
                           const LstmState& initial, at::TensorList weights, std::int64_t layers,
                           bool bidirectional, std::int64_t total_length) {
    auto [data, batch_sizes] = at::_pack_padded_sequence(batch, lengths, /*batch_first=*/true);
    const std::int64_t rows = batch.size(0);
    const at::Tensor h0 = initial.h0.expand({initial.h0.size(0), rows, initial.h0.size(2)});
    const at::Tensor c0 = initial.c0.expand({initial.c0.size(0), rows, initial.c0.size(2)});
    auto output = at::lstm(data, batch_sizes, {h0, c0}, weights, /*has_biases=*/true, layers,
                           /*dropout=*/0.0, /*train=*/false, bidirectional);
    return std::get<0>(at::_pad_packed_sequence(std::get<0>(output), batch_sizes,
                                                /*batch_first=*/true, /*padding_value=*/0.0,
                                                total_length));
}

at::Tensor run_aten_lstm_rows(const at::Tensor& rows, std::span<const std::int64_t> lengths,
                              const LstmState& initial, at::TensorList weights, std::int64_t layers,
                              bool bidirectional) {
    std::vector<at::Tensor> outputs;
    outputs.reserve(lengths.size());
    std::int64_t offset = 0;
    for (const std::int64_t length : lengths) {
        outputs.push_back(std::get<0>(at::lstm(rows.narrow(0, offset, length).unsqueeze(0),
                                               {initial.h0, initial.c0}, weights, /*has_biases=*/true,
                                               layers, /*dropout=*/0.0, /*train=*/false, bidirectional,
                                               /*batch_first=*/true))[0]);
        offset += length;
    }
    return at::cat(outputs, 0);
}

namespace {

using detail::kLstmPanelUnits;
using detail::lstm_padded_hidden;

int kernel_width(LstmKernel kernel) {
    switch (kernel) {
        case LstmKernel::baseline: return 16;
        case LstmKernel::avx2: return 32;
        case LstmKernel::avx512: return 64;
        case LstmKernel::automatic: break;
    }
    return detail::widest_lstm_width();
}

// w_hh [4H, H] into the kernel's panels [panels, H, 4, 16].
at::Tensor pack_hidden_weights(const at::Tensor& w_hh, std::int64_t hidden) {
    const std::int64_t panels = lstm_padded_hidden(hidden) / kLstmPanelUnits;
    at::Tensor padded = at::zeros({4, panels * kLstmPanelUnits, hidden}, w_hh.options());
    padded.narrow(1, 0, hidden).copy_(w_hh.reshape({4, hidden, hidden}));
    return padded.view({4, panels, kLstmPanelUnits, hidden}).permute({1, 3, 0, 2}).contiguous();
}

// The steps of one or more directions shared out panel by panel: task t is
// panel t % panels of the (t / panels)-th step, directions one after
// another. Threads claim tasks in order from one counter, and a task starts
// once every task before its step is done, so the steps keep their order
// while no thread waits for another that holds no task (a busy machine may
// hold a thread back for milliseconds); any number of threads, one included,
// gets through every task.
class StepTasks {
public:
    StepTasks(std::int64_t steps, std::int64_t panels, std::int64_t directions)
        : steps_(steps), panels_(panels), total_(steps * panels * directions) {}

    // Runs tasks until none is left: run(direction, step, panel).
    template <class Run>
    void work(Run&& run) {
        for (std::int64_t task = next_.fetch_add(1, std::memory_order_relaxed); task < total_;
             task = next_.fetch_add(1, std::memory_order_relaxed)) {
            const std::int64_t step_start = task - task % panels_;
            for (int spins = 0; done_.load(std::memory_order_acquire) < step_start; ++spins) {
                if (spins >= 1024) std::this_thread::yield();
#if defined(__x86_64__)
                else __builtin_ia32_pause();
#endif
            }
            const std::int64_t step = task / panels_;
            run(step / steps_, step % steps_, task % panels_);
            done_.fetch_add(1, std::memory_order_release);
        }
    }

private:
    std::int64_t steps_, panels_, total_;
    alignas(64) std::atomic<std::int64_t> next_{0};
    alignas(64) std::atomic<std::int64_t> done_{0};
};

// Below these many multiply-adds of h·W_hhᵀ (about 0.1 ms on one core) a
// run stays on the calling thread, whose time would otherwise go to waking
// others; and a thread's share of one step does not go below the second
// (several microseconds, against the fraction of one that handing out a
// step's panels costs).
constexpr std::int64_t kMinParallelRun = std::int64_t{1} << 22;
constexpr std::int64_t kMinThreadStep = std::int64_t{1} << 17;

// Above this many bytes of one direction's recurrent weights (half a
// typical second-level cache), threads share out each direction's panels in
// turn rather than take a direction each, so that each keeps its share in
// cache.
constexpr std::int64_t kCachedWeights = std::int64_t{1} << 20;

// About the multiply-adds of h·W_hhᵀ between two interruption points (a
// millisecond or so on one core): a recurrence over a long sentence or word
// of a large model takes seconds. A row's step also costs about as much as
// kStepOverheadWork multiply-adds whatever its size (a small model's steps
// are mostly that), and a step of the whole batch as much again. Shared out
// over several threads, each span is a parallel region of its own, whose
// start waits for every thread of the team (on a busy machine, for each to
// get a core): there a span holds kWorkPerParallelSpan, some milliseconds
// of each thread's work.
constexpr std::int64_t kWorkPerInterruptionPoint = std::int64_t{1} << 23;
constexpr std::int64_t kWorkPerParallelSpan = std::int64_t{1} << 27;
constexpr std::int64_t kStepOverheadWork = std::int64_t{1} << 10;

// The input projections of a layer run in blocks of positions of about this
// much work, each after an interruption point: a long sequence's projection
// is as long as its recurrence. A position's work is its multiply-adds, and
// eight for each output written (a narrow input makes the product as slow
// as its writes). A block has at least kMinProjectionRows positions, and the
// last block takes the rest when fewer would be left after it, which keeps
// the product's speed and its results those of one product over every
// position (the matrix product gives each row the same sums in a block of
// any size from kMinProjectionRows on); a batch of usual size is one block.
constexpr std::int64_t kProjectionWorkPerPoint = std::int64_t{1} << 24;
constexpr std::int64_t kMinProjectionRows = 128;

// Runs one layer's time loop over all its directions. active[s] rows run at
// step s.
void run_time_loop(std::span<const detail::LstmRecurrence> jobs,
                   const std::vector<std::int64_t>& active, int width) {
    const auto directions = static_cast<std::int64_t>(jobs.size());
    const std::int64_t hidden = jobs[0].hidden;
    const std::int64_t panels = lstm_padded_hidden(hidden) / kLstmPanelUnits;
    const std::int64_t step_work = 4 * hidden * lstm_padded_hidden(hidden);
    const std::int64_t row_steps = std::accumulate(active.begin(), active.end(), std::int64_t{0});
    const auto steps = static_cast<std::int64_t>(active.size());

    // Threads form groups that each run whole directions, one after another,
    // the threads of a group claiming the panels of each step (StepTasks).
    // Either one group runs every direction, or (two directions of weights
    // that stay in cache) each direction has its own group.
    std::int64_t groups = 1, per_group = 1;
    const std::int64_t threads = at::get_num_threads();
    const bool nested = at::in_parallel_region();
    if (threads > 1 && !nested &&
        row_steps * step_work * directions >= kMinParallelRun) {
        const std::int64_t by_work = active[0] * step_work / kMinThreadStep;
        const bool cached = step_work * std::int64_t{sizeof(float)} <= kCachedWeights;
        if (directions == 1 || (!cached && by_work >= 2)) {
            per_group = std::clamp(std::min(threads, by_work), std::int64_t{1}, panels);
        } else {
            groups = directions;
            per_group =
                std::clamp(std::min(threads / directions, by_work), std::int64_t{1}, panels);
        }
    }
    const std::int64_t workers = groups * per_group;
    // Every thread's own scratch, made before any thread starts.
    const std::int64_t scratch_size = detail::lstm_step_scratch(hidden, steps == 0 ? 0 : active[0]);
    std::vector<float> scratch(static_cast<std::size_t>(scratch_size * workers));
    // Steps [first, last) of every direction.
    const auto run_steps = [&](std::int64_t first, std::int64_t last) {
#ifdef _OPENMP
        if (workers > 1) {
            std::deque<StepTasks> tasks;  // not movable
            for (std::int64_t g = 0; g < groups; ++g) {
                tasks.emplace_back(last - first, panels, directions / groups);
            }
            // Group g runs jobs[g] (its own direction) or, one group, every job.
            const auto run_group = [&](std::int64_t group, float* own_scratch) {
                tasks[group].work([&](std::int64_t d, std::int64_t s, std::int64_t p) {
                    detail::run_lstm_step(jobs[group + d], first + s, active[first + s], p, p + 1,
                                          own_scratch, width);
                });
            };
            // The team has every intra-op thread, as ATen's own regions do,
            // so that OpenMP keeps one team rather than putting threads to
            // sleep and waking them as team sizes alternate; the threads
            // past the workers have nothing to do.
#pragma omp parallel num_threads(static_cast<int>(threads))
            {
                const std::int64_t id = omp_get_thread_num();
                if (id < workers) run_group(id / per_group, scratch.data() + id * scratch_size);
            }
            // A team smaller than asked for may have left a group's tasks.
            for (std::int64_t g = 0; g < groups; ++g) run_group(g, scratch.data());
            return;
        }
#endif
        for (std::int64_t s = first; s < last; ++s) {
            for (const detail::LstmRecurrence& job : jobs) {
                detail::run_lstm_step(job, s, active[s], 0, panels, scratch.data(), width);
            }
        }
    };
    // The steps in spans of about span_work, each after an
    // interruption point (unless this loop runs inside a parallel region).
    const std::int64_t span_work = workers > 1 ? kWorkPerParallelSpan : kWorkPerInterruptionPoint;
    for (std::int64_t first = 0; first < steps;) {
        std::int64_t last = first;
        for (std::int64_t work = 0; last < steps && work < span_work; ++last) {
            work += (active[last] * (step_work + kStepOverheadWork) + kStepOverheadWork) * directions;
        }
        if (!nested) interruption_point();
        run_steps(first, last);
        first = last;
    }
}

// Storage of fewer bytes than this is not kept: the allocator serves it
// from memory it holds anyway.
constexpr std::size_t kMinKeptBytes = std::size_t{1} << 20;
// Storages a thread keeps at most.
constexpr std::size_t kKeptSlots = 6;
// Gives a storage's pages back to the system a step at a time, each after
// an interruption point, then lets go of it (also when a point throws).
void give_back_in_steps(c10::Storage storage) {
    detail::release_pages_in_steps(storage.mutable_data(), storage.nbytes());
}

// The storages one thread keeps, most recently kept first, kKeptWorkingBytes
// in all at most. Only their thread uses them.
class KeptStorages {
public:
    // The smallest kept storage of at least `bytes`, no longer kept; none
    // when no kept storage is that large.
    c10::Storage take(std::size_t bytes) noexcept {
        std::size_t best = kKeptSlots;
        for (std::size_t i = 0; i < kKeptSlots && slots_[i]; ++i) {
            const std::size_t size = slots_[i].nbytes();
            if (size >= bytes && (best == kKeptSlots || size < slots_[best].nbytes())) best = i;
        }
        if (best == kKeptSlots) return {};
        c10::Storage storage = std::move(slots_[best]);
        bytes_ -= storage.nbytes();
        std::move(slots_.begin() + static_cast<std::ptrdiff_t>(best) + 1, slots_.end(),
                  slots_.begin() + static_cast<std::ptrdiff_t>(best));
        return storage;
    }

    // Keeps `storage` (of at most kKeptWorkingBytes), first giving back
    // the least recently kept storages that leave it no room.
    void keep(c10::Storage storage) {
        const std::size_t size = storage.nbytes();
        while (slots_.back() || (bytes_ > 0 && bytes_ + size > kKeptWorkingBytes)) give_back_last();
        std::move_backward(slots_.begin(), slots_.end() - 1, slots_.end());
        slots_.front() = std::move(storage);
        bytes_ += size;
    }

    // Gives back every kept storage.
    void clear() {
        while (slots_.front()) give_back_last();
    }

    std::size_t bytes() const { return bytes_; }

private:
    void give_back_last() {
        std::size_t last = kKeptSlots - 1;
        while (!slots_[last]) --last;
        c10::Storage storage = std::move(slots_[last]);
        bytes_ -= storage.nbytes();
        give_back_in_steps(std::move(storage));
    }

    std::array<c10::Storage, kKeptSlots> slots_;
    std::size_t bytes_ = 0;
};

// The key of each thread's kept storages, made on first use, or none when
// the process has no key left: a thread's kept storages go when it ends (a
// thread-specific value's destructor; the destructors of C++ thread_local
// objects are registered with an allocation that may fail). The main
// thread's stay until the process ends.
const std::optional<pthread_key_t>& kept_storages_key() {
    static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
        pthread_key_t made;
        if (pthread_key_create(&made, [](void* kept) {
                std::unique_ptr<KeptStorages>(static_cast<KeptStorages*>(kept)).reset();
            }) != 0) {
            return std::nullopt;
        }
        return made;
    }();
    return key;
}

// The calling thread's kept storages, made on its first use; none when the
// process has no key for them.
KeptStorages* thread_kept_storages() {
    const std::optional<pthread_key_t>& key = kept_storages_key();
    if (!key) return nullptr;
    if (void* kept = pthread_getspecific(*key)) return static_cast<KeptStorages*>(kept);
    auto made = std::make_unique<KeptStorages>();
    if (pthread_setspecific(*key, made.get()) != 0) throw std::bad_alloc();
    return made.release();
}

// What a new working storage of `bytes` holds: `bytes` rounded up to an
// eighth of the power of two below it, so that runs of nearly one size
// take the same kept storage.
std::size_t kept_capacity(std::size_t bytes) {
    const std::size_t grain = std::max<std::size_t>(std::bit_floor(bytes) / 8, 64);
    return std::min(kKeptWorkingBytes, (bytes + grain - 1) / grain * grain);
}

}  // namespace

at::Tensor working_tensor(at::IntArrayRef sizes) {
    const auto options = at::TensorOptions().dtype(at::kFloat).device(at::kCPU);
    const std::size_t bytes = static_cast<std::size_t>(c10::multiply_integers(sizes)) * sizeof(float);
    KeptStorages* kept = at::in_parallel_region() || bytes < kMinKeptBytes ? nullptr : thread_kept_storages();
    if (kept == nullptr) return at::empty(sizes, options);
    if (bytes > kKeptWorkingBytes) {
        kept->clear();
        return at::empty(sizes, options);
    }
    c10::Storage storage = kept->take(bytes);
    if (!storage) {
        storage = at::empty({static_cast<std::int64_t>(kept_capacity(bytes) / sizeof(float))}, options)
                      .storage();
    }
    return at::empty({0}, options).set_(std::move(storage), 0, sizes);
}

void release_in_steps(at::Tensor& tensor) {
    if (at::in_parallel_region() || !tensor.defined() || tensor.use_count() != 1 ||
        tensor.storage().use_count() != 1 || tensor.storage().allocator() != c10::GetCPUAllocator()) {
        tensor.reset();
        return;
    }
    c10::Storage storage = tensor.storage();
    tensor.reset();
    const std::size_t bytes = storage.nbytes();
    KeptStorages* kept = bytes >= kMinKeptBytes && bytes <= kKeptWorkingBytes ? thread_kept_storages() : nullptr;
    if (kept != nullptr) {
        kept->keep(std::move(storage));
    } else {
        give_back_in_steps(std::move(storage));
    }
}

std::size_t kept_working_bytes() {
    const std::optional<pthread_key_t>& key = kept_storages_key();
    const void* kept = key ? pthread_getspecific(*key) : nullptr;
    return kept == nullptr ? 0 : static_cast<const KeptStorages*>(kept)->bytes();
}

bool lstm_kernel_available(LstmKernel kernel) {
    return detail::lstm_width_available(kernel_width(kernel));
}

namespace {

// Checks the weights of an LSTM of `layers` layers in one or two directions:
// their count, type (float32) and shapes. At the first thing that does not
// fit, calls `refuse` with the parts of a message that names it and returns
// false; allocates nothing where they fit.
template <class Refuse>
bool check_lstm_weights(at::TensorList weights, std::int64_t layers, bool bidirectional,
                        Refuse&& refuse) {
    const std::int64_t directions = bidirectional ? 2 : 1;
    if (layers <= 0) {
        refuse("an LSTM has at least one layer, got ", layers);
        return false;
    }
    const std::int64_t count = 4 * layers * directions;
    if (static_cast<std::int64_t>(weights.size()) != count) {
        refuse("an LSTM of ", layers, layers == 1 ? " layer" : " layers", " in ", directions,
               bidirectional ? " directions" : " direction", " takes ", count,
               " weight tensors, got ", weights.size());
        return false;
    }
    for (const at::Tensor& weight : weights) {
        if (!weight.defined()) {
            refuse("LSTM weights must be float32, got an undefined tensor");
            return false;
        }
        if (weight.scalar_type() != at::kFloat) {
            refuse("LSTM weights must be float32, got ", weight.scalar_type());
            return false;
        }
    }
    if (weights[0].dim() != 2 || weights[1].dim() != 2 || weights[1].size(1) <= 0) {
        refuse("LSTM weights must be matrices w_ih [4H, input] and w_hh [4H, H], got ",
               weights[0].sizes(), " and ", weights[1].sizes());
        return false;
    }
    const std::int64_t hidden = weights[1].size(1);
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const std::int64_t inputs = layer == 0 ? weights[0].size(1) : directions * hidden;
        for (std::int64_t direction = 0; direction < directions; ++direction) {
            const at::TensorList own = weights.slice(4 * (layer * directions + direction), 4);
            if (own[0].sizes() != at::IntArrayRef({4 * hidden, inputs}) ||
                own[1].sizes() != at::IntArrayRef({4 * hidden, hidden}) ||
                own[2].sizes() != at::IntArrayRef({4 * hidden}) ||
                own[3].sizes() != at::IntArrayRef({4 * hidden})) {
                refuse("LSTM weights of layer ", layer, " do not fit input size ", inputs,
                       " and hidden size ", hidden);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool lstm_weights_fit(at::TensorList weights, std::int64_t layers, bool bidirectional) {
    return check_lstm_weights(weights, layers, bidirectional, [](const auto&...) {});
}

LstmWeights::LstmWeights(at::TensorList weights, std::int64_t layers, bool bidirectional)
    : layers_(layers), directions_(bidirectional ? 2 : 1) {
    check_lstm_weights(weights, layers, bidirectional,
                       [](const auto&... parts) { TORCH_CHECK(false, parts...); });
    input_size_ = weights[0].size(1);
    hidden_size_ = weights[1].size(1);
    const std::int64_t hidden = hidden_size_;
    prepared_.reserve(static_cast<std::size_t>(layers * directions_));
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        for (std::int64_t direction = 0; direction < directions_; ++direction) {
            const at::TensorList own = weights.slice(4 * (layer * directions_ + direction), 4);
            // The bias is read a panel past its end, like the input gates.
            at::Tensor bias = at::zeros({4 * hidden + kLstmPanelUnits}, own[2].options());
            at::Tensor summed = bias.narrow(0, 0, 4 * hidden);
            at::add_out(summed, own[2], own[3]);
            prepared_.push_back({own[0], bias.narrow(0, 0, 4 * hidden),
                                 pack_hidden_weights(own[1], hidden)});
        }
    }
}

LstmInputTable::LstmInputTable(const LstmWeights& weights, const at::Tensor& embedding) {
    TORCH_CHECK(weights.layers() > 0, "the LSTM weights are empty");
    TORCH_CHECK(embedding.dim() == 2 && embedding.scalar_type() == at::kFloat &&
                    embedding.size(1) == weights.input_size(),
                "an LSTM input table takes a float32 embedding [rows, ", weights.input_size(),
                "], got ", embedding.scalar_type(), " ", embedding.sizes());
    rows_ = embedding.size(0);
    const std::int64_t hidden = weights.hidden_size();
    const std::int64_t floats = rows_ * 4 * hidden;
    for (std::int64_t d = 0; d < weights.directions(); ++d) {
        const at::Tensor& input_weight = weights.direction(0, d).input_weight;
        // Read a panel past its end, like the input projections of a run.
        at::Tensor table = at::zeros({floats + kLstmPanelUnits}, embedding.options());
        at::Tensor projections = table.narrow(0, 0, floats).view({rows_, 4 * hidden});
        at::mm_out(projections, embedding, input_weight.t());
        projections_.push_back(projections);
        input_weights_.push_back(input_weight);
    }
}

bool LstmInputTable::made_with(const LstmWeights& weights) const {
    if (weights.layers() == 0 || weights.directions() != directions()) return false;
    for (std::int64_t d = 0; d < directions(); ++d) {
        const at::Tensor& own = input_weights_[static_cast<std::size_t>(d)];
        if (!weights.direction(0, d).input_weight.is_same(own)) return false;
    }
    return true;
}

LstmInputTable LstmInputTable::direction(std::int64_t direction) const {
    TORCH_CHECK(direction >= 0 && direction < directions(), "an LSTM input table of ",
                directions(), " directions has no direction ", direction);
    LstmInputTable one;
    one.projections_ = {projections_[static_cast<std::size_t>(direction)]};
    one.input_weights_ = {input_weights_[static_cast<std::size_t>(direction)]};
    one.rows_ = rows_;
    return one;
}

namespace {

// The first layer's input: positions' vectors, or ids of rows of a table.
struct FirstLayerInput {
    const at::Tensor* input = nullptr;
    const LstmInputTable* table = nullptr;
    std::span<const std::int64_t> ids;
};

// The kernel's vector width in bytes; raises c10::Error when the CPU
// cannot run it.
int checked_width(const LstmOptions& options) {
    const int width = kernel_width(options.kernel);
    TORCH_CHECK(detail::lstm_width_available(width), "this CPU cannot run the ", width * 8,
                "-bit LSTM kernel");
    return width;
}

LstmResult run_lstm_from(const LstmWeights& weights, const FirstLayerInput& first,
                         std::int64_t positions, std::span<const std::int64_t> lengths,
                         const LstmState& initial, int width, bool reverse);

}  // namespace

LstmResult run_lstm(const LstmWeights& weights, const at::Tensor& input,
                    std::span<const std::int64_t> lengths, const LstmState& initial,
                    const LstmOptions& options) {
    RECORD_FUNCTION("lintara::run_lstm", std::vector<c10::IValue>());
    const int width = checked_width(options);
    TORCH_CHECK(weights.layers() > 0, "the LSTM weights are empty");
    TORCH_CHECK(input.dim() == 2 && input.scalar_type() == at::kFloat,
                "LSTM input must be a float32 [positions, input] tensor, got ",
                input.scalar_type(), " ", input.sizes());
    TORCH_CHECK(input.size(1) == weights.input_size(), "LSTM input of size ", input.size(1),
                " does not fit weights of input size ", weights.input_size());
    return run_lstm_from(weights, {&input, nullptr, {}}, input.size(0), lengths, initial, width,
                         options.reverse);
}

LstmResult run_lstm(const LstmWeights& weights, const LstmInputTable& table,
                    std::span<const std::int64_t> ids, std::span<const std::int64_t> lengths,
                    const LstmState& initial, const LstmOptions& options) {
    RECORD_FUNCTION("lintara::run_lstm", std::vector<c10::IValue>());
    const int width = checked_width(options);
    TORCH_CHECK(weights.layers() > 0, "the LSTM weights are empty");
    TORCH_CHECK(table.made_with(weights),
                "the LSTM input table was not made with these LSTM weights");
    for (const std::int64_t id : ids) {
        TORCH_CHECK(id >= 0 && id < table.rows(), "LSTM input id ", id,
                    " is outside the input table of ", table.rows(), " rows");
    }
    return run_lstm_from(weights, {nullptr, &table, ids}, static_cast<std::int64_t>(ids.size()),
                         lengths, initial, width, options.reverse);
}

namespace {

LstmResult run_lstm_from(const LstmWeights& weights, const FirstLayerInput& first,
                         std::int64_t positions, std::span<const std::int64_t> lengths,
                         const LstmState& initial, int width, bool reverse) {
    TORCH_CHECK(!reverse || weights.directions() == 1,
                "only an LSTM of one direction runs reversed");
    const auto float_options = at::TensorOptions().dtype(at::kFloat).device(at::kCPU);
    const bool nested = at::in_parallel_region();
    const auto rows = static_cast<std::int64_t>(lengths.size());
    const std::int64_t hidden = weights.hidden_size(), padded = lstm_padded_hidden(hidden);
    const std::int64_t layers = weights.layers(), directions = weights.directions();
    std::vector<std::int64_t> starts(lengths.size());
    std::int64_t total = 0;
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        TORCH_CHECK(lengths[r] >= 0, "LSTM row length ", lengths[r], " is negative");
        starts[r] = total;
        total += lengths[r];
    }
    TORCH_CHECK(total == positions, "LSTM row lengths add up to ", total, ", not to the ",
                positions, " input positions");
    // Initial states as given, float32 and contiguous in each state; a
    // state shared by every row is read at row stride 0.
    const auto state = [&](const at::Tensor& tensor) {
        if (!tensor.defined()) return tensor;
        TORCH_CHECK(tensor.dim() == 3 && tensor.size(0) == layers * directions &&
                        tensor.size(2) == hidden && (tensor.size(1) == 1 || tensor.size(1) == rows),
                    "LSTM initial state of shape ", tensor.sizes(), " does not fit ", layers,
                    " x ", directions, " layers and directions, ", rows,
                    " rows of hidden size ", hidden);
        return tensor.to(at::kFloat).contiguous();
    };
    const std::array<at::Tensor, 2> initial_states = {state(initial.h0), state(initial.c0)};

    // Rows step longest first, so those running at step s are a prefix.
    std::vector<std::int64_t> order(lengths.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int64_t a, std::int64_t b) { return lengths[a] > lengths[b]; });
    std::vector<std::int64_t> sorted_starts(order.size()), sorted_lengths(order.size());
    for (std::size_t q = 0; q < order.size(); ++q) {
        sorted_starts[q] = starts[order[q]];
        sorted_lengths[q] = lengths[order[q]];
    }
    std::vector<std::int64_t> active(sorted_lengths.empty() ? 0 : sorted_lengths[0]);
    for (std::int64_t s = 0, running = rows; s < static_cast<std::int64_t>(active.size()); ++s) {
        while (sorted_lengths[running - 1] <= s) --running;
        active[s] = running;
    }

    at::Tensor h_n = at::empty({layers * directions, rows, hidden}, float_options);
    at::Tensor c_n = at::empty_like(h_n);
    // Per direction h before and after a step and c, rows in stepping order.
    // Zeroed so that the lanes past H, which the kernel computes and drops,
    // hold numbers.
    at::Tensor buffers = at::zeros({directions, 3, rows, padded}, float_options);
    // The input projections, readable one panel past their end; with a
    // table, only from the second layer on.
    const bool tabled = first.table != nullptr;
    const std::int64_t gate_floats = tabled && layers == 1 ? 0 : positions * 4 * hidden;
    at::Tensor gate_buffer = working_tensor({directions, gate_floats + kLstmPanelUnits});
    gate_buffer.narrow(1, gate_floats, kLstmPanelUnits).zero_();

    at::Tensor layer_input = tabled ? at::Tensor() : *first.input, output;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        output = working_tensor({positions, directions * hidden});
        std::array<detail::LstmRecurrence, 2> jobs;
        for (std::int64_t d = 0; d < directions; ++d) {
            const LstmWeights::Direction& own = weights.direction(layer, d);
            const bool from_table = tabled && layer == 0;
            if (!from_table) {
                at::Tensor gates =
                    gate_buffer[d].narrow(0, 0, gate_floats).view({positions, 4 * hidden});
                const std::int64_t block = std::max(
                    kMinProjectionRows, kProjectionWorkPerPoint / (own.input_weight.numel() + 8 * 4 * hidden));
                for (std::int64_t first = 0, count = 0; first < positions; first += count) {
                    if (!nested) interruption_point();
                    count = positions - first < block + kMinProjectionRows ? positions - first : block;
                    at::Tensor rows = gates.narrow(0, first, count);
                    // The biases join per step.
                    at::mm_out(rows, layer_input.narrow(0, first, count), own.input_weight.t());
                }
            }
            const std::int64_t index = layer * directions + d;
            float* h = buffers[d][0].mutable_data_ptr<float>();
            float* c = buffers[d][2].mutable_data_ptr<float>();
            for (int which = 0; which < 2; ++which) {
                const at::Tensor& given = initial_states[which];
                float* into = which == 0 ? h : c;
                if (!given.defined()) {
                    for (std::int64_t q = 0; q < rows; ++q) {
                        std::fill_n(into + q * padded, hidden, 0.0f);
                    }
                    continue;
                }
                const float* from = given[index].const_data_ptr<float>();
                const std::int64_t row_stride = given.size(1) == 1 ? 0 : hidden;
                for (std::int64_t q = 0; q < rows; ++q) {
                    std::copy_n(from + order[q] * row_stride, hidden, into + q * padded);
                }
            }
            jobs[d] = {own.hidden_panels.const_data_ptr<float>(),
                       from_table ? first.table->projections(d).const_data_ptr<float>()
                                  : gate_buffer[d].const_data_ptr<float>(),
                       own.bias.const_data_ptr<float>(),
                       sorted_starts.data(),
                       sorted_lengths.data(),
                       {h, buffers[d][1].mutable_data_ptr<float>()},
                       c,
                       output.mutable_data_ptr<float>() + d * hidden,
                       hidden,
                       directions * hidden,
                       d == 1 || reverse,
                       from_table ? first.ids.data() : nullptr};
        }
        run_time_loop(std::span(jobs).first(directions), active, width);
        for (std::int64_t d = 0; d < directions; ++d) {
            const std::int64_t index = layer * directions + d;
            float* h_last = h_n[index].mutable_data_ptr<float>();
            float* c_last = c_n[index].mutable_data_ptr<float>();
            for (std::int64_t q = 0; q < rows; ++q) {
                const float* h = jobs[d].h[sorted_lengths[q] % 2] + q * padded;
                std::copy_n(h, hidden, h_last + order[q] * hidden);
                std::copy_n(jobs[d].c + q * padded, hidden, c_last + order[q] * hidden);
            }
        }
        if (layer > 0) release_in_steps(layer_input);
        layer_input = output;
    }
    layer_input.reset();
    release_in_steps(gate_buffer);
    return {output, h_n, c_n};
}

}  // namespace

}  // namespace lintara
