#pragma once

// Test support for a test program of its own that fails allocations on
// request: it replaces the global operator new (and the operator delete that
// pairs with it), so it is included by exactly one source file of such a
// program. While a thread is armed, its allocations are counted from 0, and
// the one numbered `fail_at` fails with std::bad_alloc, and with
// `persistent` every one after it too.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace lintara::testing {

struct FailingNew {
    bool armed = false;
    long fail_at = 0;
    bool persistent = false;
    long counted = 0;  // the allocations made while armed
    long failed = 0;   // those that failed
};

inline thread_local FailingNew failing_new;

}  // namespace lintara::testing

void* operator new(std::size_t size) {
    lintara::testing::FailingNew& arming = lintara::testing::failing_new;
    if (arming.armed) {
        const long number = arming.counted++;
        if (number == arming.fail_at || (arming.persistent && number > arming.fail_at)) {
            ++arming.failed;
            throw std::bad_alloc();
        }
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// The replacement pair is malloc and free; the compiler, seeing operator new
// and free inlined together, would take them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
