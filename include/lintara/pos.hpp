#pragma once

// The part-of-speech and morphological-feature tagger over a "pos" model
// bundle.

#include <filesystem>
#include <memory>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

class POSPlan {
public:
    // Opens and checks the bundle; POSModelError for a model it cannot run
    // (JSON errors included), ModelBundleError for a bundle it cannot open.
    POSPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    POSPlan(POSPlan&& other) noexcept;
    POSPlan& operator=(POSPlan&& other) noexcept;
    POSPlan(const POSPlan&) = delete;
    POSPlan& operator=(const POSPlan&) = delete;
    ~POSPlan();

    const ModelBundle& bundle() const;

    // Sets the universal tag, language-specific tag and features of every
    // word, sentence by sentence.
    Document process(Document document) const;
    // process() of every document; sentences of several documents may share
    // a batch.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
