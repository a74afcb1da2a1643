// Reading a transformer package's zip archive: end records, central
// directory, local headers, and copying entries out (stored or deflated).

#include "encoders/transformer/package_archive.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "bundle/text_files.hpp"
#include "lintara/allocation_failure.hpp"
#include "lintara/interrupt.hpp"

namespace lintara::detail {

namespace {

// Signatures of the records the reader looks for. Each is compared as a little-endian 32-bit value
// at the start of a record, through u32.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// Fixed sizes of those records, without their variable parts; every offset read below, such as end
// + 20 for the comment length, lies within them.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kDirectoryRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLongestComment = 0xffff;
// The longest central directory record: its fixed part and a name, an
// extra field and a comment of 64 KiB each.
constexpr std::size_t kLongestDirectoryRecord = kDirectoryRecordSize + 3 * 0xffff;

// The two compression methods that locate accepts, the two general-purpose flag bits it refuses as
// encryption, and the header ID of the ZIP64 block in an extra field.
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::uint16_t kStronglyEncrypted = 0x0040;
constexpr std::uint16_t kZip64Extra = 0x0001;

// The unit of reading, inflating and writing an entry: a fraction of a
// millisecond of work between two interruption points.
constexpr std::size_t kChunk = std::size_t{1} << 18;

// Little-endian reads: zip numbers are stored low byte first, so the bytes {0x34, 0x12} read as
// 0x1234 on any host. u64 joins two u32 halves, the low one first.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Structural faults of the archive go through malformed; faults in an entry's content go through
// corrupt, which names the entry.
[[noreturn]] void malformed(const std::string& what) {
    throw std::runtime_error("package archive is malformed: " + what);
}

[[noreturn]] void corrupt(const std::string& name, const char* what) {
    throw std::runtime_error("package entry '" + name + "' is corrupt: " + what);
}

// Whether [offset, offset + count) lies within [0, limit).
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t limit) {
    // Written so that offset + count cannot wrap: it compares count with the room left instead.
    // For example, offset 10, count 5, limit 15 gives 5 <= 5 and passes, while offset 16 fails the
    // first test.
    return offset <= limit && count <= limit - offset;
}

// The 64-bit values that the ZIP64 extra field of a central directory
// record carries in place of those it marks as too large (all bits set).
void read_zip64_extra(const unsigned char* extra, std::size_t length, PackageArchive::Entry& entry,
                      bool size_in_extra, bool compressed_in_extra, bool offset_in_extra) {
    // Only a saturated 32-bit field calls for the ZIP64 block, so records without one return here
    // and the extra field is not searched.
    if (!size_in_extra && !compressed_in_extra && !offset_in_extra) return;
    // Walks the extra field's blocks (ID, length, data). A block whose length runs past the field
    // ends the walk, which then fails below as a missing ZIP64 field.
    for (std::size_t at = 0; at + 4 <= length;) {
        const std::uint16_t id = u16(extra + at);
        const std::size_t field = u16(extra + at + 2);
        if (field > length - at - 4) break;
        if (id == kZip64Extra) {
            const unsigned char* value = extra + at + 4;
            std::size_t left = field;
            auto take = [&](std::uint64_t& into) {
                if (left < 8) malformed("the ZIP64 field of entry '" + entry.name + "' is short");
                into = u64(value);
                value += 8;
                left -= 8;
            };
            // The block carries only the saturated values, in this fixed order. A record with only
            // its offset saturated carries just 8 bytes, and they are read as the offset.
            if (size_in_extra) take(entry.size);
            if (compressed_in_extra) take(entry.compressed_size);
            if (offset_in_extra) take(entry.header_offset);
            return;
        }
        at += 4 + field;
    }
    // Reached when no ZIP64 block was found, or when the walk stopped at a block that overruns the
    // field.
    malformed("entry '" + entry.name + "' lacks the ZIP64 field its sizes call for");
}

void write_all(int fd, const unsigned char* data, std::size_t size, const std::string& name) {
    while (size > 0) {
        // Keeps writing after a short write, advancing by what was written; EINTR retries without
        // moving.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            throw_system_error<std::runtime_error>("cannot write package entry '" + name + "'", error);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The CRC-32 of data whose CRC-32 is `crc` followed by `count` zeros,
// without going over them: zlib's combination of the CRC-32s of two
// stretches of data, which takes a number of steps logarithmic in the
// second's length. (A CRC-32 is c(M) = l(M) ^ z(|M|, ~0) ^ ~0, with l linear
// in the bytes and z(n, x) the register x run over n zeros, which is linear
// in x; crc32_combine(a, b, n) is z(n, a) ^ b. So c(M + n zeros) is
// z(n, c(M) ^ ~0) ^ ~0.)
uLong with_zeros(uLong crc, std::uint64_t count) {
    // Feeds all ones as the second CRC so that the combination yields z(n, crc ^ ~0) ^ ~0, as the
    // derivation above requires.
    constexpr uLong kOnes = 0xffffffffUL;
    return ::crc32_combine(crc ^ kOnes, kOnes, static_cast<z_off_t>(count));
}

// zlib's allocations, made as every allocation of ours (operator new), so
// that running out of memory reaches them the same way.
voidpf zlib_allocate(voidpf, uInt items, uInt size) {
    // Refuses an items * size product that would overflow size_t. A nothrow new returns null
    // instead of throwing, so zlib sees Z_NULL and reports Z_MEM_ERROR, which the caller turns
    // into AllocationFailure.
    if (size != 0 && items > std::numeric_limits<std::size_t>::max() / size) return Z_NULL;
    return ::operator new(static_cast<std::size_t>(items) * size, std::nothrow);
}

void zlib_free(voidpf, voidpf address) { ::operator delete(address); }

// zlib's inflate state, ended with this object.
class Inflater {
public:
    explicit Inflater(const std::string& name) {
        stream_.zalloc = &zlib_allocate;
        stream_.zfree = &zlib_free;
        // Negative window bits select raw deflate, with no zlib header or trailer, which is how
        // zip entries store their data; the window is the largest zlib supports.
        const int status = ::inflateInit2(&stream_, -MAX_WBITS);
        if (status == Z_MEM_ERROR) out_of_memory(name);
        if (status != Z_OK) throw std::runtime_error("cannot inflate package entry '" + name + "'");
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() { ::inflateEnd(&stream_); }

    z_stream& stream() { return stream_; }

    [[noreturn]] static void out_of_memory(const std::string& name) {
        throw AllocationFailure("cannot inflate package entry '" + name +
                                "': " + std::generic_category().message(ENOMEM));
    }

private:
    // Zero-initialized, so avail_in starts at 0; extract relies on this to load its first input
    // chunk.
    z_stream stream_{};
};

}  // namespace

PackageArchive::PackageArchive(int fd, std::uint64_t size) : fd_(fd), size_(size) {
    // The end record: the last one in the file whose comment fits in it.
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kLongestComment));
    if (tail < kEndSize) throw std::runtime_error("package is not a zip archive: it is too short");
    std::vector<unsigned char> bytes(tail);
    read(size - tail, bytes.data(), tail, "its end cannot be read");
    std::size_t found = tail;
    // The post-decrement makes the first position tail - 22, the last place a whole fixed record
    // fits, and the scan moves backwards. The first signature whose declared comment length fits
    // in the bytes after it wins.
    for (std::size_t at = tail - kEndSize + 1; at-- > 0;) {
        if (u32(bytes.data() + at) == kEndSignature && at + kEndSize + u16(bytes.data() + at + 20) <= tail) {
            found = at;
            break;
        }
    }
    if (found == tail) {
        throw std::runtime_error("package is not a zip archive: it has no end of central directory record");
    }
    const unsigned char* end = bytes.data() + found;
    // Turns the position within the tail back into a file offset.
    const std::uint64_t end_offset = size - tail + found;
    // Where the end records begin. The central directory must end before this point, which moves
    // back to the ZIP64 end record when there is one.
    std::uint64_t records_start = end_offset;
    // End-record fields, widened to 64 bits so that ZIP64 values can replace them: this disk, the
    // directory's disk, entries on this disk, total entries, directory size and directory offset.
    std::uint64_t disk = u16(end + 4);
    std::uint64_t directory_disk = u16(end + 6);
    std::uint64_t entries_here = u16(end + 8);
    entries_ = u16(end + 10);
    directory_size_ = u32(end + 12);
    directory_offset_ = u32(end + 16);

    // A ZIP64 end record, which a locator right before the end record finds,
    // takes the place of the end record's numbers.
    if (end_offset >= kZip64LocatorSize) {
        // The locator is the 20 bytes just before the end record. Its disk field at 4 must be 0
        // and its disk count at 16 at most 1; the 64-bit value at 8 is the ZIP64 end record's
        // offset, which must lie before the locator.
        unsigned char locator[kZip64LocatorSize];
        read(end_offset - kZip64LocatorSize, locator, sizeof locator, "its ZIP64 locator cannot be read");
        if (u32(locator) == kZip64LocatorSignature) {
            const std::uint64_t record = u64(locator + 8);
            if (u32(locator + 4) != 0 || u32(locator + 16) > 1) malformed("it spans several disks");
            if (!within(record, kZip64EndSize, end_offset - kZip64LocatorSize)) {
                malformed("its ZIP64 end record lies outside it");
            }
            unsigned char zip64[kZip64EndSize];
            read(record, zip64, sizeof zip64, "its ZIP64 end record cannot be read");
            if (u32(zip64) != kZip64EndSignature) malformed("its ZIP64 end record has no signature");
            // All six numbers come from the ZIP64 end record at these offsets.
            disk = u32(zip64 + 16);
            directory_disk = u32(zip64 + 20);
            entries_here = u64(zip64 + 24);
            entries_ = u64(zip64 + 32);
            directory_size_ = u64(zip64 + 40);
            directory_offset_ = u64(zip64 + 48);
            records_start = record;
        }
    }
    // Accepts only a single-disk archive, with every entry on disk 0.
    if (disk != 0 || directory_disk != 0 || entries_here != entries_) malformed("it spans several disks");
    if (!within(directory_offset_, directory_size_, records_start)) {
        malformed("its central directory lies outside it");
    }
    // Every directory record takes at least 46 bytes, so a 460-byte directory allows at most 10
    // entries. This bounds for_each_entry's loop before any record is read.
    if (entries_ > directory_size_ / kDirectoryRecordSize) {
        malformed("its central directory is too small for its " + std::to_string(entries_) + " entries");
    }
}

void PackageArchive::read(std::uint64_t offset, void* into, std::size_t count, const char* what) const {
    // read_exactly_at returns 0, kFileEndedEarly or an error number. A file that ends too soon is
    // a malformed archive; any other error is a system error.
    const int error = read_exactly_at(fd_, offset, into, count);
    if (error == kFileEndedEarly) malformed(what);
    if (error != 0) throw_system_error<std::runtime_error>("cannot read the package", error);
}

void PackageArchive::for_each_entry(const std::function<void(const Entry&)>& visit) const {
    // The directory is read through a window that holds the longest record.
    const std::uint64_t end = directory_offset_ + directory_size_;
    // The whole directory when it is small, else room for four of the longest records (786604
    // bytes). Any single record fits, so one refill at the record's start always holds it.
    std::vector<unsigned char> window(
        static_cast<std::size_t>(std::min<std::uint64_t>(directory_size_, 4 * kLongestDirectoryRecord)));
    std::uint64_t window_offset = directory_offset_;
    std::size_t window_fill = 0;
    std::uint64_t at = directory_offset_;
    // Returns a pointer to count bytes at `at`, first checking that they lie within the directory.
    // When the window does not hold them all, it refills starting at `at`, which invalidates
    // pointers returned earlier.
    auto bytes = [&](std::size_t count) -> const unsigned char* {
        if (!within(at, count, end)) malformed("a central directory record runs past the directory");
        if (at < window_offset || at + count > window_offset + window_fill) {
            window_offset = at;
            window_fill = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), end - at));
            read(at, window.data(), window_fill, "its central directory cannot be read");
        }
        return window.data() + (at - window_offset);
    };
    // A single Entry is reused for every record. visit's reference is overwritten by the next
    // record, so a visitor must copy whatever it keeps.
    Entry entry;
    for (std::uint64_t i = 0; i < entries_; ++i) {
        // Reads the fixed part first to learn the three lengths, then asks for the whole record.
        // That second call may move the window, so fields are read through `record` and not
        // `fixed`; disk is read before it.
        const unsigned char* fixed = bytes(kDirectoryRecordSize);
        if (u32(fixed) != kDirectorySignature) malformed("a central directory record has no signature");
        const std::size_t name_length = u16(fixed + 28);
        const std::size_t extra_length = u16(fixed + 30);
        const std::size_t comment_length = u16(fixed + 32);
        const std::uint16_t disk = u16(fixed + 34);
        const unsigned char* record = bytes(kDirectoryRecordSize + name_length + extra_length + comment_length);
        entry.flags = u16(record + 8);
        entry.method = u16(record + 10);
        entry.crc = u32(record + 16);
        entry.compressed_size = u32(record + 20);
        entry.size = u32(record + 24);
        entry.header_offset = u32(record + 42);
        entry.name.assign(reinterpret_cast<const char*>(record + kDirectoryRecordSize), name_length);
        // A field of 0xffffffff means the real value is in the ZIP64 block.
        read_zip64_extra(record + kDirectoryRecordSize + name_length, extra_length, entry,
                         entry.size == 0xffffffff, entry.compressed_size == 0xffffffff,
                         entry.header_offset == 0xffffffff);
        // 0xffff is the saturated disk number; it is accepted without reading a ZIP64 value for
        // it.
        if (disk != 0 && disk != 0xffff) malformed("it spans several disks");
        at += kDirectoryRecordSize + name_length + extra_length + comment_length;
        visit(entry);
        interruption_point();
    }
    // The records must fill the directory exactly; bytes left after the last entry fail.
    if (at != end) malformed("its central directory holds more than its entries");
}

PackageArchive::Extent PackageArchive::locate(const Entry& entry) const {
    if ((entry.flags & (kEncrypted | kStronglyEncrypted)) != 0) {
        throw std::runtime_error("package entry '" + entry.name + "' is encrypted");
    }
    if (entry.method != kStored && entry.method != kDeflated) {
        throw std::runtime_error("package entry '" + entry.name + "' is compressed by method " +
                                 std::to_string(entry.method) + ", which cannot be read");
    }
    // A stored entry is not compressed, so its two sizes must agree.
    if (entry.method == kStored && entry.compressed_size != entry.size) {
        corrupt(entry.name, "it is stored with two sizes");
    }
    if (!within(entry.header_offset, kLocalHeaderSize, directory_offset_)) {
        malformed("the local header of entry '" + entry.name + "' lies outside it");
    }
    unsigned char header[kLocalHeaderSize];
    read(entry.header_offset, header, sizeof header, "a local header cannot be read");
    if (u32(header) != kLocalSignature) malformed("the local header of entry '" + entry.name + "' has no signature");
    Extent extent;
    extent.begin = entry.header_offset;
    // The data follows the local header's own name and extra field, whose lengths (at 26 and 28)
    // can differ from the central directory's. For example, a header at 0 with a 10-byte name and
    // a 4-byte extra field puts the data at 44.
    extent.data = entry.header_offset + kLocalHeaderSize + u16(header + 26) + u16(header + 28);
    // The span uses the central directory's compressed size; the local header's sizes are not
    // read.
    if (!within(extent.data, entry.compressed_size, directory_offset_)) {
        malformed("the data of entry '" + entry.name + "' lies outside it");
    }
    extent.end = extent.data + entry.compressed_size;
    return extent;
}

template <class Data, class Hole>
void PackageArchive::for_each_stretch(std::uint64_t begin, std::uint64_t end, const Data& data,
                                      const Hole& hole) const {
    for (std::uint64_t at = begin; at < end;) {
        // (ENXIO: nothing but a hole up to the file's end.)
        const off_t found = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
        if (found < 0 && errno != ENXIO) {
            const int error = errno;
            throw_system_error<std::runtime_error>("cannot read the package", error);
        }
        // ENXIO means no data lies at or after `at`, so the rest up to `end` is a hole; a found
        // offset past `end` is clamped to it.
        const std::uint64_t stored = found < 0 ? end : std::min(static_cast<std::uint64_t>(found), end);
        if (stored > at) hole(at, stored);
        if (stored == end) return;
        // The file's end counts as a hole, so this seek finds the end of the stretch of data that
        // starts at `stored`.
        const off_t gap = ::lseek(fd_, static_cast<off_t>(stored), SEEK_HOLE);
        if (gap < 0) {
            const int error = errno;
            throw_system_error<std::runtime_error>("cannot read the package", error);
        }
        at = std::min(static_cast<std::uint64_t>(gap), end);
        data(stored, at);
    }
}

std::uint64_t PackageArchive::stored_bytes(const Extent& extent) const {
    std::uint64_t stored = 0;
    for_each_stretch(
        extent.data, extent.end,
        [&](std::uint64_t begin, std::uint64_t end) {
            // Only data stretches add to the count; holes add nothing. In the example above the
            // result is 40.
            stored += end - begin;
            interruption_point();
        },
        [](std::uint64_t, std::uint64_t) {});
    return stored;
}

void PackageArchive::extract(const Entry& entry, const Extent& extent, int out) const {
    std::uint64_t offset = extent.data;
    std::uint64_t left = entry.compressed_size;
    std::uint64_t produced = 0;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const auto take = [&](const unsigned char* data, std::size_t count) {
        // Checked before writing, so an entry that inflates past its recorded size fails before
        // the excess reaches `out`. produced never exceeds size, so the subtraction cannot wrap.
        if (count > entry.size - produced) corrupt(entry.name, "it holds more than its recorded size");
        write_all(out, data, count, entry.name);
        crc = ::crc32(crc, data, static_cast<uInt>(count));
        produced += count;
        interruption_point();
    };
    // At most one chunk (256 KiB), smaller for a small entry, and empty for an entry with no data.
    std::vector<unsigned char> input(static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    // The next chunk of the entry's data into `input`; its size.
    const auto next_input = [&] {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
        read(offset, input.data(), count, "an entry's data cannot be read");
        offset += count;
        left -= count;
        return count;
    };
    if (entry.method == kStored) {
        for_each_stretch(
            extent.data, extent.end,
            [&](std::uint64_t begin, std::uint64_t end) {
                // Each stretch of data resets offset and left, and next_input then reads it chunk
                // by chunk.
                offset = begin;
                left = end - begin;
                while (left > 0) take(input.data(), next_input());
            },
            [&](std::uint64_t begin, std::uint64_t end) {
                const std::uint64_t zeros = end - begin;
                // Seeking past unwritten bytes leaves a hole in `out`. This relies on `out` being
                // empty and at its start; a seek alone does not extend the file, hence the
                // ftruncate below.
                if (::lseek(out, static_cast<off_t>(zeros), SEEK_CUR) < 0) {
                    const int error = errno;
                    throw_system_error<std::runtime_error>("cannot write package entry '" + entry.name + "'", error);
                }
                // Advances the CRC over the zeros without reading them.
                crc = with_zeros(crc, zeros);
                produced += zeros;
                interruption_point();
            });
        // The size, which a hole at the end leaves short.
        if (::ftruncate(out, static_cast<off_t>(produced)) != 0) {
            const int error = errno;
            throw_system_error<std::runtime_error>("cannot write package entry '" + entry.name + "'", error);
        }
    } else {
        std::vector<unsigned char> output(kChunk);
        Inflater inflater(entry.name);
        z_stream& stream = inflater.stream();
        for (bool ended = false; !ended;) {
            // A new input chunk is loaded only once zlib has consumed the previous one.
            if (stream.avail_in == 0 && left > 0) {
                stream.avail_in = static_cast<uInt>(next_input());
                stream.next_in = input.data();
            }
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            const int status = ::inflate(&stream, Z_NO_FLUSH);
            if (status == Z_MEM_ERROR) Inflater::out_of_memory(entry.name);
            if (status == Z_STREAM_END) {
                // (What follows the stream up to its recorded size is no
                // part of it: counted as held, a hole there would let a
                // small stream pass for a large one.)
                if (stream.avail_in != 0 || left != 0) {
                    corrupt(entry.name, "its deflated data ends before its recorded size");
                }
                ended = true;
            } else if (status == Z_BUF_ERROR) {
                // On its own this status is not an error; it is fatal only when no input is left
                // to give, which means the stream was cut short.
                if (stream.avail_in == 0 && left == 0) corrupt(entry.name, "its deflated data ends early");
            } else if (status != Z_OK) {
                corrupt(entry.name, "its deflated data is invalid");
            }
            // Whatever this round produced goes through take, including the output of the round
            // that ended the stream.
            take(output.data(), output.size() - stream.avail_out);
        }
    }
    // Final checks against the central directory: size first, then the CRC-32 on its low 32 bits.
    if (produced != entry.size) corrupt(entry.name, "it holds less than its recorded size");
    if (static_cast<std::uint32_t>(crc) != entry.crc) corrupt(entry.name, "its CRC-32 does not match");
}

}  // namespace lintara::detail
