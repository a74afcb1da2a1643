/*
 * Runs a TokenizerPlan and a full Pipeline end to end on whole documents. describe flattens a
 * Document into one string of sentences and tokens so that bulk and single results can be compared
 * as text, and random_words builds deterministic word sequences. The TokenizerPlanRuns fixture
 * builds one French bundle with batch_size 2 once per suite and frees it in TearDownTestSuite; its
 * tests compare process_bulk with process and check predict_labels and its error messages. The
 * last test writes a model directory and index with run_bundle_writer and checks the CoNLL-U text
 * of a "tokenize" pipeline.
 */
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <vector>

#include "lintara/pipeline.hpp"
#include "lintara/sequence.hpp"
#include "tokenizer_test_support.hpp"

namespace lintara {
namespace {

using testing::TempDir;
using testing::TokenizerBundleSpec;

// Sentences of tokens with offsets, spacing and marks.
std::string describe(const Document& document) {
    // A missing language shows as "?". Each token is written as <spaces before>, text, [start,end)
    // character offsets, misc and {spaces after}, and sentences are separated by " |".
    std::string out = document.lang().value_or("?") + ":";
    const auto sentences = document.sentences();
    for (std::uint64_t s = 0; s < sentences.size(); ++s) {
        const auto tokens = sentences.at(static_cast<std::int64_t>(s)).tokens();
        out += s ? " |" : "";
        for (std::uint64_t t = 0; t < tokens.size(); ++t) {
            const Token token = tokens.at(static_cast<std::int64_t>(t));
            out += " <" + token.spaces_before() + ">" + token.text() + "[" +
                   std::to_string(*token.start_char()) + "," + std::to_string(*token.end_char()) +
                   ")" + token.misc().value_or("") + "{" + token.spaces_after() + "}";
        }
    }
    return out;
}

// The word index is (i*7 + seed*3 + i/5) mod 14; for seed 1, i = 0 picks 3 ("on") and i = 1 picks
// 10 ("barked;").
std::string random_words(std::size_t words, unsigned seed) {
    static const std::vector<std::string> pieces{"The", "cat", "sat", "on", "mats,", "and",
                                                 "slept!", "Then", "7", "dogs", "barked;",
                                                 "\xC3\xA9t\xC3\xA9", "it's", "x-ray?"};
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        if (i) text += " ";
        text += pieces[(i * 7 + seed * 3 + i / 5) % pieces.size()];
    }
    return text;
}

class TokenizerPlanRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        at::set_num_threads(1);
        // With batch_size 2, the six documents of the bulk test run through several batches.
        TokenizerBundleSpec spec;
        spec.language = "fr";
        spec.config["batch_size"] = "2";
        spec.values["sent_clf.bias"] = "[1.0]";
        spec.values["tok_clf.bias"] = "[2.0]";
        // The plan is built from the one bundle directory and kept static, so every test in the
        // suite reuses it.
        plan_ = std::make_unique<TokenizerPlan>(
            testing::tokenizer_bundle_set("tokenizer-plan", {spec}).front(), false);
    }
    // The plan is released when the suite ends rather than at static destruction.
    static void TearDownTestSuite() { plan_.reset(); }

    static std::unique_ptr<TokenizerPlan> plan_;
};

std::unique_ptr<TokenizerPlan> TokenizerPlanRuns::plan_;

TEST_F(TokenizerPlanRuns, BulkRunsEqualSingleRuns) {
    const std::string long_paragraph = random_words(300, 1);  // well over 1000 units
    // The inputs include an empty document, one that is only whitespace and therefore has no
    // paragraph, and documents of several paragraphs of very different lengths.
    const std::vector<std::string> texts{
        "Short one here.",
        "",
        "Para one\n\nPara two, longer than the first\n\n  Para three ",
        random_words(12, 2) + "\n\n" + long_paragraph + "\n\n" + random_words(5, 3),
        " \n ",
        random_words(40, 4) + "\n\n" + random_words(3, 5) + "\n\n" + random_words(9, 6),
    };
    std::vector<Document> documents;
    for (const auto& text : texts) documents.emplace_back(text);
    // process_bulk returns new documents in input order.
    const std::vector<Document> bulk = plan_->process_bulk(documents);
    ASSERT_EQ(bulk.size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(i);
        const Document single = plan_->process(documents[i]);
        EXPECT_EQ(describe(bulk[i]), describe(single));
        EXPECT_EQ(bulk[i].text(), texts[i]);
        EXPECT_EQ(bulk[i].lang(), "fr");
        // The input is only read.
        EXPECT_FALSE(bulk[i].same_storage(documents[i]));
        // The input documents have no sentences after either call.
        EXPECT_EQ(documents[i].sentences().size(), 0u);
    }
    // The document holding the long paragraph must yield many tokens, so the long window path
    // really ran.
    EXPECT_GT(bulk[3].num_tokens(), 100u);
    // An empty input list gives an empty result without error.
    EXPECT_TRUE(plan_->process_bulk({}).empty());
}

TEST_F(TokenizerPlanRuns, PredictLabelsOfOneParagraph) {
    // "Hi there\nyou" is 12 ASCII bytes and the single newline stays one unit, so there are 12
    // labels.
    const auto labels = plan_->predict_labels("Hi there\nyou");
    ASSERT_EQ(labels.size(), 12u);
    EXPECT_TRUE(labels.back() == 2 || labels.back() == 4);
    // Text of only whitespace has no paragraph, which gives an empty label list rather than an
    // error.
    EXPECT_EQ(plan_->predict_labels("  \n "), std::vector<std::int64_t>{});
    // The UTF-8 offset names the bad continuation byte after the lead byte, as in the text tests,
    // not the lead byte at offset 3.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"one\n\ntwo", "predict_labels expects text containing one tokenizer paragraph"},
        {"ok \xE2\x28\xA1", "invalid UTF-8 sequence at byte offset 4"},
    };
    for (const auto& [text, message] : refusals) {
        try {
            plan_->predict_labels(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const TokenizerModelError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

// A "tokenize" pipeline from a model directory: heads whose weights are zero
// and whose biases say "token end, no sentence end, no multi-word token" make
// every unit but the spaces a token, and every paragraph one sentence.
TEST(TokenizerPipeline, TurnsTextIntoCoNLLU) {
    // With every weight zero, only the biases decide: +8 for token end, -8 for sentence end and
    // multi-word token.
    at::set_num_threads(1);
    TempDir scratch;
    TokenizerBundleSpec spec;
    const std::string zeros = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]";
    for (const std::string head : {"tok_clf", "sent_clf", "mwt_clf"}) {
        spec.values[head + ".weight"] = "[" + zeros + "]";
        spec.values[head + "2.weight"] = "[" + zeros + "]";
    }
    spec.values["tok_clf.bias"] = "[8.0]";
    spec.values["sent_clf.bias"] = "[-8.0]";
    spec.values["mwt_clf.bias"] = "[-8.0]";
    const auto models = scratch / "models";
    // The jobs write the bundle into models/1.14.0/en/tokenize and an index naming that bundle as
    // the default "tokenize" processor for "en".
    std::string jobs = "[" +
                       testing::tokenizer_bundle_job(models / "1.14.0" / "en" / "tokenize", spec) +
                       R"(, {"index": )" + testing::json_string(models.string()) +
                       R"(, "resources_version": "1.14.0", "language": "en",)"
                       R"( "bundles": [["tokenize", "default", "tokenize"]]}])";
    testing::run_bundle_writer(jobs, scratch.path());

    const Pipeline pipeline("en", {"tokenize"}, "default", models, "1.14.0", false, {});
    const Document document = pipeline.process(std::string("Hi yo!\n\n  Ok"));
    // Each non-space unit is its own token and each paragraph one sentence, ended by the forced
    // final label. The space after "!" is kept as SpacesAfter from the original text: two newlines
    // and two spaces.
    EXPECT_EQ(document.to_conll(),
              "# sent_id = 0\n"
              "# text = Hi yo!\n"
              "1\tH\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"
              "2\ti\t_\t_\t_\t_\t_\t_\t_\t_\n"
              "3\ty\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"
              "4\to\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"
              "5\t!\t_\t_\t_\t_\t_\t_\t_\tSpacesAfter=\\n\\n\\s\\s\n"
              "\n"
              "# sent_id = 1\n"
              "# text = Ok\n"
              "1\tO\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"
              "2\tk\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No");
    EXPECT_EQ(document.lang(), "en");
    // "a b" gives two tokens because the space is not a token; "c" gives one.
    const auto bulk = pipeline.process_bulk(std::vector<std::string>{"a b", "c"});
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_EQ(bulk[0].num_tokens(), 2u);
    EXPECT_EQ(bulk[1].num_tokens(), 1u);
}

}  // namespace
}  // namespace lintara
