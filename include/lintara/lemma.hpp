#pragma once

// The lemmatiser over a "lemma" model bundle.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

class LemmaPlan {
public:
    // Opens and checks the bundle; LemmaModelError for a model it cannot run
    // (JSON errors included), ModelBundleError for a bundle it cannot open.
    LemmaPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    LemmaPlan(LemmaPlan&& other) noexcept;
    LemmaPlan& operator=(LemmaPlan&& other) noexcept;
    LemmaPlan(const LemmaPlan&) = delete;
    LemmaPlan& operator=(const LemmaPlan&) = delete;
    ~LemmaPlan();

    const ModelBundle& bundle() const;

    // Whether the model reads part-of-speech tags.
    bool uses_pos() const;
    // The lemma of one word, never empty.
    std::string lemmatize(const std::string& word, const std::optional<std::string>& pos) const;
    // Sets the lemma of every regular word.
    Document process(Document document) const;
    // process() of every document with batched prediction.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
