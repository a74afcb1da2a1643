// Unpacking a transformer package into a folder of the encoder's own, and
// removing that folder without allocating.

#include "encoders/transformer/unpacked_package.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bundle/text_files.hpp"
#include "encoders/transformer/package_archive.hpp"
#include "lintara/allocation_failure.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/batching.hpp"

namespace lintara::detail {

namespace {

// A system call that failed with `error` (errno, read before `what` was
// made) while making `what`: out of memory for ENOMEM, else a plain error
// with the system's words.
[[noreturn]] void fail(int error, const std::string& what) { throw_system_error<std::runtime_error>(what, error); }

// Where the model's entries lie below an archive's top folder, and where
// its constants do; the model's are unpacked to the same place below the
// folder, the constants beside them.
constexpr std::string_view kModelFolder = "data/aotinductor/model/";
constexpr std::string_view kConstantsFolder = "data/constants/";

// An entry to unpack: where below the model folder it goes (its parts,
// joined by slashes), and the entry.
struct Selected {
    std::string destination;
    PackageArchive::Entry entry;
    PackageArchive::Extent extent;
};

// (A NUL in the name is shown as \0: a message ends at a NUL.)
[[noreturn]] void not_plain(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    throw std::runtime_error("package entry '" + shown + "' is not a plain relative path");
}

// Where the entry `name` goes below the model folder, or nothing when it is
// not unpacked (`top` is the archive's top folder with its slash).
std::optional<std::string> destination(const std::string& name, std::string_view top) {
    const std::string_view whole = name;
    if (whole.empty() || whole.back() == '/' || !whole.starts_with(top)) return std::nullopt;
    std::string_view rest = whole.substr(top.size());
    const bool constant = rest.starts_with(kConstantsFolder);
    if (!constant && !rest.starts_with(kModelFolder)) return std::nullopt;
    if (whole.find('\0') != std::string_view::npos) not_plain(name);
    rest.remove_prefix(constant ? kConstantsFolder.size() : kModelFolder.size());
    if (constant) rest = rest.substr(rest.rfind('/') + 1);  // npos + 1 == 0
    std::string path;
    std::size_t folders = 0;
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string_view part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") not_plain(name);
        if (!path.empty()) {
            if (++folders > kMaxFolderDepth) {
                // (The name last: it may be tens of kilobytes long.)
                throw std::runtime_error("a package entry lies more than " + std::to_string(kMaxFolderDepth) +
                                         " folders deep in the model folder: '" + name + "'");
            }
            path += '/';
        }
        path.append(part);
    }
    if (path.empty()) not_plain(name);
    return path;
}

// Checks that the folders the destinations of `entries` imply below the
// model folder are at most kMaxFolders.
void check_folder_count(const std::vector<Selected>& entries) {
    std::unordered_set<std::string_view> folders;
    for (const Selected& one : entries) {
        const std::string_view path = one.destination;
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (folders.insert(path.substr(0, slash)).second && folders.size() > kMaxFolders) {
                throw std::runtime_error("package entries would make more than " + std::to_string(kMaxFolders) +
                                         " folders in the model folder");
            }
        }
        interruption_point();
    }
}

// The entries of `archive` to unpack, each taken once (the last of those
// that land on one name), in the archive's order, checked as
// UnpackedPackage's constructor tells. An interruption point comes between
// two entries in each step.
std::vector<Selected> select_entries(const PackageArchive& archive) {
    std::vector<Selected> selected;
    std::optional<std::string> top;
    archive.for_each_entry([&](const PackageArchive::Entry& entry) {
        if (!top) {
            const std::size_t slash = entry.name.find('/');
            top = slash == std::string::npos ? std::string() : entry.name.substr(0, slash + 1);
        }
        if (top->empty()) return;
        if (std::optional<std::string> where = destination(entry.name, *top)) {
            if (selected.size() == kMaxFiles) {
                throw std::runtime_error("package holds more than " + std::to_string(kMaxFiles) +
                                         " entries to unpack in the model folder");
            }
            selected.push_back({std::move(*where), entry, {}});
        }
    });

    // The last entry of each destination.
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        last[selected[i].destination] = i;
        interruption_point();
    }
    std::vector<Selected> unique;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (last.at(selected[i].destination) == i) unique.push_back(std::move(selected[i]));
        interruption_point();
    }
    release_in_steps(last);
    check_folder_count(unique);

    for (Selected& one : unique) {
        one.extent = archive.locate(one.entry);
        interruption_point();
    }
    std::vector<const Selected*> by_place = pointers_to(unique);
    std::sort(by_place.begin(), by_place.end(),
              [](const Selected* a, const Selected* b) { return a->extent.begin < b->extent.begin; });
    for (std::size_t i = 1; i < by_place.size(); ++i) {
        if (by_place[i - 1]->extent.end > by_place[i]->extent.begin) {
            throw std::runtime_error("package entries '" + by_place[i - 1]->entry.name + "' and '" +
                                     by_place[i]->entry.name + "' share their data");
        }
    }

    // What the entries would write, and the bytes of their data that the
    // file stores: each sum saturated. A stored entry writes what the file
    // stores of it, and leaves a hole where the file has one: its holes
    // count on neither side.
    const auto add = [](std::uint64_t& sum, std::uint64_t value) {
        sum = value > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                      : sum + value;
    };
    std::uint64_t total = 0;
    std::uint64_t held = 0;
    for (const Selected& one : unique) {
        const std::uint64_t stored = archive.stored_bytes(one.extent);
        add(total, one.entry.stored() ? stored : one.entry.size);
        add(held, stored);
    }
    if (total / kMaxUnpackedRatio > held) {
        throw std::runtime_error("package entries would unpack to " + std::to_string(total) + " bytes, more than " +
                                 std::to_string(kMaxUnpackedRatio) + " times the " + std::to_string(held) +
                                 " bytes they hold");
    }
    return unique;
}

// A new folder <temporary directory>/aotinductor_XXXXXX, by its absolute
// path.
std::string make_folder() {
    std::filesystem::path directory = std::filesystem::temp_directory_path();
    if (directory.is_relative()) directory = std::filesystem::absolute(directory);
    std::string path = (directory / "aotinductor_XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) {
        const int error = errno;
        fail(error, "cannot make a folder in " + directory.string());
    }
    return path;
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

// The folder at `path` (names joined by slashes; empty: the folder itself)
// below the folder open as `parent`, each folder on the way made if it is
// not there, opened; messages name each by its path below `parent`.
FileDescriptor open_folders(int parent, std::string_view path) {
    FileDescriptor folder(::dup(parent));
    if (folder.get() < 0) {
        const int error = errno;
        fail(error, "cannot open the unpacked package's folder");
    }
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        folder.reset(open_folder(folder.get(), std::string(path.substr(start, end - start)),
                                 std::string(path.substr(0, end))));
        start = end + 1;
    }
    return folder;
}

// Copies `one` from `archive` to its destination below the folder open as
// `model`, making the folders on its way.
void unpack(const PackageArchive& archive, int model, const Selected& one) {
    const std::string& path = one.destination;
    const std::size_t slash = path.rfind('/');
    const bool nested = slash != std::string::npos;
    const FileDescriptor parent = open_folders(model, nested ? std::string_view(path).substr(0, slash) : "");
    const FileDescriptor file(::openat(parent.get(), path.c_str() + (nested ? slash + 1 : 0),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        const int error = errno;
        fail(error, "cannot make " + path);
    }
    archive.extract(one.entry, one.extent, file.get());
}

// Empties the folder open as `root`, depth first, keeping nothing but the
// place of the folder entered in each of the first kRemembered folders on the
// way down: a folder that rmdir finds not empty is entered; one that a pass
// has read to its end, removing all it met, is left through "..", whose
// pass goes on from the place of the folder left (a deeper folder's starts
// over), where rmdir now removes it, or enters it again if it is not empty
// after all. The top folder is empty when a pass from its start meets no
// entry. (Starting a pass over a folder from its start each time one below
// it is left would read past the slots of all its entries removed so far,
// once for each folder in it.)
bool empty_folder(int root) noexcept {
    constexpr std::size_t kRemembered = 64;
    off_t resume[kRemembered];
    alignas(struct dirent64) char entries[4096];
    int fd = ::dup(root);
    if (fd < 0) return false;
    std::size_t depth = 0;
    off_t from = 0;
    bool moved = false;
    for (;;) {
        bool met = false;
        bool entered = false;
        // The pass goes on from the place it left the folder at when it can
        // go there, else starts from the start: in a folder opened anew when
        // this one has been moved to such a place (on some file systems, one
        // moved to the place of its end reads nothing from its start again).
        const bool resuming = from != 0 && ::lseek(fd, from, SEEK_SET) >= 0;
        bool failed = false;
        if (!resuming && moved) {
            const int again = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            if (again < 0) return false;
            fd = again;
        } else if (!resuming) {
            failed = ::lseek(fd, 0, SEEK_SET) < 0;
        }
        moved = resuming;
        // The place of the next entry read.
        off_t place = resuming ? from : 0;
        while (!entered && !failed) {
            const ssize_t got = ::getdents64(fd, entries, sizeof entries);
            if (got <= 0) {
                // (A place gone back to that cannot be read from: the pass
                // from the start that follows reads it.)
                failed = got < 0 && !resuming;
                break;
            }
            for (ssize_t at = 0; at < got && !entered && !failed;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
                at += entry->d_reclen;
                const off_t here = place;
                place = entry->d_off;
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
                    if (depth < kRemembered) resume[depth] = here;
                    ::close(fd);
                    fd = child;
                    moved = false;
                    ++depth;
                    entered = true;
                }
            }
        }
        if (failed) {
            ::close(fd);
            return false;
        }
        if (entered || (depth == 0 && (met || resuming))) {
            from = 0;
            continue;
        }
        // The folder at hand is empty (below the top: as far as this pass
        // tells, which its parent's rmdir checks).
        if (depth == 0) {
            ::close(fd);
            return true;
        }
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (parent < 0) return false;
        fd = parent;
        moved = false;
        --depth;
        from = depth < kRemembered ? resume[depth] : 0;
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
    if (!path.empty() && ::getpid() == maker) remove_folder(path.c_str());
}

UnpackedPackage::UnpackedPackage(const std::filesystem::path& package) {
    // Without blocking: a FIFO opens at once, and is then refused.
    const FileDescriptor file(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        fail(error, "cannot open the package");
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        const int error = errno;
        fail(error, "cannot read the package");
    }
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("the package is not a regular file");
    const PackageArchive archive(file.get(), static_cast<std::uint64_t>(status.st_size));
    std::vector<Selected> entries = select_entries(archive);

    folder_.path = make_folder();
    folder_.maker = ::getpid();
    const FileDescriptor root(::open(folder_.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) {
        const int error = errno;
        fail(error, "cannot open " + folder_.path);
    }
    const FileDescriptor model = open_folders(root.get(), kModelFolder.substr(0, kModelFolder.size() - 1));
    for (const Selected& one : entries) {
        interruption_point();
        unpack(archive, model.get(), one);
        if (one.destination.ends_with(".blob")) {
            weights_blob_ = folder_.path + "/" + std::string(kModelFolder) + one.destination;
        }
    }
    release_in_steps(entries);
}

UnpackedPackage::~UnpackedPackage() = default;

}  // namespace lintara::detail
