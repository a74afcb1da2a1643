// Several threads on one XLM-RoBERTa tokenizer; this file is also built under
// ThreadSanitizer (lintara_xlm_roberta_tests_tsan).

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lintara/xlm_roberta.hpp"

namespace {

using lintara::WordPieceEncoding;
using lintara::XLMRobertaTokenizer;

constexpr int kThreads = 8;

// The words of the English UD sentences, a sentence per entry.
std::vector<std::vector<std::string>> ud_sentences() {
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

// Letters, some word starts and a charsmap-free normaliser: enough pieces to
// give every word a real segmentation.
XLMRobertaTokenizer make_tokenizer() {
    std::vector<std::string> vocabulary = {"<unk>", "<s>", "</s>", "\xE2\x96\x81"};
    std::vector<float> scores = {0, 0, 0, -2};
    for (char c = 33; c < 127; ++c) {
        vocabulary.emplace_back(1, c);
        scores.push_back(-3);
        vocabulary.push_back("\xE2\x96\x81" + std::string(1, c));
        scores.push_back(-2.5f);
    }
    for (const char* piece : {"the", "ing", "ed", "and", "er", "th", "on", "re", "\xE2\x96\x81the", "\xE2\x96\x81" "a"}) {
        vocabulary.emplace_back(piece);
        scores.push_back(-1.5f);
    }
    return XLMRobertaTokenizer(vocabulary, scores, {0, 0, 0, 0}, 0, "<s>", "</s>");
}

TEST(XLMRobertaThreads, SharedTokenizerGivesTheSingleThreadedIds) {
    const std::vector<std::vector<std::string>> sentences = ud_sentences();
    ASSERT_GT(sentences.size(), 1000u);
    const XLMRobertaTokenizer reference = make_tokenizer();
    std::vector<WordPieceEncoding> expected;
    for (const auto& words : sentences) expected.push_back(reference.encode(words, true));

    const XLMRobertaTokenizer shared = make_tokenizer();
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts elsewhere, so misses and hits interleave.
            for (std::size_t k = 0; k < sentences.size(); ++k) {
                const std::size_t i = (k + static_cast<std::size_t>(t) * sentences.size() / kThreads) % sentences.size();
                const WordPieceEncoding got = shared.encode(sentences[i], true);
                if (got.input_ids != expected[i].input_ids || got.word_ids != expected[i].word_ids) ++mismatches[t];
                if (k % 7 == 0 && shared.tokenize(sentences[i].front()) != reference.tokenize(sentences[i].front())) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
    EXPECT_EQ(shared.cache_size(), reference.cache_size());
}

}  // namespace
