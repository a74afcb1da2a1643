#pragma once

// The dependency parser over a "depparse" model bundle.

#include <cstdint>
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

// One word of a sentence as the parser reads it. The features are carried but
// not used by the network.
struct DepparseWord {
    std::string text;
    std::optional<std::string> lemma;
    std::optional<std::string> upos;
    std::optional<std::string> xpos;
    std::optional<std::string> feats;
};

// One word's parse: its head (0 for the root, else the 1-based position of the
// head word in the sentence) and its relation.
struct DependencyPrediction {
    std::int32_t head = 0;
    std::string deprel;
};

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

    // The parse of one sentence, one prediction per word in word order; an
    // empty sentence gives an empty result. Words need no tags here: absent
    // ones are looked up as "_".
    std::vector<DependencyPrediction> parse(const std::vector<DepparseWord>& words) const;

    // Sets every word's head and relation. The sentences are read in order
    // and parsed together: a word with neither tag fails with "POS must run
    // before depparse" after the sentences before its own are parsed and
    // written; any other failure (encoding, scoring, decoding) writes nothing.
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
