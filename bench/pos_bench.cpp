// Native side of the POS benchmark (driven by bench/pos_bench.py, which
// writes the bundle and the sentences and times the PyTorch reference on the
// same weights).
//
//     pos_bench BUNDLE_DIR SENTENCES_FILE OUTPUT_FILE THREADS SINGLE
//
// SENTENCES_FILE holds one sentence a line, its words separated by tabs. Each
// sentence becomes a document of its own. Tags the first SINGLE documents one
// at a time (POSPlan::process) and all of them in one process_bulk call, on
// THREADS intra-op threads (the best of three runs of each, after one to warm
// up); writes the bulk run's tags to OUTPUT_FILE, one word a line (UPOS,
// XPOS, features, tab-separated; "_" for none) and prints one JSON object.

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_input.hpp"
#include "bench/bench_timing.hpp"
#include "lintara/document.hpp"
#include "lintara/pos.hpp"

namespace {

lintara::Document document_of(const std::vector<std::string>& words) {
    lintara::SentenceInput sentence;
    for (std::size_t i = 0; i < words.size(); ++i) {
        sentence.tokens.push_back(lintara::bench::one_word_token(words[i], static_cast<std::int32_t>(i + 1)));
    }
    return lintara::Document("", {sentence});
}

std::vector<lintara::Document> documents_of(const std::vector<std::vector<std::string>>& sentences) {
    std::vector<lintara::Document> documents;
    documents.reserve(sentences.size());
    for (const auto& words : sentences) documents.push_back(document_of(words));
    return documents;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: pos_bench BUNDLE_DIR SENTENCES_FILE OUTPUT_FILE THREADS SINGLE\n";
        return 2;
    }
    at::set_num_threads(std::max(1, std::stoi(argv[4])));
    const auto sentences = lintara::bench::read_tab_sentences(argv[2]);
    const std::size_t single = std::min<std::size_t>(std::stoul(argv[5]), sentences.size());
    const lintara::POSPlan plan(argv[1], false);
    std::size_t words = 0;
    for (const auto& sentence : sentences) words += sentence.size();

    std::vector<lintara::Document> one_by_one = documents_of(
        std::vector<std::vector<std::string>>(sentences.begin(), sentences.begin() + static_cast<std::ptrdiff_t>(single)));
    for (std::size_t i = 0; i < std::min<std::size_t>(single, 20); ++i) plan.process(one_by_one[i]);
    const double single_seconds = lintara::bench::best_of(3, [&] {
        for (const lintara::Document& document : one_by_one) plan.process(document);
    });

    std::vector<lintara::Document> bulk = documents_of(sentences);
    plan.process_bulk(bulk);
    const double bulk_seconds = lintara::bench::best_of(3, [&] { plan.process_bulk(bulk); });

    std::ofstream out(argv[3], std::ios::binary);
    for (const lintara::Document& document : bulk) {
        const auto all = document.words();
        for (std::uint64_t i = 0; i < all.size(); ++i) {
            const auto word = all.at(static_cast<std::int64_t>(i));
            out << word.upos().value_or("_") << '\t' << word.xpos().value_or("_") << '\t'
                << word.feats().value_or("_") << '\n';
        }
    }
    std::printf("{\"threads\": %d, \"sentences\": %zu, \"words\": %zu, \"single\": %zu, "
                "\"single_seconds\": %.6f, \"bulk_seconds\": %.6f}\n",
                at::get_num_threads(), sentences.size(), words, single, single_seconds, bulk_seconds);
    return 0;
}
