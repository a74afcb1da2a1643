// Times sentence sentiment classification. Driven by bench/sentiment_bench.py,
// which writes the bundle and the sentences and runs the PyTorch reference.
//
//   sentiment_bench BUNDLE SENTENCES THREADS ROUNDS CLASSES
//
// SENTENCES holds one sentence per line, its tokens separated by tabs. The
// sentences are classified in one classify_many call (budget 5000) at every
// thread count of the comma-separated THREADS (best of ROUNDS); one JSON
// object per thread count is printed and the classes are written to CLASSES,
// one per line.

#include <ATen/Parallel.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_timing.hpp"
#include "lintara/sentiment.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: sentiment_bench BUNDLE SENTENCES THREADS ROUNDS CLASSES\n";
        return 2;
    }
    const lintara::SentimentPlan plan(argv[1], false);
    std::vector<std::vector<std::string>> sentences;
    std::size_t tokens = 0;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string>& sentence = sentences.emplace_back();
        std::stringstream fields(line);
        for (std::string token; std::getline(fields, token, '\t');) sentence.push_back(token);
        tokens += sentence.size();
    }
    const int rounds = std::stoi(argv[4]);
    std::vector<std::int64_t> classes;
    std::stringstream threads(argv[3]);
    for (std::string count; std::getline(threads, count, ',');) {
        at::set_num_threads(std::stoi(count));
        plan.classify_many({sentences.front()}, 5000);  // warm up
        const double seconds = lintara::bench::best_of(
            rounds, [&] { classes = plan.classify_many(sentences, 5000); });
        std::printf("{\"threads\": %d, \"sentences\": %zu, \"tokens\": %zu, \"seconds\": %.4f}\n",
                    at::get_num_threads(), sentences.size(), tokens, seconds);
        std::fflush(stdout);
    }
    std::ofstream out(argv[5]);
    for (const std::int64_t c : classes) out << c << '\n';
    return 0;
}
