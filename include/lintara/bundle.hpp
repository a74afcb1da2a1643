#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lintara/errors.hpp"
#include "lintara/string_hash.hpp"

namespace lintara {

namespace detail {
struct BundleArtifact;
}

// One tensor of a model bundle as its manifest describes it: the bytes
// [offset, offset + nbytes) of the tensor file, little-endian, row-major.
struct TensorDescriptor {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t nbytes = 0;
    std::string sha256;
};

// An opened model bundle: the checked manifest, the assets text and the
// tensor file (and any artifact files) mapped read-only for the life of the
// object. Tensor bytes are never copied; tensor_data() points into the map.
// Every file the bundle names must be a regular file whose real path lies
// inside the bundle's real directory. Every failure to open is a
// ModelBundleError.
//
// Because the mapping stays, bundle files must be replaced by writing new
// files and renaming them over the old ones, never rewritten in place: a
// mapped file truncated or overwritten under a running process (a `cp` over
// the model, an interrupted copy) kills it with SIGBUS at the next read.
class ModelBundle {
public:
    ModelBundle(std::filesystem::path directory, bool verify_checksums);
    ModelBundle(ModelBundle&& other) noexcept;
    ModelBundle& operator=(ModelBundle&& other) noexcept;
    ModelBundle(const ModelBundle&) = delete;
    ModelBundle& operator=(const ModelBundle&) = delete;
    ~ModelBundle();

    // The absolute bundle directory.
    const std::filesystem::path& path() const;

    const std::string& language() const;
    const std::string& processor() const;
    const std::string& package() const;
    const std::string& tovaro_version() const;
    const std::string& resources_version() const;

    // True only when every digest was checked at opening.
    bool checksums_verified() const;
    std::uint64_t tensor_file_size() const;

    const std::vector<TensorDescriptor>& tensors() const;
    std::vector<std::string> tensor_names() const;
    // The artifact files in manifest order, mapped; checked against their
    // digests when checksums_verified().
    const std::vector<detail::BundleArtifact>& artifacts() const;
    const std::string& assets_json() const;

    const TensorDescriptor& tensor(std::string_view name) const;
    // The first byte of the named tensor inside the read-only mapping; valid
    // while the bundle lives. Null plus 0 when the tensor file is empty.
    const std::byte* tensor_data(std::string_view name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The bundle directory that serves `processor` with `package` under
// model_dir/resources_version/language/index.json. The package "default"
// matches the one entry of the processor, whatever its package. Every failure
// is a ModelBundleError; one of reading or searching the index file (not an
// invalid identifier) names the processor and the absolute index file in its
// LoadingContext (set_loading_model_index), and so does running out of memory
// from the first allocation of making the index file's path on (an
// AllocationFailure; when the path itself could not be made, it names the
// index file as model_dir gives it). An index file
// that cannot be opened fails with "cannot open JSON file: <file>", followed,
// unless nothing is there, by ": " and the system's reason (a link loop, a
// name too long).
std::filesystem::path resolve_model_bundle(const std::filesystem::path& model_dir,
                                           std::string_view resources_version,
                                           std::string_view language,
                                           std::string_view processor,
                                           std::string_view package);

// Refuses (ModelBundleError "invalid <what>: <value>") any identifier that is
// empty, "." or "..", or holds a byte other than an ASCII letter, digit, '-',
// '.' or '_'.
void validate_model_identifier(std::string_view value, std::string_view what);

namespace detail {

// Element size in bytes of one of the fifteen bundle dtype names.
std::size_t dtype_element_size(std::string_view dtype);

// SHA-256 of a byte range as 64 lowercase hexadecimal digits. The range may be
// empty with a null pointer.
std::string sha256_hex(const void* data, std::size_t size);

// A whole file opened and mapped read-only (private). An empty file is open
// but not mapped: data() is null. Unmapped and closed on destruction.
// Failures read "cannot open <kind>: <file>: <the system's reason>" (and
// "cannot stat", "cannot map"), where the kind is "tensor file" or "artifact
// file"; AllocationFailure when the system lacked the memory (a file that
// does not fit in the address space), ModelBundleError otherwise.
class MappedFile {
public:
    // A bundle's tensor file.
    explicit MappedFile(const std::filesystem::path& file);
    // Maps the file open at descriptor fd, which the object takes over (and
    // closes on failure); `file` and `kind` name it in messages.
    MappedFile(int fd, const std::filesystem::path& file, std::string_view kind = "tensor file");
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const std::byte* data() const noexcept { return data_; }
    std::uint64_t size() const noexcept { return size_; }

private:
    void release() noexcept;

    const std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
    int fd_ = -1;
};

// An artifact file of a bundle, kept mapped for the bundle's life.
struct BundleArtifact {
    std::string path;
    std::string sha256;
    std::unique_ptr<MappedFile> file;
};

}  // namespace detail
}  // namespace lintara
