// Pipeline construction and runs.

#include "lintara/pipeline.hpp"

#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "lintara/bundle.hpp"

namespace lintara {
namespace {

// Creates a processor loaded from its bundle directory.
using Loader = std::shared_ptr<Processor> (*)(std::filesystem::path bundle_dir, bool verify,
                                              const std::vector<std::string>& langid_lang_subset);

template <class P>
std::shared_ptr<Processor> load(std::filesystem::path bundle_dir, bool verify,
                                const std::vector<std::string>&) {
    return std::make_shared<P>(std::move(bundle_dir), verify);
}

// How each kind of the processor table is loaded, in table order; a kind
// whose plan is not part of the build yet has no loader and stays unloaded.
constexpr std::pair<std::string_view, Loader> kLoaders[] = {
    {"langid", nullptr},
    {"tokenize", &load<TokenizeProcessor>},
    {"mwt", &load<MWTProcessor>},
    {"pos", nullptr},
    {"lemma", &load<LemmaProcessor>},
    {"depparse", nullptr},
    {"ner", nullptr},
    {"sentiment", nullptr},
    {"constituency", nullptr},
    {"coref", nullptr},
    {"morphseg", nullptr},
};

// The table entry of a name; nullptr for a name outside the table.
const std::pair<std::string_view, Loader>* kind_of(std::string_view name) {
    for (const auto& entry : kLoaders) {
        if (entry.first == name) return &entry;
    }
    return nullptr;
}

}  // namespace

bool has_native_plan(std::string_view name) {
    const auto* kind = kind_of(name);
    return kind != nullptr && kind->second != nullptr;
}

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
    if (language_.empty()) throw std::invalid_argument("a pipeline language is required");
    if (package_.empty()) throw std::invalid_argument("a pipeline package cannot be empty");
    if (resources_version_.empty()) {
        throw std::invalid_argument("a pipeline resources version cannot be empty");
    }
    processors_.reserve(processors.size());

    std::unordered_set<std::string> requested;
    for (const std::string& name : processors) {
        if (!requested.insert(name).second) {
            throw std::invalid_argument("a processor may only appear once in a pipeline: '" +
                                        name + "'");
        }
    }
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
        const auto* kind = kind_of(name);
        if (!model_dir_ || kind == nullptr) {
            processors_.push_back(make_processor(name));  // refuses unknown names
            continue;
        }
        std::filesystem::path bundle_dir = resolve_model_bundle(
            *model_dir_, resources_version_, language_, name, package_for(name));
        const Loader loader = kind->second;
        processors_.push_back(loader ? loader(std::move(bundle_dir), verify_model_checksums,
                                              langid_lang_subset)
                                     : make_processor(name));
    }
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
    return it == processor_packages_.end() ? package_ : it->second;
}

void Pipeline::validate_requirements() const {
    std::unordered_set<std::string> provided;
    for (const auto& processor : processors_) {
        std::string missing;
        for (const std::string& requirement : processor->requirements()) {
            if (provided.contains(requirement)) continue;
            if (!missing.empty()) missing += ", ";
            missing += requirement;
        }
        if (!missing.empty()) {
            throw ProcessorRequirementsError("processor '" + processor->name() +
                                             "' is missing requirements: " + missing);
        }
        provided.insert(processor->provides().begin(), processor->provides().end());
    }
}

Document Pipeline::process(std::string text) const { return process(Document(std::move(text))); }

Document Pipeline::process(Document document) const {
    for (const auto& processor : processors_) document = processor->process(std::move(document));
    return document;
}

std::vector<Document> Pipeline::process_bulk(std::vector<std::string> texts) const {
    std::vector<Document> documents;
    documents.reserve(texts.size());
    for (std::string& text : texts) documents.emplace_back(std::move(text));
    return process_bulk(std::move(documents));
}

std::vector<Document> Pipeline::process_bulk(std::vector<Document> documents) const {
    for (const auto& processor : processors_) {
        documents = processor->process_bulk(std::move(documents));
    }
    return documents;
}

}  // namespace lintara
