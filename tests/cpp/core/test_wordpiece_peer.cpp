// The WordPiece tokenizer against the PyPI `tokenizers` package: vocabularies
// trained by the peer on the UD text of tests/data (uncased and cased), the
// held-apart sentences encoded by both. The fixture script
// tests/fixtures/wordpiece_peer.py trains and encodes on the peer's side.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../bundle_writer.hpp"
#include "lintara/json.hpp"
#include "lintara/wordpiece.hpp"

namespace {

using lintara::WordPieceTokenizer;
using lintara::detail::JsonValue;
using Ids = std::vector<std::int64_t>;

std::vector<std::string> strings(const JsonValue& array) {
    std::vector<std::string> out;
    for (const JsonValue& v : array.as_array()) out.push_back(v.as_string());
    return out;
}

Ids integers(const JsonValue& array) {
    Ids out;
    for (const JsonValue& v : array.as_array()) out.push_back(v.as_integer());
    return out;
}

// Words the two tokenize differently by design. The peer splits at every
// ASCII punctuation character, while only general categories P* split here,
// so $ + < = > ^ ` | ~ stay inside their pieces: a word holding one of them
// beside other characters differs. (The two also lower-case with their own
// case tables, the library's of Unicode 15.0; no word of the data or of the
// probes tells them apart, and one that did would fail here.)
bool has_inner_ascii_symbol(const std::string& word) {
    return word.size() > 1 && word.find_first_of("$+<=>^`|~") != std::string::npos;
}

class WordPiecePeer : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        scratch_ = new lintara::testing::TempDir();
        const std::string command = std::string("'") + LINTARA_PYTHON + "' '" + LINTARA_SOURCE_DIR +
                                    "/tests/fixtures/wordpiece_peer.py' '" + scratch_->path().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    static lintara::testing::TempDir* scratch_;
};

lintara::testing::TempDir* WordPiecePeer::scratch_ = nullptr;

TEST_P(WordPiecePeer, HeldApartSentencesGiveTheSameIds) {
    const JsonValue cases = lintara::detail::load_json(*scratch_ / (std::string(GetParam()) + ".json"));
    const std::vector<std::string> vocabulary = strings(cases.at("vocabulary"));
    const WordPieceTokenizer tokenizer(vocabulary, cases.at("lowercase").as_bool(),
                                       cases.at("strip_accents").as_bool(), "[UNK]", "[CLS]", "[SEP]", "##", 100);
    const auto& sentences = cases.at("sentences").as_array();
    ASSERT_GE(sentences.size(), 300u);
    std::size_t words_compared = 0, known_differences = 0;
    for (const JsonValue& sentence : sentences) {
        const std::vector<std::string> words = strings(sentence.at("words"));
        const Ids peer_ids = integers(sentence.at("input_ids"));
        const Ids peer_word_ids = integers(sentence.at("word_ids"));
        const lintara::WordPieceEncoding encoding = tokenizer.encode(words, true);
        words_compared += words.size();
        if (encoding.input_ids == peer_ids && encoding.word_ids == peer_word_ids) continue;
        // Word by word: every difference must be a listed one.
        for (std::size_t i = 0; i < words.size(); ++i) {
            Ids peer_word;
            for (std::size_t k = 0; k < peer_ids.size(); ++k) {
                if (peer_word_ids[k] == static_cast<std::int64_t>(i)) peer_word.push_back(peer_ids[k]);
            }
            if (tokenizer.encode({words[i]}, false).input_ids == peer_word) continue;
            EXPECT_TRUE(has_inner_ascii_symbol(words[i])) << "differs from the peer: '" << words[i] << "'";
            ++known_differences;
        }
    }
    EXPECT_GE(words_compared, 4000u);
    EXPECT_LE(known_differences, 20u);
    RecordProperty("known_differences", static_cast<int>(known_differences));
}

TEST_P(WordPiecePeer, ProbesAgreeOrDifferAsDesigned) {
    const JsonValue cases = lintara::detail::load_json(*scratch_ / (std::string(GetParam()) + ".json"));
    const std::vector<std::string> vocabulary = strings(cases.at("vocabulary"));
    const WordPieceTokenizer tokenizer(vocabulary, cases.at("lowercase").as_bool(),
                                       cases.at("strip_accents").as_bool(), "[UNK]", "[CLS]", "[SEP]", "##", 100);
    const std::int64_t hyphen = tokenizer.encode({"-"}, false).input_ids.at(0);
    ASSERT_EQ(vocabulary.at(static_cast<std::size_t>(hyphen)), "-");
    for (const JsonValue& probe : cases.at("probes").as_array()) {
        const std::string& word = probe.at("word").as_string();
        const Ids peer = integers(probe.at("input_ids"));
        const Ids native = tokenizer.encode({word}, false).input_ids;
        SCOPED_TRACE("'" + word + "'");
        if (has_inner_ascii_symbol(word)) {
            // Kept as one piece here: no id but the first is a bare start.
            EXPECT_NE(native, peer);
            for (std::size_t k = 1; k < native.size(); ++k) {
                EXPECT_TRUE(vocabulary.at(static_cast<std::size_t>(native[k])).starts_with("##"));
            }
        } else if (word.find_first_not_of(' ') == std::string::npos) {
            // An empty or blank word: nothing from the peer, which would leave
            // the word without a row; here the ids of the text "-".
            EXPECT_TRUE(peer.empty());
            EXPECT_EQ(native, Ids{hyphen});
        } else {
            // Among them: U+0027 splits, 'İstanbul' lower-cases to 'istanbul',
            // 'ΣΑΣ' to 'σασ' (no final sigma), vertical tab, soft hyphen and
            // zero-width space are dropped, CJK ideographs stand alone.
            EXPECT_EQ(native, peer);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, WordPiecePeer, ::testing::Values("uncased", "cased"));

}  // namespace
