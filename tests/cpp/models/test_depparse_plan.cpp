// The parser's document entries: trees over all of the UD English text,
// bulk against one sentence at a time, the "POS must run before depparse"
// rule of process (earlier sentences written) and process_bulk (nothing
// written), and the writing of heads and relations.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lintara/depparse.hpp"
#include "lintara/document.hpp"
#include "lintara/interrupt.hpp"
#include "models/depparse/depparse_impl.hpp"
#include "tests/cpp/error_of.hpp"
#include "tests/cpp/models/depparse_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::DependencyPrediction;
using lintara::DepparseModelError;
using lintara::DepparsePlan;
using lintara::DepparseWord;
using lintara::Document;
using lintara::testing::error_of;

using Sentence = std::vector<DepparseWord>;

// The syntactic words of every sentence of the UD file, with their lemmas,
// tags and features ("_" absent).
std::vector<Sentence> ud_sentences() {
    // If the CoNLL-U file cannot be opened, the loop below reads nothing and an empty list comes
    // back; the first test's size assertion is what notices that.
    std::ifstream in(lintara::testing::source_root() / "tests/data/ud/en_ewt-ud-dev.conllu");
    std::vector<Sentence> sentences;
    Sentence words;
    auto column = [](const std::string& value) -> std::optional<std::string> {
        if (value == "_") return std::nullopt;
        return value;
    };
    for (std::string line; std::getline(in, line);) {
        // A blank line ends a sentence. The clear after the move matters: a moved-from vector is
        // valid but not guaranteed empty, and the next sentence must start from nothing.
        if (line.empty()) {
            if (!words.empty()) sentences.push_back(std::move(words));
            words.clear();
            continue;
        }
        if (line[0] == '#') continue;
        std::vector<std::string> columns;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
        // Only ten-column word lines are kept. An ID containing '-' (a multiword token range such
        // as "3-4") or '.' (an empty node such as "8.1") is skipped, so each sentence holds its
        // syntactic words only.
        if (columns.size() != 10 || columns[0].find_first_of("-.") != std::string::npos) continue;
        // The aggregate follows the CoNLL-U column order: FORM, LEMMA, UPOS, XPOS, FEATS. Each of
        // the last four becomes nullopt when it is "_".
        words.push_back({columns[1], column(columns[2]), column(columns[3]), column(columns[4]),
                         column(columns[5])});
    }
    // Catches a last sentence that has no blank line after it.
    if (!words.empty()) sentences.push_back(std::move(words));
    return sentences;
}

// One document of the given sentences, each word its own token.
Document document_of(const std::vector<Sentence>& sentences) {
    std::vector<lintara::SentenceInput> records;
    std::string text;
    for (const Sentence& words : sentences) {
        lintara::SentenceInput sentence;
        for (std::size_t i = 0; i < words.size(); ++i) {
            lintara::TokenInput token;
            // Ids are 1-based because head 0 stands for the root. A token and its word share the
            // id, so the word index i of a sentence becomes id i + 1.
            token.id_start = token.id_end = static_cast<std::int32_t>(i + 1);
            token.text = words[i].text;
            token.spaces_after = " ";
            lintara::WordInput word;
            word.id = token.id_start;
            word.text = words[i].text;
            word.lemma = words[i].lemma;
            word.upos = words[i].upos;
            word.xpos = words[i].xpos;
            word.feats = words[i].feats;
            token.words.push_back(std::move(word));
            sentence.tokens.push_back(std::move(token));
            // The text joins the words, each followed by a space, so {"The", "cat"} gives "The cat
            // ". No heads or relations are set, so parse_of reads (-1, "") for every word until a
            // run writes them.
            text += words[i].text + " ";
        }
        records.push_back(std::move(sentence));
    }
    return Document(text, std::move(records));
}

// Every sentence's words' (head, relation), or (-1, "") for a word with none.
using Parse = std::vector<std::vector<std::pair<std::int32_t, std::string>>>;

// Reads back whatever the document's shared storage holds at the moment of the call. A test can
// therefore call it on a const document after a failed or interrupted run.
Parse parse_of(const Document& document) {
    Parse parse;
    const lintara::SentenceSequence sentences = document.sentences();
    for (std::uint64_t s = 0; s < sentences.size(); ++s) {
        const lintara::WordSequence words = sentences.at(static_cast<std::int64_t>(s)).words();
        auto& out = parse.emplace_back();
        for (std::uint64_t i = 0; i < words.size(); ++i) {
            const lintara::Word word = words.at(static_cast<std::int64_t>(i));
            out.emplace_back(word.head().value_or(-1), word.deprel().value_or(""));
        }
    }
    return parse;
}

// Gives predictions the same shape as a read-back document, so the two can be compared with ==.
Parse parse_of(const std::vector<std::vector<DependencyPrediction>>& predictions) {
    Parse parse;
    for (const auto& sentence : predictions) {
        auto& out = parse.emplace_back();
        for (const DependencyPrediction& p : sentence) out.emplace_back(p.head, p.deprel);
    }
    return parse;
}

fs::path bundle(const std::string& name) { return lintara::testing::depparse_fixtures("load") / name; }

TEST(DepparseDocuments, EveryUDSentenceGetsOneTreeWithOneRoot) {
    const std::vector<Sentence> sentences = ud_sentences();
    // Guards against a missing or truncated data file, since every later check would pass
    // vacuously on zero sentences.
    ASSERT_GT(sentences.size(), 2000u);
    // The small batches of this model cut the text into many of them.
    const DepparsePlan plan(bundle("batch_size_150"), false);
    std::vector<Document> documents;
    // Documents of 50 sentences each; the last one is clipped by std::min. With 2010 sentences,
    // for example, the last document holds the 10 sentences from 2000 to 2009.
    for (std::size_t first = 0; first < sentences.size(); first += 50) {
        documents.push_back(document_of({sentences.begin() + static_cast<std::ptrdiff_t>(first),
                                         sentences.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(first + 50, sentences.size()))}));
    }
    documents = plan.process_bulk(std::move(documents));
    // The plan's own relation list, reached through the test-only accessor, so that predicted
    // names can be checked against it.
    const auto& names = lintara::detail::PlanAccess::impl(plan).deprel_names;
    std::size_t parsed = 0;
    for (const Document& document : documents) {
        for (const auto& words : parse_of(document)) {
            const auto n = static_cast<std::int32_t>(words.size());
            std::int32_t roots = 0;
            for (const auto& [head, deprel] : words) {
                // A head is 0 for the root or 1..n for a word of the same sentence, never padding
                // or a word of a neighbouring sentence in the batch.
                EXPECT_TRUE(head >= 0 && head <= n) << head;
                roots += head == 0;
                // The search starts after the first four names, so a word may carry neither one of
                // those entries nor a name outside the list.
                EXPECT_TRUE(std::find(names.begin() + 4, names.end(), deprel) != names.end()) << deprel;
            }
            EXPECT_EQ(roots, 1);
            ++parsed;
        }
    }
    // Counted over all documents together: bulk processing neither drops nor duplicates a
    // sentence.
    EXPECT_EQ(parsed, sentences.size());
}

TEST(DepparseDocuments, BulkEqualsOneSentenceAtATime) {
    std::vector<Sentence> sentences = ud_sentences();
    // 120 sentences are enough to span several batches while keeping four model bundles quick.
    sentences.resize(120);
    for (const char* name : {"plain", "batch_size_150", "composite", "charlm"}) {
        SCOPED_TRACE(name);
        const DepparsePlan plan(bundle(name), false);
        std::vector<std::vector<DependencyPrediction>> one_by_one;
        // The reference parses each sentence by itself, with no batch neighbours.
        for (const Sentence& sentence : sentences) one_by_one.push_back(plan.parse(sentence));
        const std::vector<Sentence> first(sentences.begin(), sentences.begin() + 70);
        const std::vector<Sentence> second(sentences.begin() + 70, sentences.end());
        // The empty document in the middle checks that a document with no sentences neither takes
        // nor shifts the sentences of the documents around it.
        const std::vector<Document> bulk = plan.process_bulk({document_of(first), Document("empty"),
                                                              document_of(second)});
        ASSERT_EQ(bulk.size(), 3u);
        Parse together = parse_of(bulk[0]);
        EXPECT_TRUE(parse_of(bulk[1]).empty());
        for (auto& words : parse_of(bulk[2])) together.push_back(std::move(words));
        // Both documents' parses, joined in order, equal the per-sentence parses, so batching
        // across documents does not change any result.
        EXPECT_EQ(together, parse_of(one_by_one));
        // A single process call agrees with its share of the bulk call.
        EXPECT_EQ(parse_of(plan.process(document_of(first))), parse_of(bulk[0]));
    }
}

TEST(DepparseDocuments, TagsMustComeBeforeTheParser) {
    const DepparsePlan plan(bundle("plain"), false);
    const Sentence tagged = {{"The", "the", "DET", "DT", {}}, {"cat", "cat", "NOUN", "NN", {}},
                             {"sat", "sit", "VERB", "VBD", {}}};
    // One of the two tags is enough.
    const Sentence xpos_only = {{"dogs", {}, {}, "NNS", {}}, {"ran", {}, {}, "VBD", {}}};
    // The word "b" has neither UPOS nor XPOS, which makes this sentence the failing one while
    // xpos_only passes.
    const Sentence untagged = {{"a", "a", "DET", {}, {}}, {"b", "b", {}, {}, {}}};

    // process: the sentences before the untagged one are written.
    const Document single = document_of({tagged, xpos_only, untagged, tagged});
    // error_of returns the message of the thrown DepparseModelError.
    EXPECT_EQ(error_of<DepparseModelError>([&] { plan.process(single); }), "POS must run before depparse");
    // single is const, yet process wrote into the storage it shares. That is why the first two
    // sentences have heads after the throw.
    const Parse written = parse_of(single);
    EXPECT_EQ(written[0], parse_of({plan.parse(tagged)})[0]);
    EXPECT_EQ(written[1], parse_of({plan.parse(xpos_only)})[0]);
    // Nothing is written from the untagged sentence onwards, including the tagged sentence after
    // it, so process stops at the first sentence it cannot parse.
    for (const std::size_t s : {2u, 3u}) {
        for (const auto& [head, deprel] : written[s]) EXPECT_EQ(head, -1);
    }

    // process_bulk: every sentence is read first; nothing is written.
    const std::vector<Document> documents = {document_of({tagged}), document_of({untagged})};
    // The untagged word sits in the second document, but the first document stays unwritten too,
    // because process_bulk checks every sentence before writing any.
    EXPECT_EQ(error_of<DepparseModelError>([&] { plan.process_bulk(documents); }),
              "POS must run before depparse");
    for (const Document& document : documents) {
        for (const auto& words : parse_of(document)) {
            for (const auto& [head, deprel] : words) EXPECT_EQ(head, -1);
        }
    }

    // parse itself needs no tags: absent ones are looked up as "_".
    EXPECT_EQ(plan.parse(untagged).size(), 2u);
    // An empty sentence yields no predictions rather than an error.
    EXPECT_TRUE(plan.parse({}).empty());
}

// A sentence of hundreds of words reaches interruption points while it is
// scored and decoded, not only before its batch; a stop at any of them leaves
// the document without heads, and the next run parses as if none had come.
TEST(DepparseDocuments, AStopInsideALongSentenceWritesNothing) {
    // A type of its own, so EXPECT_THROW can tell a stop from any error the parser might throw.
    struct Stopped {};
    Sentence words;
    // Whole UD sentences are joined until the one sentence reaches at least 600 words.
    for (const Sentence& sentence : ud_sentences()) {
        words.insert(words.end(), sentence.begin(), sentence.end());
        if (words.size() >= 600) break;
    }
    const DepparsePlan plan(bundle("plain"), false);
    int points = 0;
    Parse expected;
    {
        const Document document = document_of({words});
        // The counting check lives only inside this block, so it counts exactly the interruption
        // points of one full, uninterrupted run.
        const lintara::InterruptionCheck counting([&] { ++points; });
        expected = parse_of(plan.process(document));
    }
    // More than 10 points shows that the check is reached inside the sentence's work, not only
    // once per batch.
    ASSERT_GT(points, 10);
    // The stops fall at an early point, a middle point and the very last point, the last being the
    // one just before writing.
    for (const int stop_at : {2, points / 2, points}) {
        SCOPED_TRACE(stop_at);
        const Document document = document_of({words});
        int seen = 0;
        {
            const lintara::InterruptionCheck stopping([&] {
                // Throws on the stop_at-th call only; earlier calls just count.
                if (++seen == stop_at) throw Stopped{};
            });
            EXPECT_THROW(plan.process(document), Stopped);
        }
        // Every word of the one sentence must still be without a head.
        const Parse left = parse_of(document);
        for (const auto& [head, deprel] : left[0]) EXPECT_EQ(head, -1);
        // The rerun runs with no check installed and must reproduce the uninterrupted parse, so an
        // aborted run leaves no state behind in the plan or the document.
        EXPECT_EQ(parse_of(plan.process(document)), expected);
    }
}

TEST(DepparseDocuments, DocumentsWithoutWordsComeBackUnchanged) {
    const DepparsePlan plan(bundle("plain"), false);
    const Document none("no sentences");
    // A document without words comes back as the same storage, not as a copy.
    EXPECT_TRUE(plan.process(none).same_storage(none));
    EXPECT_EQ(plan.process(none).num_words(), 0u);
    // Two wordless documents, one of them with empty text, still come back as two documents.
    EXPECT_EQ(plan.process_bulk({none, Document("")}).size(), 2u);
}

// Writes one sentence's predictions as a run writes them.
void apply_dependency_predictions(const lintara::WordSequence& words,
                                  const std::vector<DependencyPrediction>& predictions) {
    // Predictions are first staged and only written by store(). If staging throws, nothing reaches
    // the document.
    lintara::detail::StagedAnnotations staged;
    lintara::stage_dependency_predictions(staged, words, predictions);
    staged.store();
}

TEST(DepparseDocuments, PredictionsAreWrittenToEveryWord) {
    const Document document = document_of({{{"The", "the", "DET", "DT", {}}, {"cat", "cat", "NOUN", "NN", {}}}});
    const lintara::WordSequence words = document.sentences().at(0).words();
    // Two words but one prediction: the count check refuses it before anything is stored.
    EXPECT_EQ(error_of<DepparseModelError>(
                  [&] { apply_dependency_predictions(words, {{0, "root"}}); }),
              "depparse word and prediction counts disagree");
    // The failed call left the first word's head unset.
    EXPECT_EQ(parse_of(document)[0][0].first, -1);
    // The empty relation name is written, not cleared.
    apply_dependency_predictions(words, {{2, ""}, {0, "root"}});
    EXPECT_EQ(words.at(0).deprel(), std::optional<std::string>(""));
    EXPECT_EQ(words.at(0).head(), std::optional<std::int32_t>(2));
    EXPECT_EQ(words.at(1).deprel(), std::optional<std::string>("root"));
    EXPECT_EQ(words.at(1).head(), std::optional<std::int32_t>(0));

    // collect_depparse_words reads the words back as parser input: text, lemma and tags as stored,
    // and absent feats stay nullopt.
    const auto records = lintara::collect_depparse_words(words);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].text, "cat");
    EXPECT_EQ(records[1].lemma, std::optional<std::string>("cat"));
    EXPECT_EQ(records[1].xpos, std::optional<std::string>("NN"));
    EXPECT_EQ(records[1].feats, std::nullopt);
}

}  // namespace
