#pragma once

// How code outside a plan (the plan's own translation units, tests and
// benchmarks) reaches its loaded model: every plan class befriends
// detail::PlanAccess and keeps its model behind `impl_`.

namespace lintara::detail {

struct PlanAccess {
    template <class Plan>
    static const typename Plan::Impl& impl(const Plan& plan) {
        return *plan.impl_;
    }
};

}  // namespace lintara::detail
