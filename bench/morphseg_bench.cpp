// Native side of the morpheme-segmentation benchmark (driven by
// bench/morphseg_bench.py, which writes the bundle and the words and times
// the PyTorch reference on the same weights).
//
//     morphseg_bench BUNDLE_DIR WORDS_FILE OUTPUT_FILE THREADS
//
// WORDS_FILE holds one word a line. Segments all of them in one segment_many
// call on THREADS intra-op threads (the best of three runs, after one to warm
// up), writes each word's morphemes to OUTPUT_FILE as one line (the count,
// then each morpheme, tab-separated) and prints one JSON object.

#include <ATen/Parallel.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_timing.hpp"
#include "lintara/morphseg.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: morphseg_bench BUNDLE_DIR WORDS_FILE OUTPUT_FILE THREADS\n";
        return 2;
    }
    at::set_num_threads(std::max(1, std::stoi(argv[4])));
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 1;
    }
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) words.push_back(line);
    const std::unordered_set<std::string> distinct(words.begin(), words.end());

    const lintara::MorphSegPlan plan(argv[1], false);
    std::vector<std::vector<std::string>> results = plan.segment_many(words);
    const double seconds = lintara::bench::best_of(3, [&] { results = plan.segment_many(words); });

    std::ofstream out(argv[3], std::ios::binary);
    for (const std::vector<std::string>& morphemes : results) {
        out << morphemes.size();
        for (const std::string& morpheme : morphemes) out << '\t' << morpheme;
        out << '\n';
    }
    std::printf("{\"threads\": %d, \"words\": %zu, \"distinct_words\": %zu, \"seconds\": %.6f, "
                "\"words_per_second\": %.1f}\n",
                at::get_num_threads(), words.size(), distinct.size(), seconds,
                static_cast<double>(words.size()) / seconds);
    return 0;
}
