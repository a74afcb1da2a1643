/*
 * Loads generated tokenizer bundles through TokenizerPlan and checks both what it refuses and what
 * it reads. Each refusal starts from a default TokenizerBundleSpec and applies one change. All
 * bundles are written to one scratch directory, then each is loaded and must throw
 * TokenizerModelError with an exact message. Where a change brings a second fault, the expected
 * message shows which check runs first. The last test loads three valid variants and inspects the
 * plan's Impl: parsed config values, vocabulary ids, lexicon sets, and weights that point into the
 * bundle's mapping.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tokenizer_test_support.hpp"

namespace lintara {
namespace {

using testing::TempDir;
using testing::TokenizerBundleSpec;

// Turns on the dictionary feature with a one-entry lexicon. The window arrives as JSON text, so
// callers can pass values beyond any real window.
void with_dictionary(TokenizerBundleSpec& spec, const std::string& window) {
    spec.config["use_dictionary"] = "true";
    spec.config["num_dict_feat"] = window;
    spec.with_lexicon = true;
    spec.lexicon = {"ab"};
}

// One case: a trace label, the change applied to a default spec, and the exact message expected.
struct Refusal {
    std::string what;
    std::function<void(TokenizerBundleSpec&)> change;
    std::string message;
};

// Every refusal, in the order the loader checks; where two faults are present
// the earlier check speaks.
TEST(TokenizerLoading, RefusesWithTheMessageOfTheFirstFailingCheck) {
    // An empty config value leaves the key out, as the missing-key messages for feat_dim and lang
    // show. The malformed assets text is 11 bytes long, so the parser reports its end at byte 11.
    // Type errors on hidden_dim and hier_invtemp carry no path, while those on batch_size and
    // feat_funcs name theirs. Although bogus is also listed, the unknown-feature message names
    // word_shape.
    const std::vector<Refusal> refusals{
        {"another processor", [](auto& s) { s.processor = "mwt"; },
         "expected a tokenize bundle, got 'mwt'"},
        {"no config", [](auto& s) { s.assets_text = R"({"vocab": {}})"; },
         "missing JSON key 'config' at assets"},
        {"malformed assets", [](auto& s) { s.assets_text = "{\"config\": "; },
         "unexpected end of JSON at JSON byte 11"},
        {"hidden_dim a string", [](auto& s) { s.config["hidden_dim"] = "\"8\""; },
         "expected JSON integer"},
        {"feat_dim missing", [](auto& s) { s.config["feat_dim"] = ""; },
         "missing JSON key 'feat_dim' at assets.config"},
        {"hier_invtemp null", [](auto& s) { s.config["hier_invtemp"] = "null"; },
         "expected JSON number"},
        {"lang missing", [](auto& s) { s.config["lang"] = ""; },
         "missing JSON key 'lang' at assets.config"},
        {"batch_size a string", [](auto& s) { s.config["batch_size"] = "\"8\""; },
         "expected JSON integer at assets.config.batch_size"},
        {"batch_size null", [](auto& s) { s.config["batch_size"] = "null"; },
         "expected JSON integer at assets.config.batch_size"},
        {"batch_size 0", [](auto& s) { s.config["batch_size"] = "0"; },
         "tokenizer batch size must be positive"},
        {"batch_size beyond the bound", [](auto& s) { s.config["batch_size"] = "4097"; },
         "tokenizer config value is out of range: batch_size"},
        {"character LM",
         [](auto& s) {
             // The character-LM message wins despite this second change to conv_res, so that check
             // runs before conv_res is judged.
             s.config["charlm_forward_file"] = "\"fwd.pt\"";
             s.config["conv_res"] = "\"1\"";
         },
         "character-LM tokenizers are not supported by this profile"},
        {"convolutional residual", [](auto& s) { s.config["conv_res"] = "false"; },
         "convolutional residual tokenizers are not supported"},
        {"two layers",
         [](auto& s) {
             // The float16 bias would fail the float32 check, but the layer-count check speaks
             // first.
             s.config["rnn_layers"] = "2";
             s.dtype["tok_clf.bias"] = "float16";
         },
         "this tokenizer profile requires a one-layer hierarchical model"},
        {"not hierarchical", [](auto& s) { s.config["hierarchical"] = "false"; },
         "this tokenizer profile requires a one-layer hierarchical model"},
        {"use_dictionary null", [](auto& s) { s.config["use_dictionary"] = "null"; },
         "expected JSON boolean"},
        {"dictionary window missing", [](auto& s) { s.config["use_dictionary"] = "true"; },
         "missing JSON key 'num_dict_feat' at assets.config"},
        {"dictionary window 0",
         [](auto& s) {
             // A window of 0 passes the type checks and fails only the positive-window rule.
             s.config["use_dictionary"] = "true";
             s.config["num_dict_feat"] = "0";
         },
         "dictionary tokenizer feature window must be positive"},
        {"no lexicon",
         [](auto& s) {
             // With use_dictionary on and a valid window, the loader next asks for the lexicon in
             // the assets.
             s.config["use_dictionary"] = "true";
             s.config["num_dict_feat"] = "2";
         },
         "missing JSON key 'lexicon' at assets"},
        {"unknown feature",
         [](auto& s) { s.config["feat_funcs"] = R"(["numeric", "word_shape", "bogus"])"; },
         "unsupported tokenizer feature: word_shape"},
        {"feat_funcs not a list", [](auto& s) { s.config["feat_funcs"] = "\"numeric\""; },
         "expected JSON array at assets.config.feat_funcs"},
        {"feature name not a string", [](auto& s) { s.config["feat_funcs"] = "[1]"; },
         "expected JSON string at assets.config.feat_funcs[]"},
        {"vocabulary id not an integer",
         [](auto& s) { s.vocab_extra = R"("aa": 2.0, )"; },
         "expected JSON integer at assets.vocab._unit2id"},
        {"no <PAD>", [](auto& s) { s.with_vocab_specials = false; },
         "tokenizer vocabulary lacks <PAD> or <UNK>"},
        {"an extra float16 tensor",
         [](auto& s) {
             // The float16 tensor is reported ahead of the omitted LSTM weight, so dtypes are
             // checked before required tensor names.
             s.extra.push_back({"unused.scale", {2}});
             s.dtype["unused.scale"] = "float16";
             s.omit.insert("rnn.weight_ih_l0");
         },
         "the native tokenizer currently requires float32 weights"},
        {"missing LSTM tensor", [](auto& s) { s.omit.insert("rnn2.bias_hh_l0_reverse"); },
         "tokenizer bundle lacks required tensor: 'rnn2.bias_hh_l0_reverse'"},
        {"missing multi-word-token head", [](auto& s) { s.omit.insert("mwt_clf2.weight"); },
         "tokenizer bundle lacks required tensor: 'mwt_clf2.weight'"},
        // Shapes and the configuration values that size the network, before
        // anything runs.
        {"vocabulary id past the embedding", [](auto& s) { s.vocab_extra = R"("zz": 78, )"; },
         "tokenizer vocabulary id is outside its table: 'zz'"},
        {"negative vocabulary id", [](auto& s) { s.vocab_extra = R"("zz": -1, )"; },
         "tokenizer vocabulary id is outside its table: 'zz'"},
        {"more feature columns than the LSTM reads", [](auto& s) { s.config["feat_dim"] = "5"; },
         "tokenizer tensor has an unexpected shape: 'rnn.weight_ih_l0'"},
        {"feature columns without bound",
         [](auto& s) { s.config["feat_dim"] = "9223372036854775807"; },
         "tokenizer tensor has an unexpected shape: 'rnn.weight_ih_l0'"},
        {"hidden_dim other than the LSTMs'", [](auto& s) { s.config["hidden_dim"] = "9"; },
         "tokenizer tensor has an unexpected shape: 'rnn.weight_hh_l0'"},
        {"hidden_dim without bound", [](auto& s) { s.config["hidden_dim"] = "1099511627776"; },
         "tokenizer tensor has an unexpected shape: 'rnn.weight_hh_l0'"},
        {"an LSTM weight without rows",
         [](auto& s) { s.shape["rnn2.weight_hh_l0_reverse"] = {0, 8}; },
         "tokenizer tensor has an unexpected shape: 'rnn2.weight_hh_l0_reverse'"},
        {"a classifier without classes", [](auto& s) { s.shape["tok_clf2.weight"] = {0, 16}; },
         "tokenizer tensor has an unexpected shape: 'tok_clf2.weight'"},
        {"a head of two classes", [](auto& s) { s.shape["sent_clf.bias"] = {2}; },
         "tokenizer tensor has an unexpected shape: 'sent_clf.bias'"},
        {"dictionary columns past the features",
         [](auto& s) { with_dictionary(s, "3"); },
         "tokenizer config value is out of range: num_dict_feat"},
        // 2 x the window wraps around to -2: with two columns of features and
        // four of tokens, the columns would seem to add up.
        {"dictionary window that wraps around",
         [](auto& s) {
             // feat_dim 2 makes the wrapped sum look right, yet num_dict_feat must still be
             // refused as out of range.
             s.feat_dim = 2;
             with_dictionary(s, "9223372036854775807");
         },
         "tokenizer config value is out of range: num_dict_feat"},
        // The columns feat_funcs and the dictionary make are the feat_dim the
        // first LSTM reads beside the embedding: a token feature makes a
        // column each time it is listed, any other one however often it is.
        {"a feature function more than the columns",
         [](auto& s) {
             s.config["feat_funcs"] =
                 R"(["space_before", "capitalized", "numeric", "end_of_para", "currency"])";
         },
         "tokenizer config value does not match feat_dim: feat_funcs"},
        {"a feature function fewer than the columns",
         [](auto& s) { s.config["feat_funcs"] = R"(["space_before", "capitalized", "numeric"])"; },
         "tokenizer config value does not match feat_dim: feat_funcs"},
        {"a structural feature listed twice",
         [](auto& s) {
             // phone_id counted once leaves three columns, the same count that fails in the
             // three-name case above.
             s.config["feat_funcs"] = R"(["space_before", "capitalized", "phone_id", "phone_id"])";
         },
         "tokenizer config value does not match feat_dim: feat_funcs"},
        {"dictionary columns short of the features",
         [](auto& s) {
             // The dictionary adds two columns per window unit. The loading test below fits
             // feat_dim 10 with a window of 3, so the default features take 10 - 6 = 4 columns. A
             // window of 2 here gives 4 + 4 = 8, short of 10.
             s.feat_dim = 10;
             with_dictionary(s, "2");
         },
         "tokenizer config value does not match feat_dim: feat_funcs"},
    };
    // Every bundle is written before any is loaded, and index i pairs each refusal with its
    // directory.
    TempDir scratch;
    std::vector<TokenizerBundleSpec> specs(refusals.size());
    for (std::size_t i = 0; i < refusals.size(); ++i) refusals[i].change(specs[i]);
    const auto dirs = testing::write_tokenizer_bundles(scratch, specs);
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(refusals[i].what);
        try {
            TokenizerPlan plan(dirs[i], false);
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerModelError& error) {
            EXPECT_EQ(error.what(), refusals[i].message);
        }
    }
}

TEST(TokenizerLoading, BundleFailuresStayBundleErrors) {
    TempDir scratch;
    TokenizerBundleSpec spec;
    const auto dir = testing::write_tokenizer_bundle(scratch, spec);
    // With the tensor file gone, the bundle layer fails. The TokenizerModelError handler comes
    // first, so a tokenizer error derived from ModelBundleError would still fail the test.
    std::filesystem::remove(dir / "tensors.bin");
    try {
        TokenizerPlan plan(dir, false);
        ADD_FAILURE() << "loaded";
    } catch (const TokenizerModelError&) {
        ADD_FAILURE() << "reported as a tokenizer error";
    } catch (const ModelBundleError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot open tensor file: "), std::string::npos);
    }
}

TEST(TokenizerLoading, ReadsConfigurationVocabularyAndZeroCopyWeights) {
    TempDir scratch;
    std::vector<TokenizerBundleSpec> specs(3);
    // numeric listed twice loads with feat_dim 3, so a token feature adds a column per listing.
    // Explicit nulls for charlm_forward_file and conv_res pass, and an extra lexicon_is_ignored
    // key does not stop loading.
    specs[0].config["feat_funcs"] = R"(["numeric", "capitalized", "numeric"])";
    specs[0].feat_dim = 3;
    specs[0].config["charlm_forward_file"] = "null";
    specs[0].config["conv_res"] = "null";
    specs[0].config["hier_invtemp"] = "2";
    specs[0].config["skip_newline"] = "true";
    specs[0].config["lexicon_is_ignored"] = "true";
    specs[1].config["use_mwt"] = "false";
    specs[1].config["batch_size"] = "5";
    specs[1].config["use_dictionary"] = "false";
    // With use_mwt false, the three multi-word-token head tensors may be absent.
    for (const std::string name : {"mwt_clf.weight", "mwt_clf.bias", "mwt_clf2.weight"}) {
        specs[1].omit.insert(name);
    }
    specs[2].config["use_dictionary"] = "true";
    specs[2].config["num_dict_feat"] = "3";
    // Ten columns are the default features' four plus two per window unit, 2 x 3.
    specs[2].feat_dim = 10;
    specs[2].with_lexicon = true;
    // With a window of 3 units, words of up to 4 units and prefixes and
    // suffixes of up to 3 are all the features can ask for: the long entry
    // adds no more than those.
    specs[2].lexicon = {"abc", "x", "\xc3\xa9t\xc3\xa9", "abd", "abcdefgh"};
    const auto dirs = testing::write_tokenizer_bundles(scratch, specs);

    TokenizerPlan first(dirs[0], true);
    const auto& impl = testing::plan_impl(first);
    EXPECT_EQ(impl.feat_funcs, (std::vector<std::string>{"numeric", "capitalized", "numeric"}));
    EXPECT_EQ(impl.batch_size, 32);
    EXPECT_EQ(impl.hier_invtemp, 2.0);
    EXPECT_TRUE(impl.skip_newline);
    EXPECT_TRUE(impl.use_mwt);
    EXPECT_FALSE(impl.use_dictionary);
    EXPECT_EQ(impl.pad_id, 0);
    EXPECT_EQ(impl.unk_id, 1);
    EXPECT_EQ(impl.unit2id.at("a"), 3);
    // Every weight is a view on the bundle's mapping, resolved at loading.
    const auto views = [&](const at::Tensor& tensor, const char* name) {
        // Equal data pointers show the weight shares storage with the mapped bundle instead of
        // holding its own copy.
        return static_cast<const void*>(tensor.data_ptr()) ==
               static_cast<const void*>(first.bundle().tensor_data(name));
    };
    const TokenizerWeights& weights = impl.weights;
    // The two-direction LSTM holds eight tensors, and index 7 is the reverse hh bias.
    EXPECT_EQ(weights.rnn.size(), 8u);
    EXPECT_TRUE(views(weights.rnn2[7], "rnn2.bias_hh_l0_reverse"));
    EXPECT_TRUE(views(weights.embeddings, "embeddings.weight"));
    EXPECT_TRUE(views(weights.mwt_clf.bias, "mwt_clf.bias"));
    EXPECT_TRUE(views(weights.sent_clf2.weight, "sent_clf2.weight"));
    // sent_clf2 is loaded with no bias, and the plan leaves that bias undefined.
    EXPECT_FALSE(weights.sent_clf2.bias.defined());
    // The initial state has two directions, a batch of 1 and a hidden size of 8.
    EXPECT_EQ(impl.initial_state.h0.sizes(), (at::IntArrayRef{2, 1, 8}));
    // The embedding table has one row per vocabulary entry and 4 columns.
    EXPECT_EQ(weights.embeddings.sizes(), (at::IntArrayRef{specs[0].vocab_size(), 4}));

    TokenizerPlan second(dirs[1], false);
    EXPECT_EQ(testing::plan_impl(second).batch_size, 5);
    EXPECT_FALSE(testing::plan_impl(second).use_mwt);

    TokenizerPlan third(dirs[2], false);
    const auto& dictionary = testing::plan_impl(third);
    EXPECT_EQ(dictionary.num_dict_feat, 3);
    using Set = std::unordered_set<std::string>;
    // Words keep abc, abd and the escaped entry. They leave out x and the eight-unit entry, though
    // the latter still adds a, ab and abc as prefixes and h, gh and fgh as suffixes. Prefixes and
    // suffixes never include the whole word: abc brings the suffixes c and bc, but not abc.
    EXPECT_EQ(dictionary.lexicon_words, (Set{"abc", "\xc3\xa9t\xc3\xa9", "abd"}));
    EXPECT_EQ(dictionary.lexicon_prefixes, (Set{"a", "ab", "abc", "\xc3\xa9", "\xc3\xa9t"}));
    EXPECT_EQ(dictionary.lexicon_suffixes,
              (Set{"c", "bc", "d", "bd", "\xc3\xa9", "t\xc3\xa9", "h", "gh", "fgh"}));
}

}  // namespace
}  // namespace lintara
