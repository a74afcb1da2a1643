// POSPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/pos.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct POSPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

POSPlan::POSPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kPOSFamily, std::move(bundle_dir), verify_checksums);
}
POSPlan::POSPlan(POSPlan&& other) noexcept = default;
POSPlan& POSPlan::operator=(POSPlan&& other) noexcept = default;
POSPlan::~POSPlan() = default;

const ModelBundle& POSPlan::bundle() const { return *impl_->bundle; }

Document POSPlan::process(Document) const { detail::unbuilt_plan(kPOSFamily); }

std::vector<Document> POSPlan::process_bulk(std::vector<Document>) const {
    detail::unbuilt_plan(kPOSFamily);
}

}  // namespace lintara
