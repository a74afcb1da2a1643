/*
 * Checks editing a Document through its handle types and storage: optional-string and plain
 * setters, integer setters backed by an absent mark, adding and resetting empty words, and entity
 * spans derived from token NER tags. Each test builds a Document from records made with the
 * document_records builders, changes it through Word, Token, Sentence or storage calls, and reads
 * the result back through getters or raw storage columns. Failing calls go through message_of for
 * the exact exception type and text, and a dump taken beforehand is compared afterwards to show
 * that a rejected call left every column as it was.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "document_records.hpp"
#include "lintara/document.hpp"

namespace lintara {
namespace {

using testing::dump;
using testing::empty_word;
using testing::message_of;
using testing::plain_sentences;
using testing::sentence;
using testing::token;

// Runs every optional-string setter through one sequence: set, set again, the "_" and "" values,
// then absent, each read back through the matching getter.
TEST(Setters, OptionalStringsRoundTrip) {
    Document doc("a b", plain_sentences({{"a", "b"}}));
    Word w(doc.storage(), 0, kNoIndex);
    Token t(doc.storage(), 0);
    using Setter = std::function<void(const std::optional<std::string>&)>;
    using Getter = std::function<std::optional<std::string>()>;
    const std::vector<std::tuple<const char*, Setter, Getter>> fields = {
        {"lemma", [&](auto& v) { w.set_lemma(v); }, [&] { return w.lemma(); }},
        {"upos", [&](auto& v) { w.set_upos(v); }, [&] { return w.upos(); }},
        {"xpos", [&](auto& v) { w.set_xpos(v); }, [&] { return w.xpos(); }},
        {"feats", [&](auto& v) { w.set_feats(v); }, [&] { return w.feats(); }},
        {"deprel", [&](auto& v) { w.set_deprel(v); }, [&] { return w.deprel(); }},
        {"deps", [&](auto& v) { w.set_deps(v); }, [&] { return w.deps(); }},
        {"word misc", [&](auto& v) { w.set_misc(v); }, [&] { return w.misc(); }},
        {"token misc", [&](auto& v) { t.set_misc(v); }, [&] { return t.misc(); }},
        {"ner", [&](auto& v) { t.set_ner(v); }, [&] { return t.ner(); }},
        {"lang", [&](auto& v) { doc.set_lang(v); }, [&] { return doc.lang(); }},
    };
    const StringPool& pool = doc.storage()->pool;
    // The pool size is compared only after the second identical set, so the first set may add the
    // string and the second must reuse it.
    for (const auto& [name, set, get] : fields) {
        SCOPED_TRACE(name);
        set(std::string("value"));
        const auto size = pool.size();
        set(std::string("value"));
        EXPECT_EQ(pool.size(), size);  // the same value adds nothing
        EXPECT_EQ(get(), "value");
        set(std::string("_"));
        // "_" and "" must read back as values distinct from absent; only nullopt clears a field.
        EXPECT_EQ(get(), "_");
        set(std::string());
        EXPECT_EQ(get(), "");
        set(std::nullopt);
        EXPECT_EQ(get(), std::nullopt);
    }
    // Replaced values stay in the pool.
    EXPECT_EQ(pool.get(pool.size() - 1), "_");
    // Another row was not touched.
    EXPECT_EQ(Word(doc.storage(), 1, kNoIndex).lemma(), std::nullopt);
}

// Works on row 1 (the word and token "b") so row 0 stays as built.
TEST(Setters, PlainStringsAndLists) {
    Document doc("a b", plain_sentences({{"a", "b"}}));
    Word w(doc.storage(), 1, kNoIndex);
    Token t(doc.storage(), 1);

    t.set_text("B");
    w.set_text("bee");
    t.set_spaces_before("");
    t.set_spaces_after("\n");
    t.set_multi_ner({"B-X", "O", "B-X"});
    w.set_morphemes({"b", "ee"});
    EXPECT_EQ(t.text(), "B");
    EXPECT_EQ(w.text(), "bee");
    EXPECT_EQ(t.spaces_before(), "");
    EXPECT_EQ(t.spaces_after(), "\n");
    EXPECT_EQ(t.multi_ner(), (std::vector<std::string>{"B-X", "O", "B-X"}));
    // The first and third tags are the same string, and the stored entries compare equal.
    EXPECT_EQ(doc.storage()->token_multi_ner[1][0], doc.storage()->token_multi_ner[1][2]);
    EXPECT_EQ(w.morphemes(), (std::vector<std::string>{"b", "ee"}));
    // Empty lists are accepted and read back empty, unlike the empty texts refused below.
    t.set_multi_ner({});
    w.set_morphemes({});
    EXPECT_TRUE(t.multi_ner().empty());
    EXPECT_TRUE(w.morphemes().empty());

    // Snapshot before the refused calls; the comparison after them shows that a rejected setter
    // wrote nothing, not even to the pool.
    const std::string before = dump(*doc.storage());
    EXPECT_EQ(message_of<std::invalid_argument>([&] { t.set_text(""); }),
              "a token must have non-empty text");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { w.set_text(""); }),
              "a word must have non-empty text");
    EXPECT_EQ(dump(*doc.storage()), before);
}

// Integer columns mark absence with INT_MIN, and manual_expansion, a tri-state, with -1; the test
// reads the raw columns to check those marks.
TEST(Setters, HandleSettersWriteSentinels) {
    Document doc("a", plain_sentences({{"a"}}));
    Sentence s(doc.storage(), 0);
    Token t(doc.storage(), 0);
    Word w(doc.storage(), 0, kNoIndex);

    // The absent mark itself would read back as no value, so it is refused.
    const auto refuses_absent_mark = [](auto set, const char* message) {
        // A call that stores INT_MIN records a failure, and an exception of any type other than
        // invalid_argument escapes the lambda and fails the test.
        try {
            set(INT_MIN);
            ADD_FAILURE() << "stored";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), message);
        }
    };

    s.set_sentiment(-3);
    EXPECT_EQ(s.sentiment(), -3);
    refuses_absent_mark([&](int value) { s.set_sentiment(value); },
                        "sentiment out of range: -2147483648");
    // The refused value leaves the earlier -3 in place.
    EXPECT_EQ(s.sentiment(), -3);
    s.set_sentiment(std::nullopt);
    EXPECT_EQ(doc.storage()->sentence_sentiment[0], INT_MIN);

    // The loop ends on the absent value, so the raw column checked next must hold -1.
    for (auto value : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        t.set_manual_expansion(value);
        EXPECT_EQ(t.manual_expansion(), value);
    }
    EXPECT_EQ(doc.storage()->token_manual_expansion[0], -1);

    w.set_head(0);
    EXPECT_EQ(w.head(), 0);
    // Only INT_MIN is refused; a head of -17 is stored and read back as given.
    w.set_head(-17);  // any other value, unchecked
    EXPECT_EQ(w.head(), -17);
    refuses_absent_mark([&](int value) { w.set_head(value); }, "head out of range: -2147483648");
    EXPECT_EQ(w.head(), -17);
    w.set_head(std::nullopt);
    EXPECT_EQ(doc.storage()->word_head[0], INT_MIN);
    EXPECT_EQ(w.head(), std::nullopt);
}

// The document has three regular words (a, b, c) in rows 0 to 2, so empty words are appended from
// row 3 on, whatever their sentence.
TEST(EmptyWords, AddedWithAllFields) {
    Document doc("a b", plain_sentences({{"a", "b"}, {"c"}}));
    WordInput input = empty_word(0, 1, "pro");
    input.lemma = "pro";
    input.upos = "PRON";
    input.head = 2;
    input.deprel = "nsubj";
    input.start_char = 1;
    input.manual_expansion = true;
    input.morphemes = {"p", "ro"};
    const std::uint32_t row = doc.storage()->add_empty_word(0, input);
    EXPECT_EQ(row, 3u);
    // Same id as a regular word is fine.
    EXPECT_EQ(doc.storage()->add_empty_word(0, empty_word(1, 1, "x")), 4u);
    EXPECT_EQ(doc.storage()->add_empty_word(1, empty_word(1, 1, "x")), 5u);

    const DocumentStorage& d = *doc.storage();
    EXPECT_EQ(d.sentence_empty_words, (std::vector<std::vector<std::uint32_t>>{{3, 4}, {5}}));
    // Adding empty words changes neither num_words nor input_word_rows, and the document's word
    // count excludes them.
    EXPECT_EQ(d.num_words, 3u);
    EXPECT_EQ(d.input_word_rows, 3u);
    EXPECT_EQ(doc.num_words(), 3u);
    const Word w(doc.storage(), row, kNoIndex);
    EXPECT_EQ(w.id(), 0);
    EXPECT_EQ(w.empty_index(), 1);
    EXPECT_EQ(w.text(), "pro");
    EXPECT_EQ(w.lemma(), "pro");
    EXPECT_EQ(w.upos(), "PRON");
    EXPECT_EQ(w.xpos(), std::nullopt);
    EXPECT_EQ(w.head(), 2);
    EXPECT_EQ(w.deprel(), "nsubj");
    EXPECT_EQ(w.start_char(), 1);
    EXPECT_EQ(w.end_char(), std::nullopt);
    EXPECT_EQ(w.manual_expansion(), true);
    EXPECT_EQ(w.morphemes(), (std::vector<std::string>{"p", "ro"}));
    // An empty word belongs to no token, so it has no parent and its word_token entry is kNoIndex.
    EXPECT_EQ(w.parent(), std::nullopt);
    EXPECT_EQ(w.sent().index(), 0u);
    EXPECT_EQ(d.word_token[row], kNoIndex);
    // Row 4 was added without a head, so its column holds the absent mark.
    EXPECT_EQ(d.word_head[4], INT_MIN);
}

// An empty word with id 1 is added to sentence 1 first so the duplicate case below has something
// to collide with.
TEST(EmptyWords, InvalidRecordsChangeNothing) {
    Document doc("a b", plain_sentences({{"a", "b"}, {"c"}}));
    doc.storage()->add_empty_word(1, empty_word(1, 1, "x"));
    const std::string before = dump(*doc.storage());
    const std::string requirement =
        "an empty word requires a nonnegative ID, positive empty index, and non-empty text; got ";

    struct Case {
        std::uint32_t sentence;
        WordInput word;
        std::string expected;
    };
    // A plain word has no empty index, which the message prints as none.
    WordInput without_index = testing::word(2, "x");
    // text_size counts bytes, so the four escaped bytes give 4.
    const std::vector<Case> invalid = {
        {0, empty_word(1, 0, "x"), requirement + "id=1, empty_index=0, text_size=1"},
        {0, without_index, requirement + "id=2, empty_index=none, text_size=1"},
        {0, empty_word(-1, 1, "x"), requirement + "id=-1, empty_index=1, text_size=1"},
        {0, empty_word(3, -4, "\xC3\xA9\xC3\xA9"), requirement + "id=3, empty_index=-4, text_size=4"},
        {0, empty_word(3, 2, ""), requirement + "id=3, empty_index=2, text_size=0"},
        {1, empty_word(1, 1, "y"), "an empty word ID is duplicated within a sentence"},
    };
    // Each invalid record must throw invalid_argument with the exact message and leave the dump as
    // it was.
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { doc.storage()->add_empty_word(c.sentence, c.word); }),
                  c.expected);
        EXPECT_EQ(dump(*doc.storage()), before);
    }
    // Index 2 is one past the two sentences, and kNoIndex is the largest value; the record is
    // invalid on every count, so only the sentence check can produce this message.
    for (std::uint32_t sentence : {2u, kNoIndex}) {
        // The sentence is checked before the record.
        EXPECT_EQ(message_of<std::out_of_range>(
                      [&] { doc.storage()->add_empty_word(sentence, empty_word(-1, 0, "")); }),
                  "an empty word has an invalid sentence");
    }
    // A storage built from text alone has no sentences, so sentence 0 is already out of range.
    EXPECT_EQ(message_of<std::out_of_range>(
                  [] { DocumentStorage("").add_empty_word(0, empty_word(0, 1, "x")); }),
              "an empty word has an invalid sentence");
    EXPECT_EQ(dump(*doc.storage()), before);
}

// Input empty words take rows 3 to 5 in record order (in1, in0, in2), and input_word_rows becomes
// 6, the first row that a generated word gets.
TEST(EmptyWords, ResetRemovesOnlyGeneratedOnes) {
    auto records = plain_sentences({{"a", "b"}, {"c"}});
    records[0].empty_words = {empty_word(2, 1, "in1"), empty_word(0, 1, "in0")};
    records[1].empty_words = {empty_word(1, 1, "in2")};
    Document doc("a b c", records);
    DocumentStorage& d = *doc.storage();
    ASSERT_EQ(d.num_words, 3u);
    ASSERT_EQ(d.input_word_rows, 6u);
    const std::string built = dump(d);

    d.reset_generated_empty_words();  // nothing generated yet
    EXPECT_EQ(dump(d), built);

    // Generated rows follow call order: 6 joins sentence 1, 7 sentence 0, 8 sentence 1, giving the
    // lists {3, 4, 7} and {5, 6, 8}.
    d.add_empty_word(1, empty_word(1, 2, "gen"));
    d.add_empty_word(0, empty_word(1, 1, "gen"));
    d.add_empty_word(1, empty_word(0, 1, "gen"));
    // A chain is set so that word_coref holds entries the reset must also cut back.
    doc.set_coref({CorefChain(0, {CorefMention(0, {1, 1}, {1, 1})}, "gen", std::nullopt)});
    EXPECT_EQ(d.sentence_empty_words, (std::vector<std::vector<std::uint32_t>>{{3, 4, 7}, {5, 6, 8}}));
    EXPECT_EQ(d.word_text.size(), 9u);

    // The second pass finds nothing to remove and must leave the same state.
    for (int pass = 0; pass < 2; ++pass) {
        d.reset_generated_empty_words();
        EXPECT_EQ(d.sentence_empty_words, (std::vector<std::vector<std::uint32_t>>{{3, 4}, {5}}));
        EXPECT_EQ(d.word_text.size(), 6u);
        EXPECT_EQ(d.word_coref.size(), 6u);
        EXPECT_EQ(d.word_morphemes.size(), 6u);
        // Row 4 still holds "in0", so the input order survives the reset rather than being sorted
        // by id.
        EXPECT_EQ(Word(doc.storage(), 4, kNoIndex).text(), "in0");
    }
    // The chains are left to the caller.
    EXPECT_EQ(d.coref_chains.size(), 1u);
    // After the reset the next generated word reuses row 6.
    EXPECT_EQ(d.add_empty_word(0, empty_word(1, 1, "again")), 6u);
}

// One row per case: the NER tag of each token per sentence, and the spans expected from them, with
// end tokens exclusive.
struct EntityCase {
    const char* what;
    std::vector<std::vector<std::optional<std::string>>> tags;  // per sentence
    // (sentence, first token, end token, type), tokens counted in the document
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>> spans;
};

TEST(Entities, RebuiltFromTags) {
    const std::optional<std::string> none;
    const std::vector<EntityCase> cases = {
        {"B I E O", {{"B-PER", "I-PER", "E-PER", "O"}}, {{0, 0, 3, "PER"}}},
        {"B I I to the sentence end", {{"B-PER", "I-PER", "I-PER"}}, {{0, 0, 3, "PER"}}},
        {"B I of another type", {{"B-PER", "I-ORG"}}, {{0, 0, 1, "PER"}, {0, 1, 2, "ORG"}}},
        {"B B", {{"B-PER", "B-PER"}}, {{0, 0, 1, "PER"}, {0, 1, 2, "PER"}}},
        {"B S", {{"B-PER", "S-PER"}}, {{0, 0, 1, "PER"}, {0, 1, 2, "PER"}}},
        {"B L", {{"B-PER", "L-PER"}}, {{0, 0, 2, "PER"}}},
        {"B E I", {{"B-PER", "E-PER", "I-PER"}}, {{0, 0, 2, "PER"}, {0, 2, 3, "PER"}}},
        {"B then O ends it", {{"B-LOC", "O", "I-LOC"}}, {{0, 0, 1, "LOC"}, {0, 2, 3, "LOC"}}},
        {"B then a malformed tag", {{"B-LOC", "I", "I-LOC"}}, {{0, 0, 1, "LOC"}, {0, 2, 3, "LOC"}}},
        {"S and U", {{"S-A", "U-B"}}, {{0, 0, 1, "A"}, {0, 1, 2, "B"}}},
        {"stray E and L", {{"E-A", "L-A"}}, {{0, 0, 1, "A"}, {0, 1, 2, "A"}}},
        {"nothing", {{"O", none, "B-", "BXPER", "O-PER", "", "-"}}, {}},
        {"lower case prefix", {{"b-PER", "i-PER"}}, {{0, 0, 1, "PER"}, {0, 1, 2, "PER"}}},
        {"types are case-sensitive", {{"B-per", "I-PER"}}, {{0, 0, 1, "per"}, {0, 1, 2, "PER"}}},
        {"types keep every byte", {{"B-X-Y", "E-X-Y"}}, {{0, 0, 2, "X-Y"}}},
        {"no sentence crossing", {{"O", "B-PER"}, {"I-PER", "E-PER"}},
         {{0, 1, 2, "PER"}, {1, 2, 3, "PER"}, {1, 3, 4, "PER"}}},
        {"an empty sentence between", {{"S-A"}, {}, {"S-B"}}, {{0, 0, 1, "A"}, {2, 1, 2, "B"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<std::string>> words;
        // One placeholder word "w" per tag, so sentence sizes follow the tag lists.
        for (const auto& sentence_tags : c.tags) {
            words.emplace_back();
            for (std::size_t i = 0; i < sentence_tags.size(); ++i) words.back().push_back("w");
        }
        auto records = plain_sentences(words);
        for (std::size_t s = 0; s < c.tags.size(); ++s) {
            for (std::size_t t = 0; t < c.tags[s].size(); ++t) records[s].tokens[t].ner = c.tags[s][t];
        }
        // The empty text leaves no offsets to slice, so span texts come from the tokens.
        const Document doc("", records);
        const DocumentStorage& d = *doc.storage();
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>> spans;
        for (std::uint32_t i = 0; i < d.entity_spans.text.size(); ++i) {
            spans.emplace_back(d.entity_spans.sentence[i], d.entity_spans.token_begin[i], d.entity_spans.token_end[i],
                               Span(doc.storage(), i).type());
        }
        EXPECT_EQ(spans, c.spans);
        // The prefix array agrees with the spans' sentences.
        ASSERT_EQ(d.entity_spans.sentence_offsets.size(), c.tags.size() + 1);
        for (std::uint32_t s = 0; s < c.tags.size(); ++s) {
            for (auto i = d.entity_spans.sentence_offsets[s]; i < d.entity_spans.sentence_offsets[s + 1]; ++i) {
                EXPECT_EQ(d.entity_spans.sentence[i], s);
            }
        }
        // The last offset equals the span count, so every span falls in some sentence's range.
        EXPECT_EQ(d.entity_spans.sentence_offsets.back(), d.entity_spans.text.size());
    }
}

TEST(Entities, TextAndPositions) {
    // Tokens with offsets: the text comes from the document.
    TokenInput mwt = testing::multiword_token(2, "della", {"di", "la"}, 4, 9);
    mwt.ner = "E-LOC";
    TokenInput first = token(1, "Casa", 0, 4, "");
    first.ner = "B-LOC";
    const Document with_offsets("Casadella", {sentence({first, mwt})});
    const Span span(with_offsets.storage(), 0);
    EXPECT_EQ(span.text(), "Casadella");
    EXPECT_EQ(span.start_char(), 0);
    EXPECT_EQ(span.end_char(), 9);
    EXPECT_EQ(with_offsets.storage()->entity_spans.word_begin[0], 0u);
    EXPECT_EQ(with_offsets.storage()->entity_spans.word_end[0], 3u);
    EXPECT_EQ(span.sent().index(), 0u);
    EXPECT_TRUE(span.doc().same_storage(with_offsets));

    // Without offsets (or with unusable ones) the token texts are joined with
    // the whitespace between them.
    struct Case {
        const char* what;
        std::optional<std::int32_t> start, end;
    };
    // Three offset cases: none at all, an end of 99 past the 11-byte text, and a start of 5 after
    // an end of 2.
    for (const Case& c : std::vector<Case>{{"absent", std::nullopt, std::nullopt},
                                           {"beyond the text", 0, 99},
                                           {"backwards", 5, 2}}) {
        SCOPED_TRACE(c.what);
        // Only New's trailing space lies between the two span tokens; York's two trailing spaces
        // fall outside the span and do not appear in its text.
        auto records = std::vector<SentenceInput>{sentence({
            token(1, "in", std::nullopt, std::nullopt, " "),
            token(2, "New", c.start, std::nullopt, " "),
            token(3, "York", std::nullopt, c.end, "  "),
        })};
        records[0].tokens[1].ner = "B-LOC";
        records[0].tokens[2].ner = "E-LOC";
        const Document doc("in New York", records);
        const Span joined(doc.storage(), 0);
        EXPECT_EQ(joined.text(), "New York");
        // The span keeps the given offsets even when they cannot be used to slice the text; an
        // absent end is stored as -1 in the raw column.
        EXPECT_EQ(joined.start_char(), c.start);
        EXPECT_EQ(doc.storage()->entity_spans.end_char[0], c.end.value_or(-1));
    }
}

// Spans are built when the Document is constructed and again only on rebuild_entities; set_ner
// alone leaves them as they were.
TEST(Entities, FollowTheTagsOnlyWhenRebuilt) {
    auto records = plain_sentences({{"Ada", "Lovelace"}});
    records[0].tokens[0].ner = "S-PER";
    Document doc("Ada Lovelace", records);
    ASSERT_EQ(doc.storage()->entity_spans.text.size(), 1u);

    Token(doc.storage(), 0).set_ner("B-PER");
    Token(doc.storage(), 1).set_ner("E-PER");
    // Only the first tag, S-PER, was present at construction, so the stored span is still "Ada".
    EXPECT_EQ(Span(doc.storage(), 0).text(), "Ada");  // stale until rebuilt
    doc.rebuild_entities();
    ASSERT_EQ(doc.storage()->entity_spans.text.size(), 1u);
    EXPECT_EQ(Span(doc.storage(), 0).text(), "Ada Lovelace");

    // An absent tag and O both yield no span.
    Token(doc.storage(), 0).set_ner(std::nullopt);
    Token(doc.storage(), 1).set_ner("O");
    doc.rebuild_entities();
    EXPECT_TRUE(doc.storage()->entity_spans.text.empty());
    // With no spans, the one sentence's range is {0, 0}.
    EXPECT_EQ(doc.storage()->entity_spans.sentence_offsets, (std::vector<std::uint32_t>{0, 0}));
}

}  // namespace
}  // namespace lintara
