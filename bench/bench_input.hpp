#pragma once

// Input files of the benchmark programs, and the tokens made of them.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lintara/storage.hpp"

namespace lintara::bench {

// One sentence per line, its words separated by tabs.
inline std::vector<std::vector<std::string>> read_tab_sentences(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::vector<std::string>> sentences;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        std::istringstream fields(line);
        for (std::string word; std::getline(fields, word, '\t');) words.push_back(word);
        sentences.push_back(std::move(words));
    }
    return sentences;
}

// A token of one word, both with `text` and with the word id `id`.
inline lintara::TokenInput one_word_token(const std::string& text, std::int32_t id) {
    lintara::TokenInput token;
    token.id_start = token.id_end = id;
    token.text = text;
    lintara::WordInput word;
    word.id = id;
    word.text = text;
    token.words.push_back(std::move(word));
    return token;
}

}  // namespace lintara::bench
