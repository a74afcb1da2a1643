// LangIDPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/langid.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct LangIDPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

LangIDPlan::LangIDPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kLangIDFamily, std::move(bundle_dir), verify_checksums);
}
LangIDPlan::LangIDPlan(LangIDPlan&& other) noexcept = default;
LangIDPlan& LangIDPlan::operator=(LangIDPlan&& other) noexcept = default;
LangIDPlan::~LangIDPlan() = default;

const ModelBundle& LangIDPlan::bundle() const { return *impl_->bundle; }

std::string LangIDPlan::identify(const std::string&, const std::vector<std::string>&) const {
    detail::unbuilt_plan(kLangIDFamily);
}

std::vector<std::string> LangIDPlan::identify_many(const std::vector<std::string>&,
                                                   const std::vector<std::string>&) const {
    detail::unbuilt_plan(kLangIDFamily);
}

}  // namespace lintara
