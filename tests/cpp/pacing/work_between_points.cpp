// The global operator new of this program: counts this thread's allocations
// and frees while a WorkBetweenPoints watches it.

#include <cstdlib>
#include <new>

#include "tests/cpp/pacing/work_between_points.hpp"

namespace lintara::testing {
thread_local std::int64_t* allocation_count = nullptr;
}  // namespace lintara::testing

void* operator new(std::size_t size) {
    if (std::int64_t* count = lintara::testing::allocation_count) ++*count;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// The replacement pair is malloc and free; the compiler, seeing operator new
// and free inlined together, would take them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    if (memory != nullptr) {
        if (std::int64_t* count = lintara::testing::allocation_count) ++*count;
    }
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }
