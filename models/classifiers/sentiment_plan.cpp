// SentimentPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/sentiment.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct SentimentPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

SentimentPlan::SentimentPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kSentimentFamily, std::move(bundle_dir), verify_checksums);
}
SentimentPlan::SentimentPlan(SentimentPlan&& other) noexcept = default;
SentimentPlan& SentimentPlan::operator=(SentimentPlan&& other) noexcept = default;
SentimentPlan::~SentimentPlan() = default;

const ModelBundle& SentimentPlan::bundle() const { return *impl_->bundle; }

std::int64_t SentimentPlan::classify(const std::vector<std::string>&) const {
    detail::unbuilt_plan(kSentimentFamily);
}

std::vector<std::int64_t> SentimentPlan::classify_many(const std::vector<std::vector<std::string>>&,
                                                       std::size_t) const {
    detail::unbuilt_plan(kSentimentFamily);
}

Document SentimentPlan::process(Document) const { detail::unbuilt_plan(kSentimentFamily); }

std::vector<Document> SentimentPlan::process_bulk(std::vector<Document>) const {
    detail::unbuilt_plan(kSentimentFamily);
}

}  // namespace lintara
