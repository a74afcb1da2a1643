// The constituency parser's word encoding against the PyTorch formulation
// (tests/fixtures/constituency_reference.py) for every variant of
// tests/fixtures/constituency_bundles.py: both boundary profiles, with and
// without tag embeddings, the character LM pair and a backward one alone, a
// float64 network (which must compute in float64), and the small
// transformer package with and without boundary rows. Loading,
// parsing and the entry points are tested from Python
// (tests/python/test_constituency.py).

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lintara/constituency.hpp"
#include "lintara/json.hpp"
#include "models/constituency/constituency_impl.hpp"
#include "runtime/families.hpp"
#include "runtime/tensors.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::ConstituencyPlan;
using lintara::detail::JsonValue;
using lintara::detail::PlanAccess;

// The "encode" part: every variant, the transformer ones over the small
// package, and the expected encodings.
const fs::path& encode_fixtures() {
    static const fs::path dir = [] {
        const std::string package = lintara::testing::transformer_package("small").string();
        return lintara::testing::fixture_set("constituency-encode", package, [&](const fs::path& out) {
                   lintara::testing::run_fixture_script("constituency_bundles.py",
                                                        {out.string(), "encode", package});
               }) /
               "encode";
    }();
    return dir;
}

std::vector<std::string> strings(const JsonValue& array) {
    std::vector<std::string> out;
    for (const JsonValue& value : array.as_array()) out.push_back(value.as_string());
    return out;
}

TEST(ConstituencyEncoding, EqualsTheReferenceForEveryVariant) {
    const auto expected_bundle = std::make_shared<lintara::ModelBundle>(encode_fixtures() / "expected", false);
    const JsonValue assets = lintara::detail::parse_json(expected_bundle->assets_json());
    const lintara::PlanTensors expected(lintara::kConstituencyFamily, expected_bundle);
    const auto& variants = assets.at("sentences").as_object();
    ASSERT_EQ(variants.size(), 10u);
    for (const auto& [name, sentences] : variants) {
        SCOPED_TRACE(name);
        const ConstituencyPlan plan(encode_fixtures() / name, true);
        const ConstituencyPlan::Impl& impl = PlanAccess::impl(plan);
        // float32 to float32 rounding; float64 to what float64 holds.
        const bool float64 = name == "float64";
        const double tolerance = float64 ? 1e-12 : 1e-5;
        EXPECT_EQ(impl.dtype, float64 ? at::kDouble : at::kFloat);
        EXPECT_EQ(impl.use_transformer, name.starts_with("transformer"));
        EXPECT_EQ(impl.encoders.charlm_forward != nullptr, name.find("charlm_pair") != std::string::npos ||
                                                               name == "transformer_everything");
        EXPECT_EQ(impl.encoders.charlm_backward != nullptr, name.find("charlm") != std::string::npos ||
                                                                name == "transformer_everything");
        c10::InferenceMode guard;
        std::vector<std::vector<std::string>> all_words, all_tags;
        for (std::size_t i = 0; i < sentences.as_array().size(); ++i) {
            const JsonValue& sentence = sentences.as_array()[i];
            const std::vector<std::string> words = strings(sentence.at("words"));
            const std::vector<std::string> tags = strings(sentence.at("tags"));
            all_words.push_back(words);
            all_tags.push_back(tags);
            const at::Tensor want = expected.weight(name + "." + std::to_string(i));
            const std::vector<at::Tensor> rows = impl.encode_words(words, tags);
            ASSERT_EQ(static_cast<std::int64_t>(rows.size()), want.size(0));
            const at::Tensor got = at::stack(rows);
            ASSERT_EQ(got.scalar_type(), want.scalar_type());
            EXPECT_TRUE(at::allclose(got, want, 10 * tolerance, tolerance))
                << (got - want).abs().max().item<double>();
            if (!impl.sentence_boundaries) {
                // Exact zeros that never passed through the network.
                EXPECT_TRUE(at::equal(rows.front(), at::zeros_like(rows.front())));
                EXPECT_TRUE(at::equal(rows.back(), at::zeros_like(rows.back())));
            }
        }
        // All sentences through the word LSTM at once: the same rows.
        const lintara::EncodedSentences together = impl.encode_sentences(all_words, all_tags, 0, all_words.size());
        for (std::size_t i = 0; i < all_words.size(); ++i) {
            const at::Tensor want = expected.weight(name + "." + std::to_string(i));
            const at::Tensor got = together.rows.narrow(0, together.offsets[i], want.size(0));
            EXPECT_TRUE(at::allclose(got, want, 10 * tolerance, tolerance)) << i;
        }
    }
}

}  // namespace
