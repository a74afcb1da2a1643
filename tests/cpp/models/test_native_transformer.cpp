// The native transformer: the assets' "transformer" object read key by key,
// the strict base64 charsmap decoder, the width check of every result, and
// packages of verified bundles limited to the artifacts their manifest lists.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoders/transformer/native_transformer.hpp"
#include "tests/cpp/bundle_writer.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::ModelBundle;
using lintara::TransformerError;
using lintara::detail::decode_base64_charsmap;
using lintara::detail::NativeTransformer;
using lintara::testing::error_of;
using Bytes = std::vector<std::uint8_t>;

// Wraps text in double quotes, escaping only the quote and the backslash, so a path such as C:\x
// becomes "C:\\x"; every other character, control characters included, is copied as it is.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A comma goes before every element except the first, which is detected by the output still being
// just "[". An empty list gives "[]".
std::string json_strings(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const std::string& text : texts) {
        if (out.size() > 1) out += ',';
        out += json_string(text);
    }
    return out + "]";
}

// A bundle holding the identity package as its listed artifact "model.pt2"
// and the small transformer's package as "unlisted.pt2", a file of the
// bundle directory that its manifest does not list.
const fs::path& bundle_dir() {
    // Built once per process. The writer runs first and writes the manifest for model.pt2. The
    // small package is copied in afterwards, so it sits in the bundle directory without being
    // listed in that manifest.
    static const fs::path dir = [] {
        const std::string jobs = R"([{"bundle": "<dir>/bundle", "processor": "pos", "artifacts": [{"path": "model.pt2",
            "file": )" + json_string(lintara::testing::transformer_package("identity").string()) + "}]}]";
        return lintara::testing::fixture_set("native-transformer", jobs, [&](const fs::path& out) {
            lintara::testing::run_bundle_writer(lintara::testing::with_dir(jobs, out), out);
            fs::copy_file(lintara::testing::transformer_package("small"), out / "bundle" / "unlisted.pt2");
        }) / "bundle";
    }();
    return dir;
}

// The members of a "transformer" object as JSON texts, an empty text
// standing for an absent member; "tokenizer" holds the members of the
// tokenizer object unless `top` sets it.
struct Assets {
    // Because this is a std::map, members come out in key order, not in the order they were set.
    // Values are raw JSON texts, so string values carry their own quotes.
    std::map<std::string, std::string> top;
    std::map<std::string, std::string> tokenizer;

    // The add lambda skips empty values and puts ", " only after the opening brace has been
    // followed by a member. If top holds a "tokenizer" entry, that entry replaces the built
    // tokenizer object. If that entry is "", the member is dropped altogether, so {"tokenizer",
    // ""} yields a missing key and {"tokenizer", "[]"} yields an array.
    std::string text() const {
        std::string out = "{";
        auto add = [](std::string& object, const std::string& key, const std::string& value) {
            if (!value.empty()) object += (object.size() > 1 ? ", " : "") + json_string(key) + ": " + value;
        };
        for (const auto& [key, value] : top) add(out, key, value);
        if (!top.contains("tokenizer")) {
            std::string inner = "{";
            for (const auto& [key, value] : tokenizer) add(inner, key, value);
            add(out, "tokenizer", inner + "}");
        }
        return out + "}";
    }
};

// Sets one member ("" removes it): "key" at the top, "tokenizer.key" in the
// tokenizer object.
using Edit = std::pair<std::string, std::string>;

// The length 10 is that of "tokenizer.", so "tokenizer.type" edits the key "type". Setting ""
// keeps the entry, and text() then leaves the member out.
Assets edited(Assets assets, const Edit& edit) {
    const bool inner = edit.first.starts_with("tokenizer.");
    (inner ? assets.tokenizer : assets.top)[inner ? edit.first.substr(10) : edit.first] = edit.second;
    return assets;
}

// Ids follow list position: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, the 4, cat 5, ##s 6.
const std::vector<std::string> kWordPieceVocabulary = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "cat", "##s"};

// The hidden_size of 3 matches the identity package listed as model.pt2. Every value is JSON text.
Assets wordpiece_assets() {
    return {{{"backend", "\"aotinductor\""}, {"artifact", "\"model.pt2\""}, {"hidden_size", "3"},
             {"model_max_length", "512"}},
            {{"type", "\"WordPiece\""},
             {"vocabulary", json_strings(kWordPieceVocabulary)},
             {"max_input_characters_per_word", "100"},
             {"continuing_subword_prefix", "\"##\""},
             {"sep_token", "\"[SEP]\""},
             {"cls_token", "\"[CLS]\""},
             {"unknown_token", "\"[UNK]\""},
             {"strip_accents", "true"},
             {"lowercase", "true"}}};
}

// "ca" is appended last, so its id equals the length of the byte-level vocabulary.
std::vector<std::string> byte_vocabulary() {
    std::vector<std::string> vocabulary = lintara::testing::byte_level_vocabulary();
    vocabulary.push_back("ca");
    return vocabulary;
}

// Only the tokenizer object is replaced; the top-level members stay those of the WordPiece assets.
Assets byte_bpe_assets() {
    Assets assets = wordpiece_assets();
    assets.tokenizer = {{"type", "\"ByteBPE\""},
                        {"vocabulary", json_strings(byte_vocabulary())},
                        {"merges", R"([["c", "a"]])"},
                        {"sep_token", "\"</s>\""},
                        {"cls_token", "\"<s>\""},
                        {"unknown_token", "\"<unk>\""},
                        {"add_prefix_space", "false"}};
    return assets;
}

// Ids by position: <unk> 0, <s> 1, </s> 2, ▁cat 3, ▁ 4, c 5, a 6, t 7. The scores list is aligned
// with these entries.
const std::vector<std::string> kPieces = {"<unk>", "<s>", "</s>", "\u2581cat", "\u2581", "c", "a", "t"};

Assets unigram_assets() {
    Assets assets = wordpiece_assets();
    assets.tokenizer = {{"type", "\"XLMRobertaUnigram\""},
                        {"vocabulary", json_strings(kPieces)},
                        {"scores", "[0, 0, 0, -1, -2.5, -3, -3, -3]"},  // integers and floats
                        {"sep_token", "\"</s>\""},
                        {"cls_token", "\"<s>\""},
                        {"unknown_id", "0"},
                        {"precompiled_charsmap", "\"AAAAAA==\""}};  // a trie of size 0
    return assets;
}

// Each call opens a fresh bundle with the given verification setting. Any refusal is thrown from
// the constructor, which is where error_of catches it.
std::unique_ptr<NativeTransformer> load(const Assets& assets, bool verify = true) {
    auto bundle = std::make_shared<ModelBundle>(bundle_dir(), verify);
    return std::make_unique<NativeTransformer>(bundle, lintara::detail::parse_json(assets.text()));
}

// Every edit is a fault, listed in the order in which the reader meets
// them: with the faults from i on applied at once, fault i is the one
// reported. Without any fault the assets load.
void expect_reported_in_order(const Assets& base, const std::vector<std::pair<Edit, std::string>>& faults) {
    // Edits are applied from the last fault down to fault i, so fault i is written last and wins
    // over any later edit of the same key. For example, with i = 0 the backend is set to
    // "\"AOTInductor\"", then to 3, then removed, so the missing-key message is the one expected.
    for (std::size_t i = 0; i < faults.size(); ++i) {
        Assets assets = base;
        // The post-decrement in the condition runs j from faults.size() - 1 down to i inclusive
        // without an unsigned wrap.
        for (std::size_t j = faults.size(); j-- > i;) assets = edited(assets, faults[j].first);
        // On failure, this prints the exact assets text that was loaded.
        SCOPED_TRACE(assets.text());
        EXPECT_EQ(error_of([&] { load(assets); }), faults[i].second);
    }
    // An empty message means nothing was thrown, so the unedited assets must load.
    EXPECT_EQ(error_of([&] { load(base); }), "");
}

// In the expected messages, the tokenizer type name is only judged after the vocabulary is read,
// and model_max_length's lower bound is only checked after the tokenizer is built. Both appear
// late in the list.
TEST(NativeTransformer, ReadsTheAssetsInOrder) {
    expect_reported_in_order(
        wordpiece_assets(),
        {
            {{"backend", ""}, "JsonError: missing JSON key 'backend' at assets.transformer"},
            {{"backend", "3"}, "JsonError: expected JSON string"},
            {{"backend", "\"AOTInductor\""}, "TransformerError: unsupported transformer runtime backend"},
            {{"artifact", ""}, "JsonError: missing JSON key 'artifact' at assets.transformer"},
            {{"artifact", "5"}, "JsonError: expected JSON string at assets.transformer.artifact"},
            {{"artifact", "\"../model.pt2\""},
             "TransformerError: transformer artifact must be a bundle-local filename"},
            {{"artifact", "\"unlisted.pt2\""},
             "TransformerError: transformer artifact is not listed in the verified bundle manifest: unlisted.pt2"},
            {{"hidden_size", ""}, "JsonError: missing JSON key 'hidden_size' at assets.transformer"},
            {{"hidden_size", "0"}, "TransformerError: assets.transformer.hidden_size must be positive"},
            {{"hidden_size", "\"3\""}, "JsonError: expected JSON integer at assets.transformer.hidden_size"},
            {{"model_max_length", "-1"}, "TransformerError: assets.transformer.model_max_length must be positive"},
            {{"tokenizer", ""}, "JsonError: missing JSON key 'tokenizer' at assets.transformer"},
            {{"tokenizer", "[]"}, "JsonError: expected JSON object at assets.transformer.tokenizer"},
            {{"tokenizer.type", ""}, "JsonError: missing JSON key 'type' at assets.transformer.tokenizer"},
            {{"tokenizer.type", "1"}, "JsonError: expected JSON string at assets.transformer.tokenizer.type"},
            {{"tokenizer.vocabulary", ""}, "JsonError: missing JSON key 'vocabulary' at assets.transformer.tokenizer"},
            {{"tokenizer.vocabulary", R"(["a", 1])"},
             "JsonError: expected JSON string at assets.transformer.tokenizer.vocabulary[]"},
            {{"tokenizer.type", "\"wordpiece\""},
             "TransformerError: unsupported native transformer tokenizer type: wordpiece"},
            {{"tokenizer.max_input_characters_per_word", "0"},
             "TransformerError: assets.transformer.tokenizer.max_input_characters_per_word must be positive"},
            {{"tokenizer.continuing_subword_prefix", ""},
             "JsonError: missing JSON key 'continuing_subword_prefix' at assets.transformer.tokenizer"},
            {{"tokenizer.sep_token", ""}, "JsonError: missing JSON key 'sep_token' at assets.transformer.tokenizer"},
            {{"tokenizer.cls_token", ""}, "JsonError: missing JSON key 'cls_token' at assets.transformer.tokenizer"},
            {{"tokenizer.unknown_token", "7"},
             "JsonError: expected JSON string at assets.transformer.tokenizer.unknown_token"},
            {{"tokenizer.strip_accents", ""},
             "JsonError: missing JSON key 'strip_accents' at assets.transformer.tokenizer"},
            {{"tokenizer.lowercase", "\"true\""},
             "JsonError: expected JSON boolean at assets.transformer.tokenizer.lowercase"},
            {{"tokenizer.vocabulary", R"(["[UNK]", "[CLS]"])"},
             "WordPieceError: WordPiece vocabulary is missing required token: [SEP]"},
            {{"model_max_length", "3"}, "TransformerError: transformer model_max_length must be at least 5"},
        });

    // Only tokenizer faults are listed, because the top-level members are the WordPiece ones
    // already covered. The [[1, 2]] case reports index 1, so the second entry of a merge is read
    // before the first. A merge whose result "ct" is absent from the vocabulary is reported last.
    expect_reported_in_order(
        byte_bpe_assets(),
        {
            {{"tokenizer.merges", ""}, "JsonError: missing JSON key 'merges' at assets.transformer.tokenizer"},
            {{"tokenizer.merges", "{}"}, "JsonError: expected JSON array at assets.transformer.tokenizer.merges"},
            {{"tokenizer.merges", R"([["c", "a"], "ca"])"},
             "JsonError: expected JSON array at assets.transformer.tokenizer.merges[]"},
            {{"tokenizer.merges", R"([["c", "a", "t"]])"},
             "TransformerError: byte BPE merge must contain exactly two tokens"},
            {{"tokenizer.merges", "[[1, 2]]"},
             "JsonError: expected JSON string at assets.transformer.tokenizer.merges[][1]"},
            {{"tokenizer.merges", R"([[1, "a"]])"},
             "JsonError: expected JSON string at assets.transformer.tokenizer.merges[][0]"},
            {{"tokenizer.sep_token", ""}, "JsonError: missing JSON key 'sep_token' at assets.transformer.tokenizer"},
            {{"tokenizer.cls_token", ""}, "JsonError: missing JSON key 'cls_token' at assets.transformer.tokenizer"},
            {{"tokenizer.unknown_token", ""},
             "JsonError: missing JSON key 'unknown_token' at assets.transformer.tokenizer"},
            {{"tokenizer.add_prefix_space", "1"},
             "JsonError: expected JSON boolean at assets.transformer.tokenizer.add_prefix_space"},
            {{"tokenizer.merges", R"([["c", "t"]])"}, "SubwordError: byte-level BPE vocabulary is missing token: ct"},
        });

    // The unknown id 99 lies past the eight pieces, and it is refused only after the charsmap has
    // been decoded.
    expect_reported_in_order(
        unigram_assets(),
        {
            {{"tokenizer.scores", ""}, "JsonError: missing JSON key 'scores' at assets.transformer.tokenizer"},
            {{"tokenizer.scores", R"([0, "x"])"},
             "JsonError: expected JSON number at assets.transformer.tokenizer.scores[]"},
            {{"tokenizer.sep_token", ""}, "JsonError: missing JSON key 'sep_token' at assets.transformer.tokenizer"},
            {{"tokenizer.cls_token", ""}, "JsonError: missing JSON key 'cls_token' at assets.transformer.tokenizer"},
            {{"tokenizer.unknown_id", "1.5"},
             "JsonError: expected JSON integer at assets.transformer.tokenizer.unknown_id"},
            {{"tokenizer.precompiled_charsmap", ""},
             "JsonError: missing JSON key 'precompiled_charsmap' at assets.transformer.tokenizer"},
            {{"tokenizer.precompiled_charsmap", "\"AAAAA\""},
             "TransformerError: invalid base64 tokenizer charsmap length"},
            {{"tokenizer.precompiled_charsmap", "\"A===\""}, "TransformerError: invalid base64 tokenizer charsmap"},
            {{"tokenizer.unknown_id", "99"}, "SubwordError: XLM-R unknown id is out of range"},
        });
}

// Verification is off, so only the file name rule is tested here, not the manifest listing.
TEST(NativeTransformer, AcceptsOnlyBundleLocalFileNamesAsTheArtifact) {
    const std::string refused = "TransformerError: transformer artifact must be a bundle-local filename";
    const struct {
        const char* artifact;  // a JSON string
        bool accepted;
    } cases[] = {
        {R"("model.pt2")", true},  {R"("")", false},         {R"("/model.pt2")", false},
        {R"("pkg/model.pt2")", false}, {R"("model.pt2/")", false}, {R"(".")", false},
        {R"("..")", false},        {R"("..\u0000x")", false},  // the system would read ".."
    };
    // Each case replaces only the artifact member of otherwise valid assets.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.artifact);
        EXPECT_EQ(error_of([&] { load(edited(wordpiece_assets(), {"artifact", c.artifact}), false); }),
                  c.accepted ? "" : refused);
    }
}

// The unlisted package is given hidden_size 16 so that, once loaded without verification, its
// width check passes.
TEST(NativeTransformer, AVerifiedBundleLoadsOnlyAPackageItsManifestLists) {
    const Assets listed = wordpiece_assets();
    const Assets unlisted = edited(edited(listed, {"artifact", "\"unlisted.pt2\""}), {"hidden_size", "16"});
    EXPECT_EQ(error_of([&] { load(listed, true); }), "");
    EXPECT_EQ(error_of([&] { load(unlisted, true); }),
              "TransformerError: transformer artifact is not listed in the verified bundle manifest: unlisted.pt2");

    // Without verification no digest vouches for any file: the package is
    // loaded by name, as are the missing ones refused.
    const std::unique_ptr<NativeTransformer> small = load(unlisted, false);
    // The result is 16 wide, the width set by the edit above.
    EXPECT_EQ(small->encode({"the", "cats"}, false).sizes(), (at::IntArrayRef{2, 16}));
    // The refusal names the full path under the bundle directory.
    EXPECT_EQ(error_of([&] { load(edited(listed, {"artifact", "\"missing.pt2\""}), false); }),
              "TransformerError: AOTInductor transformer model does not exist: " +
                  (bundle_dir() / "missing.pt2").string());
}

// The identity package serves as the reference for the width check.
TEST(NativeTransformer, ChecksTheWidthOfEveryResultWithRows) {
    // The identity package's rows are 3 wide.
    const std::unique_ptr<NativeTransformer> right = load(wordpiece_assets());
    EXPECT_EQ(right->hidden_size(), 3);
    const at::Tensor rows = right->encode({"the", "cats"}, true);
    EXPECT_EQ(rows.sizes(), (at::IntArrayRef{4, 3}));
    // Values in the identity rows track the input ids; "##s" has id 6.
    EXPECT_EQ(rows[2][0].item<float>(), 6.0F);  // "##s", the last subword of "cats"
    // There is one row per given id.
    EXPECT_EQ(right->encode_ids({2, 4, 3}, {}).sizes(), (at::IntArrayRef{3, 3}));
    // Without special tokens, the ids are just the WordPiece pieces: the 4, cat 5, ##s 6.
    EXPECT_EQ(right->tokenize({"the", "cats"}, false).input_ids, (std::vector<std::int64_t>{4, 5, 6}));

    // A package of another width loads and serves calls without rows.
    const std::unique_ptr<NativeTransformer> wrong = load(edited(wordpiece_assets(), {"hidden_size", "4"}));
    EXPECT_EQ(wrong->hidden_size(), 4);
    // With nothing to encode, an empty 0 by 4 float tensor comes back with the asserted width, and
    // the mismatch goes unseen.
    for (const at::Tensor& none : {wrong->encode({}, false), wrong->encode_ids({}, {})}) {
        EXPECT_EQ(none.sizes(), (at::IntArrayRef{0, 4}));
        EXPECT_EQ(none.scalar_type(), at::kFloat);
    }
    const std::string disagrees = "TransformerError: AOTInductor transformer output hidden size disagrees with assets";
    EXPECT_EQ(error_of([&] { wrong->encode({"the"}, false); }), disagrees);
    // With no words but the flag set, the width check is still reached, unlike the empty call with
    // the flag clear.
    EXPECT_EQ(error_of([&] { wrong->encode({}, true); }), disagrees);
    EXPECT_EQ(error_of([&] { wrong->encode_ids({2, 3}, {}); }), disagrees);
}

// The type member selects which tokenizer is built.
TEST(NativeTransformer, BuildsTheTokenizerItsAssetsDescribe) {
    const struct {
        const char* type;
        Assets assets;
        std::vector<std::string> words;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"WordPiece", wordpiece_assets(), {"The", "cats"}, {2, 4, 5, 6, 3}},
        // "ca" merged, then "t"; without a prefix space.
        {"ByteBPE", byte_bpe_assets(), {"cat"}, {1, 259, 3 + 't', 2}},
        // "▁cat" (-1) beats "▁" "c" "a" "t" (-11.5).
        {"XLMRobertaUnigram", unigram_assets(), {"cat", "act"}, {1, 3, 4, 6, 5, 7, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(load(c.assets)->tokenize(c.words, true).input_ids, c.ids);
    }
}

// These are decoder cases with their expected bytes or messages.
TEST(Base64Charsmap, DecodesTheStandardAlphabetStrictly) {
    const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    EXPECT_EQ(decode_base64_charsmap(""), Bytes{});
    EXPECT_EQ(decode_base64_charsmap("TWFu"), text("Man"));
    EXPECT_EQ(decode_base64_charsmap("TWE="), text("Ma"));
    EXPECT_EQ(decode_base64_charsmap("TQ=="), text("M"));
    EXPECT_EQ(decode_base64_charsmap("TR=="), text("M"));  // bits below the last whole byte are ignored
    EXPECT_EQ(decode_base64_charsmap("TWE=TQ==TWFu"), text("MaMMan"));  // padded groups may come first
    // The values 62 and 63 give the bits 111110 111111 111110 111111, which regroup as 0xFB 0xFF
    // 0xBF.
    EXPECT_EQ(decode_base64_charsmap("+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));
    // The first group gives three zero bytes, and AA== gives one more.
    EXPECT_EQ(decode_base64_charsmap("AAAAAA=="), (Bytes{0, 0, 0, 0}));

    // The length is checked before the characters: "TWF u" has five characters and is refused for
    // its length, not for the space.
    const std::string length = "invalid base64 tokenizer charsmap length";
    const std::string invalid = "invalid base64 tokenizer charsmap";
    // A length of four with "\n" or the URL-safe "-" and "_" fails on the alphabet. A lone data
    // character before "===" cannot make a byte. Padding first, or data after padding, is refused.
    for (const auto& [input, message] : std::vector<std::pair<std::string, std::string>>{
             {"A", length}, {"TWFuT", length}, {"TWE", length},
             {"A===", invalid}, {"====", invalid}, {"=AAA", invalid}, {"A=AA", invalid},
             {"AA=A", invalid}, {"TWF u", length}, {"TWF\n", invalid}, {"TW-_", invalid}}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(error_of([&] { decode_base64_charsmap(input); }), "TransformerError: " + message);
    }
}

// All 256 byte values are tried in each position of a group.
TEST(Base64Charsmap, EveryByteDecodesToItsAlphabetPositionOrFails) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        const std::size_t position = alphabet.find(c);
        const bool in_alphabet = position != std::string_view::npos;
        SCOPED_TRACE(value);
        // In the last place: the low six bits of the group's third byte.
        const std::string last = std::string("AAA") + c;
        // Since "A" is zero, the only nonzero bits come from c, so the third byte equals its
        // alphabet position.
        if (in_alphabet) {
            EXPECT_EQ(decode_base64_charsmap(last), (Bytes{0, 0, static_cast<std::uint8_t>(position)}));
        } else if (c == '=') {
            // A trailing "=" after "AAA" is valid padding that leaves two bytes.
            EXPECT_EQ(decode_base64_charsmap(last), (Bytes{0, 0}));
        } else {
            EXPECT_EQ(error_of([&] { decode_base64_charsmap(last); }),
                      "TransformerError: invalid base64 tokenizer charsmap");
        }
        // In the first, second and third places a character either decodes
        // as in the alphabet or fails ("=" there is misplaced padding).
        for (const std::size_t at : {0, 1, 2}) {
            std::string group = "AAAA";
            // The other three places stay "A", so only c decides whether the group decodes.
            group[at] = c;
            EXPECT_EQ(error_of([&] { decode_base64_charsmap(group); }).empty(), in_alphabet);
        }
    }
}

}  // namespace
