#include "lintara/unicode.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unicode/normalizer2.h>
#include <unicode/uclean.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include <algorithm>
#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace lintara;
using namespace lintara::detail;

template <typename Entry>
std::uint32_t key(const Entry& e) {
    if constexpr (requires { e.first; }) {
        return e.first;
    } else {
        return e.from;
    }
}

template <typename Entry>
void expect_strictly_sorted(const char* name, std::span<const Entry> table) {
    for (std::size_t i = 1; i < table.size(); ++i) {
        ASSERT_LT(key(table[i - 1]), key(table[i])) << name << " entry " << i;
    }
}

// Ranges must be sorted, well formed, disjoint and maximal (never adjacent).
void expect_maximal_ranges(const char* name, std::span<const CodePointRange> ranges) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        ASSERT_LE(ranges[i].first, ranges[i].last) << name << " range " << i;
        ASSERT_LE(ranges[i].last, 0x10FFFFu) << name << " range " << i;
        if (i > 0) {
            ASSERT_GT(ranges[i].first, ranges[i - 1].last + 1) << name << " range " << i;
        }
    }
}

TEST(UnicodeTables, RangeTablesHaveTheUnicode15Contents) {
    struct Case {
        const char* name;
        std::span<const CodePointRange> table;
        std::size_t count;
        CodePointRange first, last;
    };
    const Case cases[] = {
        {"cased", kCasedRanges, 157, {0x41, 0x5A}, {0x1F170, 0x1F189}},
        {"uppercase", kUppercaseRanges, 651, {0x41, 0x5A}, {0x1F170, 0x1F189}},
        {"lowercase", kLowercaseRanges, 671, {0x61, 0x7A}, {0x1E922, 0x1E943}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.table.size(), c.count);
        EXPECT_EQ(c.table.front().first, c.first.first);
        EXPECT_EQ(c.table.front().last, c.first.last);
        EXPECT_EQ(c.table.back().first, c.last.first);
        EXPECT_EQ(c.table.back().last, c.last.last);
        expect_maximal_ranges(c.name, c.table);
    }
}

TEST(UnicodeTables, MappingTablesHaveTheUnicode15Contents) {
    struct Case {
        const char* name;
        std::span<const CaseMapping> single;
        std::span<const SpecialCaseMapping> special;
        std::size_t single_count, special_count;
        CaseMapping first_single;
        std::uint32_t first_special;
    };
    const Case cases[] = {
        {"upper", kUpperMappings, kUpperSpecialMappings, 1423, 102, {0x61, 0x41}, 0xDF},
        {"lower", kLowerMappings, kLowerSpecialMappings, 1432, 1, {0x41, 0x61}, 0x130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.single.size(), c.single_count);
        ASSERT_EQ(c.special.size(), c.special_count);
        EXPECT_EQ(c.single.front().from, c.first_single.from);
        EXPECT_EQ(c.single.front().to, c.first_single.to);
        EXPECT_EQ(c.special.front().from, c.first_special);
        expect_strictly_sorted(c.name, c.single);
        expect_strictly_sorted(c.name, c.special);
        for (const auto& m : c.single) ASSERT_NE(m.from, m.to) << std::hex << m.from;
        for (const auto& s : c.special) {
            ASSERT_GE(s.count, 2u) << std::hex << s.from;
            ASSERT_LE(s.count, 3u) << std::hex << s.from;
        }
        // The two tables of one direction never share a code point.
        for (const auto& s : c.special) {
            const auto it = std::lower_bound(c.single.begin(), c.single.end(), s.from,
                                             [](const CaseMapping& m, std::uint32_t v) { return m.from < v; });
            EXPECT_FALSE(it != c.single.end() && it->from == s.from) << std::hex << s.from;
        }
    }
    const auto& dotted = kLowerSpecialMappings.front();
    EXPECT_EQ(std::vector<std::uint32_t>(dotted.code_points().begin(), dotted.code_points().end()),
              (std::vector<std::uint32_t>{0x69, 0x307}));
}

TEST(UnicodeCase, UpperAndLowerTests) {
    struct Case {
        const char* text;
        bool upper, lower;
    };
    const Case cases[] = {
        {"", false, false},
        {"123 ,.!?", false, false},
        {"ABC1", true, false},
        {"abc1", false, true},
        {"Abc", false, false},
        {"\u01C5", false, false},           // titlecase DZ with caron
        {"\u01C4\u01C5", false, false},     // upper then titlecase
        {"\u00AA", false, true},            // feminine ordinal: Lowercase, not Ll
        {"\u00AA\u00BA", false, true},
        {"\u2160\u2161", true, false},      // Roman numerals: Other_Uppercase
        {"\u03A3\u0391\u03A3", true, false},
        {"stra\u00DFe", false, true},
        {"\u4E2D\u6587", false, false},     // caseless script
        {"\u4E2DA", true, false},           // caseless letters never decide
        {"\u0645x", false, true},
        {"\U00010400", true, false},        // Deseret capital, four bytes
        {"\U0001E922", false, true},        // Adlam small, last lowercase range
        {"\U0001F170", true, false},        // squared Latin capital A, last cased range
        {"\uA7CB", false, false},           // encoded after Unicode 15: not cased
        {"A\uA7CB", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode_is_upper(c.text), c.upper);
        EXPECT_EQ(unicode_is_lower(c.text), c.lower);
    }
    EXPECT_TRUE(unicode_is_upper(std::string("A\0B", 3)));
    EXPECT_FALSE(unicode_is_lower(std::string("a\0B", 3)));
}

TEST(UnicodeCase, FullContextFreeMappings) {
    struct Case {
        const char* text;
        const char* upper;
        const char* lower;
    };
    const Case cases[] = {
        {"", "", ""},
        {"Hello, World 42!", "HELLO, WORLD 42!", "hello, world 42!"},
        {"\u00DF", "SS", "\u00DF"},
        {"stra\u00DFe", "STRASSE", "stra\u00DFe"},
        {"\u0149", "\u02BCN", "\u0149"},
        {"\uFB00", "FF", "\uFB00"},
        {"\uFB03", "FFI", "\uFB03"},                           // three code points
        {"\u0390", "\u0399\u0308\u0301", "\u0390"},
        {"\u1F80", "\u1F08\u0399", "\u1F80"},
        {"\u1F88", "\u1F08\u0399", "\u1F80"},                  // titlecase with iota
        {"\u0130", "\u0130", "i\u0307"},
        {"I\u0131", "II", "i\u0131"},                          // no Turkish rules
        {"\u03A3", "\u03A3", "\u03C3"},
        {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},  // never final sigma
        {"\u03C2", "\u03A3", "\u03C2"},
        {"\u01C4\u01C5\u01C6", "\u01C4\u01C4\u01C4", "\u01C6\u01C6\u01C6"},
        {"\u0345", "\u0399", "\u0345"},
        {"\u00C9t\u00E9", "\u00C9T\u00C9", "\u00E9t\u00E9"},
        {"\u1E9E", "\u1E9E", "\u00DF"},
        {"\u2C65", "\u023A", "\u2C65"},                        // two bytes longer in lower
        {"\u023A", "\u023A", "\u2C65"},
        {"\U00010400\U00010428", "\U00010400\U00010400", "\U00010428\U00010428"},
        {"\U0001E900", "\U0001E900", "\U0001E922"},
        {"\U0001F600 \u4E2D", "\U0001F600 \u4E2D", "\U0001F600 \u4E2D"},
        {"\uA7CB\uA7CC\uA7DC", "\uA7CB\uA7CC\uA7DC", "\uA7CB\uA7CC\uA7DC"},  // newer than the tables
        {"\u0264", "\u0264", "\u0264"},                        // its upper case came later
        {"\u10D0", "\u1C90", "\u10D0"},                        // Georgian Mkhedruli
        // Long enough for the reserved buffer, with a mapping that grows.
        {"\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF", "SSSSSSSSSSSSSSSSSSSS",
         "\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF\u00DF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode_upper(c.text), c.upper);
        EXPECT_EQ(unicode_lower(c.text), c.lower);
    }
    const std::string with_nul("A\0b", 3);
    EXPECT_EQ(unicode_lower(with_nul), std::string("a\0b", 3));
    EXPECT_EQ(unicode_upper(with_nul), std::string("A\0B", 3));
}

TEST(UnicodeCase, EveryAsciiCharacter) {
    for (int c = 0; c < 0x80; ++c) {
        const std::string s(1, static_cast<char>(c));
        const bool is_up = c >= 'A' && c <= 'Z', is_low = c >= 'a' && c <= 'z';
        EXPECT_EQ(unicode_lower(s), std::string(1, static_cast<char>(is_up ? c + 32 : c))) << c;
        EXPECT_EQ(unicode_upper(s), std::string(1, static_cast<char>(is_low ? c - 32 : c))) << c;
        EXPECT_EQ(unicode_is_upper(s), is_up) << c;
        EXPECT_EQ(unicode_is_lower(s), is_low) << c;
    }
}

TEST(UnicodeText, InvalidUtf8IsRejectedWithTheOffendingOffset) {
    struct Case {
        std::string bytes;
        std::size_t offset;
    };
    const Case cases[] = {
        {"\xC0\x80", 0},            // overlong NUL
        {"ab\xE0\x80\x80", 2},      // overlong three-byte form
        {"\xF0\x80\x80\x80", 0},    // overlong four-byte form
        {"x\xED\xA0\x80", 1},       // surrogate
        {"\xF4\x90\x80\x80", 0},    // above U+10FFFF
        {"\x80", 0},                // lone continuation byte
        {"ok\xBF", 2},
        {"\xF8\x88\x80\x80\x80", 0},
        {"\xFF", 0},
        {"a\xE2(\xA1", 2},          // bad continuation: its own offset
        {"a\xF0\x9F\x98(", 4},
        {"a\xE2\x82", 1},           // cut short at the end: the lead's offset
        {"\xC3", 0},
        {"\xF0\x9F\x98", 0},
        {"A\xE2\x82", 1},           // invalid after an answer is already known
        {"a\xFF", 1},
    };
    const std::vector<std::pair<const char*, std::function<void(std::string_view)>>> helpers = {
        {"decode_utf8", [](std::string_view s) { decode_utf8(s); }},
        {"split_characters", [](std::string_view s) { split_characters(s); }},
        {"unicode_upper", [](std::string_view s) { unicode_upper(s); }},
        {"unicode_lower", [](std::string_view s) { unicode_lower(s); }},
        {"unicode_is_upper", [](std::string_view s) { unicode_is_upper(s); }},
        {"unicode_is_lower", [](std::string_view s) { unicode_is_lower(s); }},
    };
    for (const auto& [name, helper] : helpers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " on case with offset " + std::to_string(c.offset));
            try {
                helper(c.bytes);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), "invalid UTF-8 sequence at byte offset " + std::to_string(c.offset));
            }
        }
    }
}

TEST(UnicodeText, DecodeAndAppendAtEncodingBoundaries) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    std::string all;
    std::vector<std::uint32_t> code_points;
    for (const auto& [cp, bytes] : cases) {
        std::string out = "x";
        append_utf8(cp, out);
        EXPECT_EQ(out, "x" + bytes) << std::hex << cp;
        EXPECT_EQ(decode_utf8(bytes), std::vector<std::uint32_t>{cp}) << std::hex << cp;
        all += bytes;
        code_points.push_back(cp);
    }
    EXPECT_EQ(decode_utf8(all), code_points);
    EXPECT_TRUE(decode_utf8("").empty());
}

TEST(UnicodeText, SplitCharacters) {
    using Strings = std::vector<std::string>;
    EXPECT_EQ(split_characters(""), Strings{});
    EXPECT_EQ(split_characters("e\u0301"), (Strings{"e", "\u0301"}));  // base letter and combining mark
    EXPECT_EQ(split_characters("a\u00E9\u20AC\U00010348"), (Strings{"a", "\u00E9", "\u20AC", "\U00010348"}));
    EXPECT_EQ(split_characters(std::string("a\0b", 3)), (Strings{"a", std::string(1, '\0'), "b"}));
    EXPECT_EQ(split_characters("\U0001F44D\U0001F3FD"), (Strings{"\U0001F44D", "\U0001F3FD"}));
}

TEST(UnicodeNormalization, NfkcCaseFoldNfc) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"\uFB01", "fi"},
        {"\u00DF", "ss"},
        {"Houses", "houses"},
        {"STRASSE", "strasse"},
        {"e\u0301", "\u00E9"},            // recomposed by the final NFC
        {"\u00C5", "\u00E5"},
        {"\u212B", "\u00E5"},             // Angstrom sign
        {"\u216B", "xii"},                // Roman numeral twelve
        {"\uFF21\uFF42", "ab"},           // full-width letters
        {"\u0130", "i\u0307"},
        {"\u03A3\u03C2", "\u03C3\u03C3"},
        {"\u1E9E", "ss"},
        {"x\xFFy", "x\uFFFDy"},           // malformed input is replaced, not rejected
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(unicode_nfkc_casefold_nfc(text), expected);
    }
    EXPECT_EQ(unicode_nfkc_casefold_nfc(std::string_view{}), "");
    EXPECT_EQ(unicode_nfkc_casefold_nfc(std::string("A\0B", 3)), std::string("a\0b", 3));
}

// The NFC step runs on ICU's NFKC data; after NFKC and full case folding the
// two forms agree, which this checks for every code point against ICU's own
// NFKC, case folding and NFC, on the ICU this build uses.
TEST(UnicodeNormalization, NfcStepAgreesWithIcusNfcForEveryCodePoint) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    std::int64_t folded = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const icu::UnicodeString normalized = nfkc->normalize(icu::UnicodeString(c), status);
        icu::UnicodeString expected = normalized;
        expected.foldCase(U_FOLD_CASE_DEFAULT);
        if (expected == normalized) continue;  // already composed: NFC and NFKC leave it
        ++folded;
        // A combining mark after the character may compose with what folding gave.
        for (const icu::UnicodeString& tail : {icu::UnicodeString(), icu::UnicodeString(0x0301),
                                               icu::UnicodeString(0x0307), icu::UnicodeString(0x0345)}) {
            icu::UnicodeString text(c);
            text += tail;
            icu::UnicodeString want = nfkc->normalize(text, status);
            want.foldCase(U_FOLD_CASE_DEFAULT);
            want = nfc->normalize(want, status);
            std::string utf8, expected_utf8;
            text.toUTF8String(utf8);
            want.toUTF8String(expected_utf8);
            ASSERT_EQ(unicode_nfkc_casefold_nfc(utf8), expected_utf8) << "U+" << std::hex << c;
        }
    }
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    EXPECT_GT(folded, 1000);  // the loop saw the foldings
}

// ICU's allocations fail one at a time at the helper's first use in a fresh
// process: the call raises std::bad_alloc (or gives its result when the
// failing allocation is not needed), and once memory is there again the
// helper works. ICU's own NFKC and NFC accessors keep a failure to build
// their instance for the rest of the process.
namespace icu_allocations {
long fail_at = -1;
long counted = 0;
void* allocate(const void*, std::size_t size) {
    return fail_at >= 0 && counted++ == fail_at ? nullptr : std::malloc(size);
}
void* reallocate(const void*, void* memory, std::size_t size) {
    return fail_at >= 0 && counted++ == fail_at ? nullptr : std::realloc(memory, size);
}
void release(const void*, void* memory) { std::free(memory); }

// Exits 0 when the first call fails as running out of memory or succeeds and
// the second succeeds; 1 otherwise, with what happened on standard error.
[[noreturn]] void first_use_failing(long n) {
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, allocate, reallocate, release, &status);
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "u_setMemoryFunctions: %s\n", u_errorName(status));
        std::_Exit(1);
    }
    fail_at = n;
    std::string first;
    try {
        first = unicode_nfkc_casefold_nfc("Hou\u0301ses\uFB01");
    } catch (const std::bad_alloc&) {
        first = "bad_alloc";
    } catch (const std::exception& error) {
        first = std::string("other error: ") + error.what();
    }
    fail_at = -1;
    const std::string expected = "ho\u00FAsesfi";
    std::string second;
    try {
        second = unicode_nfkc_casefold_nfc("Hou\u0301ses\uFB01");
    } catch (const std::exception& error) {
        second = std::string("error: ") + error.what();
    }
    const bool good = (first == "bad_alloc" || first == expected) && second == expected;
    std::fprintf(stderr, "allocation %ld of %ld: first %s, then %s\n", n, counted, first.c_str(), second.c_str());
    std::_Exit(good ? 0 : 1);
}
}  // namespace icu_allocations

TEST(UnicodeNormalization, FirstUseOutOfMemoryDoesNotBreakLaterCalls) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process per point
    // Every allocation of the first call fails in turn, and one past them.
    for (long n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EXIT(icu_allocations::first_use_failing(n), ::testing::ExitedWithCode(0), "");
    }
}

// A text longer than ICU's 32-bit lengths is refused instead of being cut
// short or read as NUL-terminated. The pages are never touched.
TEST(UnicodeNormalization, TextBeyondIcuLengthsIsRefused) {
    const std::size_t size = static_cast<std::size_t>(INT32_MAX) + 2;
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(data, MAP_FAILED);
    try {
        unicode_nfkc_casefold_nfc(std::string_view(static_cast<const char*>(data), size));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ICU NFKC normalization failed: U_INDEX_OUTOFBOUNDS_ERROR");
    }
    munmap(data, size);
}

}  // namespace
