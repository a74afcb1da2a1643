// Test-only library, preloaded into a Python process (LD_PRELOAD): it
// replaces the global operator new and the C allocation functions (malloc,
// calloc, realloc, reallocarray, and the aligned ones: posix_memalign, where
// ATen's CPU allocator and oneDNN take their buffers, aligned_alloc,
// memalign, valloc, pvalloc), so that a test can make one allocation fail,
// or every allocation from one on, and see what the code above it does.
// Nothing fails until a thread arms it; each thread counts its own
// allocations, so the interpreter's other threads go on undisturbed.
//
// The kinds: operator new (every caller), the aligned C functions (every
// caller), and malloc, calloc, realloc and reallocarray called from the
// libraries a thread chose (the shared object that holds the return
// address: libtorch, PCRE2, ICU, the system loader, libgomp, the module
// itself, ...), so that a library's own failures can be reached without
// failing every allocation of the interpreter around it; and the allocation
// with which the C library records a thread_local object's destructor (on
// a thread's first use of the object), for objects of the libraries a
// thread chose; and the interpreter's own allocators (PyMem_RawMalloc,
// PyMem_Malloc, PyObject_Malloc and their calloc and realloc), wrapped once
// a thread arms that kind.
//
// From Python (tests/python/failing_allocations.py wraps these):
//   failing_allocations_callers(names): the libraries whose malloc-family
//     calls count for this thread from now on: a comma-separated list of
//     parts of their file names ("libpcre2,ld-linux"; "<main>" is the
//     program itself), matched against the objects loaded now; returns how
//     many code segments matched (an object loaded later does not count);
//   failing_allocations_arm(n, kinds, persistent): from now on, on this
//     thread, the allocation numbered n (from 0) of the kinds chosen fails
//     (kinds: 1 operator new, 2 the aligned functions, 4 malloc, calloc,
//     realloc and reallocarray from the chosen libraries, 8 the records of
//     the chosen libraries' thread_local destructors, 16 the interpreter's
//     allocators, which failing_allocations_wrap_python must have wrapped;
//     or a sum); with `persistent` every later one fails too, until
//     disarmed;
//   failing_allocations_disarm(): stops it; returns how many allocations of
//     the chosen kinds this thread made since it was armed;
//   failing_allocations_failed(): how many allocations were failed since
//     the thread was last armed;
//   failing_allocations_wrap_python(): wraps the interpreter's allocators
//     (once; called with the interpreter lock held, from a Python process);
//   failing_allocations_report_deaths(): from now on, std::terminate and
//     the signals that end a process (SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
//     SIGILL) write to standard error what ended it, a line (after a line
//     break) "terminate: <mangled type name of the exception in flight>"
//     or "signal: <number>", and then the stack, one line "frame: <offset
//     in its object, hex> <object path>" per frame from the innermost,
//     before the process ends as it would have (no allocation on the way);
//     the first thread to die reports, another that dies meanwhile waits
//     for the end.
//
// The replacements never allocate, take no lock and touch only static
// thread-local storage (which needs no allocation either), so that the
// system loader, which calls malloc with its own lock held, can call them
// at any time; the real functions are glibc's own (__libc_malloc and the
// others), which need no look-up.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <typeinfo>

// glibc's own allocation functions, which the replacements below call.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* memory);
}

namespace {

constexpr int kOperatorNew = 1;
constexpr int kAligned = 2;
constexpr int kMalloc = 4;
constexpr int kThreadLocalDestructor = 8;
constexpr int kPython = 16;

// The code segments of the chosen libraries: [begin, end) each.
constexpr int kMaxRanges = 64;
struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// All zero means disarmed: the loader may call malloc before a thread's
// static storage holds its initial values.
struct Arming {
    long fail_at = 0;
    long counted = 0;
    long failed = 0;
    int kinds = 0;  // 0: disarmed
    bool persistent = false;
};

// Static TLS: the preloaded library's thread-local state needs no
// allocation of its own.
thread_local Arming arming __attribute__((tls_model("initial-exec")));
thread_local Range callers[kMaxRanges] __attribute__((tls_model("initial-exec")));
thread_local int caller_count __attribute__((tls_model("initial-exec"))) = 0;
// Every segment of the chosen libraries (their data too), and the object
// whose thread_local destructor the C library is recording on this thread.
constexpr int kMaxObjectRanges = 128;
thread_local Range objects[kMaxObjectRanges] __attribute__((tls_model("initial-exec")));
thread_local int object_count __attribute__((tls_model("initial-exec"))) = 0;
thread_local const void* registering __attribute__((tls_model("initial-exec"))) = nullptr;

// The C library's own recorder of thread_local destructors.
using ThreadAtExit = int (*)(void (*)(void*), void*, void*);
ThreadAtExit real_thread_atexit = nullptr;

__attribute__((constructor)) void find_real_thread_atexit() {
    real_thread_atexit = reinterpret_cast<ThreadAtExit>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
}

// Counts an allocation of `kind` and tells whether it is to fail.
bool should_fail(int kind) noexcept {
    Arming& a = arming;
    if ((a.kinds & kind) == 0) return false;
    const long number = a.counted++;
    if (number == a.fail_at || (a.persistent && number > a.fail_at)) {
        ++a.failed;
        return true;
    }
    return false;
}

// Whether a malloc-family call that returns to `caller` counts.
bool chosen_caller(const void* caller) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(caller);
    for (int i = 0; i < caller_count; ++i) {
        if (address >= callers[i].begin && address < callers[i].end) return true;
    }
    return false;
}

// Whether the allocation under way records the destructor of a thread_local
// object of a chosen library, and is to fail.
bool should_fail_registration() noexcept {
    if ((arming.kinds & kThreadLocalDestructor) == 0 || registering == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(registering);
    for (int i = 0; i < object_count; ++i) {
        if (address >= objects[i].begin && address < objects[i].end) {
            return should_fail(kThreadLocalDestructor);
        }
    }
    return false;
}

bool should_fail_from(const void* caller) noexcept {
    return (arming.kinds & kMalloc) != 0 && chosen_caller(caller) && should_fail(kMalloc);
}

// Whether `name` (an object's path) holds one of the comma-separated parts
// of `names`; "<main>" stands for the program, whose name is empty.
bool name_chosen(const char* name, const char* names) noexcept {
    for (const char* part = names; *part != '\0';) {
        const char* comma = std::strchr(part, ',');
        const std::size_t length = comma ? static_cast<std::size_t>(comma - part) : std::strlen(part);
        if (length > 0) {
            if (length == 6 && std::strncmp(part, "<main>", 6) == 0) {
                if (name[0] == '\0') return true;
            } else {
                for (const char* at = name; *at != '\0'; ++at) {
                    if (std::strncmp(at, part, length) == 0) return true;
                }
            }
        }
        if (comma == nullptr) break;
        part = comma + 1;
    }
    return false;
}

int add_object(struct dl_phdr_info* info, std::size_t, void* data) {
    const char* names = static_cast<const char*>(data);
    if (!name_chosen(info->dlpi_name != nullptr ? info->dlpi_name : "", names)) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        if (object_count < kMaxObjectRanges) objects[object_count++] = Range{begin, begin + segment.p_memsz};
        if ((segment.p_flags & PF_X) != 0 && caller_count < kMaxRanges) {
            callers[caller_count++] = Range{begin, begin + segment.p_memsz};
        }
    }
    return 0;
}

void* allocate(std::size_t size) noexcept {
    if (should_fail(kOperatorNew)) return nullptr;
    return __libc_malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::size_t alignment) noexcept {
    if (should_fail(kOperatorNew)) return nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    return __libc_memalign(alignment, size == 0 ? 1 : size);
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

bool is_power_of_two(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// What a C allocation function returns when it fails with `error`.
void* failure(int error) noexcept {
    errno = error;
    return nullptr;
}

// The interpreter's allocator record (PyMemAllocatorEx) and domains, as its
// headers declare them; the library is built without them and finds the
// interpreter's functions in the process when asked to wrap them.
struct PythonAllocator {
    void* context;
    void* (*malloc)(void* context, std::size_t size);
    void* (*calloc)(void* context, std::size_t count, std::size_t size);
    void* (*realloc)(void* context, void* memory, std::size_t size);
    void (*free)(void* context, void* memory);
};
constexpr int kPythonDomains = 3;  // raw, mem, obj
using GetAllocator = void (*)(int domain, PythonAllocator* allocator);
using SetAllocator = void (*)(int domain, PythonAllocator* allocator);

// The interpreter's own allocators, once wrapped (the wrappers' contexts).
PythonAllocator python_allocators[kPythonDomains];
bool python_wrapped = false;

void* python_malloc(void* context, std::size_t size) {
    const auto* real = static_cast<const PythonAllocator*>(context);
    if (should_fail(kPython)) return nullptr;
    return real->malloc(real->context, size);
}

void* python_calloc(void* context, std::size_t count, std::size_t size) {
    const auto* real = static_cast<const PythonAllocator*>(context);
    if (should_fail(kPython)) return nullptr;
    return real->calloc(real->context, count, size);
}

void* python_realloc(void* context, void* memory, std::size_t size) {
    const auto* real = static_cast<const PythonAllocator*>(context);
    if (should_fail(kPython)) return nullptr;
    return real->realloc(real->context, memory, size);
}

void python_free(void* context, void* memory) {
    const auto* real = static_cast<const PythonAllocator*>(context);
    real->free(real->context, memory);
}

// Writes `text` to standard error as it is.
void write_error(const char* text) noexcept {
    const std::size_t length = std::strlen(text);
    for (std::size_t written = 0; written < length;) {
        const ssize_t n = ::write(2, text + written, length - written);
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

// `value` in hexadecimal, into `out` (at least 19 bytes).
void hexadecimal(std::uintptr_t value, char* out) noexcept {
    char digits[17];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % 16];
        value /= 16;
    } while (value != 0);
    *out++ = '0';
    *out++ = 'x';
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
}

// The stack, from the frame that called this one, as "frame:" lines.
void write_stack() noexcept {
    void* frames[64];
    const int count = backtrace(frames, 64);
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        char offset[20] = "?";
        // A return address: the call lies just before it.
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
        if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fbase != nullptr) {
            hexadecimal(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase), offset);
        }
        write_error("frame: ");
        write_error(offset);
        write_error(" ");
        write_error(info.dli_fname != nullptr ? info.dli_fname : "?");
        write_error("\n");
    }
}

constexpr int kDeadlySignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The thread that reports a death. Two threads may die at once (one ends in
// std::terminate while another crashes in an exit handler): the first
// reports, and another waits for the end of the process, so that the
// report is one death's, not two interleaved. The reporting thread itself
// goes on (a signal raised while it reports).
std::atomic<pid_t> reporter{0};

void report_alone() noexcept {
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t none = 0;
    if (reporter.compare_exchange_strong(none, self) || none == self) return;
    for (;;) pause();
}

[[noreturn]] void report_terminate() noexcept {
    report_alone();
    arming.kinds = 0;
    // The abort below reports nothing more.
    signal(SIGABRT, SIG_DFL);
    const std::type_info* type = abi::__cxa_current_exception_type();
    // On a line of its own, whatever was written before it.
    write_error("\nterminate: ");
    write_error(type != nullptr ? type->name() : "(no exception)");
    write_error("\n");
    write_stack();
    std::abort();
}

void report_signal(int number) {
    report_alone();
    arming.kinds = 0;
    char text[20];
    hexadecimal(static_cast<std::uintptr_t>(number), text);
    write_error("\nsignal: ");
    write_error(text);
    write_error("\n");
    write_stack();
    // Ends the process as the signal would have: the handler is the
    // default one again once it returns, and the signal comes again (the
    // faulting instruction runs again; an abort raises it again).
    signal(number, SIG_DFL);
    raise(number);
}

}  // namespace

extern "C" {

#define EXPORTED __attribute__((visibility("default")))

EXPORTED int failing_allocations_callers(const char* names) {
    caller_count = 0;
    object_count = 0;
    dl_iterate_phdr(&add_object, const_cast<char*>(names));
    return caller_count;
}

EXPORTED void failing_allocations_arm(long n, int kinds, int persistent) {
    arming = Arming{n, 0, 0, kinds, persistent != 0};
}

EXPORTED long failing_allocations_disarm() {
    const long counted = arming.counted;
    arming.kinds = 0;
    return counted;
}

EXPORTED long failing_allocations_failed() { return arming.failed; }

EXPORTED int failing_allocations_wrap_python() {
    if (python_wrapped) return 1;
    const auto get = reinterpret_cast<GetAllocator>(dlsym(RTLD_DEFAULT, "PyMem_GetAllocator"));
    const auto set = reinterpret_cast<SetAllocator>(dlsym(RTLD_DEFAULT, "PyMem_SetAllocator"));
    if (get == nullptr || set == nullptr) return 0;
    for (int domain = 0; domain < kPythonDomains; ++domain) {
        get(domain, &python_allocators[domain]);
        PythonAllocator wrapper{&python_allocators[domain], &python_malloc, &python_calloc,
                                &python_realloc, &python_free};
        set(domain, &wrapper);
    }
    python_wrapped = true;
    return 1;
}

EXPORTED void failing_allocations_report_deaths() {
    // backtrace() loads the unwinder on its first call: now, not while it
    // reports.
    void* frame[1];
    backtrace(frame, 1);
    std::set_terminate(&report_terminate);
    for (const int number : kDeadlySignals) {
        struct sigaction action {};
        action.sa_handler = &report_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(number, &action, nullptr);
    }
}

// The C functions. Each is called by its caller directly (never inlined
// here), so its return address lies in the caller's code.
EXPORTED __attribute__((noinline)) void* malloc(std::size_t size) noexcept {
    if (should_fail_from(__builtin_return_address(0))) return failure(ENOMEM);
    return __libc_malloc(size);
}

EXPORTED __attribute__((noinline)) void* calloc(std::size_t count, std::size_t size) noexcept {
    if (should_fail_from(__builtin_return_address(0)) || should_fail_registration()) return failure(ENOMEM);
    return __libc_calloc(count, size);
}

EXPORTED __attribute__((noinline)) void* realloc(void* memory, std::size_t size) noexcept {
    // realloc(p, 0) frees: nothing to fail.
    if ((memory == nullptr || size != 0) && should_fail_from(__builtin_return_address(0))) {
        return failure(ENOMEM);
    }
    return __libc_realloc(memory, size);
}

EXPORTED __attribute__((noinline)) void* reallocarray(void* memory, std::size_t count,
                                                      std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) return failure(ENOMEM);
    if ((memory == nullptr || bytes != 0) && should_fail_from(__builtin_return_address(0))) {
        return failure(ENOMEM);
    }
    return __libc_realloc(memory, bytes);
}

// The C library's recorder of a thread_local object's destructor (which
// allocates its record with calloc), told which object it records for.
EXPORTED int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso_symbol) noexcept {
    const void* outer = registering;
    registering = dso_symbol;
    const int result = real_thread_atexit(destructor, object, dso_symbol);
    registering = outer;
    return result;
}

EXPORTED int posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept {
    if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    if (should_fail(kAligned)) return ENOMEM;
    void* allocated = __libc_memalign(alignment, size);
    if (allocated == nullptr) return ENOMEM;
    *memory = allocated;
    return 0;
}

EXPORTED void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    if (!is_power_of_two(alignment)) return failure(EINVAL);
    if (should_fail(kAligned)) return failure(ENOMEM);
    return __libc_memalign(alignment, size);
}

EXPORTED void* memalign(std::size_t alignment, std::size_t size) noexcept {
    if (should_fail(kAligned)) return failure(ENOMEM);
    return __libc_memalign(alignment, size);
}

EXPORTED void* valloc(std::size_t size) noexcept {
    if (should_fail(kAligned)) return failure(ENOMEM);
    return __libc_valloc(size);
}

EXPORTED void* pvalloc(std::size_t size) noexcept {
    if (should_fail(kAligned)) return failure(ENOMEM);
    return __libc_pvalloc(size);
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

// Every form of delete frees what glibc's malloc or memalign gave.
void operator delete(void* memory) noexcept { __libc_free(memory); }
void operator delete[](void* memory) noexcept { __libc_free(memory); }
void operator delete(void* memory, std::size_t) noexcept { __libc_free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { __libc_free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { __libc_free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { __libc_free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { __libc_free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { __libc_free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { __libc_free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { __libc_free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    __libc_free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    __libc_free(memory);
}
