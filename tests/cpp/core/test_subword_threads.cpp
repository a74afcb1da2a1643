// Several threads on one word cache; this file is also built under
// ThreadSanitizer (lintara_subword_tests_tsan).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "encoders/subword/word_cache.hpp"
#include "lintara/wordpiece.hpp"

namespace {

using lintara::detail::WordCache;

constexpr int kThreads = 8;

// Runs body(thread index) on kThreads threads at once.
template <typename Body>
void on_threads(Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
}

std::vector<std::int64_t> ids_of(const std::string& text) {
    std::vector<std::int64_t> ids;
    for (unsigned char b : text) ids.push_back(b);
    return ids;
}

TEST(WordCacheThreads, ConcurrentLookupsGiveTheComputedIds) {
    // More distinct texts than slots, so threads also replace each other's
    // entries while others read them.
    std::vector<std::string> texts;
    for (int i = 0; i < 12000; ++i) texts.push_back("text" + std::to_string(i % 9000));
    WordCache cache;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::size_t> sizes(kThreads, 0);
    on_threads([&](int t) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string& text = texts[(i + static_cast<std::size_t>(t) * 1500) % texts.size()];
            if (cache.get(text, ids_of) != ids_of(text)) ++mismatches[t];
            if (i % 1000 == 0) sizes[t] = std::max(sizes[t], cache.size());
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << t;
        EXPECT_LE(sizes[t], WordCache::kSlotCount) << t;
    }
    EXPECT_LE(cache.size(), WordCache::kSlotCount);
}

TEST(WordPieceThreads, EightThreadsGiveTheResultsOfOne) {
    // Subwords of a few letters, and words over them: more distinct words
    // than cache slots, with accents, case and punctuation on the way.
    std::vector<std::string> vocabulary = {"[UNK]", "[CLS]", "[SEP]", "-", ".", "'"};
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (char a : letters) {
        vocabulary.push_back(std::string(1, a));
        vocabulary.push_back("##" + std::string(1, a));
        for (char b : std::string("aeiou")) vocabulary.push_back("##" + std::string(1, a) + b);
    }
    std::vector<std::string> words;
    for (int i = 0; i < 20000; ++i) {
        std::string word;
        for (int k = i % 9000; k > 0; k /= 26) word += letters[static_cast<std::size_t>(k % 26)];
        if (i % 7 == 0 && !word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        if (i % 11 == 0) word += "\xC3\xA9";
        if (i % 13 == 0) word += ".x";
        words.push_back(word);
    }
    const lintara::WordPieceTokenizer tokenizer(vocabulary, true, true, "[UNK]", "[CLS]", "[SEP]", "##", 100);
    const lintara::WordPieceTokenizer alone(vocabulary, true, true, "[UNK]", "[CLS]", "[SEP]", "##", 100);
    const lintara::WordPieceEncoding expected = alone.encode(words, true);
    std::vector<lintara::WordPieceEncoding> results(kThreads);
    std::vector<std::size_t> sizes(kThreads, 0);
    on_threads([&](int t) {
        // Each thread starts at another place of the list, then runs it whole.
        std::vector<std::string> rotated(words.begin() + t * 2000, words.end());
        rotated.insert(rotated.end(), words.begin(), words.begin() + t * 2000);
        tokenizer.encode(rotated, false);
        sizes[t] = tokenizer.cache_size();
        results[t] = tokenizer.encode(words, true);
    });
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t].input_ids, expected.input_ids) << t;
        EXPECT_EQ(results[t].word_ids, expected.word_ids) << t;
        EXPECT_EQ(results[t].attention_mask, expected.attention_mask) << t;
        EXPECT_LE(sizes[t], 8192u) << t;
    }
}

}  // namespace
