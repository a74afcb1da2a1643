// Native side of the WordPiece benchmark (driven by bench/wordpiece_bench.py).
//
//     wordpiece_bench VOCAB_FILE SENTENCES_FILE IDS_OUT THREADS
//
// VOCAB_FILE holds one token a line, in id order (uncased: lower-casing and
// accent stripping on); SENTENCES_FILE one sentence a line, its words
// separated by tabs. Encodes every sentence with special tokens on THREADS
// threads sharing one tokenizer, each thread taking one contiguous share of
// the sentences: from an empty word cache (cold: three fresh tokenizers, the
// best kept), then three more times on the last one (warm, the best kept).
// Writes the input ids of every sentence to IDS_OUT (per sentence n, then n
// int64 ids) and prints one JSON object of timings in seconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_text.hpp"
#include "lintara/wordpiece.hpp"

namespace {

using lintara::bench::read_lines;
using lintara::bench::split_tabs;

using Clock = std::chrono::steady_clock;

// Encodes every sentence on `threads` threads; results in sentence order.
double encode_all(const lintara::WordPieceTokenizer& tokenizer, const std::vector<std::vector<std::string>>& sentences,
                  int threads, std::vector<lintara::WordPieceEncoding>& out) {
    out.assign(sentences.size(), {});
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    const std::size_t n = sentences.size(), shares = static_cast<std::size_t>(threads);
    for (std::size_t t = 0; t < shares; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t i = t * n / shares; i < (t + 1) * n / shares; ++i) {
                out[i] = tokenizer.encode(sentences[i], true);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: wordpiece_bench VOCAB_FILE SENTENCES_FILE IDS_OUT THREADS\n";
        return 2;
    }
    const int threads = std::max(1, std::stoi(argv[4]));
    std::vector<std::vector<std::string>> sentences;
    std::size_t words = 0;
    for (const std::string& line : read_lines(argv[2])) {
        sentences.push_back(split_tabs(line));
        words += sentences.back().size();
    }
    const std::vector<std::string> vocabulary = read_lines(argv[1]);
    const auto make = [&] {
        return lintara::WordPieceTokenizer(vocabulary, true, true, "[UNK]", "[CLS]", "[SEP]", "##", 100);
    };
    std::vector<lintara::WordPieceEncoding> encodings;
    double cold = 1e300;
    for (int run = 0; run < 2; ++run) cold = std::min(cold, encode_all(make(), sentences, threads, encodings));
    const lintara::WordPieceTokenizer tokenizer = make();
    cold = std::min(cold, encode_all(tokenizer, sentences, threads, encodings));
    double warm = 1e300;
    for (int run = 0; run < 3; ++run) warm = std::min(warm, encode_all(tokenizer, sentences, threads, encodings));

    std::ofstream out(argv[3], std::ios::binary);
    for (const lintara::WordPieceEncoding& e : encodings) {
        const std::int64_t n = static_cast<std::int64_t>(e.input_ids.size());
        out.write(reinterpret_cast<const char*>(&n), sizeof n);
        out.write(reinterpret_cast<const char*>(e.input_ids.data()), static_cast<std::streamsize>(n * 8));
    }
    std::printf("{\"threads\": %d, \"sentences\": %zu, \"words\": %zu, \"vocabulary\": %zu, \"cold\": %.6f, "
                "\"warm\": %.6f, \"cache_size\": %zu}\n",
                threads, sentences.size(), words, tokenizer.vocabulary_size(), cold, warm, tokenizer.cache_size());
    return 0;
}
