// Intra-op threads by the size of the work: the guard lowers only the calling
// thread's team size and MKL thread count, to about one thread per
// kWorkPerThread multiply-adds, never raises them, leaves parallel regions
// alone, and restores them. The runtime's parallel loop splits its range as
// ATen's does. Inside a parallel region no thread keeps or takes the storage
// of working tensors.

#include <ATen/Parallel.h>
#include <c10/util/ParallelGuard.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/lstm.hpp"
#include "runtime/threads.hpp"

// MKL's thread count for the calling thread, when torch's BLAS is MKL.
extern "C" int MKL_Get_Max_Threads() __attribute__((weak));

namespace lintara {
namespace {

int mkl_threads() { return MKL_Get_Max_Threads != nullptr ? MKL_Get_Max_Threads() : 0; }

TEST(SmallWorkGuard, CapsTheCallingThreadByWorkAndRestores) {
    const int before = at::get_num_threads();
    at::set_num_threads(4);
    const int process_mkl = mkl_threads();
    struct Case {
        std::int64_t work;
        int threads;
        std::int64_t per_thread = kWorkPerThread;
    };
    constexpr std::int64_t kCoarse = kCoarseWorkPerThread;
    for (const Case c : {Case{0, 1}, Case{kWorkPerThread - 1, 1}, Case{kWorkPerThread, 1},
                         Case{2 * kWorkPerThread, 2}, Case{3 * kWorkPerThread + 7, 3},
                         Case{4 * kWorkPerThread, 4}, Case{1000 * kWorkPerThread, 4},
                         Case{kCoarse - 1, 1, kCoarse}, Case{3 * kCoarse, 3, kCoarse}}) {
        {
            const SmallWorkGuard guard(c.work, c.per_thread);
            EXPECT_EQ(at::get_num_threads(), c.threads) << c.work;
            if (process_mkl > 0) {
                EXPECT_EQ(mkl_threads(), std::min(c.threads, process_mkl)) << c.work;
            }
            int other = 0;
            std::thread([&] { other = at::get_num_threads(); }).join();
            EXPECT_EQ(other, 4) << c.work;
            {
                const SmallWorkGuard more(1000 * kWorkPerThread);  // never raises the cap
                EXPECT_EQ(at::get_num_threads(), c.threads) << c.work;
            }
            {
                const SmallWorkGuard small(1);
                EXPECT_EQ(at::get_num_threads(), 1) << c.work;
            }
            EXPECT_EQ(at::get_num_threads(), c.threads) << c.work;
        }
        EXPECT_EQ(at::get_num_threads(), 4) << c.work;
        EXPECT_EQ(mkl_threads(), process_mkl) << c.work;
    }
    EXPECT_EQ(threads_for_work(5 * kWorkPerThread, 0), 1);
    at::set_num_threads(before);
}

TEST(SmallWorkGuard, LeavesParallelRegionsAlone) {
    const int before = at::get_num_threads();
    at::set_num_threads(2);
    std::vector<int> inside(2, 0);
#pragma omp parallel num_threads(2)
    {
        const SmallWorkGuard small(0);
        inside[static_cast<std::size_t>(omp_get_thread_num())] = omp_get_max_threads();
    }
    EXPECT_EQ(inside, (std::vector<int>{2, 2}));
    EXPECT_EQ(at::get_num_threads(), 2);
    at::set_num_threads(before);
}

// What a parallel loop's body saw: its range, the thread it ran on by ATen's
// numbering, and whether ATen took it for a parallel region and a loop body.
using Seen = std::tuple<std::int64_t, std::int64_t, int, bool, bool>;

template <typename Loop>
std::vector<Seen> ranges_of(std::int64_t count, Loop loop) {
    std::mutex lock;
    std::vector<Seen> seen;
    loop(count, [&](std::int64_t begin, std::int64_t end) {
        const Seen one{begin, end, at::get_thread_num(), at::in_parallel_region(),
                       c10::ParallelGuard::is_enabled()};
        const std::lock_guard<std::mutex> hold(lock);
        seen.push_back(one);
    });
    std::sort(seen.begin(), seen.end());
    return seen;
}

const auto aten_loop = [](std::int64_t count, const auto& body) { at::parallel_for(0, count, 1, body); };
const auto runtime_loop = [](std::int64_t count, const auto& body) { parallel_ranges(count, body); };

TEST(ParallelRanges, SplitsAsATensLoopDoes) {
    const int before = at::get_num_threads();
    for (const int threads : {1, 2, 3, 4}) {
        at::set_num_threads(threads);
        for (const std::int64_t count : {0, 1, 2, 3, 4, 5, 7, 8, 17}) {
            EXPECT_EQ(ranges_of(count, runtime_loop), ranges_of(count, aten_loop))
                << threads << " threads, " << count << " items";
            {
                // The calling thread's team lowered by the work guard.
                const SmallWorkGuard small(2 * kWorkPerThread);
                EXPECT_EQ(ranges_of(count, runtime_loop), ranges_of(count, aten_loop))
                    << threads << " threads (guarded), " << count << " items";
            }
            // Inside a parallel region: one range on the calling thread.
            std::vector<std::vector<Seen>> runtime(2), aten(2);
#pragma omp parallel num_threads(2)
            {
                const auto id = static_cast<std::size_t>(omp_get_thread_num());
                runtime[id] = ranges_of(count, runtime_loop);
                aten[id] = ranges_of(count, aten_loop);
            }
            EXPECT_EQ(runtime, aten) << threads << " threads, nested, " << count << " items";
        }
    }
    at::set_num_threads(before);
}

TEST(ParallelRanges, ThrowsWhatARangeThrew) {
    const int before = at::get_num_threads();
    for (const int threads : {1, 3}) {
        at::set_num_threads(threads);
        for (const std::int64_t failing : {0, 4}) {
            const auto body = [&](std::int64_t begin, std::int64_t end) {
                if (begin <= failing && failing < end) {
                    throw std::out_of_range("item " + std::to_string(failing));
                }
            };
            for (const auto& loop : {std::function<void()>([&] { parallel_ranges(6, body); }),
                                     std::function<void()>([&] { at::parallel_for(0, 6, 1, body); })}) {
                try {
                    loop();
                    ADD_FAILURE() << "no exception, " << threads << " threads";
                } catch (const std::out_of_range& error) {
                    EXPECT_EQ(std::string(error.what()), "item " + std::to_string(failing));
                }
            }
        }
    }
    at::set_num_threads(before);
}

// The calling thread keeps a working tensor's storage; inside a parallel
// region, neither it nor the team's other thread takes or keeps one.
TEST(KeptWorkingStorage, ParallelRegionsNeitherTakeNorKeep) {
    constexpr std::int64_t kFloats = std::int64_t{3} << 18;  // 3 MB
    at::Tensor kept = working_tensor({kFloats});
    const void* address = kept.const_data_ptr();
    release_in_steps(kept);
    const std::size_t before = kept_working_bytes();
    ASSERT_GT(before, 0u);
    std::vector<int> in_region(2, 0), took(2, 0);
    std::vector<std::size_t> kept_after(2, 0);
#pragma omp parallel num_threads(2)
    {
        const auto id = static_cast<std::size_t>(omp_get_thread_num());
        in_region[id] = at::in_parallel_region() ? 1 : 0;
        at::Tensor inside = working_tensor({kFloats});
        took[id] = inside.const_data_ptr() == address ? 1 : 0;
        release_in_steps(inside);
        kept_after[id] = kept_working_bytes();
    }
    EXPECT_EQ(in_region, (std::vector<int>{1, 1}));
    EXPECT_EQ(took, (std::vector<int>{0, 0}));
    EXPECT_EQ(kept_after, (std::vector<std::size_t>{before, 0}));
    at::Tensor again = working_tensor({kFloats});
    EXPECT_EQ(again.const_data_ptr(), address);
}

}  // namespace
}  // namespace lintara
