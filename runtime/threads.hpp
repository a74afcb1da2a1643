#pragma once

// Small work on the calling thread.

#include <cstdint>

namespace lintara {

// Multiply-adds below which a piece of model work is small: up to some 20
// milliseconds on one core (a tokenizer window of 1000 units, a batch of 50
// words through the lemmatiser's encoder, any decoder step), made of
// operators each too small or too sequential to gain from a team of intra-op
// threads, which costs a wake-up and a join per operator (and on a busy
// machine, where a joining thread may wait for a descheduled one, far more).
inline constexpr std::int64_t kSmallWork = std::int64_t{1} << 28;

// While it lives, the parallel regions that the calling thread opens (ATen's
// parallel loops and those of the runtime) run on that thread alone when
// `work` multiply-adds are below kSmallWork, as do the matrix products of the
// BLAS torch is built with (MKL); otherwise it does nothing. Only the calling
// thread's own settings (OpenMP's team size, MKL's thread-local thread count)
// are lowered, and they are restored when the guard ends: the process's thread
// settings and other threads are untouched.
class SmallWorkGuard {
public:
    explicit SmallWorkGuard(std::int64_t work);
    ~SmallWorkGuard();
    SmallWorkGuard(const SmallWorkGuard&) = delete;
    SmallWorkGuard& operator=(const SmallWorkGuard&) = delete;

private:
    int saved_ = 0;      // the calling thread's team size before, 0 when unchanged
    int saved_mkl_ = 0;  // MKL's thread-local count before (0: its global one)
};

}  // namespace lintara
