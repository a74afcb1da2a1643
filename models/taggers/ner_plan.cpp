// NERPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/ner.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct NERPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

NERPlan::NERPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kNERFamily, std::move(bundle_dir), verify_checksums);
}
NERPlan::NERPlan(NERPlan&& other) noexcept = default;
NERPlan& NERPlan::operator=(NERPlan&& other) noexcept = default;
NERPlan::~NERPlan() = default;

const ModelBundle& NERPlan::bundle() const { return *impl_->bundle; }

std::vector<std::string> NERPlan::tag(const std::vector<std::string>&) const {
    detail::unbuilt_plan(kNERFamily);
}

Document NERPlan::process(Document) const { detail::unbuilt_plan(kNERFamily); }

}  // namespace lintara
