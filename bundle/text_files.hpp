#pragma once

// Reading the JSON texts of a model directory (its index, a bundle's manifest
// and assets) whole. They are outside input: a file is read only when it is a
// regular file, opened without blocking, and never beyond a bound.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace lintara::detail {

// The most bytes such a text may hold. The texts of converted models are tens
// of megabytes at most; the bound keeps a sparse or growing file from
// exhausting memory.
inline constexpr std::uint64_t kMaxJsonFileBytes = std::uint64_t{1} << 30;

// An open file descriptor, closed with the object unless released.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held and holds `fd` instead.
    void reset(int fd) noexcept;

private:
    int fd_;
};

// A JSON file that could not be opened or read, the system's error `error`
// (an errno value): JsonError "<what><path>", or AllocationFailure with the
// system's words after it when the system lacked the memory (ENOMEM).
[[noreturn]] void throw_json_file_error(const char* what, const std::filesystem::path& path, int error);

// Reads `count` bytes at `offset` of the file open on `fd` into `into`,
// again after a read that a signal interrupted: 0 once all are read,
// kFileEndedEarly when the file ends before them, else the system's error
// number.
inline constexpr int kFileEndedEarly = -1;
int read_exactly_at(int fd, std::uint64_t offset, void* into, std::size_t count) noexcept;

enum class WholeFileRead { done, too_large, failed };

// Reads the rest of the regular file open on `fd` into `text`: too_large as
// soon as the file is known to hold more than kMaxJsonFileBytes bytes (by its
// size, or by the bytes read when it grows), failed when a read fails.
WholeFileRead read_whole_file(int fd, std::string& text);

// Throws the failure `error` (an errno value) of opening the JSON file
// `file`: JsonError "cannot open JSON file: <file>" when the file is not
// there (nothing at that name, or a file where a directory should be on the
// way); otherwise the same words followed by ": " and the system's reason
// (a link loop, a name too long, a denied search), AllocationFailure when the
// system lacked the memory.
[[noreturn]] void throw_json_open_error(const std::filesystem::path& file, int error);

}  // namespace lintara::detail
