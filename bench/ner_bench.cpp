// Native side of the NER benchmark (driven by bench/ner_bench.py, which writes
// the bundle and the sentences and times the PyTorch reference on the same
// weights).
//
//     ner_bench BUNDLE_DIR SENTENCES_FILE OUTPUT_FILE THREADS
//
// SENTENCES_FILE holds one sentence per line, its tokens separated by tabs.
// On THREADS intra-op threads (the best of three runs, after one to warm up)
// tags every sentence with one NERPlan::tag call each, and tags one document
// holding all the sentences with NERPlan::process. Writes the document's tags
// to OUTPUT_FILE, one sentence a line, tab-separated, and prints one JSON
// object.

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_input.hpp"
#include "bench/bench_timing.hpp"
#include "lintara/ner.hpp"

namespace {

// The sentences as one document, tokens separated by spaces.
lintara::Document document_of(const std::vector<std::vector<std::string>>& sentences) {
    std::vector<lintara::SentenceInput> inputs(sentences.size());
    std::string text;
    for (std::size_t s = 0; s < sentences.size(); ++s) {
        std::int32_t id = 1;
        for (const std::string& token : sentences[s]) {
            if (!text.empty()) text += ' ';
            inputs[s].tokens.push_back(lintara::bench::one_word_token(token, id++));
            text += token;
        }
    }
    return lintara::Document(text, std::move(inputs));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: ner_bench BUNDLE_DIR SENTENCES_FILE OUTPUT_FILE THREADS\n";
        return 2;
    }
    at::set_num_threads(std::max(1, std::stoi(argv[4])));
    const std::vector<std::vector<std::string>> sentences = lintara::bench::read_tab_sentences(argv[2]);
    std::size_t tokens = 0;
    for (const auto& sentence : sentences) tokens += sentence.size();

    const lintara::NERPlan plan(argv[1], false);
    const auto tag_each = [&] {
        for (const auto& sentence : sentences) plan.tag(sentence);
    };
    tag_each();
    const double each_seconds = lintara::bench::best_of(3, tag_each);
    lintara::Document document = document_of(sentences);
    const double document_seconds =
        lintara::bench::best_of(3, [&] { document = plan.process(document_of(sentences)); });

    std::ofstream out(argv[3], std::ios::binary);
    const auto done = document.sentences();
    for (std::uint64_t s = 0; s < done.size(); ++s) {
        const auto row = done.at(static_cast<std::int64_t>(s)).tokens();
        for (std::uint64_t i = 0; i < row.size(); ++i) {
            out << (i ? "\t" : "") << row.at(static_cast<std::int64_t>(i)).ner().value_or("");
        }
        out << '\n';
    }
    std::printf("{\"threads\": %d, \"sentences\": %zu, \"tokens\": %zu, \"tag_seconds\": %.6f, "
                "\"process_seconds\": %.6f}\n",
                at::get_num_threads(), sentences.size(), tokens, each_seconds, document_seconds);
    return 0;
}
