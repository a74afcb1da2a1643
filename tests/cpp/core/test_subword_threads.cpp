// Several threads on one word cache; this file is also built under
// ThreadSanitizer (lintara_subword_tests_tsan).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "encoders/subword/word_cache.hpp"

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

}  // namespace
