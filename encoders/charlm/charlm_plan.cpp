// The character LM plan: one model over a bundle of its own.

#include <ATen/ATen.h>

#include <utility>

#include "encoders/charlm/charlm_impl.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/row_blocks.hpp"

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
    const at::Tensor rows = impl_->model->encode(words);
    const auto width = static_cast<std::size_t>(rows.size(1));
    std::vector<std::vector<float>> result;
    result.reserve(static_cast<std::size_t>(rows.size(0)));
    // Block by block of words, each made float32 (when the model is not)
    // as it is read.
    detail::for_row_blocks(rows.size(0), detail::kRowOverheadWork + rows.size(1),
                           [&](std::int64_t first, std::int64_t count) {
                               const at::Tensor block = rows.narrow(0, first, count).to(at::kFloat).contiguous();
                               const float* data = block.const_data_ptr<float>();
                               for (std::int64_t i = 0; i < count; ++i) {
                                   result.emplace_back(data + static_cast<std::size_t>(i) * width,
                                                       data + static_cast<std::size_t>(i + 1) * width);
                               }
                           });
    return result;
}

}  // namespace lintara
