// Multi-word-token expansion: loading in every mode, the dictionary rules, the
// seq2seq path, and the document pass with its renumbering.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lintara/mwt.hpp"
#include "lintara/sequence.hpp"
#include "test_mwt_lemma_support.hpp"

namespace lintara {
namespace {

using testing::make_token;
using testing::with_words;

constexpr const char* kSizes = R"("vocab_size": 4, "hidden_dim": 2, "num_layers": 1)";

std::string mwt_job(const std::string& name, const std::string& config,
                    const std::string& extra = R"("expansion_dict": {}, "vocab": {"_unit2id": {}})",
                    const std::string& tensors = "[]") {
    return R"({"bundle": "<dir>/)" + name + R"(", "processor": "mwt", "assets": {"config": {)" +
           config + "}, " + extra + R"(}, "tensors": )" + tensors + "}";
}

std::string scripted_job(const std::string& name, const std::string& flags,
                         const std::string& output) {
    return R"({"bundle": "<dir>/)" + name +
           R"(", "processor": "mwt", "assets": {"config": {)" + flags +
           R"(}, "expansion_dict": {"ab": "a + b"}}, "scripted": {"units": "abc ", "output": )" +
           output + "}}";
}

class MWTTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string dict = R"("expansion_dict": {"ab": "a b", "éb": "é b", "bc": "b c",
            "x": "", "solo": "solo", "sp": "  s  p ", "zz": "   "}, "vocab": {"_unit2id": {"a": 4}})";
        const std::string dict_only = std::string(R"("dict_only": true, "ensemble_dict": false, )") + kSizes;
        const std::string model = std::string(R"("dict_only": false, "ensemble_dict": false, )") + kSizes;
        const std::string classifier = model + R"(, "force_exact_pieces": true)";
        const std::string jobs =
            "[" + mwt_job("dict", dict_only, dict) + "," +
            mwt_job("dict_exact", dict_only + R"(, "force_exact_pieces": true)", dict) + "," +
            mwt_job("engine_no_tensors", model) + "," +
            mwt_job("classifier_no_tensors", classifier) + "," +
            mwt_job("classifier_f16", classifier, R"("expansion_dict": {}, "vocab": {"_unit2id": {}})",
                    R"([{"name": "unused", "dtype": "float16", "shape": [2]}])") + "," +
            mwt_job("missing_flag", R"("ensemble_dict": false, )" + std::string(kSizes)) + "," +
            mwt_job("string_flag", R"("dict_only": "true", "ensemble_dict": false, )" + std::string(kSizes)) + "," +
            mwt_job("bad_entry", dict_only, R"("expansion_dict": {"a": 1}, "vocab": {"_unit2id": {}})") + "," +
            mwt_job("bad_unit", dict_only, R"("expansion_dict": {}, "vocab": {"_unit2id": {"a": "4"}})") + "," +
            mwt_job("no_vocab", dict_only, R"("expansion_dict": {})") + "," +
            R"({"bundle": "<dir>/lemma_kind", "processor": "lemma", "assets": {}},)" +
            scripted_job("engine_clean", R"("dict_only": false, "ensemble_dict": true)",
                         R"(["a", "<PAD>", "b", " ", "c"])") + "," +
            scripted_job("engine_no_space", R"("dict_only": false, "ensemble_dict": false)",
                         R"(["a", "b", "c"])") + "," +
            scripted_job("engine_specials", R"("dict_only": false, "ensemble_dict": false)",
                         R"(["<PAD>", "<UNK>"])") + "," +
            scripted_job("engine_trailing", R"("dict_only": false, "ensemble_dict": false)",
                         R"(["a", "b", "c", " "])") +
            "]";
        dir_ = testing::lemma_seq2seq_bundles("mwt", jobs);
    }
    static std::filesystem::path bundle(const char* name) { return dir_ / name; }

    static std::filesystem::path dir_;
};

std::filesystem::path MWTTest::dir_;

TEST_F(MWTTest, DictionaryRules) {
    const MWTPlan plan(bundle("dict"), false);
    const struct {
        const char* token;
        const char* expansion;
    } cases[] = {
        {"ab", "a b"},       // exact
        {"AB", "A B"},       // upper case: the whole value upper-cased
        {"Ab", "A b"},       // title case: only the first code point
        {"ÉB", "É B"},       // upper case beyond ASCII
        {"Éb", "É b"},       // title case beyond ASCII
        {"aB", "aB"},        // no rule: dictionary-only gives the token back
        {"ABc", "ABc"},
        {"x", ""},           // an exact hit is returned even when empty
        {"X", ""},           // through the upper-case rule
        {"solo", "solo"},    // or without a space
        {"unknown", "unknown"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(plan.expand(c.token), c.expansion) << c.token;
}

TEST_F(MWTTest, LoadingInEveryModeAndItsRefusals) {
    // Dictionary-only needs no tensors, also with the classifier flag set.
    EXPECT_EQ(MWTPlan(bundle("dict_exact"), false).expand("Bc"), "B c");
    EXPECT_EQ(MWTPlan(bundle("dict"), false).bundle().processor(), "mwt");

    const struct {
        const char* bundle;
        const char* message;
    } refusals[] = {
        {"classifier_no_tensors", "missing MWT tensor: 'embedding.weight'"},
        {"classifier_f16", "MWT tensor dtype is unsupported: float16"},
        {"missing_flag", "missing JSON key 'dict_only' at assets.config"},
        {"string_flag", "expected JSON boolean"},
        {"bad_entry", "expected JSON string at assets.expansion_dict"},
        {"bad_unit", "expected JSON integer at assets.vocab._unit2id"},
        {"no_vocab", "missing JSON key 'vocab' at assets"},
        {"lemma_kind", "expected an MWT bundle, got 'lemma'"},
    };
    for (const auto& r : refusals) {
        try {
            MWTPlan plan(bundle(r.bundle), false);
            ADD_FAILURE() << r.bundle << " loaded";
        } catch (const MWTModelError& error) {
            EXPECT_STREQ(error.what(), r.message) << r.bundle;
        }
    }
    // Without the dictionary-only flag the seq2seq engine loads the bundle
    // and refuses it with its own error.
    EXPECT_THROW(MWTPlan(bundle("engine_no_tensors"), false), Seq2SeqModelError);
}

TEST_F(MWTTest, Seq2SeqOutputIsCleanedAndNeedsASpace) {
    const struct {
        const char* bundle;
        const char* token;
        const char* expansion;
    } cases[] = {
        {"engine_clean", "abc", "ab c"},         // "a<PAD>b c" without its special symbol
        {"engine_clean", "ab", "a + b"},         // the dictionary in front of the model
        {"engine_clean", "Ab", "A + b"},
        {"engine_no_space", "abc", "abc"},       // "abc": no space, the token comes back
        {"engine_no_space", "ab", "ab"},         // no dictionary in front
        {"engine_specials", "cab", "cab"},       // nothing but special symbols
        {"engine_trailing", "xyz", "abc "},      // accepted as it is, trailing space kept
    };
    for (const auto& c : cases) {
        const MWTPlan plan(bundle(c.bundle), false);
        EXPECT_EQ(plan.expand(c.token), c.expansion) << c.bundle << " " << c.token;
    }
}

// The records of one document "a bc d" as a tokenizer leaves it, with 'bc'
// marked, and syntax on every word.
Document worked_example() {
    SentenceInput sentence;
    sentence.tokens.push_back(with_words(make_token("a", 0), 1, {"a"}));
    sentence.tokens.push_back(with_words(make_token("bc", 2, "MWT=Yes"), 2, {"bc"}));
    sentence.tokens.push_back(with_words(make_token("d", 5), 3, {"d"}));
    for (TokenInput& token : sentence.tokens) {
        token.words[0].head = 0;
        token.words[0].deprel = "root";
        token.words[0].deps = "0:root";
        token.words[0].upos = "X";
    }
    sentence.sent_id = "s1";
    sentence.comments = {"# note"};
    return Document("a bc d", {sentence});
}

TEST_F(MWTTest, WorkedExampleRebuildsTheSameStorage) {
    const MWTPlan plan(bundle("dict"), false);
    Document document = worked_example();
    document.set_lang("xx");
    const Token before = document.tokens().at(1);
    const Document result = plan.process(document);
    EXPECT_TRUE(result.same_storage(document));
    EXPECT_EQ(document.lang(), "xx");

    // Handles taken before the pass see the new content.
    EXPECT_EQ(before.id_range(), std::make_pair(2, 3));
    EXPECT_EQ(before.misc(), std::nullopt);
    ASSERT_EQ(before.words().size(), 2u);
    EXPECT_EQ(before.words().at(0).text(), "b");
    EXPECT_EQ(before.words().at(1).text(), "c");
    EXPECT_EQ(before.words().at(0).start_char(), std::nullopt);

    const WordSequence words = document.words();
    ASSERT_EQ(words.size(), 4u);
    const char* texts[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
        const Word word = words.at(i);
        EXPECT_EQ(word.id(), i + 1);
        EXPECT_EQ(word.text(), texts[i]);
        EXPECT_EQ(word.head(), std::nullopt);
        EXPECT_EQ(word.deprel(), std::nullopt);
        EXPECT_EQ(word.deps(), std::nullopt);
        EXPECT_EQ(word.upos(), i == 0 || i == 3 ? std::optional<std::string>("X") : std::nullopt);
    }
    EXPECT_EQ(document.tokens().at(0).id_range(), std::make_pair(1, 1));
    EXPECT_EQ(document.tokens().at(2).id_range(), std::make_pair(4, 4));
    EXPECT_EQ(words.at(3).start_char(), 5);
    const Sentence sentence = document.sentences().at(0);
    EXPECT_EQ(sentence.sent_id(), "s1");
    EXPECT_EQ(sentence.comments(), std::vector<std::string>{"# note"});
    EXPECT_EQ(sentence.text(), "a bc d");
}

TEST_F(MWTTest, MiscMarkIsExactAndRemoved) {
    const MWTPlan plan(bundle("dict"), false);
    const struct {
        const char* misc;
        bool marked;
        std::optional<std::string> after;
    } cases[] = {
        {"SpaceAfter=No|MWT=Yes", true, "SpaceAfter=No"},
        {"MWT=Yes", true, std::nullopt},
        {"|MWT=Yes||A=B|MWT=Yes", true, "A=B"},
        {"MWT=yes", false, "MWT=yes"},
        {"XMWT=Yes", false, "XMWT=Yes"},
        {"MWT=Yes ", false, "MWT=Yes "},
    };
    for (const auto& c : cases) {
        SentenceInput sentence;
        sentence.tokens.push_back(with_words(make_token("ab", 0, c.misc), 1, {"ab"}));
        Document document("ab", {sentence});
        plan.process(document);
        const Token token = document.tokens().at(0);
        EXPECT_EQ(token.misc(), c.after) << c.misc;
        EXPECT_EQ(token.words().size(), c.marked ? 2u : 1u) << c.misc;
    }
}

TEST_F(MWTTest, ExpansionsWithoutTwoWordsKeepTheToken) {
    const MWTPlan plan(bundle("dict"), false);
    SentenceInput sentence;
    // "solo" has no space, "x" expands to nothing, "zz" to spaces only, "sp"
    // has doubled, leading and trailing spaces.
    sentence.tokens.push_back(with_words(make_token("solo", 0, "MWT=Yes"), 1, {"solo"}));
    sentence.tokens.push_back(with_words(make_token("x", 5, "MWT=Yes"), 2, {"x"}));
    sentence.tokens.push_back(with_words(make_token("zz", 7, "MWT=Yes"), 3, {"zz"}));
    sentence.tokens.push_back(with_words(make_token("sp", 10, "MWT=Yes"), 4, {"sp"}));
    Document document("solo x zz sp", {sentence});
    plan.process(document);
    const WordSequence words = document.words();
    ASSERT_EQ(words.size(), 5u);
    const char* texts[] = {"solo", "x", "zz", "s", "p"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(words.at(i).text(), texts[i]);
        EXPECT_EQ(words.at(i).id(), i + 1);
    }
    EXPECT_EQ(words.at(1).start_char(), 5);
    EXPECT_EQ(words.at(1).end_char(), 6);
    EXPECT_EQ(words.at(3).start_char(), std::nullopt);
    EXPECT_EQ(document.tokens().at(3).id_range(), std::make_pair(4, 5));
}

TEST_F(MWTTest, UnmarkedTokensGetWordsNumberedConsecutively) {
    const MWTPlan plan(bundle("dict"), false);
    SentenceInput sentence;
    // A token without words gets one; a token that already holds two words
    // gets two consecutive ids and moves the numbering on by two.
    TokenInput bare = make_token("ab", 0);
    bare.id_start = bare.id_end = 1;
    sentence.tokens.push_back(bare);
    TokenInput pair = with_words(make_token("cd", 3), 2, {"c", "d"});
    pair.words[1].id = 2;  // both words under one id
    pair.words[0].lemma = "see";
    sentence.tokens.push_back(pair);
    sentence.tokens.push_back(with_words(make_token("e", 6), 3, {"e"}));
    Document document("ab cd e", {sentence});
    plan.process(document);

    const WordSequence words = document.words();
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words.at(0).text(), "ab");
    EXPECT_EQ(words.at(0).start_char(), 0);
    EXPECT_EQ(words.at(0).end_char(), 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(words.at(i).id(), i + 1);
    EXPECT_EQ(words.at(1).lemma(), "see");
    EXPECT_EQ(document.tokens().at(1).id_range(), std::make_pair(2, 3));
    EXPECT_EQ(document.tokens().at(2).id_range(), std::make_pair(4, 4));
}

// Two sentences: the first expands a token, the second holds a manually
// expanded token whose words point at each other and at a neighbour, and an
// empty word after it.
TEST_F(MWTTest, ManualExpansionsAndEmptyWordsAreRenumberedPerSentence) {
    const MWTPlan plan(bundle("dict"), false);
    SentenceInput first;
    first.tokens.push_back(with_words(make_token("ab", 0, "MWT=Yes"), 1, {"ab"}));
    first.tokens.push_back(with_words(make_token("bc", 3, "MWT=Yes"), 2, {"bc"}));

    SentenceInput second;
    // Stored ids 5..8 as left by an earlier, shifted numbering.
    second.tokens.push_back(with_words(make_token("q", 6), 5, {"q"}));
    TokenInput manual = with_words(make_token("rs", 8), 6, {"r", "s"});
    manual.manual_expansion = true;
    manual.words[0].head = 7;
    manual.words[0].deprel = "dep";
    manual.words[0].deps = "7:dep|8.1:ref";
    manual.words[1].head = 5;
    manual.words[1].deprel = "obj";
    manual.words[1].deps = "5:obj";
    second.tokens.push_back(manual);
    TokenInput dangling = with_words(make_token("t", 11), 8, {"t"});
    dangling.manual_expansion = true;
    dangling.words[0].head = 42;  // names no word of the sentence
    dangling.words[0].deprel = "dep";
    dangling.words[0].deps = "42:dep";
    second.tokens.push_back(dangling);
    WordInput empty = testing::word(7, "E");
    empty.empty_index = 1;
    empty.deps = "5:orphan";
    second.empty_words.push_back(empty);
    WordInput late = testing::word(8, "F");
    late.empty_index = 1;
    second.empty_words.push_back(late);

    Document document("ab bc q rs t", {first, second});
    plan.process(document);

    const Sentence s1 = document.sentences().at(1);
    const WordSequence words = s1.words();
    ASSERT_EQ(words.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(words.at(i).id(), i + 1);
    EXPECT_EQ(s1.tokens().at(1).id_range(), std::make_pair(2, 3));
    EXPECT_EQ(s1.tokens().at(1).manual_expansion(), std::nullopt);
    // r -> s and s -> q keep their relations under the new ids.
    EXPECT_EQ(words.at(1).head(), 3);
    EXPECT_EQ(words.at(1).deprel(), "dep");
    EXPECT_EQ(words.at(1).deps(), "3:dep|4.1:ref");
    EXPECT_EQ(words.at(2).head(), 1);
    EXPECT_EQ(words.at(2).deprel(), "obj");
    EXPECT_EQ(words.at(2).deps(), "1:obj");
    // A head that names no word cannot be renumbered and is dropped.
    EXPECT_EQ(words.at(3).head(), std::nullopt);
    EXPECT_EQ(words.at(3).deprel(), std::nullopt);
    EXPECT_EQ(words.at(3).deps(), std::nullopt);
    // The empty words follow the words they followed before.
    const WordSequence empties = s1.empty_words();
    ASSERT_EQ(empties.size(), 2u);
    EXPECT_EQ(empties.at(0).id(), 3);
    EXPECT_EQ(empties.at(0).empty_index(), 1);
    EXPECT_EQ(empties.at(0).deps(), "1:orphan");
    EXPECT_EQ(empties.at(1).id(), 4);
    // The first sentence is numbered from 1 too.
    EXPECT_EQ(document.sentences().at(0).words().size(), 4u);
    EXPECT_EQ(document.sentences().at(0).words().at(3).id(), 4);
}

TEST_F(MWTTest, EmptyWordsFollowExpandedTokensAndGeneratedOnesAreDropped) {
    const MWTPlan plan(bundle("dict"), false);
    SentenceInput sentence;
    sentence.tokens.push_back(with_words(make_token("ab", 0, "MWT=Yes"), 1, {"ab"}));
    sentence.tokens.push_back(with_words(make_token("c", 3), 2, {"c"}));
    for (int id : {0, 1, 2}) {
        WordInput empty = testing::word(id, "E" + std::to_string(id));
        empty.empty_index = 1;
        empty.lemma = "kept";
        sentence.empty_words.push_back(empty);
    }
    Document document("ab c", {sentence});
    // An empty word added after building, as coreference adds them.
    WordInput generated = testing::word(2, "Z");
    generated.empty_index = 2;
    document.storage()->add_empty_word(0, generated);

    plan.process(document);
    const WordSequence empties = document.sentences().at(0).empty_words();
    ASSERT_EQ(empties.size(), 3u);
    const int ids[] = {0, 2, 3};  // before 1, after the expanded token, after 'c'
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(empties.at(i).id(), ids[i]);
        EXPECT_EQ(empties.at(i).lemma(), "kept");
    }
    // Nothing was left in the generated band to be removed again.
    EXPECT_EQ(document.storage()->word_text.size(), document.storage()->input_word_rows);
}

TEST_F(MWTTest, AFailingExpansionLeavesTheDocumentUntouched) {
    const MWTPlan plan(bundle("dict"), false);
    SentenceInput sentence;
    sentence.tokens.push_back(with_words(make_token("ab", 0, "MWT=Yes"), 1, {"ab"}));
    sentence.tokens.push_back(with_words(make_token("\xff", 3, "MWT=Yes"), 2, {"x"}));
    Document document("ab x", {sentence});
    EXPECT_THROW(plan.process(document), std::invalid_argument);
    ASSERT_EQ(document.words().size(), 2u);
    EXPECT_EQ(document.words().at(0).text(), "ab");
    EXPECT_EQ(document.tokens().at(0).misc(), "MWT=Yes");
}

}  // namespace
}  // namespace lintara
