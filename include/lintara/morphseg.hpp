#pragma once

// The morpheme segmenter over a "morphseg" model bundle.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

class MorphSegPlan {
public:
    // Opens and checks the bundle; MorphSegModelError for a model it cannot
    // run (JSON errors included), ModelBundleError for a bundle it cannot open.
    MorphSegPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    MorphSegPlan(MorphSegPlan&& other) noexcept;
    MorphSegPlan& operator=(MorphSegPlan&& other) noexcept;
    MorphSegPlan(const MorphSegPlan&) = delete;
    MorphSegPlan& operator=(const MorphSegPlan&) = delete;
    ~MorphSegPlan();

    const ModelBundle& bundle() const;

    // The morphemes of one word.
    std::vector<std::string> segment(const std::string& word) const;
    // The morphemes of each word, in input order.
    std::vector<std::vector<std::string>> segment_many(const std::vector<std::string>& words) const;
    // Segments every word of the document and stores its morphemes.
    Document process(Document document) const;
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
