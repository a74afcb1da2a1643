// Times the runtime LSTM (run_lstm) beside ATen's LSTM on the same weights:
// ATen's packed LSTM over all rows at once, and ATen's LSTM on each row alone.
// Driven by bench/lstm_bench.py, which prints the table.
//
//   lstm_bench HIDDENS ROWS THREADS LENGTH DIRECTIONS SECONDS
//
// HIDDENS, ROWS and THREADS are comma-separated lists; every combination is
// timed. Rows have random lengths around LENGTH (from LENGTH / 2 to
// 3 LENGTH / 2; one row has LENGTH); the input size equals the hidden size.
// Each method runs for about SECONDS after one warm-up call, in three rounds
// of at least one call each, and the best round is kept. Prints one JSON
// object per combination: milliseconds per call of each method and the
// largest difference of the runtime's outputs from the packed LSTM's.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/lstm.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::int64_t> parse_list(const std::string& text) {
    std::vector<std::int64_t> values;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoll(item));
    return values;
}

// Milliseconds per call: the best of three rounds of about `seconds` each.
double time_ms(const std::function<void()>& call, double seconds) {
    call();
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        int calls = 0;
        const auto start = Clock::now();
        double elapsed = 0.0;
        do {
            call();
            ++calls;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < seconds / 3);
        best = std::min(best, 1000.0 * elapsed / calls);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: lstm_bench HIDDENS ROWS THREADS LENGTH DIRECTIONS SECONDS\n");
        return 2;
    }
    const std::vector<std::int64_t> hiddens = parse_list(argv[1]), row_counts = parse_list(argv[2]),
                                    thread_counts = parse_list(argv[3]);
    const std::int64_t length = std::stoll(argv[4]), directions = std::stoll(argv[5]);
    const double seconds = std::stod(argv[6]);
    const bool bidirectional = directions == 2;
    c10::InferenceMode guard;
    std::mt19937 random(7);
    at::manual_seed(7);

    for (const std::int64_t hidden : hiddens) {
        std::vector<at::Tensor> weights;
        for (std::int64_t d = 0; d < directions; ++d) {
            const double scale = 1.0 / std::sqrt(static_cast<double>(hidden));
            weights.push_back(at::rand({4 * hidden, hidden}) * (2 * scale) - scale);
            weights.push_back(at::rand({4 * hidden, hidden}) * (2 * scale) - scale);
            weights.push_back(at::rand({4 * hidden}) * (2 * scale) - scale);
            weights.push_back(at::rand({4 * hidden}) * (2 * scale) - scale);
        }
        const lintara::LstmWeights prepared(weights, 1, bidirectional);
        const at::Tensor h0 = at::zeros({directions, 1, hidden}), c0 = at::zeros_like(h0);

        for (const std::int64_t rows : row_counts) {
            std::vector<std::int64_t> lengths(static_cast<std::size_t>(rows));
            std::uniform_int_distribution<std::int64_t> spread(length / 2, length + length / 2);
            for (auto& l : lengths) l = std::max<std::int64_t>(1, spread(random));
            lengths[0] = length;
            std::vector<std::int64_t> starts;
            std::int64_t positions = 0;
            for (const std::int64_t l : lengths) {
                starts.push_back(positions);
                positions += l;
            }
            const at::Tensor input = at::randn({positions, hidden});
            std::vector<at::Tensor> row_inputs;
            for (std::int64_t r = 0; r < rows; ++r) {
                const at::Tensor row = input.slice(0, starts[r], starts[r] + lengths[r]);
                row_inputs.push_back(row.unsqueeze(0));
            }
            // ATen's packed batch: rows longest first, packed once beforehand.
            std::vector<std::int64_t> order(lengths.size());
            std::iota(order.begin(), order.end(), std::int64_t{0});
            std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                return lengths[a] > lengths[b];
            });
            std::vector<at::Tensor> sorted;
            std::vector<std::int64_t> sorted_lengths;
            for (const std::int64_t r : order) {
                sorted.push_back(row_inputs[r][0]);
                sorted_lengths.push_back(lengths[r]);
            }
            const at::Tensor padded = at::pad_sequence(sorted, /*batch_first=*/true);
            const auto [data, batch_sizes] =
                at::_pack_padded_sequence(padded, at::tensor(sorted_lengths), /*batch_first=*/true);
            const at::Tensor h0_rows = h0.expand({directions, rows, hidden}).contiguous();
            const at::Tensor c0_rows = c0.expand({directions, rows, hidden}).contiguous();

            // The packed result in the runtime's layout, to show both agree.
            const at::Tensor packed_out =
                std::get<0>(at::lstm(data, batch_sizes, {h0_rows, c0_rows}, weights, true, 1, 0.0,
                                     false, bidirectional));
            const at::Tensor unpacked = std::get<0>(
                at::_pad_packed_sequence(packed_out, batch_sizes, true, 0.0, lengths[order[0]]));
            const at::Tensor runtime_out = lintara::run_lstm(prepared, input, lengths).output;
            double difference = 0.0;
            for (std::int64_t q = 0; q < rows; ++q) {
                const std::int64_t r = order[q];
                const at::Tensor own = runtime_out.slice(0, starts[r], starts[r] + lengths[r]);
                const at::Tensor theirs = unpacked[q].slice(0, 0, lengths[r]);
                difference = std::max(difference, (own - theirs).abs().max().item<double>());
            }

            for (const std::int64_t threads : thread_counts) {
                at::set_num_threads(static_cast<int>(threads));
                const double runtime_ms =
                    time_ms([&] { lintara::run_lstm(prepared, input, lengths); }, seconds);
                const double packed_ms = time_ms(
                    [&] {
                        at::lstm(data, batch_sizes, {h0_rows, c0_rows}, weights, true, 1, 0.0,
                                 false, bidirectional);
                    },
                    seconds);
                const double rows_ms = time_ms(
                    [&] {
                        for (const at::Tensor& row : row_inputs) {
                            at::lstm(row, {h0, c0}, weights, true, 1, 0.0, false, bidirectional,
                                     /*batch_first=*/true);
                        }
                    },
                    seconds);
                std::printf("{\"hidden\": %lld, \"rows\": %lld, \"threads\": %lld, "
                            "\"positions\": %lld, \"runtime_ms\": %.4f, \"packed_ms\": %.4f, "
                            "\"rows_ms\": %.4f, \"max_difference\": %.3g}\n",
                            static_cast<long long>(hidden), static_cast<long long>(rows),
                            static_cast<long long>(threads), static_cast<long long>(positions),
                            runtime_ms, packed_ms, rows_ms, difference);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
