/*
 * Tests SequenceRange, a (start, step, count) triple whose resolve maps a position, negative ones
 * counting from the end, to a 32-bit row index. Its slice and reversed produce new ranges. The
 * tests then check the Document views built on it: sentences, tokens, regular words, entities,
 * empty words, and all_words, which lists a sentence's regular and empty words in CoNLL order.
 * sample_document supplies a two-sentence document whose rows are checked by their texts. The
 * views are checked for indexing from both ends, composition of slices and reversals,
 * storage-aware contains, row lists fixed when a view is made, and the exact out_of_range message
 * of each refusal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/sequence.hpp"

#include "document_records.hpp"

namespace lintara {
namespace {

// Fails the test if f returns normally, and compares the message exactly otherwise. Exception
// types other than std::out_of_range are not caught here.
template <class F>
void expect_out_of_range(F&& f, const std::string& message) {
    try {
        f();
        FAIL() << "expected std::out_of_range: " << message;
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// Resolves every position from 0 to count-1, so a range can be compared as a plain list of rows.
std::vector<std::uint32_t> indices(const SequenceRange& range) {
    std::vector<std::uint32_t> out;
    for (std::uint64_t p = 0; p < range.count; ++p) {
        out.push_back(range.resolve(static_cast<std::int64_t>(p)));
    }
    return out;
}

using Rows = std::vector<std::uint32_t>;

TEST(SequenceRange, ResolvesFromBothEnds) {
    // Start 10, step 1, count 6 covers rows 10 to 15. Position -1 is the last of them and -6 the
    // first.
    const SequenceRange range{10, 1, 6};
    EXPECT_EQ(range.resolve(0), 10u);
    EXPECT_EQ(range.resolve(5), 15u);
    EXPECT_EQ(range.resolve(-1), 15u);
    EXPECT_EQ(range.resolve(-6), 10u);
    // The limits of int64 are included so that negation or offset arithmetic on them must still
    // end in the same refusal.
    for (std::int64_t bad : {std::int64_t{6}, std::int64_t{-7}, INT64_MIN, INT64_MAX}) {
        SCOPED_TRACE(bad);
        expect_out_of_range([&] { range.resolve(bad); }, "index is outside the sequence");
    }
    // A default range has count 0, so even position 0 or -1 is outside it.
    expect_out_of_range([] { SequenceRange{}.resolve(0); }, "index is outside the sequence");
    expect_out_of_range([] { SequenceRange{}.resolve(-1); }, "index is outside the sequence");
}

TEST(SequenceRange, SlicesComposeAndReverse) {
    const SequenceRange range{10, 1, 6};
    // Slice arguments are (start, step, count) in positions of the range: positions 1 and 3 give
    // rows 11 and 13. A slice of that slice takes its position 1, which is row 13.
    EXPECT_EQ(indices(range.slice(1, 2, 2)), (Rows{11, 13}));
    EXPECT_EQ(indices(range.slice(1, 2, 2).slice(1, 1, 1)), (Rows{13}));
    // A negative step walks backward: positions 3, 2, 1 and 0 give rows 13 down to 10. slice(1, 2,
    // 2) of that result picks its positions 1 and 3, which are rows 12 and 10.
    EXPECT_EQ(indices(range.slice(3, -1, 4)), (Rows{13, 12, 11, 10}));
    EXPECT_EQ(indices(range.slice(3, -1, 4).slice(1, 2, 2)), (Rows{12, 10}));
    EXPECT_EQ(indices(range.reversed()), (Rows{15, 14, 13, 12, 11, 10}));
    EXPECT_EQ(indices(range.reversed().reversed()), indices(range));
    EXPECT_EQ(range.reversed().resolve(0), range.resolve(-1));
    // Both orders give the same rows. Slicing 10, 12, 14 and reversing it gives 14, 12, 10.
    // Reversing gives 15 to 10, and positions 1, 3 and 5 of that are 14, 12 and 10.
    EXPECT_EQ(indices(range.slice(0, 2, 3).reversed()), (Rows{14, 12, 10}));
    EXPECT_EQ(indices(range.reversed().slice(1, 2, 3)), (Rows{14, 12, 10}));

    // An empty range reverses to itself.
    const SequenceRange empty{7, 3, 0};
    // All three fields must come back unchanged, so the step of an empty range is not negated.
    const SequenceRange back = empty.reversed();
    EXPECT_EQ(back.start, 7);
    EXPECT_EQ(back.step, 3);
    EXPECT_EQ(back.count, 0u);
}

TEST(SequenceRange, IndicesAreTheLow32Bits) {
    // The start is 2^32 + 5, so position 1 is 2^32 + 6. Only the low 32 bits, 6, are returned.
    const SequenceRange range{(std::int64_t{1} << 32) + 5, 1, 2};
    EXPECT_EQ(range.resolve(1), 6u);
}

using testing::empty_word;
using testing::word;

// Builds a token of one word with the given id, one space after it and an optional NER tag. text
// is copied into t.text before it is moved into the word, so the order of these lines matters.
TokenInput token(int id, std::string text, const char* ner = nullptr) {
    TokenInput t;
    t.id_start = t.id_end = id;
    t.text = text;
    t.spaces_after.push_back(' ');
    t.words = {word(id, std::move(text))};
    if (ner != nullptr) t.ner = ner;
    return t;
}

// Sentence 0: "Vámonos ya" with the two-word token Vámonos, empty words 2.1
// and 0.1 stored in that order. Sentence 1: "New York is big" with one
// entity over New York.
Document sample_document() {
    SentenceInput first;
    TokenInput mwt;
    mwt.id_start = 1;
    mwt.id_end = 2;
    mwt.text = "Vámonos";
    mwt.words = {word(1, "Vamos"), word(2, "nos")};
    first.tokens = {mwt, token(3, "ya")};
    // The empty words are stored out of CoNLL order. empty_words() keeps this storage order
    // (ellos, pro), while all_words() sorts them (pro first).
    first.empty_words = {empty_word(2, 1, "ellos"), empty_word(0, 1, "pro")};

    SentenceInput second;
    second.tokens = {token(1, "New", "B-LOC"), token(2, "York", "E-LOC"), token(3, "is", "O"),
                     token(4, "big", "O")};
    return Document("", {first, second});
}

// Reads a view only through size() and at(), so every view type can be compared as a list of
// texts.
template <class View>
std::vector<std::string> texts(const View& view) {
    std::vector<std::string> out;
    for (std::uint64_t p = 0; p < view.size(); ++p) {
        out.push_back(view.at(static_cast<std::int64_t>(p)).text());
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(SequenceViews, HandlesProduceTheirRanges) {
    const Document doc = sample_document();
    EXPECT_EQ(doc.sentences().size(), 2u);
    // Document-wide views run across the sentence boundary: six tokens, the first two from
    // sentence 0.
    EXPECT_EQ(texts(doc.tokens()), (Texts{"Vámonos", "ya", "New", "York", "is", "big"}));
    // Regular words only; the empty words follow them in the storage.
    EXPECT_EQ(texts(doc.words()), (Texts{"Vamos", "nos", "ya", "New", "York", "is", "big"}));
    // The entity comes from the B-LOC/E-LOC tags on New and York. Tokens tagged O give none.
    EXPECT_EQ(texts(doc.ents()), (Texts{"New York"}));

    const Sentence s0 = doc.sentences().at(0);
    const Sentence s1 = doc.sentences().at(-1);
    EXPECT_EQ(texts(s0.tokens()), (Texts{"Vámonos", "ya"}));
    EXPECT_EQ(texts(s1.tokens()), (Texts{"New", "York", "is", "big"}));
    EXPECT_EQ(texts(s0.words()), (Texts{"Vamos", "nos", "ya"}));
    EXPECT_EQ(texts(s1.words()), (Texts{"New", "York", "is", "big"}));
    EXPECT_EQ(s0.ents().size(), 0u);
    EXPECT_EQ(texts(s1.ents()), (Texts{"New York"}));
    EXPECT_EQ(texts(s0.empty_words()), (Texts{"ellos", "pro"}));
    EXPECT_EQ(s1.empty_words().size(), 0u);

    EXPECT_EQ(texts(s0.tokens().at(0).words()), (Texts{"Vamos", "nos"}));
    EXPECT_EQ(texts(s0.tokens().at(1).words()), (Texts{"ya"}));
    const Span york = doc.ents().at(0);
    EXPECT_EQ(texts(york.tokens()), (Texts{"New", "York"}));
    EXPECT_EQ(texts(york.words()), (Texts{"New", "York"}));
    // Regular word rows run Vamos 0, nos 1, ya 2, New 3, so the entity's first word is row 3.
    EXPECT_EQ(york.words().at(0).index(), 3u);

    // Word views never carry a sentence index.
    EXPECT_TRUE(s1.words().at(0).same_view(Word(doc.storage(), 3, kNoIndex)));
    EXPECT_FALSE(s1.words().at(0).same_view(Word(doc.storage(), 3, 1)));
}

TEST(SequenceViews, AllWordsInConllOrder) {
    const Document doc = sample_document();
    // all_words merges the sentence's regular and empty words into one row list sorted by id and
    // then by empty index.
    const WordSequence all = doc.sentences().at(0).all_words();
    std::vector<std::string> ids;
    for (std::uint64_t p = 0; p < all.size(); ++p) {
        const Word w = all.at(static_cast<std::int64_t>(p));
        std::string id = std::to_string(w.id());
        if (w.empty_index()) id.append(".").append(std::to_string(*w.empty_index()));
        ids.push_back(std::move(id));
    }
    // An empty word n.1 comes right after regular word n, and 0.1 comes before word 1.
    EXPECT_EQ(ids, (Texts{"0.1", "1", "2", "2.1", "3"}));
    EXPECT_EQ(texts(all), (Texts{"pro", "Vamos", "nos", "ellos", "ya"}));
    EXPECT_EQ(texts(doc.sentences().at(1).all_words()), (Texts{"New", "York", "is", "big"}));

    // Row lists are shared by slices and reversals and follow their ranges.
    EXPECT_EQ(texts(all.reversed()), (Texts{"ya", "ellos", "nos", "Vamos", "pro"}));
    // Positions 1 and 3 of the merged list are Vamos and ellos. The reversed slice starting at
    // position 3 runs back to pro.
    EXPECT_EQ(texts(all.slice(1, 2, 2)), (Texts{"Vamos", "ellos"}));
    EXPECT_EQ(texts(all.slice(1, 2, 2).slice(1, 1, 1)), (Texts{"ellos"}));
    EXPECT_EQ(texts(all.slice(3, -1, 4)), (Texts{"ellos", "nos", "Vamos", "pro"}));
    // Slices keep the same row list and differ only in their range over it.
    EXPECT_EQ(all.slice(1, 2, 2).rows(), all.rows());
    EXPECT_EQ(all.reversed().at(0).index(), all.at(-1).index());
    EXPECT_EQ(all.resolve(0), all.at(0).index());
}

// With equal ids, regular words keep their row order and come before the empty words. The empty
// words 1.2 and 1.1 are sorted by their empty index, so x comes before y.
TEST(SequenceViews, EqualKeysKeepTheirOrderInAllWords) {
    // Two regular words with one id: their row order stays.
    SentenceInput s;
    TokenInput t;
    t.id_start = 1;
    t.id_end = 1;
    t.text = "ab";
    t.words = {word(1, "a"), word(1, "b")};
    s.tokens = {t};
    s.empty_words = {empty_word(1, 2, "y"), empty_word(1, 1, "x")};
    const Document doc("", {s});
    EXPECT_EQ(texts(doc.sentences().at(0).all_words()), (Texts{"a", "b", "x", "y"}));
}

// Applies one set of checks to any view type. The view must be non-empty and its type
// default-constructible.
template <class View>
void check_indexing(const View& view) {
    const auto n = static_cast<std::int64_t>(view.size());
    ASSERT_GT(n, 0);
    EXPECT_TRUE(view.at(-1).same_view(view.at(n - 1)));
    EXPECT_TRUE(view.at(-n).same_view(view.at(0)));
    EXPECT_TRUE(view.reversed().at(0).same_view(view.at(-1)));
    EXPECT_TRUE(view.reversed().reversed().at(0).same_view(view.at(0)));
    EXPECT_EQ(view.reversed().size(), view.size());
    for (std::int64_t bad : {n, -n - 1, INT64_MIN}) {
        SCOPED_TRACE(bad);
        expect_out_of_range([&] { view.at(bad); }, "index is outside the sequence");
    }
    // A count of 0 gives an empty view of the same type, whatever the start.
    const View empty = view.slice(0, 1, 0);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.reversed().size(), 0u);
    expect_out_of_range([&] { empty.reversed().at(0); }, "index is outside the sequence");
    expect_out_of_range([] { View().at(0); }, "index is outside the sequence");
    EXPECT_EQ(View().size(), 0u);
}

// Every view here has at least one element: one entity, and two empty words in sentence 0.
TEST(SequenceViews, IndexingFromBothEndsForEveryView) {
    const Document doc = sample_document();
    check_indexing(doc.sentences());
    check_indexing(doc.tokens());
    check_indexing(doc.words());
    check_indexing(doc.ents());
    check_indexing(doc.sentences().at(0).all_words());
    check_indexing(doc.sentences().at(0).empty_words());
}

// contains refuses a handle from another storage before it compares rows. The two documents have
// equal contents but separate storages.
TEST(SequenceViews, ContainsChecksTheStorageFirst) {
    const Document doc = sample_document();
    const Document other = sample_document();

    // Token row 2 is New, the first token of sentence 1, so sentence 0's tokens do not contain it.
    EXPECT_TRUE(doc.tokens().contains(Token(doc.storage(), 2)));
    EXPECT_FALSE(doc.tokens().contains(Token(other.storage(), 2)));
    EXPECT_FALSE(doc.sentences().at(0).tokens().contains(Token(doc.storage(), 2)));
    EXPECT_TRUE(doc.sentences().contains(Sentence(doc.storage(), 1)));
    EXPECT_FALSE(doc.sentences().contains(Sentence(other.storage(), 1)));
    EXPECT_TRUE(doc.ents().contains(Span(doc.storage(), 0)));
    EXPECT_FALSE(doc.ents().contains(Span(other.storage(), 0)));
    EXPECT_FALSE(TokenSequence().contains(Token(doc.storage(), 0)));

    const Sentence s0 = doc.sentences().at(0);
    // The first empty word in storage order is ellos (2.1).
    const std::uint32_t empty_row = s0.empty_words().at(0).index();
    // The sentence index of the handle is ignored.
    EXPECT_TRUE(doc.words().contains(Word(doc.storage(), 1, 5)));
    EXPECT_FALSE(doc.words().contains(Word(other.storage(), 1, 5)));
    // doc.words() holds only regular words, so an empty word's row is not in it, although
    // s0.all_words() does hold it.
    EXPECT_FALSE(doc.words().contains(Word(doc.storage(), empty_row, kNoIndex)));
    EXPECT_TRUE(s0.all_words().contains(Word(doc.storage(), empty_row, kNoIndex)));
    // In all_words, ellos is at position 3. slice(1, 1, 3) covers positions 1 to 3 and includes
    // it, while slice(0, 1, 3) stops at position 2.
    EXPECT_TRUE(s0.all_words().slice(1, 1, 3).contains(Word(doc.storage(), empty_row, 0)));
    EXPECT_FALSE(s0.all_words().slice(0, 1, 3).contains(Word(doc.storage(), empty_row, 0)));
    // A row of kNoIndex is never a member.
    EXPECT_FALSE(s0.all_words().contains(Word(doc.storage(), kNoIndex, 0)));
    // Slices: only the positions of the slice count.
    EXPECT_TRUE(doc.tokens().slice(1, 2, 3).contains(Token(doc.storage(), 3)));
    EXPECT_FALSE(doc.tokens().slice(1, 2, 3).contains(Token(doc.storage(), 2)));
    EXPECT_TRUE(doc.tokens().reversed().contains(Token(doc.storage(), 0)));
}

TEST(SequenceViews, RowListsAreFixedWhenMade) {
    Document doc = sample_document();
    const Sentence s1 = doc.sentences().at(1);
    // Both lists are computed here. Adding a row to storage afterwards leaves them at their old
    // length.
    const WordSequence before = s1.all_words();
    const WordSequence empties_before = s1.empty_words();
    doc.storage()->add_empty_word(1, empty_word(2, 1, "zero"));
    EXPECT_EQ(before.size(), 4u);
    EXPECT_EQ(empties_before.size(), 0u);
    // Views made after the addition place the new 2.1 word between York (2) and is (3).
    // doc.words() stays at 7 because empty words are not regular words.
    EXPECT_EQ(texts(s1.all_words()), (Texts{"New", "York", "zero", "is", "big"}));
    EXPECT_EQ(texts(s1.empty_words()), (Texts{"zero"}));
    EXPECT_EQ(doc.words().size(), 7u);

    // A view over an explicit list reads the rows' current contents.
    const WordSequence list(doc.storage(), Rows{4, 3});
    EXPECT_EQ(texts(list), (Texts{"York", "New"}));
    doc.words().at(3).set_text("Old");
    EXPECT_EQ(texts(list), (Texts{"York", "Old"}));
}

TEST(SequenceViews, BadRowsAreRefusedWhenRead) {
    const Document doc = sample_document();
    // An unchecked slice past a row list.
    const WordSequence all = doc.sentences().at(0).all_words();
    // Slices are not checked when made. Position 3 of this slice is position 6 of a five-row list,
    // which gives the sequence message rather than a handle error.
    expect_out_of_range([&] { all.slice(3, 1, 4).at(3); }, "index is outside the sequence");
    // Rows past the storage make the handle constructor refuse.
    expect_out_of_range([&] { WordSequence(doc.storage(), Rows{1000}).at(0); },
                        "invalid word view");
    expect_out_of_range([&] { doc.tokens().slice(4, 1, 3).at(2); }, "invalid token view");
    expect_out_of_range([&] { doc.sentences().slice(1, 1, 2).at(1); }, "invalid sentence view");
    expect_out_of_range([&] { doc.ents().slice(0, 1, 2).at(1); }, "invalid span view");
}

}  // namespace
}  // namespace lintara
