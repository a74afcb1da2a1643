// The transformer encoder over compiled test packages: construction checks,
// package runs and their output checks, windows over long inputs against the
// eager module run per window, and pooling to words.

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lintara/transformer.hpp"
#include "tests/cpp/bundle_writer.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::TransformerEncoder;
using lintara::TransformerError;
using lintara::testing::error_of;
using lintara::testing::Rows;
using lintara::testing::transformer_package;

// Ids: [CLS] 2, [SEP] 3, "the" 5, "cat" 6, "un" 7, "##believ" 8, "##able" 9,
// "x" 10, "y" 11.
const std::vector<std::string> kVocabulary = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "-",      "the",
                                              "cat",   "un",    "##believ", "##able", "x", "y"};

// Builds an encoder in its WordPiece form with the test vocabulary's "[UNK]", "[CLS]" and "[SEP]"
// tokens and the "##" continuation prefix. The vocabulary is taken by value and moved in, so a
// case can pass its own, including an empty one. The two true flags are the ones the cased test
// below sets to false, which leaves "The" unknown.
TransformerEncoder wordpiece_encoder(const fs::path& package, std::size_t model_max_length = 512,
                                     std::size_t intra_op_threads = 0,
                                     std::vector<std::string> vocabulary = kVocabulary) {
    return TransformerEncoder(package, std::move(vocabulary), true, true, intra_op_threads, model_max_length,
                              "[UNK]", "[CLS]", "[SEP]", "##", 100);
}

// Copies a 2-D float tensor into nested vectors one element at a time through item(). The type and
// rank checks are EXPECTs, so a failure is recorded and the copy still goes ahead.
Rows rows_of(const at::Tensor& tensor) {
    EXPECT_EQ(tensor.scalar_type(), at::kFloat);
    EXPECT_EQ(tensor.dim(), 2);
    Rows rows;
    for (std::int64_t r = 0; r < tensor.size(0); ++r) {
        std::vector<float> row;
        for (std::int64_t c = 0; c < tensor.size(1); ++c) row.push_back(tensor[r][c].item<float>());
        rows.push_back(std::move(row));
    }
    return rows;
}

// Compares row by row with an absolute tolerance. A row-count or row-length mismatch ends only
// this helper, before it indexes past the shorter side.
void expect_close(const Rows& actual, const Rows& expected, float tolerance = 1e-5F) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t r = 0; r < actual.size(); ++r) {
        ASSERT_EQ(actual[r].size(), expected[r].size()) << "row " << r;
        for (std::size_t c = 0; c < actual[r].size(); ++c) {
            EXPECT_NEAR(actual[r][c], expected[r][c], tolerance) << "row " << r << " column " << c;
        }
    }
}

// `count` words of one subword each: with the two special tokens, count + 2
// subwords.
std::vector<std::string> one_subword_words(std::size_t count) { return std::vector<std::string>(count, "x"); }

// The cases are ordered so that each one fails a check that the later cases pass. Which message
// appears therefore shows which check runs first.
TEST(TransformerEncoder, ConstructorChecksInOrder) {
    lintara::testing::TempDir scratch;
    const fs::path package = transformer_package("identity");
    // Four paths under the scratch directory: one that never exists, a plain text file that is not
    // a package, a symlink to the real package and a symlink to the missing path.
    const fs::path missing = scratch / "missing.pt2";
    const fs::path not_a_package = scratch / "notes.pt2";
    lintara::testing::write_file(not_a_package, "not a package");
    fs::create_symlink(package, scratch / "link.pt2");
    fs::create_symlink(missing, scratch / "dangling.pt2");
    // The current ATen thread count. Asking for threads + 1 would change it and must be refused,
    // while asking for threads itself or for 0 is accepted.
    const std::size_t threads = static_cast<std::size_t>(at::get_num_threads());
    const std::string thread_message =
        "TransformerError: intra_op_threads cannot change the process-wide ATen thread pool during "
        "TransformerEncoder construction; call torch.set_num_threads() before constructing Lintara models";

    struct Case {
        fs::path path;
        std::size_t model_max_length;
        std::size_t threads;
        std::vector<std::string> vocabulary;
        std::string expected;  // "" when it loads; ending in ": " when a cause follows
    };
    // The first two cases differ only in the vocabulary, so the empty-vocabulary error wins over
    // the missing path. The fourth and fifth cases differ only in a length of 4 versus 5, so the
    // length check comes before the thread check.
    const Case cases[] = {
        // The tokenizer is built first, then the path, the length and the
        // thread count are checked, and only then is the package loaded.
        {missing, 4, threads + 1, {}, "WordPieceError: WordPiece vocabulary cannot be empty"},
        {missing, 4, threads + 1, kVocabulary,
         "TransformerError: AOTInductor transformer model does not exist: " + missing.string()},
        {scratch / "dangling.pt2", 512, 0, kVocabulary,
         "TransformerError: AOTInductor transformer model does not exist: " + (scratch / "dangling.pt2").string()},
        {package, 4, threads + 1, kVocabulary, "TransformerError: transformer model_max_length must be at least 5"},
        {package, 5, threads + 1, kVocabulary, thread_message},
        {not_a_package, 5, threads, kVocabulary,
         "TransformerError: could not load AOTInductor transformer '" + not_a_package.string() + "': "},
        {scratch.path(), 5, 0, kVocabulary,
         "TransformerError: could not load AOTInductor transformer '" + scratch.path().string() + "': "},
        {package, 5, threads, kVocabulary, ""},
        {package, 512, 0, kVocabulary, ""},
        {scratch / "link.pt2", 512, 0, kVocabulary, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + std::to_string(c.model_max_length) + " " + std::to_string(c.threads));
        const std::string error =
            error_of([&] { wordpiece_encoder(c.path, c.model_max_length, c.threads, c.vocabulary); });
        if (c.expected.ends_with(": ")) {
            EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << error;
            EXPECT_GT(error.size(), c.expected.size()) << error;
        } else {
            // Every other case must match exactly, so a case that loads expects error_of to report
            // nothing.
            EXPECT_EQ(error, c.expected);
        }
    }
    // The refused thread requests above must have left the process-wide count unchanged.
    EXPECT_EQ(at::get_num_threads(), static_cast<int>(threads));

    // Loaded through the symlink, the encoder reports the link path it was given, not the file the
    // link points to.
    const TransformerEncoder encoder = wordpiece_encoder(scratch / "link.pt2");
    EXPECT_EQ(encoder.model_path(), scratch / "link.pt2");
    EXPECT_EQ(TransformerEncoder::runtime_version(), "2.13.0");
}

// Each word is pooled from its last subword. For "unbelievable", whose subwords are 7, 8 and 9 at
// positions 2 to 4, that is "##able" at position 4, giving the row {9, 4, 7}.
TEST(TransformerEncoder, PoolsEachWordsLastSubwordAndKeepsEndpointsOnRequest) {
    // Row j of the identity package is [id, j, subwords].
    const TransformerEncoder encoder = wordpiece_encoder(transformer_package("identity"));
    const std::vector<std::string> words = {"the", "unbelievable", "cat"};
    const lintara::WordPieceEncoding encoding = encoder.tokenize(words, true);
    EXPECT_EQ(encoding.input_ids, (std::vector<std::int64_t>{2, 5, 7, 8, 9, 6, 3}));
    EXPECT_EQ(encoding.word_ids, (std::vector<std::int64_t>{-1, 0, 1, 1, 1, 2, -1}));
    // Without endpoints, tokenize drops the [CLS] id 2 and the [SEP] id 3.
    EXPECT_EQ(encoder.tokenize(words, false).input_ids, (std::vector<std::int64_t>{5, 7, 8, 9, 6}));

    // The third column is 7 in both lists, so the package always runs over all seven subwords,
    // specials included. The flag only decides whether rows 0 and 6 are returned.
    const Rows words_only = {{5, 1, 7}, {9, 4, 7}, {6, 5, 7}};
    const Rows with_endpoints = {{2, 0, 7}, {5, 1, 7}, {9, 4, 7}, {6, 5, 7}, {3, 6, 7}};
    EXPECT_EQ(rows_of(encoder.encode_words_tensor(words, false)), words_only);
    EXPECT_EQ(encoder.encode(words, false), words_only);
    EXPECT_EQ(encoder.encode(words, true), with_endpoints);

    // A word listed twice is pooled twice, each from its own subwords.
    EXPECT_EQ(encoder.encode({"cat", "cat"}, false), (Rows{{6, 1, 4}, {6, 2, 4}}));
}

TEST(TransformerEncoder, AnEmptyWordListStillRunsThePackageOnce) {
    const TransformerEncoder identity = wordpiece_encoder(transformer_package("identity"));
    // No words still means a run over [CLS] and [SEP]. The result has zero rows, but its width of
    // 3 is taken from that run.
    const at::Tensor none = identity.encode_words_tensor({}, false);
    EXPECT_EQ(none.sizes(), (at::IntArrayRef{0, 3}));  // the width comes from the run
    EXPECT_EQ(none.scalar_type(), at::kFloat);
    EXPECT_TRUE(identity.encode({}, false).empty());
    // With endpoints kept, the two special rows come back: positions 0 and 1 in a run of 2
    // subwords.
    EXPECT_EQ(identity.encode({}, true), (Rows{{2, 0, 2}, {3, 1, 2}}));

    // A package that fails every run fails for no words as well.
    const TransformerEncoder broken = wordpiece_encoder(transformer_package("float64"));
    EXPECT_EQ(error_of([&] { broken.encode({}, false); }),
              "TransformerError: AOTInductor transformer output must be float32");
}

// In every case a later window supplies rows only from its start plus an overlap onward, and the
// rows before that come from the previous window. For M = 40 and 81 subwords the overlap is 20:
// the window at 20 gives rows 40 to 59, the one at 60 gives rows 80 onward, and it is 21 long.
TEST(TransformerEncoder, LongInputsRunInOverlappingWindows) {
    // Each row of the identity package tells the window it came from: its
    // position in the window and the window's length.
    struct Window {
        std::int64_t first_row;  // the first row it contributes
        std::int64_t start;
        std::int64_t length;
    };
    struct Case {
        std::size_t model_max_length;
        std::int64_t subwords;
        std::vector<Window> windows;
    };
    // The overlap read from these cases is 8 for M = 16, 5 for M = 10, 20 for M = 40 and 20 for M
    // = 512. In the last case the window at 492 supplies rows from 512.
    const Case cases[] = {
        {16, 16, {{0, 0, 16}}},                                        // exactly M: one run
        {16, 17, {{0, 0, 16}, {16, 8, 9}}},                            // one more: two windows
        {16, 40, {{0, 0, 16}, {16, 8, 16}, {24, 16, 16}, {32, 24, 16}}},  // 16, 8, 8 and 8 rows
        {10, 11, {{0, 0, 10}, {10, 5, 6}}},                            // step 5
        {9, 9, {{0, 0, 9}}},
        {5, 5, {{0, 0, 5}}},
        {40, 81, {{0, 0, 40}, {40, 20, 40}, {60, 40, 40}, {80, 60, 21}}},  // step 20, overlap 20
        {512, 1000, {{0, 0, 512}, {512, 492, 508}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.model_max_length) + " / " + std::to_string(c.subwords));
        const TransformerEncoder encoder = wordpiece_encoder(transformer_package("identity"), c.model_max_length);
        // Each "x" is one subword, so subwords - 2 words plus the two specials give exactly
        // c.subwords rows.
        const Rows rows = encoder.encode(one_subword_words(static_cast<std::size_t>(c.subwords) - 2), true);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.subwords));
        // For each row, find the last window whose first contributed row is at or before it. The
        // expected position is then the row minus that window's start, and the expected length is
        // that window's length.
        for (std::int64_t row = 0; row < c.subwords; ++row) {
            std::size_t k = 0;
            while (k + 1 < c.windows.size() && c.windows[k + 1].first_row <= row) ++k;
            // The first row is [CLS] (id 2), the last is [SEP] (id 3), and every row between them
            // is "x" (id 10).
            const float id = row == 0 ? 2.0F : row == c.subwords - 1 ? 3.0F : 10.0F;
            const std::vector<float> expected = {id, static_cast<float>(row - c.windows[k].start),
                                                 static_cast<float>(c.windows[k].length)};
            ASSERT_EQ(rows[static_cast<std::size_t>(row)], expected) << "row " << row;
        }
    }

    // Model lengths of 5 to 9 leave windows too short to overlap.
    for (std::size_t longest = 5; longest <= 9; ++longest) {
        const TransformerEncoder encoder = wordpiece_encoder(transformer_package("identity"), longest);
        // longest - 2 words plus the two specials fill exactly one run, so no windows are needed.
        EXPECT_EQ(encoder.encode(one_subword_words(longest - 2), false).size(), longest - 2);
        // One more word makes longest + 1 subwords. That needs windows, and these lengths cannot
        // supply them.
        EXPECT_EQ(error_of([&] { encoder.encode(one_subword_words(longest - 1), false); }),
                  "TransformerError: transformer model_max_length is too small for overlapping slices");
    }
}

TEST(TransformerEncoder, WindowedInputsEqualTheEagerModuleRunPerWindow) {
    // Words of one and of three subwords, so that words straddle windows.
    const auto words_of = [](std::size_t count) {
        const std::string cycle[] = {"the", "unbelievable", "cat", "x", "y", "un"};
        std::vector<std::string> words;
        for (std::size_t i = 0; i < count; ++i) words.push_back(cycle[i % 6]);
        return words;
    };
    struct Case {
        const char* module;
        std::size_t model_max_length;
        std::size_t words;
        bool keep_endpoints;
    };
    const Case cases[] = {
        {"context", 16, 9, false},    // 16 subwords: one run
        {"context", 16, 10, true},    // two windows
        {"context", 16, 24, false},   // several windows
        {"context", 512, 700, true},  // 1,168 subwords in windows of 512
        {"small", 16, 24, true},
        {"small", 40, 60, false},
    };
    // Builds a JSON array with one job per case. The comma is skipped while jobs is still just
    // "[", which has size 1.
    std::string jobs = "[";
    // The encoders and their inputs are kept, so a single eager_reference call serves every case.
    // Each encoder is then run afterwards on its own stored input.
    std::vector<TransformerEncoder> encoders;
    std::vector<std::vector<std::string>> inputs;
    for (const Case& c : cases) {
        encoders.push_back(wordpiece_encoder(transformer_package(c.module), c.model_max_length));
        inputs.push_back(words_of(c.words));
        // The reference is given the ids and word ids from this encoder's own tokenizer. Both
        // sides therefore start from identical subwords.
        const lintara::WordPieceEncoding encoding = encoders.back().tokenize(inputs.back(), true);
        jobs += std::string(jobs.size() > 1 ? "," : "") + "{\"module\": \"" + c.module +
                "\", \"input_ids\": " + lintara::testing::json_list(encoding.input_ids) +
                ", \"word_ids\": " + lintara::testing::json_list(encoding.word_ids) +
                ", \"model_max_length\": " + std::to_string(c.model_max_length) +
                ", \"keep_endpoints\": " + (c.keep_endpoints ? "true" : "false") + "}";
    }
    // Reference results come back in job order, one per case. The size check guards the indexing
    // below.
    const std::vector<Rows> expected = lintara::testing::eager_reference(jobs + "]");
    ASSERT_EQ(expected.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].module) + " " + std::to_string(cases[i].model_max_length) + " " +
                     std::to_string(cases[i].words));
        const Rows actual = encoders[i].encode(inputs[i], cases[i].keep_endpoints);
        // One row per word, plus the [CLS] and [SEP] rows when endpoints are kept.
        EXPECT_EQ(actual.size(), cases[i].words + (cases[i].keep_endpoints ? 2 : 0));
        expect_close(actual, expected[i]);
    }
}

TEST(TransformerEncoder, EncodeIdsRunsOnceWithTheGivenMask) {
    const TransformerEncoder encoder = wordpiece_encoder(transformer_package("mask"));
    const std::vector<std::int64_t> ids = {2, 5, 6, 7, 3};
    const std::vector<std::int64_t> mask = {1, 1, 0, 2, 1};  // values are passed on unchecked
    const std::vector<Rows> expected = lintara::testing::eager_reference(
        R"([{"module": "mask", "input_ids": [2, 5, 6, 7, 3]},
            {"module": "mask", "input_ids": [2, 5, 6, 7, 3], "mask": [1, 1, 0, 2, 1]},
            {"module": "mask", "input_ids": [6]}])");
    // An empty mask and an all-ones mask must both give the reference result computed without any
    // mask.
    expect_close(encoder.encode_ids(ids, {}), expected[0]);
    expect_close(encoder.encode_ids(ids, {1, 1, 1, 1, 1}), expected[0]);
    expect_close(encoder.encode_ids(ids, mask), expected[1]);
    expect_close(rows_of(encoder.encode_ids_tensor(ids, mask)), expected[1]);
    expect_close(encoder.encode_ids({6}, {}), expected[2]);  // below the exported minimum length

    // A mask of the wrong length is refused before any run.
    EXPECT_EQ(error_of([&] { encoder.encode_ids(ids, {1, 1}); }),
              "TransformerError: transformer attention mask length does not match input ids");
    // No ids: nothing runs and the mask is not looked at.
    EXPECT_TRUE(encoder.encode_ids({}, {1, 1}).empty());
    // Unlike an empty word list, which still runs over the two specials, empty ids give a 0 by 0
    // float tensor.
    EXPECT_EQ(encoder.encode_ids_tensor({}, {1}).sizes(), (at::IntArrayRef{0, 0}));
    EXPECT_EQ(encoder.encode_ids_tensor({}, {}).scalar_type(), at::kFloat);
}

// Construction does not check the output form. Each bad package loads, and every run of it fails,
// whether reached through encode_ids or through encode.
TEST(TransformerEncoder, RefusesPackagesOfAnotherOutputForm) {
    const struct {
        const char* package;
        const char* message;
    } cases[] = {
        {"two_outputs", "AOTInductor transformer must return exactly one tensor"},
        {"float64", "AOTInductor transformer output must be float32"},
        {"wrong_rank", "AOTInductor transformer output must have shape [1, subwords, hidden]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const TransformerEncoder encoder = wordpiece_encoder(transformer_package(c.package));  // loads
        EXPECT_EQ(error_of([&] { encoder.encode_ids({2, 5, 3}, {}); }), std::string("TransformerError: ") + c.message);
        EXPECT_EQ(error_of([&] { encoder.encode({"the", "cat"}, true); }),
                  std::string("TransformerError: ") + c.message);
    }
}

TEST(TransformerEncoder, AFailedRunIsATransformerErrorAndLeavesTheEncoderUsable) {
    // 16 learned positions: a run over 20 subwords indexes past the table.
    const TransformerEncoder encoder = wordpiece_encoder(transformer_package("positions"));
    // Twenty ids exceed the package's 16 learned positions, so the run fails inside the package.
    const std::string error = error_of([&] { encoder.encode_ids(std::vector<std::int64_t>(20, 5), {}); });
    const std::string prefix = "TransformerError: AOTInductor transformer inference failed: ";
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
    EXPECT_NE(error.find("index out of bounds"), std::string::npos) << error;
    EXPECT_EQ(error.find("Exception raised from"), std::string::npos) << error;  // no backtrace
    // After the failed run, a run of 16 ids on the same encoder still succeeds.
    EXPECT_EQ(encoder.encode_ids(std::vector<std::int64_t>(16, 5), {}).size(), 16u);
}

// This is the byte-level BPE form: an empty merge list, 0 threads, a length of 512 and the
// "<unk>", "<s>" and "</s>" tokens.
TEST(TransformerEncoder, AWordWithoutSubwordsFailsTheWholeCall) {
    // The byte-level BPE tokenizer gives an empty word no ids.
    const TransformerEncoder encoder(transformer_package("identity"), lintara::testing::byte_level_vocabulary(), {},
                                     false, 0, 512, "<unk>", "<s>", "</s>");
    EXPECT_EQ(encoder.encode({"a", "b"}, false).size(), 2u);
    // The reported word number is the zero-based position in the word list. The empty word here is
    // at index 1.
    EXPECT_EQ(error_of([&] { encoder.encode({"a", "", "b"}, false); }),
              "TransformerError: transformer tokenizer produced no subword for word 1");
    // The same check fails the call when endpoints are kept, now for the empty word at index 2.
    EXPECT_EQ(error_of([&] { encoder.encode({"a", "b", ""}, true); }),
              "TransformerError: transformer tokenizer produced no subword for word 2");
}

// Each constructor form must tokenize exactly as the matching standalone tokenizer built with the
// same arguments.
TEST(TransformerEncoder, EachFormHoldsTheTokenizerItsArgumentsDescribe) {
    const fs::path package = transformer_package("identity");
    const std::vector<std::string> words = {"The", "cat", "unbelievable"};

    const TransformerEncoder wordpiece = wordpiece_encoder(package);
    const lintara::WordPieceTokenizer wordpiece_alone(kVocabulary, true, true, "[UNK]", "[CLS]", "[SEP]", "##", 100);
    EXPECT_EQ(wordpiece.tokenize(words, true).input_ids, wordpiece_alone.encode(words, true).input_ids);
    // Cased: "The" is unknown.
    const TransformerEncoder cased(package, kVocabulary, false, false, 0, 512, "[UNK]", "[CLS]", "[SEP]", "##", 100);
    // With both flags false, "The" is not found in the lower-case vocabulary and becomes [UNK], id
    // 1.
    EXPECT_EQ(cased.tokenize({"The"}, false).input_ids, (std::vector<std::int64_t>{1}));

    std::vector<std::string> bytes = lintara::testing::byte_level_vocabulary();
    bytes.push_back("ca");
    const std::vector<std::pair<std::string, std::string>> merges = {{"c", "a"}};
    // The single merge joins "c" and "a". The "ca" token appended to the vocabulary just before is
    // what lets that merge produce an id.
    const TransformerEncoder bpe(package, bytes, merges, true, 0, 512, "<unk>", "<s>", "</s>");
    const lintara::ByteBPETokenizer bpe_alone(bytes, merges, "<unk>", "<s>", "</s>", true);
    EXPECT_EQ(bpe.tokenize(words, true).input_ids, bpe_alone.encode(words, true).input_ids);
    EXPECT_EQ(bpe.tokenize({"cat"}, false).input_ids.size(), 3u);  // prefix space, "ca", "t"

    const std::vector<std::string> pieces = {"<unk>", "<s>", "</s>", "\u2581cat", "\u2581", "c", "a", "t"};
    const std::vector<float> scores = {0, 0, 0, -1, -2, -3, -3, -3};
    const std::vector<std::uint8_t> no_normalisation = {0, 0, 0, 0};
    // This is the unigram form, taking pieces with their scores plus the byte list, followed by 0,
    // 0, a length of 512 and the "<s>" and "</s>" tokens.
    const TransformerEncoder unigram(package, pieces, scores, no_normalisation, 0, 0, 512, "<s>", "</s>");
    const lintara::XLMRobertaTokenizer unigram_alone(pieces, scores, no_normalisation, 0, "<s>", "</s>");
    EXPECT_EQ(unigram.tokenize({"cat", "act"}, true).input_ids, unigram_alone.encode({"cat", "act"}, true).input_ids);
    EXPECT_EQ(unigram.tokenize({"cat"}, true).input_ids, (std::vector<std::int64_t>{1, 3, 2}));
}

}  // namespace
