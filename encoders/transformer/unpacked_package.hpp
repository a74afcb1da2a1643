#pragma once

// A transformer package file unpacked into a folder of the encoder's own,
// which holds the model library that libtorch's runner loads. The folder
// goes with this object: when the encoder goes, and at once when unpacking
// or loading fails, however it fails (libtorch's package loader, which
// unpacks into a folder that only the loaded package knows of, leaves it
// behind when loading fails, and allocates in its destructor to remove it).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace lintara::detail {

// The most bytes the entries unpacked from a package may write, per byte
// that they hold in the archive (their data as stored or deflated there, as
// far as the file stores it: not the file's size, which a hole in a sparse
// file makes as large as one likes at no cost, between entries or inside
// one's recorded data; a stored entry writes as a hole what lies in a hole
// of the file, which counts on neither side). A package as torch writes it
// stores its entries, which write what they hold; deflated, a model library
// or its sources shrink to a third or so, text to a tenth at the most.
// Entries that would write more than this many times what they hold hold
// what no model needs (a run of zeros deflated a thousandfold), and the
// package is refused before anything is written.
inline constexpr std::uint64_t kMaxUnpackedRatio = 32;

// The folders that the unpacked entries' names may imply below the model
// folder: at most this many folders deep, and this many in all. torch
// writes a model's files side by side, in no folder of their own; a few
// bytes of names can imply thousands of folders (each name part a folder),
// which take as long to make and remove as megabytes of data, and a package
// that implies more is refused before anything is made.
inline constexpr std::size_t kMaxFolderDepth = 32;
inline constexpr std::size_t kMaxFolders = 1024;

// The entries to unpack that a package may hold: the files of the model
// folder. torch writes a model's package as a few files there (its library,
// sources, metadata, a weights blob), and one file per constant that it
// keeps apart from the library (a script object's). A hundred and fifty
// bytes of archive make an empty file, which takes some tens of
// microseconds to make and as many to remove: a package that holds more is
// refused before anything is made.
inline constexpr std::size_t kMaxFiles = 4096;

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
    // selected entries must be at most kMaxFiles, their names plain relative
    // paths (empty and "." parts are dropped; "..", and a NUL anywhere, are
    // refused) that lie at most kMaxFolderDepth folders deep and imply at
    // most kMaxFolders folders, their data must not overlap, and together
    // they must not write more than kMaxUnpackedRatio times the bytes of
    // their data that the file stores (a hole of a sparse file stores none;
    // a stored entry's holes count on neither side: they are left holes in
    // the file it is unpacked to). The weights blob is the last entry
    // unpacked, in the archive's order, whose name ends with ".blob", as
    // libtorch's package loader takes it.
    // Each step passes an interruption point (lintara/interrupt.hpp) between
    // two entries, and copying one after every chunk and every hole;
    // whatever one throws passes through.
    // Throws std::runtime_error for a package that cannot be read or is
    // refused (PackageArchive's errors among them) and for a file or folder
    // that cannot be made, AllocationFailure when the system lacks the
    // memory for that, and std::bad_alloc; nothing is left behind then.
    explicit UnpackedPackage(const std::filesystem::path& package);
    UnpackedPackage(const UnpackedPackage&) = delete;
    UnpackedPackage& operator=(const UnpackedPackage&) = delete;
    ~UnpackedPackage();

    const std::string& folder() const { return folder_.path; }
    // The unpacked weights blob, by its absolute path; empty when the
    // package holds none.
    const std::string& weights_blob() const { return weights_blob_; }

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
    std::string weights_blob_;
};

// Removes the folder at `path` and everything in it, following no symbolic
// link; allocates nothing and passes no interruption point (it runs in
// destructors, also while an exception unwinds). False when something could
// not be removed (what could, is).
bool remove_folder(const char* path) noexcept;

}  // namespace lintara::detail
