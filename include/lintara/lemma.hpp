#pragma once

// The lemmatiser over a "lemma" model bundle: a dictionary of lemmas keyed by
// part-of-speech tag and word form, and, unless the bundle is dictionary-only,
// the character seq2seq engine for the words the dictionary does not decide.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

namespace detail {
struct PlanAccess;
}

class LemmaPlan {
public:
    // Opens and checks the bundle; LemmaModelError for a model it cannot run
    // (JSON errors included), ModelBundleError for a bundle it cannot open,
    // Seq2SeqModelError when the seq2seq engine refuses it.
    LemmaPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    LemmaPlan(LemmaPlan&& other) noexcept;
    LemmaPlan& operator=(LemmaPlan&& other) noexcept;
    LemmaPlan(const LemmaPlan&) = delete;
    LemmaPlan& operator=(const LemmaPlan&) = delete;
    ~LemmaPlan();

    const ModelBundle& bundle() const;

    // Whether the model reads part-of-speech tags.
    bool uses_pos() const;
    // The lemma of one word, never empty ("_" stands for an empty lemma). A
    // word without a tag is looked up under "_".
    std::string lemmatize(const std::string& word, const std::optional<std::string>& pos) const;
    // Sets the lemma of every regular word as process_bulk does for one
    // document: its dictionary misses go to the model in one batched call,
    // and a failure leaves the document unchanged.
    Document process(Document document) const;
    // Sets the lemma of every regular word of every document. All dictionary
    // misses go to the model in one batched call, and no lemma is set until
    // every one is known, so a failure leaves every document unchanged.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
