// The language identifier against a plain PyTorch formulation of it on random
// weights (tests/fixtures/langid_bundles.py), its loading checks, the UTF-8
// walk, the language subset and the pieces a long text is run in.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "../bundle_writer.hpp"
#include "../error_of.hpp"
#include "lintara/json.hpp"
#include "lintara/langid.hpp"
#include "models/classifiers/langid_impl.hpp"

namespace lintara {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using testing::error_of;

class LangIDTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = testing::fixture_set("langid", "", [](const fs::path& dir) {
            testing::run_fixture_script("langid_bundles.py", {dir.string()});
        });
    }
    static const LangIDPlan& model() {
        static const LangIDPlan plan(dir_ / "model", false);
        return plan;
    }
    static const LangIDPlan::Impl& impl() { return detail::PlanAccess::impl(model()); }

    static fs::path dir_;
};

fs::path LangIDTest::dir_;

TEST_F(LangIDTest, LoadsInTheBundlesOrder) {
    const LangIDPlan::Impl& m = impl();
    // Tag names by id, whatever the key order of tag_to_idx.
    EXPECT_EQ(m.tags, (Strings{"de", "nl", "en", "fr", "it"}));
    EXPECT_EQ(m.unk_id, 1);
    EXPECT_EQ(m.pad_id, 0);
    EXPECT_EQ(m.num_layers, 2);
    EXPECT_EQ(m.embedding_dim, 6);
    EXPECT_EQ(m.hidden_dim, 7);
    EXPECT_TRUE(m.runtime_lstm.has_value());
    EXPECT_TRUE(at::equal(m.all_languages_mask, at::zeros({5})));

    // The LSTM list: ATen's parameter order, views of the bundle's bytes.
    ASSERT_EQ(m.weights.lstm.size(), 16u);
    std::vector<std::string> names;
    for (int layer = 0; layer < 2; ++layer) {
        for (const char* suffix : {"", "_reverse"}) {
            for (const char* stem : {"lstm.weight_ih_l", "lstm.weight_hh_l", "lstm.bias_ih_l",
                                     "lstm.bias_hh_l"}) {
                names.push_back(stem + std::to_string(layer) + suffix);
            }
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(m.weights.lstm[i].const_data_ptr(), m.bundle->tensor_data(names[i])) << names[i];
    }
    EXPECT_EQ(m.weights.char_embeds.const_data_ptr(), m.bundle->tensor_data("char_embeds.weight"));
}

TEST_F(LangIDTest, RefusesWhatItCannotRun) {
    struct Case {
        const char* bundle;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"kind", "expected a langid bundle, got 'sentiment'"},
        {"not_json", "unexpected end of JSON input at JSON byte 11"},
        {"no_config", "missing JSON key 'config' at assets"},
        {"hidden_zero", "LangID config value must be positive: hidden_dim"},
        {"layers_negative", "LangID config value must be positive: num_layers"},
        {"layers_missing", "missing JSON key 'num_layers' at assets.config"},
        // A value of another type names its own path, as every other config
        // reader does.
        {"layers_string", "expected JSON integer at assets.config.num_layers"},
        {"layers_fraction", "expected JSON integer at assets.config.num_layers"},
        {"no_pad", "LangID vocabulary lacks UNK or <PAD>"},
        {"char_id_string", "expected JSON integer at assets.char_to_idx"},
        {"tags_gap", "LangID tag ids must be contiguous and unique"},
        {"tags_repeat", "LangID tag ids must be contiguous and unique"},
        {"tags_negative", "LangID tag ids must be contiguous and unique"},
        {"no_tags", "LangID model has no language tags"},
        {"int32", "ATen view does not support LangID bundle dtype: int32"},
        {"embed_shape", "LangID tensor has an unexpected shape: 'char_embeds.weight'"},
        {"tag_weight_shape", "LangID tensor has an unexpected shape: 'hidden_to_tag.weight'"},
        {"tag_bias_missing", "missing LangID weight: 'hidden_to_tag.bias'"},
        {"char_id_high", "LangID character id is outside the embedding: 'a'"},
        {"char_id_negative", "LangID character id is outside the embedding: 'b'"},
        {"lstm_missing", "missing LangID weight: 'lstm.bias_hh_l1_reverse'"},
        // Two faults: the first in loading order is reported.
        {"config_before_vocab", "LangID config value must be positive: embedding_dim"},
        {"vocab_before_tags", "LangID vocabulary lacks UNK or <PAD>"},
        {"tags_before_dtype", "LangID tag ids must be contiguous and unique"},
        {"dtype_before_shape", "ATen view does not support LangID bundle dtype: int32"},
        {"shape_before_ids_and_lstm", "LangID tensor has an unexpected shape: 'hidden_to_tag.bias'"},
        {"ids_before_lstm", "LangID character id is outside the embedding: 'a'"},
        // 2 x hidden_dim would overflow (the sanitizer build reports it).
        {"hidden_max", "LangID tensor has an unexpected shape: 'hidden_to_tag.weight'"},
        {"layers_more", "LangID config value does not match the LSTM layers present: num_layers"},
        {"layers_fewer", "LangID config value does not match the LSTM layers present: num_layers"},
        {"layers_huge", "LangID config value does not match the LSTM layers present: num_layers"},
        {"layers_max", "LangID config value does not match the LSTM layers present: num_layers"},
        {"lstm_no_rows", "LangID tensor has an unexpected shape: 'lstm.weight_ih_l1_reverse'"},
        {"lstm_input_width", "LangID tensor has an unexpected shape: 'lstm.weight_ih_l0'"},
        {"lstm_hidden_width", "LangID tensor has an unexpected shape: 'lstm.weight_hh_l0'"},
        {"dtype_mixed", "LangID tensor has an unexpected dtype: 'lstm.weight_ih_l1_reverse'"},
        {"dtype_integer", "LangID tensor has an unexpected dtype: 'char_embeds.weight'"},
    };
    for (const Case& c : cases) {
        const std::string message = error_of<LangIDModelError>(
            [&] { LangIDPlan(dir_ / "broken" / c.bundle, false); });
        if (std::string_view(c.bundle) == "not_json") {
            // The JSON reader's own wording, ending with the byte offset.
            EXPECT_TRUE(message.ends_with(" at JSON byte 11")) << message;
        } else {
            EXPECT_EQ(message, c.message) << c.bundle;
        }
    }
    // A bundle that cannot be opened is the bundle's error, not the model's.
    EXPECT_THROW(LangIDPlan(dir_ / "absent", false), ModelBundleError);
}

// Every answer equals the reference's where the reference's margin over the
// runner-up leaves room for rounding; near-ties may go either way.
void expect_reference_answers(const LangIDPlan& plan, const detail::JsonValue& expected,
                              const char* key, const Strings& subset) {
    Strings texts;
    for (const auto& text : expected.at("texts").as_array()) texts.push_back(text.as_string());
    const auto& tags = expected.at(key).at("tags").as_array();
    const auto& margins = expected.at(key).at("margins").as_array();
    const Strings answers = plan.identify_many(texts, subset);
    ASSERT_EQ(answers.size(), texts.size());
    std::size_t checked = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (margins[i].as_number() < 1e-3) continue;
        ++checked;
        EXPECT_EQ(answers[i], tags[i].as_string()) << key << " text " << i << ": " << texts[i];
        // One text alone gives what it gives among the others.
        if (i % 16 == 0) {
            EXPECT_EQ(plan.identify(texts[i], subset), answers[i]);
        }
    }
    EXPECT_GT(checked, texts.size() * 9 / 10);
}

TEST_F(LangIDTest, MatchesTheReference) {
    const detail::JsonValue expected = detail::load_json(dir_ / "expected.json");
    Strings subset;
    for (const auto& name : expected.at("subset").as_array()) subset.push_back(name.as_string());
    for (const char* bundle : {"model", "model64"}) {
        SCOPED_TRACE(bundle);
        const LangIDPlan plan(dir_ / bundle, false);
        // float64 weights run ATen's LSTM, float32 ones the runtime's.
        EXPECT_EQ(detail::PlanAccess::impl(plan).runtime_lstm.has_value(),
                  std::string_view(bundle) == "model");
        expect_reference_answers(plan, expected, "all", {});
        expect_reference_answers(plan, expected, "subset_only", subset);
    }
}

TEST_F(LangIDTest, TextsRunInPiecesWithTheSameTotals) {
    // Texts of 1 to 40 characters, run whole, or cut into pieces with the
    // layer outputs kept between layers, or with the layers below run again
    // over each piece (nothing kept); the first layer's inputs from the
    // table of every character's projections, and (a model whose table
    // would be too large) from the embedding; on one thread, and on two,
    // where a layer's two directions run on threads of their own. Two and
    // three layers: with three, the layers' kept outputs take turns in the
    // stores that one group of texts after another reuses.
    LangIDBatch batch;
    for (std::int64_t length : {1, 9, 10, 40, 3, 17, 8, 27, 40}) {
        for (std::int64_t i = 0; i < length; ++i) batch.ids.push_back((i * 7 + length) % 30 + 1);
        batch.lengths.push_back(length);
    }
    const LangIDPlan deep(dir_ / "model3", false);
    const int threads = at::get_num_threads();
    for (const LangIDPlan* plan : {&model(), &deep}) {
        const LangIDPlan::Impl& tabled = detail::PlanAccess::impl(*plan);
        ASSERT_TRUE(tabled.input_table.has_value());
        LangIDPlan::Impl untabled_model = tabled;
        const LangIDPlan::Impl& untabled = untabled_model;
        untabled_model.input_table.reset();
        untabled_model.direction_tables.clear();
        c10::InferenceMode guard;
        const at::Tensor reference = tabled.tag_totals_aten(batch);
        for (const int thread_count : {1, 2}) {
            at::set_num_threads(thread_count);
            for (const LangIDPlan::Impl* m : {&tabled, &untabled}) {
                SCOPED_TRACE(std::to_string(tabled.num_layers) + " layers, " +
                             (m == &tabled ? "input table" : "embedding") + ", threads " +
                             std::to_string(thread_count));
                EXPECT_TRUE(at::allclose(m->tag_totals(batch), reference, 1e-4, 1e-4));
                for (std::int64_t positions : {1, 9, 10, 16, 45, 1000}) {
                    for (std::int64_t kept_bytes : {std::int64_t{0}, std::int64_t{1} << 20}) {
                        EXPECT_TRUE(at::allclose(m->tag_totals(batch, positions, kept_bytes),
                                                 reference, 1e-4, 1e-4))
                            << positions << " positions per call, " << kept_bytes
                            << " bytes kept";
                    }
                }
            }
        }
        at::set_num_threads(threads);
    }
}

TEST_F(LangIDTest, Utf8ErrorsNameTheirOffset) {
    struct Case {
        std::string text;
        std::size_t offset;
    };
    const std::vector<Case> cases = {
        {"ab\xFF", 2},              // never a UTF-8 byte
        {"\xF8\x88\x80\x80\x80", 0},
        {"a\x80", 1},               // a continuation byte without a lead
        {"\xC3\x28", 1},            // a bad continuation: at its own offset
        {"xy\xE2\x82", 2},          // cut short by the end: at the lead
        {"\xC0\x80", 0},            // overlong
        {"\xE0\x80\xAF", 0},        // overlong
        {"a\xED\xA0\x80", 1},       // a surrogate
        {"\xF4\x90\x80\x80", 0},    // above U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<LangIDModelError>([&] { model().identify(c.text, {}); }),
                  "invalid UTF-8 sequence at byte offset " + std::to_string(c.offset))
            << c.offset;
    }
    // Any bad text fails the call before the subset is looked at.
    EXPECT_EQ(error_of<LangIDModelError>([&] { model().identify_many({"abc", "\xFF"}, {"xx"}); }),
              "invalid UTF-8 sequence at byte offset 0");
    // Code points, not bytes: é (two bytes) is one character.
    EXPECT_EQ(impl().character_ids("\xC3\xA9" "e\xF0\x9F\x98\x80Q"),
              (std::vector<std::int64_t>{32, 6, 41, 1}));
}

TEST_F(LangIDTest, TextsAndSubsets) {
    const LangIDPlan& plan = model();
    const std::string msg_empty = "language identification requires non-empty text";
    const std::string msg_subset = "LangID language subset contains no known language";
    // An empty list answers at once, whatever the subset.
    EXPECT_TRUE(plan.identify_many({}, {"xx"}).empty());
    EXPECT_EQ(error_of<LangIDModelError>([&] { plan.identify_many({"abc", ""}, {}); }), msg_empty);
    EXPECT_EQ(error_of<LangIDModelError>([&] { plan.identify("", {"xx"}); }), msg_empty);
    EXPECT_EQ(error_of<LangIDModelError>([&] { plan.identify("abc", {"xx", "EN"}); }), msg_subset);

    // Each subset name alone: the answer is that tag, names that are no tag
    // being ignored; a text of characters absent from the vocabulary too.
    for (const std::string& tag : impl().tags) {
        EXPECT_EQ(plan.identify_many({"QQQ", "hello", "\xE3\x83\x84"}, {"xx", tag}),
                  (Strings{tag, tag, tag}));
    }
    // The mask: 0 for allowed tags, -inf for the others.
    const at::Tensor mask = impl().language_mask({"fr", "xx", "de"});
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(at::equal(mask, at::tensor({0.0F, -inf, -inf, 0.0F, -inf})));
    EXPECT_TRUE(impl().language_mask({}).is_same(impl().all_languages_mask));
}

TEST_F(LangIDTest, TiesGoToTheLowestTagId) {
    // Every text's totals are 1, 3, 3, 0 times its length.
    const LangIDPlan ties(dir_ / "ties", false);
    EXPECT_EQ(ties.identify_many({"a", "abc", "a b c d e f g h"}, {}), (Strings{"b", "b", "b"}));
    EXPECT_EQ(ties.identify("abc", {"c", "a"}), "c");
    EXPECT_EQ(ties.identify("abc", {"d", "a"}), "a");
}

}  // namespace
}  // namespace lintara
