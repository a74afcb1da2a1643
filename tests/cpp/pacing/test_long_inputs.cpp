// Long inputs reach interruption points all along: for every computing entry
// point over an input of a given size and of four times that size, the most
// work between two points (the elements ATen's operators read and write, the
// allocations and frees; work_between_points.hpp) stays the same while the
// points grow with the input. A head, projection or scorer run over a whole
// sentence at once, or a loop over every word without a point (reading the
// words of a document, staging the values written into it, letting go of a
// call's lists), shows as a stretch four times as long.
//
// The smaller size of each call already spans several of the blocks or steps
// that its stages take between two points; below that, a stretch is the whole
// input and grows with it as it should.
//
// The models are the example model directory (tests/fixtures/example_models.py)
// and the small test transformer; the words are long enough that copying one
// allocates.

#include <gtest/gtest.h>
#include <malloc.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lintara/byte_bpe.hpp"
#include "lintara/charlm.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/lemma.hpp"
#include "lintara/pipeline.hpp"
#include "lintara/transformer.hpp"
#include "lintara/wordpiece.hpp"
#include "lintara/xlm_roberta.hpp"
#include "tests/cpp/core/document_records.hpp"
#include "tests/cpp/example_pipeline.hpp"
#include "tests/cpp/models/charlm_test_support.hpp"
#include "tests/cpp/models/test_mwt_lemma_support.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"
#include "tests/cpp/pacing/work_between_points.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::Document;
using lintara::testing::processor;
using lintara::testing::WorkBetweenPoints;
using Words = std::vector<std::string>;

// Word k of a text: distinct, and longer than a string keeps inline.
std::string long_word(std::int64_t k) { return "Lovelaceandbabbage" + std::to_string(k); }

// Sentences of eight words, ending in a full stop, `count` of them.
std::string text_of(std::int64_t count) {
    std::string text;
    for (std::int64_t s = 0; s < count; ++s) {
        for (std::int64_t w = 0; w < 7; ++w) text += long_word(8 * s + w) + " ";
        text += "programmedengine.  ";
    }
    return text;
}

std::vector<std::string> words_of(std::int64_t count) {
    std::vector<std::string> words;
    for (std::int64_t k = 0; k < count; ++k) words.push_back(long_word(k));
    return words;
}

// The words, each followed by a space.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += word + " ";
    return text;
}

// The documents of `texts`, tokenized and annotated by the processors named.
std::vector<Document> prepared(const std::vector<std::string>& texts, const std::vector<std::string>& before) {
    std::vector<Document> documents;
    for (const std::string& text : texts) documents.emplace_back(text);
    for (const std::string& name : before) documents = processor(name).process_bulk(std::move(documents));
    return documents;
}

// One sentence of n words, annotated by the processors named.
std::function<Document(std::int64_t)> long_sentence(const std::vector<std::string>& before) {
    return [before](std::int64_t n) {
        const std::vector<std::string> words = words_of(n);
        Document document(joined(words), lintara::testing::plain_sentences({words}));
        for (const std::string& name : before) document = processor(name).process(document);
        return document;
    };
}

// A text of n words, annotated by the processors named.
std::function<Document(std::int64_t)> long_text(const std::vector<std::string>& before) {
    return [before](std::int64_t n) { return prepared({text_of(n / 8)}, before).front(); };
}

// A call at size n, made before it is watched; what it returns goes after
// the watch (letting go of a result is the caller's work).
using Call = std::function<std::any()>;

struct Row {
    std::string name;
    std::int64_t size;  // the smaller size; the larger is four times it
    std::function<Call(std::int64_t)> make;
};

struct Watched {
    WorkBetweenPoints::Work largest;
    std::int64_t points = 0;
};

Watched watch(const Call& call) {
    Watched watched;
    std::any result;
    {
        const WorkBetweenPoints work;
        result = call();
        watched.largest = work.largest();
        watched.points = work.points();
    }
    return watched;
}

// Runs each row at its two sizes and checks that the most work between two
// points stays within half as much again (and a small margin: a stretch
// also holds some fixed work, and letting go of a list in steps frees a few
// blocks an item), while the points grow.
void expect_paced(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Watched small = watch(row.make(row.size));
        const Watched large = watch(row.make(4 * row.size));
        constexpr std::int64_t kMargin = 1 << 12;
        EXPECT_LE(large.largest.elements, small.largest.elements * 3 / 2 + kMargin)
            << "tensor elements at " << row.size << " and " << 4 * row.size << "; the biggest operator "
            << large.largest.biggest << " read " << large.largest.biggest_elements;
        EXPECT_LE(large.largest.allocations, small.largest.allocations * 3 / 2 + kMargin)
            << "allocations at " << row.size << " and " << 4 * row.size;
        EXPECT_GE(large.points, 2 * small.points) << small.points << " points at " << row.size;
    }
}

// run(input(n)) at each size, its input made before it is watched.
template <class Input, class Run>
Row call_row(std::string name, std::int64_t size, Input input, Run run) {
    return {std::move(name), size, [input, run](std::int64_t n) -> Call {
                return [run, made = input(n)] { return std::any(run(made)); };
            }};
}

// A processor's process() over documents made by `input`. The processor is
// found (and the example pipeline loaded) as the row is made, not while its
// calls are watched; likewise in bulk_row.
Row document_row(const std::string& name, std::int64_t size, std::function<Document(std::int64_t)> input) {
    return call_row(name + ".process", size, std::move(input),
                    [&target = processor(name)](const Document& document) { return target.process(document); });
}

// A processor's process_bulk() over `n` documents of two sentences each.
Row bulk_row(const std::string& name, std::int64_t size, const std::vector<std::string>& before) {
    const auto input = [before](std::int64_t n) {
        std::vector<std::string> texts;
        for (std::int64_t d = 0; d < n; ++d) texts.push_back(text_of(2));
        return prepared(texts, before);
    };
    const auto run = [&target = processor(name)](const std::vector<Document>& documents) {
        return target.process_bulk(documents);
    };
    return call_row(name + ".process_bulk", size, input, run);
}

const std::vector<std::string> kTokenized = {"tokenize"};
const std::vector<std::string> kTagged = {"tokenize", "pos", "lemma"};

TEST(LongInputs, ProcessorsOverOneLongSentenceReachPointsAllAlong) {
    expect_paced({
        document_row("pos", 16384, long_sentence({})),
        document_row("lemma", 16384, long_sentence({"pos"})),
        // The example tagger's LSTM projects 38130 positions a block.
        document_row("ner", 65536, long_sentence({})),
        document_row("sentiment", 16384, long_sentence({})),
    });
}

TEST(LongInputs, ProcessorsOverALongTextReachPointsAllAlong) {
    expect_paced({
        document_row("langid", 16384, long_text({})),
        document_row("tokenize", 16384, long_text({})),
        document_row("mwt", 16384, [](std::int64_t n) {
            // Every third token marked for the expander.
            Document document = long_text(kTokenized)(n);
            const lintara::TokenSequence tokens = document.tokens();
            for (std::uint64_t i = 0; i < tokens.size(); i += 3) {
                tokens.at(static_cast<std::int64_t>(i)).set_misc("MWT=Yes");
            }
            return document;
        }),
        document_row("pos", 16384, long_text(kTokenized)),
        document_row("depparse", 16384, long_text(kTagged)),
        document_row("ner", 16384, long_text(kTokenized)),
        document_row("constituency", 16384, long_text({"tokenize", "pos"})),
        document_row("morphseg", 16384, long_text(kTokenized)),
    });
}

TEST(LongInputs, CoreferenceOverALongTextReachesPointsAllAlong) {
    expect_paced({document_row("coref", 16384, long_text(kTokenized))});
}

TEST(LongInputs, ProcessorsOverManyDocumentsReachPointsAllAlong) {
    expect_paced({
        bulk_row("tokenize", 1024, {}),
        bulk_row("pos", 1024, kTokenized),
        bulk_row("lemma", 1024, {"tokenize", "pos"}),
        bulk_row("depparse", 1024, kTagged),
        bulk_row("sentiment", 1024, kTokenized),
        bulk_row("morphseg", 1024, kTokenized),
    });
}

TEST(LongInputs, ALongSentenceOfTheParserReachesPointsAllAlong) {
    // Its arc table grows with the square of the sentence: a smaller size.
    expect_paced({document_row("depparse", 1024, long_sentence({"pos", "lemma"}))});
}

TEST(LongInputs, DirectCallsReachPointsAllAlong) {
    const auto& ner = dynamic_cast<const lintara::NERProcessor&>(processor("ner"));
    const auto& sentiment = dynamic_cast<const lintara::SentimentProcessor&>(processor("sentiment"));
    const auto& tokenize = dynamic_cast<const lintara::TokenizeProcessor&>(processor("tokenize"));
    const auto text_of_words = [](std::int64_t n) { return joined(words_of(n)); };
    expect_paced({
        call_row("NERProcessor::tag", 65536, words_of, [&](const Words& words) { return ner.tag(words); }),
        call_row("SentimentProcessor::classify", 16384, words_of,
                 [&](const Words& words) { return sentiment.classify(words); }),
        call_row("TokenizeProcessor::predict_labels", 16384, text_of_words,
                 [&](const std::string& text) { return tokenize.predict_labels(text); }),
    });
}

// Lemmatizers whose seq2seq model decodes the same text for every word
// (tests/fixtures/lemma_seq2seq_bundles.py): "x" in two steps, "xyzAB" in
// six.
const fs::path& scripted_lemmatizers() {
    const auto job = [](const std::string& name, const std::string& output) {
        return R"({"bundle": "<dir>/)" + name +
               R"(", "processor": "lemma", "assets": {"config": {"dict_only": false, "ensemble_dict": false},)"
               R"( "pos_dict": {"*": {}}}, "scripted": {"units": "xyzAB", "output": )" +
               output + "}}";
    };
    static const fs::path dir = lintara::testing::lemma_seq2seq_bundles(
        "pacing-lemma", "[" + job("short", R"(["x"])") + "," + job("long", R"(["x", "y", "z", "A", "B"])") + "]");
    return dir;
}

std::string long_seq2seq_word(std::int64_t characters) {
    std::string word;
    for (std::int64_t k = 0; k < characters; ++k) word += "xyzAB"[k % 5];
    return word;
}

// One word as long as a text: its embeddings, its encoder outputs and the
// attention over them at each decoder step.
TEST(LongInputs, ASeq2SeqModelOverOneLongWordReachesPointsAllAlong) {
    const lintara::LemmaPlan lemmatizer(scripted_lemmatizers() / "long", false);
    expect_paced({call_row("LemmaPlan::lemmatize", 1 << 16, long_seq2seq_word, [&](const std::string& word) {
        return lemmatizer.lemmatize(word, std::string("NOUN"));
    })});
}

TEST(LongInputs, EachDecoderStepOverALongWordReachesPoints) {
    const std::string word = long_seq2seq_word(1 << 18);
    const auto points = [&](const char* bundle, const std::string& expected) {
        const lintara::LemmaPlan lemmatizer(scripted_lemmatizers() / bundle, false);
        std::string lemma;
        const Watched watched = watch([&] {
            lemma = lemmatizer.lemmatize(word, std::string("NOUN"));
            return std::any();
        });
        EXPECT_EQ(lemma, expected);
        return watched.points;
    };
    const std::int64_t two_steps = points("short", "x");
    const std::int64_t six_steps = points("long", "xyzAB");
    // Each step reads the word's 2^18 encoder outputs a few times over,
    // some tens of millions of floats: several points a step, not one.
    EXPECT_GE(six_steps - two_steps, 4 * 4) << two_steps << " and " << six_steps << " points";
}

#ifdef __GLIBC__
// Letting go of a long list of small blocks in steps leaves the allocator no
// more freed small blocks to merge at any point than about a step's: merging
// all of them at its next large request or free would be one stretch as long
// as the list (mallinfo2's fsmblks: the bytes in freed small blocks not yet
// merged).
TEST(LongInputs, ALongListOfSmallBlocksIsMergedAsItGoes) {
    constexpr std::size_t kBlocks = std::size_t{1} << 16;
    const std::vector<std::pair<std::string, std::function<void()>>> lists = {
        {"strings",
         [] {
             std::vector<std::string> strings(kBlocks, std::string(40, 'x'));
             lintara::detail::release_in_steps(strings);
         }},
        {"lists of ids",
         [] {
             std::vector<std::vector<std::int64_t>> ids(kBlocks, std::vector<std::int64_t>(4));
             lintara::detail::release_in_steps(ids);
         }},
        {"a map's entries",
         [] {
             std::map<std::int64_t, std::int64_t> map;
             for (std::size_t k = 0; k < kBlocks; ++k) map.emplace(k, k);
             lintara::detail::release_in_steps(map);
         }},
    };
    for (const auto& [kind, release] : lists) {
        SCOPED_TRACE(kind);
        std::size_t most = 0;
        {
            const lintara::InterruptionCheck check([&] { most = std::max(most, mallinfo2().fsmblks); });
            release();
        }
        EXPECT_LE(most, std::size_t{4} * lintara::detail::kWordsPerInterruptionPoint * 64);
    }
}
#endif

TEST(LongInputs, EncodersReachPointsAllAlong) {
    const lintara::CharLMPlan charlm(lintara::testing::charlm_fixtures("reference") / "forward", false);
    const std::vector<std::string> vocabulary = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "-", "the", "cat", "x", "y"};
    const lintara::TransformerEncoder encoder(lintara::testing::transformer_package("small"), vocabulary, true,
                                              true, 0, 512, "[UNK]", "[CLS]", "[SEP]", "##", 100);
    const lintara::WordPieceTokenizer wordpiece({"[UNK]", "[CLS]", "[SEP]", "a", "b", "##a", "##b"}, true, true,
                                                "[UNK]", "[CLS]", "[SEP]", "##", 100);
    std::vector<std::string> bytes = lintara::testing::byte_level_vocabulary();
    const lintara::ByteBPETokenizer bpe(bytes, {}, "<unk>", "<s>", "</s>", false);
    const std::vector<std::uint8_t> no_charsmap = {0, 0, 0, 0};
    const lintara::XLMRobertaTokenizer unigram({"<unk>", "<s>", "</s>", "\xE2\x96\x81", "a", "b", "ab"},
                                               {0.0f, 0.0f, 0.0f, -1.0f, -2.0f, -2.0f, -1.5f}, no_charsmap, 0,
                                               "<s>", "</s>");
    // Words and texts the tokenizers' caches have not seen.
    std::int64_t serial = 0;
    const auto fresh_words = [&serial](std::int64_t n) {
        std::vector<std::string> words;
        const std::string tag = std::to_string(serial++);
        for (std::int64_t k = 0; k < n; ++k) words.push_back("ab" + tag + "ba" + std::to_string(k) + "ab");
        return words;
    };
    const auto fresh_text = [&](std::int64_t n) { return joined(fresh_words(n)); };
    expect_paced({
        call_row("CharLMPlan::encode", 16384, words_of, [&](const Words& words) { return charlm.encode(words); }),
        call_row("TransformerEncoder::encode", 16384, words_of,
                 [&](const Words& words) { return encoder.encode(words, false); }),
        call_row("WordPieceTokenizer::encode", 16384, fresh_words,
                 [&](const Words& words) { return wordpiece.encode(words, true); }),
        call_row("ByteBPETokenizer::encode", 16384, fresh_words,
                 [&](const Words& words) { return bpe.encode(words, true); }),
        call_row("ByteBPETokenizer::tokenize", 16384, fresh_text,
                 [&](const std::string& text) { return bpe.tokenize(text); }),
        call_row("XLMRobertaTokenizer::encode", 16384, fresh_words,
                 [&](const Words& words) { return unigram.encode(words, true); }),
        call_row("XLMRobertaTokenizer::tokenize", 16384, fresh_text,
                 [&](const std::string& text) { return unigram.tokenize(text); }),
    });
}

}  // namespace
