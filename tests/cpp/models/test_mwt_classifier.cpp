// The MWT boundary classifier against a plain PyTorch formulation of it on
// random weights (tests/fixtures/mwt_classifier_reference.py).

#include <gtest/gtest.h>

#include <memory>

#include <cstdlib>
#include <string>

#include "../bundle_writer.hpp"
#include "lintara/json.hpp"
#include "lintara/mwt.hpp"

namespace lintara {
namespace {

class MWTClassifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = testing::fixture_set("mwt-classifier", "", [](const std::filesystem::path& dir) {
            testing::run_fixture_script("mwt_classifier_reference.py", {dir.string()});
        });
    }

    static std::filesystem::path dir_;
};

std::filesystem::path MWTClassifierTest::dir_;

TEST_F(MWTClassifierTest, MatchesTheReference) {
    const detail::JsonValue expected = detail::load_json(dir_ / "expected.json");
    const auto& tokens = expected.at("tokens").as_array();
    for (const char* mode : {"classifier", "ensemble"}) {
        const MWTPlan plan(dir_ / mode, false);
        const auto& expansions = expected.at(mode).as_array();
        ASSERT_EQ(expansions.size(), tokens.size());
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(plan.expand(tokens[i].as_string()), expansions[i].as_string())
                << mode << " '" << tokens[i].as_string() << "'";
        }
    }
}

TEST_F(MWTClassifierTest, AcceptsFloat32AndInt64Only) {
    // The classifier bundle holds an int64 tensor beside its float32 weights;
    // a float16 tensor is refused even though the classifier never reads it.
    EXPECT_NO_THROW(MWTPlan(dir_ / "classifier", false));
    try {
        MWTPlan plan(dir_ / "half", false);
        ADD_FAILURE() << "a float16 tensor was accepted";
    } catch (const MWTModelError& error) {
        EXPECT_STREQ(error.what(), "MWT tensor dtype is unsupported: float16");
    }
}

}  // namespace
}  // namespace lintara
