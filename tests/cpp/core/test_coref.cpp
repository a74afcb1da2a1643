/*
 * Tests coreference values and how a Document stores them. Mentions and chains check their own
 * indices when built, but word positions are checked only when set_coref stores the chains. Stored
 * chains are shared copies, and each word they cover gets an attachment with start, end and
 * representative flags. The tests also cover zero mentions on empty words, calls that are refused
 * and leave the document as it was, and replacing generated empty words together with the chains.
 * Each test builds a fresh sample_document and reads attachments through flags().
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lintara/coref.hpp"
#include "lintara/document.hpp"
#include "lintara/sequence.hpp"

namespace lintara {
namespace {

// Runs f and requires an exception of type E whose what() equals message exactly. If nothing is
// thrown, FAIL() records the failure and returns. An exception of any other type is not caught
// here, so gtest reports it as an unexpected exception.
template <class E, class F>
void expect_throw(F&& f, const std::string& message) {
    try {
        f();
        FAIL() << "expected an exception: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// An ordinary word position carries no empty index; empty_at names an empty word by its ID and
// empty index, as 3.1 in the sample.
CorefWordPosition at(int word) { return {word, std::nullopt}; }
CorefWordPosition empty_at(int word, int empty_index) { return {word, empty_index}; }

// Positions are 0-based and the end is exclusive: mention(0, 0, 1) marks only word 0 as both start
// and end, and mention(1, 3, 3) is an empty span that is still accepted.
CorefMention mention(int sentence, int start, int end) {
    return CorefMention(sentence, at(start), at(end));
}

// A zero mention must start and end on the same empty word; RefusedMentions refuses every other
// mix.
CorefMention zero(int sentence, int word, int empty_index) {
    return CorefMention(sentence, empty_at(word, empty_index), empty_at(word, empty_index));
}

// Two sentences of ten and three one-word tokens; sentence 0 holds the empty
// word 3.1.
Document sample_document() {
    // Each token holds one word whose id equals the token id, so position p in a sentence is word
    // id p + 1.
    std::vector<SentenceInput> sentences(2);
    for (int s = 0; s < 2; ++s) {
        const int words = s == 0 ? 10 : 3;
        for (int i = 1; i <= words; ++i) {
            TokenInput t;
            t.id_start = t.id_end = i;
            t.text = "w" + std::to_string(s) + "_" + std::to_string(i);
            WordInput w;
            w.id = i;
            w.text = t.text;
            t.words = {w};
            sentences[s].tokens.push_back(t);
        }
    }
    WordInput empty;
    empty.id = 3;
    empty.empty_index = 1;
    empty.text = "pro";
    sentences[0].empty_words = {empty};
    return Document("", sentences);
}

// Records one attachment's flags; the defaulted == lets whole vectors of them be compared in
// EXPECT_EQ.
struct Flags {
    bool start;
    bool end;
    bool representative;
    bool operator==(const Flags&) const = default;
};

// Keeps the order of coref_chains(), so the tests also check the order in which attachments were
// added.
std::vector<Flags> flags(const Word& word) {
    std::vector<Flags> out;
    for (const CorefAttachment& a : word.coref_chains()) {
        out.push_back({a.is_start(), a.is_end(), a.is_representative()});
    }
    return out;
}

TEST(CorefValues, ConstructorsCheckTheirArguments) {
    expect_throw<std::invalid_argument>([] { mention(-1, 0, 1); },
                                        "a coreference mention sentence index cannot be negative");
    expect_throw<std::invalid_argument>([] { CorefChain(-1, {}, "x", 5); },
                                        "a coreference chain index cannot be negative");
    // A representative index must point into the mention list: 0 fails with no mentions, and -1, 2
    // and INT32_MIN fail with two. Every entry holds a value, so *bad is defined.
    const std::vector<std::optional<std::int32_t>> bad_indices = {0, -1, 2, INT32_MIN};
    for (const std::optional<std::int32_t>& bad : bad_indices) {
        SCOPED_TRACE(*bad);
        const std::vector<CorefMention> mentions =
            bad == 0 ? std::vector<CorefMention>{} : std::vector{mention(0, 0, 1), mention(0, 1, 2)};
        expect_throw<std::invalid_argument>([&] { CorefChain(0, mentions, "x", bad); },
                                            "the representative coreference mention index is invalid");
    }

    // Word positions are not checked until the mention is stored.
    const CorefMention odd(3, at(-5), empty_at(2, 7));
    EXPECT_EQ(odd.sentence(), 3);
    EXPECT_EQ(odd.start_word().word, -5);
    EXPECT_FALSE(odd.start_word().empty_index);
    EXPECT_EQ(odd.end_word().empty_index, 7);

    // Accepted although odd has a negative start, because CorefChain does not check mention
    // positions.
    const CorefChain chain(4, {mention(0, 1, 2), odd}, "the dog", 1);
    EXPECT_EQ(chain.index(), 4);
    EXPECT_EQ(chain.mentions().size(), 2u);
    EXPECT_EQ(chain.representative_text(), "the dog");
    EXPECT_EQ(chain.representative_index(), 1);
    EXPECT_FALSE(CorefChain(0, {}, "", std::nullopt).representative_index());

    // Attachments hold the chain by shared pointer, and equality here is pointer identity.
    const auto shared = std::make_shared<const CorefChain>(chain);
    const CorefAttachment attachment(shared, true, false, true);
    EXPECT_EQ(attachment.chain(), shared);
    EXPECT_TRUE(attachment.is_start());
    EXPECT_FALSE(attachment.is_end());
    EXPECT_TRUE(attachment.is_representative());
}

TEST(CorefStorage, RepresentativeMentionMarksItsWords) {
    Document doc = sample_document();
    // Representative index 1 selects mention(0, 2, 5), so words 2, 3 and 4 get representative set,
    // with start on word 2 and end on word 4.
    doc.set_coref({CorefChain(0, {mention(0, 0, 1), mention(0, 2, 5), mention(0, 7, 8)}, "it", 1)});
    const WordSequence words = doc.sentences().at(0).words();

    ASSERT_EQ(doc.coref().size(), 1u);
    EXPECT_EQ(flags(words.at(0)), (std::vector<Flags>{{true, true, false}}));
    EXPECT_TRUE(flags(words.at(1)).empty());
    EXPECT_EQ(flags(words.at(2)), (std::vector<Flags>{{true, false, true}}));
    EXPECT_EQ(flags(words.at(3)), (std::vector<Flags>{{false, false, true}}));
    EXPECT_EQ(flags(words.at(4)), (std::vector<Flags>{{false, true, true}}));
    EXPECT_TRUE(flags(words.at(5)).empty());
    EXPECT_EQ(flags(words.at(7)), (std::vector<Flags>{{true, true, false}}));

    // Attachments share the stored chain object, which is a copy of the input.
    for (std::int64_t p : {0, 2, 3, 4, 7}) {
        // Every covered word points at the one stored chain object rather than at a copy of its
        // own.
        EXPECT_EQ(words.at(p).coref_chains().at(0).chain(), doc.coref().at(0));
    }
    EXPECT_EQ(doc.coref()[0]->representative_text(), "it");
    EXPECT_EQ(doc.coref()[0]->mentions().size(), 3u);
    // The ROOT word carries nothing.
    EXPECT_TRUE(Word(doc.storage(), kNoIndex, 0).coref_chains().empty());
}

TEST(CorefStorage, AttachmentsFollowChainMentionWordOrder) {
    Document doc = sample_document();
    // Chains are stored in input order, not sorted by index, so chain 7 comes before chain 2.
    doc.set_coref({CorefChain(7, {mention(0, 1, 3), mention(0, 2, 3)}, "a", std::nullopt),
                   CorefChain(2, {mention(0, 2, 2), mention(1, 0, 3)}, "b", 0)});
    ASSERT_EQ(doc.coref().size(), 2u);
    EXPECT_EQ(doc.coref()[0]->index(), 7);
    EXPECT_EQ(doc.coref()[1]->index(), 2);

    // Word 2 of sentence 0: end of mention 0 and all of mention 1 of chain 7;
    // the empty mention of chain 2 attaches nothing but stays in the chain.
    const Word w2 = doc.sentences().at(0).words().at(2);
    // Mention 0 of chain 7 covers words 1 and 2, so word 2 is its end only. Mention 1 covers word
    // 2 alone, so it is both start and end. With no representative index, no flag is
    // representative.
    const auto attachments = w2.coref_chains();
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(attachments[0].chain(), doc.coref()[0]);
    EXPECT_EQ(flags(w2), (std::vector<Flags>{{false, true, false}, {true, true, false}}));
    EXPECT_EQ(doc.coref()[1]->mentions().size(), 2u);

    // Chain 2's representative is its empty mention, so sentence 1 is not.
    EXPECT_EQ(flags(doc.sentences().at(1).words().at(0)), (std::vector<Flags>{{true, false, false}}));
    // mention(1, 0, 3) spans all three words of sentence 1, so the last one carries only the end
    // flag.
    EXPECT_EQ(flags(doc.sentences().at(1).words().at(2)), (std::vector<Flags>{{false, true, false}}));
}

TEST(CorefStorage, ZeroMentionsAttachToTheirEmptyWord) {
    Document doc = sample_document();
    // The Word is taken before any chain is set and read afterwards, so it sees the storage's
    // current state rather than a snapshot.
    const Word pro = doc.sentences().at(0).empty_words().at(0);
    doc.set_coref({CorefChain(0, {zero(0, 3, 1), mention(0, 0, 1)}, "pro", 0)});
    // A zero mention is never marked representative.
    EXPECT_EQ(flags(pro), (std::vector<Flags>{{true, true, false}}));
    EXPECT_EQ(pro.coref_chains()[0].chain(), doc.coref()[0]);

    // Empty words added after building are found as well.
    WordInput added;
    added.id = 0;
    added.empty_index = 2;
    added.text = "it";
    // add_empty_word returns the new word's storage row, which is then read directly, with
    // kNoIndex in the sentence argument.
    const std::uint32_t row = doc.storage()->add_empty_word(1, added);
    doc.set_coref({CorefChain(1, {zero(1, 0, 2)}, "it", std::nullopt)});
    EXPECT_EQ(flags(Word(doc.storage(), row, kNoIndex)), (std::vector<Flags>{{true, true, false}}));
    // The second set_coref replaced the first chain, so the input's empty word lost its
    // attachment.
    EXPECT_TRUE(pro.coref_chains().empty());
}

TEST(CorefStorage, RefusedMentions) {
    const std::string bad_sentence = "a coreference mention has an invalid sentence index";
    const std::string bad_range = "a coreference mention has an invalid word range";
    const std::string one_empty = "a zero coreference mention must name one empty word";
    const std::string no_empty = "a zero coreference mention has no matching empty word";
    struct Case {
        CorefMention mention;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {mention(0, 0, 10), ""},
        {mention(1, 3, 3), ""},
        {mention(0, 0, 11), bad_range},
        {mention(0, -1, 2), bad_range},
        {mention(0, 4, 3), bad_range},
        {mention(1, 0, 4), bad_range},
        {mention(0, INT32_MIN, INT32_MAX), bad_range},
        {mention(2, 0, 1), bad_sentence},
        // sentence + 1 must not overflow.
        {mention(INT32_MAX, 0, 1), bad_sentence},
        {zero(0, 3, 1), ""},
        {zero(0, 3, 2), no_empty},
        {zero(1, 3, 1), no_empty},
        {zero(INT32_MAX, 3, 1), bad_sentence},
        {CorefMention(0, empty_at(3, 1), at(3)), one_empty},
        {CorefMention(0, empty_at(3, 1), empty_at(4, 1)), one_empty},
        {CorefMention(0, empty_at(3, 1), empty_at(3, 2)), one_empty},
        {CorefMention(0, at(3), empty_at(3, 1)), one_empty},
    };
    // Each case gets a fresh document, so an accepted case cannot affect the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " " + std::to_string(c.mention.sentence()) + ":" +
                     std::to_string(c.mention.start_word().word) + "-" +
                     std::to_string(c.mention.end_word().word));
        Document doc = sample_document();
        if (c.message.empty()) {
            // Representative 0 names the single mention, so only the mention's own checks can
            // fail.
            EXPECT_NO_THROW(doc.set_coref({CorefChain(0, {c.mention}, "x", 0)}));
            EXPECT_EQ(doc.coref().size(), 1u);
        } else {
            expect_throw<std::out_of_range>(
                [&] { doc.set_coref({CorefChain(0, {c.mention}, "x", 0)}); }, c.message);
        }
    }
}

TEST(CorefStorage, FirstFailingCheckWinsAndNothingChanges) {
    Document doc = sample_document();
    const CorefChain kept(9, {mention(0, 0, 2)}, "kept", 0);
    doc.set_coref({kept});
    const auto before = doc.coref();

    expect_throw<std::out_of_range>(
        [&] {
            // Both chains are wrong: a bad sentence in the first chain's second mention and a
            // reversed range in the second chain. The expected message shows that checking stops
            // at the first failure in input order.
            doc.set_coref({CorefChain(0, {mention(0, 0, 1), mention(5, 0, 1)}, "a", 0),
                           CorefChain(1, {mention(0, 4, 3)}, "b", 0)});
        },
        "a coreference mention has an invalid sentence index");
    // The refused call keeps the same shared chain pointers and the kept chain's word flags.
    EXPECT_EQ(doc.coref(), before);
    EXPECT_EQ(flags(doc.words().at(0)), (std::vector<Flags>{{true, false, true}}));
    EXPECT_EQ(flags(doc.words().at(1)), (std::vector<Flags>{{false, true, true}}));
    EXPECT_EQ(doc.words().at(0).coref_chains().at(0).chain(), before.at(0));
}

TEST(CorefStorage, NewChainsReplaceOldOnes) {
    Document doc = sample_document();
    doc.set_coref({CorefChain(0, {mention(0, 0, 3)}, "old", 0)});
    // Copies of the shared pointer and of an attachment keep the old chain alive after the
    // document drops it.
    const std::shared_ptr<const CorefChain> held = doc.coref().at(0);
    const CorefAttachment attachment = doc.words().at(1).coref_chains().at(0);

    doc.set_coref({CorefChain(1, {mention(0, 2, 4)}, "new", std::nullopt)});
    EXPECT_EQ(held->representative_text(), "old");
    EXPECT_EQ(attachment.chain()->representative_text(), "old");
    EXPECT_TRUE(doc.words().at(0).coref_chains().empty());
    EXPECT_TRUE(doc.words().at(1).coref_chains().empty());
    EXPECT_EQ(flags(doc.words().at(2)), (std::vector<Flags>{{true, false, false}}));

    // An empty list clears every chain and every word attachment.
    doc.set_coref({});
    EXPECT_TRUE(doc.coref().empty());
    for (std::uint64_t p = 0; p < doc.words().size(); ++p) {
        EXPECT_TRUE(doc.words().at(static_cast<std::int64_t>(p)).coref_chains().empty());
    }
}

// Builds an empty word to add to the given sentence with the given ID, empty index and text.
AddedEmptyWord added(std::uint32_t sentence, int id, int empty_index, const std::string& text) {
    AddedEmptyWord word;
    word.sentence = sentence;
    word.word.id = id;
    word.word.empty_index = empty_index;
    word.word.text = text;
    return word;
}

// Replacing the generated empty words and the chains in one step gives what
// removing the generated words, adding the new ones and setting the chains
// gives; a refused call (a chain naming an empty word that is not there, a
// duplicated empty word) changes nothing, the earlier generated words
// included. The input's empty word stays.
TEST(CorefStorage, AddedWordsAndChainsAreReplacedTogether) {
    // The chain uses both new empty words, 5.1 in sentence 0 and 2.1 in sentence 1, plus the
    // input's 3.1, which must survive the replacement.
    const std::vector<CorefChain> chains = {
        CorefChain(0, {mention(0, 0, 2), zero(0, 5, 1), zero(1, 2, 1), zero(0, 3, 1)}, "first", 0)};
    const std::vector<AddedEmptyWord> words = {added(0, 5, 1, "_"), added(1, 2, 1, "_")};

    Document stepwise = sample_document();
    // The generated 7.1 word is added and then cleared by reset_generated_empty_words, which is
    // the stepwise form of what replace_added_words_and_coref must do.
    stepwise.storage()->add_empty_word(0, added(0, 7, 1, "old").word);
    stepwise.storage()->reset_generated_empty_words();
    for (const AddedEmptyWord& word : words) stepwise.storage()->add_empty_word(word.sentence, word.word);
    stepwise.set_coref(chains);

    Document together = sample_document();
    together.storage()->add_empty_word(0, added(0, 7, 1, "old").word);
    together.set_coref({CorefChain(0, {zero(0, 7, 1)}, "old", std::nullopt)});
    const std::string before = together.to_conll();
    const auto old_chains = together.coref();

    const struct {
        std::vector<AddedEmptyWord> words;
        std::vector<CorefChain> chains;
        std::string message;
    } refused[] = {
        {words, {CorefChain(0, {zero(1, 3, 1)}, "x", std::nullopt)},
         "a zero coreference mention has no matching empty word"},
        {words, {CorefChain(0, {zero(0, 7, 1)}, "x", std::nullopt)},  // the old one goes
         "a zero coreference mention has no matching empty word"},
        {{added(0, 5, 1, "_"), added(0, 5, 1, "_")}, {}, "an empty word ID is duplicated within a sentence"},
        {{added(0, 3, 1, "_")}, {}, "an empty word ID is duplicated within a sentence"},
        {{added(2, 1, 1, "_")}, {}, "an empty word has an invalid sentence"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        try {
            // std::logic_error catches both std::out_of_range and std::invalid_argument, so the
            // test checks only the message.
            together.storage()->replace_added_words_and_coref(c.words, c.chains);
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(together.to_conll(), before);
        EXPECT_EQ(together.coref(), old_chains);
        // The per-row coreference list must stay the same length as the word rows after a refused
        // call.
        EXPECT_EQ(together.storage()->word_coref.size(), together.storage()->word_text.size());
        // Row 14 is the generated 7.1 word, the only word the old chain's zero mention touches, so
        // it shows the old chain is still attached.
        EXPECT_EQ(flags(Word(together.storage(), 14, 0)), (std::vector<Flags>{{true, true, false}}));
    }

    together.storage()->replace_added_words_and_coref(words, chains);
    EXPECT_EQ(together.to_conll(), stepwise.to_conll());
    ASSERT_EQ(together.storage()->word_text.size(), stepwise.storage()->word_text.size());
    // Each row is compared with its own recorded sentence, so both documents must have laid out
    // their rows in the same order.
    for (std::uint32_t row = 0; row < together.storage()->word_text.size(); ++row) {
        EXPECT_EQ(flags(Word(together.storage(), row, together.storage()->word_sentence[row])),
                  flags(Word(stepwise.storage(), row, stepwise.storage()->word_sentence[row])))
            << row;
    }
    EXPECT_EQ(together.storage()->sentence_empty_words, stepwise.storage()->sentence_empty_words);
}

TEST(CorefStorage, DocumentWithoutSentences) {
    Document doc("text");
    // A chain with no mentions needs no sentence, so it is stored even when the document has none.
    EXPECT_NO_THROW(doc.set_coref({CorefChain(0, {}, "none", std::nullopt)}));
    EXPECT_EQ(doc.coref().size(), 1u);
    expect_throw<std::out_of_range>([&] { doc.set_coref({CorefChain(0, {mention(0, 0, 0)}, "", 0)}); },
                                    "a coreference mention has an invalid sentence index");
}

}  // namespace
}  // namespace lintara
