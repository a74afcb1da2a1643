// Finding an unpacked package's model library, and holding it loaded.

#include "encoders/transformer/package_library.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/text_files.hpp"
#include "lintara/json.hpp"
#include "runtime/out_of_memory.hpp"

namespace lintara::detail {

namespace {

struct Entry {
    std::string name;
    bool folder;
};

// The entries of the folder at `path` ("." and ".." left out) in name order;
// nothing when it cannot be read. Read through readdir, whose failures are
// returned: a directory iterator of the standard library would end the
// process when an allocation of its own failed.
std::vector<Entry> folder_entries(const std::string& path) {
    std::vector<Entry> entries;
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) {
        if (errno == ENOMEM) throw AllocationFailure("cannot read the folder " + path + ": " + std::strerror(ENOMEM));
        return entries;
    }
    struct Closer {
        DIR* folder;
        ~Closer() { ::closedir(folder); }
    } closer{folder};
    while (const struct dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat status {};
            is_folder = ::stat((path + "/" + entry->d_name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        }
        entries.push_back({std::string(name), is_folder});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

bool is_folder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

constexpr std::string_view kModelFolder = "/data/aotinductor/model";

// <root>/data/aotinductor/model, or the same below the one top folder that
// has it.
std::string model_folder(const std::string& root) {
    std::string direct = root + std::string(kModelFolder);
    if (is_folder(direct)) return direct;
    std::vector<std::string> below;
    for (const Entry& entry : folder_entries(root)) {
        if (!entry.folder) continue;
        std::string candidate = root + "/" + entry.name + std::string(kModelFolder);
        if (is_folder(candidate)) below.push_back(std::move(candidate));
    }
    if (below.size() == 1) return below.front();
    throw std::runtime_error("Failed to find a generated so file for model 'model' in the package" +
                             std::string(below.empty() ? "" : " (several top folders hold one)"));
}

// Whether the address space has no room for the library at `path`: the span
// of its loadable segments, which the loader maps in one piece before it
// places the segments inside, cannot be mapped for lack of memory. (The
// loader reports such a mapping as it reports any other that failed,
// without the error number.) False when the file is not an ELF library of
// this platform that can be read.
bool no_room_for_library(const std::string& path) {
    const FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int file = opened.get();
    if (file < 0) return false;
    ElfW(Ehdr) header{};
    if (::pread(file, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(ElfW(Phdr))) {
        return false;
    }
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment{};
        const auto offset = static_cast<off_t>(header.e_phoff + i * sizeof segment);
        if (::pread(file, &segment, sizeof segment, offset) != static_cast<ssize_t>(sizeof segment)) return false;
        if (segment.p_type != PT_LOAD) continue;
        low = std::min<std::uint64_t>(low, segment.p_vaddr);
        high = std::max<std::uint64_t>(high, segment.p_vaddr + segment.p_memsz);
    }
    if (high <= low) return false;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = ((high + page - 1) & ~(page - 1)) - (low & ~(page - 1));
    void* probe = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return errno == ENOMEM;
    ::munmap(probe, span);
    return false;
}

}  // namespace

std::string package_model_library(const std::string& root) {
    const std::string folder = model_folder(root);
    std::vector<std::string> libraries;
    for (const Entry& entry : folder_entries(folder)) {
        if (!entry.folder && entry.name.ends_with(".so")) libraries.push_back(entry.name);
    }
    if (libraries.size() != 1) {
        std::string found;
        for (const std::string& name : libraries) found += (found.empty() ? "" : ", ") + name;
        throw std::runtime_error(libraries.empty()
                                     ? "Failed to find a generated so file for model 'model' in the package"
                                     : "several generated so files for model 'model' in the package: " + found);
    }
    const std::string& name = libraries.front();
    const std::string stem = name.substr(0, name.size() - 3);
    const std::string metadata = folder + "/" + stem + "_metadata.json";
    const JsonValue* key = nullptr;
    JsonValue parsed;
    if (::access(metadata.c_str(), F_OK) == 0) {
        parsed = load_json(metadata);
        key = parsed.find("AOTI_DEVICE_KEY");
    }
    if (key == nullptr || !key->is_string()) throw std::runtime_error("No device information found.");
    if (key->as_string() != "cpu") throw std::runtime_error("Unsupported device key found: " + key->as_string());
    return folder + "/" + name;
}

HeldModelLibrary::HeldModelLibrary(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW)) {
    if (handle_ == nullptr) {
        const char* error = ::dlerror();
        std::string message = "Error in dlopen: " + std::string(error != nullptr ? error : "unknown error");
        if (no_room_for_library(path)) throw AllocationFailure(message + ": " + std::strerror(ENOMEM));
        throw std::runtime_error(message);
    }
}

HeldModelLibrary::~HeldModelLibrary() { ::dlclose(handle_); }

std::optional<std::string> HeldModelLibrary::last_error() const {
    using LastError = int (*)(const char**);
    const auto read = reinterpret_cast<LastError>(::dlsym(handle_, "AOTInductorGetLastError"));
    const char* message = nullptr;
    if (read == nullptr || read(&message) != 0 || message == nullptr) return std::nullopt;
    return std::string(message);
}

}  // namespace lintara::detail
