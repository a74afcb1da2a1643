#include "lintara/wordpiece.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../in_child.hpp"
#include "encoders/subword/word_cache.hpp"
#include "lintara/unicode.hpp"

namespace {

using lintara::WordPieceEncoding;
using lintara::WordPieceError;
using lintara::WordPieceTokenizer;
using lintara::detail::WordCache;
using Ids = std::vector<std::int64_t>;

struct Options {
    bool lowercase = true;
    bool strip_accents = true;
    std::string prefix = "##";
    std::size_t max_characters = 100;
};

WordPieceTokenizer make(std::vector<std::string> vocabulary, Options options = {}) {
    return WordPieceTokenizer(std::move(vocabulary), options.lowercase, options.strip_accents, "[UNK]", "[CLS]",
                              "[SEP]", options.prefix, options.max_characters);
}

Ids ids_of(const WordPieceTokenizer& tokenizer, const std::string& word) {
    return tokenizer.encode({word}, false).input_ids;
}

const std::vector<std::string> kExampleVocabulary = {"[UNK]", "[CLS]", "[SEP]", "un", "##aff", "##able"};

TEST(WordPiece, EncodesTheExampleWords) {
    const auto tokenizer = make(kExampleVocabulary);
    const WordPieceEncoding encoding = tokenizer.encode({"unaffable"}, true);
    EXPECT_EQ(encoding.input_ids, (Ids{1, 3, 4, 5, 2}));
    EXPECT_EQ(encoding.word_ids, (Ids{-1, 0, 0, 0, -1}));
    EXPECT_EQ(encoding.attention_mask, (Ids{1, 1, 1, 1, 1}));

    EXPECT_EQ(ids_of(tokenizer, "Unaffable"), (Ids{3, 4, 5}));
    EXPECT_EQ(ids_of(make(kExampleVocabulary, {.lowercase = false}), "Unaffable"), (Ids{0}));
    // A piece that cannot be matched to its end is one unknown id, without
    // the partial matches.
    EXPECT_EQ(ids_of(tokenizer, "unaffablex"), (Ids{0}));

    EXPECT_EQ(tokenizer.vocabulary_size(), 6u);
    EXPECT_TRUE(WordPieceTokenizer::highway_enabled());
    EXPECT_TRUE(tokenizer.highway_enabled());
}

TEST(WordPiece, LaysOutWordsBetweenTheSpecialRows) {
    const auto tokenizer = make({"[UNK]", "[CLS]", "[SEP]", "a", "##a", "b"});
    const WordPieceEncoding empty = tokenizer.encode({}, true);
    EXPECT_EQ(empty.input_ids, (Ids{1, 2}));
    EXPECT_EQ(empty.attention_mask, (Ids{1, 1}));
    EXPECT_EQ(empty.word_ids, (Ids{-1, -1}));
    const WordPieceEncoding none = tokenizer.encode({}, false);
    EXPECT_TRUE(none.input_ids.empty() && none.attention_mask.empty() && none.word_ids.empty());

    const WordPieceEncoding two = tokenizer.encode({"aa", "b"}, false);
    EXPECT_EQ(two.input_ids, (Ids{3, 4, 5}));
    EXPECT_EQ(two.word_ids, (Ids{0, 0, 1}));
    EXPECT_EQ(two.attention_mask, (Ids{1, 1, 1}));
    // A word of two pieces keeps one word index for both.
    const WordPieceEncoding spaced = tokenizer.encode({"b", "a b"}, true);
    EXPECT_EQ(spaced.input_ids, (Ids{1, 5, 3, 5, 2}));
    EXPECT_EQ(spaced.word_ids, (Ids{-1, 0, 1, 1, -1}));
}

// A vocabulary of every character of `characters`, alone and as a
// continuation, so that the ids of a word show where its pieces begin.
std::vector<std::string> character_vocabulary(const std::string& characters) {
    std::vector<std::string> vocabulary = {"[UNK]", "[CLS]", "[SEP]"};
    std::set<std::string> seen;
    for (const std::string& c : lintara::split_characters(characters)) {
        if (seen.insert(c).second) {
            vocabulary.push_back(c);
            vocabulary.push_back("##" + c);
        }
    }
    return vocabulary;
}

// The pieces a word was split into, read back from its ids.
std::vector<std::string> pieces(const WordPieceTokenizer& tokenizer, const std::vector<std::string>& vocabulary,
                                const std::string& word) {
    std::vector<std::string> out;
    for (std::int64_t id : ids_of(tokenizer, word)) {
        const std::string& token = vocabulary.at(static_cast<std::size_t>(id));
        if (token.starts_with("##") && !out.empty()) {
            out.back() += token.substr(2);
        } else {
            out.push_back(token);
        }
    }
    return out;
}

TEST(WordPiece, PreTokenizerAppliesItsRulesInOrder) {
    const std::vector<std::string> vocabulary =
        character_vocabulary("abcdefghilnorstu'$+<=>^`|~.?\xCE\xB1\xC2\xBF\xE4\xB8\xAD\xE5\x9B\xBD-\xCF\x83\xC3\xA9\xE1\x84\x80"
                             "\xE1\x85\xA1\xE1\x86\xA8");
    const auto tokenizer = make(vocabulary);
    using Pieces = std::vector<std::string>;
    const std::vector<std::pair<std::string, Pieces>> cases = {
        {"don't", {"don", "'", "t"}},                           // U+0027 is punctuation
        {"a$b+c<d=e>f^g`h|i~", {"a$b+c<d=e>f^g`h|i~"}},         // ASCII symbols are not
        {"a.b?", {"a", ".", "b", "?"}},                         //
        {"\xC2\xBF" "a", {"\xC2\xBF", "a"}},                    // ¿
        {"ab cd", {"ab", "cd"}},                                // whitespace splits
        {"a\tb\nc\rd", {"a", "b", "c", "d"}},                   // tab, LF and CR split
        {"a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},     // U+00A0, U+3000 split
        {"a\vb\fc\x1C" "d\x1F" "e", {"abcde"}},                 // other before whitespace: dropped
        {"a\xC2\x85" "b", {"ab"}},                              // U+0085 dropped, no split
        {std::string("a\0b", 3), {"ab"}},                       // NUL dropped
        {"a\xEF\xBF\xBD" "b", {"ab"}},                          // U+FFFD dropped
        {"a\xC2\xAD" "b\xE2\x80\x8B" "c", {"abc"}},             // U+00AD, U+200B (Cf) dropped
        {"a\xCD\xB8" "b", {"ab"}},                              // U+0378 unassigned (Cn) dropped
        {"a\xEE\x80\x80" "b", {"ab"}},                          // U+E000 private use dropped
        {"\xE4\xB8\xAD\xE5\x9B\xBD", {"\xE4\xB8\xAD", "\xE5\x9B\xBD"}},  // CJK ideographs alone
        {"a\xE4\xB8\xAD" "b", {"a", "\xE4\xB8\xAD", "b"}},      //
        {"H\xC3\xA9llo", {"hello"}},                            // lower-cased, accent stripped
        {"\xC4\xB0stanbul", {"istanbul"}},                      // İ -> i + U+0307 -> i
        {"\xCE\xA3\xCE\x91\xCE\xA3", {"\xCF\x83\xCE\xB1\xCF\x83"}},  // ΣΑΣ -> σασ, no final sigma
        {"\xEA\xB0\x81", {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"}},  // 각 -> three jamo, one piece
        {"e\xCC\x81\xCC\x81" "a", {"ea"}},                      // combining marks stripped
        {"a\xCC\x81-b", {"a", "-", "b"}},                       //
    };
    for (const auto& [word, expected] : cases) {
        EXPECT_EQ(pieces(tokenizer, vocabulary, word), expected) << word;
    }
}

TEST(WordPiece, CaseAndAccentsAreKeptWhenAsked) {
    const std::vector<std::string> vocabulary = character_vocabulary("HEhelo\xC3\xA9\xC3\x89");
    const auto keep_accents = make(vocabulary, {.lowercase = true, .strip_accents = false});
    EXPECT_EQ(pieces(keep_accents, vocabulary, "H\xC3\x89llo"), (std::vector<std::string>{"h\xC3\xA9llo"}));
    const auto keep_case = make(vocabulary, {.lowercase = false, .strip_accents = true});
    EXPECT_EQ(pieces(keep_case, vocabulary, "H\xC3\x89llo"), (std::vector<std::string>{"HEllo"}));
    const auto keep_both = make(vocabulary, {.lowercase = false, .strip_accents = false});
    EXPECT_EQ(pieces(keep_both, vocabulary, "H\xC3\xA9llo"), (std::vector<std::string>{"H\xC3\xA9llo"}));
}

TEST(WordPiece, MatchesTheLongestPrefixFirst) {
    // "abcd": the longest start "abc" wins over "ab" + "##cd"; the prefix is
    // put in front of every piece but the first.
    const std::vector<std::string> vocabulary = {"[UNK]", "[CLS]", "[SEP]", "a",  "ab",  "abc",
                                                 "##cd",  "##d",   "##c",   "cd", "@@d", "d"};
    const auto tokenizer = make(vocabulary);
    EXPECT_EQ(ids_of(tokenizer, "abcd"), (Ids{5, 7}));
    EXPECT_EQ(ids_of(tokenizer, "abd"), (Ids{4, 7}));
    EXPECT_EQ(ids_of(tokenizer, "cd"), (Ids{9}));     // no prefix at the start
    EXPECT_EQ(ids_of(tokenizer, "cdcd"), (Ids{9, 6}));
    EXPECT_EQ(ids_of(tokenizer, "abce"), (Ids{0}));   // nothing matches "e"
    EXPECT_EQ(ids_of(make(vocabulary, {.prefix = "@@"}), "abcd"), (Ids{5, 10}));
    EXPECT_EQ(ids_of(make(vocabulary, {.prefix = ""}), "abcd"), (Ids{5, 11}));
    EXPECT_EQ(ids_of(make(vocabulary, {.prefix = ""}), "abccd"), (Ids{5, 9}));
}

TEST(WordPiece, PiecesLongerThanTheMaximumAreUnknown) {
    const std::vector<std::string> vocabulary = character_vocabulary("abcd.\xC3\xA9");
    const auto tokenizer = make(vocabulary, {.strip_accents = false, .max_characters = 3});
    EXPECT_EQ(ids_of(tokenizer, "abcd"), (Ids{0}));
    EXPECT_EQ(pieces(tokenizer, vocabulary, "abc"), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(pieces(tokenizer, vocabulary, "ab cd"), (std::vector<std::string>{"ab", "cd"}));
    // Code points count, not bytes.
    EXPECT_EQ(pieces(tokenizer, vocabulary, "\xC3\xA9\xC3\xA9\xC3\xA9"),
              (std::vector<std::string>{"\xC3\xA9\xC3\xA9\xC3\xA9"}));
    EXPECT_EQ(ids_of(tokenizer, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), (Ids{0}));
    // Only the long piece becomes unknown.
    EXPECT_EQ(pieces(tokenizer, vocabulary, "abcd.ab"), (std::vector<std::string>{"[UNK]", ".", "ab"}));
}

// However large the bound on a piece's characters, matching a piece takes
// time in proportion to its length, since no token is longer than the
// longest of the vocabulary: a piece of a million code points ends at once.
// It runs in a child process, so that matching that reads the rest of the
// piece again from every start fails the test instead of hanging it.
TEST(WordPiece, LongPiecesUnderALargeBoundEnd) {
    const std::vector<std::string> vocabulary = {"[UNK]", "[CLS]", "[SEP]", "a", "##a", "b", "##b", "##ab"};
    const lintara::testing::ChildOutcome outcome = lintara::testing::run_in_child([&] {
        const auto tokenizer = make(vocabulary, {.max_characters = std::size_t{1} << 40});
        std::string word;
        for (int i = 0; i < 500000; ++i) word += "ab";
        const Ids ids = ids_of(tokenizer, word);
        std::string text = std::to_string(ids.size());
        const auto add = [&](std::int64_t id) { text.append(" ").append(std::to_string(id)); };
        for (const std::int64_t id : {ids[0], ids[1], ids[2], ids.back()}) add(id);
        for (const std::int64_t id : ids_of(tokenizer, word + "c")) add(id);
        return text;
    });
    EXPECT_TRUE(outcome.finished) << outcome.text;
    // a, ##b, then ##ab to the end; with a "c" at the end, nothing matches.
    EXPECT_EQ(outcome.text, "500001 3 6 7 7 0");
}

TEST(WordPiece, WordsWithoutPiecesReadAsHyphenMinusInsideTheCache) {
    const auto with_hyphen = make({"[UNK]", "[CLS]", "[SEP]", "-", "a"});
    const auto without = make({"[UNK]", "[CLS]", "[SEP]", "a"});
    for (const std::string& word : std::vector<std::string>{"", "   ", "\v\xC2\xAD", std::string(1, '\0')}) {
        EXPECT_EQ(ids_of(with_hyphen, word), (Ids{3})) << word;
        EXPECT_EQ(ids_of(without, word), (Ids{0})) << word;
    }
    // The fallback is part of the word's cached computation: the empty word is
    // one cache entry and the hyphen-minus text none.
    const auto fresh = make({"[UNK]", "[CLS]", "[SEP]", "-"});
    const WordPieceEncoding encoding = fresh.encode({"", ""}, true);
    EXPECT_EQ(encoding.input_ids, (Ids{1, 3, 3, 2}));
    EXPECT_EQ(encoding.word_ids, (Ids{-1, 0, 1, -1}));
    EXPECT_EQ(fresh.cache_size(), 1u);
}

TEST(WordPiece, CachesEachWordOnce) {
    const auto tokenizer = make(kExampleVocabulary);
    EXPECT_EQ(tokenizer.cache_size(), 0u);
    EXPECT_EQ(tokenizer.encode({"unaffable", "unaffable"}, false).input_ids, (Ids{3, 4, 5, 3, 4, 5}));
    EXPECT_EQ(tokenizer.cache_size(), 1u);
    // The key is the word as given, before lower-casing.
    tokenizer.encode({"Unaffable"}, false);
    EXPECT_EQ(tokenizer.cache_size(), 2u);

    // Two words of one slot hold one entry between them; both still encode
    // to their own ids.
    const std::string first = "un";
    std::string second;
    for (int i = 0; second.empty() || WordCache::slot_index(second) != WordCache::slot_index(first); ++i) {
        second = "un" + std::to_string(i);
    }
    const auto fresh = make(kExampleVocabulary);
    EXPECT_EQ(fresh.encode({first, second, first}, false).input_ids, (Ids{3, 0, 3}));
    EXPECT_EQ(fresh.cache_size(), 1u);
}

TEST(WordPiece, ConstructionChecksInOrder) {
    struct Case {
        std::vector<std::string> vocabulary;
        std::size_t max_characters;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, 0, "WordPiece vocabulary cannot be empty"},
        {{"a", "a"}, 0, "max_input_characters_per_word must be positive"},
        {{"x", "y", "x"}, 1, "WordPiece vocabulary contains duplicate token: x"},
        {{"[CLS]", "[SEP]", "[CLS]"}, 1, "WordPiece vocabulary contains duplicate token: [CLS]"},
        {{"a"}, 1, "WordPiece vocabulary is missing required token: [UNK]"},
        {{"[UNK]", "[SEP]"}, 1, "WordPiece vocabulary is missing required token: [CLS]"},
        {{"[CLS]", "[UNK]"}, 1, "WordPiece vocabulary is missing required token: [SEP]"},
    };
    for (const Case& c : cases) {
        try {
            make(c.vocabulary, {.max_characters = c.max_characters});
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const WordPieceError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The other special tokens and an empty prefix are accepted as they come.
    const WordPieceTokenizer tokenizer({"<u>", "<c>", "<s>"}, true, true, "<u>", "<c>", "<s>", "", 1);
    EXPECT_EQ(tokenizer.encode({"x"}, true).input_ids, (Ids{1, 0, 2}));
}

TEST(WordPiece, InvalidUtf8FailsAndLeavesTheCacheAlone) {
    const auto cased = make(kExampleVocabulary, {.lowercase = false});
    const auto uncased = make(kExampleVocabulary);
    cased.encode({"un"}, false);
    uncased.encode({"un"}, false);
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"ab\xC3", 2}, {"\xC3\x28", 1}, {"\xED\xA0\x80", 0}, {"x\xE0\x80\x80", 1}, {"\xFF", 0}};
    for (const auto& [word, offset] : cases) {
        const std::string message = "invalid UTF-8 sequence at byte offset " + std::to_string(offset);
        try {
            cased.encode({"un", word}, true);
            ADD_FAILURE() << word;
        } catch (const WordPieceError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // Lower-casing through the Unicode tables rejects it first.
        try {
            uncased.encode({word}, true);
            ADD_FAILURE() << word;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(cased.cache_size(), 1u);
    EXPECT_EQ(uncased.cache_size(), 1u);
}

TEST(WordPiece, MovesItsState) {
    auto tokenizer = make(kExampleVocabulary);
    tokenizer.encode({"un"}, false);
    WordPieceTokenizer moved(std::move(tokenizer));
    EXPECT_EQ(moved.cache_size(), 1u);
    EXPECT_EQ(moved.encode({"unaffable"}, false).input_ids, (Ids{3, 4, 5}));
    EXPECT_EQ(moved.cache_size(), 2u);
    tokenizer = make({"[UNK]", "[CLS]", "[SEP]"});
    EXPECT_EQ(tokenizer.vocabulary_size(), 3u);
    tokenizer = std::move(moved);
    EXPECT_EQ(tokenizer.vocabulary_size(), 6u);
    EXPECT_EQ(tokenizer.cache_size(), 2u);
}

}  // namespace
