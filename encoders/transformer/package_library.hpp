#pragma once

// The compiled model library of an unpacked AOTInductor package: where it
// lies, the device it was compiled for, and its own record of its last
// failed call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lintara::detail {

// The model library of the package unpacked at `root`:
// <root>/data/aotinductor/model/<name>.so, or the same below the one top
// folder of an unpacked archive (of several, the one named <name>.wrapper.so,
// as libtorch's package loader takes it), whose metadata
// <name>_metadata.json names the CPU as its device ("AOTI_DEVICE_KEY":
// "cpu"). Throws std::runtime_error when there is no such library (or more
// than one), or when its metadata names no device or another one (the
// words of libtorch's package loader), and JsonError for metadata that is
// not JSON. Passes an interruption point (lintara/interrupt.hpp) after each
// entry of the folders it reads; whatever one throws passes through.
std::string package_model_library(const std::string& root);

// The weights blob of a folder package whose model library is `library`
// (package_model_library): the last file in the library's folder, in the
// order the folder lists them, whose name ends with ".blob", as libtorch's
// package loader takes it (which also looks into the folder's subfolders);
// empty when there is none. Passes an interruption point after each entry of
// the folder.
std::string folder_weights_blob(const std::string& library);

// The first bytes of a weights blob, mapped for reading while this object
// lives.
class MappedWeightsBlob {
public:
    // Maps the first `needed` bytes of the file at `path`, which must be a
    // regular file (opened without blocking) that holds at least as many:
    // else std::runtime_error "the weights blob '<path>' ..." says why
    // (AllocationFailure when the system lacks the memory).
    MappedWeightsBlob(const std::string& path, std::uint64_t needed);
    MappedWeightsBlob(const MappedWeightsBlob&) = delete;
    MappedWeightsBlob& operator=(const MappedWeightsBlob&) = delete;
    ~MappedWeightsBlob();

    // The bytes (valid, and never read, when none are needed).
    const std::uint8_t* data() const { return size_ == 0 ? &none_ : static_cast<const std::uint8_t*>(address_); }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
    std::uint8_t none_ = 0;
};

// The model library loaded and held for as long as this object lives, so
// that its own record of the last call of its C interface that failed on
// this thread (which the runner does not pass on when creating the model
// fails) can be read after libtorch's runner has let it go.
class HeldModelLibrary {
public:
    // Before the system loader opens it, the library must be a regular file
    // (opened without blocking), an ELF shared object for this machine whose
    // program headers lie inside the file, whose loadable segments each have
    // their place in the file inside it, whatever they take of it (the
    // loader would end the process with SIGBUS reading past its end), take
    // no more of the file than of memory, come in ascending order of address
    // without overlapping (the loader fails an assertion or maps one over
    // another), and span no more address space than they fill, up to their
    // alignment, and than an address space holds; else std::runtime_error
    // "the model library '<path>' ..." says which. These checks are of a
    // library cut short or malformed: one built to crash the loader, or to do
    // anything else, is native code that the process runs. Then throws
    // std::runtime_error "Error in dlopen: " and the loader's words, or
    // AllocationFailure (the same words and ": Cannot allocate memory") when
    // the address space has no room for the library's span.
    explicit HeldModelLibrary(const std::string& path);
    HeldModelLibrary(const HeldModelLibrary&) = delete;
    HeldModelLibrary& operator=(const HeldModelLibrary&) = delete;
    ~HeldModelLibrary();

    // The message of the library's last failed call on this thread, if it
    // keeps one.
    std::optional<std::string> last_error() const;

private:
    void* handle_;
};

}  // namespace lintara::detail
