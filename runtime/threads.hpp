#pragma once

// Intra-op threads by the size of the work.

#include <cstdint>

namespace lintara {

// Multiply-adds of model work per intra-op thread, about 0.1 ms on one core.
// A piece of model work (a tokenizer window, a transformer run) is made of
// operators each of which costs a team of threads a wake-up and a join (and
// on a busy machine, where a joining thread may wait for a descheduled one,
// far more), so a thread more pays only for this much work more. Measured on
// the seq2seq decoder and a one-document pipeline at 2 threads on a quiet
// machine: 2^21 and 2^22 fastest, 2^24 and above little faster than one
// thread.
inline constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 22;

// A coarser grain for model families whose thread use has not been measured
// against the finer one: their work below it stays on the calling thread.
inline constexpr std::int64_t kCoarseWorkPerThread = std::int64_t{1} << 28;

// The grain of work whose threads meet at every step of a recurrence (a
// batch of words through an LSTM's time loop and what follows it): a thread
// more pays for a join at each step, and on a busy machine a join may wait
// for a descheduled thread. Measured on morpheme segmentation, one document
// of 500 words on a loaded 8-core machine at 8 threads: 2^28 took all eight
// and 2.4 times as long as one thread, 2^30 three and half as long.
inline constexpr std::int64_t kRecurrentWorkPerThread = std::int64_t{1} << 30;

// The intra-op threads for `work` multiply-adds when `available` are set:
// work / per_thread, at least 1 and at most `available`.
int threads_for_work(std::int64_t work, int available,
                     std::int64_t per_thread = kWorkPerThread);

// While it lives, the parallel regions that the calling thread opens (ATen's
// parallel loops and those of the runtime) run on at most
// threads_for_work(work, its thread count, per_thread) threads, as do the matrix
// products of the BLAS torch is built with (MKL); small work runs on the
// calling thread alone. Only the calling thread's own settings (OpenMP's
// team size, MKL's thread-local thread count) are lowered, and they are
// restored when the guard ends: the process's thread settings and other
// threads are untouched, and so is work inside a parallel region.
class SmallWorkGuard {
public:
    explicit SmallWorkGuard(std::int64_t work, std::int64_t per_thread = kWorkPerThread);
    ~SmallWorkGuard();
    SmallWorkGuard(const SmallWorkGuard&) = delete;
    SmallWorkGuard& operator=(const SmallWorkGuard&) = delete;

private:
    int saved_ = 0;      // the calling thread's team size before, 0 when unchanged
    int saved_mkl_ = 0;  // MKL's thread-local count before (0: its global one)
};

// Has the libraries underneath make the calling thread's own state now,
// without changing it: the OpenMP runtime's settings of the thread, which it
// allocates on their first change (ATen makes one on a thread's first
// parallel work, and so does SmallWorkGuard), and the thread-local objects
// of libtorch and c10 that loading a model first uses (ATen's record of
// step callbacks, c10's debug information and dispatch modes, and the
// record of the last error of a compiled package's ATen call), whose
// destructors the C library registers on a thread's first use. Either ends
// the process when it cannot allocate; the module calls this at its
// import, before any work.
void make_thread_state();

namespace detail {
using RangeRunner = void (*)(const void* body, std::int64_t begin, std::int64_t end);
void run_parallel_ranges(std::int64_t count, RangeRunner run, const void* body);
}  // namespace detail

// Calls body(begin, end) on ranges that together make [0, count), as
// at::parallel_for(0, count, 1, body) does: in a parallel region of
// at::get_num_threads() threads, each of the first min(threads, count) taking
// one contiguous range of an equal share, or on the calling thread alone
// with one range when one thread is set, inside a parallel region or for a
// count of 1; at::get_thread_num() and at::in_parallel_region() tell the
// body where it runs, as in ATen's loops. The first exception a range throws
// is thrown again here once every thread is done. Unlike at::parallel_for,
// this keeps no thread-local state in this library: the system loader would
// make that on each thread's first use, and end the process when it could
// not.
template <typename Body>
void parallel_ranges(std::int64_t count, const Body& body) {
    detail::run_parallel_ranges(
        count,
        [](const void* erased, std::int64_t begin, std::int64_t end) {
            (*static_cast<const Body*>(erased))(begin, end);
        },
        &body);
}

}  // namespace lintara
