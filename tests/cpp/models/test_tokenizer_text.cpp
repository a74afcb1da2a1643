/*
 * Tests the text side of the tokenizer without running the network: UTF-8 decoding and its error
 * offsets, paragraph splitting with whitespace normalisation and original unit indices, the
 * feature columns from compute_features, the structural regex patterns, dictionary features from a
 * lexicon, and merging of e-mail and URL spans into one token. Small helpers turn paragraphs back
 * into bytes or index lists, build a bare TokenizerPlan::Impl carrying only feature settings, and
 * cut the flat feature vector into rows of feat_dim values. The last test bounds run time on long,
 * repetitive inputs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tokenizer_test_support.hpp"

namespace lintara {
namespace {

using detail::Paragraph;
using testing::TempDir;
using testing::TokenizerBundleSpec;

// The paragraph's text after normalisation, so collapsed whitespace shows as a single space.
std::string bytes_of(const Paragraph& paragraph) { return detail::paragraph_text(paragraph); }

// index is the unit's code-point position in the original text. In the case with two whitespace
// code points between "a" and "b", the indices are 0, 1 and 3: the merged space keeps the first
// index and "b" keeps its own.
std::vector<std::uint32_t> indices_of(const Paragraph& paragraph) {
    std::vector<std::uint32_t> indices;
    for (const auto& unit : paragraph) indices.push_back(unit.index);
    return indices;
}

// The offset is that of the lead byte for an overlong, surrogate, out-of-range or truncated
// sequence, and that of the offending byte for a bad continuation or a stray continuation byte.
TEST(TokenizerText, DecodeUnitsRejectsInvalidUtf8AtTheRightOffset) {
    const std::vector<std::pair<std::string, std::size_t>> cases{
        {"\xC0\x80", 0},      // overlong
        {"ab\xE2\x82", 2},    // cut short at the end
        {"\xE2\x28\xA1", 1},  // bad continuation byte
        {"\xED\xA0\x80", 0},  // surrogate
        {"a\xF4\x90\x80\x80", 1},  // above U+10FFFF
        {"\x80", 0},          // stray continuation byte
    };
    for (const auto& [text, offset] : cases) {
        try {
            detail::split_paragraphs(text, false);
            ADD_FAILURE() << "accepted";
        } catch (const TokenizerModelError& error) {
            EXPECT_EQ(error.what(),
                      "invalid UTF-8 sequence at byte offset " + std::to_string(offset));
        }
    }
    // Indices count code points, not bytes, so the four-byte unit after a two-byte one has index
    // 2.
    const auto units = detail::decode_units("a\xC3\xA9\xF0\x9F\x98\x80");
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].code_point, 0xE9u);
    EXPECT_EQ(units[2].bytes, "\xF0\x9F\x98\x80");
    EXPECT_EQ(units[2].index, 2u);
}

// An empty indices list leaves the indices unchecked for that case.
struct ParagraphCase {
    std::string text;
    bool skip_newline;
    std::vector<std::string> paragraphs;
    std::vector<std::vector<std::uint32_t>> indices;  // checked when given
};

// A single newline becomes a space, or with skip_newline is dropped, with "a \n b" keeping one
// space at index 1. A line holding only whitespace, including CRLF, splits paragraphs. Runs of
// whitespace collapse to one space, a leading run is kept as one space, and trailing whitespace is
// removed.
TEST(TokenizerText, SplitsNormalisesAndTrimsParagraphs) {
    const std::vector<ParagraphCase> cases{
        {"", false, {}, {}},
        {" \n \n\t \n", false, {}, {}},
        {"a\nb", false, {"a b"}, {{0, 1, 2}}},
        {"a\nb", true, {"ab"}, {{0, 2}}},
        {"a \n b", true, {"a b"}, {{0, 1, 4}}},
        {"a\n\nb", false, {"a", "b"}, {{0}, {3}}},
        {"a\n \t\nb", false, {"a", "b"}, {{0}, {5}}},
        {"a\r\n\r\nb", false, {"a", "b"}, {{0}, {5}}},
        {"a\n\n\n\nb\n \nc\n", false, {"a", "b", "c"}, {{0}, {5}, {9}}},
        {"  a  b  ", false, {" a b"}, {{0, 2, 3, 5}}},
        {"\n\n  a", false, {" a"}, {{2, 4}}},
        {"a\xC2\x85", false, {"a"}, {}},            // U+0085 is trimmed
        {"a\xC2\x90", false, {"a "}, {{0, 1}}},     // U+0090 is not, but becomes a space
        {"a\xC2\xA0" "b", false, {"a b"}, {{0, 1, 2}}},  // no-break space
        {"a\xE3\x80\x80\xE2\x80\x83" "b", false, {"a b"}, {{0, 1, 3}}},
        {"a\n\xC2\x85\nb", false, {"a", "b"}, {}},  // C1 controls count as whitespace between feeds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::json_string(c.text));
        const auto paragraphs = detail::split_paragraphs(c.text, c.skip_newline);
        ASSERT_EQ(paragraphs.size(), c.paragraphs.size());
        for (std::size_t p = 0; p < paragraphs.size(); ++p) {
            EXPECT_EQ(bytes_of(paragraphs[p]), c.paragraphs[p]);
            if (!c.indices.empty()) {
                EXPECT_EQ(indices_of(paragraphs[p]), c.indices[p]);
            }
            // Any space unit, whatever whitespace it came from, carries code point 32.
            for (const auto& unit : paragraphs[p]) {
                if (unit.bytes == " ") {
                    EXPECT_EQ(unit.code_point, 32u);
                }
            }
        }
    }
}

// Only feat_funcs and feat_dim are set; every other field keeps its default, so no dictionary
// features are used.
TokenizerPlan::Impl feature_model(std::vector<std::string> funcs, std::int64_t feat_dim) {
    TokenizerPlan::Impl impl;
    impl.feat_funcs = std::move(funcs);
    impl.feat_dim = feat_dim;
    return impl;
}

// Expects one paragraph and slices the flat vector, which holds feat_dim values per unit, into one
// row per unit.
std::vector<std::vector<float>> feature_rows(const TokenizerPlan::Impl& impl,
                                             const std::string& text) {
    const auto paragraphs = detail::split_paragraphs(text, false);
    EXPECT_EQ(paragraphs.size(), 1u);
    const auto flat = detail::compute_features(impl, paragraphs.front());
    std::vector<std::vector<float>> rows;
    const auto width = static_cast<std::size_t>(impl.feat_dim);
    for (std::size_t i = 0; i < flat.size(); i += width) {
        rows.emplace_back(flat.begin() + i, flat.begin() + i + width);
    }
    return rows;
}

// Eight names with one duplicate give seven distinct columns, matching feat_dim 7. The last unit
// is both numeric and end_of_para, and the currency pattern marks both "$" and "5".
TEST(TokenizerText, FeatureColumnsComeInTheFixedOrder) {
    // Structural features listed late, out of order and twice still give one
    // column each in the fixed order, after end_of_para and start_of_para.
    const auto impl = feature_model({"currency", "start_of_para", "numeric", "labeled_field",
                                     "end_of_para", "capitalized", "currency", "space_before"},
                                    7);
    const auto rows = feature_rows(impl, "A\xC3\x89 \xD9\xA3$5");
    // Columns: numeric, capitalized, space_before, end, start, labeled_field, currency.
    const std::vector<std::vector<float>> expected{
        {0, 1, 0, 0, 1, 0, 0},  // A
        {0, 1, 0, 0, 0, 0, 0},  // É
        {0, 0, 1, 0, 0, 0, 0},  // space
        {1, 0, 0, 0, 0, 0, 0},  // ARABIC-INDIC DIGIT THREE
        {0, 0, 0, 0, 0, 0, 1},  // $
        {1, 0, 0, 1, 0, 0, 1},  // 5
    };
    EXPECT_EQ(rows, expected);
}

// The sizes must match: four functions give 4, and adding a dictionary adds 2 × num_dict_feat, so
// 4 + 2 × 3 = 10. The sizes 5 and 3 fail, and phone_id listed twice still counts as one column, so
// 2 fails.
TEST(TokenizerText, FeatureDimensionMustMatch) {
    const std::vector<std::string> funcs{"space_before", "capitalized", "numeric", "end_of_para"};
    EXPECT_NO_THROW(detail::compute_features(feature_model(funcs, 4),
                                             detail::split_paragraphs("ab", false).front()));
    auto dictionary = feature_model(funcs, 10);
    dictionary.use_dictionary = true;
    dictionary.num_dict_feat = 3;
    EXPECT_NO_THROW(
        detail::compute_features(dictionary, detail::split_paragraphs("ab", false).front()));
    for (const auto& impl : {feature_model(funcs, 5), feature_model(funcs, 3),
                             feature_model({"phone_id", "phone_id"}, 2)}) {
        try {
            detail::compute_features(impl, detail::split_paragraphs("ab", false).front());
            ADD_FAILURE() << "accepted feat_dim " << impl.feat_dim;
        } catch (const TokenizerModelError& error) {
            EXPECT_STREQ(error.what(), "tokenizer feature dimension does not match feat_funcs");
        }
    }
}

// The units of text that one structural pattern marks, as a string of 0/1.
std::string marked(detail::StructuralPattern pattern, const std::string& text) {
    const auto units = detail::decode_units(text);
    std::vector<float> marks(units.size(), 0.0f);
    detail::mark_regex_matches(text, pattern, marks);
    std::string out;
    for (float mark : marks) out += mark != 0.0f ? '1' : '0';
    return out;
}

// labeled_field marks only a label that starts with a capital, and only up to the colon. A
// phone-like run directly followed by a letter is left unmarked.
TEST(TokenizerText, StructuralPatternsMarkTheirUnits) {
    using P = detail::StructuralPattern;
    struct Case {
        P pattern;
        std::string text;
        std::string marks;
    };
    const std::vector<Case> cases{
        {P::phone_id, "Call (555) 123-4567 now", "00000111111111111110000"},
        {P::phone_id, "x1234 and 555-123-4567x", "11111000000000000000000"},
        {P::labeled_field, "Name: Bob", "111110000"},
        {P::labeled_field, "Due Date Today Now : x", "0000111111111111111100"},
        {P::labeled_field, "name: Bob", "000000000"},
        {P::date_pattern, "on 12/25/2020, ok", "00011111111110000"},
        {P::date_pattern, "March 3, 2021!", "11111111111110"},
        {P::currency, "pay $1,000.50 now", "00001111111110000"},
        {P::currency, "\xC3\xA9$ 5", "0111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(marked(c.pattern, c.text), c.marks);
    }
}

// num_dict_feat 7 gives forward columns 0..6 and backward columns 7..13, so feat_dim is 2 × 7 =
// 14. The two-unit "in" lands in the first column of each half, and the eight-unit "new york" in
// the last.
TEST(TokenizerText, DictionaryFeaturesLowerCaseAllButTheAnchor) {
    TempDir scratch;
    TokenizerBundleSpec spec;
    spec.feat_dim = 14;
    spec.config["feat_funcs"] = "[]";
    spec.config["use_dictionary"] = "true";
    spec.config["num_dict_feat"] = "7";
    spec.with_lexicon = true;
    spec.lexicon = {"new york", "in"};
    TokenizerPlan plan(testing::write_tokenizer_bundle(scratch, spec), false);
    const auto& impl = testing::plan_impl(plan);

    const auto lower = feature_rows(impl, "in new york");
    ASSERT_EQ(lower.size(), 11u);
    std::vector<float> expected(14, 0.0f);
    expected[0] = 1;  // i: fwd[1] "in"
    EXPECT_EQ(lower[0], expected);
    expected.assign(14, 0.0f);
    expected[7] = 1;  // n: bwd[1] "in"
    EXPECT_EQ(lower[1], expected);
    expected.assign(14, 0.0f);
    expected[6] = 1;  // first n of new: fwd[7]
    EXPECT_EQ(lower[3], expected);
    expected.assign(14, 0.0f);
    expected[7 + 6] = 1;  // final k: bwd[7]
    EXPECT_EQ(lower[10], expected);

    const auto capital = feature_rows(impl, "in New York");
    EXPECT_EQ(capital[3], std::vector<float>(14, 0.0f));  // the anchor N stays upper case
    EXPECT_EQ(capital[10], expected);                     // the added units are lowered
}

// labels must have one entry per unit; merge_email_tokens rewrites them in place.
std::vector<std::int64_t> merged(const std::string& text, std::vector<std::int64_t> labels) {
    const auto paragraph = detail::split_paragraphs(text, false).front();
    EXPECT_EQ(labels.size(), paragraph.size());
    detail::merge_email_tokens(paragraph, labels);
    return labels;
}

// Labels are single digits, written as characters.
std::string as_string(const std::vector<std::int64_t>& labels) {
    std::string out;
    for (auto label : labels) out += static_cast<char>('0' + label);
    return out;
}

TEST(TokenizerText, EmailsAndUrlsBecomeOneToken) {
    struct Case {
        std::string text;
        std::string labels;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"mail john.doe@example.com now", "11111111111111111111111111111",
         "11111000000000000000000011111"},
        {"to a@b.co c@d.co", "1111112111111112", "1110000011000002"},
        {"x a@b.co", "11111114", "11000004"},
        {"see http://ex-ample.com/a?b=1 ok", "11111111111111111111111111111111",
         "11110000000000000000000000001111"},
        {"www.example.org", "111111111111111", "000000000000001"},
        {"go google.co.uk now", "1111111111111111111", "1110000000000011111"},
        {"plain.com only", "11111111111111", "11111111111111"},
        {"no marks here", "0000000000002", "0000000000002"},
        {"\"a.b\"@ex.com", "111111111111", "000000000001"},
        // A quoted local part may not hold a space.
        {"\"a b\"@ex.com", "111111111111", "111111111111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::int64_t> labels;
        for (char l : c.labels) labels.push_back(l - '0');
        EXPECT_EQ(as_string(merged(c.text, labels)), c.expected);
    }
}

// Long runs must stay linear and never exhaust the matcher; the bound only
// catches a hang or a quadratic blow-up.
TEST(TokenizerText, AdversarialParagraphsFinishQuickly) {
    const auto all_features = feature_model({"labeled_field", "phone_id", "date_pattern", "currency"}, 4);
    std::string cjk;
    // 10000 three-byte code points with no space, placed after the URL.
    for (int i = 0; i < 10000; ++i) cjk += "\xE6\xBC\xA2";
    std::string dots, dashes, ats;
    // Three 200000-unit inputs that repeat separator patterns.
    for (int i = 0; i < 100000; ++i) {
        dots += "a.";
        dashes += "a-";
        ats += "a@";
    }
    const std::vector<std::string> texts{
        std::string(100000, 'a') + ".com",
        "Http" + std::string(100000, 'h') + ".com",
        "http://example.com/" + cjk,
        std::string(50000, 'A') + ":",
        dots,
        dashes + "@",
        ats,
        "x@" + std::string(100000, 'b'),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        const auto start = std::chrono::steady_clock::now();
        const auto paragraph = detail::split_paragraphs(text, false).front();
        const auto rows = detail::compute_features(all_features, paragraph);
        // Every unit starts as a token end, so any merge shows up as cleared labels.
        std::vector<std::int64_t> labels(paragraph.size(), 1);
        detail::merge_email_tokens(paragraph, labels);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(1));
        // Four structural functions give four columns per unit.
        EXPECT_EQ(rows.size(), paragraph.size() * 4);
    }
    // The URL swallows the CJK run: one token.
    const auto paragraph = detail::split_paragraphs(texts[2], false).front();
    std::vector<std::int64_t> labels(paragraph.size(), 1);
    detail::merge_email_tokens(paragraph, labels);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), 1), 1);
    EXPECT_EQ(labels.back(), 1);
}

}  // namespace
}  // namespace lintara
