// Unpacking a transformer package into a folder of the encoder's own, and
// removing that folder without allocating.

#include "encoders/transformer/unpacked_package.hpp"

#include <caffe2/serialize/inline_container.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bundle/text_files.hpp"
#include "lintara/allocation_failure.hpp"

namespace lintara::detail {

namespace {

// A system call that failed with `error` (errno, read before `what` was
// made) while making `what`: out of memory for ENOMEM, else a plain error
// with the system's words.
[[noreturn]] void fail(int error, const std::string& what) { throw_system_error<std::runtime_error>(what, error); }

std::string make_folder() {
    const std::filesystem::path directory = std::filesystem::temp_directory_path();
    std::string path = (directory / "aotinductor_XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) {
        const int error = errno;
        fail(error, "cannot make a folder in " + directory.string());
    }
    return path;
}

// The parts of an entry's name between slashes; a name that ends with a
// slash is a folder's. Empty when the name is not a plain relative path
// (empty, absolute, with an empty part, "." or "..").
std::vector<std::string_view> name_parts(std::string_view name, bool& folder) {
    folder = !name.empty() && name.back() == '/';
    if (folder) name.remove_suffix(1);
    std::vector<std::string_view> parts;
    if (name.empty()) return parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return {};
        parts.push_back(part);
        if (end == name.size()) return parts;
        start = end + 1;
    }
}

// The folder `name` inside the folder open as `parent`, made if it is not
// there, opened.
int open_folder(int parent, const std::string& name, const std::string& where) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        fail(error, "cannot make " + where);
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        fail(error, "cannot open " + where);
    }
    return fd;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& where) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            fail(error, "cannot write " + where);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Copies the record `name` of the archive, whose parts are `parts`, into
// the folder open as `folder`, making the folders on its way.
void unpack_record(caffe2::serialize::PyTorchStreamReader& archive, int folder, const std::string& name,
                   const std::vector<std::string_view>& parts, bool is_folder) {
    FileDescriptor parent(::dup(folder));
    if (parent.get() < 0) {
        const int error = errno;
        fail(error, "cannot open the unpacked package's folder");
    }
    std::string where;
    const std::size_t folders = is_folder ? parts.size() : parts.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
        if (i > 0) where += '/';
        where.append(parts[i]);
        parent.reset(open_folder(parent.get(), std::string(parts[i]), where));
    }
    if (is_folder) return;
    const FileDescriptor file(::openat(parent.get(), std::string(parts.back()).c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        const int error = errno;
        fail(error, "cannot make " + name);
    }
    const std::size_t size = archive.getRecordSize(name);
    if (size == 0) return;
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<char> chunk(std::min(size, kChunk));
    caffe2::serialize::ChunkRecordIterator chunks = archive.createChunkReaderIter(name, size, chunk.size());
    for (std::size_t copied = 0; copied < size;) {
        const std::size_t read = chunks.next(chunk.data());
        if (read == 0) throw std::runtime_error("package entry '" + name + "' ends early");
        write_all(file.get(), chunk.data(), read, name);
        copied += read;
    }
}

// Empties the folder open as `root`, depth first and with no memory of the
// way down: a folder that rmdir finds not empty is entered; one that has
// been emptied is left through ".." and removed by the next pass over its
// parent. A pass that meets no entry ends a folder.
bool empty_folder(int root) noexcept {
    alignas(struct dirent64) char entries[4096];
    int fd = ::dup(root);
    if (fd < 0) return false;
    std::size_t depth = 0;
    for (;;) {
        bool met = false;
        bool entered = false;
        bool failed = ::lseek(fd, 0, SEEK_SET) < 0;
        while (!entered && !failed) {
            const ssize_t got = ::getdents64(fd, entries, sizeof entries);
            if (got <= 0) {
                failed = got < 0;
                break;
            }
            for (ssize_t at = 0; at < got && !entered && !failed;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
                met = true;
                bool is_folder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat status {};
                    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                        failed = errno != ENOENT;
                        continue;
                    }
                    is_folder = S_ISDIR(status.st_mode);
                }
                if (!is_folder) {
                    failed = ::unlinkat(fd, name, 0) != 0 && errno != ENOENT;
                } else if (::unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                    if (errno != ENOTEMPTY && errno != EEXIST) {
                        failed = true;
                        continue;
                    }
                    const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (child < 0) {
                        failed = true;
                        continue;
                    }
                    ::close(fd);
                    fd = child;
                    ++depth;
                    entered = true;
                }
            }
        }
        if (failed) {
            ::close(fd);
            return false;
        }
        if (entered || met) continue;
        // The folder at hand is empty.
        if (depth == 0) {
            ::close(fd);
            return true;
        }
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (parent < 0) return false;
        fd = parent;
        --depth;
    }
}

}  // namespace

bool remove_folder(const char* path) noexcept {
    const int root = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return errno == ENOENT;
    const bool emptied = empty_folder(root);
    ::close(root);
    return (::rmdir(path) == 0 || errno == ENOENT) && emptied;
}

UnpackedPackage::Folder::~Folder() {
    if (!path.empty()) remove_folder(path.c_str());
}

UnpackedPackage::UnpackedPackage(const std::filesystem::path& package) : folder_(std::string()) {
    caffe2::serialize::PyTorchStreamReader archive(package.string());
    const std::vector<std::string> records = archive.getAllRecords();
    std::vector<std::vector<std::string_view>> parts(records.size());
    std::vector<char> is_folder(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        bool folder = false;
        parts[i] = name_parts(records[i], folder);
        if (parts[i].empty()) {
            throw std::runtime_error("package entry '" + records[i] + "' is not a plain relative path");
        }
        is_folder[i] = folder;
    }
    folder_.path = make_folder();
    const FileDescriptor folder(::open(folder_.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        const int error = errno;
        fail(error, "cannot open " + folder_.path);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        unpack_record(archive, folder.get(), records[i], parts[i], is_folder[i] != 0);
    }
}

UnpackedPackage::~UnpackedPackage() = default;

}  // namespace lintara::detail
