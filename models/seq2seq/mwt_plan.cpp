// MWTPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/mwt.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct MWTPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

MWTPlan::MWTPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kMWTFamily, std::move(bundle_dir), verify_checksums);
}
MWTPlan::MWTPlan(MWTPlan&& other) noexcept = default;
MWTPlan& MWTPlan::operator=(MWTPlan&& other) noexcept = default;
MWTPlan::~MWTPlan() = default;

const ModelBundle& MWTPlan::bundle() const { return *impl_->bundle; }

std::string MWTPlan::expand(const std::string&) const { detail::unbuilt_plan(kMWTFamily); }

Document MWTPlan::process(const Document&) const { detail::unbuilt_plan(kMWTFamily); }

}  // namespace lintara
