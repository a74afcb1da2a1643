// Matrix products through torch's BLAS.

#include "runtime/blas.hpp"

#include <ATen/ATen.h>

// The Fortran sgemm of the BLAS torch is built with (MKL, or OpenBLAS),
// exported by torch's own library; absent in a torch built without one.
extern "C" void sgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const float* alpha, const float* a, const int* lda,
                       const float* b, const int* ldb, const float* beta, float* c, const int* ldc)
    __attribute__((weak));

namespace lintara {

void matmul_nt(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
               const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    if (m == 0 || n == 0) return;
    if (sgemm_ != nullptr) {
        // Column-major, Cᵀ [n, m] = B [n, k] · Aᵀ [k, m].
        const int cm = static_cast<int>(n), cn = static_cast<int>(m), ck = static_cast<int>(k);
        const int la = static_cast<int>(ldb), lb = static_cast<int>(lda), lc = static_cast<int>(ldc);
        const float alpha = 1.0f;
        sgemm_("T", "N", &cm, &cn, &ck, &alpha, b, &la, a, &lb, &beta, c, &lc);
        return;
    }
    const auto options = at::TensorOptions().dtype(at::kFloat);
    const at::Tensor a_view = at::from_blob(const_cast<float*>(a), {m, k}, {lda, 1}, options);
    const at::Tensor b_view = at::from_blob(const_cast<float*>(b), {n, k}, {ldb, 1}, options);
    at::Tensor c_view = at::from_blob(c, {m, n}, {ldc, 1}, options);
    if (beta == 0.0f) {
        at::mm_out(c_view, a_view, b_view.t());
    } else {
        c_view.addmm_(a_view, b_view.t(), beta);
    }
}

}  // namespace lintara
