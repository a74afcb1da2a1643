#pragma once

// Float vectors in GCC vector extensions and the exponential and its kin on
// whole vectors, for loops built once per vector width (16 bytes baseline,
// 32 AVX2, 64 AVX-512) inside functions that carry the width's target
// attribute. The exponential is a Cephes-style polynomial (about 2 ulp).

#include <cstdint>
#include <cstring>

#define LINTARA_INLINE [[gnu::always_inline]] inline

// Whether the loops are built once per x86 vector width as well (GCC's target
// attributes), beside the baseline.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LINTARA_X86_VARIANTS 1
#endif

namespace lintara::detail {

// kBytes / 4 floats: 4 for the baseline (AArch64's NEON and x86's SSE alike),
// 8 for AVX2, 16 for AVX-512. (An alias template would drop the attribute, so
// a member typedef carries it.)
template <int kBytes>
struct VecOf {
    typedef float type __attribute__((vector_size(kBytes)));
    typedef std::int32_t ints __attribute__((vector_size(kBytes)));
    static_assert(sizeof(type) == kBytes);
};
template <int kBytes>
using Vec = typename VecOf<kBytes>::type;
template <int kBytes>
using IntVec = typename VecOf<kBytes>::ints;

template <int kBytes>
LINTARA_INLINE Vec<kBytes> load(const float* from) {
    Vec<kBytes> v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <int kBytes>
LINTARA_INLINE void store(float* to, Vec<kBytes> v) {
    std::memcpy(to, &v, sizeof v);
}

template <int kBytes>
LINTARA_INLINE Vec<kBytes> splat(float x) {
    return Vec<kBytes>{} + x;
}

// e^x for x in float range: 2^n · e^r with n = round(x / ln 2) and
// |r| <= ln 2 / 2; clamped to the normal range (e^-87 and e^88).
template <int kBytes>
LINTARA_INLINE Vec<kBytes> exp_approx(Vec<kBytes> x) {
    using V = Vec<kBytes>;
    const V low = splat<kBytes>(-87.0f), high = splat<kBytes>(88.0f);
    x = x > low ? x : low;  // also takes NaN to the low end
    x = x < high ? x : high;
    constexpr float kRound = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
    const V n = (x * 1.44269504088896341f + kRound) - kRound;
    V r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    V p = splat<kBytes>(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const IntVec<kBytes> biased = __builtin_convertvector(n, IntVec<kBytes>) + 127;
    return p * reinterpret_cast<V>(biased << 23);
}

template <int kBytes>
LINTARA_INLINE Vec<kBytes> sigmoid(Vec<kBytes> x) {
    return 1.0f / (1.0f + exp_approx<kBytes>(-x));
}

template <int kBytes>
LINTARA_INLINE Vec<kBytes> tanh(Vec<kBytes> x) {
    return 2.0f / (1.0f + exp_approx<kBytes>(-2.0f * x)) - 1.0f;
}

}  // namespace lintara::detail
