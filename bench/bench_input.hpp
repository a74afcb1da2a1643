#pragma once

// Input files of the benchmark programs.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace lintara::bench
