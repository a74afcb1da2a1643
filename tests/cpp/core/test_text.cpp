/*
 * Tests two text utilities: Utf8Text and StringPool. Utf8Text checks UTF-8 when constructed, then
 * maps code point indices to byte offsets and slices. StringPool interns strings to small integer
 * ids. Invalid input raises std::invalid_argument naming the first bad byte offset, and indices
 * out of range raise std::out_of_range with fixed messages. The pool reserves id 0 for the empty
 * string, gives each new string the next id in order, and uses kNoIndex for an absent optional
 * string.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lintara/text.hpp"

namespace lintara {
namespace {

// Builds a string from byte values, so invalid sequences can be written as numbers.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Returns the exception text, or "accepted" when construction succeeds, so a valid text in a
// failing row shows up as a plain message mismatch.
std::string message_of(const std::string& text) {
    try {
        Utf8Text t(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(Utf8Text, CountsCodePointsOrNamesTheOffendingByte) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t count;        // when valid
        long long failing_offset;  // -1 when valid
    };
    // The rows pin boundaries on both sides: the smallest and largest encodings that pass, then
    // their overlong, surrogate and out-of-range neighbours that fail. A truncated sequence
    // reports its lead byte even when the next byte is also bad, as "truncated with bad byte"
    // shows with offset 0.
    const std::vector<Case> cases = {
        {"empty", "", 0, -1},
        {"ascii", "abc", 3, -1},
        {"two-byte", bytes({0x68, 0xC3, 0xA9}), 2, -1},
        {"three-byte", bytes({0xE2, 0x82, 0xAC}), 1, -1},
        {"four-byte max", bytes({0xF4, 0x8F, 0xBF, 0xBF}), 1, -1},
        {"smallest two-byte", bytes({0xC2, 0x80}), 1, -1},
        {"smallest three-byte", bytes({0xE0, 0xA0, 0x80}), 1, -1},
        {"smallest four-byte", bytes({0xF0, 0x90, 0x80, 0x80}), 1, -1},
        {"last before surrogates", bytes({0xED, 0x9F, 0xBF}), 1, -1},
        {"first after surrogates", bytes({0xEE, 0x80, 0x80}), 1, -1},
        {"NUL inside", std::string("a\0b", 3), 3, -1},
        {"overlong NUL", bytes({0xC0, 0x80}), 0, 0},
        {"overlong three-byte", bytes({0x61, 0xE0, 0x80, 0x80}), 0, 1},
        {"overlong four-byte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), 0, 0},
        {"surrogate low end", bytes({0xED, 0xA0, 0x80}), 0, 0},
        {"surrogate high end", bytes({0x61, 0xED, 0xBF, 0xBF}), 0, 1},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), 0, 0},
        {"lone continuation", bytes({0x61, 0x62, 0x80}), 0, 2},
        {"lead F8", bytes({0x61, 0xF8, 0x80, 0x80, 0x80}), 0, 1},
        {"lead FF", bytes({0xFF}), 0, 0},
        {"bad continuation", bytes({0x61, 0xE2, 0x28, 0xA1}), 0, 2},
        {"bad third byte", bytes({0xE2, 0x82, 0x28}), 0, 2},
        {"bad fourth byte", bytes({0xF0, 0x90, 0x80, 0x41}), 0, 3},
        {"truncated at end", bytes({0x61, 0xE2, 0x82}), 0, 1},
        {"truncated with bad byte", bytes({0xF0, 0x41}), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.failing_offset < 0) {
            const Utf8Text text(c.text);
            EXPECT_EQ(text.codepoint_count(), c.count);
            EXPECT_EQ(text.bytes(), c.text);
            // byte_offset accepts one index past the last code point and maps it to the byte
            // length; for example, it maps 2 to 3 in the "two-byte" row.
            EXPECT_EQ(text.byte_offset(c.count), c.text.size());
        } else {
            EXPECT_EQ(message_of(c.text),
                      "invalid UTF-8 sequence at byte offset " + std::to_string(c.failing_offset));
        }
    }
}

TEST(Utf8Text, MapsCodePointsToBytesAndSlices) {
    const Utf8Text text(bytes({0x68, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0x21}));
    ASSERT_EQ(text.codepoint_count(), 4u);
    // h is one byte, the two-byte letter ends at 3, the four-byte sequence at 7 and '!' at 8,
    // giving count + 1 offsets.
    const std::vector<std::size_t> expected = {0, 1, 3, 7, 8};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(text.byte_offset(i), expected[i]);
    EXPECT_EQ(text.slice(1, 2), bytes({0xC3, 0xA9}));
    // slice takes code point indices with an exclusive end and returns the bytes between their
    // offsets, here bytes 1 to 7.
    EXPECT_EQ(text.slice(1, 3), bytes({0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(text.slice(4, 4), "");
    EXPECT_EQ(text.slice(0, 4), text.bytes());

    try {
        (void)text.byte_offset(5);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "code point index is outside the document");
    }
    // Rejected: a reversed pair, an end past the count of 4, and a start and end both past it.
    for (auto [start, end] : std::vector<std::pair<std::size_t, std::size_t>>{{2, 1}, {0, 5}, {5, 5}}) {
        try {
            (void)text.slice(start, end);
            FAIL() << start << ".." << end;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "code point slice is outside the document");
        }
    }
}

TEST(Utf8Text, EmptyText) {
    // With no code points, index 0 is both start and end, so byte_offset(0) and slice(0, 0) work
    // while index 1 does not.
    const Utf8Text text("");
    EXPECT_EQ(text.codepoint_count(), 0u);
    EXPECT_EQ(text.byte_offset(0), 0u);
    EXPECT_EQ(text.slice(0, 0), "");
    EXPECT_THROW((void)text.byte_offset(1), std::out_of_range);
}

TEST(StringPool, InternsOnceAndReadsBack) {
    StringPool pool;
    // A new pool already holds the empty string at id 0, so its size starts at 1.
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.get(0), "");
    EXPECT_EQ(pool.intern(""), 0u);
    const StringId noun = pool.intern("NOUN");
    EXPECT_EQ(noun, 1u);
    EXPECT_EQ(pool.intern("VERB"), 2u);
    EXPECT_EQ(pool.intern(std::string("NOUN")), noun);
    EXPECT_EQ(pool.intern_optional(std::string("VERB")), 2u);
    // An empty string is a real value and gets id 0; only nullopt gives kNoIndex.
    EXPECT_EQ(pool.intern_optional(std::string()), 0u);
    EXPECT_EQ(pool.intern_optional(std::nullopt), kNoIndex);
    EXPECT_EQ(pool.size(), 3u);

    // Byte equality: composed and decomposed forms are distinct strings.
    EXPECT_NE(pool.intern("\xC3\xA9"), pool.intern("e\xCC\x81"));

    EXPECT_EQ(pool.optional(noun), std::optional<std::string>("NOUN"));
    EXPECT_EQ(pool.optional(kNoIndex), std::nullopt);
    // kNoIndex and the first unused id both lie outside the pool. optional() accepts kNoIndex but
    // still rejects an unused id.
    for (StringId bad : {kNoIndex, static_cast<StringId>(pool.size())}) {
        try {
            (void)pool.get(bad);
            FAIL() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid string pool identifier");
        }
    }
    EXPECT_THROW((void)pool.optional(static_cast<StringId>(pool.size())), std::out_of_range);
}

TEST(StringPool, LookupSurvivesGrowthAndCopies) {
    // Short strings live inside the string object, so any lookup key that
    // pointed into the pooled strings would dangle once the vector grows.
    StringPool pool;
    std::vector<std::string> words;
    // The strings w0 to w4999 are interned in order, so word i gets id i + 1 after the reserved
    // empty string.
    for (int i = 0; i < 5000; ++i) words.push_back(std::to_string(i).insert(0, 1, 'w'));
    for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(pool.intern(words[i]), i + 1);
    for (std::size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(pool.intern(words[i]), i + 1);
        ASSERT_EQ(pool.get(static_cast<StringId>(i + 1)), words[i]);
    }

    // The copy keeps its own lookup: after the original is reset, w42 still has id 43 in the copy,
    // while the reset pool starts over and gives w42 id 1.
    StringPool copy = pool;
    pool = StringPool();
    EXPECT_EQ(copy.intern("w42"), 43u);
    EXPECT_EQ(copy.intern("fresh"), words.size() + 1);
    EXPECT_EQ(pool.intern("w42"), 1u);
}

}  // namespace
}  // namespace lintara
