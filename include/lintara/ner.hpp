#pragma once

// The named-entity tagger over an "ner" model bundle.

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
}  // namespace detail

class NERPlan {
public:
    // Opens and checks the bundle; NERModelError for a model it cannot run
    // (JSON errors included), ModelBundleError for a bundle it cannot open.
    NERPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    NERPlan(NERPlan&& other) noexcept;
    NERPlan& operator=(NERPlan&& other) noexcept;
    NERPlan(const NERPlan&) = delete;
    NERPlan& operator=(const NERPlan&) = delete;
    ~NERPlan();

    const ModelBundle& bundle() const;

    // One entity tag per token of one sentence, in token order.
    std::vector<std::string> tag(const std::vector<std::string>& tokens) const;
    // Tags every sentence's tokens, stores each tag (also as a one-element
    // list) and rebuilds the document's entity spans.
    Document process(Document document) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
