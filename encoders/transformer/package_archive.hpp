#pragma once

// A transformer package file read as the zip archive it is: its end records
// (ZIP64 included), its central directory and the local headers and data of
// the entries asked for, through a file descriptor. Entries are stored or
// deflated (zlib inflates them); what is copied out is checked against the
// central directory's size and CRC-32.
//
// Failures are std::runtime_error with a message that names what is wrong
// ("package archive is malformed: ...", "package entry '<name>' ..."),
// AllocationFailure (a std::bad_alloc) when the system or zlib lacks the
// memory, and std::bad_alloc from allocations of our own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lintara::detail {

class PackageArchive {
public:
    // One entry of the central directory, as it gives it.
    struct Entry {
        std::string name;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t size = 0;
        std::uint64_t header_offset = 0;

        bool stored() const { return method == 0; }
    };

    // Where an entry lies: its local header at `begin`, its data from
    // `data` to `end`.
    struct Extent {
        std::uint64_t begin = 0;
        std::uint64_t data = 0;
        std::uint64_t end = 0;
    };

    // Reads the end records of the archive open on `fd` (not owned; it
    // must stay open while this object is used), which is `size` bytes long.
    PackageArchive(int fd, std::uint64_t size);

    std::uint64_t size() const { return size_; }
    std::uint64_t entry_count() const { return entries_; }

    // Calls `visit` with each entry of the central directory, in its order,
    // with an interruption point after each. The entry's name and sizes are
    // as the directory gives them; nothing of it is checked but the record's
    // structure (and, for the sizes and offset the ZIP64 extra field
    // carries, that field's).
    void for_each_entry(const std::function<void(const Entry&)>& visit) const;

    // Checks that the entry can be copied out (a method this reader knows,
    // no encryption, a stored entry's sizes equal) and finds its local header
    // and data, which must lie before the central directory.
    Extent locate(const Entry& entry) const;

    // The bytes of the entry's data that the file stores: all of them but
    // those in a hole of a sparse file (which reads as zeros and takes no
    // room), with an interruption point after each stretch of data.
    std::uint64_t stored_bytes(const Extent& extent) const;

    // Copies the entry's content (inflated when deflated) to the file open
    // as `out` (empty, at its start), with an interruption point after every
    // chunk; its size and CRC-32 must be those of the central directory, and
    // a deflated entry's data must end where its recorded compressed size
    // ends. A stored entry's stretches that lie in a hole of the package
    // file are zeros that are neither read nor written: `out` is left with a
    // hole there too (its size set at the end), and the CRC-32 takes them in
    // at once (an interruption point after each).
    void extract(const Entry& entry, const Extent& extent, int out) const;

private:
    // Calls data(begin, end) for each stretch of [begin, end) that the file
    // stores and hole(begin, end) for each that lies in a hole of it, in
    // their order.
    template <class Data, class Hole>
    void for_each_stretch(std::uint64_t begin, std::uint64_t end, const Data& data, const Hole& hole) const;


    // Reads exactly `count` bytes at `offset`, or fails with "package
    // archive is malformed: " and `what`.
    void read(std::uint64_t offset, void* into, std::size_t count, const char* what) const;

    int fd_;
    std::uint64_t size_;
    std::uint64_t entries_ = 0;
    std::uint64_t directory_offset_ = 0;
    std::uint64_t directory_size_ = 0;
};

}  // namespace lintara::detail
