// Small work on the calling thread: the guard lowers only the calling
// thread's team size, only for small work, and restores it.

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <thread>

#include "runtime/threads.hpp"

namespace lintara {
namespace {

TEST(SmallWorkGuard, KeepsSmallWorkOnTheCallingThreadOnly) {
    const int before = at::get_num_threads();
    at::set_num_threads(4);
    {
        const SmallWorkGuard small(kSmallWork - 1);
        EXPECT_EQ(at::get_num_threads(), 1);
        int other = 0;
        std::thread([&] { other = at::get_num_threads(); }).join();
        EXPECT_EQ(other, 4);
        {
            const SmallWorkGuard nested(1);
            EXPECT_EQ(at::get_num_threads(), 1);
        }
        EXPECT_EQ(at::get_num_threads(), 1);
    }
    EXPECT_EQ(at::get_num_threads(), 4);
    {
        const SmallWorkGuard large(kSmallWork);
        EXPECT_EQ(at::get_num_threads(), 4);
    }
    at::set_num_threads(before);
}

}  // namespace
}  // namespace lintara
