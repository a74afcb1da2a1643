// The front end's character models and highway BiLSTM against the word-by-word
// and sentence-by-sentence PyTorch reference of
// tests/fixtures/frontend_reference.py, on both LSTM paths.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "lintara/bundle.hpp"
#include "lintara/errors.hpp"
#include "runtime/families.hpp"
#include "runtime/tensors.hpp"
#include "tests/cpp/error_of.hpp"
#include "tests/cpp/fixture_scripts.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::ModelBundle;
using lintara::PlanTensors;
using lintara::detail::CharModel;
using lintara::detail::HighwayLSTM;
using lintara::detail::LstmPath;

// Built once per process on the first call, because the directory is a function-local static; the
// callback runs the reference script with the output directory as its one argument.
const fs::path& reference_dir() {
    static const fs::path dir = lintara::testing::fixture_set("frontend-reference", "", [](const fs::path& out) {
        lintara::testing::run_fixture_script("frontend_reference.py", {out.string()});
    });
    return dir;
}

// Reads one dtype's reference bundle: the words come from the assets JSON as lists of character
// ids, and the sentences come from the weights "sentence.0" to "sentence.2".
struct Reference {
    explicit Reference(const std::string& dtype)
        : bundle(std::make_shared<ModelBundle>(reference_dir() / dtype, false)),
          tensors(lintara::kPOSFamily, bundle) {
        const auto assets = lintara::detail::parse_json(bundle->assets_json());
        for (const auto& word : assets.at("words").as_array()) {
            std::vector<std::int64_t> ids;
            for (const auto& id : word.as_array()) ids.push_back(id.as_integer());
            words.push_back(std::move(ids));
        }
        for (int i = 0; i < 3; ++i) sentences.push_back(tensors.weight("sentence." + std::to_string(i)));
    }

    at::Tensor expected(const std::string& name) const { return tensors.weight("expected." + name); }

    // This must stay declared before tensors, because members are built in declaration order and
    // the tensors initializer reads bundle.
    std::shared_ptr<ModelBundle> bundle;
    PlanTensors tensors;
    std::vector<std::vector<std::int64_t>> words;
    std::vector<at::Tensor> sentences;  // lengths 5, 3, 1
};

// float64 results must match almost exactly (1e-10), while float32 results get 2e-5 for rounding.
double tolerance(const at::Tensor& t) { return t.scalar_type() == at::kDouble ? 1e-10 : 2e-5; }

// Takes the largest absolute difference, computed in double so that the subtraction itself adds no
// float32 rounding.
void expect_close(const at::Tensor& actual, const at::Tensor& expected) {
    // ASSERT returns from the helper on a shape mismatch, so the subtraction below never
    // broadcasts mismatched tensors.
    ASSERT_EQ(actual.sizes(), expected.sizes());
    EXPECT_EQ(actual.scalar_type(), expected.scalar_type());
    const double error = (actual.to(at::kDouble) - expected.to(at::kDouble)).abs().max().item<double>();
    EXPECT_LT(error, tolerance(expected));
}

class FrontendNetworks : public testing::TestWithParam<std::string> {};

// Both character models are checked on each LSTM path against one expected tensor per model: an
// attention-pooled model of width 6 and a final-state model of width 12.
TEST_P(FrontendNetworks, CharacterModelsEqualTheReferenceWordByWord) {
    c10::InferenceMode guard;
    const Reference ref(GetParam());
    const CharModel attention = CharModel::attention_pooled(ref.tensors, "charmodel.");
    const CharModel final_state = CharModel::final_state(ref.tensors, "ner.charmodel.", 2);
    EXPECT_EQ(attention.output_size(), 6);
    EXPECT_EQ(final_state.output_size(), 12);
    for (LstmPath path : {LstmPath::runtime, LstmPath::aten}) {
        // Failure messages carry the path's integer value, so a mismatch shows which LSTM path
        // produced it.
        SCOPED_TRACE(static_cast<int>(path));
        const at::Tensor pooled = attention.encode(ref.words, path);
        expect_close(pooled, ref.expected("attention"));
        const at::Tensor finals = final_state.encode(ref.words, path);
        expect_close(finals, ref.expected("final_state"));
        // Equal words get the very same rows wherever they stand.
        EXPECT_TRUE(pooled[0].equal(pooled[2]) && pooled[1].equal(pooled[7]));
        EXPECT_TRUE(finals[0].equal(finals[2]) && finals[1].equal(finals[7]));
        // One word alone gives its row of the whole call.
        const std::vector<std::vector<std::int64_t>> one = {ref.words[3]};
        expect_close(attention.encode(one, path)[0], pooled[3]);
    }
    // With no words, encode still returns a tensor of width 6 with zero rows, and it does not
    // throw.
    EXPECT_EQ(attention.encode({}).sizes(), (std::vector<std::int64_t>{0, 6}));
    const std::vector<std::vector<std::int64_t>> with_empty = {{1, 2}, {}};
    // A single empty word makes the whole call throw, even when other words in the list are valid.
    EXPECT_THROW(attention.encode(with_empty), std::invalid_argument);
}

TEST_P(FrontendNetworks, HighwayBiLSTMEqualsTheReferenceAloneAndInBatches) {
    c10::InferenceMode guard;
    const Reference ref(GetParam());
    // Built with two layers from the weights under the "taggerlstm" prefix.
    const HighwayLSTM encoder(ref.tensors, "taggerlstm", 2);
    EXPECT_EQ(encoder.hidden_size(), 5);
    // Layer 1 starts from rows 2 and 3 of the stacked initial states.
    EXPECT_TRUE(encoder.layer_records()[1].initial_state.h0.equal(
        ref.tensors.weight("taggerlstm_h_init").narrow(0, 2, 2)));
    EXPECT_TRUE(encoder.layer_records()[1].initial_state.c0.equal(
        ref.tensors.weight("taggerlstm_c_init").narrow(0, 2, 2)));

    // Each sentence is first encoded alone, and those results become the baseline for the batched
    // calls.
    for (LstmPath path : {LstmPath::runtime, LstmPath::aten}) {
        SCOPED_TRACE(static_cast<int>(path));
        std::vector<at::Tensor> alone;
        for (int i = 0; i < 3; ++i) {
            alone.push_back(encoder.encode(ref.sentences[static_cast<std::size_t>(i)], path));
            expect_close(alone.back(), ref.expected("highway." + std::to_string(i)));
        }
        // Lengths 5, 3, 1 together, and in another order laid end to end.
        const std::vector<at::Tensor> batch = encoder.encode_many(ref.sentences, path);
        ASSERT_EQ(batch.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) expect_close(batch[i], alone[i]);
        // The sentences are concatenated in the order 2, 0, 1, so their row offsets are 0, 1
        // (after 1 row) and 6 (after 1 + 5 rows).
        const std::int64_t lengths[] = {1, 5, 3};
        const at::Tensor rows = encoder.encode_rows(
            at::cat({ref.sentences[2], ref.sentences[0], ref.sentences[1]}), lengths, path);
        // Each narrow takes one sentence's rows back out of the concatenation, using the offsets
        // and lengths above.
        expect_close(rows.narrow(0, 0, 1), alone[2]);
        expect_close(rows.narrow(0, 1, 5), alone[0]);
        expect_close(rows.narrow(0, 6, 3), alone[1]);
        // A batch of one is the sentence alone.
        expect_close(encoder.encode_many(std::vector<at::Tensor>{ref.sentences[1]}, path)[0], alone[1]);
    }
    // Six rows of initial states serve three layers, not four.
    EXPECT_THROW(HighwayLSTM(ref.tensors, "taggerlstm", 3), lintara::POSModelError);  // no layer 2
    // With four layers the constructor reports the h_init tensor's shape, and the message text is
    // checked word for word.
    EXPECT_EQ(lintara::testing::error_of<lintara::POSModelError>(
                  [&] { HighwayLSTM(ref.tensors, "taggerlstm", 4); }),
              "POS tensor has an unexpected shape: 'taggerlstm_h_init'");
}

// Every test runs twice, once on the "float32" reference subdirectory and once on the "float64"
// one.
INSTANTIATE_TEST_SUITE_P(Dtypes, FrontendNetworks, testing::Values("float32", "float64"));

}  // namespace
