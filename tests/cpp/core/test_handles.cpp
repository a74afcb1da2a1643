/*
 * Checks the view handles Document, Sentence, Token, Span and Word, which all share one
 * DocumentStorage and address it by row index. A handle checks its storage pointer and indices
 * when it is built, and checks them again on the reads and writes tried here, reporting a bad
 * index as std::out_of_range with a fixed message per handle kind. The tests build a small
 * two-sentence document and read every getter on it. They also confirm that unset columns read as
 * absent, that the synthetic ROOT word refuses every write, and that equality means the same
 * storage and the same rows. Finally, handles left behind by a storage rebuild must throw instead
 * of reading stale rows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "document_records.hpp"
#include "lintara/document.hpp"

namespace lintara {
namespace {

using testing::dump;
using testing::empty_word;
using testing::message_of;
using testing::sentence;
using testing::token;

// "Vámonos ya. Sí." : a two-word token, an empty word, two sentences.
Document sample() {
    // Token rows are 0 Vámonos, 1 ya, 2 the full stop, 3 Sí and 4 the bare "!" with no words. Word
    // rows are 0 Vamos, 1 nos, 2 ya, 3 the full stop and 4 Sí, and the empty word ellos follows
    // them as row 5.
    const TokenInput mwt = testing::multiword_token(1, "V\xC3\xA1monos", {"Vamos", "nos"}, 0, 7);
    auto first = sentence({mwt, token(3, "ya", 8, 10), token(4, ".", 10, 11)});
    // The sample's only empty word, read back below as id 2 with empty index 1.
    first.empty_words = {empty_word(2, 1, "ellos")};
    // A single-token NER tag on ya gives the document its one span, with text ya and type ADV.
    first.tokens[1].ner = "S-ADV";
    // A token with ids and text but no words, so it is neither a multi-word token nor a regular
    // one-word token.
    TokenInput bare;
    bare.id_start = bare.id_end = 2;
    bare.text = "!";
    auto second = sentence({token(1, "S\xC3\xAD", 12, 14), bare});
    return Document("V\xC3\xA1monos ya. S\xC3\xAD!", {first, second});
}

// A null storage and any index past its column are refused when the handle is built. The sentence
// index of a ROOT word (row kNoIndex) is not checked until sent() reads it.
TEST(Handles, ConstructionChecks) {
    const Document doc = sample();
    const auto& storage = doc.storage();
    // Every handle kind refuses this null storage pointer.
    const std::shared_ptr<DocumentStorage> null;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Document{null}; }),
              "a document storage pointer cannot be null");
    // Each case builds one handle or calls one method, and the call must throw std::out_of_range
    // with that handle kind's message.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"null sentence", [&] { Sentence(null, 0); }, "invalid sentence view"},
        {"sentence past the end", [&] { Sentence(storage, 2); }, "invalid sentence view"},
        {"null token", [&] { Token(null, 0); }, "invalid token view"},
        {"token past the end", [&] { Token(storage, 5); }, "invalid token view"},
        {"null span", [&] { Span(null, 0); }, "invalid span view"},
        {"span past the end", [&] { Span(storage, 1); }, "invalid span view"},
        {"null word", [&] { Word(null, 0, 0); }, "invalid word view"},
        {"null ROOT word", [&] { Word(null, kNoIndex, 0); }, "invalid word view"},
        {"no word and no sentence", [&] { Word(storage, kNoIndex, kNoIndex); }, "invalid word view"},
        // Rows count the empty word too: 6 rows.
        {"word past the rows", [&] { Word(storage, 6, 0); }, "invalid word view"},
        {"ROOT of a missing sentence: only sent() checks",
         [&] { Word(storage, kNoIndex, 7).sent(); }, "invalid sentence view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(message_of<std::out_of_range>(c.make), c.expected);
    }
    // Row 5, the empty word, is the last valid word row, so it builds without a sentence index.
    EXPECT_NO_THROW(Word(storage, 5, kNoIndex));
    // Sentence 7 does not exist, yet a ROOT word over it still builds.
    EXPECT_NO_THROW(Word(storage, kNoIndex, 7));
    // For a regular word the sentence index is not read.
    EXPECT_EQ(Word(storage, 4, 12345).sent().index(), 1u);
}

TEST(Handles, DocumentGetters) {
    Document doc = sample();
    EXPECT_EQ(doc.text(), "V\xC3\xA1monos ya. S\xC3\xAD!");
    // The text has 15 codepoints but 17 bytes, because á and í each take two bytes.
    EXPECT_EQ(doc.codepoint_count(), 15u);
    // Codepoint 2 (m) starts at byte 3 because á before it is two bytes. Offset 15, one past the
    // last codepoint, maps to the byte length, and 16 is out of range.
    EXPECT_EQ(doc.byte_offset(2), 3u);
    EXPECT_EQ(doc.byte_offset(15), doc.text().size());
    EXPECT_THROW(doc.byte_offset(16), std::out_of_range);
    EXPECT_EQ(doc.num_tokens(), 5u);
    EXPECT_EQ(doc.num_words(), 5u);  // the empty word is not counted
    // The language stays absent until set_lang writes it.
    EXPECT_EQ(doc.lang(), std::nullopt);
    doc.set_lang("es");
    EXPECT_EQ(doc.lang(), "es");
}

TEST(Handles, SentenceTokenAndWordGetters) {
    const Document doc = sample();
    const auto& storage = doc.storage();

    const Sentence s(storage, 0);
    EXPECT_EQ(s.index(), 0u);
    EXPECT_EQ(s.text(), "V\xC3\xA1monos ya.");
    // The sample gives no sentence id, yet the first sentence reads "0".
    EXPECT_EQ(s.sent_id(), "0");
    EXPECT_TRUE(s.doc().same_storage(doc));

    const Token mwt(storage, 0);
    // The multi-word token covers word ids 1 to 2 through its two words Vamos and nos.
    EXPECT_EQ(mwt.id_range(), (std::pair<std::int32_t, std::int32_t>{1, 2}));
    EXPECT_EQ(mwt.text(), "V\xC3\xA1monos");
    EXPECT_EQ(mwt.start_char(), 0);
    EXPECT_EQ(mwt.end_char(), 7);
    EXPECT_EQ(mwt.spaces_after(), " ");
    EXPECT_TRUE(mwt.is_mwt());
    EXPECT_FALSE(Token(storage, 1).is_mwt());  // one word
    // Token 4 is the bare "!", which has no words, yet it still resolves to sentence 1.
    EXPECT_FALSE(Token(storage, 4).is_mwt());  // no words
    EXPECT_EQ(Token(storage, 4).sent().index(), 1u);

    // Row 1 is nos, the second word of the multi-word token, so its parent is token 0 and its id
    // is 2.
    const Word nos(storage, 1, kNoIndex);
    EXPECT_FALSE(nos.is_root());
    EXPECT_EQ(nos.index(), 1u);
    EXPECT_EQ(nos.id(), 2);
    EXPECT_EQ(nos.text(), "nos");
    EXPECT_EQ(nos.empty_index(), std::nullopt);
    ASSERT_TRUE(nos.parent().has_value());
    EXPECT_TRUE(nos.parent()->same_view(mwt));
    EXPECT_EQ(nos.sent().index(), 0u);

    // The empty word has no parent token, but it still belongs to sentence 0 through its row.
    const Word ellos(storage, 5, kNoIndex);
    EXPECT_EQ(ellos.id(), 2);
    EXPECT_EQ(ellos.empty_index(), 1);
    EXPECT_EQ(ellos.parent(), std::nullopt);
    EXPECT_EQ(ellos.sent().index(), 0u);

    const Span span(storage, 0);
    EXPECT_EQ(span.text(), "ya");
    EXPECT_EQ(span.type(), "ADV");
    EXPECT_EQ(span.sent().index(), 0u);
}

TEST(Handles, SentinelsReadAsAbsent) {
    // Only ids, text and one word are set, so every other column keeps the sentinel that getters
    // turn into std::nullopt or an empty list.
    TokenInput t;
    t.id_start = t.id_end = 1;
    t.text = "x";
    t.words = {testing::word(1, "x")};
    // The second sentence has neither text nor tokens.
    Document doc("x", {sentence({t}), SentenceInput{}});
    const auto& storage = doc.storage();
    const Sentence s(storage, 0);
    const Token token(storage, 0);
    const Word word(storage, 0, kNoIndex);
    EXPECT_EQ(s.speaker(), std::nullopt);
    EXPECT_EQ(s.doc_id(), std::nullopt);
    EXPECT_EQ(s.sentiment(), std::nullopt);
    EXPECT_TRUE(s.comments().empty());
    EXPECT_EQ(token.misc(), std::nullopt);
    EXPECT_EQ(token.ner(), std::nullopt);
    EXPECT_TRUE(token.multi_ner().empty());
    EXPECT_EQ(token.start_char(), std::nullopt);
    EXPECT_EQ(token.end_char(), std::nullopt);
    EXPECT_EQ(token.manual_expansion(), std::nullopt);
    for (const auto& value : {word.lemma(), word.upos(), word.xpos(), word.feats(), word.deprel(),
                              word.deps(), word.misc()}) {
        EXPECT_EQ(value, std::nullopt);
    }
    EXPECT_EQ(word.head(), std::nullopt);
    EXPECT_EQ(word.start_char(), std::nullopt);
    EXPECT_EQ(word.end_char(), std::nullopt);
    EXPECT_EQ(word.manual_expansion(), std::nullopt);
    EXPECT_EQ(word.empty_index(), std::nullopt);
    EXPECT_TRUE(word.morphemes().empty());
    // A sentence without text or tokens reads as "".
    EXPECT_EQ(Sentence(storage, 1).text(), "");

    // Flag bytes: negative is absent, anything else non-zero is true.
    for (auto [byte, expected] : std::vector<std::pair<std::int8_t, std::optional<bool>>>{
             {2, true}, {-3, std::nullopt}, {0, false}, {1, true}}) {
        // Writes straight into the flag columns of row 0 to see how each stored byte decodes: 2
        // and 1 read true, 0 reads false and -3 reads absent.
        storage->token_manual_expansion[0] = byte;
        storage->word_manual_expansion[0] = byte;
        EXPECT_EQ(token.manual_expansion(), expected);
        EXPECT_EQ(word.manual_expansion(), expected);
    }
}

TEST(Handles, TheRootWordIsSyntheticAndImmutable) {
    Document doc = sample();
    // The ROOT of sentence 1 has no word row. It reads id 0, text ROOT, no parent and no other
    // field.
    const Word root(doc.storage(), kNoIndex, 1);
    EXPECT_TRUE(root.is_root());
    EXPECT_EQ(root.index(), kNoIndex);
    EXPECT_EQ(root.id(), 0);
    EXPECT_EQ(root.text(), "ROOT");
    EXPECT_EQ(root.empty_index(), std::nullopt);
    for (const auto& value : {root.lemma(), root.upos(), root.xpos(), root.feats(), root.deprel(),
                              root.deps(), root.misc()}) {
        EXPECT_EQ(value, std::nullopt);
    }
    EXPECT_EQ(root.head(), std::nullopt);
    EXPECT_EQ(root.start_char(), std::nullopt);
    EXPECT_EQ(root.end_char(), std::nullopt);
    EXPECT_EQ(root.manual_expansion(), std::nullopt);
    EXPECT_TRUE(root.morphemes().empty());
    EXPECT_EQ(root.parent(), std::nullopt);
    EXPECT_EQ(root.sent().index(), 1u);

    // A non-const copy, so that the setters can be called on it.
    Word w = root;
    // The dump taken before the writes must equal the one taken after, so no refused write leaves
    // any column changed.
    const std::string before = dump(*doc.storage());
    const std::vector<std::function<void()>> writes = {
        [&] { w.set_text(""); },  // refused as ROOT before the text is checked
        [&] { w.set_text("x"); },
        [&] { w.set_lemma("x"); },
        [&] { w.set_upos("x"); },
        [&] { w.set_xpos("x"); },
        [&] { w.set_feats("x"); },
        [&] { w.set_head(3); },
        [&] { w.set_deprel("x"); },
        [&] { w.set_deps("x"); },
        [&] { w.set_misc(std::nullopt); },
        [&] { w.set_morphemes({"x"}); },
        [&] { require_mutable_word(w); },
    };
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(message_of<std::logic_error>(writes[i]), "the synthetic ROOT word is immutable");
    }
    EXPECT_EQ(dump(*doc.storage()), before);
    // A regular word passes the same mutability check.
    EXPECT_NO_THROW(require_mutable_word(Word(doc.storage(), 0, kNoIndex)));
}

TEST(Handles, EqualityIsIdentity) {
    const Document doc = sample();
    const Document copy = doc;
    const Document twin = sample();
    const auto& storage = doc.storage();
    // A copy, and a Document built from the same pointer, share storage. An equal-content sample
    // built separately does not.
    EXPECT_TRUE(copy.same_storage(doc));
    EXPECT_TRUE(Document(storage).same_storage(doc));
    EXPECT_FALSE(twin.same_storage(doc));

    EXPECT_TRUE(Sentence(storage, 1).same_view(Sentence(storage, 1)));
    EXPECT_FALSE(Sentence(storage, 1).same_view(Sentence(storage, 0)));
    EXPECT_FALSE(Sentence(storage, 1).same_view(Sentence(twin.storage(), 1)));
    EXPECT_TRUE(Token(storage, 2).same_view(Token(storage, 2)));
    EXPECT_FALSE(Token(storage, 2).same_view(Token(twin.storage(), 2)));
    EXPECT_TRUE(Span(storage, 0).same_view(Span(storage, 0)));
    EXPECT_FALSE(Span(storage, 0).same_view(Span(twin.storage(), 0)));

    // Words: same storage, same row and same sentence index.
    EXPECT_TRUE(Word(storage, 2, kNoIndex).same_view(Word(storage, 2, kNoIndex)));
    // The sentence index takes part in word equality even for a regular row, where reads ignore
    // it, as with Word(storage, 4, 12345) earlier.
    EXPECT_FALSE(Word(storage, 2, kNoIndex).same_view(Word(storage, 2, 0)));
    EXPECT_FALSE(Word(storage, 2, kNoIndex).same_view(Word(twin.storage(), 2, kNoIndex)));
    EXPECT_TRUE(Word(storage, kNoIndex, 0).same_view(Word(storage, kNoIndex, 0)));
    EXPECT_FALSE(Word(storage, kNoIndex, 0).same_view(Word(storage, kNoIndex, 1)));

    // Equal content, different rows.
    const Document repeated("a a", testing::plain_sentences({{"a", "a"}}));
    // Both tokens read a, yet rows 0 and 1 differ, so equality does not follow content.
    EXPECT_FALSE(Token(repeated.storage(), 0).same_view(Token(repeated.storage(), 1)));
}

TEST(Handles, StaleHandlesNeverReadPastTheColumns) {
    Document doc = sample();
    auto storage = doc.storage();
    // The generated empty word gets a new row, returned here. reset_generated_empty_words then
    // drops it, so word points past the word columns.
    const std::uint32_t generated = storage->add_empty_word(1, empty_word(1, 1, "gen"));
    Word word(storage, generated, kNoIndex);
    EXPECT_EQ(word.text(), "gen");
    storage->reset_generated_empty_words();

    const std::string message = "invalid word view";
    const std::vector<std::function<void()>> word_calls = {
        [&] { (void)word.id(); },        [&] { (void)word.text(); },
        [&] { (void)word.lemma(); },     [&] { (void)word.head(); },
        [&] { (void)word.empty_index(); }, [&] { (void)word.start_char(); },
        [&] { (void)word.manual_expansion(); }, [&] { (void)word.morphemes(); },
        [&] { (void)word.parent(); },    [&] { (void)word.sent(); },
        [&] { word.set_lemma("x"); },    [&] { word.set_head(1); },
        [&] { word.set_text("x"); },     [&] { word.set_morphemes({"x"}); },
    };
    // Each getter and setter rechecks the row against the current columns, so all of them throw
    // rather than read a dropped row.
    for (std::size_t i = 0; i < word_calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(message_of<std::out_of_range>(word_calls[i]), message);
    }

    // A rebuild to fewer sentences, tokens and spans.
    Sentence sentence(storage, 1);
    Token token(storage, 4);
    Span span(storage, 0);
    // The rebuild leaves one sentence with one token and no NER tag, so sentence 1, token 4, span
    // 0 and word row 3 all fall outside the new columns.
    storage->replace(testing::plain_sentences({{"V"}}));
    const std::vector<std::pair<std::function<void()>, std::string>> calls = {
        {[&] { (void)sentence.text(); }, "invalid sentence view"},
        {[&] { (void)sentence.sentiment(); }, "invalid sentence view"},
        {[&] { (void)sentence.comments(); }, "invalid sentence view"},
        {[&] { sentence.set_sentiment(1); }, "invalid sentence view"},
        {[&] { (void)token.text(); }, "invalid token view"},
        {[&] { (void)token.id_range(); }, "invalid token view"},
        {[&] { (void)token.is_mwt(); }, "invalid token view"},
        {[&] { (void)token.sent(); }, "invalid token view"},
        {[&] { token.set_ner("O"); }, "invalid token view"},
        {[&] { token.set_manual_expansion(true); }, "invalid token view"},
        {[&] { token.set_multi_ner({"O"}); }, "invalid token view"},
        {[&] { (void)span.text(); }, "invalid span view"},
        {[&] { (void)span.start_char(); }, "invalid span view"},
        {[&] { (void)span.sent(); }, "invalid span view"},
        {[&] { (void)Word(storage, 3, kNoIndex).text(); }, "invalid word view"},
    };
    for (const auto& [call, expected] : calls) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(message_of<std::out_of_range>(call), expected);
    }
    // Handles still inside the new columns read the new rows.
    EXPECT_EQ(Word(storage, 0, kNoIndex).text(), "V");
    EXPECT_EQ(Sentence(storage, 0).text(), "V ");
}

}  // namespace
}  // namespace lintara
