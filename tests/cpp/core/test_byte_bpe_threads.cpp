// Several threads on one byte-level BPE tokenizer; this file is also built
// under ThreadSanitizer (lintara_byte_bpe_tests_tsan).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoders/subword/byte_bpe_internal.hpp"
#include "lintara/byte_bpe.hpp"
#include "lintara/unicode.hpp"
#include "tokenizer_threads.hpp"

namespace {

using lintara::ByteBPETokenizer;
using lintara::WordPieceEncoding;
using lintara::testing::kTokenizerThreads;
using lintara::testing::mismatches_on_threads;
using lintara::testing::ud_sentences;

// A text in the byte-level vocabulary's spelling: each byte as its character.
std::string byte_level(std::string_view text) {
    std::string out;
    // The byte is read as unsigned char, so bytes 128 to 255 map to their own characters; a text
    // of n bytes becomes n characters.
    for (unsigned char byte : text) {
        lintara::append_utf8(lintara::detail::byte_level_character(byte), out);
    }
    return out;
}

// The special tokens, the 256 byte characters and common English pieces
// (some of them after a space), merged from shorter ones in rank order.
ByteBPETokenizer make_tokenizer() {
    // The pairs are given in plain text and in rank order, and each side is a single character or
    // a piece an earlier pair joins. For example, "the" comes from {"th", "e"} before {" ", "the"}
    // uses it.
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"t", "h"}, {"th", "e"}, {" ", "the"}, {"i", "n"}, {"in", "g"}, {"e", "r"}, {"a", "n"},
        {"an", "d"}, {" ", "and"}, {"o", "n"}, {"r", "e"}, {"e", "d"}, {"o", "u"}, {"e", "s"},
        {" ", "t"}, {" ", "a"}, {" ", "i"}, {" ", "o"}, {" ", "s"}, {"a", "t"}, {" ", "w"},
        {"i", "s"}, {" ", "in"}, {"o", "r"}, {"e", "n"}, {"l", "l"}, {"i", "t"}, {" ", "c"},
        {"a", "r"}, {" ", "re"}, {"o", "f"}, {" ", "of"}, {" t", "o"}, {" ", "b"}, {"a", "l"}};
    // The special tokens take the first three ids, so the byte characters come next and the joined
    // pieces after them.
    std::vector<std::string> vocabulary = {"<unk>", "<s>", "</s>"};
    for (unsigned byte = 0; byte < 256; ++byte) {
        vocabulary.push_back(byte_level(std::string(1, static_cast<char>(byte))));
    }
    std::vector<std::pair<std::string, std::string>> merges;
    for (const auto& [left, right] : plain) {
        const std::string joined = byte_level(left + right);
        // This skips a joined piece that is already present, so no string gets a second id.
        if (std::find(vocabulary.begin(), vocabulary.end(), joined) == vocabulary.end()) {
            vocabulary.push_back(joined);
        }
        // Merges are stored in the byte-level spelling, as the vocabulary is.
        merges.emplace_back(byte_level(left), byte_level(right));
    }
    return ByteBPETokenizer(vocabulary, merges, "<unk>", "<s>", "</s>", true);
}

TEST(ByteBPEThreads, SharedTokenizerGivesTheSingleThreadedIds) {
    std::vector<std::vector<std::string>> sentences = ud_sentences();
    ASSERT_GT(sentences.size(), 1000u);
    // More distinct words than cache slots, so threads also replace each
    // other's entries while others read them.
    for (int i = 0; i < 9000; i += 15) {
        std::vector<std::string> words;
        for (int k = i; k < i + 15; ++k) words.push_back("word" + std::to_string(k) + "ing");
        sentences.push_back(std::move(words));
    }
    std::vector<std::string> texts;
    for (const auto& words : sentences) {
        std::string text;
        // The words are joined with single spaces, with none before the first word.
        for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
        texts.push_back(std::move(text));
    }

    // The expected results come from a separate tokenizer on one thread, so the shared tokenizer
    // starts with an empty cache.
    const ByteBPETokenizer reference = make_tokenizer();
    std::vector<WordPieceEncoding> expected;
    std::vector<std::vector<std::int64_t>> expected_texts;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        expected.push_back(reference.encode(sentences[i], true));
        // Every seventh text is also tokenized as raw text, stored densely so that text i lands at
        // index i / 7; for example, text 14 goes to index 2.
        if (i % 7 == 0) expected_texts.push_back(reference.tokenize(texts[i]));
    }

    const ByteBPETokenizer shared = make_tokenizer();
    // The first parameter is ignored; each call returns 0, 1 or 2, counting the sentence encoding
    // and, for every seventh item, the raw-text tokenization.
    const auto check = [&](std::size_t, std::size_t i) {
        int wrong = 0;
        const WordPieceEncoding got = shared.encode(sentences[i], true);
        if (got.input_ids != expected[i].input_ids || got.word_ids != expected[i].word_ids ||
            got.attention_mask != expected[i].attention_mask) {
            ++wrong;
        }
        // The same i / 7 index finds the raw-text result recorded for this sentence.
        if (i % 7 == 0 && shared.tokenize(texts[i]) != expected_texts[i / 7]) ++wrong;
        return wrong;
    };
    // The result is compared with a vector holding one zero for each of kTokenizerThreads.
    EXPECT_EQ(mismatches_on_threads(sentences.size(), check), std::vector<int>(kTokenizerThreads, 0));
    // The cache stays within 8192 entries even though the generated words alone number 9000.
    EXPECT_LE(shared.cache_size(), 8192u);
}

}  // namespace
