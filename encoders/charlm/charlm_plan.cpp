// The character LM plan: one model over a bundle of its own.

#include <ATen/ATen.h>

#include <utility>

#include "encoders/charlm/charlm_impl.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/bundle_opening.hpp"

namespace lintara {

// JSON errors of the assets pass unconverted, unlike those of other plans.
CharLMPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened = check_bundle_kind(kCharLMFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    model = std::make_unique<detail::NativeCharLM>(bundle, "", opened.assets);
}

CharLMPlan::CharLMPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(std::make_unique<Impl>(std::move(bundle_dir), verify_checksums)) {}

CharLMPlan::CharLMPlan(CharLMPlan&& other) noexcept = default;
CharLMPlan& CharLMPlan::operator=(CharLMPlan&& other) noexcept = default;
CharLMPlan::~CharLMPlan() = default;

const ModelBundle& CharLMPlan::bundle() const { return *impl_->bundle; }
bool CharLMPlan::is_forward() const { return impl_->model->is_forward(); }
std::int64_t CharLMPlan::hidden_size() const { return impl_->model->hidden_size(); }

std::vector<std::vector<float>> CharLMPlan::encode(const std::vector<std::string>& words) const {
    const at::Tensor rows = impl_->model->encode(words).to(at::kFloat).contiguous();
    const auto values = rows.accessor<float, 2>();
    std::vector<std::vector<float>> result(static_cast<std::size_t>(rows.size(0)),
                                           std::vector<float>(static_cast<std::size_t>(rows.size(1))));
    for (std::int64_t i = 0; i < rows.size(0); ++i) {
        detail::sparse_interruption_point(static_cast<std::uint64_t>(i) + 1, detail::kWordsPerInterruptionPoint);
        for (std::int64_t j = 0; j < rows.size(1); ++j) {
            result[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = values[i][j];
        }
    }
    return result;
}

}  // namespace lintara
