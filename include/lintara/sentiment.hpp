#pragma once

// The sentence sentiment classifier over a "sentiment" model bundle.

#include <cstddef>
#include <cstdint>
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

class SentimentPlan {
public:
    // Opens and checks the bundle; SentimentModelError for a model it cannot
    // run (JSON errors included), ModelBundleError for a bundle it cannot open.
    SentimentPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    SentimentPlan(SentimentPlan&& other) noexcept;
    SentimentPlan& operator=(SentimentPlan&& other) noexcept;
    SentimentPlan(const SentimentPlan&) = delete;
    SentimentPlan& operator=(const SentimentPlan&) = delete;
    ~SentimentPlan();

    const ModelBundle& bundle() const;

    // The class index of one sentence given by its token texts.
    std::int64_t classify(const std::vector<std::string>& tokens) const;
    // One class index per sentence, in input order; a batch size of 0 throws
    // std::invalid_argument "sentiment batch_size must be positive".
    std::vector<std::int64_t> classify_many(const std::vector<std::vector<std::string>>& sentences,
                                            std::size_t batch_size) const;
    // Classifies and stores the sentiment of every sentence.
    Document process(Document document) const;
    // Classifies the sentences of all documents in one call.
    std::vector<Document> process_bulk(std::vector<Document> documents) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
