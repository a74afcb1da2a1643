// CorefPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/coref_plan.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct CorefPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

CorefPlan::CorefPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kCorefFamily, std::move(bundle_dir), verify_checksums,
                                /*json_errors_as_family=*/false);
}
CorefPlan::CorefPlan(CorefPlan&& other) noexcept = default;
CorefPlan& CorefPlan::operator=(CorefPlan&& other) noexcept = default;
CorefPlan::~CorefPlan() = default;

const ModelBundle& CorefPlan::bundle() const { return *impl_->bundle; }

bool CorefPlan::predicts_singletons() const { detail::unbuilt_plan(kCorefFamily); }

bool CorefPlan::predicts_zero_anaphora() const { detail::unbuilt_plan(kCorefFamily); }

Document CorefPlan::process(Document) const { detail::unbuilt_plan(kCorefFamily); }

std::vector<Document> CorefPlan::process_bulk(std::vector<Document>) const {
    detail::unbuilt_plan(kCorefFamily);
}

}  // namespace lintara
