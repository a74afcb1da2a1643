// ConstituencyPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/constituency.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct ConstituencyPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

ConstituencyPlan::ConstituencyPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kConstituencyFamily, std::move(bundle_dir), verify_checksums);
}
ConstituencyPlan::ConstituencyPlan(ConstituencyPlan&& other) noexcept = default;
ConstituencyPlan& ConstituencyPlan::operator=(ConstituencyPlan&& other) noexcept = default;
ConstituencyPlan::~ConstituencyPlan() = default;

const ModelBundle& ConstituencyPlan::bundle() const { return *impl_->bundle; }

bool ConstituencyPlan::uses_xpos() const { detail::unbuilt_plan(kConstituencyFamily); }

ConstituencyTree ConstituencyPlan::parse(const std::vector<std::string>&,
                                         const std::vector<std::string>&) const {
    detail::unbuilt_plan(kConstituencyFamily);
}

std::vector<ConstituencyTree> ConstituencyPlan::parse_many(
    const std::vector<std::vector<std::string>>&,
    const std::vector<std::vector<std::string>>&) const {
    detail::unbuilt_plan(kConstituencyFamily);
}

Document ConstituencyPlan::process(Document) const { detail::unbuilt_plan(kConstituencyFamily); }

std::vector<Document> ConstituencyPlan::process_bulk(std::vector<Document>) const {
    detail::unbuilt_plan(kConstituencyFamily);
}

}  // namespace lintara
