// LemmaPlan's network is not yet part of the build: loading stops after the
// bundle checks, so no plan is ever constructed.

#include "lintara/lemma.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

struct LemmaPlan::Impl {
    std::shared_ptr<ModelBundle> bundle;
};

LemmaPlan::LemmaPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    detail::refuse_unbuilt_plan(kLemmaFamily, std::move(bundle_dir), verify_checksums);
}
LemmaPlan::LemmaPlan(LemmaPlan&& other) noexcept = default;
LemmaPlan& LemmaPlan::operator=(LemmaPlan&& other) noexcept = default;
LemmaPlan::~LemmaPlan() = default;

const ModelBundle& LemmaPlan::bundle() const { return *impl_->bundle; }

bool LemmaPlan::uses_pos() const { detail::unbuilt_plan(kLemmaFamily); }

std::string LemmaPlan::lemmatize(const std::string&, const std::optional<std::string>&) const {
    detail::unbuilt_plan(kLemmaFamily);
}

Document LemmaPlan::process(Document) const { detail::unbuilt_plan(kLemmaFamily); }

std::vector<Document> LemmaPlan::process_bulk(std::vector<Document>) const {
    detail::unbuilt_plan(kLemmaFamily);
}

}  // namespace lintara
