// The sentiment classifier against a plain PyTorch formulation of it that
// reproduces its batching (tests/fixtures/sentiment_reference.py) on random
// weights (tests/fixtures/sentiment_bundles.py), its loading checks in their
// order, the widths it derives, word look-ups and the row chunks a batch runs
// in.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../error_of.hpp"
#include "lintara/json.hpp"
#include "lintara/sentiment.hpp"
#include "models/classifiers/sentiment_impl.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace lintara {
namespace {

namespace fs = std::filesystem;
using Sentences = std::vector<std::vector<std::string>>;
using Classes = std::vector<std::int64_t>;

using testing::error_of;

class SentimentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string package = testing::transformer_package("small").string();
        dir_ = testing::fixture_set("sentiment", package, [&](const fs::path& dir) {
            testing::run_fixture_script("sentiment_bundles.py",
                                        {dir.string(), "--transformer", package});
        });
        const detail::JsonValue expected = detail::load_json(dir_ / "expected.json");
        sentences_.clear();
        for (const auto& sentence : expected.at("sentences").as_array()) {
            auto& tokens = sentences_.emplace_back();
            for (const auto& token : sentence.as_array()) tokens.push_back(token.as_string());
        }
        expected_ = expected;
    }
    static const SentimentPlan::Impl& impl(const SentimentPlan& plan) {
        return detail::PlanAccess::impl(plan);
    }

    static fs::path dir_;
    static Sentences sentences_;
    static detail::JsonValue expected_;
};

fs::path SentimentTest::dir_;
Sentences SentimentTest::sentences_;
detail::JsonValue SentimentTest::expected_;

// Each case names a bundle under broken/ and the exact SentimentModelError message its load must
// raise. Cases named with "_before_" pin the order of the checks: filters_before_labels expects
// the filter message, labels_before_vocab the labels message and conv_before_fc_shapes the
// full-width convolution message.
TEST_F(SentimentTest, RefusesWhatItCannotRunInCheckOrder) {
    // Shared messages: several bundles fail the same check. For example, type_lower,
    // type_short_circuit, elmo and peft all expect this one text.
    const std::string architecture =
        "unsupported sentiment architecture; the native profile requires Tovaro's CNN classifier "
        "without ELMo or PEFT";
    const std::string max_norm =
        "sentiment extra-embedding max-norm constraints are not supported by the native profile";
    const std::string dimensions = "sentiment dimensions and maxpool width must be positive";
    const std::string fc =
        "sentiment fully connected layer dimensions disagree with the configured architecture";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"kind", "expected a sentiment bundle, got 'langid'"},
        {"no_config", "missing JSON key 'config' at assets"},
        {"type_lower", architecture},
        {"type_short_circuit", architecture},
        {"elmo", architecture},
        {"peft", architecture},
        {"max_norm_zero", max_norm},
        {"max_norm_false", max_norm},
        {"method_lower", "unsupported sentiment extra word-vector method: 'sum'"},
        {"no_maxpool", dimensions},
        {"classes_zero", dimensions},
        {"bilstm_hidden_zero", dimensions},
        {"no_filters", "sentiment classifier has no convolution filters"},
        {"filter_triple", "sentiment 2D filter must have two dimensions"},
        {"filter_zero", "sentiment convolution dimensions must be positive"},
        {"filter_width_zero", "sentiment convolution dimensions must be positive"},
        {"filter_string", "expected JSON array at assets.config.filter_sizes[1]"},
        {"filters_before_labels", "sentiment 2D filter must have two dimensions"},
        {"labels_count", "sentiment labels disagree with num_classes"},
        {"labels_before_vocab", "sentiment labels disagree with num_classes"},
        {"pad_unk_swapped", "sentiment pretrain vocabulary has invalid PAD/UNK ids"},
        {"no_unk", "sentiment pretrain vocabulary has invalid PAD/UNK ids"},
        {"lower_null", "expected JSON boolean at assets.pretrain_vocab.lower"},
        {"none_with_extra", "sentiment extra vocabulary disagrees with its method"},
        {"sum_without_extra", "sentiment extra vocabulary disagrees with its method"},
        {"extra_one_word",
         "sentiment extra vocabulary needs at least two distinct words (padding and unknown)"},
        {"extra_one_distinct",
         "sentiment extra vocabulary needs at least two distinct words (padding and unknown)"},
        {"uint16", "ATen view does not support bundle dtype: uint16"},
        {"forward_slot_backward", "sentiment forward charLM has the wrong direction"},
        {"backward_slot_forward", "sentiment backward charLM has the wrong direction"},
        {"no_charlm", "missing JSON key 'charlm' at assets"},
        {"no_unk_tensor", "missing sentiment tensor: 'unk'"},
        {"embedding_rows", "sentiment pretrain embedding dimensions disagree with its vocabulary"},
        {"unk_width", "sentiment pretrain embedding dimensions disagree with its vocabulary"},
        {"extra_rows", "sentiment extra embedding dimensions disagree with its vocabulary"},
        {"no_extra_tensor", "missing sentiment tensor: 'extra_embedding.weight'"},
        {"sum_width", "summed sentiment embeddings have different widths"},
        {"projection_input", "sentiment forward charLM projection has an invalid input width"},
        {"backward_projection_input",
         "sentiment backward charLM projection has an invalid input width"},
        {"projection_output", "sentiment forward charLM projection has an invalid output width"},
        {"projection_bias", "sentiment backward charLM projection has an invalid output width"},
        {"no_projection_bias", "missing sentiment tensor: 'charmodel_forward_projection.bias'"},
        {"bilstm_input", "sentiment BiLSTM input width disagrees with its embedding profile"},
        {"bilstm_reverse_input", "sentiment BiLSTM input width disagrees with its embedding profile"},
        {"no_bilstm_tensor", "missing sentiment tensor: 'bilstm.bias_hh_l1_reverse'"},
        {"bilstm_hh_rows", "sentiment tensor has an unexpected shape: 'bilstm.weight_hh_l1'"},
        {"bilstm_hidden_config", "sentiment tensor has an unexpected shape: 'bilstm.weight_hh_l0'"},
        {"pretrain_id_outside", "sentiment vocabulary id is outside its table: 'dogs'"},
        {"conv_channels", "sentiment convolution tensor disagrees with its configured filter"},
        {"conv_height", "sentiment convolution tensor disagrees with its configured filter"},
        {"conv_tile", "sentiment 2D filter does not tile its input width"},
        {"conv_full_width", "sentiment full-width convolution has the wrong input width"},
        {"conv_no_channels", "sentiment convolution tensor disagrees with its configured filter"},
        {"no_width", "sentiment full-width convolution has the wrong input width"},
        {"no_width_2d", "sentiment 2D filter does not tile its input width"},
        {"no_conv_bias", "missing sentiment tensor: 'conv_layers.1.bias'"},
        {"conv_bias", "sentiment tensor has an unexpected shape: 'conv_layers.0.bias'"},
        {"conv_bias_channels", "sentiment tensor has an unexpected shape: 'conv_layers.1.bias'"},
        {"fc_weight", fc},
        {"fc_bias", fc},
        {"no_fc", "missing sentiment tensor: 'fc_layers.1.weight'"},
        {"no_fc_shapes", "missing JSON key 'fc_shapes' at assets.config"},
        {"fc_shapes_string", "expected JSON integer at assets.config.fc_shapes[]"},
        {"conv_before_fc_shapes", "sentiment full-width convolution has the wrong input width"},
        {"dtype_embedding", "sentiment tensor has an unexpected dtype: 'embedding.weight'"},
        {"dtype_unk", "sentiment tensor has an unexpected dtype: 'unk'"},
        {"dtype_extra", "sentiment tensor has an unexpected dtype: 'extra_embedding.weight'"},
        {"dtype_projection_bias",
         "sentiment tensor has an unexpected dtype: 'charmodel_backward_projection.bias'"},
        {"dtype_bilstm", "sentiment tensor has an unexpected dtype: 'bilstm.weight_ih_l0_reverse'"},
        {"dtype_conv", "sentiment tensor has an unexpected dtype: 'conv_layers.0.weight'"},
        {"dtype_fc", "sentiment tensor has an unexpected dtype: 'fc_layers.0.weight'"},
        {"dtype_fc_bias", "sentiment tensor has an unexpected dtype: 'fc_layers.1.bias'"},
    };
    // The bundle name is streamed after each comparison, so a mismatch says which broken bundle
    // produced it.
    for (const auto& [bundle, message] : cases) {
        EXPECT_EQ(error_of<SentimentModelError>([&] { SentimentPlan(dir_ / "broken" / bundle, false); }),
                  message)
            << bundle;
    }
    // Malformed assets text: the JSON reader's message, as the model's error.
    EXPECT_TRUE(error_of<SentimentModelError>([&] {
                    // Only the suffix is compared: it pins the position where the JSON reader
                    // stopped and shows that its failure arrives typed as SentimentModelError.
                    SentimentPlan(dir_ / "broken" / "not_json", false);
                }).ends_with(" at JSON byte 11"));
    // A directory that does not exist fails as a ModelBundleError, before any sentiment check
    // runs.
    EXPECT_THROW(SentimentPlan(dir_ / "absent", false), ModelBundleError);
    // These bundles sit just inside two refusals above. A null max-norm loads where zero and false
    // are refused, and a zero BiLSTM hidden size loads when the name says the BiLSTM is off,
    // unlike bilstm_hidden_zero.
    for (const char* bundle : {"ok_max_norm_null", "ok_bilstm_off_hidden_zero"}) {
        EXPECT_NO_THROW(SentimentPlan(dir_ / "loads" / bundle, false)) << bundle;
    }
}

TEST_F(SentimentTest, DerivesWidthsFiltersAndVocabularies) {
    // The values each bundle's loaded Impl must derive from its config and tensors.
    struct Expected {
        const char* model;
        std::int64_t feature_width;  // before the BiLSTM
        // In every row, conv_width equals feature_width when there is no BiLSTM, or twice the
        // BiLSTM hidden size when there is one. For example, sum_bilstm gives 2 x 4 = 8 and
        // charlm_bilstm gives 2 x 3 = 6.
        std::int64_t conv_width;
        // In the rows that list filters, this is the largest of the one-dimensional sizes and the
        // second numbers of the pairs. For example, plain has 1, 2, 3, 2, giving 3, and
        // concat_charlm has 3, 4, 8, giving 8.
        std::int64_t min_padded_length;
        // This is the largest of the one-dimensional sizes and the first numbers of the pairs. For
        // example, plain has 1, 2, 4, 1, giving 4. The pair order is height then width, as the
        // checks on filters[2] below show.
        std::int64_t tallest_filter;
        std::int64_t fc_layers;
    };
    // Embedding width 6; SUM keeps it, CONCAT adds 4, projections 3 each,
    // unprojected LMs their hidden sizes, the transformer 16.
    const Expected expected[] = {
        {"plain", 6, 6, 3, 4, 1},          // NONE; filters 1, 2, [4, 3], [1, 2]
        {"sum_bilstm", 6, 8, 4, 3, 3},     // SUM, BiLSTM 2 x 4; filters 2, [3, 4], [1, 2]
        {"concat_charlm", 16, 16, 8, 3, 2},  // CONCAT + 3 + 3; filters 3, [2, 4], [2, 8]
        {"charlm_bilstm", 15, 6, 3, 2, 2},   // NONE + 5 + 4, BiLSTM 2 x 3
        {"transformer", 22, 8, 4, 2, 2},     // NONE + 16, BiLSTM 2 x 4; filters 2, [1, 4]
        {"forward_charlm", 12, 12, 3, 2, 2},   // NONE + 6; filters 2, [1, 3]
        {"backward_charlm", 9, 6, 3, 3, 2},    // NONE + 3, BiLSTM 2 x 3; filters [2, 2], 3
    };
    // Each width in the table follows the sums noted above. For example, concat_charlm is 6 + 4 +
    // 3 + 3 = 16 and transformer is 6 + 16 = 22.
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.model);
        const SentimentPlan plan(dir_ / e.model, false);
        const SentimentPlan::Impl& m = impl(plan);
        EXPECT_EQ(m.feature_width, e.feature_width);
        EXPECT_EQ(m.conv_width, e.conv_width);
        EXPECT_EQ(m.min_padded_length, e.min_padded_length);
        EXPECT_EQ(m.tallest_filter, e.tallest_filter);
        EXPECT_EQ(m.fc_layer_count, e.fc_layers);
        // Every bundle here is float32, so the runtime LSTM exists exactly when the model has a
        // BiLSTM.
        EXPECT_EQ(m.runtime_bilstm.has_value(), m.bilstm);
        // Weights are views of the mapped tensor file.
        EXPECT_EQ(m.weights.embedding.const_data_ptr(), m.bundle->tensor_data("embedding.weight"));
        EXPECT_EQ(m.weights.convs.front().rows.front().const_data_ptr(),
                  m.bundle->tensor_data("conv_layers.0.weight"));
    }
    // concat_charlm is the bundle with an extra vocabulary and a two-dimensional filter, so it
    // carries the detailed checks.
    const SentimentPlan plan(dir_ / "concat_charlm", false);
    const SentimentPlan::Impl& m = impl(plan);
    EXPECT_EQ(m.labels, (std::vector<std::string>{"class0", "class1", "class2", "class3"}));
    EXPECT_TRUE(m.lowercase_vocab);
    // "dog" is repeated: distinct words are numbered densely.
    EXPECT_EQ(m.extra_vocab.size(), 8u);
    EXPECT_EQ(m.extra_index("dog"), 2);
    EXPECT_EQ(m.extra_index("Dog"), 3);
    EXPECT_EQ(m.extra_index("mat"), 6);
    EXPECT_EQ(m.extra_index("Dogs"), 7);
    // The extra vocabulary is matched case by case even though lowercase_vocab is set: "dog" and
    // "Dog" get different ids, and "DOG", absent, falls to the unknown id 1.
    EXPECT_EQ(m.extra_index("DOG"), 1);
    // filters[2] is the pair [2, 8]. Its width 8 tiles the conv width 16 twice.
    ASSERT_EQ(m.filters.size(), 3u);
    EXPECT_FALSE(m.filters[0].two_dimensional);
    EXPECT_TRUE(m.filters[2].two_dimensional);
    EXPECT_EQ(m.filters[2].height, 2);
    EXPECT_EQ(m.filters[2].width, 8);
}

TEST_F(SentimentTest, BuildsTheCharacterLMsItsConfigurationAsksFor) {
    // Each LM's assets object is read, and the LM built, only when its flag
    // is set: the forward-only model beside a backward LM that points the
    // wrong way loads without it.
    struct Expected {
        const char* model;
        bool forward;
        bool backward;
    };
    // forward_charlm_both_objects carries a backward assets object pointing the wrong way, yet it
    // loads like forward_charlm because its backward flag is off.
    for (const Expected& e : {Expected{"concat_charlm", true, true},
                              Expected{"forward_charlm", true, false},
                              Expected{"backward_charlm", false, true},
                              Expected{"forward_charlm_both_objects", true, false},
                              Expected{"plain", false, false}}) {
        SCOPED_TRACE(e.model);
        const SentimentPlan plan(dir_ / e.model, false);
        const SentimentPlan::Impl& m = impl(plan);
        EXPECT_EQ(m.has_charlm_forward, e.forward);
        EXPECT_EQ(m.has_charlm_backward, e.backward);
        // An encoder is built only for a set flag, so a null pointer is the expected state for an
        // unset one.
        EXPECT_EQ(m.encoders.charlm_forward != nullptr, e.forward);
        EXPECT_EQ(m.encoders.charlm_backward != nullptr, e.backward);
        if (e.forward) {
            // Each built LM must face the direction of its slot, which the loader also enforces
            // (see forward_slot_backward in the refusals).
            EXPECT_TRUE(m.encoders.charlm_forward->is_forward());
        }
        if (e.backward) {
            EXPECT_FALSE(m.encoders.charlm_backward->is_forward());
        }
    }
}

TEST_F(SentimentTest, LooksWordsUpThroughTheFallbackChain) {
    const SentimentPlan plan(dir_ / "plain", false);
    const SentimentPlan::Impl& m = impl(plan);
    // at() throws for an absent key, so every word passed to id must exist in the plain bundle's
    // pretrain vocabulary.
    const auto id = [&](const char* word) { return m.pretrain_vocab.at(word); };
    const std::int64_t dogs = id("dogs");
    EXPECT_EQ(m.word_id("dogs'"), dogs);   // without the final quote
    EXPECT_EQ(m.word_id("Dogs"), dogs);    // lower-cased
    // Each fallback changes the word as given in one way only. Lower-casing is never stacked on
    // dropping the quote, so "Dogs'" ends at the unknown id 1.
    EXPECT_EQ(m.word_id("Dogs'"), 1);      // keeps the capital, then the quote
    EXPECT_EQ(m.word_id("'"), id("'"));    // one byte: the quote itself
    EXPECT_EQ(m.word_id("New York"), id("new\xC2\xA0york"));  // a space is U+00A0
    EXPECT_EQ(m.word_id("<UNK>"), 1);
    EXPECT_EQ(m.word_id("<PAD>"), 0);
    EXPECT_EQ(m.word_id("zebra"), 1);
    EXPECT_EQ(m.word_id("CAF\xC3\x89"), id("caf\xC3\xA9"));  // Unicode lower-casing
}

TEST_F(SentimentTest, ClassesEqualTheReferenceAcrossBudgets) {
    // total counts every answer, while checked counts only those whose reference margin is at
    // least 1e-3. Near-ties are skipped because float rounding may flip them.
    std::size_t checked = 0;
    std::size_t total = 0;
    // The float64 bundle holds the weights of "sum_bilstm".
    const std::pair<const char*, const char*> models[] = {
        {"plain", "plain"},
        {"sum_bilstm", "sum_bilstm"},
        {"sum_bilstm64", "sum_bilstm"},
        {"concat_charlm", "concat_charlm"},
        {"charlm_bilstm", "charlm_bilstm"},
        {"forward_charlm", "forward_charlm"},
        {"backward_charlm", "backward_charlm"},
        {"forward_charlm_both_objects", "forward_charlm"},
        {"transformer", "transformer"}};
    for (const auto& [model, answers_of] : models) {
        const SentimentPlan plan(dir_ / model, false);
        // float32 BiLSTMs run on the runtime LSTM, others on ATen's.
        const bool float64 = model == std::string_view("sum_bilstm64");
        // The float64 bundle must fall back to ATen's LSTM even though it has a BiLSTM.
        EXPECT_EQ(impl(plan).runtime_bilstm.has_value(), impl(plan).bilstm && !float64);
        // Each budget is passed as the batch size of classify_many. Every budget must yield the
        // reference classes, so how sentences are grouped cannot change an answer.
        for (const auto& budget : expected_.at("budgets").as_array()) {
            const std::int64_t size = budget.as_integer();
            SCOPED_TRACE(std::string(model) + ", budget " + std::to_string(size));
            // Results are keyed by the budget written as a decimal string, e.g. "5000".
            const auto& result = expected_.at(answers_of).at(std::to_string(size));
            const auto& classes = result.at("classes").as_array();
            const auto& margins = result.at("margins").as_array();
            const Classes answers = plan.classify_many(sentences_, static_cast<std::size_t>(size));
            ASSERT_EQ(answers.size(), sentences_.size());
            for (std::size_t i = 0; i < answers.size(); ++i) {
                ++total;
                if (margins[i].as_number() < 1e-3) continue;
                ++checked;
                EXPECT_EQ(answers[i], classes[i].as_integer()) << "sentence " << i;
            }
        }
    }
    // At least 95 % of answers must be compared, so skipped near-ties cannot hide a broad
    // disagreement. For example, with 200 answers, 200 * 95 / 100 = 190 and checked must exceed
    // 190.
    EXPECT_GT(checked, total * 95 / 100);
}

TEST_F(SentimentTest, RowChunksKeepEveryScore) {
    for (const char* model : {"sum_bilstm", "concat_charlm", "transformer"}) {
        SCOPED_TRACE(model);
        const SentimentPlan plan(dir_ / model, false);
        const SentimentPlan::Impl& m = impl(plan);
        std::vector<const std::vector<std::string>*> batch;
        for (const auto& sentence : sentences_) batch.push_back(&sentence);
        c10::InferenceMode guard;
        // A budget of 2^40 positions holds the whole batch in one chunk. This gives the reference
        // logits.
        const at::Tensor whole = m.batch_logits(batch, std::int64_t{1} << 40);
        // One row, three rows and seven rows of the padded length per chunk.
        const std::int64_t length = m.padded_length(batch);
        for (std::int64_t rows : {1, 3, 7}) {
            // A budget of rows times the padded length lets each chunk hold that many padded rows.
            // Every split must give logits within 1e-5 of the single chunk.
            EXPECT_TRUE(at::allclose(m.batch_logits(batch, rows * length), whole, 1e-5, 1e-5))
                << rows << " rows";
        }
        // One sentence longer than a chunk runs its windows in blocks (a
        // block of one window, of seven, of a third of them): the maxima of
        // the blocks are those of the whole row.
        std::vector<std::string> long_sentence;
        for (const auto& sentence : sentences_) {
            long_sentence.insert(long_sentence.end(), sentence.begin(), sentence.end());
        }
        const std::vector<const std::vector<std::string>*> one{&long_sentence};
        const at::Tensor one_whole = m.batch_logits(one, std::int64_t{1} << 40);
        const std::int64_t long_length = m.padded_length(one);
        // Here the budget is smaller than the single row's padded length, so it counts windows per
        // block. Each of 1 window, 7 windows and a third of the row must reproduce the whole-row
        // logits.
        for (std::int64_t windows : {std::int64_t{1}, std::int64_t{7}, long_length / 3}) {
            EXPECT_TRUE(at::allclose(m.batch_logits(one, windows), one_whole, 1e-5, 1e-5))
                << windows << " windows of " << long_length;
        }
        // No sentences give a 0 x num_classes tensor rather than an error, even with a budget of
        // 1.
        EXPECT_EQ(m.batch_logits(std::span<const std::vector<std::string>* const>(), 1).sizes(),
                  (std::vector<std::int64_t>{0, m.num_classes}));
    }
}

TEST_F(SentimentTest, BatchSizesEmptyInputsAndTies) {
    const SentimentPlan plan(dir_ / "plain", false);
    const std::string message = "sentiment batch_size must be positive";
    // A zero batch size is refused whether or not there are sentences, so the check comes before
    // any look at the input.
    for (const Sentences& sentences : {Sentences{}, Sentences{{"the"}}}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { plan.classify_many(sentences, 0); }),
                  message);
    }
    EXPECT_TRUE(plan.classify_many({}, 1).empty());
    // A sentence without tokens is a row of padding only: as long as the
    // padded length, the classes of one sentence alone agree.
    const Classes alone = plan.classify_many({{}}, 5000);
    EXPECT_EQ(plan.classify({}), alone.front());
    // Much longer than the budget: a batch of its own.
    const std::vector<std::string> long_sentence(6000, "dogs");
    // The long sentence gets a batch of its own, so its class matches classifying it alone rather
    // than being padded beside "the".
    EXPECT_EQ(plan.classify_many({long_sentence, {"the"}}, 5000).front(), plan.classify(long_sentence));

    const SentimentPlan ties(dir_ / "ties", false);
    // In the ties bundle, every input, including an empty one and an unknown word, yields class 1.
    // This pins how equal scores are resolved.
    EXPECT_EQ(ties.classify_many({{"the", "cat"}, {}, {"zebra"}}, 1), (Classes{1, 1, 1}));
}

}  // namespace
}  // namespace lintara
