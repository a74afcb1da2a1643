// MorphSegPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/morphseg.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct MorphSegPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

MorphSegPlan::MorphSegPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kMorphSegFamily, std::move(bundle_dir), verify_checksums);
}
MorphSegPlan::MorphSegPlan(MorphSegPlan&& other) noexcept = default;
MorphSegPlan& MorphSegPlan::operator=(MorphSegPlan&& other) noexcept = default;
MorphSegPlan::~MorphSegPlan() = default;

const ModelBundle& MorphSegPlan::bundle() const { return *impl_->bundle; }

std::vector<std::string> MorphSegPlan::segment(const std::string&) const {
    detail::unbuilt_plan(kMorphSegFamily);
}

std::vector<std::vector<std::string>> MorphSegPlan::segment_many(
    const std::vector<std::string>&) const {
    detail::unbuilt_plan(kMorphSegFamily);
}

Document MorphSegPlan::process(Document) const { detail::unbuilt_plan(kMorphSegFamily); }

std::vector<Document> MorphSegPlan::process_bulk(std::vector<Document>) const {
    detail::unbuilt_plan(kMorphSegFamily);
}

}  // namespace lintara
