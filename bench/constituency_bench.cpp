// Native side of the constituency benchmark (driven by
// bench/constituency_bench.py, which writes the bundle and the sentences and
// times the PyTorch reference on the same weights).
//
//     constituency_bench BUNDLE_DIR SENTENCES_FILE OUTPUT_FILE THREADS
//
// SENTENCES_FILE holds two lines per sentence: its words, then their tags,
// each tab-separated. Parses all of them in one parse_many call, and one
// parse call per sentence, on THREADS intra-op threads (the best of three
// runs each, after one to warm up), writes each tree in bracketed form as one
// line of OUTPUT_FILE and prints one JSON object.

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_text.hpp"
#include "bench/bench_timing.hpp"
#include "lintara/constituency.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: constituency_bench BUNDLE_DIR SENTENCES_FILE OUTPUT_FILE THREADS\n";
        return 2;
    }
    at::set_num_threads(std::max(1, std::stoi(argv[4])));
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 1;
    }
    std::vector<std::vector<std::string>> words, tags;
    std::size_t word_count = 0;
    for (std::string line; std::getline(in, line);) {
        words.push_back(lintara::bench::split_tabs(line));
        std::getline(in, line);
        tags.push_back(lintara::bench::split_tabs(line));
        word_count += words.back().size();
    }

    const lintara::ConstituencyPlan plan(argv[1], false);
    std::vector<lintara::ConstituencyTree> trees = plan.parse_many(words, tags);
    const double together = lintara::bench::best_of(3, [&] { trees = plan.parse_many(words, tags); });
    const double one_by_one = lintara::bench::best_of(3, [&] {
        for (std::size_t i = 0; i < words.size(); ++i) static_cast<void>(plan.parse(words[i], tags[i]));
    });

    std::ofstream out(argv[3], std::ios::binary);
    for (const lintara::ConstituencyTree& tree : trees) out << tree.to_string() << '\n';
    std::printf("{\"threads\": %d, \"sentences\": %zu, \"words\": %zu, \"seconds\": %.6f, "
                "\"one_by_one_seconds\": %.6f}\n",
                at::get_num_threads(), words.size(), word_count, together, one_by_one);
    return 0;
}
