// Test-only library, preloaded into a Python process (LD_PRELOAD): it wraps
// the C library's file-system calls (opening, reading, writing, mapping,
// listing, making and removing files and folders, looking them up) and the
// system loader's dlopen and dlclose, and notes for each call that counts
// whether the calling thread held the interpreter lock (PyGILState_Check),
// and how long a call made with the lock held took. A call counts when it
// comes from the module's own code (its return address lies in _lintara's
// shared object, which holds the library), when it names a path below a
// folder the test chose (the library's calls through the C++ runtime's
// std::filesystem, libtorch's dlopen of a package's model library), or
// when it is the dlclose of a library such a dlopen opened.
//
// From Python (tests/python/unlocked_loads.py wraps these):
//   lock_held_calls_start(prefix): forgets the calls noted (not the
//     libraries opened) and notes from now on, with `prefix` the folder
//     whose paths count; returns how many code segments of _lintara were
//     found (0: it is not loaded);
//   lock_held_calls_stop(): notes no more;
//   lock_held_calls_count(held): the calls noted with the lock held (1) or
//     without it (0);
//   lock_held_calls_report(out, size): text, one line per kind of call
//     noted ("<call> released <n> held <n> longest_held_ms <ms>") and one
//     per call made with the lock held (the first 64: "held <call> <ms>
//     <path or ->"), in `out`; returns its length.
//
// The wrappers take no lock and, once each has found its real function
// (dlsym(RTLD_NEXT) at its first call), allocate nothing. dlopen is passed on by a sibling call
// where the file's name has no slash (the system loader searches the
// folders of the caller it finds from its return address).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

enum Kind {
    kOpen, kOpenat, kClose, kRead, kPread, kWrite, kPwrite, kLseek, kStat, kFstat, kFstatat, kStatx,
    kAccess, kMkdir, kMkdtemp, kRmdir, kUnlink, kUnlinkat, kRename, kReadlink, kRealpath, kOpendir,
    kReaddir, kClosedir, kGetdents, kMmap, kMunmap, kMadvise, kTruncate, kFallocate, kSync,
    kCopyFileRange, kDlopen, kDlclose, kKinds
};

const char* const kNames[kKinds] = {
    "open", "openat", "close", "read", "pread", "write", "pwrite", "lseek", "stat", "fstat", "fstatat",
    "statx", "access", "mkdir", "mkdtemp", "rmdir", "unlink", "unlinkat", "rename", "readlink",
    "realpath", "opendir", "readdir", "closedir", "getdents64", "mmap", "munmap", "madvise",
    "ftruncate", "fallocate", "fsync", "copy_file_range", "dlopen", "dlclose"};

struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

constexpr int kMaxRanges = 16;
constexpr int kMaxHeld = 64;
constexpr int kMaxHandles = 64;
constexpr std::size_t kPathBytes = 160;

struct Held {
    int kind;
    long nanoseconds;
    char path[kPathBytes];
};

std::atomic<bool> enabled{false};
int (*gil_check)() = nullptr;
Range module_ranges[kMaxRanges];
int module_range_count = 0;
char prefix[512];
std::size_t prefix_length = 0;

std::atomic<long> released_calls[kKinds];
std::atomic<long> held_calls[kKinds];
std::atomic<long> longest_held[kKinds];
Held held[kMaxHeld];
std::atomic<int> held_count{0};
std::atomic<void*> handles[kMaxHandles];

// The C library's function of that name: its default version, or the
// version given (the old stat functions have no default version left, and
// libraries built for older C libraries still call them).
template <class Function>
Function next(const char* name, const char* version = nullptr) {
    return reinterpret_cast<Function>(version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name));
}

long now_ns() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec * 1'000'000'000L + time.tv_nsec;
}

bool in_module(const void* caller) {
    const auto address = reinterpret_cast<std::uintptr_t>(caller);
    for (int i = 0; i < module_range_count; ++i) {
        if (address >= module_ranges[i].begin && address < module_ranges[i].end) return true;
    }
    return false;
}

bool under_prefix(const char* path) {
    return path != nullptr && prefix_length > 0 && std::strncmp(path, prefix, prefix_length) == 0;
}

bool noted_handle(void* handle) {
    for (auto& slot : handles) {
        if (handle != nullptr && slot.load() == handle) return true;
    }
    return false;
}

void note_handle(void* handle) {
    if (noted_handle(handle)) return;
    for (auto& slot : handles) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, handle)) return;
    }
}

// One call, from its start to its end (the object's life): noted when it
// counts.
class Watch {
public:
    Watch(Kind kind, const char* path, const void* caller, bool counts = false) : kind_(kind), path_(path) {
        if (!enabled.load(std::memory_order_relaxed)) return;
        counts_ = counts || in_module(caller) || under_prefix(path);
        if (!counts_) return;
        held_ = gil_check != nullptr && gil_check() != 0;
        start_ = now_ns();
    }
    ~Watch() {
        if (!counts_) return;
        const int saved = errno;
        if (!held_) {
            released_calls[kind_].fetch_add(1);
        } else {
            const long took = now_ns() - start_;
            held_calls[kind_].fetch_add(1);
            long longest = longest_held[kind_].load();
            while (took > longest && !longest_held[kind_].compare_exchange_weak(longest, took)) {
            }
            const int slot = held_count.fetch_add(1);
            if (slot < kMaxHeld) {
                held[slot].kind = kind_;
                held[slot].nanoseconds = took;
                std::snprintf(held[slot].path, kPathBytes, "%s", path_ != nullptr ? path_ : "-");
            }
        }
        errno = saved;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    Kind kind_;
    const char* path_;
    bool counts_ = false;
    bool held_ = false;
    long start_ = 0;
};

int add_module_ranges(dl_phdr_info* info, std::size_t, void*) {
    const char* name = info->dlpi_name;
    const char* slash = name != nullptr ? std::strrchr(name, '/') : nullptr;
    if (slash == nullptr || std::strncmp(slash + 1, "_lintara.", 9) != 0) return 0;
    for (int i = 0; i < info->dlpi_phnum && module_range_count < kMaxRanges; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
        const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        module_ranges[module_range_count++] = {begin, begin + header.p_memsz};
    }
    return 0;
}

mode_t mode_of(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

extern "C" {

int lock_held_calls_start(const char* folder) {
    enabled.store(false);
    gil_check = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
    module_range_count = 0;
    dl_iterate_phdr(&add_module_ranges, nullptr);
    std::snprintf(prefix, sizeof prefix, "%s", folder);
    prefix_length = std::strlen(prefix);
    for (int kind = 0; kind < kKinds; ++kind) {
        released_calls[kind].store(0);
        held_calls[kind].store(0);
        longest_held[kind].store(0);
    }
    held_count.store(0);
    enabled.store(gil_check != nullptr && module_range_count > 0);
    return gil_check != nullptr ? module_range_count : 0;
}

void lock_held_calls_stop() { enabled.store(false); }

long lock_held_calls_count(int with_lock) {
    long total = 0;
    for (int kind = 0; kind < kKinds; ++kind) total += (with_lock != 0 ? held_calls : released_calls)[kind].load();
    return total;
}

int lock_held_calls_report(char* out, int size) {
    int length = 0;
    const auto add = [&](const char* format, auto... values) {
        if (length < size) length += std::snprintf(out + length, static_cast<std::size_t>(size - length), format, values...);
    };
    for (int kind = 0; kind < kKinds; ++kind) {
        const long without = released_calls[kind].load();
        const long with = held_calls[kind].load();
        if (without + with == 0) continue;
        add("%s released %ld held %ld longest_held_ms %.3f\n", kNames[kind], without, with,
            static_cast<double>(longest_held[kind].load()) / 1e6);
    }
    const int count = held_count.load() < kMaxHeld ? held_count.load() : kMaxHeld;
    for (int i = 0; i < count; ++i) {
        add("held %s %.3f %s\n", kNames[held[i].kind], static_cast<double>(held[i].nanoseconds) / 1e6, held[i].path);
    }
    return length < size ? length : size - 1;
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    const Watch watch(kOpen, path, __builtin_return_address(0));
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    const Watch watch(kOpen, path, __builtin_return_address(0));
    return real(path, flags, mode);
}

int __open_2(const char* path, int flags) {
    static const auto real = next<int (*)(const char*, int)>("__open_2");
    const Watch watch(kOpen, path, __builtin_return_address(0));
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    static const auto real = next<int (*)(const char*, int)>("__open64_2");
    const Watch watch(kOpen, path, __builtin_return_address(0));
    return real(path, flags);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    const Watch watch(kOpenat, path, __builtin_return_address(0));
    return real(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    const Watch watch(kOpenat, path, __builtin_return_address(0));
    return real(folder, path, flags, mode);
}

int __openat_2(int folder, const char* path, int flags) {
    static const auto real = next<int (*)(int, const char*, int)>("__openat_2");
    const Watch watch(kOpenat, path, __builtin_return_address(0));
    return real(folder, path, flags);
}

int __openat64_2(int folder, const char* path, int flags) {
    static const auto real = next<int (*)(int, const char*, int)>("__openat64_2");
    const Watch watch(kOpenat, path, __builtin_return_address(0));
    return real(folder, path, flags);
}

// The calls of one signature each: WRAP(kind, result, name, (parameters),
// (arguments), the path or nullptr); OLD for the functions of the C
// library's first version that later ones replaced.
#define WRAP_VERSION(kind, result, name, parameters, arguments, path, version) \
    result name parameters {                                                   \
        static const auto real = next<result(*) parameters>(#name, version);   \
        const Watch watch(kind, path, __builtin_return_address(0));            \
        return real arguments;                                                 \
    }
#define WRAP(kind, result, name, parameters, arguments, path) \
    WRAP_VERSION(kind, result, name, parameters, arguments, path, nullptr)
#define OLD(kind, result, name, parameters, arguments, path) \
    WRAP_VERSION(kind, result, name, parameters, arguments, path, "GLIBC_2.2.5")

WRAP(kClose, int, close, (int fd), (fd), nullptr)
WRAP(kRead, ssize_t, read, (int fd, void* data, size_t size), (fd, data, size), nullptr)
WRAP(kRead, ssize_t, __read_chk, (int fd, void* data, size_t size, size_t room), (fd, data, size, room), nullptr)
WRAP(kPread, ssize_t, pread, (int fd, void* data, size_t size, off_t at), (fd, data, size, at), nullptr)
WRAP(kPread, ssize_t, pread64, (int fd, void* data, size_t size, off64_t at), (fd, data, size, at), nullptr)
WRAP(kPread, ssize_t, __pread64_chk, (int fd, void* data, size_t size, off64_t at, size_t room),
     (fd, data, size, at, room), nullptr)
WRAP(kWrite, ssize_t, write, (int fd, const void* data, size_t size), (fd, data, size), nullptr)
WRAP(kPwrite, ssize_t, pwrite, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at), nullptr)
WRAP(kPwrite, ssize_t, pwrite64, (int fd, const void* data, size_t size, off64_t at), (fd, data, size, at),
     nullptr)
WRAP(kLseek, off_t, lseek, (int fd, off_t at, int whence), (fd, at, whence), nullptr)
WRAP(kLseek, off64_t, lseek64, (int fd, off64_t at, int whence), (fd, at, whence), nullptr)
WRAP(kStat, int, stat, (const char* path, struct stat* status), (path, status), path)
WRAP(kStat, int, stat64, (const char* path, struct stat64* status), (path, status), path)
WRAP(kStat, int, lstat, (const char* path, struct stat* status), (path, status), path)
WRAP(kStat, int, lstat64, (const char* path, struct stat64* status), (path, status), path)
OLD(kStat, int, __xstat, (int version, const char* path, struct stat* status), (version, path, status), path)
OLD(kStat, int, __xstat64, (int version, const char* path, struct stat64* status), (version, path, status),
     path)
OLD(kStat, int, __lxstat, (int version, const char* path, struct stat* status), (version, path, status), path)
OLD(kStat, int, __lxstat64, (int version, const char* path, struct stat64* status), (version, path, status),
     path)
WRAP(kFstat, int, fstat, (int fd, struct stat* status), (fd, status), nullptr)
WRAP(kFstat, int, fstat64, (int fd, struct stat64* status), (fd, status), nullptr)
OLD(kFstat, int, __fxstat, (int version, int fd, struct stat* status), (version, fd, status), nullptr)
OLD(kFstat, int, __fxstat64, (int version, int fd, struct stat64* status), (version, fd, status), nullptr)
WRAP(kFstatat, int, fstatat, (int folder, const char* path, struct stat* status, int flags),
     (folder, path, status, flags), path)
WRAP(kFstatat, int, fstatat64, (int folder, const char* path, struct stat64* status, int flags),
     (folder, path, status, flags), path)
OLD(kFstatat, int, __fxstatat, (int version, int folder, const char* path, struct stat* status, int flags),
     (version, folder, path, status, flags), path)
OLD(kFstatat, int, __fxstatat64, (int version, int folder, const char* path, struct stat64* status, int flags),
     (version, folder, path, status, flags), path)
WRAP(kStatx, int, statx, (int folder, const char* path, int flags, unsigned int mask, struct statx* status),
     (folder, path, flags, mask, status), path)
WRAP(kAccess, int, access, (const char* path, int mode), (path, mode), path)
WRAP(kAccess, int, faccessat, (int folder, const char* path, int mode, int flags), (folder, path, mode, flags), path)
WRAP(kMkdir, int, mkdir, (const char* path, mode_t mode), (path, mode), path)
WRAP(kMkdir, int, mkdirat, (int folder, const char* path, mode_t mode), (folder, path, mode), path)
WRAP(kMkdtemp, char*, mkdtemp, (char* pattern), (pattern), pattern)
WRAP(kRmdir, int, rmdir, (const char* path), (path), path)
WRAP(kUnlink, int, unlink, (const char* path), (path), path)
WRAP(kUnlinkat, int, unlinkat, (int folder, const char* path, int flags), (folder, path, flags), path)
WRAP(kRename, int, rename, (const char* from, const char* to), (from, to), from)
WRAP(kRename, int, renameat, (int from_folder, const char* from, int to_folder, const char* to),
     (from_folder, from, to_folder, to), from)
WRAP(kReadlink, ssize_t, readlink, (const char* path, char* out, size_t size), (path, out, size), path)
WRAP(kReadlink, ssize_t, readlinkat, (int folder, const char* path, char* out, size_t size),
     (folder, path, out, size), path)
WRAP(kRealpath, char*, realpath, (const char* path, char* out), (path, out), path)
WRAP(kOpendir, DIR*, opendir, (const char* path), (path), path)
WRAP(kOpendir, DIR*, fdopendir, (int fd), (fd), nullptr)
WRAP(kReaddir, struct dirent*, readdir, (DIR * folder), (folder), nullptr)
WRAP(kReaddir, struct dirent64*, readdir64, (DIR * folder), (folder), nullptr)
WRAP(kClosedir, int, closedir, (DIR * folder), (folder), nullptr)
WRAP(kGetdents, ssize_t, getdents64, (int fd, void* out, size_t size), (fd, out, size), nullptr)
WRAP(kMmap, void*, mmap, (void* at, size_t size, int protection, int flags, int fd, off_t offset),
     (at, size, protection, flags, fd, offset), nullptr)
WRAP(kMmap, void*, mmap64, (void* at, size_t size, int protection, int flags, int fd, off64_t offset),
     (at, size, protection, flags, fd, offset), nullptr)
WRAP(kMunmap, int, munmap, (void* at, size_t size), (at, size), nullptr)
WRAP(kMadvise, int, madvise, (void* at, size_t size, int advice), (at, size, advice), nullptr)
WRAP(kTruncate, int, ftruncate, (int fd, off_t size), (fd, size), nullptr)
WRAP(kTruncate, int, ftruncate64, (int fd, off64_t size), (fd, size), nullptr)
WRAP(kFallocate, int, fallocate, (int fd, int mode, off_t at, off_t size), (fd, mode, at, size), nullptr)
WRAP(kFallocate, int, fallocate64, (int fd, int mode, off64_t at, off64_t size), (fd, mode, at, size), nullptr)
WRAP(kSync, int, fsync, (int fd), (fd), nullptr)
WRAP(kSync, int, fdatasync, (int fd), (fd), nullptr)
WRAP(kCopyFileRange, ssize_t, copy_file_range,
     (int from, off64_t* from_at, int to, off64_t* to_at, size_t size, unsigned int flags),
     (from, from_at, to, to_at, size, flags), nullptr)

#undef OLD
#undef WRAP
#undef WRAP_VERSION

void* dlopen(const char* file, int mode) {
    static const auto real = next<void* (*)(const char*, int)>("dlopen");
    if (file == nullptr || std::strchr(file, '/') == nullptr || std::strchr(file, '$') != nullptr) {
        return real(file, mode);
    }
    void* handle = nullptr;
    {
        const Watch watch(kDlopen, file, __builtin_return_address(0));
        handle = real(file, mode);
    }
    if (handle != nullptr && enabled.load() && under_prefix(file)) note_handle(handle);
    return handle;
}

int dlclose(void* handle) {
    static const auto real = next<int (*)(void*)>("dlclose");
    const Watch watch(kDlclose, nullptr, __builtin_return_address(0), noted_handle(handle));
    return real(handle);
}

}  // extern "C"
