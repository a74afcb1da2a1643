/*
 * Tests building a Document from sentence records: how SentenceInput, TokenInput and WordInput
 * records fill the columns of a DocumentStorage, and which rules pick each sentence's text and
 * each token's whitespace. They also check that broken records are refused with exact messages,
 * that a storage is built only once, that a failed replace leaves everything as it was, and that a
 * document gives back the records it came from. Token, Sentence, Word and Span are views made from
 * the shared storage and a row index, so each assertion reads the columns that building wrote.
 * Table-driven cases use SCOPED_TRACE so that a failure names its case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "document_records.hpp"
#include "lintara/document.hpp"

namespace lintara {
namespace {

using testing::dump;
using testing::message_of;
using testing::plain_sentences;
using testing::sentence;
using testing::token;
using testing::word;

// Gives every token's spaces_after in token order, one Token view per row, so a whole document's
// derived whitespace can be compared in one assertion.
std::vector<std::string> spaces_after(const Document& doc) {
    std::vector<std::string> result;
    for (std::uint32_t t = 0; t < doc.num_tokens(); ++t) {
        result.push_back(Token(doc.storage(), t).spaces_after());
    }
    return result;
}

// "Vamonos" at 0..7 as the words "Vamos" and "nos", tagged S-PER.
TokenInput vamonos() {
    TokenInput mwt = testing::multiword_token(1, "Vamonos", {"Vamos", "nos"}, 0, 7);
    // With the single-tag prefix "S-", this one token later yields exactly one entity span, whose
    // text the replace test checks is "Vamonos".
    mwt.ner = "S-PER";
    return mwt;
}

// A fresh storage already holds one 0 in each offset vector, so the rows of sentence i lie between
// offsets[i] and offsets[i+1]. With no sentences, only that 0 remains. The text-only constructor
// and the constructor given an empty record list must produce the same empty document.
TEST(Build, FreshStorageAndDocumentWithoutSentences) {
    const DocumentStorage fresh("abc");
    EXPECT_EQ(fresh.lang, kNoIndex);
    EXPECT_EQ(fresh.sentence_token_offsets, std::vector<std::uint32_t>{0});
    EXPECT_EQ(fresh.sentence_word_offsets, std::vector<std::uint32_t>{0});
    EXPECT_EQ(fresh.entity_spans.sentence_offsets, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(fresh.sentence_text.empty());
    EXPECT_TRUE(fresh.token_text.empty());
    EXPECT_TRUE(fresh.word_text.empty());
    EXPECT_EQ(fresh.num_words, 0u);

    const Document text_only("some text");
    const Document built("some text", {});
    for (const Document& doc : {text_only, built}) {
        const DocumentStorage& d = *doc.storage();
        EXPECT_EQ(doc.text(), "some text");
        EXPECT_EQ(doc.num_tokens(), 0u);
        EXPECT_EQ(doc.num_words(), 0u);
        EXPECT_EQ(d.input_word_rows, 0u);
        EXPECT_TRUE(d.sentence_text.empty());
        EXPECT_TRUE(d.entity_spans.text.empty());
        EXPECT_EQ(d.entity_spans.sentence_offsets, std::vector<std::uint32_t>{0});
    }
}

// Offsets count code points, not bytes. "w\xC3\xB6rld" starts at code point 6 even though it
// starts at byte 7. The sentence spans from the first start, 0, to the last end, 12, which is the
// whole text. Each token's whitespace is then cut from the gap between its end and the next start:
// 5 to 6 gives " ", and 11 to 11 gives "". The given "given" values are overwritten.
TEST(Build, OffsetsGiveSentenceTextAndWhitespace) {
    // 12 code points, 14 bytes.
    const std::string text = "H\xC3\xA9llo w\xC3\xB6rld!";
    auto records = std::vector<SentenceInput>{sentence({
        token(1, "H\xC3\xA9llo", 0, 5, "given"),
        token(2, "w\xC3\xB6rld", 6, 11, "given"),
        token(3, "!", 11, 12, "given"),
    })};
    records[0].tokens[0].spaces_before = "given";
    const Document doc(text, records);
    ASSERT_EQ(doc.codepoint_count(), 12u);
    const Sentence s(doc.storage(), 0);
    EXPECT_EQ(s.text(), text);
    EXPECT_EQ(s.sent_id(), "0");
    // The given "given" is replaced by "", because the first token starts at 0 and no text lies
    // before it.
    EXPECT_EQ(Token(doc.storage(), 0).spaces_before(), "");
    EXPECT_EQ(spaces_after(doc), (std::vector<std::string>{" ", "", ""}));
    EXPECT_EQ(Token(doc.storage(), 1).start_char(), 6);
    // One sentence holding three one-word tokens, so the token offsets and the word offsets are
    // both {0, 3}.
    EXPECT_EQ(doc.storage()->sentence_token_offsets, (std::vector<std::uint32_t>{0, 3}));
    EXPECT_EQ(doc.storage()->sentence_word_offsets, (std::vector<std::uint32_t>{0, 3}));
}

// With no offsets, the sentence text is each token's text followed by its given spaces_after:
// "Hello" + " " + "world" + "" + "!" + "" gives "Hello world!".
TEST(Build, WithoutOffsetsTheTokensAreJoined) {
    const Document doc("Hello world!", {sentence({
                                           token(1, "Hello", std::nullopt, std::nullopt, " "),
                                           token(2, "world", std::nullopt, std::nullopt, ""),
                                           token(3, "!", std::nullopt, std::nullopt, ""),
                                       })});
    EXPECT_EQ(Sentence(doc.storage(), 0).text(), "Hello world!");
    // Nothing is derived without offsets: the given whitespace stays.
    EXPECT_EQ(spaces_after(doc), (std::vector<std::string>{" ", "", ""}));
}

// Each case builds a one-sentence document over "ab cd" (5 code points) and checks which rule
// produced the sentence text.
TEST(Build, SentenceTextRulesInOrder) {
    const std::string text = "ab cd";
    struct Case {
        const char* what;
        std::function<SentenceInput()> record;
        std::string expected;
    };
    // Only the sentence's outer offsets vary: the first token always ends at 2 and the second
    // always starts at 3. The spaces "_" and "~" make a joined text, "ab_cd~", easy to tell apart
    // from a slice of the document.
    auto two_tokens = [](std::optional<std::int32_t> start, std::optional<std::int32_t> end) {
        return sentence({token(1, "ab", start, 2, "_"), token(2, "cd", 3, end, "~")});
    };
    const std::vector<Case> cases = {
        {"record text wins over offsets",
         [&] {
             // A record text wins even when the offsets would give a valid slice.
             auto s = two_tokens(0, 5);
             s.text = "given";
             return s;
         },
         "given"},
        {"an empty record text is kept",
         [&] {
             auto s = two_tokens(0, 5);
             // A text set to "" counts as given, so it is kept rather than falling back to offsets
             // or joining.
             s.text = "";
             return s;
         },
         ""},
        {"offsets slice the document", [&] { return two_tokens(0, 5); }, "ab cd"},
        {"a partial slice", [&] { return two_tokens(1, 4); }, "b c"},
        {"empty slice", [&] { return two_tokens(2, 2); }, ""},
        {"no start: joined", [&] { return two_tokens(std::nullopt, 5); }, "ab_cd~"},
        {"no end: joined", [&] { return two_tokens(0, std::nullopt); }, "ab_cd~"},
        {"end beyond the text: joined", [&] { return two_tokens(0, 6); }, "ab_cd~"},
        {"negative start: joined", [&] { return two_tokens(-5, 5); }, "ab_cd~"},
        {"start after end: joined", [&] { return two_tokens(4, 3); }, "ab_cd~"},
        {"no tokens, a text",
         [&] {
             // With no tokens there are no offsets and nothing to join, so only a given text can
             // fill the sentence.
             SentenceInput s;
             s.text = "alone";
             return s;
         },
         "alone"},
        {"neither text nor tokens", [&] { return SentenceInput{}; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own document, so no case can see another's storage.
        const Document doc(text, {c.record()});
        EXPECT_EQ(Sentence(doc.storage(), 0).text(), c.expected);
    }
    // When a sentence has neither text nor tokens, its text column holds the kNoIndex sentinel,
    // although Sentence::text() reads "" as the case above shows.
    const Document none(text, {SentenceInput{}});
    EXPECT_EQ(none.storage()->sentence_text[0], kNoIndex);
}

// sent_id defaults to the sentence's position written as a decimal, so the third sentence reads
// "2". Fields that are never set read back as nullopt. The empty third sentence adds no rows,
// which makes its token range 2..2 in the offsets {0, 1, 2, 2}.
TEST(Build, SentenceIdsDefaultToTheIndex) {
    auto records = plain_sentences({{"a"}, {"b"}, {}});
    records[1].sent_id = "custom";
    records[2].speaker = "me";
    records[2].doc_id = "d1";
    records[2].sentiment = 2;
    records[2].comments = {"# one", "# two"};
    const Document doc("a b", records);
    const auto sentence_of = [&](std::uint32_t i) { return Sentence(doc.storage(), i); };
    EXPECT_EQ(sentence_of(0).sent_id(), "0");
    EXPECT_EQ(sentence_of(1).sent_id(), "custom");
    EXPECT_EQ(sentence_of(2).sent_id(), "2");
    EXPECT_EQ(sentence_of(0).speaker(), std::nullopt);
    EXPECT_EQ(sentence_of(2).speaker(), "me");
    EXPECT_EQ(sentence_of(2).doc_id(), "d1");
    EXPECT_EQ(sentence_of(2).sentiment(), 2);
    EXPECT_EQ(sentence_of(0).sentiment(), std::nullopt);
    EXPECT_EQ(sentence_of(2).comments(), (std::vector<std::string>{"# one", "# two"}));
    EXPECT_EQ(doc.storage()->sentence_token_offsets, (std::vector<std::uint32_t>{0, 1, 2, 2}));
}

// The two spaces before "One" become the first token's spaces_before. The gap between the
// sentences becomes spaces_after of "." at row 1, and the trailing "\n" goes to the last token.
// Row 2 starts right after that gap, so its spaces_before is "". Sentence texts are sliced from
// first start to last end, so they carry none of this space.
TEST(Build, WhitespaceBetweenSentencesAndAroundTheText) {
    // "  One.  Two.\n": two sentences with a gap, leading and trailing space.
    const Document doc("  One.  Two.\n", {
                                              sentence({token(1, "One", 2, 5), token(2, ".", 5, 6)}),
                                              sentence({token(1, "Two", 8, 11), token(2, ".", 11, 12)}),
                                          });
    EXPECT_EQ(Token(doc.storage(), 0).spaces_before(), "  ");
    EXPECT_EQ(Token(doc.storage(), 2).spaces_before(), "");
    EXPECT_EQ(spaces_after(doc), (std::vector<std::string>{"", "  ", "", "\n"}));
    EXPECT_EQ(Sentence(doc.storage(), 0).text(), "One.");
    EXPECT_EQ(Sentence(doc.storage(), 1).text(), "Two.");
}

// Each case checks when deriving whitespace is skipped and the given spaces_after stays. For "aa
// bb cc dd" (11 code points), a valid last token takes the rest: ending at 5 gives " cc dd". A
// token whose end passes 11, or whose start is missing, beyond the text or negative, keeps its own
// value. So does the token before it.
TEST(Build, WhitespaceIsKeptWhereOffsetsDoNotAllowDerivingIt) {
    const std::string text = "aa bb cc dd";
    struct Case {
        const char* what;
        std::vector<TokenInput> tokens;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"overlapping tokens keep theirs",
         {token(1, "aa", 0, 5, "x"), token(2, "bb", 3, 5, "y")},
         {"x", " cc dd"}},
        // The follower has no start: deriving up to the end of the text would
        // swallow the following tokens, so the given value stays.
        {"a follower without offsets",
         {token(1, "aa", 0, 2, "x"), token(2, "bb", std::nullopt, std::nullopt, "y"),
          token(3, "cc", 6, 8, "z")},
         {"x", "y", " dd"}},
        {"a follower that starts beyond the text",
         {token(1, "aa", 0, 2, "x"), token(2, "bb", 40, 41, "y")},
         {"x", "y"}},
        {"a follower with a negative start",
         {token(1, "aa", 0, 2, "x"), token(2, "bb", -7, 5, "y")},
         {"x", "y"}},
        {"the last token takes the rest of the text",
         {token(1, "aa", 0, 2, "x"), token(2, "bb", 3, 5, "y")},
         {" ", " cc dd"}},
        {"a token without offsets keeps its own",
         {token(1, "aa", std::nullopt, std::nullopt, "x"), token(2, "bb", 3, 5, "y")},
         {"x", " cc dd"}},
        {"a token past the text keeps its own",
         {token(1, "aa", 0, 2, "x"), token(2, "bb", 3, 12, "y")},
         {" ", "y"}},
    };
    // Every case builds one sentence from its tokens, so only the offset rules differ between
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Document doc(text, {sentence(c.tokens)});
        EXPECT_EQ(spaces_after(doc), c.expected);
    }

    // The same fault across a sentence boundary.
    const Document doc(text, {sentence({token(1, "aa", 0, 2, "x")}),
                              sentence({token(1, "bb", std::nullopt, std::nullopt, "y")})});
    // Here the follower that has no offsets is the first token of the next sentence, and both
    // tokens still keep "x" and "y".
    EXPECT_EQ(spaces_after(doc), (std::vector<std::string>{"x", "y"}));

    // An empty text derives nothing.
    const Document empty("", {sentence({token(1, "aa", 0, 0, "x")})});
    // In an empty text even the offsets 0..0 derive nothing, and "x" stays.
    EXPECT_EQ(spaces_after(empty), (std::vector<std::string>{"x"}));
}

// The word of a one-word token shows the token's offsets, 4..9, but an end set on the word itself,
// 12, wins over the token's 14. The words of the multiword token "dello" get nothing from the
// token: only the start 17 set on "lo" shows. A token given no words, "none", gets an empty word
// range 4..4 and adds no word, so the document has 4 words.
TEST(Build, WordOffsetsComeFromOneWordTokens) {
    TokenInput single = token(1, "wordy", 4, 9);
    TokenInput half = token(2, "half", 10, 14);
    half.words[0].end_char = 12;
    TokenInput mwt;
    mwt.id_start = 3;
    mwt.id_end = 4;
    mwt.text = "dello";
    mwt.start_char = 15;
    mwt.end_char = 20;
    mwt.words = {word(3, "di"), word(4, "lo")};
    mwt.words[1].start_char = 17;
    TokenInput bare;
    bare.id_start = bare.id_end = 5;
    bare.text = "none";
    const Document doc("0123wordy half dello none", {sentence({single, half, mwt, bare})});

    std::vector<std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>> offsets;
    // Reads the offsets of all four words in row order, so the expected pairs line up with single,
    // half, "di" and "lo".
    for (std::uint32_t w = 0; w < 4; ++w) {
        const Word word(doc.storage(), w, kNoIndex);
        offsets.emplace_back(word.start_char(), word.end_char());
    }
    using O = std::optional<std::int32_t>;
    EXPECT_EQ(offsets, (std::vector<std::pair<O, O>>{
                           {4, 9}, {10, 12}, {std::nullopt, std::nullopt}, {17, std::nullopt}}));
    const DocumentStorage& d = *doc.storage();
    // token_word_begin and token_word_end give each token its half-open word range, and word_token
    // maps each word back to its token. Both words of "dello" point to token 2.
    EXPECT_EQ(d.token_word_begin, (std::vector<std::uint32_t>{0, 1, 2, 4}));
    EXPECT_EQ(d.token_word_end, (std::vector<std::uint32_t>{1, 2, 4, 4}));
    EXPECT_EQ(d.word_token, (std::vector<std::uint32_t>{0, 1, 2, 2}));
    EXPECT_EQ(doc.num_words(), 4u);
}

// Every field of a word, token and sentence record is stored in its column. Fields left unset are
// stored as fixed sentinels instead.
TEST(Build, RecordFieldsReachTheColumns) {
    WordInput full = word(1, "ran");
    full.lemma = "run";
    full.upos = "VERB";
    full.xpos = "VBD";
    full.feats = "Tense=Past";
    full.head = 0;
    full.deprel = "root";
    full.deps = "0:root";
    full.misc = "";
    full.manual_expansion = false;
    full.morphemes = {"r", "an"};
    TokenInput t = token(1, "ran");
    t.words = {full};
    t.misc = "SpaceAfter=No";
    t.ner = "S-ACT";
    t.multi_ner = {"S-ACT", "O"};
    t.manual_expansion = true;
    t.spaces_before = " ";
    const Document doc("ran", {sentence({t, token(2, "bare")})});
    const DocumentStorage& d = *doc.storage();

    const Word w(doc.storage(), 0, kNoIndex);
    EXPECT_EQ(w.lemma(), "run");
    EXPECT_EQ(w.upos(), "VERB");
    EXPECT_EQ(w.xpos(), "VBD");
    EXPECT_EQ(w.feats(), "Tense=Past");
    EXPECT_EQ(w.head(), 0);
    EXPECT_EQ(w.deprel(), "root");
    EXPECT_EQ(w.deps(), "0:root");
    // A misc set to "" is stored as a real entry, index 0, which differs from the kNoIndex stored
    // when misc is absent (checked below for word 1).
    EXPECT_EQ(d.word_misc[0], 0u);
    EXPECT_EQ(w.manual_expansion(), false);
    EXPECT_EQ(w.morphemes(), (std::vector<std::string>{"r", "an"}));
    const Token tok(doc.storage(), 0);
    EXPECT_EQ(tok.misc(), "SpaceAfter=No");
    EXPECT_EQ(tok.ner(), "S-ACT");
    EXPECT_EQ(tok.multi_ner(), (std::vector<std::string>{"S-ACT", "O"}));
    EXPECT_EQ(tok.manual_expansion(), true);
    // The same string "S-ACT", given both as ner and as the first multi_ner tag, is stored under
    // one index.
    EXPECT_EQ(d.token_ner[0], d.token_multi_ner[0][0]);

    // Absent fields are stored as their sentinels.
    EXPECT_EQ(d.word_lemma[1], kNoIndex);
    // The sentinels by kind: kNoIndex for absent strings, INT_MIN for absent integers, -1 for an
    // absent true/false and for an absent start offset, and nullptr for an absent tree.
    EXPECT_EQ(d.word_misc[1], kNoIndex);
    EXPECT_EQ(d.word_head[1], INT_MIN);
    EXPECT_EQ(d.word_empty_index[1], INT_MIN);
    EXPECT_EQ(d.word_manual_expansion[1], -1);
    EXPECT_EQ(d.token_ner[1], kNoIndex);
    EXPECT_EQ(d.token_manual_expansion[1], -1);
    EXPECT_EQ(d.token_spaces_after[1], 0u);
    EXPECT_EQ(d.token_start_char[1], -1);
    EXPECT_EQ(d.sentence_sentiment[0], INT_MIN);
    EXPECT_EQ(d.sentence_constituency[0], nullptr);
    EXPECT_TRUE(d.word_coref[0].empty());

    // The entities follow the tags.
    ASSERT_EQ(d.entity_spans.text.size(), 1u);
    // The "S-ACT" tag of the first token yields one span, whose type is the tag without its "S-"
    // prefix.
    EXPECT_EQ(Span(doc.storage(), 0).type(), "ACT");
}

// Broken records throw std::invalid_argument with an exact message. `with` starts from a valid
// two-sentence set and breaks only its first sentence, so each message comes from that one change.
// The first case shows that the token ID range is checked before the token text.
TEST(Build, InvalidRecordsAreRefused) {
    auto with = [](std::function<void(SentenceInput&)> change) {
        auto records = plain_sentences({{"a", "b"}, {"c"}});
        change(records[0]);
        return records;
    };
    struct Case {
        const char* what;
        std::vector<SentenceInput> records;
        std::string expected;
    };
    const std::string range = "a token has an invalid ID range";
    const std::string word_message = "a word must have a positive ID and non-empty text";
    const std::vector<Case> cases = {
        {"id_start 0, checked before the empty text",
         with([](SentenceInput& s) {
             s.tokens[1].id_start = 0;
             s.tokens[1].text = "";
         }),
         range},
        {"id_end below id_start", with([](SentenceInput& s) {
             s.tokens[0].id_start = 3;
             s.tokens[0].id_end = 2;
         }),
         range},
        {"empty token text", with([](SentenceInput& s) { s.tokens[1].text = ""; }),
         "a token must have non-empty text"},
        {"word id 0", with([](SentenceInput& s) { s.tokens[1].words[0].id = 0; }), word_message},
        {"negative word id", with([](SentenceInput& s) { s.tokens[0].words[0].id = -2; }),
         word_message},
        {"word with an empty index",
         with([](SentenceInput& s) { s.tokens[0].words[0].empty_index = 1; }), word_message},
        {"empty word text", with([](SentenceInput& s) { s.tokens[0].words.push_back(word(2, "")); }),
         word_message},
        {"bad empty word",
         with([](SentenceInput& s) { s.empty_words.push_back(testing::empty_word(1, 0, "x")); }),
         "an empty word requires a nonnegative ID, positive empty index, and non-empty text; got "
         "id=1, empty_index=0, text_size=1"},
        {"duplicated empty word", with([](SentenceInput& s) {
             s.empty_words = {testing::empty_word(1, 1, "x"), testing::empty_word(1, 1, "y")};
         }),
         "an empty word ID is duplicated within a sentence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // message_of runs the lambda and returns the message of the exception of the given type.
        // Constructing the Document is the whole action under test.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { Document("a b c", c.records); }),
                  c.expected);
    }

    // Empty words are checked after every token: a bad token in a later
    // sentence is reported first.
    auto records = with([](SentenceInput& s) { s.empty_words.push_back(testing::empty_word(-1, 1, "x")); });
    // The first sentence holds an empty word with ID -1, and the second holds a token with empty
    // text. The token error is the one reported.
    records[1].tokens[0].text = "";
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Document("a b c", records); }),
              "a token must have non-empty text");

    // The text is checked as UTF-8 even when there are no records. The byte 0xFF is reported at
    // offset 0.
    EXPECT_EQ(message_of<std::invalid_argument>([] { Document("\xFF", {}); }),
              "invalid UTF-8 sequence at byte offset 0");
}

// A second build throws std::logic_error. Comparing dump output shows that the first build's
// content was not touched by the refused call.
TEST(Build, AStorageIsBuiltOnlyOnce) {
    auto storage = std::make_shared<DocumentStorage>("a b");
    storage->build(plain_sentences({{"a"}}));
    const std::string before = dump(*storage);
    EXPECT_EQ(message_of<std::logic_error>([&] { storage->build(plain_sentences({{"b"}})); }),
              "the document storage is already built");
    EXPECT_EQ(dump(*storage), before);
}

// Before the replace, the storage carries a language, an empty word from the records, one added
// later, a coref chain and a constituency tree. The bad record set has a valid first sentence and
// a word ID of 0 in the second. After the refusal, dump must match completely, so none of those
// pieces may change.
TEST(Replace, AFailedReplaceChangesNothing) {
    auto records = plain_sentences({{"New", "York"}, {"is", "big"}});
    records[0].tokens[0].ner = "B-LOC";
    records[0].tokens[1].ner = "E-LOC";
    records[1].empty_words.push_back(testing::empty_word(1, 1, "zero"));
    Document doc("New York is big", records);
    doc.set_lang("en");
    doc.storage()->add_empty_word(0, testing::empty_word(2, 1, "gen"));
    doc.set_coref({CorefChain(0, {CorefMention(0, {0, std::nullopt}, {2, std::nullopt})}, "NY", 0)});
    doc.storage()->sentence_constituency[1] =
        std::make_shared<const TreeNode>("S", std::vector<TreeNode::Ptr>{});
    const std::string before = dump(*doc.storage());

    auto bad = plain_sentences({{"fresh"}, {"ok"}});
    bad[1].tokens[0].words[0].id = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { doc.storage()->replace(bad); }),
              "a word must have a positive ID and non-empty text");
    EXPECT_EQ(dump(*doc.storage()), before);
    EXPECT_EQ(doc.lang(), "en");
}

// A replace rebuilds every row from the new records but keeps the text, the language and
// held_by.holder. Coref chains, trees, empty words and the old sentence metadata are dropped.
// sent_id falls back to "0" and speaker to nullopt.
TEST(Replace, ARebuildKeepsTheLanguageAndTheStorage) {
    auto records = plain_sentences({{"Vamonos", "ya"}});
    records[0].sent_id = "s1";
    records[0].speaker = "A";
    records[0].empty_words.push_back(testing::empty_word(1, 1, "zero"));
    Document doc("Vamonos ya", records);
    doc.set_lang("es");
    doc.storage()->add_empty_word(0, testing::empty_word(2, 1, "gen"));
    doc.set_coref({CorefChain(0, {CorefMention(0, {0, std::nullopt}, {1, std::nullopt})}, "x", 0)});
    doc.storage()->sentence_constituency[0] =
        std::make_shared<const TreeNode>("S", std::vector<TreeNode::Ptr>{});
    const Token old_first(doc.storage(), 0);
    EXPECT_EQ(doc.storage()->held_by.holder, nullptr);
    const int holder = 0;
    // The address of a local int serves only as a mark, so the test can see whether replace leaves
    // held_by.holder alone.
    doc.storage()->held_by.holder = &holder;

    // The new sentence holds "Vamonos" as two words plus "ya" as one, which explains the 3 word
    // rows checked below.
    doc.storage()->replace({sentence({vamonos(), token(3, "ya", 8, 10)})});

    const DocumentStorage& d = *doc.storage();
    EXPECT_EQ(doc.lang(), "es");
    EXPECT_EQ(doc.text(), "Vamonos ya");
    // A caller's mark stays where it is.
    EXPECT_EQ(d.held_by.holder, &holder);
    EXPECT_TRUE(d.coref_chains.empty());
    EXPECT_EQ(d.sentence_constituency, std::vector<TreeNode::Ptr>{nullptr});
    EXPECT_EQ(d.word_text.size(), 3u);
    EXPECT_EQ(d.input_word_rows, 3u);
    EXPECT_EQ(d.sentence_empty_words, std::vector<std::vector<std::uint32_t>>{{}});
    for (const auto& attachments : d.word_coref) EXPECT_TRUE(attachments.empty());
    EXPECT_EQ(Sentence(doc.storage(), 0).sent_id(), "0");
    EXPECT_EQ(Sentence(doc.storage(), 0).speaker(), std::nullopt);
    EXPECT_EQ(doc.num_words(), 3u);
    // Old handles address the new rows.
    EXPECT_TRUE(old_first.is_mwt());
    EXPECT_EQ(old_first.spaces_after(), " ");
    ASSERT_EQ(d.entity_spans.text.size(), 1u);
    EXPECT_EQ(Span(doc.storage(), 0).text(), "Vamonos");
}

// sentence_inputs_from_document turns a document back into records, including the metadata, the
// multiword token and the one empty word given in the records. Building a document from those
// records must give the same CoNLL output as building it from the originals. A document with no
// sentences gives an empty list.
TEST(Records, ADocumentGivesBackTheRecordsItWasBuiltFrom) {
    TokenInput mwt = vamonos();
    mwt.misc = "MWT=Yes";
    mwt.words[0].lemma = "ir";
    mwt.words[0].head = 0;
    mwt.words[0].deprel = "root";
    auto records = std::vector<SentenceInput>{sentence({mwt, token(3, "ya", 8, 10)})};
    records[0].sent_id = "s1";
    records[0].speaker = "A";
    records[0].sentiment = 2;
    records[0].comments = {"# note"};
    records[0].empty_words.push_back(testing::empty_word(1, 1, "zero"));
    Document doc("Vamonos ya", records);
    // An empty word added after building is not part of the records.
    doc.storage()->add_empty_word(0, testing::empty_word(2, 1, "gen"));

    // Converting back must leave out the empty word "gen" added after building, which is why
    // exactly one empty word is expected.
    const std::vector<SentenceInput> back = detail::sentence_inputs_from_document(doc);
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].empty_words.size(), 1u);
    EXPECT_EQ(back[0].empty_words[0].text, "zero");
    EXPECT_EQ(back[0].tokens[0].words[0].lemma, "ir");
    EXPECT_EQ(back[0].tokens[0].misc, "MWT=Yes");
    EXPECT_EQ(back[0].sentiment, 2);
    EXPECT_EQ(Document("Vamonos ya", back).to_conll(), Document("Vamonos ya", records).to_conll());
    EXPECT_TRUE(detail::sentence_inputs_from_document(Document("")).empty());
}

}  // namespace
}  // namespace lintara
