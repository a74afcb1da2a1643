// The global operator new of this program: counts this thread's allocations
// and frees while a WorkBetweenPoints watches it.

#include <cstdlib>
#include <new>

#include "tests/cpp/pacing/work_between_points.hpp"

void* operator new(std::size_t size) {
    lintara::testing::WorkBetweenPoints::count_allocation();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// The replacement pair is malloc and free; the compiler, seeing operator new
// and free inlined together, would take them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    if (memory != nullptr) {
        lintara::testing::WorkBetweenPoints::count_allocation();
    }
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }
