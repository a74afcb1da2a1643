// A pipeline of tokenize, mwt and lemma from a model directory, and the lemma
// processor's requirement of pos.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lintara/pipeline.hpp"
#include "lintara/processor.hpp"
#include "lintara/sequence.hpp"
#include "test_mwt_lemma_support.hpp"
#include "tokenizer_test_support.hpp"

namespace lintara {
namespace {

// Builds one model directory for the whole suite, reached through models(), so that every test
// opens the same bundles.
class LemmaPipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::TokenizerBundleSpec tokenizer;
        tokenizer.seed = 3;
        // Marks many token ends as multi-word-token ends.
        tokenizer.values["mwt_clf.bias"] = "[2.0]";
        // One JSON array of bundle jobs. The en lemma's pos_dict maps "a" and "th", and its
        // scripted model answers "xyz". The de lemma asks for pos, and the de pos bundle gets no
        // assets. The raw string opens with a comma and ends with one, so the two tokenizer jobs
        // around it keep the array well formed.
        const std::string jobs =
            "[" + testing::tokenizer_bundle_job("<dir>/models/1.14.0/en/tokenize", tokenizer) +
            R"(,
            {"bundle": "<dir>/models/1.14.0/en/mwt", "processor": "mwt",
             "assets": {"config": {"dict_only": false, "ensemble_dict": true},
                        "expansion_dict": {"the": "th e"}},
             "scripted": {"units": "ab ", "output": ["a", " ", "b"]}},
            {"bundle": "<dir>/models/1.14.0/en/lemma", "processor": "lemma",
             "assets": {"config": {"ensemble_dict": true}, "pos_dict": {"*": {"a": "A", "th": "TH"}}},
             "scripted": {"units": "xyz", "output": ["x", "y", "z"]}},
            {"bundle": "<dir>/models/1.14.0/de/pos", "processor": "pos"},
            {"bundle": "<dir>/models/1.14.0/de/lemma", "processor": "lemma",
             "assets": {"config": {"dict_only": true, "pos": true}, "pos_dict": {}}},
            {"index": "<dir>/models", "resources_version": "1.14.0", "language": "en",
             "bundles": [["tokenize", "default", "tokenize"], ["mwt", "default", "mwt"],
                         ["lemma", "default", "lemma"]]},
            {"index": "<dir>/models", "resources_version": "1.14.0", "language": "de",
             "bundles": [["tokenize", "default", "tokenize"], ["lemma", "default", "lemma"],
                         ["pos", "default", "pos"]]},
            )" + testing::tokenizer_bundle_job("<dir>/models/1.14.0/de/tokenize", {}) + "]";
        // Set once here; each test only reads it.
        dir_ = testing::lemma_seq2seq_bundles("lemma-pipeline", jobs);
    }
    static std::filesystem::path models() { return dir_ / "models"; }

    static std::filesystem::path dir_;
};

std::filesystem::path LemmaPipelineTest::dir_;

TEST_F(LemmaPipelineTest, TokenizeMwtLemmaRunsEndToEnd) {
    const Pipeline pipeline("en", {"tokenize", "mwt", "lemma"}, "default", models(), "1.14.0",
                            false, {});
    // A one-character text and an empty one are included; the loops below must cope with a
    // document of few or no sentences.
    const std::vector<std::string> texts{
        "The cat sat on the mat. It was happy!",
        "Another text, with commas; and more words here.",
        "x",
        "",
    };
    // Counts tokens split into several words, summed over all texts; at least one split shows that
    // mwt expanded something.
    std::size_t expanded = 0;
    std::vector<std::string> one_by_one;
    for (const std::string& text : texts) {
        const Document document = pipeline.process(text);
        for (std::uint64_t s = 0; s < document.sentences().size(); ++s) {
            const Sentence sentence = document.sentences().at(static_cast<std::int64_t>(s));
            const WordSequence words = sentence.words();
            for (std::uint64_t w = 0; w < words.size(); ++w) {
                const Word word = words.at(static_cast<std::int64_t>(w));
                // Word ids count from 1 and restart with each sentence.
                EXPECT_EQ(word.id(), static_cast<std::int32_t>(w + 1));
                ASSERT_TRUE(word.lemma().has_value());
                // Lemmas come from the dictionary when it has the word, and from the scripted
                // model otherwise. For example, if "the" is expanded by the dictionary to "th" and
                // "e", it gives the lemmas "TH" and "xyz".
                const std::string expected = word.text() == "a" ? "A" : word.text() == "th" ? "TH" : "xyz";
                EXPECT_EQ(*word.lemma(), expected) << word.text();
            }
            const TokenSequence tokens = sentence.tokens();
            for (std::uint64_t t = 0; t < tokens.size(); ++t) {
                const Token token = tokens.at(static_cast<std::int64_t>(t));
                // Even a token that was expanded carries no "MWT=Yes" in its misc field.
                EXPECT_EQ(token.misc().value_or("").find("MWT=Yes"), std::string::npos);
                if (token.words().size() > 1) ++expanded;
            }
        }
        // Each text's CoNLL from its own run is kept, so that the bulk run can be checked against
        // it.
        one_by_one.push_back(document.to_conll());
    }
    EXPECT_GT(expanded, 0u);

    // Bulk processing must give one document per text, each with the same CoNLL as its single run;
    // the index is printed on a mismatch.
    const std::vector<Document> bulk = pipeline.process_bulk(texts);
    ASSERT_EQ(bulk.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(bulk[i].to_conll(), one_by_one[i]) << i;
}

TEST_F(LemmaPipelineTest, ALemmaModelThatUsesPosRequiresIt) {
    try {
        // With lemma but no pos, building must throw ProcessorRequirementsError with this exact
        // message.
        Pipeline pipeline("de", {"tokenize", "lemma"}, "default", models(), "1.14.0", false, {});
        ADD_FAILURE() << "a lemma model that uses pos ran without pos";
    } catch (const ProcessorRequirementsError& error) {
        EXPECT_STREQ(error.what(), "processor 'lemma' is missing requirements: pos");
    }
    // The pos bundle here holds no tagger: it is refused while the pipeline is
    // built, before requirements are checked, wherever it stands.
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"tokenize", "lemma", "pos"}, {"tokenize", "pos", "lemma"}}) {
        EXPECT_THROW(Pipeline("de", names, "default", models(), "1.14.0", false, {}),
                     POSModelError);
    }
    // The requirements follow the bundle's config: the de lemma, whose config sets pos, needs pos
    // as well as tokenize, and the en lemma needs tokenize alone.
    const LemmaProcessor uses_pos(models() / "1.14.0/de/lemma", false);
    EXPECT_EQ(uses_pos.requirements(), (std::vector<std::string>{"tokenize", "pos"}));
    const LemmaProcessor plain(models() / "1.14.0/en/lemma", false);
    EXPECT_EQ(plain.requirements(), std::vector<std::string>{"tokenize"});
    // The en pipeline still builds after these failures and holds all three processors asked for.
    const Pipeline pipeline("en", {"tokenize", "mwt", "lemma"}, "default", models(), "1.14.0",
                            false, {});
    EXPECT_EQ(pipeline.processors().size(), 3u);
}

}  // namespace
}  // namespace lintara
