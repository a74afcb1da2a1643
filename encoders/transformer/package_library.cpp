// Finding an unpacked package's model library, and holding it loaded.

#include "encoders/transformer/package_library.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <elf.h>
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
#include "lintara/allocation_failure.hpp"
#include "lintara/interrupt.hpp"

namespace lintara::detail {

namespace {

bool is_folder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The names of the entries of the folder at `path` ("." and ".." left out)
// that keep(name, is_folder) takes, in the order the folder lists them;
// nothing when the folder cannot be read. An interruption point comes after each entry. Read
// through readdir, whose failures are returned: a directory iterator of the
// standard library would end the process when an allocation of its own
// failed.
template <class Keep>
std::vector<std::string> folder_entries(const std::string& path, const Keep& keep) {
    std::vector<std::string> entries;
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
        const bool a_folder = entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK
                                  ? is_folder(path + "/" + entry->d_name)
                                  : entry->d_type == DT_DIR;
        if (keep(name, a_folder)) entries.emplace_back(name);
        interruption_point();
    }
    return entries;
}

constexpr std::string_view kModelFolder = "/data/aotinductor/model";

// <root>/data/aotinductor/model, or the same below the one top folder that
// has it.
std::string model_folder(const std::string& root) {
    std::string direct = root + std::string(kModelFolder);
    if (is_folder(direct)) return direct;
    const std::vector<std::string> below = folder_entries(root, [&](std::string_view name, bool folder) {
        return folder && is_folder(root + "/" + std::string(name) + std::string(kModelFolder));
    });
    if (below.size() == 1) return root + "/" + below.front() + std::string(kModelFolder);
    throw std::runtime_error("Failed to find a generated so file for model 'model' in the package" +
                             std::string(below.empty() ? "" : " (several top folders hold one)"));
}

// This build's machine, as ELF names it.
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "the model library's machine is known for x86-64 and AArch64 builds"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

// The address space of a process of this platform: 128 TiB below the
// canonical hole (x86-64 with four-level paging, AArch64 with 48-bit
// addresses). A library whose segments span more is malformed.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 47;

// How far past its end a loadable segment may leave the next one: each is
// placed at its alignment, the coarsest of which toolchains use is 2 MiB
// (x86-64's large pages). A library whose segments lie farther apart claims
// address space that it does not fill.
constexpr std::uint64_t kSegmentGap = std::uint64_t{1} << 21;

// The regular file at `path`, opened for reading without blocking (a FIFO
// opens at once, and is then refused), and its size. `what` names it in the
// errors ("the model library '<path>'").
struct RegularFile {
    FileDescriptor file;
    std::uint64_t size = 0;

    RegularFile(const std::string& path, const std::string& what)
        : file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
        if (file.get() < 0) {
            const int error = errno;
            throw_system_error<std::runtime_error>("cannot open " + what, error);
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) {
            const int error = errno;
            throw_system_error<std::runtime_error>("cannot read " + what, error);
        }
        if (!S_ISREG(status.st_mode)) throw std::runtime_error(what + " is not a regular file");
        size = static_cast<std::uint64_t>(status.st_size);
    }
};

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw std::runtime_error("the model library '" + path + "' " + why);
}

// Checks that the file at `path` is a shared object for this machine that
// the system loader can map without reading past its end (which would end
// the process with SIGBUS), and returns the span of address space that its
// loadable segments take, as the loader maps it in one piece first.
std::uint64_t checked_library_span(const std::string& path) {
    const RegularFile opened(path, "the model library '" + path + "'");
    const FileDescriptor& file = opened.file;
    const std::uint64_t size = opened.size;
    const auto read_at = [&](std::uint64_t offset, void* into, std::size_t count) {
        const int error = read_exactly_at(file.get(), offset, into, count);
        if (error == kFileEndedEarly) refuse(path, "is cut short");
        if (error != 0) throw_system_error<std::runtime_error>("cannot read the model library '" + path + "'", error);
    };

    Elf64_Ehdr header{};
    if (size < sizeof header) refuse(path, "is not an ELF shared object");
    read_at(0, &header, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) refuse(path, "is not an ELF shared object");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != kByteOrder ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_type != ET_DYN || header.e_machine != kMachine) {
        refuse(path, "is not a shared object for this machine");
    }
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum == PN_XNUM ||
        header.e_phoff > size || std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > size - header.e_phoff) {
        refuse(path, "is malformed: its program headers lie outside it");
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    read_at(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr));

    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    std::uint64_t filled = 0;
    bool loads = false;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type != PT_LOAD) continue;
        // The segment's place in the file, whatever it takes of it: the
        // loader maps the page at its offset, and clears the rest of the page
        // where its bytes in the file end, for a segment with none too.
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            refuse(path, "is cut short: a loadable segment reaches past its end");
        }
        if (segment.p_vaddr > kAddressSpace || segment.p_memsz > kAddressSpace - segment.p_vaddr) {
            refuse(path, "is malformed: its loadable segments span more than an address space holds");
        }
        if (segment.p_filesz > segment.p_memsz) {
            refuse(path, "is malformed: a loadable segment takes more of the file than of memory");
        }
        // In ascending order of address, apart: the loader takes the first
        // and the last for the ends of its span, and maps each over it.
        if (loads && segment.p_vaddr < high) {
            refuse(path, "is malformed: its loadable segments are out of address order or overlap");
        }
        loads = true;
        low = std::min<std::uint64_t>(low, segment.p_vaddr & ~(page - 1));
        high = segment.p_vaddr + segment.p_memsz;
        filled += segment.p_memsz + kSegmentGap;
    }
    if (!loads) refuse(path, "is malformed: it has no loadable segment");
    const std::uint64_t span = ((high + page - 1) & ~(page - 1)) - low;
    if (span > filled) {
        refuse(path, "is malformed: its loadable segments span " + std::to_string(span) +
                         " bytes, far more than they fill");
    }
    return span;
}

// Whether the address space has no room for `span` bytes, which a library
// whose loading failed needs: the loader's first mapping, of the library's
// whole span, tried again. (The loader keeps no error number of a mapping
// that failed, and leaves errno as it was before the call.)
bool no_room_for(std::uint64_t span) {
    void* probe = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return errno == ENOMEM;
    ::munmap(probe, span);
    return false;
}

}  // namespace

std::string package_model_library(const std::string& root) {
    const std::string folder = model_folder(root);
    // The model's wrapper library when the package names one so, as
    // libtorch's loader takes it; else its one library.
    std::vector<std::string> libraries =
        folder_entries(folder, [](std::string_view name, bool a_folder) { return !a_folder && name.ends_with(".so"); });
    std::sort(libraries.begin(), libraries.end());
    std::vector<std::string> wrappers;
    for (const std::string& name : libraries) {
        if (name.ends_with(".wrapper.so")) wrappers.push_back(name);
    }
    if (!wrappers.empty()) libraries = std::move(wrappers);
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

std::string folder_weights_blob(const std::string& library) {
    const std::string folder = library.substr(0, library.rfind('/'));
    const std::vector<std::string> blobs =
        folder_entries(folder, [](std::string_view name, bool a_folder) { return !a_folder && name.ends_with(".blob"); });
    return blobs.empty() ? std::string() : folder + "/" + blobs.back();
}

MappedWeightsBlob::MappedWeightsBlob(const std::string& path, std::uint64_t needed) {
    const RegularFile opened(path, "the weights blob '" + path + "'");
    const FileDescriptor& file = opened.file;
    const std::uint64_t size = opened.size;
    if (size < needed) {
        throw std::runtime_error("the weights blob '" + path + "' holds " + std::to_string(size) +
                                 " bytes, fewer than the " + std::to_string(needed) +
                                 " bytes that the model library's constants take");
    }
    if (needed == 0) return;
    void* address = ::mmap(nullptr, static_cast<std::size_t>(needed), PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (address == MAP_FAILED) {
        const int error = errno;
        throw_system_error<std::runtime_error>("cannot map the weights blob '" + path + "'", error);
    }
    address_ = address;
    size_ = static_cast<std::size_t>(needed);
}

MappedWeightsBlob::~MappedWeightsBlob() {
    if (size_ != 0) ::munmap(address_, size_);
}

HeldModelLibrary::HeldModelLibrary(const std::string& path) : handle_(nullptr) {
    const std::uint64_t span = checked_library_span(path);
    handle_ = ::dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
    if (handle_ == nullptr) {
        const char* error = ::dlerror();
        std::string message = "Error in dlopen: " + std::string(error != nullptr ? error : "unknown error");
        if (no_room_for(span)) throw AllocationFailure(message + ": " + std::strerror(ENOMEM));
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
