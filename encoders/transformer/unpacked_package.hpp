#pragma once

// A transformer package file unpacked into a folder of the encoder's own,
// which holds the model library that libtorch's runner loads. The folder
// goes with this object: when the encoder goes, and at once when unpacking
// or loading fails, however it fails (libtorch's package loader, which
// unpacks into a folder that only the loaded package knows of, leaves it
// behind when loading fails, and allocates in its destructor to remove it).

#include <filesystem>
#include <string>
#include <utility>

namespace lintara::detail {

class UnpackedPackage {
public:
    // Unpacks every entry of the package archive at `package` (libtorch's
    // archive reader: one top folder, a version record) into a new folder
    // <temporary directory>/aotinductor_XXXXXX that only its owner can read,
    // each entry at its name below the top folder. Throws what the archive
    // reader throws (c10::Error), std::runtime_error for an entry whose name
    // is not a plain relative path or a file or folder that cannot be made,
    // AllocationFailure when the system lacks the memory for that, and
    // std::bad_alloc; nothing is left behind then.
    explicit UnpackedPackage(const std::filesystem::path& package);
    UnpackedPackage(const UnpackedPackage&) = delete;
    UnpackedPackage& operator=(const UnpackedPackage&) = delete;
    ~UnpackedPackage();

    const std::string& folder() const { return folder_.path; }

private:
    // The folder, removed with everything in it when it goes (allocating
    // nothing, so also when memory has run out).
    struct Folder {
        std::string path;
        explicit Folder(std::string made) : path(std::move(made)) {}
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        ~Folder();
    };
    Folder folder_;
};

// Removes the folder at `path` and everything in it, following no symbolic
// link; allocates nothing. False when something could not be removed (what
// could, is).
bool remove_folder(const char* path) noexcept;

}  // namespace lintara::detail
