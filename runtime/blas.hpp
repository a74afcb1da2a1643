#pragma once

// Matrix products on plain float arrays through the BLAS torch is built with,
// for loops that run many small products on buffers of their own: no
// operator dispatch, no tensor per call.

#include <cstdint>

namespace lintara {

// C = A · Bᵀ + beta · C, all row-major: A [m, k] with row stride lda, B [n, k]
// with row stride ldb (a weight matrix as layers store it), C [m, n] with row
// stride ldc. Takes the calling thread's BLAS thread settings.
void matmul_nt(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
               const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

}  // namespace lintara
