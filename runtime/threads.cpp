// Intra-op threads by the size of the work.

#include "runtime/threads.hpp"

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <c10/core/impl/TorchDispatchModeTLS.h>
#include <c10/util/ThreadLocalDebugInfo.h>
#include <torch/csrc/shim_exception_state.h>

#include <algorithm>
#include <atomic>
#include <exception>

#ifdef _OPENMP
#include <omp.h>
#endif

// MKL's thread-local thread count, when torch's BLAS is MKL (the symbol is
// then exported by torch's own library); absent otherwise.
extern "C" int MKL_Set_Num_Threads_Local(int threads) __attribute__((weak));

namespace lintara {

int threads_for_work(std::int64_t work, int available, std::int64_t per_thread) {
    const std::int64_t wanted = std::max<std::int64_t>(work / per_thread, 1);
    return static_cast<int>(std::min<std::int64_t>(wanted, std::max(available, 1)));
}

SmallWorkGuard::SmallWorkGuard(std::int64_t work, std::int64_t per_thread) {
#ifdef _OPENMP
    if (!omp_in_parallel()) {
        // Through ATen, which sets a thread's count on its first use there:
        // set later, inside the guard, it would undo the cap.
        const int threads = at::get_num_threads();
        const int capped = threads_for_work(work, threads, per_thread);
        if (capped < threads) {
            saved_ = threads;
            omp_set_num_threads(capped);  // this thread's setting only
            if (MKL_Set_Num_Threads_Local != nullptr) saved_mkl_ = MKL_Set_Num_Threads_Local(capped);
        }
    }
#else
    static_cast<void>(work);
    static_cast<void>(per_thread);
#endif
}

SmallWorkGuard::~SmallWorkGuard() {
#ifdef _OPENMP
    if (saved_ > 0) {
        omp_set_num_threads(saved_);
        if (MKL_Set_Num_Threads_Local != nullptr) MKL_Set_Num_Threads_Local(saved_mkl_);
    }
#endif
}

void make_thread_state() {
#ifdef _OPENMP
    // Setting a value to itself: the runtime makes the thread's settings
    // (its first change of one) and none changes.
    omp_set_dynamic(omp_get_dynamic());
#endif
    // Reading each object makes it on this thread.
    static_cast<void>(at::getStepCallbacksUnlessEmpty(at::RecordScope::FUNCTION));
    static_cast<void>(c10::ThreadLocalDebugInfo::get(c10::DebugInfoKind::PRODUCER_INFO));
    static_cast<void>(c10::impl::TorchDispatchModeTLS::any_modes_set());
    static_cast<void>(torch::csrc::shim::details::get_torch_exception_what());
    static_cast<void>(torch::csrc::shim::details::get_torch_exception_what_without_backtrace());
}

namespace detail {

void run_parallel_ranges(std::int64_t count, RangeRunner run, const void* body) {
    if (count <= 0) return;
    // Through ATen first, which sets a thread's team size on its first use.
    const int threads = at::get_num_threads();
#ifdef _OPENMP
    if (count > 1 && threads > 1 && !at::in_parallel_region()) {
        std::exception_ptr error;
        std::atomic_flag failed = ATOMIC_FLAG_INIT;
        // The team that ATen's own loops have: the calling thread's team size.
#pragma omp parallel
        {
            const std::int64_t ranges = std::min<std::int64_t>(omp_get_num_threads(), count);
            const std::int64_t share = (count + ranges - 1) / ranges;
            const int id = omp_get_thread_num();
            const std::int64_t begin = id * share;
            if (begin < count) {
                try {
                    const at::internal::ThreadIdGuard thread_id(id);
                    const c10::ParallelGuard in_loop(true);
                    run(body, begin, std::min(count, begin + share));
                } catch (...) {
                    if (!failed.test_and_set()) error = std::current_exception();
                }
            }
        }
        if (error) std::rethrow_exception(error);
        return;
    }
#endif
    const at::internal::ThreadIdGuard thread_id(0);
    const c10::ParallelGuard in_loop(true);
    run(body, 0, count);
}

}  // namespace detail

}  // namespace lintara
