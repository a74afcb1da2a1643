// The MWT boundary classifier against a plain PyTorch formulation of it on
// random weights (tests/fixtures/mwt_classifier_reference.py).

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <gtest/gtest.h>

#include <memory>

#include <cstdlib>
#include <string>
#include <vector>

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

// The classifier with one value changed: a layer count that is not the
// layers present, a width that does not chain, a head without two classes,
// weights that are not float32, character ids past the embedding. Each is
// refused at loading, naming what it concerns, instead of failing or
// crashing in ATen at the first token.
TEST_F(MWTClassifierTest, RefusesWhatItCannotRun) {
    const std::string layers =
        "MWT config value does not match the LSTM layers present: num_layers";
    const std::string shape = "MWT tensor has an unexpected shape: ";
    const struct {
        const char* bundle;
        std::string message;
    } cases[] = {
        {"layers_extra", layers},
        {"layers_max", layers},
        {"layers_zero", "MWT config value must be positive: num_layers"},
        {"hidden_other", shape + "'encoder.weight_hh_l0'"},
        {"hidden_huge", shape + "'encoder.weight_hh_l0'"},
        {"hh_empty", shape + "'encoder.weight_hh_l1'"},
        {"input_width", shape + "'encoder.weight_ih_l0_reverse'"},
        {"head_width", shape + "'output_layer.0.weight'"},
        {"one_class", shape + "'output_layer.2.weight'"},
        {"int64_embedding", "MWT tensors must use float32: 'embedding.weight'"},
        {"char_id_past_table", "MWT vocabulary id is outside its table: 'a'"},
        {"char_id_negative", "MWT vocabulary id is outside its table: 'b'"},
    };
    for (const auto& c : cases) {
        std::string message = "loaded";
        try {
            const MWTPlan plan(dir_ / "refused" / c.bundle, false);
        } catch (const MWTModelError& error) {
            message = error.what();
        } catch (const std::exception& error) {
            message = std::string("not an MWT error: ") + error.what();
        }
        EXPECT_EQ(message, c.message) << c.bundle;
    }
}

// A token is a few positions of a recurrence: its LSTM runs on the calling
// thread alone, whatever the process has set, and the setting is back after.
TEST_F(MWTClassifierTest, ATokenRunsOnTheCallingThread) {
    const MWTPlan plan(dir_ / "classifier", false);
    const int before = at::get_num_threads();
    at::set_num_threads(4);
    static thread_local std::vector<int> seen;
    seen.clear();
    const auto handle = at::addThreadLocalCallback(at::RecordFunctionCallback(
        [](const at::RecordFunction& fn) -> std::unique_ptr<at::ObserverContext> {
            if (std::string_view(fn.name()) == "lintara::run_lstm") seen.push_back(at::get_num_threads());
            return nullptr;
        }));
    plan.expand("dámelo");
    at::removeCallback(handle);
    EXPECT_EQ(seen, std::vector<int>{1});
    EXPECT_EQ(at::get_num_threads(), 4);
    at::set_num_threads(before);
}

}  // namespace
}  // namespace lintara
