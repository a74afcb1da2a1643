// Small work on the calling thread.

#include "runtime/threads.hpp"

#ifdef _OPENMP
#include <omp.h>
#endif

// MKL's thread-local thread count, when torch's BLAS is MKL (the symbol is
// then exported by torch's own library); absent otherwise.
extern "C" int MKL_Set_Num_Threads_Local(int threads) __attribute__((weak));

namespace lintara {

SmallWorkGuard::SmallWorkGuard(std::int64_t work) {
#ifdef _OPENMP
    if (work < kSmallWork && !omp_in_parallel()) {
        const int threads = omp_get_max_threads();
        if (threads > 1) {
            saved_ = threads;
            omp_set_num_threads(1);  // this thread's setting only
            if (MKL_Set_Num_Threads_Local != nullptr) saved_mkl_ = MKL_Set_Num_Threads_Local(1);
        }
    }
#else
    static_cast<void>(work);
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

}  // namespace lintara
