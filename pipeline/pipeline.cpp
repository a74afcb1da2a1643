// Pipeline construction and runs.

#include "lintara/pipeline.hpp"

#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "lintara/bundle.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/families.hpp"

namespace lintara {
namespace {

// The named kind loaded from its bundle directory; the kind is one of the
// registry's. A kind whose plan is not part of the build refuses here, as its
// processor class does. Whatever fails names the processor and the bundle,
// running out of memory for the processor object too.
std::shared_ptr<Processor> load_processor(std::string_view name,
                                          const std::filesystem::path& bundle_dir,
                                          bool verify_checksums,
                                          const std::vector<std::string>& langid_lang_subset) {
    std::shared_ptr<Processor> processor;
    try {
        // visit_processor_family hands the lambda the registry row for name; the row's
        // ProcessorClass chooses which class is built.
        visit_processor_family(name, [&](const auto& row) {
            using P = typename std::remove_cvref_t<decltype(row)>::ProcessorClass;
            // Only a class that can also take a list of language codes receives
            // langid_lang_subset; every other class gets just the bundle directory and the
            // checksum flag.
            if constexpr (std::is_constructible_v<P, std::filesystem::path, bool,
                                                  std::vector<std::string>>) {
                processor = std::make_shared<P>(bundle_dir, verify_checksums, langid_lang_subset);
            } else {
                processor = std::make_shared<P>(bundle_dir, verify_checksums);
            }
        });
    } catch (...) {
        // Called inside the handler so the active exception can be rethrown with the processor
        // name and the bundle directory attached.
        detail::rethrow_loading_error(name, bundle_dir);
    }
    return processor;
}

}  // namespace

Pipeline::Pipeline(std::string language, std::vector<std::string> processors, std::string package,
                   std::map<std::string, std::string> processor_packages, bool package_is_mapping,
                   std::optional<std::filesystem::path> model_dir, std::string resources_version,
                   bool verify_model_checksums, std::vector<std::string> langid_lang_subset)
    : language_(std::move(language)),
      package_(std::move(package)),
      processor_packages_(std::move(processor_packages)),
      package_is_mapping_(package_is_mapping),
      model_dir_(std::move(model_dir)),
      resources_version_(std::move(resources_version)) {
    // These argument checks run before any bundle is opened, so a bad argument never costs a model
    // load.
    if (language_.empty()) throw std::invalid_argument("a pipeline language is required");
    if (package_.empty()) throw std::invalid_argument("a pipeline package cannot be empty");
    if (resources_version_.empty()) {
        throw std::invalid_argument("a pipeline resources version cannot be empty");
    }
    processors_.reserve(processors.size());

    std::unordered_set<std::string> requested;
    for (const std::string& name : processors) {
        // insert reports false for a name already present, so the second listing of a processor is
        // refused.
        if (!requested.insert(name).second) {
            throw std::invalid_argument("a processor may only appear once in a pipeline: '" +
                                        name + "'");
        }
    }
    // Every package choice must name a requested processor and must not be empty; either failure
    // throws before loading starts.
    for (const auto& [name, choice] : processor_packages_) {
        if (!requested.contains(name)) {
            throw std::invalid_argument("package was specified for unrequested processor: '" +
                                        name + "'");
        }
        if (choice.empty()) {
            throw std::invalid_argument("package for processor '" + name + "' cannot be empty");
        }
    }

    for (const std::string& name : processors) {
        // Without a model directory, or for a name outside the processor families, the processor
        // is built without a bundle. Its runs then end in the base class's not-implemented error.
        if (!model_dir_ || !is_processor_family(name)) {
            processors_.push_back(make_processor(name));  // refuses unknown names
            continue;
        }
        // The bundle path comes from the model directory, the resources version, the language, the
        // processor name and that processor's own package.
        processors_.push_back(load_processor(
            name,
            resolve_model_bundle(*model_dir_, resources_version_, language_, name,
                                 package_for(name)),
            verify_model_checksums, langid_lang_subset));
    }
    // Runs only after every processor has loaded, in list order.
    validate_requirements();
}

Pipeline::Pipeline(std::string language, std::vector<std::string> processors, std::string package,
                   std::optional<std::filesystem::path> model_dir, std::string resources_version,
                   bool verify_model_checksums, std::vector<std::string> langid_lang_subset)
    : Pipeline(std::move(language), std::move(processors), std::move(package), {}, false,
               std::move(model_dir), std::move(resources_version), verify_model_checksums,
               std::move(langid_lang_subset)) {}

Pipeline::Pipeline(std::string language, std::vector<std::string> processors,
                   std::map<std::string, std::string> processor_packages,
                   std::optional<std::filesystem::path> model_dir, std::string resources_version,
                   bool verify_model_checksums, std::vector<std::string> langid_lang_subset)
    : Pipeline(std::move(language), std::move(processors), "default", std::move(processor_packages),
               true, std::move(model_dir), std::move(resources_version), verify_model_checksums,
               std::move(langid_lang_subset)) {}

const std::string& Pipeline::package_for(const std::string& processor) const {
    const auto it = processor_packages_.find(processor);
    // Returns a reference into the pipeline's own members; an unmapped processor gets package_.
    return it == processor_packages_.end() ? package_ : it->second;
}

// A processor's requirements must be provided by processors earlier in the list. Example:
// ["lemma", "tokenize"] with a lemma model that uses POS fails with "missing requirements:
// tokenize, pos".
void Pipeline::validate_requirements() const {
    std::unordered_set<std::string> provided;
    for (const auto& processor : processors_) {
        std::string missing;
        for (const std::string& requirement : processor->requirements()) {
            if (provided.contains(requirement)) continue;
            if (!missing.empty()) missing += ", ";
            // Collects every missing name, comma-separated, so one error reports them all.
            missing += requirement;
        }
        if (!missing.empty()) {
            throw ProcessorRequirementsError("processor '" + processor->name() +
                                             "' is missing requirements: " + missing);
        }
        // Provides are added only after the check, so a processor can never satisfy its own
        // requirement.
        provided.insert(processor->provides().begin(), processor->provides().end());
    }
}

Document Pipeline::process(std::string text) const { return process(Document(std::move(text))); }

Document Pipeline::process(Document document) const {
    for (const auto& processor : processors_) {
        // One interruption check before each stage.
        interruption_point();
        document = processor->process(std::move(document));
    }
    return document;
}

std::vector<Document> Pipeline::process_bulk(std::vector<std::string> texts) const {
    std::vector<Document> documents;
    documents.reserve(texts.size());
    // Each text is moved into a new Document.
    for (std::string& text : texts) documents.emplace_back(std::move(text));
    return process_bulk(std::move(documents));
}

std::vector<Document> Pipeline::process_bulk(std::vector<Document> documents) const {
    // Each stage gets the whole list before the next stage runs, so batched stages see every
    // document at once.
    for (const auto& processor : processors_) {
        interruption_point();
        documents = processor->process_bulk(std::move(documents));
    }
    return documents;
}

}  // namespace lintara
