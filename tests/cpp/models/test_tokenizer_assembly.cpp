/*
 * Checks how detail::assemble_document turns per-character label digits into a Document of
 * sentences, tokens and words with offsets and surrounding whitespace. One plan, loaded once per
 * suite from a generated bundle, serves every test. In these cases 0 continues a token, 1 ends it,
 * 2 ends the token and the sentence, and 3 and 4 end it as a multi-word token. Tests that change
 * lang or shorthand work on a copy of the plan's Impl, so the shared plan stays as loaded.
 */
#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <vector>

#include "lintara/sequence.hpp"
#include "tokenizer_test_support.hpp"

namespace lintara {
namespace {

using testing::TempDir;
using testing::TokenizerBundleSpec;

// One token as "text[start,end)", with "<before>" and "{after}" when not
// empty and "+" when marked as a multi-word token on token and word.
std::string describe(const Token& token) {
    // start_char and end_char are dereferenced without a check, so every assembled token must
    // carry offsets.
    std::string out = token.text() + "[" + std::to_string(*token.start_char()) + "," +
                      std::to_string(*token.end_char()) + ")";
    if (!token.spaces_before().empty()) out = "<" + token.spaces_before() + ">" + out;
    if (!token.spaces_after().empty()) out += "{" + token.spaces_after() + "}";
    // Every token here must hold exactly one word that mirrors its text, misc and offsets.
    const Word word = token.words().at(0);
    EXPECT_EQ(token.words().size(), 1u);
    EXPECT_EQ(word.text(), token.text());
    EXPECT_EQ(word.misc(), token.misc());
    EXPECT_EQ(word.start_char(), token.start_char());
    EXPECT_EQ(word.end_char(), token.end_char());
    // misc is set only on multi-word tokens, and then it must read MWT=Yes.
    if (token.misc()) {
        EXPECT_EQ(*token.misc(), "MWT=Yes");
        out += "+";
    }
    return out;
}

// Sentences joined by " | ", tokens by " ".
std::string describe(const Document& document) {
    std::string out;
    const auto sentences = document.sentences();
    for (std::uint64_t s = 0; s < sentences.size(); ++s) {
        const auto tokens = sentences.at(static_cast<std::int64_t>(s)).tokens();
        if (s) out += " | ";
        for (std::uint64_t t = 0; t < tokens.size(); ++t) {
            if (t) out += " ";
            out += describe(tokens.at(static_cast<std::int64_t>(t)));
        }
    }
    return out;
}

// Labels as digits, one string per paragraph.
Document assemble(const TokenizerPlan::Impl& impl, const std::string& text,
                  const std::vector<std::string>& labels) {
    const auto paragraphs = detail::split_paragraphs(text, impl.skip_newline);
    std::vector<std::vector<std::int64_t>> lists;
    for (const auto& digits : labels) {
        auto& list = lists.emplace_back();
        // Each label is one decimal digit, so '2' becomes 2; labels above 9 cannot be written
        // here.
        for (char digit : digits) list.push_back(digit - '0');
    }
    return detail::assemble_document(impl, Document(text), paragraphs, lists);
}

class TokenizerAssembly : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TokenizerBundleSpec spec;
        spec.language = "xx";  // the manifest's, not config lang "en"
        // Built once and shared by all tests through impl(), so no test may change it in place.
        plan_ = std::make_unique<TokenizerPlan>(
            testing::tokenizer_bundle_set("tokenizer-assembly", {spec}).front(), false);
    }
    static void TearDownTestSuite() { plan_.reset(); }
    static const TokenizerPlan::Impl& impl() { return testing::plan_impl(*plan_); }

    static std::unique_ptr<TokenizerPlan> plan_;
};

std::unique_ptr<TokenizerPlan> TokenizerAssembly::plan_;

TEST_F(TokenizerAssembly, BuildsTokensSentencesOffsetsAndSpacing) {
    struct Case {
        std::string what;
        std::string text;
        std::vector<std::string> labels;
        std::string expected;
    };
    // Trace of the first case: in 'Hi there.' with 010000012, the 1 on i ends Hi, the 1 on the
    // last e ends there, and the 2 on the period ends both token and sentence. New starts at 11
    // because 'Hi there.' and the two newlines take 11 characters, and those newlines become the
    // period's trailing space.
    const std::vector<Case> cases{
        {"two paragraphs", "Hi there.\n\nNew one", {"010000012", "0010002"},
         "Hi[0,2){ } there[3,8) .[8,9){\n\n} | New[11,14){ } one[15,18)"},
        {"leading and trailing text", "\n  Hi  yo \n", {"001002"},
         "<\n  >Hi[3,5){  } yo[7,9){ \n}"},
        {"a label on a space keeps it in the text, not the offsets", "ab c", {"0012"},
         "ab [0,2){ } c[3,4)"},
        {"a space-only token is no token and ends no sentence", "ab  c", {"0122"},
         "ab[0,2){  } c[4,5)"},
        {"multi-word tokens", "du vin", {"030004"}, "du[0,2){ }+ vin[3,6)+"},
        {"sentence ends inside a paragraph", "a b c", {"20102"},
         "a[0,1){ } | b[2,3){ } c[4,5)"},
        {"whitespace runs keep their text", "a\t\xC2\xA0 b", {"102"},
         "a[0,1){\t\xC2\xA0 } b[4,5)"},
        {"empty text", "", {}, ""},
        {"whitespace only", " \n\n \t", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Document document = assemble(impl(), c.text, c.labels);
        EXPECT_EQ(describe(document), c.expected);
        EXPECT_EQ(document.text(), c.text);
        EXPECT_EQ(document.lang(), "xx");
    }
}

TEST_F(TokenizerAssembly, OverLongTokensBecomeUnknown) {
    // There is one label per character: 1000 zeros and a 1 cover the 1001 a's, then 1000 zeros and
    // a 2 cover the space and the b's. Only the longer token becomes <UNK>, and it keeps its
    // offsets.
    const std::string text = std::string(1001, 'a') + " " + std::string(1000, 'b');
    const std::string labels = std::string(1000, '0') + "1" + std::string(1000, '0') + "2";
    EXPECT_EQ(describe(assemble(impl(), text, {labels})),
              "<UNK>[0,1001){ } " + std::string(1000, 'b') + "[1002,2002)");
}

TEST_F(TokenizerAssembly, SpacesInsideTokensAreDroppedForChineseJapaneseAndKorean) {
    // Going by these cases, zh, ja, ko, zho, jpn and kor drop the space, either alone or followed
    // by a - or _ subtag. kok, zhx, jpn2, a leading - and the empty lang keep it.
    const std::vector<std::pair<std::string, bool>> languages{
        {"zh", true},    {"ja", true},   {"ko", true},      {"zh-hans", true}, {"zh_TW", true},
        {"zho", true},   {"jpn", true},  {"kor", true},     {"zho-Hant", true}, {"kor_KR", true},
        {"kok", false},  {"jam", false}, {"koi", false},    {"z", false},      {"", false},
        {"en", false},   {"zhx", false}, {"jpn2", false},   {"ko-", true},     {"-zh", false},
    };
    for (const auto& [lang, drops] : languages) {
        SCOPED_TRACE(lang);
        TokenizerPlan::Impl changed = impl();
        changed.lang = lang;
        // The 1 on d makes 'ab cd' a single token with a space inside. Only its text loses the
        // space; its offsets stay [0,5).
        EXPECT_EQ(describe(assemble(changed, "ab cd e", {"0000102"})),
                  std::string(drops ? "abcd" : "ab cd") + "[0,5){ } e[6,7)");
    }
}

TEST_F(TokenizerAssembly, LatinShorthandEndsSentencesAtColonsAndSemicolons) {
    TokenizerPlan::Impl changed = impl();
    // Only the exact shorthand la_ittb splits here; la_ittb2 below leaves a:b whole.
    changed.shorthand = "la_ittb";
    EXPECT_EQ(describe(assemble(changed, "a:b;c d", {"0000002"})),
              "a:[0,2) | b;[2,4) | c d[4,7)");
    // Also inside a URL that the e-mail repair joined.
    const std::string url = "see http://ex.com/a:b ok";
    EXPECT_EQ(describe(assemble(changed, url, {"001" + std::string(17, '0') + "1002"})),
              "see[0,3){ } http:[4,9) | //ex.com/a:[9,20) | b[20,21){ } ok[22,24)");
    changed.shorthand = "la_ittb2";
    EXPECT_EQ(describe(assemble(changed, "a:b", {"002"})), "a:b[0,3)");
}

TEST_F(TokenizerAssembly, RefusesLabelsThatDoNotFit) {
    struct Case {
        std::string text;
        std::vector<std::string> labels;
        std::string message;
    };
    // The count check also covers labels within a paragraph: abc with only two labels fails just
    // as an extra or missing paragraph does. In 010 the final 0 leaves c in an open token.
    const std::vector<Case> cases{
        {"abc", {"010"}, "tokenizer prediction left an unfinished token"},
        {"abc", {"002", "2"}, "tokenizer paragraph and prediction counts disagree"},
        {"a\n\nb", {"2"}, "tokenizer paragraph and prediction counts disagree"},
        {"abc", {"02"}, "tokenizer paragraph and prediction counts disagree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.labels.front());
        try {
            assemble(impl(), c.text, c.labels);
            ADD_FAILURE() << "assembled";
        } catch (const TokenizerModelError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace lintara
