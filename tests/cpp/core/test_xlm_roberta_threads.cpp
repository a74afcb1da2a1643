// Several threads on one XLM-RoBERTa tokenizer; this file is also built under
// ThreadSanitizer (lintara_xlm_roberta_tests_tsan).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lintara/xlm_roberta.hpp"
#include "tokenizer_threads.hpp"

namespace {

using lintara::WordPieceEncoding;
using lintara::XLMRobertaTokenizer;
using lintara::testing::kTokenizerThreads;
using lintara::testing::mismatches_on_threads;
using lintara::testing::ud_sentences;

// Letters, some word starts and a charsmap-free normaliser: enough pieces to
// give every word a real segmentation.
XLMRobertaTokenizer make_tokenizer() {
    // The unknown id 0 passed below is the first entry, and the mark U+2581 gets id 3 at score -2.
    std::vector<std::string> vocabulary = {"<unk>", "<s>", "</s>", "\xE2\x96\x81"};
    std::vector<float> scores = {0, 0, 0, -2};
    // Each printable ASCII character gets a bare piece and a marked one. For "x", the marked piece
    // alone scores -2.5, which beats the mark followed by the bare letter at -2 + -3 = -5.
    for (char c = 33; c < 127; ++c) {
        vocabulary.emplace_back(1, c);
        scores.push_back(-3);
        vocabulary.push_back("\xE2\x96\x81" + std::string(1, c));
        scores.push_back(-2.5f);
    }
    // At -1.5, these longer pieces beat letter-by-letter paths. For example, "▁the" scores -1.5,
    // while "▁t" + "h" + "e" scores -8.5.
    for (const char* piece : {"the", "ing", "ed", "and", "er", "th", "on", "re", "\xE2\x96\x81the", "\xE2\x96\x81" "a"}) {
        vocabulary.emplace_back(piece);
        scores.push_back(-1.5f);
    }
    // A four-byte charsmap of zero trie size leaves the normaliser without replacements.
    return XLMRobertaTokenizer(vocabulary, scores, {0, 0, 0, 0}, 0, "<s>", "</s>");
}

TEST(XLMRobertaThreads, SharedTokenizerGivesTheSingleThreadedIds) {
    const std::vector<std::vector<std::string>> sentences = ud_sentences();
    ASSERT_GT(sentences.size(), 1000u);
    // A separate tokenizer gives the expected ids, so the cache of `shared` fills only while the
    // threads run.
    const XLMRobertaTokenizer reference = make_tokenizer();
    std::vector<WordPieceEncoding> expected;
    for (const auto& words : sentences) expected.push_back(reference.encode(words, true));

    const XLMRobertaTokenizer shared = make_tokenizer();
    const auto check = [&](std::size_t k, std::size_t i) {
        int wrong = 0;
        const WordPieceEncoding got = shared.encode(sentences[i], true);
        if (got.input_ids != expected[i].input_ids || got.word_ids != expected[i].word_ids) ++wrong;
        // Every seventh visit also tokenizes a first word, so tokenize and encode meet on one
        // cache.
        if (k % 7 == 0 && shared.tokenize(sentences[i].front()) != reference.tokenize(sentences[i].front())) {
            ++wrong;
        }
        return wrong;
    };
    EXPECT_EQ(mismatches_on_threads(sentences.size(), check), std::vector<int>(kTokenizerThreads, 0));
    // The words passed to tokenize were also encoded, so both caches end up holding the same
    // entries.
    EXPECT_EQ(shared.cache_size(), reference.cache_size());
}

}  // namespace
