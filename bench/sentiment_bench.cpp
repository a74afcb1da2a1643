// Times sentence sentiment classification. Driven by bench/sentiment_bench.py,
// which writes the bundle and the sentences and runs the PyTorch reference.
//
//   sentiment_bench BUNDLE SENTENCES THREADS ROUNDS CLASSES
//   sentiment_bench --padding BUNDLE
//
// SENTENCES holds one sentence per line, its tokens separated by tabs. The
// sentences are classified in one classify_many call (budget 5000) at every
// thread count of the comma-separated THREADS (best of ROUNDS); one JSON
// object per thread count is printed and the classes are written to CLASSES,
// one per line. The second form classifies, in one call, a sentence of 100
// tokens with 4,900 sentences of one token (one batch of 4,901 sentences
// padded to 100 positions) and prints its time and the growth of the
// resident set's peak over the call.

#include <ATen/Parallel.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_input.hpp"
#include "bench/bench_timing.hpp"
#include "lintara/sentiment.hpp"

#include "bench/bench_memory.hpp"

namespace {

int run_padding(const char* bundle) {
    const lintara::SentimentPlan plan(bundle, false);
    plan.classify({"warm", "up"});
    std::vector<std::vector<std::string>> sentences(1, std::vector<std::string>(100, "the"));
    sentences.resize(4901, {"dog"});
    const long long before = lintara::bench::status_bytes("VmRSS");
    std::vector<std::int64_t> classes;
    const double seconds =
        lintara::bench::seconds([&] { classes = plan.classify_many(sentences, 5000); });
    const long long peak = lintara::bench::status_bytes("VmHWM");
    std::printf("{\"sentences\": %zu, \"seconds\": %.3f, \"peak_growth_mb\": %.1f, "
                "\"threads\": %d}\n",
                sentences.size(), seconds, static_cast<double>(peak - before) / (1 << 20),
                at::get_num_threads());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--padding") return run_padding(argv[2]);
    if (argc != 6) {
        std::cerr << "usage: sentiment_bench BUNDLE SENTENCES THREADS ROUNDS CLASSES\n"
                     "       sentiment_bench --padding BUNDLE\n";
        return 2;
    }
    const lintara::SentimentPlan plan(argv[1], false);
    const std::vector<std::vector<std::string>> sentences =
        lintara::bench::read_tab_sentences(argv[2]);
    std::size_t tokens = 0;
    for (const auto& sentence : sentences) tokens += sentence.size();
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
