#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lintara/interrupt.hpp"

namespace {

using lintara::InterruptionCheck;
using lintara::interruption_point;

TEST(Interruption, WithoutACheckAPointDoesNothing) { EXPECT_NO_THROW(interruption_point()); }

// The innermost check is called; the one it replaced comes back when it ends,
// and none is left behind.
TEST(Interruption, ChecksNestAndEnd) {
    int outer_calls = 0;
    {
        const InterruptionCheck outer([&] { ++outer_calls; });
        interruption_point();
        {
            const InterruptionCheck inner([] { throw std::runtime_error("stop"); });
            EXPECT_THROW(interruption_point(), std::runtime_error);
        }
        interruption_point();
    }
    EXPECT_EQ(outer_calls, 2);
    EXPECT_NO_THROW(interruption_point());
}

// A check belongs to the thread that installed it.
TEST(Interruption, AnotherThreadDoesNotSeeTheCheck) {
    const InterruptionCheck stopping([] { throw std::runtime_error("stop"); });
    bool threw = false;
    std::thread other([&] {
        try {
            interruption_point();
        } catch (...) {
            threw = true;
        }
    });
    other.join();
    EXPECT_FALSE(threw);
    EXPECT_THROW(interruption_point(), std::runtime_error);
}

}  // namespace
