#pragma once

// Timing helpers of the benchmark programs.

#include <algorithm>
#include <chrono>

namespace lintara::bench {

// The wall-clock seconds that run() takes.
template <typename F>
double seconds(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of a few runs, against noise from other work on the machine.
template <typename F>
double best_of(int runs, F&& run) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds(run));
    return best;
}

}  // namespace lintara::bench
