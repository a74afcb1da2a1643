// The coreference plan: loading checks in their order, window planning, the
// word encoding over the identity-like package and the prediction against
// the PyTorch formulation (tests/fixtures/coref_reference.py), cluster
// building against a union-find, chains written into documents, and the
// entry points.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lintara/coref_plan.hpp"
#include "lintara/encoder_errors.hpp"
#include "lintara/json.hpp"
#include "models/coref/coref_impl.hpp"
#include "runtime/families.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "tests/cpp/fixture_scripts.hpp"
#include "tests/cpp/models/coref_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::CorefModelError;
using lintara::CorefPlan;
using lintara::CorefPrediction;
using lintara::Document;
using lintara::detail::JsonValue;
using Impl = lintara::CorefPlan::Impl;
using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;
using Clusters = std::vector<std::vector<std::uint64_t>>;
using Spans = std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

// Built once per program by coref_encoder_package; bundles() passes this path as its own request.
const fs::path& package() { return lintara::testing::coref_encoder_package(); }

// The bundles of tests/fixtures/coref_bundles.py over that package.
const fs::path& bundles() {
    // The set takes the package path as its request and is built by coref_bundles.py in "bundles"
    // mode. Its subdirectories load, models and expected are read by the tests below.
    static const fs::path dir = lintara::testing::fixture_set("coref-bundles", package().string(), [](const fs::path& out) {
        lintara::testing::run_fixture_script("coref_bundles.py", {"bundles", out.string(), package().string()});
    });
    return dir;
}

// Reaches the plan's internal Impl through PlanAccess, so tests can read its fields and call
// stages that the public interface does not offer.
const Impl& impl(const CorefPlan& plan) { return lintara::detail::PlanAccess::impl(plan); }

// The class and message of what run() throws, or "" when it returns.
std::string error_of(const std::function<void()>& run) {
    // Handlers are tried in order, so each specific class sits before std::exception. The prefix
    // names the class, so an expected string can tell a JsonError from a CorefModelError with the
    // same text.
    try {
        run();
    } catch (const CorefModelError& error) {
        return std::string("CorefModelError: ") + error.what();
    } catch (const lintara::detail::JsonError& error) {
        return std::string("JsonError: ") + error.what();
    } catch (const lintara::TransformerError& error) {
        return std::string("TransformerError: ") + error.what();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "";
}

// ---------------------------------------------------------------------------
// Loading

TEST(CorefLoading, ChecksInOrder) {
    // Each case pairs a bundle under load/ with the exact string error_of must return; an empty
    // string means the plan loads. Names with two faults, such as no_window_layers_negative, show
    // which check comes first.
    const std::string dims = "CorefModelError: coref config dimensions are invalid";
    const std::string shapes = "CorefModelError: coref tensor dimensions disagree";
    const std::string missing = "CorefModelError: missing coref tensor: '";
    // Ends with a space so each case can append the offending id: -1 when neither cls nor eos is
    // given, and 52 for the outside ids these bundles use.
    const std::string outside = "CorefModelError: coref special token id is outside the transformer vocabulary: ";
    const std::string map_outside =
        "CorefModelError: coref tokenizer map id is outside the transformer vocabulary: '--'";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", ""},
        {"pos_kind", "CorefModelError: expected a coref bundle, got 'pos'"},
        // Configuration: the integers in order, each read before any check.
        {"no_hidden_size", "JsonError: missing JSON key 'hidden_size' at assets.config"},
        {"window_string", "JsonError: expected JSON integer at assets.config.bert_window_size"},
        {"no_window_layers_negative", "JsonError: missing JSON key 'bert_window_size' at assets.config"},
        {"window_4", dims},
        {"window_5", ""},
        {"layers_negative", dims},
        {"layers_zero", ""},
        {"layers_two", ""},
        {"rough_k_zero", dims},
        {"embedding_size_zero", dims},
        {"singletons_null", ""},
        {"singletons_absent", ""},
        {"singletons_string", "JsonError: expected JSON boolean at assets.config.singletons"},
        // Dtypes after the configuration, before the transformer.
        {"window_4_int32", dims},
        {"int32_tensor", "CorefModelError: ATen view does not support coref bundle dtype: int32"},
        {"float64_unused", ""},
        // The transformer, its width and window bound, its special ids.
        {"no_transformer", "JsonError: missing JSON key 'transformer' at assets"},
        {"bad_backend", "TransformerError: unsupported transformer runtime backend"},
        {"hidden_disagrees", "CorefModelError: coref transformer hidden size disagrees with config"},
        {"window_over_max_length",
         "CorefModelError: coref bert_window_size exceeds the transformer model_max_length: 65 > 64"},
        {"window_at_max_length", ""},
        {"no_pad_id", "JsonError: missing JSON key 'pad_id' at assets.transformer.tokenizer"},
        {"cls_id_string", "JsonError: expected JSON integer at assets.transformer.tokenizer.cls_id"},
        {"no_cls_eos_fallback", ""},
        {"no_cls_no_eos", outside + "-1"},
        {"no_sep_eos_outside", outside + "52"},
        {"eos_and_pad_unused", ""},
        {"cls_outside", outside + "52"},
        // Map ids.
        {"no_runtime_contract", "JsonError: missing JSON key 'runtime_contract' at assets"},
        {"map_not_array", "JsonError: expected JSON array at assets.runtime_contract.tokenizer_map_ids.--"},
        {"map_fraction", "JsonError: expected JSON integer"},
        {"map_outside", map_outside},
        {"map_negative", map_outside},
        {"map_ok", ""},
        // The tensor set in its order; the zero predictor always.
        {"no_attn_bias", missing + "we.attn.bias'"},
        {"no_zeros_weight", missing + "zeros_predictor.0.weight'"},
        {"no_out_no_zeros", missing + "a_scorer.out.bias'"},
        {"hidden_named_1", missing + "a_scorer.hidden.3.weight'"},
        {"singletons_no_start_map", missing + "a_scorer.start_map.weight'"},
        {"full_pairwise_no_speaker", missing + "pw.speaker_emb.weight'"},
        {"speaker_unused", ""},
        // Shapes, including those whose results are read back as numbers.
        {"distance_10_rows", shapes},
        {"attn_width", shapes},
        {"attn_two_rows", shapes},
        {"attn_vector", shapes},
        {"rough_3d", shapes},
        {"out_two_rows", shapes},
        {"zeros_two_rows", shapes},
        {"conv_three_channels", shapes},
        {"span_emb_127_rows", shapes},
        {"span_input_width", shapes},
        {"pair_input_width", shapes},
        {"pair_input_width_no_layer", shapes},
        {"start_map_narrow", shapes},
        {"start_map_wide", ""},
        {"speaker_one_row", shapes},
        // What the network reads is float32, after the tensor set.
        {"float64_tensor", "CorefModelError: coref tensor has an unexpected dtype: 'sp.conv.1.bias'"},
        {"float16_hidden_bias", "CorefModelError: coref tensor has an unexpected dtype: 'a_scorer.hidden.0.bias'"},
        // Layers that chain, biases of their layers' widths, convolutions
        // that keep a sentence's length.
        {"attn_bias_two", shapes},
        {"rough_bias_width", shapes},
        {"hidden_chain", shapes},
        {"hidden_bias_width", shapes},
        {"out_width", shapes},
        {"span_hidden_bias_empty", shapes},
        {"span_out_width", shapes},
        {"conv_input_channels", shapes},
        {"conv_bias_width", shapes},
        {"conv_width_5", shapes},
        {"conv_width_1", shapes},
        {"zeros_input_width", shapes},
        {"zeros_hidden_zero", ""},
        {"span_hidden_zero", ""},
        {"pair_hidden_zero", ""},
    };
    for (const auto& [name, expected] : cases) {
        // The plan is built and dropped inside the lambda; only whether and how it throws matters.
        EXPECT_EQ(error_of([&] { CorefPlan(bundles() / "load" / name, true); }), expected) << name;
    }
}

// Layers and features of width zero load and run.
TEST(CorefLoading, ZeroWidthLayersRun) {
    for (const std::string name : {"zeros_hidden_zero", "span_hidden_zero", "pair_hidden_zero"}) {
        // Each zero-width bundle must also run resolve on a two-sentence document without
        // throwing, and its word clusters and span clusters must pair up one to one.
        const CorefPlan plan(bundles() / "load" / name, true);
        const CorefPrediction prediction =
            plan.resolve({"The", "cat", "sat", ".", "It", "ran", "."}, {0, 0, 0, 0, 1, 1, 1}, {});
        EXPECT_EQ(prediction.word_clusters.size(), prediction.span_clusters.size()) << name;
    }
}

TEST(CorefLoading, FlagsAndValues) {
    // map_ok has one hidden layer, window 12, width 8 and a two-id tokenizer map entry for "nyc".
    // Its open and close ids come out as 2 and 3.
    const CorefPlan plan(bundles() / "load" / "map_ok", true);
    EXPECT_EQ(plan.bundle().processor(), "coref");
    EXPECT_FALSE(plan.predicts_singletons());
    EXPECT_FALSE(plan.predicts_zero_anaphora());
    const Impl& model = impl(plan);
    EXPECT_EQ(model.hidden_size, 8);
    EXPECT_EQ(model.bert_window_size, 12);
    EXPECT_EQ(model.weights.hidden.size(), 1u);
    EXPECT_EQ(model.tokenizer_map_ids.at("nyc"), (std::vector<std::int64_t>{38, 39}));
    EXPECT_EQ(model.open_id, 2);
    EXPECT_EQ(model.close_id, 3);

    // Even with cls_id absent from the bundle, open_id must still be set, and it takes the
    // bundle's eos id.
    const CorefPlan fallback(bundles() / "load" / "no_cls_eos_fallback", false);
    EXPECT_EQ(impl(fallback).open_id, 3);  // eos_id
    // The full model predicts singletons and zero anaphora and has two hidden layers. It is not
    // const because it is moved from below.
    CorefPlan full(bundles() / "models" / "full", false);
    EXPECT_TRUE(full.predicts_singletons());
    EXPECT_TRUE(full.predicts_zero_anaphora());
    EXPECT_EQ(impl(full).weights.hidden.size(), 2u);

    // Moves keep the model.
    CorefPlan moved = CorefPlan(bundles() / "models" / "plain", false);
    moved = std::move(full);
    EXPECT_TRUE(moved.predicts_singletons());
}

// ---------------------------------------------------------------------------
// Windows, buckets, positions, clusters

std::vector<std::uint64_t> sentences_of(const std::vector<std::int64_t>& lengths) {
    // Expands sentence lengths into one sentence id per subword: {2, 3} gives {0, 0, 1, 1, 1}.
    std::vector<std::uint64_t> out;
    for (std::size_t s = 0; s < lengths.size(); ++s) out.insert(out.end(), static_cast<std::size_t>(lengths[s]), s);
    return out;
}

TEST(CorefWindows, EndAtSentenceStarts) {
    // room is the largest number of subwords a window may hold. Windows are half-open [start, end)
    // ranges over subword positions.
    struct Case {
        std::vector<std::int64_t> lengths;
        std::int64_t room;
        Windows windows;
    };
    const std::vector<Case> cases = {
        {{}, 10, {}},
        // One window when everything fits, sentences or not.
        {{3, 4, 3}, 10, {{0, 10}}},
        // Subword 10 lies in the third sentence: the window ends at its start.
        {{4, 4, 4}, 10, {{0, 8}, {8, 12}}},
        // One long sentence is cut every `room` subwords.
        {{25}, 10, {{0, 10}, {10, 20}, {20, 25}}},
        // Windows of three subwords.
        {{2, 2, 2}, 3, {{0, 2}, {2, 4}, {4, 6}}},
        // The first subword left out starts a sentence: the window is full.
        {{3, 3}, 3, {{0, 3}, {3, 6}}},
        // A sentence that fills a window from its start is cut there, and the
        // rest of it starts the next window.
        {{1, 5, 2}, 4, {{0, 1}, {1, 5}, {5, 8}}},
    };
    // With {2, 2, 2} and room 3, subword 3 would be the second subword of sentence 1. Each window
    // therefore stops at a sentence start after two subwords: [0,2), [2,4), [4,6).
    for (const Case& c : cases) {
        const std::vector<std::uint64_t> sentences = sentences_of(c.lengths);
        EXPECT_EQ(lintara::plan_coref_windows(sentences, c.room), c.windows) << sentences.size();
    }
    // Sentence numbers are only compared: unsorted ids cut the same way.
    EXPECT_EQ(lintara::plan_coref_windows(std::vector<std::uint64_t>{7, 7, 7, 7, 2, 2, 2, 2, 5, 5, 5, 5}, 10),
              (Windows{{0, 8}, {8, 12}}));
}

TEST(CorefFeatures, DistanceBucketsAndRelativePositions) {
    // The table fixes the buckets. Distances up to 1, negatives included, give 0. Distances 2, 3
    // and 4 give 1, 2 and 3. From 5 on, each bucket doubles in width: 5-7, 8-15, 16-31 and 32-63.
    // Any distance of 64 or more gives 8.
    const std::vector<std::pair<std::int64_t, std::int64_t>> buckets = {
        {-3, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {7, 4}, {8, 5}, {15, 5},
        {16, 6}, {31, 6}, {32, 7}, {63, 7}, {64, 8}, {1000, 8}};
    for (const auto& [distance, bucket] : buckets) {
        EXPECT_EQ(lintara::coref_distance_bucket(distance), bucket) << distance;
    }
    // Relative positions are measured around word 100. A word d places after it maps to 63 - d
    // while that lies within 0 to 126, so 37 gives 126 and 163 gives 0. Words further away, such
    // as 36 or 164, give 127.
    const std::vector<std::pair<std::int64_t, std::int64_t>> positions = {
        {20, 127}, {170, 127}, {36, 127}, {37, 126}, {100, 63}, {101, 62}, {163, 0}, {164, 127}};
    for (const auto& [word, position] : positions) {
        EXPECT_EQ(lintara::coref_relative_position(100, word), position) << word;
    }
}

// Connected components by union-find, for comparison.
Clusters union_find_clusters(const std::vector<std::int64_t>& antecedent, const std::vector<bool>* starts) {
    // parent starts as the identity, and root compresses paths as it recurses. A word counts as
    // linked when it has an antecedent or is one, and only linked words join groups.
    const std::size_t n = antecedent.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    std::function<std::size_t(std::size_t)> root = [&](std::size_t x) {
        return parent[x] == x ? x : parent[x] = root(parent[x]);
    };
    std::vector<bool> linked(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        // A negative antecedent means word i has none; a non-negative value is an index into the
        // same vector.
        if (antecedent[i] < 0) continue;
        const auto j = static_cast<std::size_t>(antecedent[i]);
        linked[i] = linked[j] = true;
        parent[root(i)] = root(j);
    }
    // Groups are keyed by root, and each lists its words in increasing order because words are
    // pushed while i rises.
    std::map<std::size_t, std::vector<std::uint64_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        if (linked[i]) groups[root(i)].push_back(i);
    }
    Clusters clusters;
    for (auto& [_, members] : groups) clusters.push_back(members);
    // With starts given, each unlinked word flagged as a start becomes a cluster of its own. The
    // final sort puts the clusters in a fixed order so they can be compared with coref_clusters'
    // result.
    for (std::size_t i = 0; i < n && starts; ++i) {
        if ((*starts)[i] && !linked[i]) clusters.push_back({i});
    }
    std::ranges::sort(clusters);
    return clusters;
}

TEST(CorefClusters, EqualUnionFindOnRandomLinks) {
    // The fixed cases: chains and stars give one cluster.
    EXPECT_EQ(lintara::coref_clusters(std::vector<std::int64_t>{-1, 0, 1}, nullptr), (Clusters{{0, 1, 2}}));
    EXPECT_EQ(lintara::coref_clusters(std::vector<std::int64_t>{-1, 0, 0}, nullptr), (Clusters{{0, 1, 2}}));
    // A lone word without an antecedent forms no cluster unless starts marks it, as the next case
    // shows.
    EXPECT_EQ(lintara::coref_clusters(std::vector<std::int64_t>{-1}, nullptr), Clusters{});
    const std::vector<bool> one{true};
    EXPECT_EQ(lintara::coref_clusters(std::vector<std::int64_t>{-1}, &one), (Clusters{{0}}));

    // A fixed seed keeps the 300 trials the same on every run.
    std::mt19937_64 random(7);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = random() % 40;
        std::vector<std::int64_t> antecedent(n);
        std::vector<bool> starts(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Word 0 and about one word in three get no antecedent. The rest point to an earlier
            // word, so links always go backward. About a quarter of all words are flagged as
            // starts.
            antecedent[i] = i == 0 || random() % 3 == 0 ? -1 : static_cast<std::int64_t>(random() % i);
            starts[i] = random() % 4 == 0;
        }
        // Clusters are compared both without and with start flags, each time against the
        // union-find built from the same links.
        EXPECT_EQ(lintara::coref_clusters(antecedent, nullptr), union_find_clusters(antecedent, nullptr));
        EXPECT_EQ(lintara::coref_clusters(antecedent, &starts), union_find_clusters(antecedent, &starts));
    }
}

// ---------------------------------------------------------------------------
// Against the reference

class Reference {
public:
    // Holds the expected bundle by value together with its parsed assets. Each case names its
    // model and carries its sentence ids, speakers and expected results. Its tensors are stored as
    // "<model>.<name>.<what>".
    Reference() : bundle_(bundles() / "expected", false) {
        assets_ = lintara::detail::parse_json(bundle_.assets_json());
    }
    const JsonValue::Array& cases() const { return assets_.at("cases").as_array(); }
    // Scans the bundle's tensor list for an entry with exactly this name.
    bool has(const std::string& name) const {
        const auto& tensors = bundle_.tensors();
        return std::ranges::any_of(tensors, [&](const auto& t) { return t.name == name; });
    }
    at::Tensor tensor(const std::string& name) const {
        return lintara::bundle_tensor_view(lintara::kCorefFamily, bundle_, name);
    }

private:
    lintara::ModelBundle bundle_;
    JsonValue assets_;
};

const Reference& reference() {
    static const Reference expected;
    return expected;
}

// Each named model is loaded from models/ on its first request and kept in a static map. std::map
// does not move its nodes on insertion, so references returned earlier stay valid.
const CorefPlan& model(const std::string& name) {
    static std::map<std::string, CorefPlan> plans;
    auto found = plans.find(name);
    if (found == plans.end()) found = plans.emplace(name, CorefPlan(bundles() / "models" / name, true)).first;
    return found->second;
}

// Word and sentence indices are read as JSON integers and cast to unsigned.
std::vector<std::uint64_t> unsigned_list(const JsonValue& list) {
    std::vector<std::uint64_t> out;
    for (const JsonValue& value : list.as_array()) out.push_back(static_cast<std::uint64_t>(value.as_integer()));
    return out;
}

std::vector<std::string> string_list(const JsonValue& list) {
    std::vector<std::string> out;
    for (const JsonValue& value : list.as_array()) out.push_back(value.as_string());
    return out;
}

Clusters clusters_of(const JsonValue& list) {
    Clusters out;
    for (const JsonValue& cluster : list.as_array()) out.push_back(unsigned_list(cluster));
    return out;
}

// Each span is a two-element JSON array of word indices, read into a pair.
Spans spans_of(const JsonValue& list) {
    Spans out;
    for (const JsonValue& cluster : list.as_array()) {
        auto& spans = out.emplace_back();
        for (const JsonValue& span : cluster.as_array()) {
            spans.emplace_back(span.as_array()[0].as_integer(), span.as_array()[1].as_integer());
        }
    }
    return out;
}

// A prediction matches only when its word clusters, span clusters and zero words all equal the
// expected lists, in the same order.
void expect_prediction(const CorefPrediction& prediction, const JsonValue& expected) {
    EXPECT_EQ(prediction.word_clusters, clusters_of(expected.at("clusters")));
    EXPECT_EQ(prediction.span_clusters, spans_of(expected.at("spans")));
    EXPECT_EQ(prediction.zero_words, clusters_of(expected.at("zeros")));
}

TEST(CorefReference, PredictionFromInjectedVectors) {
    // Counts clusters across all cases, so the last check fails if the reference cases yield too
    // few clusters to exercise clustering.
    std::size_t clustered = 0;
    for (const JsonValue& c : reference().cases()) {
        const std::string key = c.at("model").as_string() + "." + c.at("name").as_string();
        SCOPED_TRACE(key);
        const Impl& plan = impl(model(c.at("model").as_string()));
        const at::Tensor vectors = reference().tensor(key + ".vectors");
        const std::vector<std::uint64_t> sentence_ids = unsigned_list(c.at("sentence_ids"));
        const std::vector<std::string> speakers = string_list(c.at("speakers"));
        // The plan starts from the stored word vectors instead of encoding words, so these cases
        // test scoring and clustering on their own.
        const CorefPrediction prediction = plan.predict_from_vectors(vectors, sentence_ids, speakers);
        expect_prediction(prediction, c);
        clustered += prediction.word_clusters.size();
        // Rough scores and span-predictor runs in blocks smaller than the
        // document: one row and one head at a time, then a few.
        for (const lintara::CorefBlocks blocks : {lintara::CorefBlocks{1, 1}, lintara::CorefBlocks{100, 30}}) {
            SCOPED_TRACE(std::to_string(blocks.rough_scores) + " rough scores, " +
                         std::to_string(blocks.span_rows) + " span rows");
            expect_prediction(plan.predict_from_vectors(vectors, sentence_ids, speakers, blocks), c);
        }
        // A document without words has no candidate rows to compare, so its stage checks are
        // skipped.
        if (vectors.size(0) == 0) continue;

        // The stages: candidates in their fixed slot order, their rough
        // scores, the distance buckets and the final scores.
        c10::InferenceMode guard;
        // Candidates come back flat: index and score hold n times k entries in row order, which is
        // why both are viewed as [n, k].
        const Impl::Candidates candidates = plan.rough_candidates(vectors);
        const std::int64_t n = vectors.size(0);
        const std::int64_t k = candidates.k;
        const at::Tensor index = reference().tensor(key + ".candidate_index");
        ASSERT_EQ(index.sizes(), (at::IntArrayRef{n, k}));
        const at::Tensor native_index = at::tensor(candidates.index, at::kLong).view({n, k});
        // Candidate indices must match exactly, slot order included. Scores may differ by 1e-5,
        // and NaN on both sides counts as equal.
        EXPECT_TRUE(at::equal(native_index, index));
        const at::Tensor native_score = at::tensor(candidates.score, at::kFloat).view({n, k});
        EXPECT_TRUE(at::allclose(native_score, reference().tensor(key + ".candidate_score"), 1e-5, 1e-5,
                                 /*equal_nan=*/true));
        // Row-by-row blocks must pick the same candidates in the same slots as the default run.
        const Impl::Candidates row_by_row = plan.rough_candidates(vectors, lintara::CorefBlocks{1, 1});
        EXPECT_EQ(row_by_row.index, candidates.index);
        EXPECT_TRUE(at::allclose(at::tensor(row_by_row.score, at::kFloat).view({n, k}),
                                 reference().tensor(key + ".candidate_score"), 1e-5, 1e-5, true));
        // Buckets are rebuilt from each word's distance to its candidate, i minus the candidate's
        // index, and compared with the reference's buckets.
        at::Tensor buckets = at::empty({n, k}, at::kLong);
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int64_t u = 0; u < k; ++u) {
                buckets[i][u] = lintara::coref_distance_bucket(i - native_index[i][u].item<std::int64_t>());
            }
        }
        EXPECT_TRUE(at::equal(buckets, reference().tensor(key + ".buckets")));
        // Final scores get a looser relative tolerance, 1e-4, than the rough scores.
        const at::Tensor final_scores = plan.final_scores(vectors, candidates, speakers);
        EXPECT_TRUE(at::allclose(final_scores, reference().tensor(key + ".final"), 1e-4, 1e-5, true));
    }
    EXPECT_GT(clustered, 10u);
}

TEST(CorefReference, WordEncodingAndResolve) {
    for (const JsonValue& c : reference().cases()) {
        // Only cases that store their words run through the full encoding; the other cases carry
        // vectors alone.
        if (!c.find("words")) continue;
        const std::string key = c.at("model").as_string() + "." + c.at("name").as_string();
        SCOPED_TRACE(key);
        const CorefPlan& plan = model(c.at("model").as_string());
        const std::vector<std::string> words = string_list(c.at("words"));
        const std::vector<std::uint64_t> sentence_ids = unsigned_list(c.at("sentence_ids"));
        // The encoding is checked in three steps that feed each other: the subword states, each
        // word's subword range, and the word vectors from pool_words. Those vectors must match the
        // ones injected in the test above.
        const Impl::EncodedWords encoded = impl(plan).encode_words(words, sentence_ids);
        // The identity-like package's states are exact: they show each
        // subword's id and its place in its window.
        EXPECT_TRUE(at::equal(encoded.subword_states, reference().tensor(key + ".subword_states")));
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        for (const JsonValue& range : c.at("word_ranges").as_array()) {
            ranges.emplace_back(range.as_array()[0].as_integer(), range.as_array()[1].as_integer());
        }
        EXPECT_EQ(encoded.word_ranges, ranges);
        EXPECT_TRUE(at::allclose(impl(plan).pool_words(encoded), reference().tensor(key + ".vectors"), 1e-5, 1e-6));
        // Finally, resolve runs the whole path from the words and must reach the same clusters the
        // injected vectors gave.
        expect_prediction(plan.resolve(words, sentence_ids, string_list(c.at("speakers"))), c);
    }
}

TEST(CorefResolve, ArgumentChecksAndBlankWords) {
    // Argument checks run before any encoding. The sentence ids and, when given, the speakers must
    // have one entry per word. With two words, an id of 2 fails while ids of 1 pass.
    const CorefPlan& plan = model("plain");
    EXPECT_EQ(error_of([&] { plan.resolve({"a", "b"}, {0}, {}); }),
              "invalid_argument: coref words and sentence ids must have equal lengths");
    EXPECT_EQ(error_of([&] { plan.resolve({"a", "b"}, {0, 0}, {"x"}); }),
              "invalid_argument: coref words and speakers must have equal lengths");
    EXPECT_EQ(error_of([&] { plan.resolve({"a", "b"}, {0, 2}, {}); }),
              "invalid_argument: coref sentence id is outside the document");
    EXPECT_EQ(error_of([&] { plan.resolve({"a", "b"}, {1, 1}, {}); }), "");
    // An empty document gives empty cluster, span and zero lists, not an error.
    const CorefPrediction none = plan.resolve({}, {}, {});
    EXPECT_TRUE(none.word_clusters.empty() && none.span_clusters.empty() && none.zero_words.empty());
    // A word without subwords: the tokenizer gives every word one at least,
    // a map entry may give none.
    EXPECT_EQ(error_of([&] { model("narrow").resolve({"a", "<blank>", "b"}, {0, 0, 0}, {}); }),
              "CorefModelError: coref tokenizer produced a blank word at index 1");
}


// ---------------------------------------------------------------------------
// Documents

namespace document_tests {

using lintara::CorefChain;
using lintara::CorefMention;
using lintara::SentenceInput;
using lintara::WordInput;

// A word's text and universal tag; an empty upos leaves the word untagged.
struct W {
    std::string text;
    std::string upos;
};

// A document of one-word tokens; `empties` gives input empty words as
// (sentence, id, empty index).
Document make_document(const std::vector<std::vector<W>>& sentences,
                       const std::vector<std::tuple<std::uint32_t, std::int32_t, std::int32_t>>& empties = {}) {
    // Words are joined with single spaces, so start_char is the text length just before each word
    // is appended. Each word is its own token, with an id equal to its 1-based place in its
    // sentence.
    std::string text;
    std::vector<SentenceInput> inputs;
    for (const auto& sentence : sentences) {
        SentenceInput input;
        std::int32_t id = 1;
        for (const W& w : sentence) {
            if (!text.empty()) text += ' ';
            lintara::TokenInput token;
            token.text = w.text;
            token.id_start = token.id_end = id;
            token.start_char = static_cast<std::int32_t>(text.size());
            token.end_char = *token.start_char + static_cast<std::int32_t>(w.text.size());
            text += w.text;
            WordInput& word = token.words.emplace_back();
            word.id = id++;
            word.text = w.text;
            if (!w.upos.empty()) word.upos = w.upos;
            input.tokens.push_back(std::move(token));
        }
        inputs.push_back(std::move(input));
    }
    // Each empty word takes its id and empty_index from the tuple and the text "pro", so in the
    // CoNLL-U output these can be told apart from generated empty words, which show "_".
    for (const auto& [sentence, id, index] : empties) {
        WordInput word;
        word.id = id;
        word.empty_index = index;
        word.text = "pro";
        inputs[sentence].empty_words.push_back(word);
    }
    return Document(text, inputs);
}

// Mentions as text: "s:a-b" for words [a, b) of sentence s, "s:x.y" for a
// zero mention on the empty word x.y.
std::vector<std::string> mentions_of(const CorefChain& chain) {
    // For example, words [3, 5) of sentence 0 give "0:3-5", and empty word 1.2 of sentence 1 gives
    // "1:1.2".
    std::vector<std::string> out;
    for (const CorefMention& m : chain.mentions()) {
        const auto start = m.start_word();
        std::string text = std::to_string(m.sentence()) + ":" + std::to_string(start.word);
        text += start.empty_index ? "." + std::to_string(*start.empty_index)
                                  : "-" + std::to_string(m.end_word().word);
        out.push_back(text);
    }
    return out;
}

// The lines of the CoNLL-U text that are empty words.
std::vector<std::string> empty_word_ids(const Document& document) {
    // Keeps lines whose first tab-separated field contains a dot, and returns that id with the
    // second field, for example "1.2 _". A last line without a newline is still read.
    std::vector<std::string> ids;
    const std::string conll = document.to_conll();
    std::size_t at = 0;
    while (at < conll.size()) {
        const std::size_t end = conll.find('\n', at);
        const std::string line = conll.substr(at, end - at);
        const std::string id = line.substr(0, line.find('\t'));
        if (!line.empty() && line[0] != '#' && id.find('.') != std::string::npos) {
            ids.push_back(id + " " + line.substr(id.size() + 1, line.find('\t', id.size() + 1) - id.size() - 1));
        }
        at = end == std::string::npos ? conll.size() : end + 1;
    }
    return ids;
}

TEST(CorefDocuments, ChainsFromAPrediction) {
    // Sentence 0: the man saw John Smith . / sentence 1: he left the old man
    const Document document = make_document(
        {{{"the", "DET"}, {"man", "NOUN"}, {"saw", "VERB"}, {"John", "PROPN"}, {"Smith", "PROPN"}, {".", "PUNCT"}},
         {{"he", "PRON"}, {"left", "VERB"}, {"the", "DET"}, {"old", "ADJ"}, {"man", "NOUN"}}},
        {{1, 1, 1}, {1, 0, 1}});
    // Word indices run across the document: sentence 0 holds words 0-5 and sentence 1 holds words
    // 6-10. So span [6, 7) becomes "1:0-1" and [8, 11) becomes "1:2-5".
    CorefPrediction prediction;
    // "the man", "John Smith", "he": John Smith has more proper nouns.
    prediction.word_clusters.push_back({1, 4, 6});
    prediction.span_clusters.push_back({{0, 2}, {3, 5}, {6, 7}});
    prediction.zero_words.push_back({});
    // Word 7 is a zero mention before
    // "left", after the input empty word 1.1: it becomes 1.2.
    prediction.word_clusters.push_back({2, 7});
    // Sentence 1 already holds the input empty words 0.1 and 1.1, so the new zero mention after
    // word 1 takes the next free index, 2.
    prediction.span_clusters.push_back({{2, 3}, {7, 8}});
    prediction.zero_words.push_back({7});
    // Only zero mentions: "_" and no representative; two in one sentence at
    // different places are both numbered 1.
    prediction.word_clusters.push_back({0, 5});
    // Words 0 and 5 of sentence 0 become the empty words 0.1, before "the", and 5.1, after
    // "Smith".
    prediction.span_clusters.push_back({{0, 1}, {5, 6}});
    prediction.zero_words.push_back({0, 5});
    // Mentions go in order of span; "the old man" is longer than "John
    // Smith"; identical spans repeat.
    prediction.word_clusters.push_back({3, 10, 11});
    // Sorting by span puts [3, 5) first, but its text, John Smith, is shorter than the three-word
    // "the old man", which becomes the representative at index 1.
    prediction.span_clusters.push_back({{8, 11}, {3, 5}, {8, 11}});
    prediction.zero_words.push_back({});

    const lintara::CorefWrites writes = lintara::coref_writes(*document.storage(), prediction);
    ASSERT_EQ(writes.chains.size(), 4u);
    const std::vector<std::vector<std::string>> mentions = {
        {"0:0-2", "0:3-5", "1:0-1"}, {"0:2-3", "1:1.2"}, {"0:0.1", "0:5.1"}, {"0:3-5", "1:2-5", "1:2-5"}};
    const std::vector<std::string> texts = {"John Smith", "saw", "_", "the old man"};
    const std::vector<std::optional<std::int32_t>> representatives = {1, 0, std::nullopt, 1};
    for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(writes.chains[c].index(), static_cast<std::int32_t>(c));
        EXPECT_EQ(mentions_of(writes.chains[c]), mentions[c]) << c;
        EXPECT_EQ(writes.chains[c].representative_text(), texts[c]) << c;
        EXPECT_EQ(writes.chains[c].representative_index(), representatives[c]) << c;
    }

    // Applying the writes adds generated empty words: 0.1 and 5.1 in sentence 0, and 1.2 in
    // sentence 1 beside its two input empty words. That is why sentence 1 ends with three empty
    // words.
    lintara::apply_coref_writes(const_cast<Document&>(document), writes);
    EXPECT_EQ(empty_word_ids(document), (std::vector<std::string>{"0.1 _", "5.1 _", "0.1 pro", "1.1 pro", "1.2 _"}));
    ASSERT_EQ(document.coref().size(), 4u);
    // John, word 3, starts two chains. In the first chain it starts the representative "John
    // Smith" without ending it; in the last chain it starts the [3, 5) mention.
    const auto attachments = document.words().at(3).coref_chains();  // John
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_TRUE(attachments[0].is_start() && !attachments[0].is_end() && attachments[0].is_representative());
    EXPECT_EQ(document.sentences().at(1).empty_words().size(), 3u);

    // Without universal tags the earliest of the longest mentions wins.
    const Document untagged = make_document({{{"the", ""}, {"man", ""}, {"John", ""}, {"Smith", ""}}});
    CorefPrediction plain;
    plain.word_clusters.push_back({1, 3});
    // Both mentions are two words long, so the earlier span, "the man" at [0, 2), wins even though
    // it is listed second.
    plain.span_clusters.push_back({{2, 4}, {0, 2}});
    plain.zero_words.push_back({});
    const lintara::CorefWrites untagged_writes = lintara::coref_writes(*untagged.storage(), plain);
    EXPECT_EQ(untagged_writes.chains[0].representative_text(), "the man");

    // A span over two sentences, or past the last word, is refused.
    for (const auto& span : {std::pair<std::uint64_t, std::uint64_t>{5, 7},
                                                               {10, 12}, {3, 3}}) {
        // [5, 7) spans the last word of sentence 0 and the first of sentence 1. [10, 12) runs past
        // word 10, the last word. [3, 3) is empty. All three are refused with the same message.
        CorefPrediction crossing;
        crossing.word_clusters.push_back({5});
        crossing.span_clusters.push_back({span});
        crossing.zero_words.push_back({});
        EXPECT_EQ(error_of([&] { lintara::coref_writes(*document.storage(), crossing); }),
                  "CorefModelError: coref span crossed a sentence boundary");
    }
}

const std::vector<std::vector<W>> kStory = {
    {{"John", "PROPN"}, {"saw", ""}, {"Mary", "PROPN"}, {"in", ""}, {"the", ""}, {"park", ""}, {".", ""}},
    {{"She", ""}, {"was", ""}, {"big", ""}, {"and", ""}, {"he", ""}, {"was", ""}, {"small", ""}, {".", ""}},
    {{"It", ""}, {"ran", ""}, {"to", ""}, {"the", ""}, {"house", ""}, {".", ""}}};

TEST(CorefDocuments, ProcessWritesWhatResolveFinds) {
    // The zeros model must predict zero mentions on this story, which the ASSERT_GT below requires
    // before the document checks mean anything.
    const CorefPlan& plan = model("zeros");
    // One input empty word, 3.1 of sentence 2, sits in the document, so the CoNLL-U output later
    // holds one more empty word than there are predicted zeros.
    Document document = make_document(kStory, {{2, 3, 1}});
    std::vector<std::string> words;
    std::vector<std::uint64_t> sentence_ids;
    // words and sentence_ids mirror the document word for word, so resolve is given the same words
    // the document holds.
    for (std::uint64_t s = 0; s < kStory.size(); ++s) {
        for (const W& w : kStory[s]) {
            words.push_back(w.text);
            sentence_ids.push_back(s);
        }
    }
    const CorefPrediction prediction = plan.resolve(words, sentence_ids, {});
    std::size_t zeros = 0;
    for (const auto& cluster : prediction.zero_words) zeros += cluster.size();
    ASSERT_GT(zeros, 0u);
    ASSERT_FALSE(prediction.word_clusters.empty());

    // process works in place. It returns a document over the same storage, with one chain per
    // predicted cluster and one zero mention per predicted zero word.
    EXPECT_TRUE(plan.process(document).same_storage(document));
    ASSERT_EQ(document.coref().size(), prediction.word_clusters.size());
    std::size_t zero_mentions = 0;
    for (const auto& chain : document.coref()) {
        for (const CorefMention& m : chain->mentions()) zero_mentions += m.start_word().empty_index.has_value();
    }
    EXPECT_EQ(zero_mentions, zeros);
    const std::string once = document.to_conll();
    const std::vector<std::string> empties = empty_word_ids(document);
    EXPECT_EQ(empties.size(), zeros + 1);

    // A second run replaces what the first added: the same text again.
    EXPECT_EQ(plan.process(document).to_conll(), once);
    // The chain count stays the same after the second run, so the earlier chains were replaced
    // rather than added to.
    EXPECT_EQ(document.coref().size(), prediction.word_clusters.size());

    // A failure leaves the document as it was: chains and generated words.
    const auto chains = document.coref();
    // "<blank>" yields a word without subwords, as the expected error shows, so this run fails
    // after the document has already been processed twice.
    document.words().at(1).set_text("<blank>");
    EXPECT_EQ(error_of([&] { plan.process(document); }),
              "CorefModelError: coref tokenizer produced a blank word at index 1");
    EXPECT_EQ(document.coref(), chains);
    EXPECT_EQ(empty_word_ids(document), empties);

    // In bulk: each document as alone, in order.
    const Document other = make_document({kStory[1], kStory[0]});
    // done[1] shares storage with other, so the bulk call writes into the documents it was given.
    // Its text must also equal the result of processing that document alone.
    const std::vector<Document> done = plan.process_bulk({make_document(kStory, {{2, 3, 1}}), other});
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].to_conll(), once);
    EXPECT_TRUE(done[1].same_storage(other));
    EXPECT_EQ(done[1].to_conll(), plan.process(make_document({kStory[1], kStory[0]})).to_conll());
}

TEST(CorefDocuments, WordlessSentencesAndEmptyDocuments) {
    const CorefPlan& plan = model("zeros");
    // Sentences without words before and between others: dense ids keep the
    // sentence-id check of resolve satisfied.
    const Document document = make_document({{}, {{"He", ""}}, {}, kStory[0]});
    plan.process(document);
    for (const auto& chain : document.coref()) {
        for (const CorefMention& m : chain->mentions()) EXPECT_TRUE(m.sentence() == 1 || m.sentence() == 3);
    }
    // Nothing to resolve: no chains, earlier ones removed.
    const Document empty("");
    EXPECT_TRUE(plan.process(empty).coref().empty());
    const Document wordless = make_document({{}, {}});
    wordless.storage()->set_coref({});
    EXPECT_TRUE(plan.process(wordless).coref().empty());
}

}  // namespace document_tests

}  // namespace
