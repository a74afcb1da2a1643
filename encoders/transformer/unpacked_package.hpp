#pragma once

// A transformer package file unpacked into a folder of the encoder's own,
// which holds the model library that libtorch's runner loads. The folder
// goes with this object: when the encoder goes, and at once when unpacking
// or loading fails, however it fails (libtorch's package loader, which
// unpacks into a folder that only the loaded package knows of, leaves it
// behind when loading fails, and allocates in its destructor to remove it).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace lintara::detail {

// The most bytes the entries unpacked from a package may hold, per byte of
// the package file. A package as torch writes it stores its entries, which
// then hold less than the file; deflated, a model library or its sources
// shrink to a third or so, text to a tenth at the most. Entries that would
// write more than this many times the file hold what no model needs (a run
// of zeros deflated a thousandfold, many entries over one stretch of data),
// and the package is refused before anything is written.
inline constexpr std::uint64_t kMaxUnpackedRatio = 32;

class UnpackedPackage {
public:
    // Unpacks what the model needs of the package archive at `package` into
    // a new folder <temporary directory>/aotinductor_XXXXXX that only its
    // owner can read, held by its absolute path (the temporary directory is
    // named by TMPDIR, TMP, TEMP or TEMPDIR, else /tmp, and taken from the
    // working directory when it is relative). As libtorch's package loader
    // selects them, with <top> the top folder of the archive's first entry:
    // each entry below <top>/data/aotinductor/model/ at its name below the
    // folder's data/aotinductor/model/, and each entry below
    // <top>/data/constants/ by its last name into that same folder; of
    // entries that land on one name the last is taken; folder entries and
    // every other entry are left out. Before anything is written, the
    // selected entries' names must be plain relative paths (empty and "."
    // parts are dropped; "..", and a NUL anywhere, are refused), their data
    // must not overlap, and together they must not hold more than
    // kMaxUnpackedRatio times the package file. Copying passes interruption
    // points (lintara/interrupt.hpp); whatever one throws passes through.
    // Throws std::runtime_error for a package that cannot be read or is
    // refused (PackageArchive's errors among them) and for a file or folder
    // that cannot be made, AllocationFailure when the system lacks the
    // memory for that, and std::bad_alloc; nothing is left behind then.
    explicit UnpackedPackage(const std::filesystem::path& package);
    UnpackedPackage(const UnpackedPackage&) = delete;
    UnpackedPackage& operator=(const UnpackedPackage&) = delete;
    ~UnpackedPackage();

    const std::string& folder() const { return folder_.path; }

private:
    // The folder, removed with everything in it when it goes (allocating
    // nothing, so also when memory has run out), by the process that made
    // it alone: a forked child's copy leaves its parent's folder be.
    struct Folder {
        std::string path;
        pid_t maker = 0;
        Folder() = default;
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
