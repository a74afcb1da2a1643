#pragma once

// The part-of-speech and morphological-feature tagger over a "pos" model
// bundle.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

namespace detail {
struct PlanAccess;
}

// One word's tags: "_" stands for none.
struct POSTag {
    std::string upos;
    std::string xpos;   // a plain tag, or the components joined by the separator
    std::string feats;  // "Name=Value" entries joined by "|"

    bool operator==(const POSTag&) const = default;
};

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

    // The tags of one sentence's words, in order; an empty list gives an
    // empty result without running the model.
    std::vector<POSTag> tag(const std::vector<std::string>& words) const;

    // Sets the universal tag, language-specific tag and features of every
    // word ("_" clears the field). The sentences run in batches, as in
    // process_bulk: nothing is written unless every sentence is tagged.
    Document process(Document document) const;
    // process() of every document; sentences of several documents may share
    // a batch.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
