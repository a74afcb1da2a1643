// The runtime's LSTMs: run_lstm against ATen's LSTM on each row alone, its
// refusals, the bidirectional layer over it, and ATen's packed LSTM against
// PyTorch.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "../bundle_writer.hpp"
#include "../fixture_scripts.hpp"
#include "../in_child.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/lstm.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/families.hpp"
#include "runtime/tensors.hpp"

namespace {

using lintara::LstmKernel;
using lintara::LstmState;
using lintara::PlanTensors;
using lintara::detail::JsonValue;

// One bidirectional LSTM layer through run_lstm, preparing `weights` (w_ih,
// w_hh, b_ih, b_hh of the forward direction, then of the reverse one) on each
// call; `initial` is [2, 1 or rows, hidden]. Returns the output
// [positions, 2 x hidden].
at::Tensor run_bidirectional_lstm(const at::Tensor& input, std::span<const std::int64_t> lengths,
                                  const LstmState& initial, at::TensorList weights,
                                  LstmKernel kernel = LstmKernel::automatic) {
    TORCH_CHECK(weights.size() == 8, "a bidirectional LSTM layer takes 8 weight tensors, got ",
                weights.size());
    return lintara::run_lstm(lintara::LstmWeights(weights, 1, /*bidirectional=*/true), input,
                             lengths, initial, {kernel})
        .output;
}

// Every build of the time loop the CPU runs, so that the narrower ones are
// checked too.
std::vector<LstmKernel> available_kernels() {
    std::vector<LstmKernel> kernels;
    for (const LstmKernel kernel :
         {LstmKernel::automatic, LstmKernel::baseline, LstmKernel::avx2, LstmKernel::avx512}) {
        if (lintara::lstm_kernel_available(kernel)) kernels.push_back(kernel);
    }
    return kernels;
}

// Random weights in ATen's order for `layers` layers of `directions`, scaled
// down for large hidden sizes so that the gates keep ordinary values.
std::vector<at::Tensor> random_weights(std::int64_t layers, std::int64_t directions,
                                       std::int64_t inputs, std::int64_t hidden) {
    const double scale = std::min(0.4, 2.0 / std::sqrt(static_cast<double>(hidden)));
    std::vector<at::Tensor> weights;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const std::int64_t size = layer == 0 ? inputs : directions * hidden;
        for (std::int64_t d = 0; d < directions; ++d) {
            weights.push_back(at::randn({4 * hidden, size}) * scale);
            weights.push_back(at::randn({4 * hidden, hidden}) * scale);
            weights.push_back(at::randn({4 * hidden}) * scale);
            weights.push_back(at::randn({4 * hidden}) * scale);
        }
    }
    return weights;
}

std::vector<std::int64_t> starts_of(const std::vector<std::int64_t>& lengths) {
    std::vector<std::int64_t> starts;
    std::int64_t total = 0;
    for (const std::int64_t length : lengths) {
        starts.push_back(total);
        total += length;
    }
    return starts;
}

using Refusals = std::vector<std::pair<std::function<void()>, std::string>>;

// Each call must raise a c10::Error whose message holds the words given.
void expect_refusals(const Refusals& cases) {
    for (const auto& [call, words] : cases) {
        try {
            call();
            ADD_FAILURE() << "nothing thrown for " << words;
        } catch (const c10::Error& error) {
            EXPECT_NE(std::string(error.what()).find(words), std::string::npos) << error.what();
        }
    }
}

// run_lstm against ATen's LSTM on each row alone: outputs and final states,
// over one and two directions, one to three layers, zero, shared and per-row
// initial states, hidden sizes below, at and past a panel and past each
// vector width, row counts around the tile sizes, unsorted and empty rows and
// saturated gates; for every kernel build, and on one and several threads
// (the threads only share out hidden units: the same bits where the input
// projections are exact).
TEST(RunLstm, MatchesATenRowByRow) {
    enum class Initial { zero, shared, per_row };
    struct Case {
        std::int64_t directions, layers, hidden;
        std::vector<std::int64_t> lengths;
        Initial initial;
        float scale = 1.0f;
    };
    const std::vector<Case> cases = {
        {1, 1, 3, {5}, Initial::zero},
        {2, 1, 20, {3, 9, 0, 9, 1, 6, 2}, Initial::per_row},
        {1, 2, 16, {7, 7, 7, 7, 7, 7, 7}, Initial::shared},
        {2, 3, 37, {4, 0, 11, 2, 8, 8, 1, 5, 3, 12, 6, 7, 9}, Initial::shared},
        {1, 3, 64, {40, 33, 12, 1}, Initial::per_row},
        {2, 1, 10, {12, 4, 8}, Initial::zero, 40.0f},
        {2, 2, 100, {6, 17, 3}, Initial::shared},
        {1, 1, 200, {5, 3, 9, 2, 2, 2, 7, 1}, Initial::zero},
        {2, 1, 24, {0, 0}, Initial::per_row},
        // Large enough to be shared out over threads: two directions each
        // on its own threads, and (weights past the cache share) one
        // direction after the other on all of them.
        {2, 1, 64, {30, 25, 31, 0, 28, 30, 29, 27, 26, 30, 24, 31, 22, 30, 18, 29, 31},
         Initial::per_row},
        {2, 2, 260, {9, 4, 7}, Initial::shared},
        {1, 1, 8, {}, Initial::zero},
        // Long enough to run in several spans of steps between
        // interruption points.
        {2, 1, 256, {300, 170, 0, 290}, Initial::per_row},
    };
    const std::vector<LstmKernel> kernels = available_kernels();
    ASSERT_TRUE(lintara::lstm_kernel_available(LstmKernel::baseline));
    const int threads = at::get_num_threads();
    at::manual_seed(3);
    c10::InferenceMode guard;
    for (const Case& test : cases) {
        const auto rows = static_cast<std::int64_t>(test.lengths.size());
        const std::int64_t hidden = test.hidden, inputs = 6, directions = test.directions;
        const std::int64_t states = test.layers * directions;
        SCOPED_TRACE("directions " + std::to_string(directions) + ", layers " +
                     std::to_string(test.layers) + ", hidden " + std::to_string(hidden) +
                     ", rows " + std::to_string(rows));
        // The first layer's input projections are ATen's matrix product,
        // whose bits may differ with the thread count (the BLAS splits its
        // sums by threads on some CPUs). Inputs, input weights and biases on
        // a coarse grid make every such sum exact, so that the recurrence
        // alone decides the bits.
        const auto on_grid = [](const at::Tensor& values, double step) {
            return at::round(values / step) * step;
        };
        std::vector<at::Tensor> weights = random_weights(test.layers, directions, inputs, hidden);
        for (std::int64_t d = 0; d < directions; ++d) {
            for (const std::int64_t k : {0, 2, 3}) {
                at::Tensor& weight = weights[static_cast<std::size_t>(4 * d + k)];
                weight = on_grid(weight, 1.0 / 64);
            }
        }
        const std::vector<std::int64_t> starts = starts_of(test.lengths);
        const std::int64_t positions = rows == 0 ? 0 : starts.back() + test.lengths.back();
        const at::Tensor input = on_grid(at::randn({positions, inputs}) * test.scale, 1.0 / 32);
        LstmState initial;
        if (test.initial != Initial::zero) {
            const std::int64_t state_rows = test.initial == Initial::shared ? 1 : rows;
            initial = {at::randn({states, state_rows, hidden}),
                       at::randn({states, state_rows, hidden})};
        }
        const auto own_state = [&](const at::Tensor& state, std::int64_t r) {
            if (!state.defined()) return at::zeros({states, 1, hidden});
            return state.size(1) == 1 ? state : state.slice(1, r, r + 1);
        };

        struct Expected {
            at::Tensor output, h_n, c_n;
        };
        std::vector<Expected> expected;
        for (std::int64_t r = 0; r < rows; ++r) {
            const at::Tensor h0 = own_state(initial.h0, r), c0 = own_state(initial.c0, r);
            if (test.lengths[r] == 0) {
                expected.push_back({at::Tensor(), h0, c0});
                continue;
            }
            const auto [output, h_n, c_n] = at::lstm(
                input.slice(0, starts[r], starts[r] + test.lengths[r]).unsqueeze(0), {h0, c0},
                weights, /*has_biases=*/true, test.layers, 0.0, false, directions == 2,
                /*batch_first=*/true);
            expected.push_back({output[0], h_n, c_n});
        }

        const lintara::LstmWeights prepared(weights, test.layers, directions == 2);
        EXPECT_EQ(prepared.layers(), test.layers);
        EXPECT_EQ(prepared.directions(), directions);
        EXPECT_EQ(prepared.input_size(), inputs);
        EXPECT_EQ(prepared.hidden_size(), hidden);
        at::Tensor first_output;
        for (const LstmKernel kernel : kernels) {
            for (const int thread_count : {1, 4}) {
                SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", threads " +
                             std::to_string(thread_count));
                at::set_num_threads(thread_count);
                const lintara::LstmResult result =
                    lintara::run_lstm(prepared, input, test.lengths, initial, {kernel});
                at::set_num_threads(threads);
                ASSERT_EQ(result.output.sizes(), (at::IntArrayRef{positions, directions * hidden}));
                ASSERT_EQ(result.h_n.sizes(), (at::IntArrayRef{states, rows, hidden}));
                ASSERT_EQ(result.c_n.sizes(), (at::IntArrayRef{states, rows, hidden}));
                for (std::int64_t r = 0; r < rows; ++r) {
                    if (test.lengths[r] > 0) {
                        const at::Tensor own =
                            result.output.slice(0, starts[r], starts[r] + test.lengths[r]);
                        EXPECT_LE((own - expected[r].output).abs().max().item<float>(), 1e-5f) << r;
                    }
                    const at::Tensor h_n = result.h_n.slice(1, r, r + 1);
                    const at::Tensor c_n = result.c_n.slice(1, r, r + 1);
                    EXPECT_LE((h_n - expected[r].h_n).abs().max().item<float>(), 1e-5f) << r;
                    EXPECT_LE((c_n - expected[r].c_n).abs().max().item<float>(), 2e-5f) << r;
                }
                if (thread_count == 1) {
                    first_output = result.output;
                } else if (test.layers == 1) {
                    EXPECT_TRUE(at::equal(result.output, first_output));
                } else {
                    // Later layers project the outputs, which are off the grid.
                    EXPECT_LE((result.output - first_output).abs().max().item<float>(), 1e-6f);
                }
            }
        }
    }
}

// A long recurrence reaches interruption points between spans of its steps,
// and a check's exception at any of them ends the run; on one thread and on
// several.
TEST(RunLstm, LongRunsReachInterruptionPoints) {
    struct Stopped {};
    at::manual_seed(5);
    const lintara::LstmWeights prepared(random_weights(1, 2, 4, 128), 1, /*bidirectional=*/true);
    const std::vector<std::int64_t> lengths = {12000, 8000};
    const at::Tensor input = at::randn({20000, 4});
    const int threads = at::get_num_threads();
    c10::InferenceMode guard;
    for (const int thread_count : {1, 4}) {
        SCOPED_TRACE(thread_count);
        at::set_num_threads(thread_count);
        int points = 0;
        at::Tensor expected;
        {
            const lintara::InterruptionCheck counting([&] { ++points; });
            expected = lintara::run_lstm(prepared, input, lengths).output;
        }
        EXPECT_GE(points, 10);
        for (const int stop_at : {2, points}) {
            int seen = 0;
            const lintara::InterruptionCheck stopping([&] {
                if (++seen == stop_at) throw Stopped{};
            });
            EXPECT_THROW(lintara::run_lstm(prepared, input, lengths), Stopped);
        }
        EXPECT_TRUE(at::equal(lintara::run_lstm(prepared, input, lengths).output, expected));
    }
    at::set_num_threads(threads);
}

// A long row of a small model (its steps cost mostly their own overhead)
// reaches a point every few thousand steps, and the buffers of a long run
// are let go of between points too.
TEST(RunLstm, LongRowsOfSmallModelsReachPointsAllAlong) {
    at::manual_seed(5);
    const lintara::LstmWeights prepared(random_weights(1, 1, 2, 4), 1, /*bidirectional=*/false);
    constexpr std::int64_t kSteps = 200'000;
    const std::vector<std::int64_t> lengths = {kSteps};
    const at::Tensor input = at::randn({kSteps, 2});
    c10::InferenceMode guard;
    int points = 0;
    {
        const lintara::InterruptionCheck counting([&] { ++points; });
        lintara::run_lstm(prepared, input, lengths);
    }
    EXPECT_GE(points, kSteps / 8192);
}

// Letting go of working tensors: one of a kept size is kept by the thread,
// with no interruption point; one past the bound goes back in steps, a
// point every few megabytes; one shared with anything else, or of memory
// the allocator did not make, is only let go of (its contents untouched).
TEST(RunLstm, TensorsAreKeptOrLetGoOfInSteps) {
    constexpr std::int64_t kMB = 1 << 20;
    constexpr auto kBound = static_cast<std::int64_t>(lintara::kKeptWorkingBytes);
    std::vector<std::uint8_t> outside(static_cast<std::size_t>(32 * kMB), 7);
    struct Case {
        std::string name;
        at::Tensor tensor;
        bool kept, in_steps;
    };
    at::Tensor shared = at::ones({32 * kMB}, at::kByte);
    const at::Tensor other = shared;
    std::vector<Case> cases;
    cases.push_back({"kept", at::ones({16 * kMB}, at::kByte), true, false});
    cases.push_back({"past the bound", at::ones({kBound + 8 * kMB}, at::kByte), false, true});
    cases.push_back({"shared", shared, false, false});
    cases.push_back({"outside", at::from_blob(outside.data(), {32 * kMB}, at::kByte), false, false});
    shared.reset();
    for (Case& test : cases) {
        SCOPED_TRACE(test.name);
        lintara::working_tensor({kBound / 4 + 1});  // lets go of everything kept
        ASSERT_EQ(lintara::kept_working_bytes(), 0u);
        int points = 0;
        {
            const lintara::InterruptionCheck counting([&] { ++points; });
            lintara::release_in_steps(test.tensor);
        }
        EXPECT_FALSE(test.tensor.defined());
        EXPECT_EQ(lintara::kept_working_bytes(), test.kept ? std::size_t{16 * kMB} : 0u);
        EXPECT_EQ(points > 1, test.in_steps);
        EXPECT_EQ(points == 0, !test.in_steps);
    }
    EXPECT_EQ(other.sum().item<std::int64_t>(), 32 * kMB);
    EXPECT_TRUE(std::ranges::all_of(outside, [](std::uint8_t b) { return b == 7; }));
}

// What a thread keeps: the smallest kept storage that fits serves the next
// working tensor of nearly the same size; what it keeps stays within the
// bound, the least recently kept going first; asking for a tensor past the
// bound lets go of everything kept (test_threads.cpp: nothing is kept or
// taken inside a parallel region).
TEST(RunLstm, KeptStorageServesTheNextTensorsWithinTheBound) {
    constexpr std::int64_t kFloatsPerMB = (1 << 20) / 4;
    constexpr std::size_t kBound = lintara::kKeptWorkingBytes;
    lintara::working_tensor({static_cast<std::int64_t>(kBound / 4) + 1});
    ASSERT_EQ(lintara::kept_working_bytes(), 0u);

    // Nearly one size: the storage kept is the one taken again.
    at::Tensor first = lintara::working_tensor({3 * kFloatsPerMB + 100});
    const void* address = first.const_data_ptr();
    lintara::release_in_steps(first);
    const std::size_t kept = lintara::kept_working_bytes();
    EXPECT_GE(kept, std::size_t{3 << 20});
    at::Tensor again = lintara::working_tensor({3 * kFloatsPerMB + 5000});
    EXPECT_EQ(again.const_data_ptr(), address);
    EXPECT_EQ(again.sizes(), (at::IntArrayRef{3 * kFloatsPerMB + 5000}));
    EXPECT_TRUE(again.is_contiguous());
    EXPECT_EQ(lintara::kept_working_bytes(), 0u);
    // The smallest that fits of two.
    at::Tensor large = lintara::working_tensor({8 * kFloatsPerMB});
    const void* large_address = large.const_data_ptr();
    lintara::release_in_steps(large);
    lintara::release_in_steps(again);
    at::Tensor small = lintara::working_tensor({2 * kFloatsPerMB, 1});
    EXPECT_EQ(small.const_data_ptr(), address);
    at::Tensor larger = lintara::working_tensor({5 * kFloatsPerMB});
    EXPECT_EQ(larger.const_data_ptr(), large_address);

    // Many large tensors let go of: the bound holds, the most recently kept
    // stay and the first go.
    const auto floats = static_cast<std::int64_t>(kBound / 5 / sizeof(float));
    std::vector<at::Tensor> many;
    std::vector<const void*> addresses;
    for (int i = 0; i < 8; ++i) {
        many.push_back(lintara::working_tensor({floats + i * kFloatsPerMB}));
        addresses.push_back(many.back().const_data_ptr());
    }
    for (at::Tensor& tensor : many) {
        lintara::release_in_steps(tensor);
        EXPECT_LE(lintara::kept_working_bytes(), kBound);
    }
    EXPECT_GT(lintara::kept_working_bytes(), kBound / 2);
    const at::Tensor newest = lintara::working_tensor({floats + 7 * kFloatsPerMB});
    EXPECT_EQ(newest.const_data_ptr(), addresses.back());
    const at::Tensor oldest_size = lintara::working_tensor({floats});
    EXPECT_NE(oldest_size.const_data_ptr(), addresses.front());

    // Past the bound: nothing stays kept.
    EXPECT_GT(lintara::kept_working_bytes(), 0u);
    const at::Tensor huge = lintara::working_tensor({static_cast<std::int64_t>(kBound / 4) + 1});
    EXPECT_EQ(lintara::kept_working_bytes(), 0u);
}

// Runs over kept storage whose every byte holds NaN, the storage of runs
// of other sizes and of a run stopped at each of its interruption points,
// give the same outputs and final states as runs over new storage: nothing
// is read before it is written.
TEST(RunLstm, RunsOverKeptStorageEqualRunsOverNewStorage) {
    struct Stopped {};
    at::manual_seed(9);
    const lintara::LstmWeights prepared(random_weights(2, 2, 6, 96), 2, /*bidirectional=*/true);
    const std::vector<std::vector<std::int64_t>> batches = {
        {700, 650, 0, 700, 300}, {701, 700, 660, 280}, {5, 2000}, {1400, 1001}};
    // Fills every kept storage with NaN.
    const auto poison_kept = [] {
        std::vector<at::Tensor> taken;
        while (lintara::kept_working_bytes() > 0) {
            taken.push_back(lintara::working_tensor({(1 << 20) / 4}));
            const c10::Storage storage = taken.back().storage();
            at::empty({0}).set_(storage, 0, {static_cast<std::int64_t>(storage.nbytes() / 4)})
                .fill_(std::numeric_limits<float>::quiet_NaN());
        }
        for (at::Tensor& tensor : taken) lintara::release_in_steps(tensor);
    };
    c10::InferenceMode guard;
    std::vector<at::Tensor> inputs;
    std::vector<lintara::LstmResult> expected;
    for (const std::vector<std::int64_t>& lengths : batches) {
        const std::int64_t positions = std::accumulate(lengths.begin(), lengths.end(), std::int64_t{0});
        inputs.push_back(at::randn({positions, 6}));
        // New storage: nothing kept.
        lintara::working_tensor({static_cast<std::int64_t>(lintara::kKeptWorkingBytes / 4) + 1});
        expected.push_back(lintara::run_lstm(prepared, inputs.back(), lengths));
    }
    const auto check = [&](std::size_t b) {
        lintara::LstmResult result = lintara::run_lstm(prepared, inputs[b], batches[b]);
        EXPECT_TRUE(at::equal(result.output, expected[b].output)) << b;
        EXPECT_TRUE(at::equal(result.h_n, expected[b].h_n)) << b;
        EXPECT_TRUE(at::equal(result.c_n, expected[b].c_n)) << b;
        lintara::release_in_steps(result.output);
    };
    for (int round = 0; round < 2; ++round) {
        for (std::size_t b = 0; b < batches.size(); ++b) {
            SCOPED_TRACE(b);
            poison_kept();
            check(b);
            EXPECT_GT(lintara::kept_working_bytes(), 0u);
        }
    }
    // Stopped at each point of a run, then a whole one.
    int points = 0;
    {
        const lintara::InterruptionCheck counting([&] { ++points; });
        check(3);
    }
    ASSERT_GT(points, 2);
    for (int stop_at = 1; stop_at <= points; ++stop_at) {
        SCOPED_TRACE(stop_at);
        {
            int seen = 0;
            const lintara::InterruptionCheck stopping([&] {
                if (++seen == stop_at) throw Stopped{};
            });
            EXPECT_THROW(check(3), Stopped);
        }
        EXPECT_LE(lintara::kept_working_bytes(), lintara::kKeptWorkingBytes);
        poison_kept();
        check(static_cast<std::size_t>(stop_at) % batches.size());
    }
}

// A run's working storage serves the next run of its size: of the pages
// that a run's buffers span (25 MB of input projections, 6 MB for each
// layer's output), the second of two equal runs faults in few.
TEST(RunLstm, RepeatedRunsFaultInFewPages) {
    at::manual_seed(4);
    const lintara::LstmWeights prepared(random_weights(2, 2, 8, 128), 2, /*bidirectional=*/true);
    const std::vector<std::int64_t> lengths(60, 100);
    const at::Tensor input = at::randn({6000, 8});
    c10::InferenceMode guard;
    const auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    };
    const auto run = [&] {
        lintara::LstmResult result = lintara::run_lstm(prepared, input, lengths);
        lintara::release_in_steps(result.output);
    };
    run();
    const long before = faults();
    run();
    const long pages = (2 * 6000 * 4 * 128 + 2 * 6000 * 256) * 4 / 4096;
    EXPECT_LT(faults() - before, pages / 8);
}

// Each thread's kept storage goes when the thread ends: threads one after
// another, each keeping tens of megabytes, fit in an address space that
// could not hold what they all kept.
TEST(RunLstm, ThreadsLetGoOfTheirKeptStorageWhenTheyEnd) {
    constexpr std::int64_t kFloats = std::int64_t{48} << 18;  // 48 MB
    constexpr int kThreads = 40;
    const auto address_space = [] {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    };
    const lintara::testing::ChildOutcome outcome = lintara::testing::run_in_child(
        [&]() -> std::string {
            std::string failures;
            for (int i = 0; i < kThreads; ++i) {
                std::thread([&] {
                    try {
                        at::Tensor tensor = lintara::working_tensor({kFloats});
                        tensor.fill_(1.0f);
                        lintara::release_in_steps(tensor);
                        if (lintara::kept_working_bytes() < kFloats * 4) failures += "not kept;";
                    } catch (const std::exception& error) {
                        failures += error.what();
                    }
                }).join();
            }
            return failures.empty() ? "ok" : failures;
        },
        std::chrono::seconds(120), address_space() + (std::uint64_t{1} << 30));
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.text.substr(0, 500), "ok");
}

// Small weights for the refusal cases: two bidirectional layers and one
// layer in one direction (input size 3, hidden size 4).
struct SmallWeights {
    static constexpr std::int64_t hidden = 4, inputs = 3;
    std::vector<at::Tensor> two_layers;
    std::vector<at::Tensor> one_way;

    SmallWeights() {
        at::manual_seed(5);
        two_layers = random_weights(2, 2, inputs, hidden);
        one_way = random_weights(1, 1, inputs, hidden);
    }

    // `weights` with tensor `index` replaced by `by`.
    static std::vector<at::Tensor> changed(std::vector<at::Tensor> weights, std::size_t index,
                                           at::Tensor by) {
        weights[index] = std::move(by);
        return weights;
    }
};

// Refusals of the weights and of a run, each naming what does not fit.
TEST(RunLstm, RefusesWhatDoesNotFit) {
    const SmallWeights small;
    const std::int64_t hidden = SmallWeights::hidden, inputs = SmallWeights::inputs;
    const std::vector<at::Tensor>& two_layers = small.two_layers;
    const std::vector<at::Tensor>& one_way = small.one_way;
    const auto changed = &SmallWeights::changed;
    const Refusals weight_cases = {
        {[&] { lintara::LstmWeights(two_layers, 1, true); },
         "an LSTM of 1 layer in 2 directions takes 8 weight tensors, got 16"},
        {[&] { lintara::LstmWeights(one_way, 2, false); },
         "an LSTM of 2 layers in 1 direction takes 8 weight tensors, got 4"},
        {[&] { lintara::LstmWeights(one_way, 0, false); }, "at least one layer, got 0"},
        {[&] { lintara::LstmWeights(changed(one_way, 2, at::zeros({16}, at::kDouble)), 1, false); },
         "LSTM weights must be float32, got Double"},
        {[&] { lintara::LstmWeights(changed(one_way, 1, at::zeros({16})), 1, false); },
         "must be matrices"},
        {[&] { lintara::LstmWeights(changed(one_way, 3, at::zeros({15})), 1, false); },
         "LSTM weights of layer 0 do not fit input size 3 and hidden size 4"},
        // The second layer takes both directions' outputs.
        {[&] { lintara::LstmWeights(changed(two_layers, 12, at::zeros({16, 4})), 2, true); },
         "LSTM weights of layer 1 do not fit input size 8 and hidden size 4"},
    };
    const lintara::LstmWeights weights(two_layers, 2, true);
    const at::Tensor input = at::zeros({7, inputs});
    const std::vector<std::int64_t> lengths = {5, 2};
    const auto state = [](std::int64_t states, std::int64_t rows, std::int64_t size) {
        return LstmState{at::zeros({states, rows, size}), at::zeros({states, rows, size})};
    };
    const Refusals run_cases = {
        {[&] { lintara::run_lstm(lintara::LstmWeights(), input, lengths); }, "weights are empty"},
        {[&] { lintara::run_lstm(weights, input.to(at::kDouble), lengths); },
         "LSTM input must be a float32 [positions, input] tensor, got Double"},
        {[&] { lintara::run_lstm(weights, input.unsqueeze(0), lengths); }, "[positions, input]"},
        {[&] { lintara::run_lstm(weights, at::zeros({7, 4}), lengths); },
         "LSTM input of size 4 does not fit weights of input size 3"},
        {[&] { lintara::run_lstm(weights, input, std::vector<std::int64_t>{6, 2}); },
         "LSTM row lengths add up to 8, not to the 7 input positions"},
        {[&] { lintara::run_lstm(weights, input, std::vector<std::int64_t>{8, -1}); },
         "LSTM row length -1 is negative"},
        {[&] { lintara::run_lstm(weights, input, lengths, state(2, 1, hidden)); },
         "does not fit 2 x 2 layers and directions, 2 rows of hidden size 4"},
        {[&] { lintara::run_lstm(weights, input, lengths, state(4, 3, hidden)); }, "initial state"},
        {[&] { lintara::run_lstm(weights, input, lengths, state(4, 1, hidden + 1)); },
         "initial state"},
        {[&] { lintara::run_lstm(weights, input, lengths, {}, {.reverse = true}); },
         "only an LSTM of one direction runs reversed"},
    };
    c10::InferenceMode guard;
    expect_refusals(weight_cases);
    expect_refusals(run_cases);
    if (!lintara::lstm_kernel_available(LstmKernel::avx512)) {
        expect_refusals(
            {{[&] { lintara::run_lstm(weights, input, lengths, {}, {LstmKernel::avx512}); },
              "this CPU cannot run the 512-bit LSTM kernel"}});
    }
}

// lstm_weights_fit tells beforehand, without allocating, what the
// constructor takes: weights that fit are made, or fail for lack of memory
// alone, and that error reaches the caller.
TEST(LstmWeightsFit, TellsWhatTheConstructorTakesWithoutAllocating) {
    const SmallWeights small;
    const std::vector<at::Tensor>& two_layers = small.two_layers;
    const std::vector<at::Tensor>& one_way = small.one_way;
    const auto changed = &SmallWeights::changed;
    struct Case {
        std::vector<at::Tensor> weights;
        std::int64_t layers;
        bool bidirectional;
        bool fits;
    };
    const std::vector<Case> cases = {
        {two_layers, 2, true, true},
        {one_way, 1, false, true},
        {two_layers, 1, true, false},
        {one_way, 2, false, false},
        {one_way, 0, false, false},
        {changed(one_way, 2, at::zeros({16}, at::kDouble)), 1, false, false},
        {changed(one_way, 0, at::Tensor()), 1, false, false},
        {changed(one_way, 1, at::zeros({16})), 1, false, false},
        {changed(one_way, 1, at::zeros({16, 0})), 1, false, false},
        {changed(one_way, 3, at::zeros({15})), 1, false, false},
        {changed(two_layers, 12, at::zeros({16, 4})), 2, true, false},
        {changed(two_layers, 9, at::zeros({16, 5})), 2, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(lintara::lstm_weights_fit(c.weights, c.layers, c.bidirectional), c.fits) << "case " << i;
        if (c.fits) {
            EXPECT_NO_THROW(lintara::LstmWeights(c.weights, c.layers, c.bidirectional)) << "case " << i;
        } else {
            EXPECT_THROW(lintara::LstmWeights(c.weights, c.layers, c.bidirectional), c10::Error) << "case " << i;
        }
    }

    // With every allocation of ATen's CPU allocator failing: the check
    // answers, and making the weights raises the allocator's error.
    const lintara::testing::ChildOutcome outcome = lintara::testing::run_in_child([&] {
        struct Failing final : c10::Allocator {
            c10::DataPtr allocate(std::size_t bytes) override {
                TORCH_CHECK(false, "DefaultCPUAllocator: not enough memory: you tried to allocate ", bytes,
                            " bytes.");
            }
            void copy_data(void* dest, const void* src, std::size_t count) const override {
                default_copy_data(dest, src, count);
            }
        };
        static Failing failing;
        c10::SetCPUAllocator(&failing, 255);
        std::string text = lintara::lstm_weights_fit(two_layers, 2, true) ? "fits" : "does not fit";
        try {
            lintara::LstmWeights weights(two_layers, 2, true);
            text += "; made";
        } catch (const c10::Error& error) {
            text += std::string("; ") + error.what_without_backtrace();
        }
        return text;
    });
    ASSERT_TRUE(outcome.finished) << outcome.text;
    EXPECT_EQ(outcome.text.substr(0, outcome.text.find(" you tried")),
              "fits; DefaultCPUAllocator: not enough memory:");
}

// One direction run reversed is the reverse direction of a bidirectional
// LSTM: each row against ATen's LSTM over the row turned around (outputs
// turned back), from given states, with rows of different and zero lengths,
// vectors and a table alike, every kernel build.
TEST(RunLstm, OneDirectionRunsReversed) {
    at::manual_seed(11);
    c10::InferenceMode guard;
    const std::int64_t hidden = 24, inputs = 5, layers = 2;
    const std::vector<at::Tensor> weights = random_weights(layers, 1, inputs, hidden);
    const lintara::LstmWeights prepared(weights, layers, false);
    const std::vector<std::int64_t> lengths = {6, 0, 13, 1, 9, 9, 30, 2};
    const std::vector<std::int64_t> starts = starts_of(lengths);
    const std::int64_t positions = starts.back() + lengths.back();
    const auto rows = static_cast<std::int64_t>(lengths.size());
    const at::Tensor embedding = at::randn({11, inputs});
    const at::Tensor ids = at::randint(11, {positions}, at::kLong);
    const std::span<const std::int64_t> id_span(ids.const_data_ptr<std::int64_t>(),
                                                static_cast<std::size_t>(positions));
    const at::Tensor input = embedding.index_select(0, ids);
    const lintara::LstmInputTable table(prepared, embedding);
    const LstmState initial{at::randn({layers, rows, hidden}), at::randn({layers, rows, hidden})};
    for (const LstmKernel kernel : available_kernels()) {
        const lintara::LstmOptions options{.kernel = kernel, .reverse = true};
        for (const lintara::LstmResult& result :
             {lintara::run_lstm(prepared, input, lengths, initial, options),
              lintara::run_lstm(prepared, table, id_span, lengths, initial, options)}) {
            for (std::int64_t r = 0; r < rows; ++r) {
                SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", row " +
                             std::to_string(r));
                const at::Tensor h0 = initial.h0.slice(1, r, r + 1);
                const at::Tensor c0 = initial.c0.slice(1, r, r + 1);
                if (lengths[r] == 0) {
                    EXPECT_TRUE(at::equal(result.h_n.slice(1, r, r + 1), h0));
                    continue;
                }
                const at::Tensor row = input.slice(0, starts[r], starts[r] + lengths[r]);
                const auto [output, h_n, c_n] =
                    at::lstm(row.flip(0).unsqueeze(0), {h0, c0}, weights, /*has_biases=*/true,
                             layers, 0.0, false, /*bidirectional=*/false, /*batch_first=*/true);
                const at::Tensor own = result.output.slice(0, starts[r], starts[r] + lengths[r]);
                EXPECT_LE((own - output[0].flip(0)).abs().max().item<float>(), 1e-5f);
                EXPECT_LE((result.h_n.slice(1, r, r + 1) - h_n).abs().max().item<float>(), 1e-5f);
                EXPECT_LE((result.c_n.slice(1, r, r + 1) - c_n).abs().max().item<float>(), 2e-5f);
            }
        }
    }
}

// Inputs given as ids of embedding rows, through a table of the first
// layer's projections, against the same rows given as vectors (which
// MatchesATenRowByRow ties to ATen): outputs and final states, one and two
// directions and layers, repeated ids, empty rows, given initial states, every
// kernel build on one and several threads; and the table's refusals.
TEST(RunLstm, InputTableMatchesTheEmbeddingRows) {
    struct Case {
        std::int64_t directions, layers, hidden;
        std::vector<std::int64_t> lengths;
    };
    const std::vector<Case> cases = {
        {1, 1, 3, {5}},
        {2, 2, 37, {4, 0, 11, 2, 8, 8, 1}},
        {2, 1, 128, {30, 25, 31, 0, 28, 30, 29, 27, 26, 30, 24, 31, 22}},
        {1, 2, 200, {5, 3, 9}},
    };
    const std::int64_t vocabulary = 13, inputs = 6;
    at::manual_seed(11);
    c10::InferenceMode guard;
    const int threads = at::get_num_threads();
    for (const Case& test : cases) {
        SCOPED_TRACE("directions " + std::to_string(test.directions) + ", layers " +
                     std::to_string(test.layers) + ", hidden " + std::to_string(test.hidden));
        const std::int64_t states = test.layers * test.directions;
        const lintara::LstmWeights weights(
            random_weights(test.layers, test.directions, inputs, test.hidden), test.layers,
            test.directions == 2);
        const at::Tensor embedding = at::randn({vocabulary, inputs});
        const lintara::LstmInputTable table(weights, embedding);
        EXPECT_EQ(table.rows(), vocabulary);
        const std::vector<std::int64_t> starts = starts_of(test.lengths);
        const std::int64_t positions = starts.back() + test.lengths.back();
        const at::Tensor ids = at::randint(vocabulary, {positions}, at::kLong);
        const std::span<const std::int64_t> id_span(ids.const_data_ptr<std::int64_t>(),
                                                    static_cast<std::size_t>(positions));
        const auto rows = static_cast<std::int64_t>(test.lengths.size());
        const LstmState initial{at::randn({states, rows, test.hidden}),
                                at::randn({states, rows, test.hidden})};
        const lintara::LstmResult expected =
            lintara::run_lstm(weights, embedding.index_select(0, ids), test.lengths, initial);
        for (const LstmKernel kernel : available_kernels()) {
            at::Tensor first_output;
            for (const int thread_count : {1, 4}) {
                SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", threads " +
                             std::to_string(thread_count));
                at::set_num_threads(thread_count);
                const lintara::LstmResult result =
                    lintara::run_lstm(weights, table, id_span, test.lengths, initial, {kernel});
                at::set_num_threads(threads);
                EXPECT_LE((result.output - expected.output).abs().max().item<float>(), 1e-5f);
                EXPECT_LE((result.h_n - expected.h_n).abs().max().item<float>(), 1e-5f);
                EXPECT_LE((result.c_n - expected.c_n).abs().max().item<float>(), 2e-5f);
                if (thread_count == 1) {
                    first_output = result.output;
                } else if (test.layers == 1) {
                    EXPECT_TRUE(at::equal(result.output, first_output));
                } else {
                    // Later layers project the outputs, which are off the grid.
                    EXPECT_LE((result.output - first_output).abs().max().item<float>(), 1e-6f);
                }
            }
        }
    }

    // A direction's table alone serves that direction's weights alone (the
    // reverse direction's run forwards over the positions reversed).
    const std::vector<at::Tensor> both = random_weights(1, 2, inputs, 4);
    const lintara::LstmWeights weights(both, 1, true);
    const lintara::LstmWeights reverse(std::vector<at::Tensor>(both.begin() + 4, both.end()), 1,
                                       false);
    const lintara::LstmWeights others(random_weights(1, 2, inputs, 4), 1, true);
    const lintara::LstmInputTable table(weights, at::randn({vocabulary, inputs}));
    const std::vector<std::int64_t> lengths = {2, 1};
    const auto ids = [](std::vector<std::int64_t> values) { return values; };
    const at::Tensor reverse_alone =
        lintara::run_lstm(reverse, table.direction(1), ids({0, 12, 3}), ids({1, 2}))
            .output.flip(0);
    const at::Tensor reverse_of_both =
        lintara::run_lstm(weights, table, ids({3, 12, 0}), lengths).output.narrow(1, 4, 4);
    EXPECT_LE((reverse_alone - reverse_of_both).abs().max().item<float>(), 1e-6f);
    const Refusals cases_refused = {
        {[&] { lintara::LstmInputTable(weights, at::randn({vocabulary, inputs + 1})); },
         "an LSTM input table takes a float32 embedding [rows, 6], got Float [13, 7]"},
        {[&] { lintara::LstmInputTable(weights, at::randn({vocabulary, inputs}, at::kDouble)); },
         "float32 embedding"},
        {[&] { lintara::LstmInputTable(lintara::LstmWeights(), at::randn({vocabulary, inputs})); },
         "weights are empty"},
        {[&] { lintara::run_lstm(weights, table, ids({0, vocabulary, 1}), lengths); },
         "LSTM input id 13 is outside the input table of 13 rows"},
        {[&] { lintara::run_lstm(weights, table, ids({0, -1, 1}), lengths); },
         "LSTM input id -1 is outside"},
        {[&] { lintara::run_lstm(others, table, ids({0, 1, 2}), lengths); },
         "the LSTM input table was not made with these LSTM weights"},
        {[&] { lintara::run_lstm(reverse, table.direction(0), ids({0, 1, 2}), lengths); },
         "the LSTM input table was not made with these LSTM weights"},
        {[&] { table.direction(2); }, "an LSTM input table of 2 directions has no direction 2"},
        {[&] { lintara::run_lstm(weights, table, ids({0, 1}), lengths); },
         "LSTM row lengths add up to 3, not to the 2 input positions"},
    };
    expect_refusals(cases_refused);
}

// The bidirectional layer as the tokenizer calls it, against ATen's own LSTM
// run on each row alone: unsorted lengths, empty rows, given initial states
// and saturated gates.
TEST(BidirectionalLstm, MatchesATenRowByRow) {
    struct Case {
        std::int64_t hidden;
        std::vector<std::int64_t> lengths;
        bool given_state;
        float scale;
    };
    const std::vector<Case> cases = {
        {3, {5}, false, 1.0f},
        {20, {3, 9, 0, 9, 1, 6, 2}, true, 1.0f},
        {64, {40, 40, 33, 12, 1}, false, 1.0f},
        {16, {7, 7, 7, 7}, true, 1.0f},
        {10, {12, 4, 8}, false, 40.0f},
        {200, {5, 3}, false, 1.0f},
    };
    const std::vector<LstmKernel> kernels = available_kernels();
    at::manual_seed(3);
    c10::InferenceMode guard;
    for (const Case& test : cases) {
        const std::int64_t rows = static_cast<std::int64_t>(test.lengths.size());
        const std::int64_t hidden = test.hidden, inputs = 6;
        SCOPED_TRACE("hidden " + std::to_string(hidden) + ", rows " + std::to_string(rows));
        std::vector<at::Tensor> weights;
        for (int direction = 0; direction < 2; ++direction) {
            weights.push_back(at::randn({4 * hidden, inputs}) * 0.4);
            weights.push_back(at::randn({4 * hidden, hidden}) * 0.4);
            weights.push_back(at::randn({4 * hidden}) * 0.4);
            weights.push_back(at::randn({4 * hidden}) * 0.4);
        }
        std::int64_t positions = 0;
        std::vector<std::int64_t> starts;
        for (const std::int64_t length : test.lengths) {
            starts.push_back(positions);
            positions += length;
        }
        const at::Tensor input = at::randn({positions, inputs}) * test.scale;
        const lintara::LstmState state =
            test.given_state ? lintara::LstmState{at::randn({2, rows, hidden}), at::randn({2, rows, hidden})}
                             : lintara::zero_lstm_state(1, true, hidden);

        std::vector<at::Tensor> expected(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t length = test.lengths[r];
            if (length == 0) continue;
            const auto own = [&](const at::Tensor& s) {
                return s.size(1) == 1 ? s : s.slice(1, r, r + 1);
            };
            expected[r] = std::get<0>(at::lstm(
                input.slice(0, starts[r], starts[r] + length).unsqueeze(0), {own(state.h0), own(state.c0)},
                weights, /*has_biases=*/true, 1, 0.0, false, /*bidirectional=*/true,
                /*batch_first=*/true))[0];
        }
        for (const lintara::LstmKernel kernel : kernels) {
            SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)));
            const at::Tensor output =
                run_bidirectional_lstm(input, test.lengths, state, weights, kernel);
            ASSERT_EQ(output.sizes(), (at::IntArrayRef{positions, 2 * hidden}));
            for (std::int64_t r = 0; r < rows; ++r) {
                const std::int64_t length = test.lengths[r];
                if (length == 0) continue;
                const at::Tensor own = output.slice(0, starts[r], starts[r] + length);
                EXPECT_LE((own - expected[r]).abs().max().item<float>(), 2e-6f) << r;
            }
        }
    }
}

TEST(BidirectionalLstm, RefusesWhatDoesNotFit) {
    const std::int64_t hidden = 4, inputs = 3;
    std::vector<at::Tensor> weights;
    for (int direction = 0; direction < 2; ++direction) {
        weights.insert(weights.end(), {at::zeros({4 * hidden, inputs}), at::zeros({4 * hidden, hidden}),
                                       at::zeros({4 * hidden}), at::zeros({4 * hidden})});
    }
    const at::Tensor batch = at::zeros({7, inputs});
    const lintara::LstmState state = lintara::zero_lstm_state(1, true, hidden);
    const std::vector<std::int64_t> lengths = {5, 2};
    std::vector<at::Tensor> wrong_shape = weights;
    wrong_shape[5] = at::zeros({4 * hidden, hidden + 1});
    std::vector<at::Tensor> wrong_type = weights;
    wrong_type[0] = at::zeros({4 * hidden, inputs}, at::kDouble);
    const std::vector<at::Tensor> too_few(weights.begin(), weights.begin() + 4);
    const std::vector<std::int64_t> too_long = {6, 2}, negative = {8, -1}, one_length = {5};
    const lintara::LstmState wrong_state{at::zeros({2, 3, hidden}), at::zeros({2, 3, hidden})};

    const Refusals cases = {
        {[&] { run_bidirectional_lstm(batch, lengths, state, too_few); }, "takes 8 weight"},
        {[&] { run_bidirectional_lstm(batch, lengths, state, wrong_shape); }, "do not fit"},
        {[&] { run_bidirectional_lstm(batch, lengths, state, wrong_type); }, "float32"},
        {[&] { run_bidirectional_lstm(batch.to(at::kDouble), lengths, state, weights); },
         "float32"},
        {[&] { run_bidirectional_lstm(batch, too_long, state, weights); }, "add up to 8, not"},
        {[&] { run_bidirectional_lstm(batch, one_length, state, weights); }, "add up to 5, not"},
        {[&] { run_bidirectional_lstm(batch, negative, state, weights); }, "row length -1"},
        {[&] { run_bidirectional_lstm(batch.unsqueeze(0), lengths, state, weights); },
         "[positions, input]"},
        {[&] { run_bidirectional_lstm(batch, lengths, wrong_state, weights); }, "initial state"},
    };
    c10::InferenceMode guard;
    expect_refusals(cases);
}


class PackedLstm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = lintara::testing::fixture_set("packed-lstm", "", [](const std::filesystem::path& dir) {
            lintara::testing::run_fixture_script("lstm_reference.py", {dir.string()});
        });
    }

    static std::filesystem::path dir_;
};

std::filesystem::path PackedLstm::dir_;

TEST_F(PackedLstm, MatchesPyTorch) {
    for (const char* name : {"bi2", "uni1"}) {
        SCOPED_TRACE(name);
        const lintara::OpenedBundle opened =
            lintara::check_bundle_kind(lintara::kPOSFamily, dir_ / name, false);
        const JsonValue& config = opened.assets.at("config", "assets");
        const std::int64_t layers = lintara::required_config_int(config, "layers");
        const bool bidirectional = lintara::config_bool(config, "bidirectional");
        const std::int64_t hidden = lintara::required_config_int(config, "hidden_size");
        const std::int64_t total = lintara::required_config_int(config, "total_length");
        const PlanTensors tensors(lintara::kPOSFamily, opened.bundle);
        const std::vector<at::Tensor> weights = tensors.make_lstm_weights("lstm.", layers, bidirectional);
        const at::Tensor& input = tensors.weight("input");
        const at::Tensor& lengths = tensors.weight("lengths");
        const std::int64_t width = hidden * (bidirectional ? 2 : 1);

        const lintara::LstmState zero = lintara::zero_lstm_state(layers, bidirectional, hidden);
        EXPECT_EQ(zero.h0.sizes(), (at::IntArrayRef{layers * (bidirectional ? 2 : 1), 1, hidden}));
        const lintara::LstmState given{tensors.weight("h0"), tensors.weight("c0")};
        const std::pair<const lintara::LstmState*, const char*> runs[] = {
            {&zero, "expected_zero_state"}, {&given, "expected_given_state"}};
        for (const auto& [state, expected_name] : runs) {
            SCOPED_TRACE(expected_name);
            c10::InferenceMode guard;
            const at::Tensor output = lintara::run_packed_lstm(input, lengths, *state, weights,
                                                               layers, bidirectional, total);
            const at::Tensor& expected = tensors.weight(expected_name);
            ASSERT_EQ(output.sizes(), (at::IntArrayRef{input.size(0), total, width}));
            EXPECT_LE((output - expected).abs().max().item<float>(), 1e-5f);
            for (std::int64_t row = 0; row < input.size(0); ++row) {
                const std::int64_t length = lengths[row].item<std::int64_t>();
                EXPECT_TRUE(at::all(output[row].slice(0, length) == 0).item<bool>()) << row;
                EXPECT_TRUE(at::any(output[row].slice(0, 0, length) != 0).item<bool>()) << row;
            }
        }
    }
}

TEST_F(PackedLstm, ATenErrorsPassUnchanged) {
    const lintara::OpenedBundle opened =
        lintara::check_bundle_kind(lintara::kPOSFamily, dir_ / "uni1", false);
    const PlanTensors tensors(lintara::kPOSFamily, opened.bundle);
    const std::vector<at::Tensor> weights = tensors.make_lstm_weights("lstm.", 1, false);
    const at::Tensor increasing = at::tensor({1L, 3L, 3L, 5L});
    c10::InferenceMode guard;
    EXPECT_THROW(lintara::run_packed_lstm(tensors.weight("input"), increasing,
                                          lintara::zero_lstm_state(1, false, 7), weights, 1, false, 7),
                 c10::Error);
}


}  // namespace
