// Opening a model bundle: the manifest checked key by key, the assets text read
// whole, the tensor file and artifact files mapped read-only, and the SHA-256
// digests checked on request.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "bundle/manifest_values.hpp"
#include "bundle/text_files.hpp"
#include "lintara/allocation_failure.hpp"
#include "lintara/bundle.hpp"
#include "lintara/json.hpp"
#include "lintara/utf8.hpp"

namespace lintara {
namespace detail {

// as_string(where) rejects a non-string value before any of the path checks below run.
std::filesystem::path bundle_relative_path(const JsonValue& value, std::string_view where) {
    const std::string& text = value.as_string(where);
    std::filesystem::path path(text);
    if (path.empty() || path.has_root_directory()) {
        throw ModelBundleError("bundle path must be non-empty and relative at " +
                               std::string(where));
    }
    // The check goes component by component, so "a/../b" fails here while a name such as "a..b"
    // passes.
    for (const auto& component : path) {
        if (component == "..") {
            throw ModelBundleError("bundle path may not traverse parents at " + std::string(where));
        }
    }
    // The operating system ends a path at its first NUL byte, so "..\0" would
    // name the parent directory after passing the check above.
    if (text.find('\0') != std::string::npos) {
        throw ModelBundleError("bundle path may not contain a NUL byte at " + std::string(where));
    }
    return path;
}

std::uint64_t require_non_negative(const JsonValue& value, std::string_view where) {
    // A value that is not an integer fails inside as_integer. Only the sign is checked here.
    const std::int64_t number = value.as_integer(where);
    if (number < 0) {
        throw ModelBundleError("expected a non-negative integer at " + std::string(where));
    }
    return static_cast<std::uint64_t>(number);
}

void require_utf8_json(std::string_view text, const std::filesystem::path& file) {
    // invalid_utf8_offset gives npos for valid text. Any other value is the byte offset reported
    // in the message.
    const std::size_t offset = invalid_utf8_offset(text);
    if (offset != std::string_view::npos) {
        throw ModelBundleError("JSON file is not valid UTF-8 at byte " + std::to_string(offset) +
                               ": " + file.string());
    }
}

void throw_directory_error(std::string_view what, const std::filesystem::path& path,
                           const std::error_code& error) {
    std::string message = "cannot open ";
    // For example, "cannot open model bundle: /m/b: " followed by the system's text for the error
    // code.
    message.append(what).append(": ").append(path.string()).append(": ").append(error.message());
    // The system lacked the memory (the kernel, or the C library making the
    // real path): exhausted memory, as everywhere else.
    if (error == std::errc::not_enough_memory) throw AllocationFailure(std::move(message));
    throw ModelBundleError(message);
}

std::filesystem::path absolute_directory(const std::filesystem::path& directory,
                                         std::string_view what) {
    // An empty path is refused before std::filesystem::absolute is asked to resolve it.
    if (directory.empty()) throw ModelBundleError(std::string(what) + " path is empty");
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(directory, error);
    if (error) throw_directory_error(what, directory, error);
    return absolute;
}

std::size_t dtype_element_size(std::string_view dtype) {
    // The element size in bytes for each dtype name, found by a linear search. For example,
    // "bfloat16" gives 2. A name not in the table throws, so every tensor's dtype must be one of
    // these 15.
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 15> kSizes = {{
        {"bool", 1},     {"int8", 1},     {"uint8", 1},    {"int16", 2},     {"uint16", 2},
        {"float16", 2},  {"bfloat16", 2}, {"int32", 4},    {"uint32", 4},    {"float32", 4},
        {"int64", 8},    {"uint64", 8},   {"float64", 8},  {"complex64", 8}, {"complex128", 16},
    }};
    for (const auto& [name, size] : kSizes) {
        if (name == dtype) return size;
    }
    throw ModelBundleError("unsupported tensor dtype: " + std::string(dtype));
}

namespace {

// The system's error `error` while doing `action` ("open", "stat", "map")
// to `file`, a file of the given kind ("tensor file", "artifact file").
// Running out of memory (the mapping does not fit in the address space, the
// kernel has none for its own tables) is exhausted memory like any other,
// told with the same message.
[[noreturn]] void throw_file_error(std::string_view action, std::string_view kind,
                                   const std::filesystem::path& file, int error) {
    // For example, "cannot map artifact file: /b/x.bin". throw_system_error receives this text and
    // the error number.
    std::string what = "cannot ";
    what.append(action).append(" ").append(kind).append(": ").append(file.string());
    throw_system_error<ModelBundleError>(what, error);
}

}  // namespace

// The result of open goes unchecked to the main constructor, even -1, and that constructor reports
// the failure using errno as open left it. The kind in the message is the main constructor's
// default.
MappedFile::MappedFile(const std::filesystem::path& file)
    : MappedFile(::open(file.c_str(), O_RDONLY | O_CLOEXEC), file) {}

// The new object owns the descriptor from here on, so each failure path below calls release before
// throwing.
MappedFile::MappedFile(int fd, const std::filesystem::path& file, std::string_view kind) : fd_(fd) {
    if (fd_ < 0) throw_file_error("open", kind, file, errno);

    struct stat info {};
    // A destructor does not run for a constructor that throws, so release closes the descriptor
    // here by hand. errno is saved first, before release can change it.
    if (::fstat(fd_, &info) != 0 || info.st_size < 0) {
        const int error = errno;
        release();
        throw_file_error("stat", kind, file, error);
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
    // An empty file is not mapped, because mmap refuses a zero length. The descriptor stays open
    // and data_ is left unset.
    if (size_ == 0) return;

    // A read-only private mapping of the whole file, which read_tensors later indexes by offset
    // and length.
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) {
        const int error = errno;
        release();
        throw_file_error("map", kind, file, error);
    }
    data_ = static_cast<const std::byte*>(map);
}

MappedFile::~MappedFile() { release(); }

// Each resource is reset once freed, so a second call, such as the destructor after a constructor
// failure, does nothing.
void MappedFile::release() noexcept {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::byte*>(data_), size_);
        data_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace detail

namespace {

using detail::FileDescriptor;

// True when `path` is `directory` itself or lies below it (both real paths).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& directory) {
    // Compares whole components, not characters. So "/a/bc/x" is not inside "/a/b", because "bc"
    // differs from "b", while "/a/b/x" is inside.
    auto inner = path.begin();
    for (const auto& component : directory) {
        if (component.empty()) continue;  // the trailing "" of "dir/"
        // A path shorter than the directory, such as "/a" against "/a/b", runs out of components
        // and fails.
        if (inner == path.end() || *inner != component) return false;
        ++inner;
    }
    return true;
}

// Opens a file that a bundle names. Its files are outside input: the open
// never blocks (O_NONBLOCK, so a FIFO opens at once instead of waiting for a
// writer), and the file must be a regular file whose real path, with every
// link resolved, lies inside the bundle's real directory. Links that stay in
// the bundle are followed. `where` names the path in the manifest. A failed
// open or stat throws through on_error(opened, errno).
template <typename OnError>
FileDescriptor open_bundle_file(const std::filesystem::path& file,
                                const std::filesystem::path& real_root, std::string_view where,
                                OnError on_error) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // Both callers pass handlers that throw. `opened` tells the handler whether open or the later
    // fstat failed.
    if (fd.get() < 0) on_error(false, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) on_error(true, errno);

    // The descriptor's own path is exactly the file opened, whatever the links
    // pointed to when the name was resolved.
    std::error_code error;
    // Reading the descriptor's own link under /proc gives the real path of the opened file. This
    // avoids resolving the name a second time.
    std::filesystem::path real =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), error);
    // Without /proc the name is resolved again through canonical, which follows every link.
    if (error) real = std::filesystem::canonical(file, error);
    if (error == std::errc::not_enough_memory) {
        throw detail::AllocationFailure("cannot resolve bundle file " + file.string() + ": " +
                                        error.message());
    }
    // A path that cannot be resolved at all is treated like one outside the bundle.
    if (error || !lies_inside(real, real_root)) {
        throw ModelBundleError("bundle file must lie inside the bundle directory at " +
                               std::string(where));
    }
    // The containment check runs first, so a directory, FIFO or device inside the bundle fails
    // here with the regular-file message.
    if (!S_ISREG(info.st_mode)) {
        throw ModelBundleError("bundle file must be a regular file at " + std::string(where));
    }
    return fd;
}

// A JSON file of a bundle read whole as text (the manifest or the assets), of
// at most kMaxJsonFileBytes bytes.
std::string read_bundle_text(const std::filesystem::path& file,
                             const std::filesystem::path& real_root, std::string_view where) {
    // A failed open and a failed stat give different JSON error messages.
    const FileDescriptor fd = open_bundle_file(file, real_root, where, [&](bool opened, int error) {
        if (!opened) detail::throw_json_open_error(file, error);
        detail::throw_json_file_error("cannot read JSON file: ", file, error);
    });
    std::string text;
    // read_whole_file reports one of three outcomes. Only a complete read goes on to the UTF-8
    // check.
    switch (detail::read_whole_file(fd.get(), text)) {
        case detail::WholeFileRead::done:
            detail::require_utf8_json(text, file);
            return text;
        case detail::WholeFileRead::too_large:
            throw ModelBundleError("bundle file is too large at " + std::string(where));
        case detail::WholeFileRead::failed:
            break;
    }
    // A failed read becomes a JsonError, which the manifest parse below and the public constructor
    // turn into a ModelBundleError.
    throw detail::JsonError("cannot read JSON file: " + file.string());
}

// A tensor or artifact file of a bundle (`kind` names which in messages),
// mapped.
std::unique_ptr<detail::MappedFile> map_bundle_file(const std::filesystem::path& file,
                                                    const std::filesystem::path& real_root,
                                                    std::string_view where, std::string_view kind) {
    // The handler chooses "open" or "stat" for the message from `opened`.
    FileDescriptor fd = open_bundle_file(file, real_root, where, [&](bool opened, int error) {
        detail::throw_file_error(opened ? "stat" : "open", kind, file, error);
    });
    // Ownership of the descriptor passes to MappedFile, which from then on closes it in release.
    return std::make_unique<detail::MappedFile>(fd.release(), file, kind);
}

// For example, quoted("misaligned tensor: ", "w") gives "misaligned tensor: 'w'".
std::string quoted(std::string_view what, std::string_view name) {
    std::string message(what);
    message.append("'").append(name).append("'");
    return message;
}

// For example, ("manifest.tensors", 3) gives "manifest.tensors[3]", the prefix of every message
// about that entry.
std::string element_context(std::string_view array, std::size_t index) {
    return std::string(array) + "[" + std::to_string(index) + "]";
}

}  // namespace

struct ModelBundle::Impl {
    std::filesystem::path root;
    std::filesystem::path real_root;  // root with every link resolved
    std::string language;
    std::string processor;
    std::string package;
    std::string tovaro_version;
    std::string resources_version;
    bool checksums_verified = false;
    std::string assets_json;
    std::vector<TensorDescriptor> tensors;
    // Maps a tensor name to its position in `tensors`. The transparent hash and equal_to<> let
    // find take a string_view without building a std::string.
    std::unordered_map<std::string, std::size_t, detail::StringHash, std::equal_to<>> name_index;
    // Pointers from tensor_bytes and tensor_data point into this mapping and stay valid only while
    // the Impl lives.
    std::unique_ptr<detail::MappedFile> tensor_file;
    std::vector<detail::BundleArtifact> artifacts;

    Impl(const std::filesystem::path& directory, bool verify_checksums);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Artifacts go first, in order, then the tensor file.
    ~Impl() {
        for (auto& artifact : artifacts) artifact.file.reset();
        tensor_file.reset();
    }

    void read_artifacts(const detail::JsonValue& list);
    void read_tensors(const detail::JsonValue& list, std::uint64_t alignment);
    void verify(const detail::JsonValue& assets, const detail::JsonValue& tensor_file_entry) const;

    // No bounds check is made here. read_tensors has already ensured offset plus nbytes lies
    // within the tensor file.
    const std::byte* tensor_bytes(const TensorDescriptor& tensor) const {
        return tensor_file->data() + tensor.offset;
    }
};

// root is the absolute form of the argument. Every bundle-relative path is joined to it.
ModelBundle::Impl::Impl(const std::filesystem::path& directory, bool verify_checksums)
    : root(detail::absolute_directory(directory, "model bundle")) {
    // A directory that is absent (or lies under a file) is not a directory;
    // any other failure to reach it (a link loop, a name too long, a denied
    // search) is the system's error.
    std::error_code error;
    // status sets the type to not_found even when it also reports an error, so a missing directory
    // is caught before the error code is looked at.
    const std::filesystem::file_status status = std::filesystem::status(root, error);
    if (status.type() == std::filesystem::file_type::not_found ||
        (!error && !std::filesystem::is_directory(status))) {
        throw ModelBundleError("model bundle is not a directory: " + root.string());
    }
    // canonical runs only if status succeeded. real_root is the resolved directory that
    // lies_inside compares every opened file against.
    if (!error) real_root = std::filesystem::canonical(root, error);
    if (error) detail::throw_directory_error("model bundle", root, error);

    detail::JsonValue manifest;
    try {
        // A parse error or read failure arrives as JsonError and is rethrown as ModelBundleError
        // with the same text.
        manifest = detail::parse_json(
            read_bundle_text(root / "manifest.json", real_root, "manifest.json"));
    } catch (const detail::JsonError& error) {
        throw ModelBundleError(error.what());
    }

    // The identity keys are checked in this order: format, format_version, byte_order. The first
    // mismatch ends loading.
    if (manifest.at("format", "manifest").as_string() != "lintara-model-bundle") {
        throw ModelBundleError("unsupported model bundle format");
    }
    if (manifest.at("format_version", "manifest").as_integer() != 1) {
        throw ModelBundleError("unsupported model bundle version");
    }
    if (manifest.at("byte_order", "manifest").as_string() != "little") {
        throw ModelBundleError("only little-endian bundles are supported");
    }
    language = manifest.at("language", "manifest").as_string();
    processor = manifest.at("processor", "manifest").as_string();
    package = manifest.at("package", "manifest").as_string();
    tovaro_version = manifest.at("tovaro_version", "manifest").as_string();
    resources_version = manifest.at("resources_version", "manifest").as_string();

    const std::uint64_t alignment = detail::require_non_negative(
        manifest.at("tensor_alignment", "manifest"), "manifest.tensor_alignment");
    // x & (x - 1) clears the lowest set bit. For 64, 64 & 63 is 0, so it passes. For 48, 48 & 47
    // is 32, so it is refused.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        throw ModelBundleError("tensor alignment must be a non-zero power of two");
    }

    const detail::JsonValue& assets = manifest.at("assets", "manifest");
    // The path is first checked as relative and free of "..". open_bundle_file then checks the
    // opened file again after links are resolved.
    assets_json = read_bundle_text(
        root / detail::bundle_relative_path(assets.at("path", "manifest.assets"),
                                            "manifest.assets.path"),
        real_root, "manifest.assets.path");

    const detail::JsonValue& tensor_file_entry = manifest.at("tensor_file", "manifest");
    tensor_file = map_bundle_file(
        root / detail::bundle_relative_path(tensor_file_entry.at("path", "manifest.tensor_file"),
                                            "manifest.tensor_file.path"),
        real_root, "manifest.tensor_file.path", "tensor file");
    // The manifest's declared size must equal the size of the mapped file exactly.
    if (detail::require_non_negative(tensor_file_entry.at("size", "manifest.tensor_file"),
                                     "manifest.tensor_file.size") != tensor_file->size()) {
        throw ModelBundleError("tensor file size mismatch");
    }

    // The artifact list is optional. The tensor list is required, and `at` throws if it is
    // missing.
    if (const detail::JsonValue* list = manifest.find("artifacts")) read_artifacts(*list);
    read_tensors(manifest.at("tensors", "manifest"), alignment);

    // Hashing runs only on request. Otherwise checksums_verified stays false while every
    // structural check above has still been applied.
    if (verify_checksums) {
        verify(assets, tensor_file_entry);
        checksums_verified = true;
    }
}

void ModelBundle::Impl::read_artifacts(const detail::JsonValue& list) {
    // Every entry is mapped and its size checked now, but its sha256 is only stored here and
    // compared later in verify.
    const auto& entries = list.as_array("manifest.artifacts");
    artifacts.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const detail::JsonValue& entry = entries[i];
        const std::string context = element_context("manifest.artifacts", i);
        const std::filesystem::path path =
            detail::bundle_relative_path(entry.at("path", context), context + ".path");
        // The file is mapped before its declared size is read, so a missing file fails before a
        // missing size key does.
        auto file = map_bundle_file(root / path, real_root, context + ".path", "artifact file");
        const std::uint64_t size =
            detail::require_non_negative(entry.at("size", context), context + ".size");
        if (size != file->size()) {
            throw ModelBundleError(quoted("artifact file size mismatch: ", path.string()));
        }
        std::string sha256 = entry.at("sha256", context).as_string(context + ".sha256");
        artifacts.push_back({path.string(), std::move(sha256), std::move(file)});
    }
}

void ModelBundle::Impl::read_tensors(const detail::JsonValue& list, std::uint64_t alignment) {
    const auto& entries = list.as_array("manifest.tensors");
    const std::uint64_t file_size = tensor_file->size();
    tensors.reserve(entries.size());
    name_index.reserve(entries.size());
    // The end of the previous tensor. Tensors must appear in ascending, non-overlapping order, and
    // gaps between them are allowed.
    std::uint64_t previous_end = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const detail::JsonValue& entry = entries[i];
        const std::string context = element_context("manifest.tensors", i);
        TensorDescriptor tensor;
        tensor.name = entry.at("name", context).as_string(context);
        tensor.dtype = entry.at("dtype", context).as_string(context);
        tensor.offset =
            detail::require_non_negative(entry.at("offset", context), context + ".offset");
        tensor.nbytes =
            detail::require_non_negative(entry.at("nbytes", context), context + ".nbytes");
        tensor.sha256 = entry.at("sha256", context).as_string(context);
        const std::string shape_context = context + ".shape";
        const auto& dims = entry.at("shape", context).as_array(shape_context);
        tensor.shape.reserve(dims.size());
        for (const detail::JsonValue& dim : dims) {
            const std::int64_t size = dim.as_integer(shape_context);
            if (size < 0) {
                throw ModelBundleError(quoted("negative tensor dimension for ", tensor.name));
            }
            tensor.shape.push_back(size);
        }

        if (tensor.offset % alignment != 0) {
            throw ModelBundleError(quoted("misaligned tensor: ", tensor.name));
        }
        // offset > file_size is tested first, so file_size - offset cannot wrap. For a 100-byte
        // file, offset 96 with nbytes 8 fails because 8 > 4.
        if (tensor.offset < previous_end || tensor.offset > file_size ||
            tensor.nbytes > file_size - tensor.offset) {
            throw ModelBundleError(quoted("invalid tensor range: ", tensor.name));
        }
        // The expected byte count is element size times every dimension. For float32 with shape
        // [3, 4] this is 4 * 3 * 4 = 48. An empty shape gives one element.
        std::uint64_t expected = detail::dtype_element_size(tensor.dtype);
        for (const std::int64_t dim : tensor.shape) {
            const auto d = static_cast<std::uint64_t>(dim);
            // Dividing the maximum by d guards the multiplication. A zero dimension skips the test
            // and makes the product 0.
            if (d != 0 && expected > std::numeric_limits<std::uint64_t>::max() / d) {
                throw ModelBundleError(quoted("tensor size overflow: ", tensor.name));
            }
            expected *= d;
        }
        if (tensor.nbytes != expected) {
            throw ModelBundleError(
                quoted("tensor byte size does not match dtype and shape: ", tensor.name));
        }
        // A duplicate name fails even when its byte range is valid. The first entry's index stays
        // in name_index.
        if (name_index.contains(tensor.name)) {
            throw ModelBundleError(quoted("duplicate tensor name: ", tensor.name));
        }
        name_index.emplace(tensor.name, tensors.size());
        // This cannot overflow, because the range check has already kept offset plus nbytes within
        // the file size.
        previous_end = tensor.offset + tensor.nbytes;
        tensors.push_back(std::move(tensor));
    }
}

// The checks run in this order: assets text, whole tensor file, each tensor's own byte range, then
// each artifact. The first mismatch throws. Digests are compared as exact strings against the
// manifest text.
void ModelBundle::Impl::verify(const detail::JsonValue& assets,
                               const detail::JsonValue& tensor_file_entry) const {
    if (detail::sha256_hex(assets_json.data(), assets_json.size()) !=
        assets.at("sha256", "manifest.assets").as_string()) {
        throw ModelBundleError("assets checksum mismatch");
    }
    if (detail::sha256_hex(tensor_file->data(), tensor_file->size()) !=
        tensor_file_entry.at("sha256", "manifest.tensor_file").as_string()) {
        throw ModelBundleError("tensor file checksum mismatch");
    }
    // Each tensor is hashed over only its own range, independent of the whole-file digest.
    for (const TensorDescriptor& tensor : tensors) {
        if (detail::sha256_hex(tensor_bytes(tensor), tensor.nbytes) != tensor.sha256) {
            throw ModelBundleError(quoted("tensor checksum mismatch: ", tensor.name));
        }
    }
    for (const detail::BundleArtifact& artifact : artifacts) {
        if (detail::sha256_hex(artifact.file->data(), artifact.file->size()) != artifact.sha256) {
            throw ModelBundleError(quoted("artifact checksum mismatch: ", artifact.path));
        }
    }
}

// A JsonError raised outside the manifest read, such as a wrong value type found by at or
// as_string, reaches here and becomes a ModelBundleError.
ModelBundle::ModelBundle(std::filesystem::path directory, bool verify_checksums) {
    try {
        impl_ = std::make_unique<Impl>(directory, verify_checksums);
    } catch (const detail::JsonError& error) {
        throw ModelBundleError(error.what());
    }
}

// Moves transfer the Impl pointer, so the mapped files are never copied or remapped.
ModelBundle::ModelBundle(ModelBundle&& other) noexcept = default;
ModelBundle& ModelBundle::operator=(ModelBundle&& other) noexcept = default;
ModelBundle::~ModelBundle() = default;

// Each accessor returns a reference into the Impl, valid while the bundle lives.
const std::filesystem::path& ModelBundle::path() const { return impl_->root; }
const std::string& ModelBundle::language() const { return impl_->language; }
const std::string& ModelBundle::processor() const { return impl_->processor; }
const std::string& ModelBundle::package() const { return impl_->package; }
const std::string& ModelBundle::tovaro_version() const { return impl_->tovaro_version; }
const std::string& ModelBundle::resources_version() const { return impl_->resources_version; }
bool ModelBundle::checksums_verified() const { return impl_->checksums_verified; }
std::uint64_t ModelBundle::tensor_file_size() const { return impl_->tensor_file->size(); }
const std::vector<TensorDescriptor>& ModelBundle::tensors() const { return impl_->tensors; }
const std::vector<detail::BundleArtifact>& ModelBundle::artifacts() const { return impl_->artifacts; }
const std::string& ModelBundle::assets_json() const { return impl_->assets_json; }

// Returns copies of the names in manifest order.
std::vector<std::string> ModelBundle::tensor_names() const {
    std::vector<std::string> names;
    names.reserve(impl_->tensors.size());
    for (const TensorDescriptor& tensor : impl_->tensors) names.push_back(tensor.name);
    return names;
}

// A name missing from the bundle throws rather than returning a null result.
const TensorDescriptor& ModelBundle::tensor(std::string_view name) const {
    const auto it = impl_->name_index.find(name);
    if (it == impl_->name_index.end()) {
        throw ModelBundleError(quoted("tensor is not present in bundle: ", name));
    }
    return impl_->tensors[it->second];
}

// Points at the tensor's first byte in the mapped file. The tensor's nbytes gives the length that
// may be read.
const std::byte* ModelBundle::tensor_data(std::string_view name) const {
    return impl_->tensor_bytes(tensor(name));
}

}  // namespace lintara
