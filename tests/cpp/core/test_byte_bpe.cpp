// The byte-level BPE tokenizer: construction checks, the pre-tokenizer, ranked
// merges against a plain reference, and agreement with the `tokenizers`
// package's byte-level BPE trained on UD text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encoders/subword/byte_bpe_internal.hpp"
#include "encoders/subword/unicode_tables.hpp"
#include "lintara/byte_bpe.hpp"
#include "lintara/json.hpp"
#include "lintara/unicode.hpp"
#include "tests/cpp/bundle_writer.hpp"

namespace {

using lintara::ByteBPETokenizer;
using lintara::SubwordError;
using lintara::detail::ByteBPETokenizerAccess;
using Merges = std::vector<std::pair<std::string, std::string>>;

// The order fixes the ids: "<unk>" is 0, "<s>" is 1 and "</s>" is 2, so byte b lands at id 3 + b
// in every vocabulary built below, and the tests rely on that.
const std::vector<std::string> kSpecialTokens = {"<unk>", "<s>", "</s>"};

// Returns the UTF-8 spelling of the one character that `byte_level_character` assigns to the byte;
// for 0x20 that is U+0120, the same text the construction test calls `space`.
std::string byte_token(unsigned char byte) {
    std::string token;
    lintara::append_utf8(lintara::detail::byte_level_character(byte), token);
    return token;
}

// A text in the byte-level vocabulary's spelling: each byte as its character.
std::string byte_level(std::string_view text) {
    std::string out;
    // Each byte is mapped separately, so a multi-byte code point becomes several byte characters;
    // for example, "A " gives "A" followed by U+0120.
    for (unsigned char byte : text) out += byte_token(byte);
    return out;
}

// The special tokens, then the 256 byte characters.
std::vector<std::string> base_vocabulary() {
    // Ids 0 to 2 are the specials and id 3 + b is byte b, 259 entries in all.
    std::vector<std::string> vocabulary = kSpecialTokens;
    for (unsigned byte = 0; byte < 256; ++byte) {
        vocabulary.push_back(byte_token(static_cast<unsigned char>(byte)));
    }
    return vocabulary;
}

// A tokenizer over the base vocabulary and `merges`, both written as plain
// text; the joined text of every rule is added to the vocabulary.
struct Fixture {
    // `plain` is declared before `tokenizer`, so it is constructed first and `build` can fill it
    // while initialising `tokenizer`; swapping the two declarations would make `build` write to an
    // unconstructed vector.
    explicit Fixture(const Merges& plain_merges, bool add_prefix_space = false)
        : plain(), tokenizer(build(plain_merges, add_prefix_space)) {}

    // The plain texts of the ids of `text`.
    std::vector<std::string> pieces(const std::string& text) const {
        std::vector<std::string> out;
        // Every id must fall inside `plain`; `at` throws for an id beyond it rather than reading
        // past the end.
        for (std::int64_t id : tokenizer.tokenize(text)) {
            out.push_back(plain.at(static_cast<std::size_t>(id)));
        }
        return out;
    }

    // Builds `plain` and the real vocabulary in step so that each id names the same text in both,
    // then returns the tokenizer. For example, with rules {{"a", "b"}}, "ab" becomes id 259, the
    // last one, which is how the encode test finds it.
    ByteBPETokenizer build(const Merges& plain_merges, bool add_prefix_space) {
        plain = kSpecialTokens;
        // One-character strings in byte order keep byte b at index 3 + b, which matches
        // `base_vocabulary`.
        for (unsigned byte = 0; byte < 256; ++byte) plain.emplace_back(1, static_cast<char>(byte));
        Merges merges;
        for (const auto& [left, right] : plain_merges) {
            // A joined text is added only once, so a repeated rule, or two rules that spell the
            // same text, share one id, just as the tokenizer itself does.
            if (std::find(plain.begin(), plain.end(), left + right) == plain.end()) {
                plain.push_back(left + right);
            }
            // Rules are handed to the tokenizer in byte-level spelling, while `plain` keeps the
            // readable text for comparisons.
            merges.emplace_back(byte_level(left), byte_level(right));
        }
        std::vector<std::string> vocabulary = kSpecialTokens;
        // Specials are kept as written; only the entries from index 3 onward are converted to
        // byte-level spelling.
        for (std::size_t i = kSpecialTokens.size(); i < plain.size(); ++i) {
            vocabulary.push_back(byte_level(plain[i]));
        }
        return ByteBPETokenizer(vocabulary, merges, "<unk>", "<s>", "</s>", add_prefix_space);
    }

    std::vector<std::string> plain;  // the vocabulary in plain text, by id (built first)
    ByteBPETokenizer tokenizer;
};

// Constructs a throwaway tokenizer and returns the text of the first `SubwordError` it throws. Any
// other exception type passes through to the test.
std::string error_of(const std::vector<std::string>& vocabulary, const Merges& merges) {
    try {
        ByteBPETokenizer(vocabulary, merges, "<unk>", "<s>", "</s>", false);
    } catch (const SubwordError& error) {
        return error.what();
    }
    return "no error";
}

TEST(ByteBPE, ByteCharactersFollowTheByteLevelMapping) {
    // Printable bytes keep their own code point. The other bytes are numbered upward from U+0100
    // in byte order: 0x00 gives U+0100, 0x20 gives U+0120, 0x7F follows at U+0121, 0xA0 gives
    // U+0142 and 0xAD gives U+0143.
    const std::pair<unsigned char, char32_t> cases[] = {
        {0x00, 0x100}, {0x0A, 0x10A}, {0x20, 0x120}, {0x21, 0x21},  {0x41, 0x41},
        {0x7E, 0x7E},  {0x7F, 0x121}, {0xA0, 0x142}, {0xA1, 0xA1}, {0xAC, 0xAC},
        {0xAD, 0x143}, {0xAE, 0xAE},  {0xFF, 0xFF},
    };
    for (const auto& [byte, character] : cases) {
        // `int(byte)` prints the failing byte as a number instead of as a raw character.
        EXPECT_EQ(lintara::detail::byte_level_character(byte), character) << int(byte);
    }
}

// Each case breaks the input in more than one way, and the expected message is the one that has to
// win. Together the cases pin the order of the checks: emptiness, then duplicates, then "<unk>",
// "<s>" and "</s>", then the 256 bytes in byte order, then each rule's left, right and joined
// text, rule by rule.
TEST(ByteBPE, ConstructionChecksInOrder) {
    const std::string space = "\u0120";
    // `std::erase` removes every copy of each token, so a dropped token is really absent.
    auto without = [](std::vector<std::string> vocabulary, const std::vector<std::string>& drop) {
        for (const std::string& token : drop) std::erase(vocabulary, token);
        return vocabulary;
    };
    // Appending without a check is how the duplicate case gets its second "a".
    auto with = [](std::vector<std::string> vocabulary, const std::vector<std::string>& add) {
        vocabulary.insert(vocabulary.end(), add.begin(), add.end());
        return vocabulary;
    };
    const std::vector<std::string> base = base_vocabulary();
    const std::string missing = "byte-level BPE vocabulary is missing token: ";
    struct Case {
        const char* what;
        std::vector<std::string> vocabulary;
        Merges merges;
        std::string message;
    };
    // As an example, "bytes in byte order" drops "A" (byte 0x41) and U+0100 (byte 0x00). The error
    // names U+0100, because byte 0 is checked before byte 0x41.
    const Case cases[] = {
        {"empty", {}, {{"a", "b"}}, "byte-level BPE vocabulary cannot be empty"},
        {"duplicate before missing specials", without(with(base, {"a"}), {"<unk>", "<s>"}), {},
         "byte-level BPE vocabulary contains a duplicate token"},
        {"unknown before cls", without(base, {"<unk>", "<s>"}), {}, missing + "<unk>"},
        {"cls before sep", without(base, {"<s>", "</s>"}), {}, missing + "<s>"},
        {"sep", without(base, {"</s>"}), {}, missing + "</s>"},
        {"specials before bytes", without(base, {"</s>", space}), {}, missing + "</s>"},
        {"the space byte", without(base, {space}), {{"x", "y"}}, missing + space},
        {"bytes in byte order", without(base, {"A", "\u0100"}), {}, missing + "\u0100"},
        {"a rule's left text", base, {{"xy", "zw"}}, missing + "xy"},
        {"then its right text", base, {{"x", "zw"}}, missing + "zw"},
        {"then its joined text", base, {{"x", "y"}}, missing + "xy"},
        {"rules in order", with(base, {"xy"}), {{"x", "y"}, {"q", "r"}, {"nope", "y"}}, missing + "qr"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.vocabulary, c.merges), c.message) << c.what;

    // A repeated rule is accepted and adds no entry, so the size is 259 base tokens plus "xy",
    // which is 260.
    const ByteBPETokenizer tokenizer(with(base, {"xy"}), {{"x", "y"}, {"x", "y"}}, "<unk>", "<s>", "</s>",
                                     false);
    EXPECT_EQ(tokenizer.vocabulary_size(), base.size() + 1);
}

TEST(ByteBPE, PreTokenizerCutsRunsContractionsAndOneJoiningSpace) {
    const Fixture fixture({});
    // The access helper exposes the internal implementation so that `pretokenize` and `merge` can
    // be tested without going through `tokenize`.
    const ByteBPETokenizer::Impl& impl = ByteBPETokenizerAccess::impl(fixture.tokenizer);
    const auto cut = [&](const std::string& text) {
        std::vector<std::string> pieces;
        // `pretokenize` yields byte ranges of `text`, half-open from `begin` to `end`; each range
        // is turned back into its substring for comparison.
        for (const auto& range : impl.pretokenize(text)) {
            pieces.push_back(text.substr(range.begin, range.end - range.begin));
        }
        return pieces;
    };
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Hello world", {"Hello", " world"}},
        // Contractions: lower case only, and only when the suffix fits.
        {"don't", {"don", "'t"}},
        {"DON'T", {"DON", "'", "T"}},
        {"we'll they're I'm it's I've he'd",
         {"we", "'ll", " they", "'re", " I", "'m", " it", "'s", " I", "'ve", " he", "'d"}},
        {"rock'n'roll", {"rock", "'", "n", "'", "roll"}},
        {"''s", {"''", "s"}},
        {"x'", {"x", "'"}},
        {"x'l", {"x", "'", "l"}},
        {" 's", {" '", "s"}},
        // A whitespace run is taken whole; one U+0020 joins a following run.
        {"a b", {"a", " b"}},
        {"a  b", {"a", "  ", "b"}},
        {"a\n b", {"a", "\n ", "b"}},
        {"a\tb", {"a", "\t", "b"}},
        {"a \n", {"a", " \n"}},
        {"a ", {"a", " "}},
        {"\u00a0x", {"\u00a0", "x"}},
        {"x !?", {"x", " !?"}},
        // Digits, letters and other symbols each make their own runs.
        {"3.14", {"3", ".", "14"}},
        {"abc123 42", {"abc", "123", " 42"}},
        {"\u03a9\u00b2\u2163", {"\u03a9", "\u00b2\u2163"}},
        {"\u65e5\u672c\u8a9e!", {"\u65e5\u672c\u8a9e", "!"}},
        // A letter keeps its combining mark.
        {"cafe\u0301 ok", {"cafe\u0301", " ok"}},
        {"\u0301x", {"\u0301x"}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cut(text), expected) << text;
}

// Each case builds a fresh tokenizer whose only rules are the listed ones, and reads the result
// back as plain text.
TEST(ByteBPE, MergesByRankAllOccurrencesOfTheBestPairInOnePass) {
    struct Case {
        const char* what;
        Merges merges;
        std::string text;
        std::vector<std::string> pieces;
    };
    // Trace for "rank decides": in "abc", (b, c) has rank 0 and (a, b) has rank 1, so "bc" is
    // formed first, which leaves "a" with no rule to join it. For the repeated pair, (a, b) keeps
    // rank 0, so "ab" forms and (ab, c) has no rule.
    const Case cases[] = {
        {"both occurrences in one pass", {{"a", "a"}}, "aaaa", {"aa", "aa"}},
        {"left to right, not overlapping", {{"a", "a"}}, "aaa", {"aa", "a"}},
        {"merged ids merge further", {{"a", "a"}, {"aa", "aa"}}, "aaaa", {"aaaa"}},
        {"rank decides, not position", {{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
        {"a repeated pair keeps its first rank", {{"a", "b"}, {"b", "c"}, {"a", "b"}}, "abc", {"ab", "c"}},
        // (ab, a) ranks before (a, b), but the pass of (a, b) ends first.
        {"a pass finishes before a better new pair", {{"ab", "a"}, {"a", "b"}}, "abab", {"ab", "ab"}},
        {"no rule applies", {{"x", "y"}}, "yx", {"y", "x"}},
        {"per pre-token", {{"a", "a"}, {" ", "a"}}, "aa aa", {"aa", " ", "aa"}},
        {"bytes of a code point", {{"\xc3", "\xa9"}}, "\xc3\xa9t\xc3\xa9", {"\xc3\xa9", "t", "\xc3\xa9"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Fixture(c.merges).pieces(c.text), c.pieces) << c.what;
}

// With the prefix flag set, a space is added only when the text does not already start with
// whitespace. This holds for a tab and for the ideographic space U+3000, whose three bytes then
// stay apart because no rule merges them.
TEST(ByteBPE, PrefixSpaceOnlyBeforeNonSpace) {
    const Fixture prefixed({{" ", "H"}, {" ", "w"}}, true);
    EXPECT_EQ(prefixed.pieces("Hello world"),
              (std::vector<std::string>{" H", "e", "l", "l", "o", " w", "o", "r", "l", "d"}));
    EXPECT_EQ(prefixed.pieces(" Hi"), (std::vector<std::string>{" H", "i"}));
    EXPECT_EQ(prefixed.pieces("\tHi"), (std::vector<std::string>{"\t", "H", "i"}));
    EXPECT_EQ(prefixed.pieces("\u3000x"), (std::vector<std::string>{"\xe3", "\x80", "\x80", "x"}));
    EXPECT_TRUE(prefixed.tokenizer.tokenize("").empty());
    const Fixture plain({{" ", "H"}, {" ", "w"}}, false);
    EXPECT_EQ(plain.pieces("Hi"), (std::vector<std::string>{"H", "i"}));
}

TEST(ByteBPE, EncodeLaysOutWordsAndCachesTexts) {
    const Fixture fixture({{"a", "b"}}, true);
    const ByteBPETokenizer& tokenizer = fixture.tokenizer;
    // The id of byte 0x20 is 3 + 0x20 = 35, from the layout of `Fixture::build`.
    const auto space = static_cast<std::int64_t>(3 + 0x20);
    const auto ab = static_cast<std::int64_t>(fixture.plain.size() - 1);
    // Each word gets its own leading space, and an empty word yields no ids, so word index 1 never
    // shows up in `word_ids`. The specials carry word id -1.
    const auto encoding = tokenizer.encode({"ab", "", "b"}, true);
    EXPECT_EQ(encoding.input_ids, (std::vector<std::int64_t>{1, space, ab, space, 3 + 'b', 2}));
    EXPECT_EQ(encoding.word_ids, (std::vector<std::int64_t>{-1, 0, 0, 2, 2, -1}));
    EXPECT_EQ(encoding.attention_mask, std::vector<std::int64_t>(6, 1));
    EXPECT_EQ(tokenizer.encode({""}, true).input_ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(tokenizer.encode({"ab"}, false).input_ids, (std::vector<std::int64_t>{space, ab}));
    // The cache is keyed by word text. "ab" and "" are encoded again in later calls but add no
    // entries.
    EXPECT_EQ(tokenizer.cache_size(), 3u);  // "ab", "" and "b", each once
    EXPECT_TRUE(ByteBPETokenizer::highway_enabled());
}

TEST(ByteBPE, InvalidUtf8IsReportedAtTheCallersOffset) {
    // Offsets count from the start of the failing word, not from the start of the input ("ok"
    // comes before it). The cases cover a lone 0xFF, a truncated two-byte sequence, a truncated
    // three-byte sequence, a lead byte followed by 0x28 (which is not a continuation byte), and an
    // encoded surrogate, which UTF-8 forbids.
    const std::pair<std::string, std::string> cases[] = {
        {"ab\xff", "invalid UTF-8 sequence at byte offset 2"},
        {"\xc3", "invalid UTF-8 sequence at byte offset 0"},
        {"x\xe2\x82", "invalid UTF-8 sequence at byte offset 1"},
        {"\xe2\x28\xa1", "invalid UTF-8 sequence at byte offset 1"},
        {"\xed\xa0\x80", "invalid UTF-8 sequence at byte offset 0"},
    };
    // The same offsets are expected with a prefix space, so the added space must not shift the
    // reported position.
    for (bool prefix : {false, true}) {
        const Fixture fixture({}, prefix);
        for (const auto& [text, message] : cases) {
            try {
                fixture.tokenizer.encode({"ok", text}, true);
                ADD_FAILURE() << "no error for " << text;
            } catch (const SubwordError& error) {
                EXPECT_EQ(error.what(), message) << prefix;
            }
        }
        // Words that fail to decode are not cached; a fresh fixture per flag keeps the count at
        // the single "ok".
        EXPECT_EQ(fixture.tokenizer.cache_size(), 1u);  // only "ok"
    }
}

TEST(ByteBPE, ThreadsSharingOneTokenizerGetTheSameIds) {
    const Merges merges = {{"a", "b"}, {"ab", "c"}, {" ", "abc"}, {"c", "c"}, {"b", "a"}};
    std::vector<std::string> texts;
    // A fixed seed makes the 400 texts, each 0 to 11 characters long, the same on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
        std::string text;
        for (std::size_t k = 0, n = random() % 12; k < n; ++k) text.push_back("abc \n"[random() % 5]);
        texts.push_back(text);
    }
    const Fixture reference(merges, true);
    std::vector<std::vector<std::int64_t>> expected;
    // The expected ids come from a second tokenizer used from one thread only.
    for (const std::string& text : texts) expected.push_back(reference.tokenizer.tokenize(text));

    const Fixture shared(merges, true);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Each thread walks the texts with its own stride and offset, so threads hit
                    // the same words at different moments. Thread 0, with stride 1, visits every
                    // text.
                    const std::size_t k = (i * (t + 1) + round) % texts.size();
                    // Each thread writes only its own slot in `mismatches`, so the counter itself
                    // is never written by two threads.
                    mismatches[t] += shared.tokenizer.encode({texts[k]}, false).input_ids != expected[k];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    // Equal cache sizes show that concurrent misses on the same text still leave one entry per
    // distinct text.
    EXPECT_EQ(shared.tokenizer.cache_size(), reference.tokenizer.cache_size());
}

// The merge step as plainly stated: find the lowest-ranked pair present, then
// merge each of its non-overlapping occurrences from left to right; repeat.
// Works on texts, with the rank of the first occurrence of a rule.
using Ranks = std::map<std::pair<std::string, std::string>, std::size_t>;

// Each iteration scans all adjacent pairs for the lowest rank, then rebuilds the sequence, merging
// that pair's non-overlapping occurrences from the left. It stops when no pair has a rank or only
// one symbol is left. For example, ["a", "a", "a"] with (a, a) becomes ["aa", "a"].
std::vector<std::string> reference_merge(std::vector<std::string> symbols, const Ranks& ranks) {
    while (symbols.size() >= 2) {
        const std::pair<std::string, std::string>* best = nullptr;
        std::size_t best_rank = 0;
        for (std::size_t k = 1; k < symbols.size(); ++k) {
            const auto it = ranks.find({symbols[k - 1], symbols[k]});
            if (it != ranks.end() && (best == nullptr || it->second < best_rank)) {
                // `best` points at a key inside `ranks`, which is never modified here, so the
                // pointer stays valid through the rebuild.
                best = &it->first;
                best_rank = it->second;
            }
        }
        if (best == nullptr) break;
        std::vector<std::string> next;
        for (std::size_t k = 0; k < symbols.size(); ++k) {
            if (k + 1 < symbols.size() && symbols[k] == best->first && symbols[k + 1] == best->second) {
                next.push_back(symbols[k] + symbols[k + 1]);
                ++k;
            } else {
                next.push_back(symbols[k]);
            }
        }
        symbols = std::move(next);
    }
    return symbols;
}

TEST(ByteBPE, HeapMergeEqualsThePlainMergeOnRandomRules) {
    std::mt19937 random(20261214);
    // Returns a uniform value from 0 to n - 1; n must be positive.
    const auto below = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const std::string alphabet = "abc";
    std::size_t compared = 0, merged_pieces = 0;
    for (int round = 0; round < 150; ++round) {
        // Rules over texts built from the alphabet, in a shuffled order (so a
        // pair may rank before the rules that make its parts) with repeats.
        std::vector<std::string> made = {"a", "b", "c"};
        Merges merges;
        const std::size_t rule_count = 1 + below(25);
        for (std::size_t r = 0; r < rule_count; ++r) {
            const std::string left = made[below(made.size())], right = made[below(made.size())];
            // Rules whose joined text would exceed 8 characters are skipped, which keeps the
            // vocabulary small.
            if (left.size() + right.size() > 8) continue;
            merges.emplace_back(left, right);
            if (std::find(made.begin(), made.end(), left + right) == made.end()) made.push_back(left + right);
        }
        std::shuffle(merges.begin(), merges.end(), random);
        // Up to two copies of existing rules are inserted at random positions, so repeats can rank
        // before or after their first occurrence.
        for (std::size_t r = 0, repeats = below(3); r < repeats && !merges.empty(); ++r) {
            const auto repeated = merges[below(merges.size())];
            merges.insert(merges.begin() + static_cast<std::ptrdiff_t>(below(merges.size() + 1)), repeated);
        }
        Ranks ranks;
        // `emplace` does not overwrite an existing key, so a repeated rule keeps the rank of its
        // first occurrence, which is the rule the tokenizer follows.
        for (std::size_t r = 0; r < merges.size(); ++r) ranks.emplace(merges[r], r);

        const Fixture fixture(merges);
        const ByteBPETokenizer::Impl& impl = ByteBPETokenizerAccess::impl(fixture.tokenizer);
        for (int sample = 0; sample < 40; ++sample) {
            // 38 samples are short, 0 to 29 characters, and the last two are 300 to 599 long, so
            // long merge chains get exercised too.
            const std::size_t length = sample < 38 ? below(30) : 300 + below(300);
            std::string text;
            for (std::size_t k = 0; k < length; ++k) text.push_back(alphabet[below(alphabet.size())]);
            std::vector<std::int64_t> ids;
            // `merge` is called on the whole text directly. The text holds only "a", "b" and "c",
            // so it is a single letter run anyway.
            impl.merge(text, ids);
            std::vector<std::string> got;
            for (std::int64_t id : ids) got.push_back(fixture.plain.at(static_cast<std::size_t>(id)));
            const std::vector<std::string> expected = reference_merge(lintara::split_characters(text), ranks);
            ASSERT_EQ(got, expected) << "round " << round << " text " << text;
            ++compared;
            // A sample counts as merged when it ended with fewer pieces than characters. Requiring
            // this for more than half the samples shows that the random rules actually fired.
            merged_pieces += expected.size() < text.size();
        }
    }
    EXPECT_EQ(compared, 150u * 40u);
    EXPECT_GT(merged_pieces, compared / 2);  // the rules did apply
}

// --- The `tokenizers` package's byte-level BPE as a peer ---------------------

// Where this tokenizer deliberately differs from the peer: the text, the
// pre-tokens each side cuts it into, and why.
struct Difference {
    std::string text;
    std::vector<std::string> ours;
    std::vector<std::string> peer;
    const char* reason;
};

const std::vector<Difference>& differences() {
    // A function-local static builds the list once, on first use.
    static const std::vector<Difference> list = {
        {"a  b", {"a", "  ", "b"}, {"a", " ", " b"},
         "a whitespace run is one pre-token; the peer leaves its last space to join the word"},
        {"so   it", {"so", "   ", "it"}, {"so", "  ", " it"}, "the same, over three spaces"},
        {"a\n b", {"a", "\n ", "b"}, {"a", "\n", " b"}, "the same, over a line feed and a space"},
        {"cafe\u0301", {"cafe\u0301"}, {"cafe", "\u0301"},
         "combining marks count as letters; the peer's letter class has no marks"},
        {"e\u0301te\u0301", {"e\u0301te\u0301"}, {"e", "\u0301", "te", "\u0301"}, "the same, twice"},
    };
    return list;
}

// A text this tokenizer and the peer cut differently: a run of two or more
// whitespace code points, or a combining mark.
bool differs_from_peer(const std::string& text) {
    namespace tables = lintara::detail::subword;
    bool previous_space = false;
    for (const lintara::CodePointSpan& span : lintara::decode_utf8_spans(text)) {
        const bool space = lintara::detail::in_ranges(tables::kWhitespaceRanges, span.code_point);
        const bool mark = lintara::detail::in_ranges(tables::kMarkRanges, span.code_point);
        if ((space && previous_space) || mark) return true;
        previous_space = space;
    }
    return false;
}

// A JSON string literal of a UTF-8 text.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    // The cast to unsigned char keeps bytes 0x80 and above, which would be negative as a plain
    // char, out of the control-character branch. Multi-byte UTF-8 therefore passes through
    // unchanged.
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::vector<std::int64_t> integers(const lintara::detail::JsonValue& value) {
    std::vector<std::int64_t> out;
    for (const auto& item : value.as_array()) out.push_back(item.as_integer());
    return out;
}

std::vector<std::int64_t> concatenated(const std::vector<std::vector<std::int64_t>>& parts) {
    std::vector<std::int64_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(ByteBPE, AgreesWithTheTokenizersPackageOnHeldApartUDSentences) {
    const lintara::testing::TempDir scratch;
    std::set<std::string> probe_texts;
    // The probes are each difference's text and every piece either side cuts from it. The set
    // removes repeats and sorts them.
    for (const Difference& d : differences()) {
        probe_texts.insert(d.text);
        probe_texts.insert(d.ours.begin(), d.ours.end());
        probe_texts.insert(d.peer.begin(), d.peer.end());
    }
    std::string probes;
    for (const std::string& text : probe_texts) {
        if (!probes.empty()) probes += ',';
        probes += json_string(text);
    }
    lintara::testing::write_file(scratch / "job.json", "{\"probes\": [" + probes + "]}");
    // Paths are wrapped in single quotes for the shell. The script reads `job.json` and writes
    // `peer.json`, and a non-zero exit stops the test and prints the command.
    const std::string command = std::string("'") + LINTARA_PYTHON + "' '" + LINTARA_SOURCE_DIR +
                                "/tests/fixtures/byte_bpe_peer.py' '" + (scratch / "job.json").string() + "' '" +
                                (scratch / "peer.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const lintara::detail::JsonValue peer = lintara::detail::load_json(scratch / "peer.json");

    std::vector<std::string> vocabulary;
    for (const auto& token : peer.at("vocabulary").as_array()) vocabulary.push_back(token.as_string());
    Merges merges;
    for (const auto& rule : peer.at("merges").as_array()) {
        merges.emplace_back(rule.as_array().at(0).as_string(), rule.as_array().at(1).as_string());
    }
    // A large rule set keeps agreement from being trivially true on an almost empty model.
    ASSERT_GT(merges.size(), 2000u);
    // `plain` encodes whole sentences; `prefixed` encodes single words with a leading space.
    const ByteBPETokenizer plain(vocabulary, merges, "<unk>", "<s>", "</s>", false);
    const ByteBPETokenizer prefixed(vocabulary, merges, "<unk>", "<s>", "</s>", true);

    // Every held-apart word, alone with a space in front (as a transformer's
    // words are encoded), and every whole sentence without one.
    std::size_t words = 0, texts = 0, skipped_words = 0, skipped_texts = 0;
    for (const auto& sentence : peer.at("sentences").as_array()) {
        const std::string& text = sentence.at("text").as_string();
        std::vector<std::string> sentence_words;
        std::vector<std::vector<std::int64_t>> word_ids;
        for (const auto& word : sentence.at("words").as_array()) sentence_words.push_back(word.as_string());
        for (const auto& ids : sentence.at("word_ids").as_array()) word_ids.push_back(integers(ids));
        ASSERT_EQ(sentence_words.size(), word_ids.size());
        for (std::size_t i = 0; i < sentence_words.size(); ++i) {
            // Words and sentences that this tokenizer cuts differently are skipped and counted,
            // because the peer's ids for them are not expected to match.
            if (differs_from_peer(sentence_words[i])) {
                ++skipped_words;
                continue;
            }
            EXPECT_EQ(prefixed.tokenize(sentence_words[i]), word_ids[i])
                << "word '" << sentence_words[i] << "' of: " << text;
            ++words;
        }
        if (!differs_from_peer(text)) {
            EXPECT_EQ(plain.tokenize(text), integers(sentence.at("text_ids"))) << text;
            ++texts;
        } else {
            ++skipped_texts;
        }
    }
    // These bounds show that thousands of comparisons ran and that the skips stayed rare.
    EXPECT_GT(words, 6500u);
    EXPECT_GT(texts, 450u);
    EXPECT_LT(skipped_words + skipped_texts, 20u);

    // Each listed difference is one of pre-tokens: each side cuts the text as
    // listed, the two agree on every single pre-token, and each side's ids
    // are those of its own pre-tokens.
    const ByteBPETokenizer::Impl& impl = ByteBPETokenizerAccess::impl(plain);
    std::map<std::string, const lintara::detail::JsonValue*> probe_of;
    // The stored pointers point into `peer`, which outlives the loop. `peer_ids` throws through
    // `at` for a text that was never probed.
    for (const auto& probe : peer.at("probes").as_array()) probe_of[probe.at("text").as_string()] = &probe;
    const auto peer_ids = [&](const std::string& text) { return integers(probe_of.at(text)->at("ids")); };
    for (const Difference& d : differences()) {
        SCOPED_TRACE(d.reason);
        std::vector<std::string> our_cut, peer_cut, expected_peer_cut;
        for (const auto& range : impl.pretokenize(d.text)) {
            our_cut.push_back(d.text.substr(range.begin, range.end - range.begin));
        }
        // The peer reports its pieces in byte-level spelling, so the listed peer cut is converted
        // with `byte_level` before comparing, while our cut stays plain.
        for (const auto& piece : probe_of.at(d.text)->at("pieces").as_array()) {
            peer_cut.push_back(piece.as_string());
        }
        for (const std::string& piece : d.peer) expected_peer_cut.push_back(byte_level(piece));
        EXPECT_EQ(our_cut, d.ours);
        EXPECT_EQ(peer_cut, expected_peer_cut);
        std::vector<std::vector<std::int64_t>> ours, theirs;
        for (const std::string& piece : d.ours) ours.push_back(plain.tokenize(piece));
        for (const std::string& piece : d.peer) theirs.push_back(peer_ids(piece));
        // On each of the peer's own pre-tokens this tokenizer gives the peer's ids, so the rules
        // agree and only the cut differs.
        for (const std::string& piece : d.peer) EXPECT_EQ(plain.tokenize(piece), peer_ids(piece)) << piece;
        // Each side's ids for the whole text are exactly the ids of its own pre-tokens, joined in
        // order.
        EXPECT_EQ(plain.tokenize(d.text), concatenated(ours)) << d.text;
        EXPECT_EQ(peer_ids(d.text), concatenated(theirs)) << d.text;
        // Every listed difference must be flagged by `differs_from_peer`, so the sentence
        // comparison above skips such texts rather than failing on them.
        EXPECT_TRUE(differs_from_peer(d.text));
    }
}

}  // namespace
