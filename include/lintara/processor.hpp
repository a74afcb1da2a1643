#pragma once

// Processors: the eleven kinds of processing a pipeline can run, each a thin
// adapter between the pipeline and one model plan. A processor built without
// a bundle directory is unloaded: it reports implemented() false and refuses
// to run. A processor that fails to load its bundle names itself and the
// bundle directory in the error's LoadingContext (lintara/loading_context.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/tree.hpp"

namespace lintara {

class TokenizerPlan;
class MWTPlan;
class POSPlan;
class LemmaPlan;
class DepparsePlan;
class NERPlan;
class SentimentPlan;
class ConstituencyPlan;
class CorefPlan;
class MorphSegPlan;
class LangIDPlan;

// Running a processor that has no model.
class ProcessorNotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A pipeline whose processor needs another that does not run before it.
class ProcessorRequirementsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One kind of processing: its name, the processors that must run earlier in
// the same pipeline, what it makes available to later ones (its own name) and
// a group label ("ud", "extended" or "coref").
struct ProcessorSpec {
    std::string name;
    std::vector<std::string> requirements;
    std::vector<std::string> provides;
    std::string module;
};

// The eleven kinds in their fixed order: langid, tokenize, mwt, pos, lemma,
// depparse, ner, sentiment, constituency, coref, morphseg. A new vector on
// every call.
std::vector<ProcessorSpec> processor_specs();

class Processor {
public:
    explicit Processor(ProcessorSpec spec);
    virtual ~Processor();

    const std::string& name() const noexcept { return name_; }
    const std::vector<std::string>& requirements() const noexcept { return requirements_; }
    const std::vector<std::string>& provides() const noexcept { return provides_; }
    const std::string& module() const noexcept { return module_; }

    // Whether a model is loaded; the base answers false.
    virtual bool implemented() const;
    // The base throws ProcessorNotImplementedError
    // "the '<name>' processor is registered but native inference is not implemented".
    virtual Document process(Document document) const;
    // The base runs process() on each document in order and stores each result
    // in its place; the first failure ends the batch.
    virtual std::vector<Document> process_bulk(std::vector<Document> documents) const;

protected:
    Processor(const Processor&) = default;
    Processor& operator=(const Processor&) = default;

    // Replaces the whole requirement list; only a constructor calls this.
    void set_requirements(std::vector<std::string> requirements);

private:
    std::string name_;
    std::vector<std::string> requirements_;
    std::vector<std::string> provides_;
    std::string module_;
};

// Whether this build can load and run a model of the kind: false for a kind
// whose plan is not part of the build yet, and for names outside the table.
bool has_native_plan(std::string_view name);

// The unloaded processor of a kind. Unknown names (exact bytes) throw
// std::invalid_argument "unknown processor: '<name>'".
std::shared_ptr<Processor> make_processor(const std::string& name);

namespace detail {

// Throws ProcessorNotImplementedError
// "the '<name>' processor is registered but native inference is not implemented".
[[noreturn]] void throw_not_implemented(std::string_view name);

// Called in a handler of whatever left the loading of processor `name` from
// `bundle_dir`: rethrows it with the processor and the bundle directory
// recorded. An error that carries a LoadingContext keeps its class and gets
// them unless it names a processor already; running out of memory that
// carries none (a plain std::bad_alloc, ATen's allocator failing) leaves as
// an AllocationFailure (a std::bad_alloc) with the same message and them
// recorded; any other error leaves as it is.
[[noreturn]] void rethrow_loading_error(std::string_view name,
                                        const std::filesystem::path& bundle_dir);

// What every processor class shares: its plan, shared with any copies of the
// processor, and the answers that depend only on whether it is loaded.
template <class Plan>
class PlanProcessor : public Processor {
public:
    bool implemented() const override { return plan_ != nullptr; }
    // The plan's bundle directory; empty when unloaded.
    const std::optional<std::filesystem::path>& bundle_path() const noexcept {
        return bundle_path_;
    }

protected:
    explicit PlanProcessor(std::string_view name);
    // Loads the plan from bundle_dir. An error of loading that carries a
    // LoadingContext (every model, bundle, JSON, subword and transformer
    // error, and AllocationFailure) leaves with the processor's name and
    // bundle_dir recorded in it (set_loading_bundle); its class and message
    // are unchanged. Running out of memory leaves as an AllocationFailure
    // that records them (rethrow_loading_error).
    PlanProcessor(std::string_view name, std::filesystem::path bundle_dir, bool verify_checksums);

    bool loaded() const noexcept { return plan_ != nullptr; }
    // The plan of a direct operation; unloaded, ProcessorNotImplementedError
    // "the '<name>' processor has no loaded model bundle".
    const Plan& plan() const;

private:
    std::shared_ptr<const Plan> plan_;
    std::optional<std::filesystem::path> bundle_path_;
};

}  // namespace detail

class LangIDProcessor final : public detail::PlanProcessor<LangIDPlan> {
public:
    LangIDProcessor();
    LangIDProcessor(std::filesystem::path bundle_dir, bool verify_checksums,
                    std::vector<std::string> language_subset);

    // Sets the document language to the identified one, replacing any.
    Document process(Document document) const override;
    // Identifies all texts in one call and sets each document's language.
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;

    std::string identify(const std::string& text) const;
    std::vector<std::string> identify_many(const std::vector<std::string>& texts) const;
    const std::vector<std::string>& language_subset() const noexcept { return language_subset_; }

private:
    std::vector<std::string> language_subset_;
};

class TokenizeProcessor final : public detail::PlanProcessor<TokenizerPlan> {
public:
    TokenizeProcessor();
    TokenizeProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    // A new document built from the text; the input is left as it was.
    Document process(Document document) const override;
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;

    std::vector<std::int64_t> predict_labels(const std::string& text) const;
};

class MWTProcessor final : public detail::PlanProcessor<MWTPlan> {
public:
    MWTProcessor();
    MWTProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;

    std::string expand(const std::string& text) const;
};

class POSProcessor final : public detail::PlanProcessor<POSPlan> {
public:
    POSProcessor();
    POSProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;
};

class LemmaProcessor final : public detail::PlanProcessor<LemmaPlan> {
public:
    LemmaProcessor();
    // Requires pos besides tokenize when the model uses part-of-speech tags.
    LemmaProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;

    std::string lemmatize(const std::string& word, const std::optional<std::string>& pos) const;
};

class DepparseProcessor final : public detail::PlanProcessor<DepparsePlan> {
public:
    DepparseProcessor();
    DepparseProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;
};

class NERProcessor final : public detail::PlanProcessor<NERPlan> {
public:
    NERProcessor();
    NERProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;

    std::vector<std::string> tag(const std::vector<std::string>& tokens) const;
};

class SentimentProcessor final : public detail::PlanProcessor<SentimentPlan> {
public:
    SentimentProcessor();
    SentimentProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;

    std::int64_t classify(const std::vector<std::string>& tokens) const;
    std::vector<std::int64_t> classify_many(const std::vector<std::vector<std::string>>& sentences,
                                            std::size_t batch_size) const;
};

class ConstituencyProcessor final : public detail::PlanProcessor<ConstituencyPlan> {
public:
    ConstituencyProcessor();
    ConstituencyProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;

    bool uses_xpos() const;
    ConstituencyTree parse(const std::vector<std::string>& words,
                           const std::vector<std::string>& tags) const;
    std::vector<ConstituencyTree> parse_many(const std::vector<std::vector<std::string>>& words,
                                             const std::vector<std::vector<std::string>>& tags) const;
};

class CorefProcessor final : public detail::PlanProcessor<CorefPlan> {
public:
    CorefProcessor();
    CorefProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;

    bool predicts_singletons() const;
    bool predicts_zero_anaphora() const;
};

class MorphSegProcessor final : public detail::PlanProcessor<MorphSegPlan> {
public:
    MorphSegProcessor();
    MorphSegProcessor(std::filesystem::path bundle_dir, bool verify_checksums);

    Document process(Document document) const override;
    std::vector<Document> process_bulk(std::vector<Document> documents) const override;

    std::vector<std::string> segment(const std::string& word) const;
    std::vector<std::vector<std::string>> segment_many(const std::vector<std::string>& words) const;
};

}  // namespace lintara
