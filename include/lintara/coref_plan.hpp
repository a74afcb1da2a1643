#pragma once

// The word-level coreference resolver over a "coref" model bundle.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

namespace detail {
struct PlanAccess;
}

// What the resolver finds in a list of words: one entry per cluster in each
// field, clusters ordered by their first word. Word positions count the
// words given to CorefPlan::resolve from 0.
struct CorefPrediction {
    // Each cluster's words in ascending order.
    std::vector<std::vector<std::uint64_t>> word_clusters;
    // For the k-th word of a cluster, the mention it heads as the half-open
    // word range [start, end).
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> span_clusters;
    // The words of each cluster that stand for a zero (dropped) mention, in
    // ascending order; empty lists unless the model predicts zero mentions.
    std::vector<std::vector<std::uint64_t>> zero_words;
};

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

    // Resolves one document given as its words, the sentence of each word
    // (sentence ids are only compared for equality and must be smaller than
    // the number of words) and the speaker of each word (an empty list means
    // "_" for every word). std::invalid_argument for lists of other lengths
    // or a sentence id outside the document.
    CorefPrediction resolve(const std::vector<std::string>& words,
                            const std::vector<std::uint64_t>& sentence_ids,
                            const std::vector<std::string>& speakers) const;
    // Replaces the empty words of an earlier run, resolves the whole document
    // and stores its chains. Everything is computed before the document is
    // changed, so a failure leaves it as it was.
    Document process(Document document) const;
    // process() of each document in order.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
