#pragma once

// Zip archives written by hand for the tests of the package reader: stored
// and deflated entries, compressed sizes recorded apart from the data, and
// holes of a sparse file inside or after an entry's data.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lintara::testing {

struct ZipEntry {
    std::string name;
    std::string payload;  // the data as the archive holds it
    std::uint64_t size = 0;  // what it unpacks to
    std::uint32_t crc = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint64_t recorded = 0;  // the compressed size that the headers give
    std::uint64_t hole = 0;  // bytes left as a hole of the file after the payload
    std::string tail;  // written after the hole

    // A stored entry of `head`, `zeros` zero bytes left as a hole of the
    // file, and `tail`.
    static ZipEntry stored_over_hole(std::string name, const std::string& head, std::uint64_t zeros,
                                     const std::string& tail) {
        ZipEntry entry = stored(std::move(name), head);
        entry.hole = zeros;
        entry.tail = tail;
        entry.size = entry.recorded = head.size() + zeros + tail.size();
        uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
        const std::string block(std::size_t{1} << 20, '\0');
        for (std::uint64_t left = zeros; left > 0;) {
            const auto count = static_cast<uInt>(std::min<std::uint64_t>(left, block.size()));
            crc = ::crc32(crc, reinterpret_cast<const Bytef*>(block.data()), count);
            left -= count;
        }
        entry.crc = static_cast<std::uint32_t>(
            ::crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())));
        return entry;
    }

    static ZipEntry stored(std::string name, const std::string& data) {
        ZipEntry entry{std::move(name), data, data.size(), crc_of(data), 0, data.size(), 0, {}};
        return entry;
    }

    // `data` as one raw deflate stream.
    static ZipEntry deflated(std::string name, const std::string& data) {
        z_stream stream{};
        if (::deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("cannot deflate");
        }
        std::string out(::deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int status = ::deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        ::deflateEnd(&stream);
        if (status != Z_STREAM_END) throw std::runtime_error("cannot deflate");
        ZipEntry entry{std::move(name), std::move(out), data.size(), crc_of(data), 8, 0, 0, {}};
        entry.recorded = entry.payload.size();
        return entry;
    }

    static std::uint32_t crc_of(const std::string& data) {
        return static_cast<std::uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    }
};

namespace zip_detail {

inline void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

inline void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

inline void write_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (written <= 0) throw std::runtime_error("cannot write the archive");
        at += static_cast<std::size_t>(written);
    }
}

}  // namespace zip_detail

// Writes the entries (sizes below 4 GiB) in their order, each hole as a
// hole of the file, then the central directory.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    using zip_detail::put16;
    using zip_detail::put32;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot make " + path.string());
    std::string central;
    std::string pending;  // written in pieces of some megabytes
    std::uint64_t offset = 0;
    const auto flush = [&] {
        zip_detail::write_all(fd, pending);
        pending.clear();
    };
    for (const ZipEntry& entry : entries) {
        const auto fields = [&](std::string& out) {
            put16(out, 20);
            put16(out, 0);
            put16(out, entry.method);
            put32(out, 0x00210000);  // time and date
            put32(out, entry.crc);
            put32(out, static_cast<std::uint32_t>(entry.recorded));
            put32(out, static_cast<std::uint32_t>(entry.size));
            put16(out, static_cast<std::uint32_t>(entry.name.size()));
            put16(out, 0);
        };
        put32(pending, 0x04034b50);
        fields(pending);
        pending += entry.name;
        pending += entry.payload;
        put32(central, 0x02014b50);
        put16(central, 20);
        fields(central);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);
        put32(central, 0);
        put32(central, static_cast<std::uint32_t>(offset));
        central += entry.name;
        offset += 30 + entry.name.size() + entry.payload.size() + entry.hole + entry.tail.size();
        if (entry.hole != 0 || pending.size() > (std::size_t{1} << 22)) {
            flush();
            if (::lseek(fd, static_cast<off_t>(entry.hole), SEEK_CUR) < 0) throw std::runtime_error("cannot seek");
        }
        pending += entry.tail;
    }
    const std::uint64_t count = entries.size();
    const auto put64 = [](std::string& out, std::uint64_t value) {
        put32(out, static_cast<std::uint32_t>(value));
        put32(out, static_cast<std::uint32_t>(value >> 32));
    };
    std::string end;
    if (count > 0xfffe) {
        // A ZIP64 end record, and its locator, hold the count.
        const std::uint64_t record = offset + central.size();
        put32(end, 0x06064b50);
        put64(end, 44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, central.size());
        put64(end, offset);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, record);
        put32(end, 1);
    }
    const std::uint32_t counted = count > 0xfffe ? 0xffff : static_cast<std::uint32_t>(count);
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, counted);
    put16(end, counted);
    put32(end, static_cast<std::uint32_t>(central.size()));
    put32(end, static_cast<std::uint32_t>(offset));
    put16(end, 0);
    pending += central;
    pending += end;
    flush();
    ::close(fd);
}

}  // namespace lintara::testing
