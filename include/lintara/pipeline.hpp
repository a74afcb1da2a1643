#pragma once

// A pipeline: processors put together in order for one language and package
// choice, run over texts or documents.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/processor.hpp"

namespace lintara {

class Pipeline {
public:
    // Checks the arguments, then creates one processor per name in the order
    // given: loaded from the bundle that the model index names when model_dir
    // is present, unloaded otherwise. Last, every processor's requirements
    // must be provided by processors before it (ProcessorRequirementsError).
    // An error of looking up or loading a bundle keeps its class and message
    // and names, in its LoadingContext, the processor and the model index
    // file or bundle directory that failed.
    Pipeline(std::string language, std::vector<std::string> processors, std::string package,
             std::map<std::string, std::string> processor_packages, bool package_is_mapping,
             std::optional<std::filesystem::path> model_dir, std::string resources_version,
             bool verify_model_checksums, std::vector<std::string> langid_lang_subset);
    // One package for every processor.
    Pipeline(std::string language, std::vector<std::string> processors, std::string package,
             std::optional<std::filesystem::path> model_dir, std::string resources_version,
             bool verify_model_checksums, std::vector<std::string> langid_lang_subset);
    // A package per processor; "default" for the others.
    Pipeline(std::string language, std::vector<std::string> processors,
             std::map<std::string, std::string> processor_packages,
             std::optional<std::filesystem::path> model_dir, std::string resources_version,
             bool verify_model_checksums, std::vector<std::string> langid_lang_subset);

    const std::string& language() const noexcept { return language_; }
    const std::string& package() const noexcept { return package_; }
    const std::map<std::string, std::string>& processor_packages() const noexcept {
        return processor_packages_;
    }
    bool package_is_mapping() const noexcept { return package_is_mapping_; }
    const std::optional<std::filesystem::path>& model_dir() const noexcept { return model_dir_; }
    const std::string& resources_version() const noexcept { return resources_version_; }
    const std::vector<std::shared_ptr<Processor>>& processors() const noexcept {
        return processors_;
    }

    // The package chosen for the named processor.
    const std::string& package_for(const std::string& processor) const;
    // Throws ProcessorRequirementsError for the first processor whose
    // requirements no earlier processor provides.
    void validate_requirements() const;

    // A document of the text, through every processor in order.
    Document process(std::string text) const;
    Document process(Document document) const;
    // One document per text, through every processor's batch run in order.
    std::vector<Document> process_bulk(std::vector<std::string> texts) const;
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

private:
    std::string language_;
    std::string package_;
    std::map<std::string, std::string> processor_packages_;
    bool package_is_mapping_;
    std::optional<std::filesystem::path> model_dir_;
    std::string resources_version_;
    std::vector<std::shared_ptr<Processor>> processors_;
};

}  // namespace lintara
