#pragma once

// The constituency parser over a "constituency" model bundle.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"
#include "lintara/tree.hpp"

namespace lintara {

namespace detail {
struct PlanAccess;
}

class ConstituencyPlan {
public:
    // Opens and checks the bundle; ConstituencyModelError for a model it
    // cannot run (JSON errors included), ModelBundleError for a bundle it
    // cannot open.
    ConstituencyPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    ConstituencyPlan(ConstituencyPlan&& other) noexcept;
    ConstituencyPlan& operator=(ConstituencyPlan&& other) noexcept;
    ConstituencyPlan(const ConstituencyPlan&) = delete;
    ConstituencyPlan& operator=(const ConstituencyPlan&) = delete;
    ~ConstituencyPlan();

    const ModelBundle& bundle() const;

    // True when the model reads language-specific tags, false for universal.
    bool uses_xpos() const;
    // The tree of one sentence from its words and their tags.
    ConstituencyTree parse(const std::vector<std::string>& words,
                           const std::vector<std::string>& tags) const;
    // One tree per sentence, in order.
    std::vector<ConstituencyTree> parse_many(const std::vector<std::vector<std::string>>& words,
                                             const std::vector<std::vector<std::string>>& tags) const;
    // Parses every sentence and stores its tree.
    Document process(Document document) const;
    // process() of each document in order.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
