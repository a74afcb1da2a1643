#pragma once

// Reading the text files the benchmark drivers write.

#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lintara::bench {

// The lines of a file, without their line feeds.
inline std::vector<std::string> read_lines(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fields of a line separated by tabs (one field for a line without tabs).
inline std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

}  // namespace lintara::bench
