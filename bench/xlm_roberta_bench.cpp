// Native side of the XLM-RoBERTa tokenizer benchmark (driven by
// bench/xlm_roberta_bench.py).
//
//     xlm_roberta_bench PIECES CHARSMAP UNKNOWN_ID SENTENCES THREADS IDS_OUT
//
// PIECES and CHARSMAP as tests/fixtures/unigram_model.py writes them;
// SENTENCES has one sentence per line: its text, a tab, then its words
// separated by tabs. THREADS threads share one tokenizer, each taking every
// THREADS-th sentence. Times, each the best of a few runs:
//   words_cold   encode(words) with a fresh tokenizer (empty word cache)
//   words_warm   encode(words) again on the filled cache
//   text_cold    tokenize(text) of each sentence with a fresh tokenizer
//   normalize    the normaliser alone over the sentence texts
// Writes the ids of every word (encode without special rows) to IDS_OUT, one
// word per line, and prints one JSON object of timings in seconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_text.hpp"
#include "encoders/subword/xlm_roberta_internal.hpp"
#include "tests/fixtures/unigram_model_files.hpp"

namespace {

using lintara::bench::split_tabs;

using lintara::XLMRobertaTokenizer;
using Clock = std::chrono::steady_clock;

struct Sentence {
    std::string text;
    std::vector<std::string> words;
};

// Runs body(sentence) for every sentence on `threads` threads, each taking
// every threads-th sentence; returns the seconds taken.
template <typename Body>
double timed(const std::vector<Sentence>& sentences, int threads, Body body) {
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t i = t; i < sentences.size(); i += threads) body(sentences[i]);
        });
    }
    for (std::thread& worker : workers) worker.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: xlm_roberta_bench PIECES CHARSMAP UNKNOWN_ID SENTENCES THREADS IDS_OUT\n";
        return 2;
    }
    const lintara::testing::UnigramModelFiles model(argv[1], argv[2]);
    const std::int64_t unknown_id = std::stoll(argv[3]);
    const auto make = [&] { return std::make_unique<XLMRobertaTokenizer>(model.tokenizer(unknown_id)); };
    std::vector<Sentence> sentences;
    std::size_t words = 0;
    std::ifstream sentence_file(argv[4]);
    for (std::string line; std::getline(sentence_file, line);) {
        std::vector<std::string> fields = split_tabs(line);
        Sentence sentence{fields.front(), {fields.begin() + 1, fields.end()}};
        words += sentence.words.size();
        sentences.push_back(std::move(sentence));
    }
    const int threads = std::stoi(argv[5]);

    constexpr int kRuns = 5;
    double words_cold = 1e300, words_warm = 1e300, text_cold = 1e300, normalize = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        const auto tokenizer = make();
        words_cold = std::min(words_cold, timed(sentences, threads, [&](const Sentence& s) {
            tokenizer->encode(s.words, true);
        }));
        words_warm = std::min(words_warm, timed(sentences, threads, [&](const Sentence& s) {
            tokenizer->encode(s.words, true);
        }));
        const auto fresh = make();
        text_cold = std::min(text_cold, timed(sentences, threads, [&](const Sentence& s) {
            fresh->tokenize(s.text);
        }));
        const auto& impl = lintara::detail::XLMRobertaAccess::impl(*fresh);
        normalize = std::min(normalize, timed(sentences, threads, [&](const Sentence& s) {
            impl.normalize(s.text);
        }));
    }

    const auto tokenizer = make();
    std::ofstream out(argv[6]);
    for (const Sentence& s : sentences) {
        const lintara::WordPieceEncoding encoding = tokenizer->encode(s.words, false);
        for (std::size_t word = 0, i = 0; word < s.words.size(); ++word) {
            for (bool first = true; i < encoding.input_ids.size() &&
                                    encoding.word_ids[i] == static_cast<std::int64_t>(word);
                 ++i, first = false) {
                out << (first ? "" : " ") << encoding.input_ids[i];
            }
            out << '\n';
        }
    }
    std::printf("{\"threads\": %d, \"sentences\": %zu, \"words\": %zu, \"words_cold\": %.6f, "
                "\"words_warm\": %.6f, \"text_cold\": %.6f, \"normalize\": %.6f, \"cache_size\": %zu}\n",
                threads, sentences.size(), words, words_cold, words_warm, text_cold, normalize,
                tokenizer->cache_size());
    return 0;
}
