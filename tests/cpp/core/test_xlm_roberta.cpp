// The XLM-RoBERTa unigram tokenizer: construction checks, the precompiled
// character map and its double-array trie, the normaliser's clusters, the
// split at spaces and the Viterbi segmentation in float. Its agreement with
// sentencepiece and the tokenizers package on a trained model is checked by
// tests/python/test_xlm_roberta_peers.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoders/subword/xlm_roberta_internal.hpp"
#include "lintara/xlm_roberta.hpp"

namespace {

using lintara::SubwordError;
using lintara::XLMRobertaTokenizer;
using lintara::detail::charsmap_lookup;
using lintara::detail::XLMRobertaAccess;

using Bytes = std::vector<std::uint8_t>;

const std::string kMark = "\xE2\x96\x81";  // U+2581

void put_le32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A charsmap of the given trie units and replacement area.
Bytes charsmap_of(const std::vector<std::uint32_t>& units, const std::string& replacements) {
    Bytes out;
    put_le32(out, static_cast<std::uint32_t>(4 * units.size()));
    for (const std::uint32_t unit : units) put_le32(out, unit);
    out.insert(out.end(), replacements.begin(), replacements.end());
    return out;
}

const Bytes kNoCharsmap = {0, 0, 0, 0};

// A charsmap mapping each key to its replacement: a byte trie placed into a
// double array, each node's children at (base xor byte) and the value unit of
// a key at its last node's base.
Bytes build_charsmap(const std::vector<std::pair<std::string, std::string>>& entries) {
    struct Node {
        std::map<unsigned char, std::size_t> children;
        std::optional<std::uint32_t> value;  // offset of the replacement
    };
    std::vector<Node> nodes(1);
    std::string replacements;
    for (const auto& [key, replacement] : entries) {
        std::size_t node = 0;
        for (const char c : key) {
            const auto byte = static_cast<unsigned char>(c);
            auto it = nodes[node].children.find(byte);
            if (it == nodes[node].children.end()) {
                nodes.emplace_back();
                it = nodes[node].children.emplace(byte, nodes.size() - 1).first;
            }
            node = it->second;
        }
        nodes[node].value = static_cast<std::uint32_t>(replacements.size());
        replacements += replacement;
        replacements += '\0';
    }
    std::vector<std::uint32_t> units(1, 0);
    std::vector<bool> used(1, true);
    const auto grow = [&](std::size_t size) {
        if (units.size() < size) units.resize(size, 0), used.resize(size, false);
    };
    // Places the children (and value) of `node`, whose unit stands at `index`.
    const auto place = [&](auto&& self, std::size_t node, std::size_t index) -> void {
        const Node& n = nodes[node];
        std::size_t base = 1;
        for (;; ++base) {
            grow(base + 256);
            bool free = !(n.value && used[base]);
            for (const auto& [byte, child] : n.children) free = free && !used[base ^ byte];
            if (free) break;
        }
        const std::uint32_t offset = static_cast<std::uint32_t>(base ^ index);
        units[index] |= offset << 10 | (n.value ? 1u << 8 : 0u);
        if (n.value) units[base] = 1u << 31 | *n.value, used[base] = true;
        for (const auto& [byte, child] : n.children) units[base ^ byte] = byte, used[base ^ byte] = true;
        for (const auto& [byte, child] : n.children) self(self, child, base ^ byte);
    };
    place(place, 0, 0);
    return charsmap_of(units, replacements);
}

XLMRobertaTokenizer make_tokenizer(std::vector<std::string> vocabulary, std::vector<float> scores,
                                   const Bytes& charsmap = kNoCharsmap, std::int64_t unknown_id = 0) {
    return XLMRobertaTokenizer(std::move(vocabulary), std::move(scores), charsmap, unknown_id, "<s>", "</s>");
}

std::string error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const SubwordError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(XLMRobertaTokenizer, ConstructionChecksInOrder) {
    const std::vector<std::string> vocab = {"<unk>", "<s>", "</s>", kMark + "a"};
    const std::vector<float> scores = {0, 0, 0, -1};
    const std::vector<std::string> no_sep = {"<unk>", "<s>", kMark + "a"};
    const std::vector<std::string> no_specials = {"<unk>", kMark + "a"};
    Bytes huge_trie;  // a trie size whose 4 + T wraps around in 32 bits
    put_le32(huge_trie, 0xFFFFFFFCu);
    put_le32(huge_trie, 0);
    Bytes eight_of_ten;
    put_le32(eight_of_ten, 8);
    eight_of_ten.resize(10, 0);
    Bytes eight_of_twelve = eight_of_ten;
    eight_of_twelve.resize(12, 0);
    struct Case {
        const char* name;
        std::vector<std::string> vocabulary;
        std::vector<float> scores;
        Bytes charsmap;
        std::int64_t unknown_id;
        std::string message;  // empty: accepted
    };
    const std::string sizes = "XLM-R vocabulary and score arrays must be nonempty and equal";
    const std::string unknown = "XLM-R unknown id is out of range";
    const std::string truncated = "XLM-R precompiled charsmap is truncated";
    const std::string invalid = "XLM-R precompiled charsmap has invalid trie";
    const std::vector<Case> cases = {
        {"empty vocabulary, bad unknown id", {}, {}, {}, 5, sizes},
        {"more scores than pieces", vocab, {0, 0, 0, -1, -2}, {}, -1, sizes},
        {"negative unknown id before missing tokens", no_specials, {0, -1}, {}, -1, unknown},
        {"unknown id past the end", vocab, scores, kNoCharsmap, 4, unknown},
        {"cls named first", no_specials, {0, -1}, {}, 0, "XLM-R vocabulary is missing token: <s>"},
        {"then sep, before the charsmap", no_sep, {0, 0, -1}, {}, 0, "XLM-R vocabulary is missing token: </s>"},
        {"three bytes", vocab, scores, {0, 0, 0}, 0, truncated},
        {"trie size not a multiple of four", vocab, scores, {6, 0, 0, 0, 1, 2, 3, 4, 5, 6}, 0, invalid},
        {"trie past the end", vocab, scores, eight_of_ten, 0, invalid},
        {"trie size wrapping in 32 bits", vocab, scores, huge_trie, 0, invalid},
        {"empty trie", vocab, scores, kNoCharsmap, 3, ""},
        {"trie of two units, no replacements", vocab, scores, eight_of_twelve, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { make_tokenizer(c.vocabulary, c.scores, c.charsmap, c.unknown_id); }),
                  c.message.empty() ? "(no error)" : c.message);
    }
}

TEST(XLMRobertaTokenizer, RepeatedPieceKeepsItsFirstId) {
    const XLMRobertaTokenizer tokenizer =
        make_tokenizer({"<unk>", "<s>", "</s>", kMark + "a", "<s>", kMark + "a"}, {0, 0, 0, -5, 0, -1});
    EXPECT_EQ(tokenizer.tokenize("a"), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(tokenizer.encode({"a"}, true).input_ids, (std::vector<std::int64_t>{1, 3, 2}));
    EXPECT_EQ(tokenizer.vocabulary_size(), 6u);
    EXPECT_TRUE(XLMRobertaTokenizer::highway_enabled());
}

// Hand-assembled trie units. Offsets below 2^21 are stored as they are;
// bit 9 stores the field shifted left by 8.
constexpr std::uint32_t kLeaf = 1u << 8;
constexpr std::uint32_t kValue = 1u << 31;
constexpr std::uint32_t offset(std::uint32_t n) { return n << 10; }
constexpr std::uint32_t kOffset256 = 1u << 10 | 1u << 9;

// "A\0AB\0CD\0\0tail": values 0 "A", 2 "AB", 5 "CD", 8 "", 9 "tail" (no NUL
// before the end of the area); 13 is the area's length.
const std::string kReplacements{"A\0AB\0CD\0\0tail", 13};

std::vector<std::uint32_t> hand_assembled_units() {
    std::vector<std::uint32_t> units(400, 0);
    units[0] = 0;                                // root: base 0, so byte b goes to unit b
    units['a'] = 'a' | kLeaf | offset(1);        // value at 97 ^ 1 = 96
    units[96] = kValue | 0;                      // "A"
    units[96 ^ 'b'] = 'b' | kLeaf | offset(1);   // "ab" under "a", at 2; value at 3
    units[3] = kValue | 2;                       // "AB"
    units['c'] = 'c' | kOffset256;               // no leaf; base 99 ^ 256 = 355
    units[355 ^ 'd'] = 'd' | kLeaf | offset(1);  // "cd" at 263; value at 262
    units[262] = kValue | 5;                     // "CD"
    units['e'] = 'e' | kLeaf | offset(1024);     // value index 1125: past the units
    units['f'] = 'f' | kLeaf | offset(16);       // value at 118 ...
    units[118] = kValue | 13;                    // ... past the area
    units['h'] = 'h' | kLeaf | offset(32);       // value at 72
    units[72] = kValue | 9;                      // "tail"
    units['i'] = 'i' | kLeaf | offset(32);       // value at 73
    units[73] = kValue | 8;                      // ""
    return units;
}

TEST(XLMRobertaCharsmap, HandAssembledTrie) {
    const std::vector<std::uint32_t> units = hand_assembled_units();
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a", "A"},
        {"ab", "A"},  // the shortest matching prefix wins over the key "ab"
        {"abz", "A"},
        {"b", std::nullopt},  // unit 98 is empty
        {"c", std::nullopt},  // a node without leaf
        {"cd", "CD"},         // through an offset stored shifted by 8
        {"cdx", "CD"},
        {"ce", std::nullopt},               // lands on a value unit, whose label never matches
        {{"c\0d", 3}, std::nullopt},        // a NUL byte (unit 355 is empty, label 0)
        {"c\xFF", std::nullopt},            // 355 ^ 0xFF = 412: past the units
        {"e", std::nullopt},                // value index past the units
        {"f", std::nullopt},                // value past the replacement area
        {"v", std::nullopt},                // unit 118 is a value unit
        {"h", "tail"},                      // the last string runs to the end of the area
        {"i", ""},                          // an empty replacement is a match
        {"", std::nullopt},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        const std::optional<std::string_view> got = charsmap_lookup(units, kReplacements, key);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(std::string(*got), *expected);
        }
    }
    EXPECT_FALSE(charsmap_lookup({}, kReplacements, "a"));

    // The same units read from charsmap bytes, one code point at a time.
    const XLMRobertaTokenizer tokenizer =
        make_tokenizer({"<unk>", "<s>", "</s>"}, {0, 0, 0}, charsmap_of(units, kReplacements));
    EXPECT_EQ(XLMRobertaAccess::impl(tokenizer).normalize("xabhicd"), "xAbtailcd");
}

TEST(XLMRobertaNormalize, LooksUpShortClustersWholeAndLongOnesByCodePoint) {
    const Bytes charsmap = build_charsmap({
        {"e", "E"},
        {"\xCC\x81", ""},  // U+0301 combining acute: deleted
        {"\r", "R"},
        {"\xEF\xAC\x81", "fi"},  // U+FB01 ligature
        {"\xE2\x80\x8B", " "},   // U+200B zero-width space
        {"\xE2\x80\x8D", "Z"},   // U+200D zero-width joiner
    });
    const XLMRobertaTokenizer tokenizer = make_tokenizer({"<unk>", "<s>", "</s>"}, {0, 0, 0}, charsmap);
    const auto& impl = XLMRobertaAccess::impl(tokenizer);
    const std::string acute = "\xCC\x81", circumflex = "\xCC\x82", tilde = "\xCC\x83";
    const std::string harpoon = "\xE2\x83\x90";  // U+20D0, a three-byte mark
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"e" + acute, "E"},                                      // 3 bytes whole: the accent goes with 'e'
        {"a" + acute, "a"},                                      // no key for the cluster: by code point
        {"e" + acute + circumflex, "E"},                         // 5 bytes: still whole
        {"e" + acute + harpoon, "E" + harpoon},                  // 6 bytes: by code point
        {"e" + acute + circumflex + tilde, "E" + circumflex + tilde},  // 7 bytes
        {"\xEF\xAC\x81" + acute, "fi"},                          // ligature with accent: 5 bytes whole
        {"x\r\ny", "xRy"},                                       // CR LF is one cluster
        {"\n\r", "\nR"},
        {"e\xE2\x80\x8Dxy", "EZy"},              // anything joins after U+200D, which starts a cluster
        {"\xE2\x80\x8D\xE2\x80\x8Dx", "ZZx"},     // 7 bytes: by code point
        {"e\xEF\xB8\x8F", "E"},                    // U+FE0F joins
        {acute + "e", "E"},                        // a mark at the start is a cluster of its own
        {"a\xE2\x80\x8B" "b", "a b"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(impl.normalize(text), expected) << text;
}

// The pieces of `ids`, for readable expectations.
std::vector<std::string> pieces_of(const XLMRobertaTokenizer& tokenizer, const std::vector<std::int64_t>& ids) {
    std::vector<std::string> pieces;
    for (const std::int64_t id : ids) pieces.push_back(XLMRobertaAccess::impl(tokenizer).vocabulary.at(id));
    return pieces;
}

TEST(XLMRobertaTokenizer, SplitsNormalisedTextAtSpacesAndMarksEachRun) {
    const Bytes charsmap = build_charsmap({{"\xE2\x80\x8B", " "}, {"x", "\xC3"}, {"y", "ab\xFF"}});
    XLMRobertaTokenizer tokenizer =
        make_tokenizer({"<unk>", "<s>", "</s>", kMark + "Hello", kMark + "world", kMark, "Hello"},
                       {0, 0, 0, -1, -1, -2, -1}, charsmap);
    const std::vector<std::string> hello_world = {kMark + "Hello", kMark + "world"};
    for (const std::string text : {"Hello world", "  Hello \t\nworld ", "Hello\xE3\x80\x80world",
                                   "Hello\xC2\x85world", "Hello\xE2\x80\xA8world", "Hello\xE2\x80\x8Bworld"}) {
        EXPECT_EQ(pieces_of(tokenizer, tokenizer.tokenize(text)), hello_world) << text;
    }
    // U+200C is no space: the run stays whole.
    EXPECT_EQ(pieces_of(tokenizer, tokenizer.tokenize("Hello\xE2\x80\x8CHello")),
              (std::vector<std::string>{kMark + "Hello", "<unk>", "Hello"}));
    EXPECT_TRUE(tokenizer.tokenize(" \xE2\x80\x8B\t").empty());

    const auto encoding = tokenizer.encode({"Hello world", "  ", "", "Hello"}, true);
    EXPECT_EQ(encoding.input_ids, (std::vector<std::int64_t>{1, 3, 4, 3, 2}));
    EXPECT_EQ(encoding.word_ids, (std::vector<std::int64_t>{-1, 0, 0, 3, -1}));
    EXPECT_EQ(encoding.attention_mask, (std::vector<std::int64_t>(5, 1)));
    const auto specials_only = tokenizer.encode({"  "}, true);
    EXPECT_EQ(specials_only.input_ids, (std::vector<std::int64_t>{1, 2}));

    // tokenize and encode of one word share a cache entry.
    XLMRobertaTokenizer fresh = make_tokenizer({"<unk>", "<s>", "</s>", kMark + "a"}, {0, 0, 0, -1});
    EXPECT_EQ(fresh.cache_size(), 0u);
    EXPECT_EQ(fresh.tokenize("a"), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(fresh.encode({"a", "a"}, false).input_ids, (std::vector<std::int64_t>{3, 3}));
    EXPECT_EQ(fresh.cache_size(), 1u);

    // Invalid UTF-8 in the caller's text counts its bytes; in a replacement,
    // those of the normalised text. Nothing is cached.
    XLMRobertaTokenizer moved = std::move(tokenizer);
    const std::size_t cached = moved.cache_size();
    EXPECT_EQ(error_of([&] { moved.tokenize("Hello\xC3"); }), "invalid UTF-8 sequence at byte offset 5");
    EXPECT_EQ(error_of([&] { moved.tokenize("yx"); }), "invalid UTF-8 sequence at byte offset 2");
    EXPECT_EQ(error_of([&] { moved.encode({"ok", "Hello x"}, true); }), "invalid UTF-8 sequence at byte offset 6");
    EXPECT_EQ(moved.cache_size(), cached + 1);  // "ok" only
}

TEST(XLMRobertaTokenizer, PieceTrieHoldsExactlyTheVocabulary) {
    // Many pieces over a small alphabet (one-, two- and three-byte letters),
    // so nodes of every fan-out share the double array.
    const char* const letters[] = {"a", "e", "n", "t", "s", "\xC3\xA9", "\xD0\xB6", "\xE7\x9A\x84", "\xE2\x96\x81"};
    std::uint64_t state = 12345;
    const auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
    const auto random_piece = [&] {
        std::string piece;
        for (std::uint64_t n = 1 + next() % 8; n > 0; --n) piece += letters[std::min(next() % 9, next() % 9)];
        return piece;
    };
    std::vector<std::string> vocabulary = {"<unk>", "<s>", "</s>"};
    for (int i = 0; i < 20000; ++i) vocabulary.push_back(random_piece());
    const XLMRobertaTokenizer tokenizer =
        make_tokenizer(vocabulary, std::vector<float>(vocabulary.size(), -1.0f));
    const auto& impl = XLMRobertaAccess::impl(tokenizer);
    const auto find = [&](const std::string& text) {
        std::uint32_t node = 0;
        for (const char c : text) {
            node = impl.piece_trie.child(node, static_cast<unsigned char>(c));
            if (node == lintara::detail::PieceTrie::kNoNode) return lintara::detail::PieceTrie::kNoPiece;
        }
        return impl.piece_trie.piece(node);
    };
    for (const std::string& piece : vocabulary) ASSERT_EQ(find(piece), impl.piece_map.at(piece)) << piece;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = random_piece() + random_piece();
        const auto it = impl.piece_map.find(text);
        ASSERT_EQ(find(text), it == impl.piece_map.end() ? lintara::detail::PieceTrie::kNoPiece : it->second) << text;
    }
}

struct SegmentCase {
    const char* name;
    std::vector<std::pair<std::string, float>> pieces;  // after "<unk>", "<s>", "</s>"
    float unknown_score;
    std::string text;
    std::vector<std::string> expected;
};

TEST(XLMRobertaSegment, ViterbiInFloat) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string m = kMark;
    std::vector<std::pair<std::string, float>> letters = {{m, -1}, {"ll", -1.5f}};
    for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(std::string(1, c), -1);
    const std::vector<SegmentCase> cases = {
        {"on a tie the longest last piece wins", {{m + "ab", -2}, {m + "a", -1}, {"b", -1}}, -10, "ab", {m + "ab"}},
        {"on a tie the first to reach the end wins",
         {{m, -1}, {"ab", -1}, {m + "a", -1}, {"b", -1}}, -10, "ab", {m, "ab"}},
        // -0.75 + -(0.25 - 2^-26) is -1 + 2^-26, which rounds to -1 in float:
        // a tie with the path that reached the end first. Summed in double,
        // the later path would win.
        {"sums are float",
         {{m + "a", -0.5f}, {"bc", -0.5f}, {m + "ab", -0.75f}, {"c", -(0.25f - 0x1p-26f)}}, -10, "abc",
         {m + "a", "bc"}},
        {"a NaN piece never wins", {{m + "ab", nan}, {m + "a", -1}, {"b", -1}}, -10, "ab", {m + "a", "b"}},
        {"a piece of -inf never wins", {{m + "ab", -inf}, {m + "a", -1}, {"b", -1}}, -10, "ab", {m + "a", "b"}},
        {"no finite path: the unknown id alone", {{m + "a", -inf}}, -inf, "a", {"<unk>"}},
        {"an infinite start is skipped", {{m + "a", inf}, {"b", -1}}, -10, "ab", {"<unk>"}},
        {"one unknown per code point no piece starts at",
         {{m + "a", -1}, {"b", -1}}, -3, "a\xE2\x98\x83\xE2\x98\x83" "b", {m + "a", "<unk>", "<unk>", "b"}},
        {"no unknown where a piece starts, however costly",
         {{m + "a", -1}, {"xb", -100}, {"b", -1}}, 0, "axb", {m + "a", "xb"}},
        {"a piece that starts there but does not fit is no start",
         {{m + "a", -1}, {"xz", -100}, {"b", -1}}, 0, "axb", {m + "a", "<unk>", "b"}},
        {"the unknown piece scores its own score (0)",
         {{m + "ax", -3}, {m + "a", -1}, {"b", -1}}, 0, "axb", {m + "a", "<unk>", "b"}},
        {"the unknown piece scores its own score (-5)",
         {{m + "ax", -3}, {m + "a", -1}, {"b", -1}}, -5, "axb", {m + "ax", "b"}},
        {"the mark alone may be unknown", {{"a", -1}}, -1, "a", {"<unk>", "a"}},
        {"a piece ending inside a code point is no candidate",
         {{m + "\xC3", 5}, {"\xA9", 5}}, -1, "\xC3\xA9", {"<unk>", "<unk>"}},
        {"many pieces from one place", letters, -10, "hello", {m, "h", "e", "ll", "o"}},
        {"special pieces are candidates",
         {{m, -1}, {"<", -1}, {"s", -1}, {">", -1}, {"x", -1}}, -10, "<s>x", {m, "<s>", "x"}},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> vocabulary = {"<unk>", "<s>", "</s>"};
        std::vector<float> scores = {c.unknown_score, 0, 0};
        for (const auto& [piece, score] : c.pieces) vocabulary.push_back(piece), scores.push_back(score);
        const XLMRobertaTokenizer tokenizer = make_tokenizer(vocabulary, scores);
        EXPECT_EQ(pieces_of(tokenizer, tokenizer.tokenize(c.text)), c.expected);
        EXPECT_EQ(XLMRobertaAccess::impl(tokenizer).segment(m + c.text), tokenizer.tokenize(c.text));
    }
}

}  // namespace
