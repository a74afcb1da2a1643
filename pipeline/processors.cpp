// The processor table, the Processor base and the eleven processor classes.

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "lintara/allocation_failure.hpp"
#include "lintara/constituency.hpp"
#include "lintara/coref_plan.hpp"
#include "lintara/depparse.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/langid.hpp"
#include "lintara/lemma.hpp"
#include "lintara/loading_context.hpp"
#include "lintara/morphseg.hpp"
#include "lintara/mwt.hpp"
#include "lintara/ner.hpp"
#include "lintara/pos.hpp"
#include "lintara/processor.hpp"
#include "lintara/sentiment.hpp"
#include "lintara/tokenizer.hpp"
#include "runtime/families.hpp"
#include "runtime/out_of_memory.hpp"

namespace lintara {
namespace {

// The registry name of processor class P.
template <class P>
constexpr std::string_view kName = detail::processor_family_name<P>();

[[noreturn]] void throw_unknown(std::string_view name) {
    // Every lookup that finds no registry row ends in this invalid_argument.
    throw std::invalid_argument("unknown processor: '" + std::string(name) + "'");
}

// A kind provides its own name.
template <class Row>
ProcessorSpec spec_of(const Row& row) {
    std::vector<std::string> requirements;
    // Empty entries in a row's requirements are skipped, so they never become requirements.
    for (std::string_view requirement : row.processor.requirements) {
        if (!requirement.empty()) requirements.emplace_back(requirement);
    }
    // A kind provides exactly one thing, its own name; the module string is copied from the row.
    return {std::string(row.name()), std::move(requirements), {std::string(row.name())},
            std::string(row.processor.module)};
}

// The spec of the named kind; the name is one of the table's.
ProcessorSpec processor_spec(std::string_view name) {
    std::optional<ProcessorSpec> spec;
    // The lambda runs only when a row matches, so an unknown name leaves spec empty and throws.
    visit_processor_family(name, [&](const auto& row) { spec = spec_of(row); });
    if (!spec) throw_unknown(name);
    return *std::move(spec);
}

}  // namespace

std::vector<ProcessorSpec> processor_specs() {
    std::vector<ProcessorSpec> specs;
    // One spec per registry row, in the order for_each_processor_family visits them.
    for_each_processor_family([&](const auto& row) { specs.push_back(spec_of(row)); });
    return specs;
}

bool has_native_plan(std::string_view name) {
    bool built = false;
    // An unknown name leaves built false, the same answer as a kind whose plan is not built.
    visit_processor_family(name, [&](const auto& row) { built = row.processor.built; });
    return built;
}

std::shared_ptr<Processor> make_processor(const std::string& name) {
    std::shared_ptr<Processor> processor;
    visit_processor_family(name, [&](const auto& row) {
        using P = typename std::remove_cvref_t<decltype(row)>::ProcessorClass;
        // Uses the default constructor, so the processor has no loaded bundle.
        processor = std::make_shared<P>();
    });
    if (!processor) throw_unknown(name);
    return processor;
}

// ---------------------------------------------------------------------------
// Processor

Processor::Processor(ProcessorSpec spec)
    : name_(std::move(spec.name)),
      requirements_(std::move(spec.requirements)),
      provides_(std::move(spec.provides)),
      module_(std::move(spec.module)) {}

Processor::~Processor() = default;

// The base reports false.
bool Processor::implemented() const { return false; }

// Every run of the base class throws ProcessorNotImplementedError naming the processor.
Document Processor::process(Document) const { detail::throw_not_implemented(name_); }

// Runs process on each document in order, with an interruption check before each. An empty list
// returns at once without error; an unloaded processor throws on the first document.
std::vector<Document> Processor::process_bulk(std::vector<Document> documents) const {
    for (Document& document : documents) {
        interruption_point();
        document = process(std::move(document));
    }
    return documents;
}

void Processor::set_requirements(std::vector<std::string> requirements) {
    // Replaces the list from the spec rather than adding to it.
    requirements_ = std::move(requirements);
}

// ---------------------------------------------------------------------------
// PlanProcessor

namespace detail {

void throw_not_implemented(std::string_view name) {
    throw ProcessorNotImplementedError("the '" + std::string(name) +
                                       "' processor is registered but native inference is not "
                                       "implemented");
}

template <class Plan>
PlanProcessor<Plan>::PlanProcessor(std::string_view name) : Processor(processor_spec(name)) {}

void rethrow_loading_error(std::string_view name, const std::filesystem::path& bundle_dir) {
    // Must only be called while an exception is being handled: the bare throw re-raises it so it
    // can be sorted by type.
    try {
        throw;
    } catch (LoadingContext& error) {
        // An error that already names a processor keeps that name; only an unnamed one gets this
        // processor and bundle.
        if (error.processor().empty()) error.set_loading_bundle(std::string(name), bundle_dir);
        throw;
    } catch (const std::exception& error) {
        std::optional<std::string> message = out_of_memory_message(error);
        // A standard exception that is not recognised as running out of memory propagates
        // unchanged. Exceptions of any other type match no handler and pass through untouched.
        if (!message) throw;
        AllocationFailure failure(std::move(*message));
        failure.set_loading_bundle(std::string(name), bundle_dir);
        // A recognised out-of-memory error is replaced by an AllocationFailure that carries the
        // processor and the bundle.
        throw std::move(failure);
    }
}

// An error of loading names the processor and the bundle directory it was
// given; the error keeps its class.
template <class Plan>
PlanProcessor<Plan>::PlanProcessor(std::string_view name, std::filesystem::path bundle_dir,
                                   bool verify_checksums)
try : Processor(processor_spec(name)),
      plan_(std::make_shared<Plan>(bundle_dir, verify_checksums)),
      bundle_path_(plan_->bundle().path()) {
} catch (...) {
    // A constructor's function-try handler cannot swallow the exception, and rethrow_loading_error
    // always throws, so construction fails with the named error.
    rethrow_loading_error(name, bundle_dir);
}

template <class Plan>
const Plan& PlanProcessor<Plan>::plan() const {
    // Every plan accessor of a processor built without a bundle ends here.
    if (!plan_) {
        throw ProcessorNotImplementedError("the '" + name() +
                                           "' processor has no loaded model bundle");
    }
    return *plan_;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// LangIDProcessor

LangIDProcessor::LangIDProcessor() : PlanProcessor(kName<LangIDProcessor>) {}

LangIDProcessor::LangIDProcessor(std::filesystem::path bundle_dir, bool verify_checksums,
                                 std::vector<std::string> language_subset)
    : PlanProcessor(kName<LangIDProcessor>, std::move(bundle_dir), verify_checksums),
      language_subset_(std::move(language_subset)) {}

Document LangIDProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    document.set_lang(plan().identify(document.text(), language_subset_));
    return document;
}

std::vector<Document> LangIDProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    std::vector<std::string> texts;
    texts.reserve(documents.size());
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    for (const Document& document : documents) {
        // Adding one per document makes even empty texts count toward the interruption pace.
        pace.add(static_cast<std::int64_t>(document.text().size()) + 1);
        texts.push_back(document.text());
    }
    // The texts are identified in one call, in document order.
    const std::vector<std::string> codes = plan().identify_many(texts, language_subset_);
    // Written together once all are pooled, as the batched stages write.
    detail::StagedAnnotations staged;
    // at() throws if fewer codes came back than documents, and that happens before store() runs.
    for (std::size_t i = 0; i < documents.size(); ++i) staged.set_lang(documents[i], codes.at(i));
    staged.store();
    return documents;
}

std::string LangIDProcessor::identify(const std::string& text) const {
    return plan().identify(text, language_subset_);
}

std::vector<std::string> LangIDProcessor::identify_many(
    const std::vector<std::string>& texts) const {
    return plan().identify_many(texts, language_subset_);
}

// ---------------------------------------------------------------------------
// TokenizeProcessor

TokenizeProcessor::TokenizeProcessor() : PlanProcessor(kName<TokenizeProcessor>) {}

TokenizeProcessor::TokenizeProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
    : PlanProcessor(kName<TokenizeProcessor>, std::move(bundle_dir), verify_checksums) {}

Document TokenizeProcessor::process(Document document) const {
    if (!loaded()) return Processor::process(std::move(document));
    // The tokenizer plan takes the document as an lvalue, not moved as in most of the later
    // stages.
    return plan().process(document);
}

std::vector<Document> TokenizeProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    // The whole list goes to the plan at once, so the tokenizer batches across documents.
    return plan().process_bulk(documents);
}

std::vector<std::int64_t> TokenizeProcessor::predict_labels(const std::string& text) const {
    // Calls plan(), so it throws for a processor without a bundle.
    return plan().predict_labels(text);
}

// ---------------------------------------------------------------------------
// MWTProcessor

MWTProcessor::MWTProcessor() : PlanProcessor(kName<MWTProcessor>) {}

MWTProcessor::MWTProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
    : PlanProcessor(kName<MWTProcessor>, std::move(bundle_dir), verify_checksums) {}

Document MWTProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(document);
}

// Throws when there is no loaded bundle, like every plan accessor.
std::string MWTProcessor::expand(const std::string& text) const { return plan().expand(text); }

// ---------------------------------------------------------------------------
// POSProcessor

POSProcessor::POSProcessor() : PlanProcessor(kName<POSProcessor>) {}

POSProcessor::POSProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
    : PlanProcessor(kName<POSProcessor>, std::move(bundle_dir), verify_checksums) {}

Document POSProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(std::move(document));
}

std::vector<Document> POSProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    // The documents are moved to the plan as one list.
    return plan().process_bulk(std::move(documents));
}

// ---------------------------------------------------------------------------
// LemmaProcessor

LemmaProcessor::LemmaProcessor() : PlanProcessor(kName<LemmaProcessor>) {}

// Choosing the requirements is part of the loading: what fails there names
// the processor and its bundle too.
LemmaProcessor::LemmaProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
try : PlanProcessor(kName<LemmaProcessor>, bundle_dir, verify_checksums) {
    // plan() works here because the PlanProcessor base has finished loading. A plan that uses POS
    // replaces the requirements with tokenize and pos, so validate_requirements then needs a pos
    // stage earlier in the pipeline.
    if (plan().uses_pos()) set_requirements({"tokenize", "pos"});
} catch (...) {
    // Errors from uses_pos or set_requirements are named with the processor and bundle too, while
    // a LoadingContext error already named keeps its name.
    detail::rethrow_loading_error(kName<LemmaProcessor>, bundle_dir);
}

Document LemmaProcessor::process(Document document) const {
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(std::move(document));
}

std::vector<Document> LemmaProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    return plan().process_bulk(std::move(documents));
}

std::string LemmaProcessor::lemmatize(const std::string& word,
                                      const std::optional<std::string>& pos) const {
    // The optional POS tag is forwarded as given.
    return plan().lemmatize(word, pos);
}

// ---------------------------------------------------------------------------
// DepparseProcessor

DepparseProcessor::DepparseProcessor() : PlanProcessor(kName<DepparseProcessor>) {}

DepparseProcessor::DepparseProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
    : PlanProcessor(kName<DepparseProcessor>, std::move(bundle_dir), verify_checksums) {}

Document DepparseProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(std::move(document));
}

std::vector<Document> DepparseProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    // The documents are moved to the plan as one list.
    return plan().process_bulk(std::move(documents));
}

// ---------------------------------------------------------------------------
// NERProcessor

NERProcessor::NERProcessor() : PlanProcessor(kName<NERProcessor>) {}

NERProcessor::NERProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
    : PlanProcessor(kName<NERProcessor>, std::move(bundle_dir), verify_checksums) {}

Document NERProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(std::move(document));
}

std::vector<std::string> NERProcessor::tag(const std::vector<std::string>& tokens) const {
    // Throws when there is no loaded bundle.
    return plan().tag(tokens);
}

// ---------------------------------------------------------------------------
// SentimentProcessor

SentimentProcessor::SentimentProcessor() : PlanProcessor(kName<SentimentProcessor>) {}

SentimentProcessor::SentimentProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
    : PlanProcessor(kName<SentimentProcessor>, std::move(bundle_dir), verify_checksums) {}

Document SentimentProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(std::move(document));
}

std::vector<Document> SentimentProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    return plan().process_bulk(std::move(documents));
}

std::int64_t SentimentProcessor::classify(const std::vector<std::string>& tokens) const {
    // Throws when there is no loaded bundle.
    return plan().classify(tokens);
}

std::vector<std::int64_t> SentimentProcessor::classify_many(
    const std::vector<std::vector<std::string>>& sentences, std::size_t batch_size) const {
    // The caller's batch size goes to the plan unchanged.
    return plan().classify_many(sentences, batch_size);
}

// ---------------------------------------------------------------------------
// ConstituencyProcessor

ConstituencyProcessor::ConstituencyProcessor() : PlanProcessor(kName<ConstituencyProcessor>) {}

ConstituencyProcessor::ConstituencyProcessor(std::filesystem::path bundle_dir,
                                             bool verify_checksums)
    : PlanProcessor(kName<ConstituencyProcessor>, std::move(bundle_dir), verify_checksums) {}

Document ConstituencyProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(std::move(document));
}

std::vector<Document> ConstituencyProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    return plan().process_bulk(std::move(documents));
}

// Throws when there is no loaded bundle, like every accessor here.
bool ConstituencyProcessor::uses_xpos() const { return plan().uses_xpos(); }

ConstituencyTree ConstituencyProcessor::parse(const std::vector<std::string>& words,
                                              const std::vector<std::string>& tags) const {
    return plan().parse(words, tags);
}

std::vector<ConstituencyTree> ConstituencyProcessor::parse_many(
    const std::vector<std::vector<std::string>>& words,
    const std::vector<std::vector<std::string>>& tags) const {
    // Word and tag lists are forwarded together, so their pairing is left to the plan.
    return plan().parse_many(words, tags);
}

// ---------------------------------------------------------------------------
// CorefProcessor

CorefProcessor::CorefProcessor() : PlanProcessor(kName<CorefProcessor>) {}

CorefProcessor::CorefProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
    : PlanProcessor(kName<CorefProcessor>, std::move(bundle_dir), verify_checksums) {}

Document CorefProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(std::move(document));
}

std::vector<Document> CorefProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    // The documents are moved to the plan as one list.
    return plan().process_bulk(std::move(documents));
}

// Both capability queries go through plan(), so they throw for a processor without a bundle.
bool CorefProcessor::predicts_singletons() const { return plan().predicts_singletons(); }

bool CorefProcessor::predicts_zero_anaphora() const { return plan().predicts_zero_anaphora(); }

// ---------------------------------------------------------------------------
// MorphSegProcessor

MorphSegProcessor::MorphSegProcessor() : PlanProcessor(kName<MorphSegProcessor>) {}

MorphSegProcessor::MorphSegProcessor(std::filesystem::path bundle_dir, bool verify_checksums)
    : PlanProcessor(kName<MorphSegProcessor>, std::move(bundle_dir), verify_checksums) {}

Document MorphSegProcessor::process(Document document) const {
    // Unloaded: defers to the base, which throws.
    if (!loaded()) return Processor::process(std::move(document));
    return plan().process(std::move(document));
}

std::vector<Document> MorphSegProcessor::process_bulk(std::vector<Document> documents) const {
    if (!loaded()) return Processor::process_bulk(std::move(documents));
    return plan().process_bulk(std::move(documents));
}

std::vector<std::string> MorphSegProcessor::segment(const std::string& word) const {
    // Throws when there is no loaded bundle.
    return plan().segment(word);
}

std::vector<std::vector<std::string>> MorphSegProcessor::segment_many(
    const std::vector<std::string>& words) const {
    // The whole word list goes to the plan in one call.
    return plan().segment_many(words);
}

}  // namespace lintara
