// Native side of the transformer benchmark (driven by bench/transformer_bench.py).
//
//     transformer_bench PACKAGE VOCAB_FILE SENTENCES_FILE IDS_OUT THREADS
//
// PACKAGE is an AOTInductor package of a WordPiece transformer whose
// vocabulary VOCAB_FILE holds, one token a line in id order (uncased).
// SENTENCES_FILE holds one sentence a line, its words separated by tabs.
// Sets ATen's intra-op threads to THREADS, encodes every sentence through one
// TransformerEncoder (one row per word) under an inference-mode guard, as
// the models call it, three times, and prints the best time in seconds as
// JSON. Writes each sentence's input ids to IDS_OUT (per sentence n, then n
// int64 ids), then the first sentence's word ids (n int64) and its rows
// (float32), for the reference to compare.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_text.hpp"
#include "bench/bench_timing.hpp"
#include "lintara/transformer.hpp"

using lintara::bench::read_lines;
using lintara::bench::split_tabs;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: transformer_bench PACKAGE VOCAB_FILE SENTENCES_FILE IDS_OUT THREADS\n";
        return 2;
    }
    at::set_num_threads(std::stoi(argv[5]));
    std::vector<std::vector<std::string>> sentences;
    std::size_t words = 0;
    for (const std::string& line : read_lines(argv[3])) {
        sentences.push_back(split_tabs(line));
        words += sentences.back().size();
    }
    const lintara::TransformerEncoder encoder(argv[1], read_lines(argv[2]), true, true, 0, 512, "[UNK]", "[CLS]",
                                              "[SEP]", "##", 100);

    c10::InferenceMode guard;
    std::int64_t rows = 0;
    const double seconds = lintara::bench::best_of(3, [&] {
        rows = 0;
        for (const auto& sentence : sentences) rows += encoder.encode_words_tensor(sentence, false).size(0);
    });

    std::ofstream out(argv[4], std::ios::binary);
    for (const auto& sentence : sentences) {
        const std::vector<std::int64_t> ids = encoder.tokenize(sentence, true).input_ids;
        const auto n = static_cast<std::int64_t>(ids.size());
        out.write(reinterpret_cast<const char*>(&n), sizeof n);
        out.write(reinterpret_cast<const char*>(ids.data()),
                  static_cast<std::streamsize>(sizeof(std::int64_t) * ids.size()));
    }
    const std::vector<std::int64_t> word_ids = encoder.tokenize(sentences.front(), true).word_ids;
    out.write(reinterpret_cast<const char*>(word_ids.data()),
              static_cast<std::streamsize>(sizeof(std::int64_t) * word_ids.size()));
    const at::Tensor first = encoder.encode_words_tensor(sentences.front(), false);
    out.write(static_cast<const char*>(first.const_data_ptr()), static_cast<std::streamsize>(first.nbytes()));

    std::cout << "{\"seconds\": " << seconds << ", \"sentences\": " << sentences.size() << ", \"words\": " << words
              << ", \"rows\": " << rows << ", \"threads\": " << at::get_num_threads() << "}\n";
    return 0;
}
