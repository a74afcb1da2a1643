// Native side of the byte-level BPE benchmark (driven by bench/byte_bpe_bench.py).
//
//     byte_bpe_bench MODEL_JSON SENTENCES LONG_TEXT... THREADS
//
// MODEL_JSON holds {"vocabulary": [...], "merges": [[left, right], ...]};
// SENTENCES one sentence per line, its words separated by tabs; each LONG_TEXT
// one long pre-token. Encodes every sentence's words (a space in front of each
// word, cls and sep around them) on THREADS threads sharing one tokenizer:
// with an empty word cache ("cold"), again with the filled cache ("warm"), and
// every word without the cache ("uncached"). Then tokenizes each long text
// on one thread (the best of three runs, each on a new tokenizer). Prints one
// JSON object of timings in seconds.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_input.hpp"
#include "bench/bench_timing.hpp"
#include "encoders/subword/byte_bpe_internal.hpp"
#include "lintara/byte_bpe.hpp"
#include "lintara/json.hpp"

namespace {

using lintara::ByteBPETokenizer;
using lintara::bench::best_of;
using lintara::bench::seconds;
using Sentence = std::vector<std::string>;

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs body(first, last) over contiguous shares of [0, count) on `threads`
// threads.
template <typename Body>
void on_threads(int threads, std::size_t count, Body body) {
    if (threads <= 1) {
        body(std::size_t{0}, count);
        return;
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(body, count * t / threads, count * (t + 1) / threads);
    }
    for (std::thread& worker : workers) worker.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: byte_bpe_bench MODEL_JSON SENTENCES LONG_TEXT... THREADS\n";
        return 2;
    }
    const int threads = std::stoi(argv[argc - 1]);
    const lintara::detail::JsonValue model = lintara::detail::load_json(argv[1]);
    std::vector<std::string> vocabulary;
    for (const auto& token : model.at("vocabulary").as_array()) vocabulary.push_back(token.as_string());
    std::vector<std::pair<std::string, std::string>> merges;
    for (const auto& rule : model.at("merges").as_array()) {
        merges.emplace_back(rule.as_array().at(0).as_string(), rule.as_array().at(1).as_string());
    }
    const auto make = [&](bool add_prefix_space) {
        return ByteBPETokenizer(vocabulary, merges, "<unk>", "<s>", "</s>", add_prefix_space);
    };
    const std::vector<Sentence> sentences = lintara::bench::read_tab_sentences(argv[2]);
    std::size_t words = 0;
    for (const Sentence& s : sentences) words += s.size();

    const auto encode_all = [&](const ByteBPETokenizer& tokenizer) {
        on_threads(threads, sentences.size(), [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) tokenizer.encode(sentences[i], true);
        });
    };
    double cold = 1e300;
    for (int run = 0; run < 5; ++run) {
        const ByteBPETokenizer fresh = make(true);
        cold = std::min(cold, seconds([&] { encode_all(fresh); }));
    }
    const ByteBPETokenizer tokenizer = make(true);
    encode_all(tokenizer);
    const double warm = best_of(5, [&] { encode_all(tokenizer); });
    const ByteBPETokenizer::Impl& impl = lintara::detail::ByteBPETokenizerAccess::impl(tokenizer);
    const double uncached = best_of(5, [&] {
        on_threads(threads, sentences.size(), [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                for (const std::string& word : sentences[i]) impl.uncached(word);
            }
        });
    });

    std::string long_results;
    for (int k = 3; k < argc - 1; ++k) {
        const std::string text = read_file(argv[k]);
        std::vector<std::int64_t> ids;
        double time = 1e300;
        for (int run = 0; run < 3; ++run) {
            const ByteBPETokenizer fresh = make(false);
            time = std::min(time, seconds([&] { ids = fresh.tokenize(text); }));
        }
        long long sum = 0;
        for (std::int64_t id : ids) sum += id;
        char entry[160];
        std::snprintf(entry, sizeof entry,
                      "%s{\"bytes\": %zu, \"seconds\": %.6f, \"ids\": %zu, \"id_sum\": %lld}",
                      long_results.empty() ? "" : ", ", text.size(), time, ids.size(), sum);
        long_results += entry;
    }
    std::printf(
        "{\"threads\": %d, \"sentences\": %zu, \"words\": %zu, \"cold\": %.6f, \"warm\": %.6f, "
        "\"uncached\": %.6f, \"long\": [%s]}\n",
        threads, sentences.size(), words, cold, warm, uncached, long_results.c_str());
    return 0;
}
