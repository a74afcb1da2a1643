/*
 * Tests the processor registry and the processor classes. It checks the spec table from
 * processor_specs, the unloaded instances built by make_processor, and the refusals of processors
 * that have no bundle. A counting subclass shows the base class's default bulk behaviour, and
 * bundles written once per suite by a fixture script exercise loading. Unloaded processors must
 * throw ProcessorNotImplementedError with the exact messages built by the two helpers below.
 * Loaded ones must pass bundle errors through unchanged and return new documents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "../bundle_writer.hpp"
#include "../error_of.hpp"
#include "lintara/errors.hpp"
#include "lintara/processor.hpp"
#include "lintara/sequence.hpp"
#include "tokenizer_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::Document;
using lintara::Processor;
using lintara::ProcessorNotImplementedError;
using lintara::ProcessorSpec;
using lintara::testing::TempDir;

using lintara::testing::error_of;

// Message expected from process and process_bulk when a kind has no native inference, e.g.
// not_implemented("pos") gives "the 'pos' processor is registered but native inference is not
// implemented".
std::string not_implemented(const std::string& name) {
    return "the '" + name + "' processor is registered but native inference is not implemented";
}

// Message expected from a processor's direct operations when it was default-constructed, so no
// bundle was loaded.
std::string no_bundle(const std::string& name) {
    return "the '" + name + "' processor has no loaded model bundle";
}

using Names = std::vector<std::string>;

// Rows are compared by index, so the table's order is part of the contract. The make_processor
// test below pairs its kinds with specs by the same index.
TEST(ProcessorTable, ElevenKindsInOrder) {
    const std::vector<ProcessorSpec> expected = {
        {"langid", {}, {"langid"}, "extended"},
        {"tokenize", {}, {"tokenize"}, "ud"},
        {"mwt", {"tokenize"}, {"mwt"}, "ud"},
        {"pos", {"tokenize"}, {"pos"}, "ud"},
        {"lemma", {"tokenize"}, {"lemma"}, "ud"},
        {"depparse", {"tokenize", "pos", "lemma"}, {"depparse"}, "ud"},
        {"ner", {"tokenize"}, {"ner"}, "extended"},
        {"sentiment", {"tokenize"}, {"sentiment"}, "extended"},
        {"constituency", {"tokenize", "pos"}, {"constituency"}, "extended"},
        {"coref", {"tokenize"}, {"coref"}, "coref"},
        {"morphseg", {"tokenize"}, {"morphseg"}, "extended"},
    };
    std::vector<ProcessorSpec> specs = lintara::processor_specs();
    ASSERT_EQ(specs.size(), expected.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(specs[i].name, expected[i].name);
        EXPECT_EQ(specs[i].requirements, expected[i].requirements);
        EXPECT_EQ(specs[i].provides, expected[i].provides);
        EXPECT_EQ(specs[i].module, expected[i].module);
    }
    // Every call builds its own table.
    specs[5].requirements.clear();
    // Index 5 is depparse. Clearing the requirements of the earlier copy must leave a fresh table
    // untouched.
    EXPECT_EQ(lintara::processor_specs()[5].requirements, (Names{"tokenize", "pos", "lemma"}));
}

// ---------------------------------------------------------------------------
// Unloaded processors

template <class P>
std::optional<fs::path> bundle_path_of(const Processor& processor) {
    // If make_processor built a different class, the cast yields null. The non-empty path returned
    // then also fails the caller's nullopt check.
    const auto* typed = dynamic_cast<const P*>(&processor);
    if (typed == nullptr) {
        ADD_FAILURE() << processor.name() << " has the wrong class";
        return fs::path("wrong class");
    }
    return typed->bundle_path();
}

TEST(UnloadedProcessors, MakeProcessorBuildsEachKindUnloaded) {
    using BundlePath = std::function<std::optional<fs::path>(const Processor&)>;
    const std::pair<const char*, BundlePath> kinds[] = {
        {"langid", bundle_path_of<lintara::LangIDProcessor>},
        {"tokenize", bundle_path_of<lintara::TokenizeProcessor>},
        {"mwt", bundle_path_of<lintara::MWTProcessor>},
        {"pos", bundle_path_of<lintara::POSProcessor>},
        {"lemma", bundle_path_of<lintara::LemmaProcessor>},
        {"depparse", bundle_path_of<lintara::DepparseProcessor>},
        {"ner", bundle_path_of<lintara::NERProcessor>},
        {"sentiment", bundle_path_of<lintara::SentimentProcessor>},
        {"constituency", bundle_path_of<lintara::ConstituencyProcessor>},
        {"coref", bundle_path_of<lintara::CorefProcessor>},
        {"morphseg", bundle_path_of<lintara::MorphSegProcessor>},
    };
    const std::vector<ProcessorSpec> specs = lintara::processor_specs();
    // Kinds are listed in spec order, so kinds[i] and specs[i] describe the same processor.
    ASSERT_EQ(std::size(kinds), specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const std::string name = kinds[i].first;
        SCOPED_TRACE(name);
        const std::shared_ptr<Processor> processor = lintara::make_processor(name);
        // A processor made by name has no bundle path, which is what "unloaded" means here.
        EXPECT_EQ(kinds[i].second(*processor), std::nullopt);
        EXPECT_FALSE(processor->implemented());
        EXPECT_EQ(processor->name(), specs[i].name);
        EXPECT_EQ(processor->requirements(), specs[i].requirements);
        EXPECT_EQ(processor->provides(), Names{name});
        EXPECT_EQ(processor->module(), specs[i].module);

        Document document("Some text.");
        EXPECT_EQ(error_of<ProcessorNotImplementedError>([&] { processor->process(document); }),
                  not_implemented(name));
        // An empty batch returns empty without throwing, even though any non-empty batch throws.
        EXPECT_TRUE(processor->process_bulk({}).empty());
        EXPECT_EQ(error_of<ProcessorNotImplementedError>(
                      [&] { processor->process_bulk({document, Document("More.")}); }),
                  not_implemented(name));
        // Neither failed call may alter the document: its text stays and no language is set.
        EXPECT_EQ(document.text(), "Some text.");
        EXPECT_EQ(document.lang(), std::nullopt);
    }
}

TEST(UnloadedProcessors, UnknownNames) {
    // Names must match exactly, so case, a trailing space, the empty name and "parser" are all
    // rejected. The message quotes the name verbatim, e.g. "unknown processor: ''" for the empty
    // one.
    for (const std::string name : {"POS", "", "tokenize ", "Tokenize", "parser"}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { lintara::make_processor(name); }),
                  "unknown processor: '" + name + "'");
    }
}

TEST(UnloadedProcessors, DirectOperationsRefuse) {
    const Names words = {"a", "b"};
    const std::vector<Names> sentences = {words};
    // Each entry pairs a call on a default-constructed processor with the kind named in its
    // message. Even plain queries such as uses_xpos and predicts_singletons refuse, since they
    // need a bundle.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"langid", [] { lintara::LangIDProcessor().identify("text"); }},
        {"langid", [&] { lintara::LangIDProcessor().identify_many(words); }},
        {"tokenize", [] { lintara::TokenizeProcessor().predict_labels("text"); }},
        {"mwt", [] { lintara::MWTProcessor().expand("du"); }},
        {"lemma", [] { lintara::LemmaProcessor().lemmatize("cats", std::string("NOUN")); }},
        {"lemma", [] { lintara::LemmaProcessor().lemmatize("cats", std::nullopt); }},
        {"ner", [&] { lintara::NERProcessor().tag(words); }},
        {"sentiment", [&] { lintara::SentimentProcessor().classify(words); }},
        {"sentiment", [&] { lintara::SentimentProcessor().classify_many(sentences, 0); }},
        {"constituency", [] { lintara::ConstituencyProcessor().uses_xpos(); }},
        {"constituency", [&] { lintara::ConstituencyProcessor().parse(words, words); }},
        {"constituency", [&] { lintara::ConstituencyProcessor().parse_many(sentences, sentences); }},
        {"coref", [] { lintara::CorefProcessor().predicts_singletons(); }},
        {"coref", [] { lintara::CorefProcessor().predicts_zero_anaphora(); }},
        {"morphseg", [] { lintara::MorphSegProcessor().segment("unhappy"); }},
        {"morphseg", [&] { lintara::MorphSegProcessor().segment_many(words); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(error_of<ProcessorNotImplementedError>(call), no_bundle(name));
    }
    // language_subset is the one query here that answers without a bundle; it is empty on a
    // default instance.
    EXPECT_TRUE(lintara::LangIDProcessor().language_subset().empty());
}

// ---------------------------------------------------------------------------
// The base class

// Sets each document's language to the next number; the text "fail" throws.
class CountingProcessor : public Processor {
public:
    // The spec fields are name, requirements, provides and module, in the same order as the table
    // rows. The using-declaration makes the base's set_requirements callable from the tests.
    CountingProcessor() : Processor({"counting", {"tokenize", "pos"}, {"counting"}, "extended"}) {}
    using Processor::set_requirements;

    // Document copies share storage, as the bulk test checks with same_storage. So setting the
    // language on this by-value copy is visible through the caller's document.
    Document process(Document document) const override {
        if (document.text() == "fail") throw std::runtime_error("failed");
        document.set_lang(std::to_string(calls_++));
        return document;
    }

private:
    // Mutable because process is const. A "fail" document throws before the increment, so the
    // counter counts only successful calls.
    mutable int calls_ = 0;
};

TEST(ProcessorBase, SpecAndRequirements) {
    CountingProcessor processor;
    EXPECT_EQ(processor.name(), "counting");
    EXPECT_EQ(processor.requirements(), (Names{"tokenize", "pos"}));
    EXPECT_FALSE(processor.implemented());
    // Replacing the requirements leaves provides and name unchanged.
    processor.set_requirements({});
    EXPECT_TRUE(processor.requirements().empty());
    EXPECT_EQ(processor.provides(), Names{"counting"});
    EXPECT_EQ(processor.name(), "counting");
    // Qualifying the call skips the override and reaches the base process. It throws using this
    // processor's own name.
    EXPECT_EQ(error_of<ProcessorNotImplementedError>(
                  [&] { processor.Processor::process(Document("x")); }),
              not_implemented("counting"));
}

TEST(ProcessorBase, BulkRunsProcessInOrderInPlace) {
    const CountingProcessor processor;
    const std::vector<Document> input = {Document("a"), Document("b"), Document("c")};
    const std::vector<Document> output = processor.process_bulk(input);
    ASSERT_EQ(output.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The default bulk path hands each document to process and collects the results. Because
        // the counting process mutates shared storage, each output aliases its input and the
        // languages are "0", "1", "2".
        EXPECT_TRUE(output[i].same_storage(input[i]));
        EXPECT_EQ(output[i].lang(), std::to_string(i));
    }

    // The first failure ends the batch; documents before it keep their results.
    const CountingProcessor failing;
    const std::vector<Document> batch = {Document("a"), Document("fail"), Document("c")};
    // Although batch is a const vector, its documents still receive results through their shared
    // storage.
    EXPECT_THROW(failing.process_bulk(batch), std::runtime_error);
    EXPECT_EQ(batch[0].lang(), "0");
    // "a" got "0". "fail" threw before the counter moved, and "c" was never reached, so it has no
    // language.
    EXPECT_EQ(batch[2].lang(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Loading

class LoadedProcessors : public ::testing::Test {
protected:
    // Runs once for the suite. The job list names a pos and a ner bundle, which the tests find as
    // dir_/pos and dir_/ner.
    static void SetUpTestSuite() {
        dir_ = lintara::testing::job_fixture_set(
            "loaded-processors", "bundle_writer.py",
            R"([{"bundle": "<dir>/pos", "processor": "pos"},
                {"bundle": "<dir>/ner", "processor": "ner"}])");
    }

    // Static so every test in the suite shares the one fixture directory; it is defined out of
    // class below.
    static fs::path dir_;
};

fs::path LoadedProcessors::dir_;

TEST_F(LoadedProcessors, PlanLoadingErrorsPassUnchanged) {
    // Each processor hands its directory to its plan, which checks the kind.
    const fs::path pos = dir_ / "pos";
    const fs::path ner = dir_ / "ner";
    // Each case holds a loader, the exact dynamic error type expected, and the message.
    struct Case {
        std::function<void()> load;
        std::type_index error;
        std::string message;
    };
    // Each kind is pointed at a bundle of another kind; POS gets ner because pos would load. The
    // last case uses a path that does not exist and expects the generic bundle error, not a
    // kind-specific one.
    const Case cases[] = {
        {[&] { lintara::LangIDProcessor(pos, false, {"en"}); }, typeid(lintara::LangIDModelError),
         "expected a langid bundle, got 'pos'"},
        {[&] { lintara::TokenizeProcessor(pos, false); }, typeid(lintara::TokenizerModelError),
         "expected a tokenize bundle, got 'pos'"},
        {[&] { lintara::MWTProcessor(pos, false); }, typeid(lintara::MWTModelError),
         "expected an MWT bundle, got 'pos'"},
        {[&] { lintara::POSProcessor(ner, false); }, typeid(lintara::POSModelError),
         "expected a POS bundle, got 'ner'"},
        {[&] { lintara::LemmaProcessor(pos, false); }, typeid(lintara::LemmaModelError),
         "expected a lemma bundle, got 'pos'"},
        {[&] { lintara::DepparseProcessor(pos, false); }, typeid(lintara::DepparseModelError),
         "expected a depparse bundle, got 'pos'"},
        {[&] { lintara::NERProcessor(pos, false); }, typeid(lintara::NERModelError),
         "expected an NER bundle, got 'pos'"},
        {[&] { lintara::SentimentProcessor(pos, false); }, typeid(lintara::SentimentModelError),
         "expected a sentiment bundle, got 'pos'"},
        {[&] { lintara::ConstituencyProcessor(pos, false); },
         typeid(lintara::ConstituencyModelError), "expected a constituency bundle, got 'pos'"},
        {[&] { lintara::CorefProcessor(pos, false); }, typeid(lintara::CorefModelError),
         "expected a coref bundle, got 'pos'"},
        {[&] { lintara::MorphSegProcessor(pos, false); }, typeid(lintara::MorphSegModelError),
         "expected a morphseg bundle, got 'pos'"},
        {[&] { lintara::POSProcessor(dir_ / "absent", true); },
         typeid(lintara::ModelBundleError),
         "model bundle is not a directory: " + (dir_ / "absent").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Catching the base ModelBundleError and comparing type_index of the caught object checks
        // the exact subclass. Exceptions of any other type escape and fail the test.
        try {
            c.load();
            ADD_FAILURE() << "nothing was thrown";
        } catch (const lintara::ModelBundleError& error) {
            EXPECT_EQ(std::type_index(typeid(error)), c.error);
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

using lintara::testing::token_texts;

TEST(LoadedTokenizer, ReturnsNewDocumentsAndForwardsDirectCalls) {
    const TempDir scratch;
    const fs::path dir = lintara::testing::write_tokenizer_bundle(scratch, {});
    const lintara::TokenizeProcessor processor(dir, true);
    EXPECT_TRUE(processor.implemented());
    EXPECT_EQ(processor.bundle_path(), dir);
    // A loaded tokenizer reports no requirements, matching its table row.
    EXPECT_EQ(processor.requirements(), Names{});

    const Document input("Hello there. How are you?");
    const Document output = processor.process(input);
    // Unlike the counting subclass, a loaded tokenizer returns a fresh document. The input keeps
    // zero tokens.
    EXPECT_FALSE(output.same_storage(input));
    EXPECT_EQ(output.text(), input.text());
    EXPECT_GT(output.num_tokens(), 0u);
    EXPECT_EQ(input.num_tokens(), 0u);

    const std::vector<Document> batch = {Document("One two."), input};
    const std::vector<Document> results = processor.process_bulk(batch);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[1].same_storage(input));
    // Each bulk result must tokenize the same as a single call on the same text.
    EXPECT_EQ(token_texts(results[0]), token_texts(processor.process(Document("One two."))));
    EXPECT_EQ(token_texts(results[1]), token_texts(output));
    EXPECT_EQ(input.num_tokens(), 0u);

    // The label vector's length is expected to equal the six characters of "Hi you".
    EXPECT_EQ(processor.predict_labels("Hi you").size(), 6u);

    // Copies share the plan.
    const lintara::TokenizeProcessor copy = processor;
    // The copy must stay implemented and tokenize the same input exactly as the original did.
    EXPECT_TRUE(copy.implemented());
    EXPECT_EQ(token_texts(copy.process(input)), token_texts(output));
}

}  // namespace
