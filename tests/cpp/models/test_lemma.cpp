// The lemmatiser: loading, the dictionary rules and fallbacks, the model's
// edit classes, and the document runs.

#include <ATen/record_function.h>
#include <gtest/gtest.h>

#include <memory>

#include <optional>
#include <string>
#include <vector>

#include "lintara/lemma.hpp"
#include "lintara/sequence.hpp"
#include "test_mwt_lemma_support.hpp"

namespace lintara {
namespace {

using testing::make_token;
using testing::with_words;

constexpr const char* kDictionary = R"("pos_dict": {
    "NOUN": {"Dogs": "dog", "mice": "mouse", "run": "run-noun", "blank": "", "MICE": "big-mouse"},
    "*": {"run": "run-any", "went": "go", "mice": "mouse-any"},
    "_": {"bare": "tagless"},
    "VERB": {"gone": null}})";

std::string lemma_job(const std::string& name, const std::string& config,
                      const std::string& extra = kDictionary) {
    return R"({"bundle": "<dir>/)" + name + R"(", "processor": "lemma", "assets": {"config": {)" +
           config + "}" + (extra.empty() ? "" : ", " + extra) + "}}";
}

// A lemma bundle whose model decodes `output` for every word.
std::string model_job(const std::string& name, const std::string& config,
                      const std::string& script) {
    return R"({"bundle": "<dir>/)" + name + R"(", "processor": "lemma", "assets": {"config": {)" +
           config + "}, " + kDictionary + R"(}, "scripted": {"units": "xyzAB", )" + script + "}}";
}

using Tag = std::optional<std::string>;

class LemmaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string jobs =
            "[" + lemma_job("dict", R"("dict_only": true)") + "," +
            lemma_job("dict_caseless", R"("dict_only": true, "caseless": true)") + "," +
            lemma_job("caseless_off", R"("dict_only": true, "caseless": true)",
                      std::string(kDictionary) + R"(, "caseless": false)") + "," +
            lemma_job("caseless_null", R"("dict_only": true, "caseless": true)",
                      std::string(kDictionary) + R"(, "caseless": null)") + "," +
            lemma_job("dict_pos", R"("dict_only": true, "pos": true)") + "," +
            lemma_job("null_config", R"("dict_only": true)") + "," +
            lemma_job("numeric_lemma", R"("dict_only": true)", R"("pos_dict": {"NOUN": {"a": 1}})") +
            "," + lemma_job("no_dictionary", R"("dict_only": true)", "") + "," +
            lemma_job("string_flag", R"("dict_only": "yes")") + "," +
            R"({"bundle": "<dir>/mwt_kind", "processor": "mwt", "assets": {}},)" +
            model_job("ensemble", R"("ensemble_dict": true)", R"("output": ["x", "y", "z"])") + "," +
            model_job("model_only", "", R"("output": ["x", "y", "z"])") + "," +
            model_job("unknown", "", R"("output": ["x", "<UNK>"])") + "," +
            model_job("nothing", "", R"("output": [])") + "," +
            model_job("edit0", "", R"("output": ["z"], "edit_class": 0)") + "," +
            model_job("edit1", "", R"("output": ["z"], "edit_class": 1)") + "," +
            model_job("edit2", "", R"("output": ["z"], "edit_class": 2)") + "," +
            model_job("edit1_caseless", R"("caseless": true)", R"("output": ["z"], "edit_class": 1)") + "," +
            model_job("edit3", R"("ensemble_dict": true)", R"("output": ["z"], "edit_class": 3)") + "," +
            model_job("pos_model", R"("pos": true)", R"("output": ["y"], "pos_tags": ["NOUN"])") + "," +
            model_job("pos_disagree", R"("pos": true)", R"("output": ["y"])") + "]";
        dir_ = testing::lemma_seq2seq_bundles("lemma", jobs);
    }
    static LemmaPlan plan(const char* name) { return LemmaPlan(dir_ / name, false); }

    static std::filesystem::path dir_;
};

std::filesystem::path LemmaTest::dir_;

struct LemmaCase {
    const char* bundle;
    const char* word;
    Tag tag;
    const char* lemma;
};

void expect_lemmas(const std::vector<LemmaCase>& cases, LemmaPlan (*open)(const char*)) {
    for (const LemmaCase& c : cases) {
        const LemmaPlan plan = open(c.bundle);
        EXPECT_EQ(plan.lemmatize(c.word, c.tag), c.lemma)
            << c.bundle << " '" << c.word << "' " << c.tag.value_or("(none)");
    }
}

TEST_F(LemmaTest, DictionaryRules) {
    expect_lemmas({
        {"dict", "run", "NOUN", "run-noun"},     // own tag before "*"
        {"dict", "run", "VERB", "run-any"},      // then "*"
        {"dict", "went", "ADJ", "go"},
        {"dict", "mice", "NOUN", "mouse"},
        {"dict", "blank", "NOUN", "_"},          // an empty stored lemma
        {"dict", "bare", std::nullopt, "tagless"},  // no tag: looked up under "_"
        {"dict", "went", std::nullopt, "go"},    // then under "*"
        {"dict", "bare", "", "bare"},            // an empty tag is a tag of its own
        {"dict", "gone", "VERB", "gone"},        // a null lemma leaves the form out
        {"dict", "Unseen", "NOUN", "Unseen"},    // a miss gives the word
        {"dict", "", "NOUN", "_"},
        {"dict", "Dogs", "NOUN", "dog"},
        // Caseless: lookups and fallbacks use the lower-cased word, so forms
        // stored with capitals are never found.
        {"dict_caseless", "Dogs", "NOUN", "dogs"},
        {"dict_caseless", "MICE", "NOUN", "mouse"},
        {"dict_caseless", "Unseen", "NOUN", "unseen"},
        // A top-level caseless overrides the configuration's unless it is null.
        {"caseless_off", "Dogs", "NOUN", "dog"},
        {"caseless_null", "Dogs", "NOUN", "dogs"},
    }, &LemmaTest::plan);
    EXPECT_FALSE(plan("dict").uses_pos());
    // Dictionary-only loads no model, so nothing compares its POS setting.
    EXPECT_TRUE(plan("dict_pos").uses_pos());
}

TEST_F(LemmaTest, ModelPredictionsAndEditClasses) {
    expect_lemmas({
        {"ensemble", "run", "NOUN", "run-noun"},  // the dictionary answers first
        {"ensemble", "Cats", "NOUN", "xyz"},      // and the model its misses
        {"model_only", "run", "NOUN", "xyz"},     // without a dictionary flag it is never asked
        {"unknown", "Cats", "NOUN", "Cats"},      // "x<UNK>" gives the word
        {"nothing", "Cats", "NOUN", "Cats"},      // as does an empty prediction
        {"edit0", "Cats", "NOUN", "z"},
        {"edit1", "Cats", "NOUN", "Cats"},
        {"edit2", "CATS", "NOUN", "cats"},
        {"edit1_caseless", "Cats", "NOUN", "cats"},
        {"pos_model", "Cats", "NOUN", "y"},
        {"pos_model", "Cats", "PROPN", "y"},      // a tag the model does not know
        {"pos_model", "Cats", std::nullopt, "y"}, // no tag: predicted with "_"
    }, &LemmaTest::plan);
    EXPECT_TRUE(plan("pos_model").uses_pos());
    try {
        plan("edit3").lemmatize("Cats", std::nullopt);
        ADD_FAILURE() << "edit class 3 was accepted";
    } catch (const LemmaModelError& error) {
        EXPECT_STREQ(error.what(), "seq2seq returned an unknown lemma edit class");
    }
}

TEST_F(LemmaTest, LoadingRefusals) {
    const struct {
        const char* bundle;
        const char* message;
    } refusals[] = {
        {"numeric_lemma", "expected JSON string at assets.pos_dict.NOUN"},
        {"no_dictionary", "missing JSON key 'pos_dict' at assets"},
        {"string_flag", "expected JSON boolean at assets.config.dict_only"},
        {"mwt_kind", "expected a lemma bundle, got 'mwt'"},
    };
    for (const auto& r : refusals) {
        try {
            LemmaPlan loaded(dir_ / r.bundle, false);
            ADD_FAILURE() << r.bundle << " loaded";
        } catch (const LemmaModelError& error) {
            EXPECT_STREQ(error.what(), r.message) << r.bundle;
        }
    }
    // The model reads its POS setting from the same configuration; a model
    // that cannot honour it refuses the bundle with its own error.
    EXPECT_THROW(plan("pos_disagree"), Seq2SeqModelError);
}

// A document of one sentence, one word per token, with the given tags.
Document tagged(const std::vector<std::pair<std::string, Tag>>& words) {
    SentenceInput sentence;
    std::string text;
    std::int32_t id = 1;
    for (const auto& [form, tag] : words) {
        TokenInput token = with_words(make_token(form, std::nullopt), id++, {form});
        token.words[0].upos = tag;
        token.words[0].lemma = "old";
        token.spaces_after = " ";
        sentence.tokens.push_back(token);
        text += form + " ";
    }
    return Document(text, {sentence});
}

// Counts the encoder runs of the seq2seq model made on this thread while
// `run` runs: one per batch of texts the model decodes.
thread_local int encoder_runs = 0;

template <class Run>
int count_encoder_runs(Run&& run) {
    encoder_runs = 0;
    const auto handle = at::addThreadLocalCallback(at::RecordFunctionCallback(
        [](const at::RecordFunction& fn) -> std::unique_ptr<at::ObserverContext> {
            if (std::string_view(fn.name()) == "lintara::run_lstm") ++encoder_runs;
            return nullptr;
        }));
    run();
    at::removeCallback(handle);
    return encoder_runs;
}

std::vector<std::optional<std::string>> lemmas_of(const Document& document) {
    std::vector<std::optional<std::string>> lemmas;
    const WordSequence words = document.words();
    for (std::size_t i = 0; i < words.size(); ++i) {
        lemmas.push_back(words.at(static_cast<std::int64_t>(i)).lemma());
    }
    return lemmas;
}

TEST_F(LemmaTest, DocumentRunsReplaceEveryLemma) {
    const LemmaPlan ensemble = plan("ensemble");
    std::vector<Document> documents{tagged({{"run", "NOUN"}, {"Cats", std::nullopt}}),
                                    tagged({}),
                                    tagged({{"went", "VERB"}, {"blank", "NOUN"}, {"x", "X"}})};
    using Lemmas = std::vector<std::optional<std::string>>;
    const std::vector<Lemmas> expected{{"run-noun", "xyz"}, {}, {"go", "_", "xyz"}};

    // The misses of all documents go to the model in one batch.
    std::vector<Document> bulk;
    EXPECT_EQ(count_encoder_runs([&] { bulk = ensemble.process_bulk(documents); }), 1);
    ASSERT_EQ(bulk.size(), 3u);
    for (std::size_t d = 0; d < 3; ++d) {
        EXPECT_TRUE(bulk[d].same_storage(documents[d]));
        EXPECT_EQ(lemmas_of(documents[d]), expected[d]) << d;
    }
    // One document at a time gives the same, each document's misses in one
    // batch and a document without misses never reaching the model.
    const int runs = count_encoder_runs([&] {
        for (std::size_t d = 0; d < 3; ++d) {
            const Document fresh =
                d == 0   ? tagged({{"run", "NOUN"}, {"Cats", std::nullopt}})
                : d == 1 ? tagged({})
                         : tagged({{"went", "VERB"}, {"blank", "NOUN"}, {"x", "X"}});
            EXPECT_EQ(lemmas_of(ensemble.process(fresh)), expected[d]) << d;
        }
        const Document misses = tagged({{"x", "X"}, {"went", "VERB"}, {"y", std::nullopt}});
        EXPECT_EQ(lemmas_of(ensemble.process(misses)),
                  (std::vector<std::optional<std::string>>{"xyz", "go", "xyz"}));
    });
    EXPECT_EQ(runs, 3);
}

TEST_F(LemmaTest, FailuresWriteNothing) {
    // The dictionary answers "run"; the model fails on "Cats".
    const LemmaPlan failing = plan("edit3");
    std::vector<Document> documents{tagged({{"run", "NOUN"}}), tagged({{"Cats", "NOUN"}})};
    EXPECT_THROW(failing.process_bulk(documents), LemmaModelError);
    for (const Document& document : documents) {
        EXPECT_EQ(lemmas_of(document), std::vector<std::optional<std::string>>{"old"});
    }
    // One document alike: not even the dictionary's lemmas are written.
    const Document single = tagged({{"run", "NOUN"}, {"Cats", "NOUN"}, {"went", "VERB"}});
    EXPECT_THROW(failing.process(single), LemmaModelError);
    EXPECT_EQ(lemmas_of(single), (std::vector<std::optional<std::string>>{"old", "old", "old"}));
}

}  // namespace
}  // namespace lintara
