// DepparsePlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/depparse.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct DepparsePlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

DepparsePlan::DepparsePlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kDepparseFamily, std::move(bundle_dir), verify_checksums);
}
DepparsePlan::DepparsePlan(DepparsePlan&& other) noexcept = default;
DepparsePlan& DepparsePlan::operator=(DepparsePlan&& other) noexcept = default;
DepparsePlan::~DepparsePlan() = default;

const ModelBundle& DepparsePlan::bundle() const { return *impl_->bundle; }

Document DepparsePlan::process(Document) const { detail::unbuilt_plan(kDepparseFamily); }

std::vector<Document> DepparsePlan::process_bulk(std::vector<Document>) const {
    detail::unbuilt_plan(kDepparseFamily);
}

}  // namespace lintara
