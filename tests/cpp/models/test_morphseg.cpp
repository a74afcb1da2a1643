// MorphSegPlan from C++: a moved plan keeps its model, and documents get the
// morphemes of their regular words. The decoding rules, loading refusals and
// the comparison with the PyTorch reference are in
// tests/python/test_morphseg.py.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lintara/interrupt.hpp"
#include "lintara/morphseg.hpp"
#include "test_mwt_lemma_support.hpp"

namespace {

using lintara::Document;
using lintara::MorphSegPlan;
using lintara::SentenceInput;
using lintara::testing::make_token;
using lintara::testing::with_words;
using Morphemes = std::vector<std::string>;
namespace fs = std::filesystem;

// The "letters" model of tests/fixtures/morphseg_bundles.py: letters are
// copied, "s" starts a morpheme, "." and "!" are deleted.
const fs::path& letters_bundle() {
    static const fs::path dir =
        lintara::testing::fixture_set("morphseg-letters", "letters", [](const fs::path& out) {
            lintara::testing::run_fixture_script("morphseg_bundles.py",
                                                 {(out / "letters").string(), "letters"});
        }) / "letters";
    return dir;
}

TEST(MorphSegPlan, MovedPlansSegment) {
    MorphSegPlan loaded(letters_bundle(), true);
    const MorphSegPlan plan = std::move(loaded);
    EXPECT_EQ(plan.bundle().processor(), "morphseg");
    EXPECT_EQ(plan.segment("Cats!"), (Morphemes{"cat", "s"}));
    EXPECT_EQ(plan.segment(""), Morphemes{});
    EXPECT_EQ(plan.segment("."), Morphemes{""});
    EXPECT_EQ(plan.segment_many({"sass", "", "Cats!"}),
              (std::vector<Morphemes>{{"", "sa", "s", "s"}, {}, {"cat", "s"}}));
    MorphSegPlan other(letters_bundle(), false);
    other = MorphSegPlan(letters_bundle(), false);
    EXPECT_EQ(other.segment("bus"), (Morphemes{"bu", "s"}));
}

// One long word reaches interruption points all along: its normalisation,
// embedding, recurrence, classifier and decoding; a stop deep inside it
// leaves the plan as it was.
TEST(MorphSegPlan, OneLongWordReachesPointsAllAlong) {
    struct Stopped {};
    const MorphSegPlan plan(letters_bundle(), false);
    std::string word;
    while (word.size() < 200'000) word += "cats";
    int points = 0;
    std::vector<std::string> whole;
    {
        const lintara::InterruptionCheck counting([&] { ++points; });
        whole = plan.segment(word);
    }
    EXPECT_GE(points, 200'000 / 1024) << points;
    for (const int stop_at : {points / 4, points / 2, points - 1}) {
        int seen = 0;
        const lintara::InterruptionCheck stopping([&] {
            if (++seen == stop_at) throw Stopped{};
        });
        EXPECT_THROW(plan.segment(word), Stopped);
    }
    EXPECT_EQ(plan.segment(word), whole);
}

TEST(MorphSegPlan, DocumentsGetTheMorphemesOfTheirRegularWords) {
    const MorphSegPlan plan(letters_bundle(), false);
    SentenceInput sentence;
    sentence.tokens.push_back(with_words(make_token("Dogs", 0), 1, {"Dogs"}));
    sentence.tokens.push_back(with_words(make_token("run.", 5), 2, {"run", "."}));
    sentence.empty_words.push_back(lintara::testing::empty_word(2, 1, "gets"));
    const Document document("Dogs run.", {sentence});
    const Document second("", {});

    const std::vector<Document> done = plan.process_bulk({document, second});
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[0].same_storage(document));
    const auto words = document.words();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words.at(0).morphemes(), (Morphemes{"dog", "s"}));
    EXPECT_EQ(words.at(1).morphemes(), Morphemes{"run"});
    EXPECT_EQ(words.at(2).morphemes(), Morphemes{""});
    EXPECT_EQ(document.sentences().at(0).empty_words().at(0).morphemes(), Morphemes{});

    // process replaces what the words held.
    words.at(1).set_morphemes({"x", "y"});
    EXPECT_TRUE(plan.process(document).same_storage(document));
    EXPECT_EQ(words.at(1).morphemes(), Morphemes{"run"});
}

}  // namespace
