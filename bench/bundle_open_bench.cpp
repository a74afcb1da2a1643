// Times opening a model bundle, with and without SHA-256 verification, and
// measures how much resident memory the open bundle adds. Driven by
// bench/bundle_open_bench.py, which writes the bundles.
//
//   bundle_open_bench BUNDLE [REPEATS]
//
// Prints one JSON object: the tensor file's size; the median time of REPEATS
// openings without verification and the growth of the resident set while one
// such bundle is open; the time of one opening with verification, the bytes
// it hashed (the whole file, then every tensor) and the resident growth after
// it (the hashed pages are mapped in).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Resident set size in bytes, from /proc/self/statm.
long long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: bundle_open_bench BUNDLE [REPEATS]\n";
        return 2;
    }
    const std::string directory = argv[1];
    const int repeats = argc == 3 ? std::max(1, std::atoi(argv[2])) : 25;

    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        const lintara::ModelBundle bundle(directory, false);
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());

    const long long before = resident_bytes();
    std::uint64_t file_size = 0;
    long long open_growth = 0;
    {
        const lintara::ModelBundle bundle(directory, false);
        open_growth = resident_bytes() - before;
        file_size = bundle.tensor_file_size();
    }

    const long long before_verify = resident_bytes();
    const auto start = Clock::now();
    const lintara::ModelBundle verified(directory, true);
    const double verify_seconds = seconds_since(start);
    const long long verify_growth = resident_bytes() - before_verify;
    std::uint64_t hashed = verified.tensor_file_size() + verified.assets_json().size();
    for (const lintara::TensorDescriptor& tensor : verified.tensors()) hashed += tensor.nbytes;

    std::printf(
        "{\"tensor_file_bytes\": %llu, \"open_median_ms\": %.4f, \"open_min_ms\": %.4f, "
        "\"open_rss_growth_kb\": %lld, \"verify_seconds\": %.4f, \"hashed_bytes\": %llu, "
        "\"hash_mb_per_second\": %.1f, \"verify_rss_growth_kb\": %lld}\n",
        static_cast<unsigned long long>(file_size), times[times.size() / 2] * 1e3,
        times.front() * 1e3, open_growth / 1024, verify_seconds,
        static_cast<unsigned long long>(hashed), static_cast<double>(hashed) / 1e6 / verify_seconds,
        verify_growth / 1024);
    return 0;
}
