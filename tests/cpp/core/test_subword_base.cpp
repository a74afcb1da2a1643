// The pieces every subword tokenizer shares: the Unicode 15.1 character
// tables, the strict UTF-8 decoder with byte offsets and the word cache.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "encoders/subword/unicode_tables.hpp"
#include "encoders/subword/word_cache.hpp"
#include "lintara/subword.hpp"

namespace {

using lintara::CodePointSpan;
using lintara::decode_utf8_spans;
using lintara::SubwordError;
using lintara::detail::CodePointRange;
using lintara::detail::WordCache;
namespace tables = lintara::detail::subword;

// Checks each category table's size, its leading ranges, its last range and then its shape. Each
// Case lists only the leading ranges it compares, so `first` may be shorter than the table; the
// whitespace table is then compared in full below.
TEST(SubwordTables, RangeTablesHaveTheUnicode151Contents) {
    struct Case {
        const char* name;
        std::span<const CodePointRange> table;
        std::size_t count;
        std::vector<CodePointRange> first;
        CodePointRange last;
    };
    const Case cases[] = {
        {"other", tables::kOtherRanges, 712, {{0x0, 0x1F}, {0x7F, 0x9F}, {0xAD, 0xAD}}, {0xE01F0, 0x10FFFF}},
        {"punctuation", tables::kPunctuationRanges, 191, {{0x21, 0x23}, {0x25, 0x2A}, {0x2C, 0x2F}}, {0x1E95E, 0x1E95F}},
        {"letter", tables::kLetterRanges, 660, {{0x41, 0x5A}}, {0x31350, 0x323AF}},
        {"mark", tables::kMarkRanges, 310, {{0x300, 0x36F}}, {0xE0100, 0xE01EF}},
        {"number", tables::kNumberRanges, 137, {{0x30, 0x39}, {0xB2, 0xB3}}, {0x1FBF0, 0x1FBF9}},
        {"whitespace", tables::kWhitespaceRanges, 10, {{0x9, 0xD}, {0x1C, 0x20}, {0x85, 0x85}}, {0x3000, 0x3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT rather than EXPECT, so a table of the wrong size stops the case before the
        // indexed comparisons below run against it.
        ASSERT_EQ(c.table.size(), c.count);
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(c.table[i].first, c.first[i].first) << i;
            EXPECT_EQ(c.table[i].last, c.first[i].last) << i;
        }
        EXPECT_EQ(c.table.back().first, c.last.first);
        EXPECT_EQ(c.table.back().last, c.last.last);
        // Sorted, disjoint and maximal: a lookup relies on it.
        for (std::size_t i = 0; i < c.table.size(); ++i) {
            ASSERT_LE(c.table[i].first, c.table[i].last) << i;
            if (i > 0) {
                // Requiring first > previous last + 1 rejects overlaps and also ranges that merely
                // touch. For example, {0x20, 0x2F} followed by {0x30, 0x39} fails, because two
                // touching ranges should be one.
                ASSERT_GT(c.table[i].first, c.table[i - 1].last + 1) << i;
            }
        }
    }
    // The whitespace table was just asserted to hold ten ranges, so this ten-entry list covers it
    // whole.
    const std::vector<CodePointRange> whitespace = {{0x9, 0xD},       {0x1C, 0x20},     {0x85, 0x85},
                                                    {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
                                                    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                                                    {0x3000, 0x3000}};
    for (std::size_t i = 0; i < whitespace.size(); ++i) {
        EXPECT_EQ(tables::kWhitespaceRanges[i].first, whitespace[i].first) << i;
        EXPECT_EQ(tables::kWhitespaceRanges[i].last, whitespace[i].last) << i;
    }
}

TEST(SubwordTables, AccentTableMapsDecompositionsWithoutMarks) {
    const auto table = tables::kAccentStrippings;
    // The four per-length counts below add up to this total: 1985 + 2000 + 433 + 10782 = 15200.
    ASSERT_EQ(table.size(), 15200u);
    // Indexed by an entry's count, which the loop asserts is at most 3, so four counters suffice.
    std::size_t by_length[4] = {};
    for (std::size_t i = 0; i < table.size(); ++i) {
        ASSERT_LE(table[i].count, 3u) << i;
        if (i > 0) {
            // Strictly increasing `from` values mean no source code point appears twice.
            ASSERT_LT(table[i - 1].from, table[i].from) << i;
        }
        ++by_length[table[i].count];
    }
    EXPECT_EQ(by_length[0], 1985u);  // the Mn marks themselves
    EXPECT_EQ(by_length[1], 2000u);
    EXPECT_EQ(by_length[2], 433u);
    EXPECT_EQ(by_length[3], 10782u);  // Hangul syllables among them

    // A plain linear scan over the table. A code point without an entry maps to itself, which
    // matches the "no entry" rows below.
    const auto find = [&](std::uint32_t c) -> std::vector<std::uint32_t> {
        for (const auto& e : table) {
            if (e.from == c) return {e.code_points().begin(), e.code_points().end()};
        }
        return {c};
    };
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> cases = {
        {0xE9, {'e'}},                       // é
        {0x1EC7, {'e'}},                     // ệ: two marks go
        {0x301, {}},                         // combining acute
        {0xAC00, {0x1100, 0x1161}},          // 가
        {0xAC01, {0x1100, 0x1161, 0x11A8}},  // 각
        {0xF900, {0x8C48}},                  // a compatibility ideograph's canonical form
        {0x41, {0x41}},                      // no entry
        {0xC6, {0xC6}},                      // Æ has no decomposition
        {0xFB01, {0xFB01}},                  // ﬁ: compatibility only
    };
    // std::hex makes a failing row report its code point in hex, as the cases are written.
    for (const auto& [c, expected] : cases) EXPECT_EQ(find(c), expected) << std::hex << c;
}

// Short alias so the tests read spans(...), returning the decoder's result as is.
std::vector<CodePointSpan> spans(std::string_view text) { return decode_utf8_spans(text); }

TEST(DecodeUtf8Spans, GivesCodePointsWithByteOffsets) {
    EXPECT_TRUE(spans("").empty());
    // Pure ASCII takes the sixteen-bytes-at-a-time path and its tail.
    for (const std::string text : {"abcdefghijklmnopq", "abcdefghijklmnop", "abc"}) {
        // The three texts are 17, 16 and 3 bytes long: one full block plus a one-byte tail,
        // exactly one block, and a tail with no block. In each case span i covers bytes i to i+1,
        // with the byte itself as its code point.
        const auto result = spans(text);
        ASSERT_EQ(result.size(), text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            EXPECT_EQ(result[i].code_point, static_cast<char32_t>(text[i]));
            EXPECT_EQ(result[i].begin, i);
            EXPECT_EQ(result[i].end, i + 1);
        }
    }
    struct Row {
        char32_t code_point;
        std::size_t begin, end;
    };
    // Non-ASCII past the first sixteen bytes still leaves the fast path.
    const std::string text = "abcdefghijklmnopq\xC3\xA9x\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::vector<Row> expected = {{'q', 16, 17}, {0xE9, 17, 19}, {'x', 19, 20}, {0x20AC, 20, 23}, {0x1F600, 23, 27}};
    const auto result = spans(text);
    // The first sixteen spans are the letters a to p and are not compared again; 16 + 5 expected
    // rows gives 21 spans.
    ASSERT_EQ(result.size(), 16 + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const CodePointSpan& got = result[16 + i];
        EXPECT_EQ(got.code_point, expected[i].code_point) << i;
        EXPECT_EQ(got.begin, expected[i].begin) << i;
        EXPECT_EQ(got.end, expected[i].end) << i;
    }
    // A text that is a single two-byte sequence never fills a sixteen-byte block.
    const auto one = spans("\xC3\xA9");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].code_point, U'\u00E9');
    EXPECT_EQ(one[0].begin, 0u);
    EXPECT_EQ(one[0].end, 2u);
}

TEST(DecodeUtf8Spans, RejectsInvalidTextAtTheFaultyOffset) {
    // Each pair is a text and the offset its error message must name. A sequence cut off by the
    // end reports its lead byte, while a bad continuation inside the text reports that
    // continuation's own offset.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"a\xC3", 1},                     // runs past the end: the lead byte
        {"\xC3\x28", 1},                  // bad continuation: its own offset
        {"ab\xE2\x82x", 4},               // bad third byte
        {"\xE0\x80\x80", 0},              // overlong
        {"\xC1\xBF", 0},                  // overlong two-byte form
        {"\xED\xA0\x80", 0},              // surrogate
        {"\xF4\x90\x80\x80", 0},          // above U+10FFFF
        {"\x80", 0},                      // lone continuation byte
        {"\xFF", 0},                      // never a lead byte
        {"abcdefghijklmnopqrs\xF8", 19},  // after the ASCII head
    };
    for (const auto& [text, offset] : cases) {
        // ADD_FAILURE lets the loop go on to the other cases. Any exception other than
        // SubwordError escapes and fails the test.
        try {
            spans(text);
            ADD_FAILURE() << "accepted " << offset;
        } catch (const SubwordError& e) {
            EXPECT_EQ(std::string(e.what()), "invalid UTF-8 sequence at byte offset " + std::to_string(offset));
        }
    }
}

// Two distinct texts whose hashes agree in the low 13 bits.
std::pair<std::string, std::string> colliding_texts() {
    // Maps each slot seen so far to the first text that landed in it. With 8192 slots, the
    // pigeonhole rule ends the loop after at most 8193 texts.
    std::unordered_map<std::size_t, std::string> seen;
    for (int i = 0;; ++i) {
        std::string text = std::to_string(i);
        text.insert(text.begin(), 'w');
        const auto [it, inserted] = seen.emplace(WordCache::slot_index(text), text);
        // emplace does not overwrite, so it->second is the earlier text with the same slot, and
        // the pair returns it first.
        if (!inserted) return {it->second, text};
    }
}

// A computation that counts its calls and gives ids derived from the text.
struct CountingCompute {
    std::unordered_map<std::string, int> calls;
    // Returns {byte length, low 16 bits of std::hash of the text}; for example, "a" gets 1 as its
    // first id.
    std::vector<std::int64_t> operator()(const std::string& text) {
        ++calls[text];
        return {static_cast<std::int64_t>(text.size()), static_cast<std::int64_t>(std::hash<std::string>{}(text) & 0xFFFF)};
    }
};

TEST(WordCache, SlotIsTheLibraryStringHashOfTheText) {
    for (const std::string text : {"", "a", "unaffable", "na\xC3\xAFve"}) {
        // Masking with 8191 keeps the low 13 bits, so every index lies in 0..8191.
        EXPECT_EQ(WordCache::slot_index(text), std::_Hash_bytes(text.data(), text.size(), 0xc70f6907) & 8191u);
    }
}

// The cache keeps one entry per slot: a second text with the same slot evicts the first instead of
// being stored beside it.
TEST(WordCache, HitsCopyAndCollisionsReplace) {
    WordCache cache;
    CountingCompute compute;
    const auto call = [&](const std::string& text) {
        return cache.get(text, [&](const std::string& t) { return compute(t); });
    };
    EXPECT_EQ(cache.size(), 0u);
    const auto first = call("a");
    // A hit returns an equal vector without running the computation, as the call count of 1 shows.
    EXPECT_EQ(call("a"), first);
    EXPECT_EQ(compute.calls["a"], 1);
    EXPECT_EQ(cache.size(), 1u);
    // compute("") here also counts a call for the empty text; only the cache size is checked
    // afterwards.
    EXPECT_EQ(call(""), compute(""));  // the empty text is cached like any other
    EXPECT_EQ(cache.size(), 2u);

    const auto [x, y] = colliding_texts();
    // A fresh cache, so the entries for "a" and "" above cannot occupy x's or y's slot.
    WordCache fresh;
    CountingCompute counted;
    const auto get = [&](const std::string& text) {
        return fresh.get(text, [&](const std::string& t) { return counted(t); });
    };
    get(x);
    get(y);  // same slot: replaces x
    EXPECT_EQ(fresh.size(), 1u);
    get(y);
    EXPECT_EQ(counted.calls[y], 1);  // y stays
    get(x);
    // x had to be computed again, so its slot no longer held it after y.
    EXPECT_EQ(counted.calls[x], 2);  // x was gone
    EXPECT_EQ(fresh.size(), 1u);
}

TEST(WordCache, FailingComputationLeavesTheCacheUnchanged) {
    // y shares x's slot, so the test can see whether a failed computation for y disturbs x.
    const auto [x, y] = colliding_texts();
    WordCache cache;
    CountingCompute compute;
    cache.get(x, [&](const std::string& t) { return compute(t); });
    EXPECT_THROW(cache.get(y, [](const std::string&) -> std::vector<std::int64_t> { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(cache.size(), 1u);
    cache.get(x, [&](const std::string& t) { return compute(t); });
    // A count of 1 proves this second get for x was a hit.
    EXPECT_EQ(compute.calls[x], 1);  // x still in its slot
    // Whatever slot "new" falls in, a computation that throws bad_alloc must leave the count at
    // one entry.
    EXPECT_THROW(cache.get("new", [](const std::string&) -> std::vector<std::int64_t> { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(WordCache, CountNeverExceedsTheSlots) {
    WordCache cache;
    CountingCompute compute;
    // One flag per slot records which slots some text has reached; slots_hit counts the flags set.
    std::vector<bool> hit(WordCache::kSlotCount, false);
    std::size_t slots_hit = 0, largest = 0;
    // Texts until every slot has been hit, then as many again.
    for (int i = 0, extra = 0; extra < 10000; ++i) {
        std::string text = std::to_string(i);
        text.insert(text.begin(), 't');
        const std::size_t slot = WordCache::slot_index(text);
        if (!hit[slot]) hit[slot] = true, ++slots_hit;
        if (slots_hit == WordCache::kSlotCount) ++extra;
        cache.get(text, [&](const std::string& t) { return compute(t); });
        largest = std::max(largest, cache.size());
        // Size equals the number of distinct slots reached so far, so replacing an entry never
        // adds to the count.
        ASSERT_EQ(cache.size(), slots_hit);
    }
    EXPECT_EQ(largest, 8192u);
}

}  // namespace
