// The subword tokenizers reach interruption points all along one long input
// (a word or text of hundreds of thousands of characters), whatever part of
// their work it keeps them in: decoding, pre-tokenizing, normalising,
// matching pieces, merging.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encoders/subword/byte_bpe_internal.hpp"
#include "lintara/byte_bpe.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/subword.hpp"
#include "lintara/unicode.hpp"
#include "lintara/wordpiece.hpp"
#include "lintara/xlm_roberta.hpp"

namespace {

using lintara::ByteBPETokenizer;
using lintara::InterruptionCheck;
using lintara::WordPieceTokenizer;
using lintara::XLMRobertaTokenizer;

constexpr std::size_t kCharacters = 400'000;

// At least one point per this many characters of the input.
constexpr std::size_t kMostCharactersPerPoint = 16'384;

std::string repeated(const std::string& unit) {
    std::string text;
    while (text.size() < kCharacters) text += unit;
    return text;
}

// The byte-level BPE vocabulary of the 256 byte characters and the special
// tokens, without merges: a long word stays a long list of bytes.
ByteBPETokenizer bytes_only_bpe() {
    std::vector<std::string> vocabulary = {"<unk>", "<s>", "</s>"};
    for (unsigned byte = 0; byte < 256; ++byte) {
        std::string character;
        lintara::append_utf8(lintara::detail::byte_level_character(static_cast<unsigned char>(byte)),
                             character);
        vocabulary.push_back(character);
    }
    return ByteBPETokenizer(vocabulary, {}, "<unk>", "<s>", "</s>", false);
}

// A unigram model of the word mark and two letters; an empty charsmap.
XLMRobertaTokenizer small_unigram() {
    const std::vector<std::uint8_t> no_charsmap = {0, 0, 0, 0};
    return XLMRobertaTokenizer({"<unk>", "<s>", "</s>", "\xE2\x96\x81", "a", "b", "ab"},
                               {0.0f, 0.0f, 0.0f, -1.0f, -2.0f, -2.0f, -1.5f}, no_charsmap, 0, "<s>", "</s>");
}

TEST(SubwordInterruption, LongInputsReachPointsAllAlong) {
    const WordPieceTokenizer wordpiece({"[UNK]", "[CLS]", "[SEP]", "a", ".", "##a"}, true, true, "[UNK]",
                                       "[CLS]", "[SEP]", "##", 100);
    const ByteBPETokenizer bpe = bytes_only_bpe();
    const XLMRobertaTokenizer unigram = small_unigram();
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::string pieces = repeated("a.");
    const std::string accented = repeated("\xC3\xA9");  // é: decoded and lowered code point by code point
    const std::string letters = repeated("xy");
    const std::string spaces = repeated(" \t");
    const Case cases[] = {
        {"WordPiece, one word of many pieces", [&] { wordpiece.encode({pieces}, false); }},
        {"WordPiece, one word of one long piece", [&] { wordpiece.encode({letters}, false); }},
        {"byte-level BPE, one word without merges", [&] { bpe.tokenize(letters); }},
        {"byte-level BPE, one word of two-byte characters", [&] { bpe.encode({accented}, false); }},
        {"unigram, a text of whitespace", [&] { unigram.tokenize(spaces); }},
        {"unigram, one long piece", [&] { unigram.encode({repeated("ab")}, false); }},
        {"decoding a text", [&] { lintara::decode_utf8_spans(accented); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t points = 0;
        const InterruptionCheck counting([&] { ++points; });
        c.run();
        EXPECT_GE(points, kCharacters / kMostCharactersPerPoint);
    }
}

// A check that throws stops the call at a point deep inside a long input,
// and the tokenizer serves the same input in full afterwards.
TEST(SubwordInterruption, AStopInsideALongInputLeavesTheTokenizerWhole) {
    struct Stopped {};
    const ByteBPETokenizer bpe = bytes_only_bpe();
    const std::string text = repeated("xy");
    {
        int seen = 0;
        const InterruptionCheck stopping([&] {
            if (++seen == 10) throw Stopped{};
        });
        EXPECT_THROW(bpe.tokenize(text), Stopped);
    }
    EXPECT_EQ(bpe.cache_size(), 0u);
    EXPECT_EQ(bpe.tokenize(text).size(), text.size());
}

}  // namespace
