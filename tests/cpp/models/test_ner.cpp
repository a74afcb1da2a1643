// The NER tagger: Viterbi against brute force (ties by hand), the BIOES repair
// table, the lookup ids, emissions and tags against the PyTorch formulation
// (tests/fixtures/ner_reference.py) for every model variant, one sentence at
// a time and all together, and documents. Loading refusals, the tag-column
// reader and pipelines are in tests/python/test_ner.py.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/taggers/ner_impl.hpp"
#include "runtime/tensors.hpp"
#include "tests/cpp/models/test_mwt_lemma_support.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace {

using lintara::Document;
using lintara::NERPlan;
using lintara::repair_bioes;
using lintara::viterbi_decode;
using lintara::detail::JsonValue;
using lintara::detail::PlanAccess;
using Path = std::vector<std::int64_t>;
using Tags = std::vector<std::string>;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Viterbi

// The path's score summed as the decoder sums it: ((s + transition) + emission).
float path_score(const std::vector<float>& emissions, const std::vector<float>& transitions,
                 std::int64_t tags, const Path& path) {
    // The score starts at the first token's emission with no transition into it, and adds terms in
    // the same order as the decoder. That order matters because the test compares floats exactly.
    // Emissions are read row-major as [token][tag] and transitions as [previous][next].
    float score = emissions[static_cast<std::size_t>(path[0])];
    for (std::size_t i = 1; i < path.size(); ++i) {
        score = score + transitions[static_cast<std::size_t>(path[i - 1] * tags + path[i])];
        score = score + emissions[i * static_cast<std::size_t>(tags) + static_cast<std::size_t>(path[i])];
    }
    return score;
}

// Every one of the tags^n paths is enumerated, at most 6^6 = 46656, and the decoded path must
// reach the best score exactly. The test compares scores rather than paths, so a tie between
// different best paths cannot fail it.
TEST(NERViterbi, EqualsBruteForceOnEveryPath) {
    // A fixed seed makes every trial reproducible, so a failure message's tags, length and trial
    // identify the same inputs on each run.
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::int64_t tags : {1, 2, 3, 6}) {
        for (std::int64_t n : {1, 2, 3, 6}) {
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<float> emissions(static_cast<std::size_t>(n * tags));
                std::vector<float> transitions(static_cast<std::size_t>(tags * tags));
                for (float& value : emissions) value = normal(random);
                for (float& value : transitions) value = normal(random);
                // Starting at negative infinity lets the first enumerated path always replace it.
                float best = -std::numeric_limits<float>::infinity();
                Path path(static_cast<std::size_t>(n), 0);
                while (true) {
                    best = std::max(best, path_score(emissions, transitions, tags, path));
                    // This works like an odometer with position 0 as the lowest digit: a digit
                    // that reaches tags wraps to 0 and carries. For tags 2 and length 2 the order
                    // is [0,0], [1,0], [0,1], [1,1], then a carry past the end stops the loop.
                    std::size_t i = 0;
                    while (i < path.size() && ++path[i] == tags) path[i++] = 0;
                    if (i == path.size()) break;
                }
                // One tag per token is required before the score check, since path_score indexes
                // emissions by position.
                const Path decoded = viterbi_decode(emissions, transitions, tags);
                ASSERT_EQ(decoded.size(), static_cast<std::size_t>(n));
                EXPECT_EQ(path_score(emissions, transitions, tags, decoded), best)
                    << "tags " << tags << " length " << n << " trial " << trial;
            }
        }
    }
}

// Each case fixes one rule by hand. With one token and emissions {0,3,3,1}, tags 1 and 2 tie at 3,
// and the lower tag 1 wins.
TEST(NERViterbi, TiesKeepTheLowestTagAndTransitionsReadPreviousThenNext) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> emissions;
        std::vector<float> transitions;
        std::int64_t tags;
        Path expected;
    };
    // This is an 8 by 8 transition table with only index 5*8+6 set. With zero emissions, the
    // single rewarded path is 5 then 6 only if rows are the previous tag and columns the next tag.
    std::vector<float> reward_5_to_6(64, 0.0f);
    reward_5_to_6[5 * 8 + 6] = 1.0f;
    const Case cases[] = {
        {"one token, tie", {0, 3, 3, 1}, std::vector<float>(16, 0.0f), 4, {1}},
        {"all equal", std::vector<float>(9, 0.0f), std::vector<float>(9, 0.0f), 3, {0, 0, 0}},
        {"[previous][next]", std::vector<float>(16, 0.0f), reward_5_to_6, 8, {5, 6}},
        // Tags 1 and 2 reach tag 0 with equal scores: the lower one is kept;
        // the final scores of tags 0 and 1 tie: tag 0 is kept.
        {"step tie", {0, 1, 1, 2, 2, 0}, std::vector<float>(9, 0.0f), 3, {1, 0}},
        // A NaN candidate never replaces a number.
        {"NaN", {0, nan, -1, 0, 0, 0}, std::vector<float>(9, 0.0f), 3, {0, 0}},
    };
    // The case name is streamed so a failure shows which rule broke.
    for (const Case& c : cases) {
        EXPECT_EQ(viterbi_decode(c.emissions, c.transitions, c.tags), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------
// BIOES repair

TEST(NERRepair, MakesWellFormedBioes) {
    // Each pair is an input and the tags expected after repair_bioes rewrites the input in place.
    // A span start or end with no matching partner becomes S-, and a lone I- run becomes B-
    // through E-.
    const std::pair<Tags, Tags> cases[] = {
        {{"I-X"}, {"S-X"}},
        {{"B-X"}, {"S-X"}},
        {{"E-X"}, {"S-X"}},
        {{"O", "I-X", "I-X", "O"}, {"O", "B-X", "E-X", "O"}},
        {{"B-X", "I-X"}, {"B-X", "E-X"}},
        {{"I-X", "E-X"}, {"B-X", "E-X"}},
        {{"I-X", "I-Y"}, {"S-X", "S-Y"}},
        {{"B-X", "E-Y"}, {"S-X", "S-Y"}},
        {{"B-X", "B-X"}, {"S-X", "S-X"}},
        {{"B-X", "I-X", "E-X"}, {"B-X", "I-X", "E-X"}},
        {{"S-X"}, {"S-X"}},
        {{"O"}, {"O"}},
        // The left neighbour is read as already repaired.
        {{"I-X", "I-X", "I-X"}, {"B-X", "I-X", "E-X"}},
        {{"B-X", "E-X", "E-X"}, {"B-X", "E-X", "S-X"}},
        {{"B-X", "B-X", "E-X"}, {"S-X", "B-X", "E-X"}},
        // Short names and other prefixes are opaque; an empty type is a type.
        {{"I", "", "X-Y", "I-"}, {"I", "", "X-Y", "S-"}},
        {{}, {}},
    };
    // The input is copied because repair_bioes mutates its argument, and the untouched input is
    // printed on failure.
    for (const auto& [input, expected] : cases) {
        Tags tags = input;
        repair_bioes(tags);
        EXPECT_EQ(tags, expected) << ::testing::PrintToString(input);
    }
}

// ---------------------------------------------------------------------------
// The reference models

// The bundles of tests/fixtures/ner_bundles.py "reference", with the small
// transformer's package, made once per build.
const fs::path& reference_dir() {
    // The function-local static runs the generating script at most once per process. Every caller
    // then gets the "reference" subdirectory of the fixture set.
    static const fs::path dir =
        lintara::testing::fixture_set("ner-reference", "reference", [](const fs::path& out) {
            lintara::testing::run_fixture_script(
                "ner_bundles.py", {out.string(), "reference", "--transformer",
                                   lintara::testing::transformer_package("small").string()});
        }) /
        "reference";
    return dir;
}

// One model variant from the assets JSON. Entry i of tags and emissions holds the expected output
// for sentences[i].
struct Variant {
    std::string name;
    std::vector<Tags> sentences;
    std::vector<Tags> tags;
    std::vector<at::Tensor> emissions;
};

// JSON strings are copied out in array order; each element must be a string.
Tags strings_of(const JsonValue& list) {
    Tags out;
    for (const JsonValue& value : list.as_array()) out.push_back(value.as_string());
    return out;
}

// Variants are read once from the "expected" bundle's assets. Each object member is one variant,
// and the expected emission tensor for sentence i is stored under "<name>.<i>".
const std::vector<Variant>& variants() {
    static const std::vector<Variant> all = [] {
        const auto bundle = std::make_shared<lintara::ModelBundle>(reference_dir() / "expected", false);
        const JsonValue assets = lintara::detail::parse_json(bundle->assets_json());
        std::vector<Variant> out;
        for (const auto& [name, variant] : assets.as_object()) {
            Variant v{name, {}, {}, {}};
            for (const JsonValue& sentence : variant.at("sentences").as_array()) {
                v.sentences.push_back(strings_of(sentence));
            }
            for (const JsonValue& tags : variant.at("tags").as_array()) v.tags.push_back(strings_of(tags));
            for (std::size_t i = 0; i < v.sentences.size(); ++i) {
                // A copy: the views die with the bundle.
                v.emissions.push_back(lintara::bundle_tensor_view(lintara::kNERFamily, *bundle,
                                                                  name + "." + std::to_string(i))
                                          .clone());
            }
            out.push_back(std::move(v));
        }
        return out;
    }();
    return all;
}

// Sizes are asserted first so that subtraction cannot broadcast mismatched shapes. Both sides are
// widened to double before subtracting, so the largest absolute elementwise difference is not
// rounded again. The tolerance is 2e-5.
void expect_close(const at::Tensor& got, const at::Tensor& want, const std::string& where) {
    ASSERT_EQ(got.sizes(), want.sizes()) << where;
    const double difference = (got.to(at::kDouble) - want.to(at::kDouble)).abs().max().item<double>();
    EXPECT_LE(difference, 2e-5) << where;
}

// Each sentence's emissions must match the reference when encoded alone and when batched with the
// others. Both plan.tag and tag_many must give the reference tags.
TEST(NERReference, EmissionsAndTagsEqualTheReferenceAloneAndTogether) {
    ASSERT_EQ(variants().size(), 6u);  // cased, char, charlm, charlm_cased, float64, transformer
    for (const Variant& variant : variants()) {
        SCOPED_TRACE(variant.name);
        const NERPlan plan(reference_dir() / variant.name, true);
        const auto& impl = PlanAccess::impl(plan);
        // InferenceMode turns off autograd recording for the rest of the scope while the tensors
        // are computed.
        c10::InferenceMode guard;
        const std::vector<at::Tensor> together = impl.emissions(variant.sentences);
        ASSERT_EQ(together.size(), variant.sentences.size());
        for (std::size_t i = 0; i < variant.sentences.size(); ++i) {
            const std::string where = variant.name + " sentence " + std::to_string(i);
            // A batch of one sentence returns a one-element vector, so front() is that sentence's
            // emissions.
            expect_close(impl.emissions({variant.sentences[i]}).front(), variant.emissions[i], where);
            expect_close(together[i], variant.emissions[i], where);
            EXPECT_EQ(plan.tag(variant.sentences[i]), variant.tags[i]) << where;
        }
        EXPECT_EQ(impl.tag_many(variant.sentences), variant.tags);
    }
}

TEST(NERReference, LookupIds) {
    // "char" lower-cases both lookups; "cased" keeps case for the delta table
    // and lower-cases the pretrained one through its vocabulary's flag.
    const NERPlan lowered(reference_dir() / "char", false);
    // The expected ids for both plans come from the "char" plan's vocabularies. The cases
    // therefore assume the two bundles give these units the same ids, and the last check pins
    // "New" at 7.
    const NERPlan cased(reference_dir() / "cased", false);
    const auto& model = PlanAccess::impl(lowered);
    const auto id = [&](const lintara::UnitIds& vocab, const std::string& unit) { return vocab.at(unit); };
    struct Case {
        const NERPlan* plan;
        std::string token;
        std::int64_t word;
        std::int64_t delta;
    };
    const Case cases[] = {
        {&lowered, "The", id(model.word_vocab, "the"), id(model.delta_vocab, "the")},
        // Known to the pretrained table only: delta row 0.
        {&lowered, "Paris", id(model.word_vocab, "paris"), 0},
        // Known to neither: rows 1 and 1.
        {&lowered, "xyzzy", 1, 1},
        // Known to the delta table only.
        {&lowered, "Zebra", 1, id(model.delta_vocab, "zebra")},
        // A space is U+00A0 for the pretrained table only.
        {&lowered, "New York", id(model.word_vocab, "new\u00a0york"), id(model.delta_vocab, "new york")},
        {&cased, "The", id(model.word_vocab, "the"), 0},
        {&cased, "New", 1, id(model.delta_vocab, "New")},
        {&cased, "new", 1, 1},
        // Delta id 1 ("<UNK>" itself) reads as absent.
        {&cased, "<UNK>", id(model.word_vocab, "<unk>"), 0},
    };
    // Each token is looked up through its own case's plan, so the same token can give different
    // ids under "char" and "cased".
    for (const Case& c : cases) {
        const auto ids = PlanAccess::impl(*c.plan).lookup(c.token);
        EXPECT_EQ(ids.word, c.word) << c.token;
        EXPECT_EQ(ids.delta, c.delta) << c.token;
    }
    EXPECT_EQ(id(model.delta_vocab, "New"), 7);
}

// The "char" plan refuses an empty token with a fixed message, while "charlm" tags it. A lone 0xff
// byte is not valid UTF-8 and raises invalid_argument.
TEST(NERPlan, EmptyTokensAndSentences) {
    const NERPlan characters(reference_dir() / "char", false);
    const NERPlan charlm(reference_dir() / "charlm", false);
    EXPECT_EQ(characters.tag({}), Tags{});
    // A try block is used instead of EXPECT_THROW so the exact message can be checked as well as
    // the type.
    try {
        characters.tag({"a", ""});
        ADD_FAILURE() << "nothing was thrown";
    } catch (const lintara::NERModelError& error) {
        EXPECT_STREQ(error.what(), "NER cannot encode an empty token");
    }
    EXPECT_EQ(charlm.tag({"a", ""}).size(), 2u);
    EXPECT_THROW(characters.tag({"\xff"}), std::invalid_argument);
    // Empty sentences among others give no tags.
    const auto tags = PlanAccess::impl(characters).tag_many({{}, {"John"}, {}});
    EXPECT_EQ(tags, (std::vector<Tags>{{}, characters.tag({"John"}), {}}));
}

// ---------------------------------------------------------------------------
// Documents

Document two_sentences() {
    using lintara::testing::make_token;
    using lintara::testing::with_words;
    // "New York" is one token containing a space, which exercises the non-breaking-space mapping
    // of the pretrained lookup.
    const std::vector<Tags> texts = {{"John", "saw", "Mary", "in", "Paris"}, {"New York", "is"}};
    std::vector<lintara::SentenceInput> sentences(texts.size());
    std::string text;
    // All sentences share one text with single spaces between tokens, so the start offsets are 0,
    // 5, 9, 14, 17, 23 and 32. Word ids restart at 1 in each sentence.
    for (std::size_t s = 0; s < texts.size(); ++s) {
        std::int32_t id = 1;
        for (const std::string& token : texts[s]) {
            if (!text.empty()) text += ' ';
            const auto start = static_cast<std::int32_t>(text.size());
            text += token;
            sentences[s].tokens.push_back(with_words(make_token(token, start), id++, {token}));
        }
    }
    return Document(text, std::move(sentences));
}

// The entity spans of tags that are well-formed BIOES.
std::vector<std::pair<std::string, std::string>> spans_of(const std::vector<Tags>& sentences,
                                                          const std::vector<Tags>& texts) {
    // The tags must be well-formed BIOES, and texts[s][i] must parallel the tags. B- and S- begin
    // a new text, I- and E- append with a space, and E- or S- closes the span with the type after
    // the two-character prefix. For example, B-LOC "New" then E-LOC "York" gives ("LOC", "New
    // York").
    std::vector<std::pair<std::string, std::string>> spans;
    for (std::size_t s = 0; s < sentences.size(); ++s) {
        std::string text;
        for (std::size_t i = 0; i < sentences[s].size(); ++i) {
            const std::string& tag = sentences[s][i];
            if (tag == "O") continue;
            text += (tag[0] == 'B' || tag[0] == 'S' ? "" : " ") + texts[s][i];
            if (tag[0] == 'E' || tag[0] == 'S') {
                spans.emplace_back(tag.substr(2), text);
                text.clear();
            }
        }
    }
    return spans;
}

TEST(NERPlan, ProcessSetsTagsAndRebuildsEntities) {
    for (const char* name : {"cased", "charlm"}) {
        SCOPED_TRACE(name);
        // The expected tags come from plan.tag on the same token texts, so process must agree with
        // tagging sentence by sentence.
        const NERPlan plan(reference_dir() / name, false);
        const Document document = two_sentences();
        const std::vector<Tags> texts = {{"John", "saw", "Mary", "in", "Paris"}, {"New York", "is"}};
        const std::vector<Tags> expected = {plan.tag(texts[0]), plan.tag(texts[1])};

        const Document done = plan.process(document);
        // process writes into the storage it was given. The checks below therefore read the
        // original document, not the returned one.
        EXPECT_TRUE(done.same_storage(document));
        const auto sentences = document.sentences();
        for (std::size_t s = 0; s < 2; ++s) {
            const auto tokens = sentences.at(static_cast<std::int64_t>(s)).tokens();
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                const lintara::Token token = tokens.at(static_cast<std::int64_t>(i));
                EXPECT_EQ(token.ner(), expected[s][i]);
                // multi_ner holds exactly the one tag that ner holds.
                EXPECT_EQ(token.multi_ner(), Tags{expected[s][i]});
            }
        }
        std::vector<std::pair<std::string, std::string>> spans;
        const auto ents = document.ents();
        for (std::size_t i = 0; i < ents.size(); ++i) {
            const auto span = ents.at(static_cast<std::int64_t>(i));
            spans.emplace_back(span.type(), span.text());
        }
        EXPECT_EQ(spans, spans_of(expected, texts));
        // A non-empty span list keeps the comparison above from passing vacuously when the model
        // finds no entity.
        EXPECT_FALSE(spans.empty());
    }
    // A document without sentences comes back as it was.
    const NERPlan plan(reference_dir() / "char", false);
    // A document built from text alone has no sentences to tag.
    const Document empty("no sentences");
    EXPECT_TRUE(plan.process(empty).same_storage(empty));
    EXPECT_EQ(empty.ents().size(), 0u);
}

TEST(NERPlan, AFailingSentenceLeavesTagsAndEntitiesAsTheyWere) {
    const NERPlan plan(reference_dir() / "cased", false);
    // The setup gives the document one known entity, "John", so any rebuild or partial write
    // during the failed call would show up.
    Document document = two_sentences();
    const auto sentences = document.sentences();
    lintara::Token first = sentences.at(0).tokens().at(0);
    first.set_ner("S-PER");
    first.set_multi_ner({"S-PER"});
    document.rebuild_entities();
    ASSERT_EQ(document.ents().size(), 1u);
    // Invalid UTF-8 in the second sentence fails its lookup.
    sentences.at(1).tokens().at(1).set_text("\xff");

    // After the throw, the first sentence is still untouched even though it was valid. Token 0
    // keeps S-PER and token 1 stays unset, so no sentence's tags are written before every sentence
    // has been tagged.
    EXPECT_THROW(plan.process(document), std::invalid_argument);
    EXPECT_EQ(first.ner(), "S-PER");
    EXPECT_EQ(sentences.at(0).tokens().at(1).ner(), std::nullopt);
    EXPECT_EQ(sentences.at(0).tokens().at(1).multi_ner(), Tags{});
    // The entity list is still the one built before the call.
    ASSERT_EQ(document.ents().size(), 1u);
    EXPECT_EQ(document.ents().at(0).text(), "John");
}

TEST(NERPlan, MovedPlansTag) {
    NERPlan loaded(reference_dir() / "char", false);
    const Tags expected = loaded.tag({"John", "saw", "Mary"});
    // Move construction must keep a working model, and the moved plan must still report its
    // bundle's processor as "ner".
    const NERPlan moved = std::move(loaded);
    EXPECT_EQ(moved.tag({"John", "saw", "Mary"}), expected);
    EXPECT_EQ(moved.bundle().processor(), "ner");
    NERPlan other(reference_dir() / "cased", false);
    // Move assignment over a plan already loaded from "cased" must leave the "char" model in
    // place, so the tags equal the earlier ones.
    other = NERPlan(reference_dir() / "char", false);
    EXPECT_EQ(other.tag({"John", "saw", "Mary"}), expected);
}

}  // namespace
