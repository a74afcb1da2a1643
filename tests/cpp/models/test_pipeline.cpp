/*
 * Checks how a Pipeline is built and run: the order in which bad arguments are refused, that each
 * processor's requirements come earlier in the list, how a single package or a per-processor map
 * picks each processor's package, how bundles are found through a model index, and what loading
 * errors carry through LoadingContext. one_package and package_map wrap the two constructor forms,
 * and failure_of with expect_failures turns a table of cases into checks of the thrown class and
 * message. The fixture classes write their model directories once in SetUpTestSuite into a static
 * dir_, which every test of the suite then reads through models().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <new>
#include <unistd.h>

#include "../bundle_writer.hpp"
#include "../in_child.hpp"
#include "lintara/bundle.hpp"
#include "lintara/errors.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/json.hpp"
#include "lintara/loading_context.hpp"
#include "lintara/pipeline.hpp"
#include "lintara/sequence.hpp"
#include "tokenizer_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::Document;
using lintara::Pipeline;
using lintara::ProcessorNotImplementedError;
using lintara::ProcessorRequirementsError;
using lintara::testing::TempDir;
using Names = std::vector<std::string>;
using Packages = std::map<std::string, std::string>;

// Names in an order that meets every requirement checked at construction; the unloaded-processor
// test compares processors() against this order position by position.
const Names kDefaultNames = {"tokenize", "mwt", "pos", "lemma", "depparse"};

// Builds through the constructor that takes one package for every processor; the false sits where
// later tests pass their verify flag, so checksums are not checked here.
Pipeline one_package(std::string language, Names names, std::string package = "default",
                     std::optional<fs::path> model_dir = std::nullopt,
                     std::string resources = "1.14.0") {
    return Pipeline(std::move(language), std::move(names), std::move(package), std::move(model_dir),
                    std::move(resources), false, {});
}

// Always English with resources 1.14.0; processors named in the map take their entry and all
// others take "default", as PackageChoice shows.
Pipeline package_map(Names names, Packages packages,
                     std::optional<fs::path> model_dir = std::nullopt) {
    return Pipeline("en", std::move(names), std::move(packages), std::move(model_dir), "1.14.0",
                    false, {});
}

// Runs f, which must throw, and returns the dynamic type and message.
template <class F>
std::pair<std::type_index, std::string> failure_of(F&& f) {
    // Catching std::exception by reference lets typeid report the thrown object's most derived
    // class, so a ProcessorRequirementsError is told apart from its std::invalid_argument base.
    // Anything not derived from std::exception escapes this helper.
    try {
        f();
    } catch (const std::exception& error) {
        return {std::type_index(typeid(error)), error.what()};
    }
    // When f returns normally, a non-fatal failure is recorded and the void type with an empty
    // message comes back, so the caller's comparisons fail as well and the test goes on.
    ADD_FAILURE() << "nothing was thrown";
    return {std::type_index(typeid(void)), {}};
}

// One table row: a label for the trace, a call that must throw, and the exact class and message
// expected.
struct FailureCase {
    const char* what;
    std::function<void()> build;
    std::type_index type;
    std::string message;
};

void expect_failures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        // The label is attached to every failure reported inside this iteration, naming the row
        // that broke.
        SCOPED_TRACE(c.what);
        const auto [type, message] = failure_of(c.build);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(message, c.message);
    }
}

const std::type_index kInvalid = typeid(std::invalid_argument);

TEST(PipelineConstruction, ArgumentChecksInOrder) {
    // A path that does not exist: the duplicate row below fails with the argument error, so the
    // duplicate check runs before this directory is touched.
    const fs::path nowhere = "/nonexistent/lintara/models";
    // Rows are arranged to show precedence: an empty language wins over a duplicate, and map
    // entries are checked one at a time in std::map key order, so lemma's empty value is reported
    // before the unrequested ner. Processor names are matched exactly, case included.
    expect_failures({
        {"empty language", [] { one_package("", {"tokenize"}); }, kInvalid,
         "a pipeline language is required"},
        {"language before duplicates", [] { one_package("", {"tokenize", "tokenize"}); }, kInvalid,
         "a pipeline language is required"},
        {"empty package", [] { one_package("en", {"tokenize"}, ""); }, kInvalid,
         "a pipeline package cannot be empty"},
        {"empty package, full constructor",
         [] { Pipeline("en", {}, "", {}, true, std::nullopt, "1.14.0", false, {}); }, kInvalid,
         "a pipeline package cannot be empty"},
        {"empty resources version", [] { one_package("en", {}, "default", std::nullopt, ""); },
         kInvalid, "a pipeline resources version cannot be empty"},
        {"duplicate before any lookup",
         [&] { one_package("en", {"tokenize", "pos", "tokenize"}, "default", nowhere); }, kInvalid,
         "a processor may only appear once in a pipeline: 'tokenize'"},
        {"unrequested package key",
         [] { package_map({"tokenize", "pos"}, {{"ner", "conll"}, {"pos", "ewt"}}); }, kInvalid,
         "package was specified for unrequested processor: 'ner'"},
        {"empty package value", [] { package_map({"tokenize", "pos"}, {{"pos", ""}}); }, kInvalid,
         "package for processor 'pos' cannot be empty"},
        // Entries are visited in key order, both tests on each entry.
        {"entries in key order",
         [] { package_map({"tokenize", "lemma"}, {{"lemma", ""}, {"ner", "conll"}}); }, kInvalid,
         "package for processor 'lemma' cannot be empty"},
        {"unknown name", [] { one_package("en", {"tokenize", "bogus"}); }, kInvalid,
         "unknown processor: 'bogus'"},
        {"names are case-sensitive", [] { one_package("en", {"POS"}); }, kInvalid,
         "unknown processor: 'POS'"},
    });
}

TEST(PipelineConstruction, RequirementsMustRunEarlier) {
    const std::type_index requirements = typeid(ProcessorRequirementsError);
    // Only processors earlier in the list count as met: depparse placed before pos and lemma is
    // refused naming both, missing names come in a fixed order (tokenize, pos, lemma for
    // depparse), and only the first failing processor is reported, constituency here rather than
    // ner or depparse.
    expect_failures({
        {"pos alone", [] { one_package("en", {"pos"}); }, requirements,
         "processor 'pos' is missing requirements: tokenize"},
        {"depparse alone", [] { one_package("en", {"depparse"}); }, requirements,
         "processor 'depparse' is missing requirements: tokenize, pos, lemma"},
        {"depparse too early", [] { one_package("en", {"tokenize", "depparse", "pos", "lemma"}); },
         requirements, "processor 'depparse' is missing requirements: pos, lemma"},
        {"requirement after", [] { one_package("en", {"constituency", "tokenize", "pos"}); },
         requirements, "processor 'constituency' is missing requirements: tokenize, pos"},
        {"first failing processor", [] { one_package("en", {"tokenize", "constituency", "ner", "depparse"}); },
         requirements, "processor 'constituency' is missing requirements: pos"},
    });
    // Accepted lists: an empty one, langid with nothing before it, lemma placed before pos, and
    // every kind together.
    const Names valid[] = {
        {},
        {"langid"},
        {"tokenize", "lemma", "pos", "depparse"},
        {"langid", "tokenize", "mwt", "pos", "lemma", "depparse", "ner", "sentiment", "constituency",
         "coref", "morphseg"},
    };
    for (const Names& names : valid) EXPECT_NO_THROW(one_package("en", names));
    EXPECT_THROW(one_package("en", {"pos"}), std::invalid_argument);  // its base class
}

TEST(PipelineConstruction, PackageChoice) {
    // One package string answers package_for for every name, even one not requested, and leaves
    // the map empty.
    const Pipeline single = one_package("en", {"tokenize", "pos"}, "ewt");
    EXPECT_EQ(single.package(), "ewt");
    EXPECT_FALSE(single.package_is_mapping());
    EXPECT_TRUE(single.processor_packages().empty());
    EXPECT_EQ(single.package_for("pos"), "ewt");
    EXPECT_EQ(single.package_for("ner"), "ewt");

    // With a map, package() reports "default" and every name the map lacks falls back to it,
    // whether requested or not.
    const Pipeline mapped = package_map({"tokenize", "pos"}, {{"pos", "gum"}});
    EXPECT_EQ(mapped.package(), "default");
    EXPECT_TRUE(mapped.package_is_mapping());
    EXPECT_EQ(mapped.processor_packages(), (Packages{{"pos", "gum"}}));
    EXPECT_EQ(mapped.package_for("pos"), "gum");
    EXPECT_EQ(mapped.package_for("tokenize"), "default");
    EXPECT_EQ(mapped.package_for("ner"), "default");

    // An empty map still counts as a mapping; every processor then gets "default".
    const Pipeline empty_map = package_map({"tokenize", "pos"}, {});
    EXPECT_TRUE(empty_map.package_is_mapping());
    EXPECT_EQ(empty_map.package_for("tokenize"), "default");
    EXPECT_EQ(empty_map.package_for("pos"), "default");

    // The nine-argument form: package_is_mapping reads false here although the map's entry still
    // chooses sequoia for tokenize over the gsd package, and no model directory is kept.
    const Pipeline full("fr", {"tokenize"}, "gsd", {{"tokenize", "sequoia"}}, false, std::nullopt,
                        "1.13.0", true, {"fr", "en"});
    EXPECT_EQ(full.language(), "fr");
    EXPECT_EQ(full.resources_version(), "1.13.0");
    EXPECT_FALSE(full.package_is_mapping());
    EXPECT_EQ(full.package_for("tokenize"), "sequoia");
    EXPECT_EQ(full.model_dir(), std::nullopt);
}

TEST(PipelineConstruction, WithoutModelDirectoryEveryProcessorIsUnloaded) {
    // Identifiers are only checked by the model index.
    const Pipeline pipeline = one_package("e n/x", kDefaultNames, "any thing", std::nullopt, "..");
    // Nothing is resolved without a model directory, so the language "e n/x", package "any thing"
    // and resources ".." pass, and one unloaded processor is made per name, in order.
    ASSERT_EQ(pipeline.processors().size(), kDefaultNames.size());
    for (std::size_t i = 0; i < kDefaultNames.size(); ++i) {
        EXPECT_EQ(pipeline.processors()[i]->name(), kDefaultNames[i]);
        EXPECT_FALSE(pipeline.processors()[i]->implemented());
    }
}

// ---------------------------------------------------------------------------
// Runs

TEST(PipelineRuns, NoProcessors) {
    // With no processors the text comes back as a document with no tokens.
    const Pipeline pipeline = one_package("en", {});
    const Document document = pipeline.process(std::string("Hello world."));
    EXPECT_EQ(document.text(), "Hello world.");
    EXPECT_EQ(document.num_tokens(), 0u);

    const Document given("Given.");
    // A given document is returned sharing its storage, untouched.
    EXPECT_TRUE(pipeline.process(given).same_storage(given));

    // Bulk runs keep one output per input, in input order; an empty batch gives an empty result.
    const std::vector<Document> documents = pipeline.process_bulk(Names{"a", "b", "c"});
    ASSERT_EQ(documents.size(), 3u);
    EXPECT_EQ(documents[0].text(), "a");
    EXPECT_EQ(documents[1].text(), "b");
    EXPECT_EQ(documents[2].text(), "c");
    EXPECT_TRUE(pipeline.process_bulk(std::vector<Document>{}).empty());
}

TEST(PipelineRuns, UnloadedProcessorsFailWhenGivenADocument) {
    // tokenize comes first in kDefaultNames, so its refusal is the one reported, with the same
    // message from each entry point.
    const Pipeline pipeline = one_package("en", kDefaultNames);
    const std::string message =
        "the 'tokenize' processor is registered but native inference is not implemented";
    EXPECT_EQ(failure_of([&] { pipeline.process(std::string("Hello.")); }).second, message);
    EXPECT_EQ(failure_of([&] { pipeline.process(Document("Hello.")); }).second, message);
    EXPECT_EQ(failure_of([&] { pipeline.process_bulk(Names{"Hello."}); }).second, message);
    EXPECT_THROW(pipeline.process(std::string("x")), ProcessorNotImplementedError);
    // An empty batch passes every processor.
    EXPECT_TRUE(pipeline.process_bulk(Names{}).empty());
}

// ---------------------------------------------------------------------------
// Bundle resolution through the model index

class PipelineModels : public ::testing::Test {
protected:
    // Builds one JSON array of jobs for bundle_writer.py, bundles and indexes to write, with paths
    // starting at <dir> that the tests below expect under dir_.
    static void SetUpTestSuite() {
        // Language xx: a bundle of every kind whose plan is not built.
        std::string unbuilt_bundles;
        std::string unbuilt_entries;
        // For each kind without a native plan, a bundle job named after the kind, ending in a
        // comma so it runs into the jobs that follow, and an index entry mapping that kind's
        // "default" package to it; entries are joined with ", ".
        for (const auto& spec : lintara::processor_specs()) {
            if (lintara::has_native_plan(spec.name)) continue;
            unbuilt_bundles += R"({"bundle": "<dir>/models/1.14.0/xx/)" + spec.name +
                               R"(", "processor": ")" + spec.name + R"("},)";
            if (!unbuilt_entries.empty()) unbuilt_entries += ", ";
            unbuilt_entries += R"([")" + spec.name + R"(", "default", ")" + spec.name + R"("])";
        }
        // The en index lists lemma under two packages so "default" is ambiguous for it, points
        // mwt/gsd at a directory written as a lemma bundle, and names tokenize-ewt, lemma-ewt and
        // lemma-gum without writing them, so opening those fails. The fr index has one tokenizer
        // package, gsd, over a real tokenizer bundle.
        const std::string jobs = "[" + unbuilt_bundles + R"(
            {"index": "<dir>/models", "resources_version": "1.14.0", "language": "xx",
             "bundles": [)" + unbuilt_entries + R"(]},
            {"bundle": "<dir>/models/1.14.0/en/mwt-is-lemma", "processor": "lemma"},
            {"bundle": "<dir>/models/1.14.0/en/pos", "processor": "pos"},
            {"bundle": "<dir>/models/1.14.0/en/langid", "processor": "langid"},
            {"index": "<dir>/models", "resources_version": "1.14.0", "language": "en",
             "bundles": [["tokenize", "ewt", "tokenize-ewt"],
                         ["lemma", "ewt", "lemma-ewt"],
                         ["lemma", "gum", "lemma-gum"],
                         ["mwt", "gsd", "mwt-is-lemma"],
                         ["pos", "default", "pos"],
                         ["langid", "default", "langid"]]},
            {"index": "<dir>/models", "resources_version": "1.14.0", "language": "fr",
             "bundles": [["tokenize", "gsd", "tokenize"]]},
            )" + lintara::testing::tokenizer_bundle_job("<dir>/models/1.14.0/fr/tokenize", {}) + "]";
        // Stored once for the whole suite; every test reads it through models().
        dir_ = lintara::testing::job_fixture_set("pipeline-models", "bundle_writer.py", jobs);
    }

    static fs::path models() { return dir_ / "models"; }
    // The directory the en index resolves its bundle paths against, as quoted by loading errors.
    static std::string index_dir() { return (models() / "1.14.0" / "en").string(); }

    static fs::path dir_;
};

fs::path PipelineModels::dir_;

TEST_F(PipelineModels, EachProcessorLoadsTheBundleOfItsPackage) {
    const std::type_index bundle_error = typeid(lintara::ModelBundleError);
    const std::string not_a_directory = "model bundle is not a directory: ";
    // Trace of "default of one": tokenize has a single package, ewt, so "default" resolves to
    // tokenize-ewt, which fails to open before lemma's ambiguity is reached. A single package such
    // as gum applies to tokenize too, which has no gum entry, while a map naming only lemma leaves
    // tokenize on "default". The mwt entry resolves but its plan rejects the lemma bundle it
    // finds, and langid opens its bundle and fails on the absent config.
    expect_failures({
        // The resolved directory reaches the processor, which opens it.
        {"one package", [] { one_package("en", {"lemma"}, "ewt", models()); }, bundle_error,
         not_a_directory + index_dir() + "/lemma-ewt"},
        {"mapped package", [] { package_map({"lemma"}, {{"lemma", "gum"}}, models()); }, bundle_error,
         not_a_directory + index_dir() + "/lemma-gum"},
        {"default among two", [] { package_map({"lemma"}, {}, models()); }, bundle_error,
         "package 'default' is ambiguous for converted processor 'lemma'"},
        {"default of one", [] { one_package("en", {"tokenize", "lemma"}, "default", models()); },
         bundle_error, not_a_directory + index_dir() + "/tokenize-ewt"},
        {"package for every processor", [] { one_package("en", {"tokenize", "lemma"}, "gum", models()); },
         bundle_error, "no converted bundle for en/tokenize/gum"},
        {"map falls back to default",
         [] { package_map({"tokenize", "lemma"}, {{"lemma", "gum"}}, models()); }, bundle_error,
         not_a_directory + index_dir() + "/tokenize-ewt"},
        {"the plan checks the kind", [] { package_map({"mwt"}, {{"mwt", "gsd"}}, models()); },
         typeid(lintara::MWTModelError), "expected an MWT bundle, got 'lemma'"},
        // A kind whose plan is not built is still looked up in the index.
        {"unbuilt kinds are looked up", [] { one_package("en", {"pos"}, "gum", models()); },
         bundle_error, "no converted bundle for en/pos/gum"},
        {"the langid plan loads the resolved bundle",
         [] { one_package("en", {"langid"}, "default", models()); },
         typeid(lintara::LangIDModelError), "missing JSON key 'config' at assets"},
    });
}

TEST(PipelineKinds, HasNativePlanNamesWhatThisBuildRuns) {
    // Every kind of the table runs in this build.
    for (const auto& spec : lintara::processor_specs()) {
        EXPECT_TRUE(lintara::has_native_plan(spec.name)) << spec.name;
    }
    // A name outside the table has no plan.
    EXPECT_FALSE(lintara::has_native_plan("bogus"));
}

// Without a model directory nothing is loaded: the processor stays unloaded
// and refuses when run.
TEST(PipelineKinds, ProcessorsWithoutAModelDirectoryStayUnloaded) {
    // langid is built unloaded even though it has a native plan, since there is no directory to
    // resolve against.
    const Pipeline unloaded = one_package("en", {"langid"});
    EXPECT_FALSE(unloaded.processors()[0]->implemented());
    EXPECT_THROW(unloaded.process(std::string("x")), ProcessorNotImplementedError);
}

TEST_F(PipelineModels, ResolutionFailures) {
    const std::type_index bundle_error = typeid(lintara::ModelBundleError);
    // Once a model directory is given, identifiers are checked: an invalid language or package
    // fails as a ModelBundleError, and a language without an index fails on the index file it
    // tried to open. A list holding only an unknown name fails with the argument error instead.
    expect_failures({
        {"no index for the language", [] { one_package("de", {"tokenize"}, "default", models()); },
         bundle_error,
         "cannot open JSON file: " + (models() / "1.14.0" / "de" / "index.json").string()},
        {"invalid identifier", [] { one_package("e n", {"tokenize"}, "default", models()); },
         bundle_error, "invalid language: e n"},
        {"invalid package", [] { one_package("en", {"tokenize"}, "../x", models()); },
         bundle_error, "invalid package: ../x"},
        // Processors are made in order: the tokenizer's bundle is looked up and
        // opened before the unknown name fails.
        {"known names load first", [] { one_package("en", {"tokenize", "bogus"}, "default", models()); },
         bundle_error, "model bundle is not a directory: " + index_dir() + "/tokenize-ewt"},
        {"unknown name", [] { one_package("en", {"bogus"}, "default", models()); }, kInvalid,
         "unknown processor: 'bogus'"},
    });
    // No processor, no lookup.
    const Pipeline empty = one_package("de", {}, "default", models());
    // The directory is still recorded although de has no index.
    EXPECT_EQ(empty.model_dir(), models());
    EXPECT_TRUE(empty.processors().empty());
}

using lintara::testing::token_texts;

TEST_F(PipelineModels, RunsALoadedTokenizer) {
    const fs::path bundle = models() / "1.14.0" / "fr" / "tokenize";
    // Package "default" resolves through the fr index to gsd, the only tokenizer package there,
    // whose bundle is the one written at fr/tokenize.
    const Pipeline pipeline = one_package("fr", {"tokenize"}, "default", models());
    ASSERT_EQ(pipeline.processors().size(), 1u);
    EXPECT_TRUE(pipeline.processors()[0]->implemented());
    // A reference dynamic_cast throws std::bad_cast if the processor is not a TokenizeProcessor;
    // the cast gives access to its bundle path.
    const auto& tokenizer = dynamic_cast<const lintara::TokenizeProcessor&>(*pipeline.processors()[0]);
    EXPECT_EQ(tokenizer.bundle_path(), bundle);

    const Names texts = {"Bonjour tout le monde.", "Ca va? Oui.", "Au revoir"};
    const Document given(texts[1]);
    const Document result = pipeline.process(given);
    EXPECT_FALSE(result.same_storage(given));  // the tokenizer builds a new document
    EXPECT_EQ(given.num_tokens(), 0u);
    // The expected tokens come from the tokenizer run directly on a fresh document, so the
    // pipeline is checked against its only processor rather than fixed text.
    const Names expected = token_texts(tokenizer.process(Document(texts[1])));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(token_texts(result), expected);
    EXPECT_EQ(token_texts(pipeline.process(texts[1])), expected);

    // Each bulk result keeps its text and matches the same text run alone.
    const std::vector<Document> documents = pipeline.process_bulk(texts);
    ASSERT_EQ(documents.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(documents[i].text(), texts[i]);
        EXPECT_EQ(token_texts(documents[i]), token_texts(pipeline.process(texts[i])));
    }
}

// What an interruption check throws to stop a run.
struct Stopped {};

// Token texts per document, in document order, so two bulk runs compare as a whole.
std::vector<Names> token_texts_of(const std::vector<Document>& documents) {
    std::vector<Names> texts;
    for (const Document& document : documents) texts.push_back(token_texts(document));
    return texts;
}

// A check that throws at an interruption point stops a bulk run there with
// its own exception, and the pipeline then runs as if nothing had happened.
TEST_F(PipelineModels, AnInterruptionStopsABulkRunAndLeavesThePipelineUsable) {
    const Pipeline pipeline = one_package("fr", {"tokenize"}, "default", models());
    // Paragraphs longer than a window of the tokenizer, besides short ones.
    Names texts;
    // Four long paragraphs of 120 short sentences each, every one followed by a short text: eight
    // texts in all.
    for (int i = 0; i < 4; ++i) {
        std::string long_text;
        for (int k = 0; k < 120; ++k) long_text += "Mot" + std::to_string(i * 1000 + k) + " et encore. ";
        texts.push_back(std::move(long_text));
        texts.push_back("Court " + std::to_string(i) + ".");
    }
    // A first run whose check only counts learns how many interruption points a full bulk run
    // crosses, and what that run yields.
    int points = 0;
    std::vector<Names> expected;
    {
        // Each check lives in its own block, so it covers only the run inside it.
        const lintara::InterruptionCheck counting([&] { ++points; });
        expected = token_texts_of(pipeline.process_bulk(texts));
    }
    // At least five points keep the three stop positions below distinct: with 5 points they are 1,
    // 2 and 5.
    ASSERT_GT(points, 4);
    for (const int at : {1, points / 2, points}) {
        SCOPED_TRACE(at);
        int seen = 0;
        {
            const lintara::InterruptionCheck stopping([&] {
                // Throws on the at-th point only; every other call just counts.
                if (++seen == at) throw Stopped{};
            });
            EXPECT_THROW(pipeline.process_bulk(texts), Stopped);
        }
        // The count ends at the point that threw, so the run went no further.
        EXPECT_EQ(seen, at);
        // A run after the stop gives the same tokens as the uninterrupted one.
        EXPECT_EQ(token_texts_of(pipeline.process_bulk(texts)), expected);
    }
}

TEST_F(PipelineModels, LoadsInOrderBeforeLaterFailures) {
    // The fr tokenizer loads, then the next processor fails: an unknown name with the argument
    // error, and ner, which the fr index lacks, with a resolution error.
    expect_failures({
        {"tokenizer loaded, then the unknown name",
         [] { one_package("fr", {"tokenize", "bogus"}, "default", models()); }, kInvalid,
         "unknown processor: 'bogus'"},
        {"tokenizer loaded, then a processor without bundle",
         [] { one_package("fr", {"tokenize", "ner"}, "default", models()); },
         typeid(lintara::ModelBundleError), "no converted bundle for fr/ner/default"},
    });
}

// ---------------------------------------------------------------------------
// Loading errors name the processor and the bundle or model index that failed

class PipelineLoadingErrors : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Good tokenize and MWT bundles; one bad bundle per POS package, and a
        // coref bundle whose assets lack the config.
        const std::string pos = R"({"processor": "pos",
             "tensors": [{"name": "w", "dtype": "float32", "shape": [2]}]})";
        // Opens an object with the bundle path and the given options, then appends pos without its
        // opening brace so pos's keys finish the same object: bad_pos("size", o) gives {"bundle":
        // ".../en/pos-size", o "processor": "pos", "tensors": [...]}.
        const auto bad_pos = [&](const std::string& package, const std::string& options) {
            return R"({"bundle": "<dir>/models/1.14.0/en/pos-)" + package + R"(", )" + options +
                   pos.substr(1);
        };
        // The edits set tensor_file.size and tensor_file.sha256, and assets_text "{" is not valid
        // JSON; the index maps each bad bundle as its own pos package beside good tokenize and mwt
        // entries and the coref bundle with empty assets.
        const std::string jobs = "[" +
            lintara::testing::tokenizer_bundle_job("<dir>/models/1.14.0/en/tokenize", {}) + R"(,
            {"bundle": "<dir>/models/1.14.0/en/mwt", "processor": "mwt",
             "assets": {"config": {"dict_only": true, "ensemble_dict": false, "vocab_size": 4,
                                   "hidden_dim": 2, "num_layers": 1},
                        "expansion_dict": {"ab": "a b"}, "vocab": {"_unit2id": {}}}},
            )" + bad_pos("size", R"("edits": [{"path": ["tensor_file", "size"], "value": 99}],)") +
            "," + bad_pos("checksum",
                          R"("edits": [{"path": ["tensor_file", "sha256"], "value": ")" +
                              std::string(64, '0') + R"("}],)") +
            "," + bad_pos("assets", R"("assets_text": "{",)") + R"(,
            {"bundle": "<dir>/models/1.14.0/en/coref", "processor": "coref", "assets": {}},
            {"index": "<dir>/models", "resources_version": "1.14.0", "language": "en",
             "bundles": [["tokenize", "default", "tokenize"], ["mwt", "default", "mwt"],
                         ["pos", "size", "pos-size"], ["pos", "checksum", "pos-checksum"],
                         ["pos", "assets", "pos-assets"], ["coref", "default", "coref"]]}])";
        dir_ = lintara::testing::job_fixture_set("pipeline-loading-errors", "bundle_writer.py", jobs);
    }

    static fs::path models() { return dir_ / "models"; }
    static fs::path en() { return models() / "1.14.0" / "en"; }

    static fs::path dir_;
};

fs::path PipelineLoadingErrors::dir_;

// What a failed construction threw: its class and message, and where it says
// it arose.
struct LoadingFailure {
    // void stands for nothing thrown, so a call that returned compares unequal to every expected
    // class.
    std::type_index type = typeid(void);
    std::string message;
    // These four stay empty when the error carries no LoadingContext.
    std::string processor;
    fs::path bundle;
    fs::path model_index;
    std::string note;
};

template <class F>
LoadingFailure loading_failure_of(F&& f) {
    try {
        f();
    } catch (const std::exception& error) {
        LoadingFailure failure;
        failure.type = typeid(error);
        failure.message = error.what();
        // A cross-cast from std::exception: it succeeds only when the thrown object also derives
        // from LoadingContext, and leaves the location fields empty otherwise.
        if (const auto* context = dynamic_cast<const lintara::LoadingContext*>(&error)) {
            failure.processor = context->processor();
            failure.bundle = context->bundle_path();
            failure.model_index = context->model_index_path();
            failure.note = context->loading_note();
        }
        return failure;
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST_F(PipelineLoadingErrors, TheBadBundleOfThreeIsNamed) {
    // Each row loads tokenize and mwt, which are good, before the bad processor, so the error must
    // name the third one and its bundle; the checksum row is the only one loaded with verification
    // on.
    const struct {
        const char* what;
        std::string processor;
        std::string package;
        bool verify;
        std::type_index type;
        std::string message;
        fs::path bundle;
    } cases[] = {
        {"size", "pos", "size", false, typeid(lintara::ModelBundleError),
         "tensor file size mismatch", en() / "pos-size"},
        {"checksum", "pos", "checksum", true, typeid(lintara::ModelBundleError),
         "tensor file checksum mismatch", en() / "pos-checksum"},
        {"assets JSON", "pos", "assets", false, typeid(lintara::POSModelError),
         "expected object key at JSON byte 1", en() / "pos-assets"},
        // The coref plan lets the reader's own error through.
        {"JSON error", "coref", "default", false, typeid(lintara::detail::JsonError),
         "missing JSON key 'config' at assets", en() / "coref"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LoadingFailure failure = loading_failure_of([&] {
            Pipeline("en", {"tokenize", "mwt", c.processor}, Packages{{c.processor, c.package}},
                     models(), "1.14.0", c.verify, {});
        });
        EXPECT_EQ(failure.type, c.type);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.processor, c.processor);
        EXPECT_EQ(failure.bundle, c.bundle);
        // Resolution succeeded, so no model index is named; the failure lies in loading the
        // bundle.
        EXPECT_EQ(failure.model_index, fs::path());
        EXPECT_EQ(failure.note, "while loading the '" + c.processor + "' processor from bundle " +
                                    c.bundle.string());
    }
    // The two good bundles load, verified or not.
    for (const bool verify : {false, true}) {
        // processors()[1] is the mwt processor, the second name.
        const Pipeline good("en", {"tokenize", "mwt"}, "default", models(), "1.14.0", verify, {});
        EXPECT_TRUE(good.processors()[1]->implemented());
    }
}

// A caller that catches the context alone reaches the error's message
// through it, and the error's class.
TEST_F(PipelineLoadingErrors, TheCaughtContextReachesTheError) {
    // The error is caught only as its LoadingContext base; casts then reach the std::exception and
    // ModelBundleError sides of the same object.
    try {
        Pipeline("en", {"tokenize", "mwt", "pos"}, Packages{{"pos", "size"}}, models(), "1.14.0",
                 false, {});
        ADD_FAILURE() << "the pipeline loaded";
    } catch (const lintara::LoadingContext& context) {
        EXPECT_EQ(context.processor(), "pos");
        const auto* error = dynamic_cast<const std::exception*>(&context);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error->what()), "tensor file size mismatch");
        EXPECT_NE(dynamic_cast<const lintara::ModelBundleError*>(&context), nullptr);
        // Casting back from the std::exception side lands on the same context object.
        EXPECT_EQ(dynamic_cast<const lintara::LoadingContext*>(error), &context);
    }
}

TEST_F(PipelineLoadingErrors, ModelIndexFailuresNameTheIndex) {
    // A scratch directory whose en index holds the single byte "{", a malformed index.
    TempDir scratch;
    const fs::path index = scratch / "1.14.0" / "en" / "index.json";
    lintara::testing::write_file(index, "{");
    const struct {
        const char* what;
        fs::path model_dir;
        Names names;
        std::string message;
        std::string processor;
        fs::path index;
    } cases[] = {
        {"malformed index", scratch.path(), {"tokenize", "mwt"}, "expected object key at JSON byte 1",
         "tokenize", index},
        // The tokenizer and MWT bundles are found and loaded first.
        {"no entry", models(), {"tokenize", "mwt", "ner"}, "no converted bundle for en/ner/default",
         "ner", en() / "index.json"},
        {"missing index", scratch / "none", {"tokenize"},
         "cannot open JSON file: " + (scratch / "none" / "1.14.0" / "en" / "index.json").string(),
         "tokenize", scratch / "none" / "1.14.0" / "en" / "index.json"},
    };
    // Each failure is a ModelBundleError raised while resolving: it names the index and the
    // processor being resolved, and no bundle. The malformed index fails on tokenize, the first
    // name, and the missing index is named by the path that was tried.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LoadingFailure failure =
            loading_failure_of([&] { one_package("en", c.names, "default", c.model_dir); });
        EXPECT_EQ(failure.type, std::type_index(typeid(lintara::ModelBundleError)));
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.processor, c.processor);
        EXPECT_EQ(failure.bundle, fs::path());
        EXPECT_EQ(failure.model_index, c.index);
        EXPECT_EQ(failure.note, "while resolving the '" + c.processor + "' processor in model index " +
                                    c.index.string());
    }
    // An invalid identifier is an error of the request, not of an index.
    const LoadingFailure invalid =
        loading_failure_of([&] { one_package("en", {"tokenize"}, "a b", models()); });
    EXPECT_EQ(invalid.message, "invalid package: a b");
    // The note is empty: no processor or index is named for this error.
    EXPECT_EQ(invalid.note, "");
}

// A tensor file that does not fit in the address space (sparse here, larger
// than the child's limit) is running out of memory, a std::bad_alloc, and
// names the processor and its bundle as every other loading error does.
TEST_F(PipelineLoadingErrors, RunningOutOfMemoryNamesTheBundle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address-space limit does not suit the sanitizer";
#endif
    TempDir local;
    const fs::path bundle = local / "models" / "1.14.0" / "en" / "huge";
    // A copy of the good tokenizer bundle in a local model directory, its tensor file then grown.
    fs::create_directories(bundle);
    fs::copy(en() / "tokenize", bundle, fs::copy_options::recursive);
    // Extends tensors.bin to 64 GiB (64 << 30 = 68,719,476,736 bytes) without writing its bytes.
    ASSERT_EQ(::truncate((bundle / "tensors.bin").c_str(), ::off_t{64} << 30), 0);
    // The local index maps tokenize's default package to the huge bundle.
    lintara::testing::write_file(
        bundle.parent_path() / "index.json",
        R"({"format": "lintara-model-index", "format_version": 1, "resources_version": "1.14.0",
            "language": "en", "bundles": [{"processor": "tokenize", "package": "default",
                                           "path": "huge"}]})");
    // The std::bad_alloc carries the mapping error's path and system message, and its note names
    // the bundle.
    const std::string message =
        "cannot map tensor file: " + (bundle / "tensors.bin").string() + ": Cannot allocate memory";
    const std::string note = "while loading the 'tokenize' processor from bundle " + bundle.string();
    // The same failure is expected whether the processor is built alone or through a pipeline, so
    // the context comes from the processor itself.
    const std::function<void()> loads[] = {
        [&] { lintara::TokenizeProcessor(bundle, false); },
        [&] { one_package("en", {"tokenize"}, "default", local / "models"); },
    };
    for (const auto& load : loads) {
        // The load runs in a child process, whose address-space limit makes the mapping fail
        // without touching this process; the child reports the caught message and note as text.
        const lintara::testing::ChildOutcome outcome = lintara::testing::run_in_child([&] {
            try {
                load();
                return std::string("loaded");
            } catch (const std::bad_alloc& error) {
                const auto* context = dynamic_cast<const lintara::LoadingContext*>(&error);
                return std::string(error.what()) + "\n" +
                       (context != nullptr ? context->loading_note() : "no context");
            }
        });
        // The child must run to its end; its text is shown if it did not.
        EXPECT_TRUE(outcome.finished) << outcome.text;
        EXPECT_EQ(outcome.text, message + "\n" + note);
    }
}

TEST(LoadingContext, ProcessorsNameTheirBundleAndBundlesAloneDoNot) {
    const fs::path nowhere = "/nonexistent/lintara/pos";
    // A POSProcessor over a nonexistent path fails opening the bundle and names itself in the
    // note.
    const LoadingFailure processor =
        loading_failure_of([&] { lintara::POSProcessor(nowhere, false); });
    EXPECT_EQ(processor.type, std::type_index(typeid(lintara::ModelBundleError)));
    EXPECT_EQ(processor.message, "model bundle is not a directory: " + nowhere.string());
    EXPECT_EQ(processor.note, "while loading the 'pos' processor from bundle " + nowhere.string());
    // A bundle opened outside any processor says nothing of where.
    const LoadingFailure bundle = loading_failure_of([&] { lintara::ModelBundle(nowhere, false); });
    // The message equals the processor's, so the processor adds only the context around it.
    EXPECT_EQ(bundle.message, processor.message);
    EXPECT_EQ(bundle.processor, "");
    EXPECT_EQ(bundle.note, "");
}

}  // namespace
