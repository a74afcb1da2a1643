#pragma once

// What the tests of several threads on one subword tokenizer share: the
// sentences they encode and the threads that encode them at once.

#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace lintara::testing {

inline constexpr int kTokenizerThreads = 8;

// The words of the English UD sentences, a sentence per entry.
inline std::vector<std::vector<std::string>> ud_sentences() {
    std::ifstream in(std::string(LINTARA_SOURCE_DIR) + "/tests/data/ud/en_ewt-ud-dev.conllu");
    std::vector<std::vector<std::string>> sentences(1);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!sentences.back().empty()) sentences.emplace_back();
        } else if (line[0] != '#') {
            const std::size_t tab = line.find('\t');
            const std::size_t form_end = line.find('\t', tab + 1);
            sentences.back().push_back(line.substr(tab + 1, form_end - tab - 1));
        }
    }
    if (sentences.back().empty()) sentences.pop_back();
    return sentences;
}

// Runs kTokenizerThreads threads at once, each visiting every item of
// [0, count) once, thread t from item t * count / kTokenizerThreads on, so
// that one thread's cache misses meet another's hits. `mismatches(k, i)`
// checks the k-th visit, of item i, and returns what it found wrong; the
// result holds each thread's sum.
template <typename Check>
std::vector<int> mismatches_on_threads(std::size_t count, Check mismatches) {
    std::vector<int> found(kTokenizerThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kTokenizerThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::size_t first = static_cast<std::size_t>(t) * count / kTokenizerThreads;
            for (std::size_t k = 0; k < count; ++k) found[t] += mismatches(k, (k + first) % count);
        });
    }
    for (std::thread& thread : threads) thread.join();
    return found;
}

}  // namespace lintara::testing
