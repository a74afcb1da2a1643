// Parsing sentences: the batched encoder, the scorers and the tree decoding.

#include <c10/core/InferenceMode.h>

#include "models/depparse/depparse_impl.hpp"
#include "models/unbuilt_plan.hpp"

namespace lintara {

std::vector<std::vector<DependencyPrediction>> DepparsePlan::Impl::parse_many(
    const std::vector<std::vector<DepparseWord>>& sentences) const {
    bool any = false;
    for (const auto& sentence : sentences) any = any || !sentence.empty();
    if (!any) return std::vector<std::vector<DependencyPrediction>>(sentences.size());
    detail::unbuilt_plan(kDepparseFamily);
}

}  // namespace lintara
