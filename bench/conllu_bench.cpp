// Times the CoNLL-U writer over a whole treebank. Driven by
// bench/conllu_bench.py.
//
//   conllu_bench FILE.conllu [REPEATS]
//
// Reads the file's token, multi-word-token and empty-word lines (comments are
// skipped; "_" leaves a column unset; "SpaceAfter=No" in MISC becomes the
// token's spacing and leaves the stored MISC) into input records, builds one document of all its
// sentences, and writes it as CoNLL-U REPEATS times. Prints one JSON object:
// sentences, words, output bytes, the median time of one writing, words per
// second and megabytes (10^6 bytes) per second.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_text.hpp"
#include "lintara/document.hpp"
#include "lintara/storage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using lintara::bench::split_tabs;

std::optional<std::string> column(std::string_view value) {
    if (value == "_") return std::nullopt;
    return std::string(value);
}

// The MISC column without its "SpaceAfter=No" entry, which the token's
// spacing carries (the writer composes it back), as the dictionary import
// reads it; "_" when nothing else is left.
std::string without_space_after(std::string_view misc) {
    std::string kept;
    while (!misc.empty()) {
        const std::size_t bar = misc.find('|');
        const std::string_view entry = misc.substr(0, bar);
        if (entry != "SpaceAfter=No") {
            if (!kept.empty()) kept += '|';
            kept += entry;
        }
        if (bar == std::string_view::npos) break;
        misc.remove_prefix(bar + 1);
    }
    return kept.empty() ? "_" : kept;
}

lintara::WordInput word_of(const std::vector<std::string>& columns, std::int32_t id) {
    lintara::WordInput word;
    word.id = id;
    word.text = columns[1];
    word.lemma = column(columns[2]);
    word.upos = column(columns[3]);
    word.xpos = column(columns[4]);
    word.feats = column(columns[5]);
    if (columns[6] != "_") word.head = std::atoi(columns[6].c_str());
    word.deprel = column(columns[7]);
    word.deps = column(columns[8]);
    word.misc = column(without_space_after(columns[9]));
    return word;
}

std::string spaces_after(std::string_view misc) {
    return misc.find("SpaceAfter=No") == std::string_view::npos ? " " : "";
}

std::vector<lintara::SentenceInput> read_conllu(const char* path, std::size_t& words) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::vector<lintara::SentenceInput> sentences(1);
    std::int32_t range_end = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!sentences.back().tokens.empty()) sentences.emplace_back();
            range_end = 0;
            continue;
        }
        if (line.front() == '#') continue;
        const std::vector<std::string> columns = split_tabs(line);
        if (columns.size() != 10) throw std::runtime_error("not a CoNLL-U line: " + line);
        const std::string& id = columns[0];
        lintara::SentenceInput& sentence = sentences.back();
        if (const auto dash = id.find('-'); dash != std::string::npos) {
            lintara::TokenInput token;
            token.id_start = std::atoi(id.c_str());
            token.id_end = range_end = std::atoi(id.c_str() + dash + 1);
            token.text = columns[1];
            token.spaces_after = spaces_after(columns[9]);
            sentence.tokens.push_back(std::move(token));
        } else if (const auto dot = id.find('.'); dot != std::string::npos) {
            lintara::WordInput word = word_of(columns, std::atoi(id.c_str()));
            word.empty_index = std::atoi(id.c_str() + dot + 1);
            sentence.empty_words.push_back(std::move(word));
        } else {
            const std::int32_t number = std::atoi(id.c_str());
            ++words;
            if (number <= range_end) {
                sentence.tokens.back().words.push_back(word_of(columns, number));
                continue;
            }
            lintara::TokenInput token;
            token.id_start = token.id_end = number;
            token.text = columns[1];
            token.spaces_after = spaces_after(columns[9]);
            token.words.push_back(word_of(columns, number));
            sentence.tokens.push_back(std::move(token));
        }
    }
    if (sentences.back().tokens.empty()) sentences.pop_back();
    return sentences;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: conllu_bench FILE.conllu [REPEATS]\n";
        return 2;
    }
    const int repeats = argc == 3 ? std::max(1, std::atoi(argv[2])) : 10;
    std::size_t words = 0;
    std::vector<lintara::SentenceInput> records = read_conllu(argv[1], words);
    const std::size_t sentences = records.size();
    const lintara::Document document("", std::move(records));

    std::size_t bytes = document.to_conll().size();  // warm-up
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        const std::string text = document.to_conll();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        bytes = text.size();
    }
    std::sort(times.begin(), times.end());
    const double seconds = times[times.size() / 2];
    std::printf("{\"sentences\": %zu, \"words\": %zu, \"output_bytes\": %zu, \"seconds\": %.4f, "
                "\"words_per_second\": %.0f, \"mb_per_second\": %.1f}\n",
                sentences, words, bytes, seconds, static_cast<double>(words) / seconds,
                static_cast<double>(bytes) / 1e6 / seconds);
    return 0;
}
