// Test-only library, preloaded into a Python process (LD_PRELOAD): it
// replaces the global operator new, and wraps posix_memalign (where ATen's
// CPU allocator and oneDNN take their buffers), so that a test can make one
// allocation fail, or every allocation from one on, and see what the code
// above it does. Nothing fails until a thread arms it; each thread counts
// its own allocations, so the interpreter's other threads go on undisturbed.
//
// From Python (tests/python/failing_allocations.py wraps these):
//   failing_allocations_arm(n, kinds, persistent): from now on, on this
//     thread, the allocation numbered n (from 0) of the kinds chosen fails
//     (kinds: 1 operator new, 2 posix_memalign, 3 both); with `persistent`
//     every later one fails too, until disarmed;
//   failing_allocations_disarm(): stops it; returns how many allocations of
//     the chosen kinds this thread made since it was armed;
//   failing_allocations_failed(): how many allocations were failed since
//     the thread was last armed.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr int kOperatorNew = 1;
constexpr int kAligned = 2;

struct Arming {
    long fail_at = -1;  // negative: disarmed
    long counted = 0;
    long failed = 0;
    int kinds = 0;
    bool persistent = false;
};

// Static TLS: the preloaded library's thread-local state needs no
// allocation of its own.
thread_local Arming arming __attribute__((tls_model("initial-exec")));

// Counts an allocation of `kind` and tells whether it is to fail.
bool should_fail(int kind) noexcept {
    Arming& a = arming;
    if (a.fail_at < 0 || (a.kinds & kind) == 0) return false;
    const long number = a.counted++;
    if (number == a.fail_at || (a.persistent && number > a.fail_at)) {
        ++a.failed;
        return true;
    }
    return false;
}

using PosixMemalign = int (*)(void**, std::size_t, std::size_t);

PosixMemalign real_posix_memalign() noexcept {
    static PosixMemalign real =
        reinterpret_cast<PosixMemalign>(dlsym(RTLD_NEXT, "posix_memalign"));
    return real;
}

void* allocate(std::size_t size) noexcept {
    if (should_fail(kOperatorNew)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::size_t alignment) noexcept {
    if (should_fail(kOperatorNew)) return nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* memory = nullptr;
    return real_posix_memalign()(&memory, alignment, size == 0 ? 1 : size) == 0 ? memory : nullptr;
}

// The throwing forms: a failure the test asked for throws at once; a real
// one asks the new-handler first, as the standard library's own does.
template <class Allocate>
void* allocate_or_throw(Allocate&& attempt) {
    const long failed_before = arming.failed;
    for (;;) {
        if (void* memory = attempt()) return memory;
        if (arming.failed != failed_before) throw std::bad_alloc();
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void failing_allocations_arm(long n, int kinds,
                                                                     int persistent) {
    arming = Arming{n, 0, 0, kinds, persistent != 0};
}

__attribute__((visibility("default"))) long failing_allocations_disarm() {
    const long counted = arming.counted;
    arming.fail_at = -1;
    return counted;
}

__attribute__((visibility("default"))) long failing_allocations_failed() { return arming.failed; }

__attribute__((visibility("default"))) int posix_memalign(void** memory, std::size_t alignment,
                                                          std::size_t size) {
    if (should_fail(kAligned)) return ENOMEM;
    return real_posix_memalign()(memory, alignment, size);
}

}  // extern "C"

void* operator new(std::size_t size) {
    return allocate_or_throw([&] { return allocate(size); });
}
void* operator new[](std::size_t size) {
    return allocate_or_throw([&] { return allocate(size); });
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(
        [&] { return allocate_aligned(size, static_cast<std::size_t>(alignment)); });
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(
        [&] { return allocate_aligned(size, static_cast<std::size_t>(alignment)); });
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    return allocate_aligned(size, static_cast<std::size_t>(alignment));
}

// Every form of delete frees what malloc or posix_memalign gave.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
