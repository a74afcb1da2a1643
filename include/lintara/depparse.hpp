#pragma once

// The dependency parser over a "depparse" model bundle.

#include <filesystem>
#include <memory>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

class DepparsePlan {
public:
    // Opens and checks the bundle; DepparseModelError for a model it cannot
    // run (JSON errors included), ModelBundleError for a bundle it cannot open.
    DepparsePlan(std::filesystem::path bundle_dir, bool verify_checksums);
    DepparsePlan(DepparsePlan&& other) noexcept;
    DepparsePlan& operator=(DepparsePlan&& other) noexcept;
    DepparsePlan(const DepparsePlan&) = delete;
    DepparsePlan& operator=(const DepparsePlan&) = delete;
    ~DepparsePlan();

    const ModelBundle& bundle() const;

    // Sets every word's head and relation, sentence by sentence; a word with
    // neither tag fails with "POS must run before depparse".
    Document process(Document document) const;
    // process() of every document; sentences of several documents may share
    // a batch.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
