/*
 * Checks that the C++ tokenizer network gives the same per-unit labels as a PyTorch reference
 * script, for three generated model bundles. Paragraphs of random text are split with
 * split_paragraphs and run through predict_paragraph or predict_batch. reference_labels sends the
 * same unit ids and feature rows to the script as JSON and reads its labels back. The suite
 * fixture builds the bundles once into dirs_, which every test reads; the third bundle is used
 * only by the test whose windows hold no sentence end.
 */
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lintara/json.hpp"
#include "tokenizer_test_support.hpp"

namespace lintara {
namespace {

using detail::Paragraph;
using Labels = std::vector<std::int64_t>;
using testing::TempDir;
using testing::TokenizerBundleSpec;

// Text of n code points without "@" or "." (the reference leaves out the
// e-mail/URL repair), mixing words, digits, punctuation and unknown units.
std::string random_text(std::size_t n, unsigned seed) {
    // Each piece is one code point, so n draws give n units; the space appears four times among
    // the 25 pieces and is drawn more often than any other piece.
    static const std::vector<std::string> pieces{
        "a", "e", "i", "o", "n", "s", "t", "r", "T", "M", "0", "7", ",", "!", "?", ";", "'",
        "-", "$", "\xC3\xA9", "\xE6\xBC\xA2", " ", " ", " ", " "};
    // A fixed seed gives the same text on every run, so the request text passed to
    // reference_labels, and with it the fixture key, stays the same.
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    // Starting with a non-space letter and drawing n - 1 more pieces gives exactly n pieces; for n
    // = 1 the text is just "W".
    std::string text = "W";
    for (std::size_t i = 1; i < n; ++i) {
        std::string piece = pieces[pick(random)];
        // Two spaces in a row would collapse into one unit when the paragraph is split, so the
        // second one becomes a letter to keep the unit count at n.
        if (piece == " " && text.back() == ' ') piece = "x";
        text += piece;
    }
    // A trailing space would be trimmed by split_paragraphs, which would leave n - 1 units.
    if (text.back() == ' ') text.back() = 'z';
    return text;
}

// The text must split into exactly one paragraph of the given length; EXPECT is used rather than
// ASSERT, so a mismatch is reported and the first paragraph is still returned.
Paragraph paragraph_of(const std::string& text, std::size_t units) {
    auto paragraphs = detail::split_paragraphs(text, false);
    EXPECT_EQ(paragraphs.size(), 1u);
    EXPECT_EQ(paragraphs.front().size(), units);
    return std::move(paragraphs.front());
}

// Labels of the PyTorch reference for the same unit ids and feature rows.
// Made once per build for each request.
std::vector<Labels> reference_labels(const std::filesystem::path& bundle,
                                     const TokenizerPlan::Impl& impl,
                                     const std::vector<Paragraph>& paragraphs, bool batched) {
    // The request is built by hand: for each paragraph, one vocabulary id per unit, with unk_id
    // for any unit missing from unit2id, plus the flat feature vector from compute_features.
    std::ostringstream request;
    request << "{\"batched\": " << (batched ? "true" : "false") << ", \"paragraphs\": [";
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        request << (p ? ", " : "") << "{\"ids\": [";
        for (std::size_t t = 0; t < paragraphs[p].size(); ++t) {
            const auto it = impl.unit2id.find(paragraphs[p][t].bytes);
            request << (t ? ", " : "") << (it == impl.unit2id.end() ? impl.unk_id : it->second);
        }
        request << "], \"features\": [";
        const auto rows = detail::compute_features(impl, paragraphs[p]);
        for (std::size_t i = 0; i < rows.size(); ++i) request << (i ? ", " : "") << rows[i];
        request << "]}";
    }
    request << "]}";
    const std::string text = request.str();
    // The key joins the bundle path and the request text with a NUL byte. The callback writes
    // in.json and runs the script to write out.json in the fixture directory, and the result is
    // that directory's out.json.
    const auto output =
        testing::fixture_set("tokenizer-reference", bundle.string() + '\0' + text,
                             [&](const std::filesystem::path& dir) {
                                 testing::write_file(dir / "in.json", text);
                                 testing::run_fixture_script(
                                     "tokenizer_reference.py",
                                     {bundle.string(), (dir / "in.json").string(),
                                      (dir / "out.json").string()});
                             }) /
        "out.json";
    std::vector<Labels> labels;
    // The reply holds "labels" as one integer array per paragraph, in request order.
    const auto result = detail::parse_json(testing::read_file(output));
    for (const auto& list : result.at("labels").as_array()) {
        Labels& own = labels.emplace_back();
        for (const auto& label : list.as_array()) own.push_back(label.as_integer());
    }
    return labels;
}

// Counts labels 2 and 4 among the first count labels; count must not exceed labels.size().
std::size_t sentence_ends(const Labels& labels, std::size_t count) {
    return static_cast<std::size_t>(std::count_if(labels.begin(), labels.begin() + count,
                                                  [](auto l) { return l == 2 || l == 4; }));
}

class TokenizerNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The reference runs on one thread too; several spinning thread
        // pools on a busy machine only slow both down.
        at::set_num_threads(1);
        // All three specs declare nine feature functions, so feat_dim must be 9 to pass the
        // dimension check in compute_features.
        std::vector<TokenizerBundleSpec> specs(3);
        for (auto& spec : specs) {
            spec.feat_dim = 9;
            spec.config["feat_funcs"] =
                R"(["space_before", "capitalized", "numeric", "end_of_para", "start_of_para",)"
                R"( "labeled_field", "phone_id", "date_pattern", "currency"])";
        }
        // Gated, with multi-word-token heads; sentence ends now and then.
        specs[0].values["sent_clf.bias"] = "[1.5]";
        // Ungated, without multi-word-token heads.
        specs[1].seed = 2;
        // This bundle turns off multi-word tokens, sets hier_invtemp to 0 and omits the mwt head
        // tensors.
        specs[1].config["use_mwt"] = "false";
        specs[1].config["hier_invtemp"] = "0";
        for (const std::string name : {"mwt_clf.weight", "mwt_clf.bias", "mwt_clf2.weight"}) {
            specs[1].omit.insert(name);
        }
        // Never a sentence end.
        specs[2].seed = 3;
        // A sentence bias this far below zero keeps every predicted unit from being a sentence
        // end, apart from the label the code forces at the paragraph end.
        specs[2].values["sent_clf.bias"] = "[-60.0]";
        // The returned directories follow spec order, so dirs_[b] belongs to specs[b].
        dirs_ = testing::tokenizer_bundle_set("tokenizer-network", specs);
    }

    static std::vector<std::filesystem::path> dirs_;
};

std::vector<std::filesystem::path> TokenizerNetwork::dirs_;

TEST_F(TokenizerNetwork, ParagraphLabelsEqualTheReference) {
    // The lengths cover a single unit, a short paragraph and three paragraphs of 1000 units or
    // more.
    const std::vector<std::size_t> lengths{1, 37, 1000, 1001, 2500};
    std::vector<Paragraph> paragraphs;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        paragraphs.push_back(paragraph_of(random_text(lengths[i], 10 + i), lengths[i]));
    }
    // Only the first two bundles are compared here.
    for (std::size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE("bundle " + std::to_string(b));
        TokenizerPlan plan(dirs_[b], false);
        const auto& impl = testing::plan_impl(plan);
        const auto expected = reference_labels(dirs_[b], impl, paragraphs, false);
        ASSERT_EQ(expected.size(), paragraphs.size());
        for (std::size_t p = 0; p < paragraphs.size(); ++p) {
            SCOPED_TRACE("length " + std::to_string(lengths[p]));
            const Labels labels = detail::predict_paragraph(impl, paragraphs[p]);
            EXPECT_EQ(labels, expected[p]);
            // The last label of a paragraph is a sentence end whatever the network scores.
            EXPECT_TRUE(labels.back() == 2 || labels.back() == 4);
            // Without multi-word-token heads no label above 2 can appear.
            if (!impl.use_mwt) {
                EXPECT_TRUE(std::all_of(labels.begin(), labels.end(), [](auto l) { return l <= 2; }));
            }
        }
        // The long paragraphs really were cut back to sentence ends.
        EXPECT_GT(sentence_ends(expected[3], 1000), 1u);
        EXPECT_GT(sentence_ends(expected[4], 2500), 2u);
    }
}

// With no sentence end inside the 2500 units there is nowhere to cut, so the whole paragraph must
// still match the reference and hold exactly one sentence end, its last label.
TEST_F(TokenizerNetwork, WindowsWithoutSentenceEndsRunWhole) {
    const Paragraph paragraph = paragraph_of(random_text(2500, 7), 2500);
    TokenizerPlan plan(dirs_[2], false);
    const auto& impl = testing::plan_impl(plan);
    const Labels labels = detail::predict_paragraph(impl, paragraph);
    EXPECT_EQ(labels, reference_labels(dirs_[2], impl, {paragraph}, false).front());
    EXPECT_EQ(sentence_ends(labels, labels.size()), 1u);
    EXPECT_TRUE(labels.back() == 2 || labels.back() == 4);
}

TEST_F(TokenizerNetwork, BatchEqualsParagraphRunsAndTheReference) {
    // Seven paragraphs of mixed lengths, two of them the same length, go through one batch call.
    const std::vector<std::size_t> lengths{5, 300, 1000, 17, 300, 1, 64};
    std::vector<Paragraph> paragraphs;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        paragraphs.push_back(paragraph_of(random_text(lengths[i], 40 + i), lengths[i]));
    }
    // The pointers stay valid because paragraphs is not changed after this point.
    std::vector<const Paragraph*> pointers;
    for (const auto& paragraph : paragraphs) pointers.push_back(&paragraph);
    for (std::size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE("bundle " + std::to_string(b));
        TokenizerPlan plan(dirs_[b], false);
        const auto& impl = testing::plan_impl(plan);
        const auto batch = detail::predict_batch(impl, pointers);
        ASSERT_EQ(batch.size(), paragraphs.size());
        for (std::size_t p = 0; p < paragraphs.size(); ++p) {
            EXPECT_EQ(batch[p], detail::predict_paragraph(impl, paragraphs[p])) << "paragraph " << p;
        }
        // The reference is asked for its batched path here, so batched C++ labels must equal
        // batched PyTorch labels as well as the single-paragraph runs.
        EXPECT_EQ(batch, reference_labels(dirs_[b], impl, paragraphs, true));
    }
}

}  // namespace
}  // namespace lintara
