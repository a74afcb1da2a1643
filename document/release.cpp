// Letting go of large blocks of memory between interruption points.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "lintara/interrupt.hpp"

namespace lintara::detail {

void release_pages_in_steps(void* data, std::size_t bytes) {
    constexpr std::size_t kStepBytes = std::size_t{8} << 20;
    if (data == nullptr || bytes < kStepBytes) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    // Whole pages inside the block only: the allocator keeps its own words
    // just before and after it.
    const std::uintptr_t first = (address + page - 1) / page * page;
    const std::uintptr_t end = (address + bytes) / page * page;
    for (std::uintptr_t from = first; from < end; from += kStepBytes) {
        interruption_point();
        madvise(reinterpret_cast<void*>(from), std::min<std::uintptr_t>(kStepBytes, end - from), MADV_DONTNEED);
    }
    interruption_point();
}

void merge_freed_blocks() {
#ifdef __GLIBC__
    // A request of a block too large for the allocator's per-thread cache
    // and its small bins, yet below its mapping threshold: the allocator
    // merges every free small block before it looks for one. Held through a
    // volatile pointer, so that the compiler keeps the pair.
    constexpr std::size_t kLargeRequestBytes = 4096;
    void* volatile block = std::malloc(kLargeRequestBytes);
    std::free(block);
#endif
}

}  // namespace lintara::detail
