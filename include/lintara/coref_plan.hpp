#pragma once

// The word-level coreference resolver over a "coref" model bundle.

#include <filesystem>
#include <memory>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

class CorefPlan {
public:
    // Opens and checks the bundle; CorefModelError for a model it cannot run,
    // ModelBundleError for a bundle it cannot open. JSON errors reach the
    // caller as detail::JsonError.
    CorefPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    CorefPlan(CorefPlan&& other) noexcept;
    CorefPlan& operator=(CorefPlan&& other) noexcept;
    CorefPlan(const CorefPlan&) = delete;
    CorefPlan& operator=(const CorefPlan&) = delete;
    ~CorefPlan();

    const ModelBundle& bundle() const;

    // Whether the model keeps clusters of one mention.
    bool predicts_singletons() const;
    // Whether the model predicts zero (empty) words.
    bool predicts_zero_anaphora() const;
    // Replaces the empty words of an earlier run, resolves the whole document
    // and stores its chains.
    Document process(Document document) const;
    // process() of each document in order.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
