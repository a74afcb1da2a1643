// A package file unpacked into a folder of the encoder's own: the model's
// entries at their names below the archive's top folder, the model library
// found in it, and the folder removed with everything in it (following no
// symbolic link out of it) when it goes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encoders/transformer/package_library.hpp"
#include "encoders/transformer/unpacked_package.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/transformer.hpp"
#include "tests/cpp/bundle_writer.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"
#include "tests/cpp/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::detail::remove_folder;
using lintara::detail::UnpackedPackage;
using lintara::testing::ZipEntry;

constexpr std::string_view kModel = "top/data/aotinductor/model/";

// Unpacks `package` with the temporary directory `temporary`: the message
// of what it throws, or "" with the unpacked folder's files (below the
// model folder, in no order) in `files`.
std::string unpack(const fs::path& package, const fs::path& temporary, std::vector<std::string>* files = nullptr) {
    EXPECT_EQ(::setenv("TMPDIR", temporary.c_str(), 1), 0);
    std::string message;
    try {
        const UnpackedPackage unpacked(package);
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(unpacked.folder()) / kModel.substr(4))) {
            if (files != nullptr && entry.is_regular_file()) files->push_back(entry.path().filename().string());
        }
    } catch (const std::exception& error) {
        message = error.what();
    }
    ::unsetenv("TMPDIR");
    return message;
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Folders nested a hundred deep, files at every level,
// links to a folder and a file outside, a link that leads nowhere and an
// empty folder.
TEST(UnpackedPackage, RemovingAFolderRemovesAllInItAndNothingOutside) {
    lintara::testing::TempDir scratch;
    const fs::path outside = scratch / "outside";
    write(outside / "kept.txt", "kept");
    const fs::path folder = scratch / "folder";
    fs::path deep = folder;
    for (int level = 0; level < 100; ++level) {
        deep /= "level-" + std::to_string(level) + "-with-a-longer-name";
        write(deep / "file", "x");
    }
    write(folder / "a" / "b" / "c.bin", std::string(1 << 16, 'z'));
    fs::create_directory_symlink(outside, folder / "a" / "to-outside");
    fs::create_symlink(outside / "kept.txt", folder / "a" / "to-file");
    fs::create_symlink(scratch / "nowhere", folder / "dangling");
    fs::create_directories(folder / "empty");

    EXPECT_TRUE(remove_folder(folder.c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::exists(outside / "kept.txt"));
    EXPECT_TRUE(remove_folder((scratch / "never-made").c_str()));
}

// Random trees (seeded): folders a few to hundreds wide, chains past
// the depth whose places the remover keeps, files, links to a folder and a
// file outside, empty folders. Each is removed whole, and nothing outside.
TEST(UnpackedPackage, RemovingRandomTreesLeavesNothing) {
    lintara::testing::TempDir scratch;
    const fs::path outside = scratch / "outside";
    write(outside / "kept.txt", "kept");
    fs::create_directories(outside / "kept-folder");
    for (unsigned seed = 0; seed < 4; ++seed) {
        std::mt19937 random(seed);
        const auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        const fs::path folder = scratch / ("tree-" + std::to_string(seed));
        std::vector<fs::path> folders = {folder};
        fs::create_directories(folder);
        for (int made = 0; made < 400; ++made) {
            // Half in the top folder, which then takes several reads.
            const fs::path at = below(2) == 0 ? folder : folders[below(static_cast<unsigned>(folders.size()))];
            const std::string name = std::string("n").append(std::to_string(made));
            switch (below(8)) {
                case 0:  // now and then a chain 70 deep
                    if (below(16) == 0) {
                        fs::path deep = at / name;
                        for (int level = 0; level < 70; ++level) deep /= "d";
                        write(deep / "file", "x");
                        break;
                    }
                    [[fallthrough]];
                case 1:
                case 2:
                case 3:
                    fs::create_directories(at / name);
                    folders.push_back(at / name);
                    break;
                case 4:
                    fs::create_directory_symlink(below(2) == 0 ? outside : outside / "kept-folder", at / name);
                    break;
                case 5:
                    fs::create_symlink(outside / "kept.txt", at / name);
                    break;
                default:
                    write(at / name, std::string(below(100), 'z'));
            }
        }
        EXPECT_TRUE(remove_folder(folder.c_str())) << seed;
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << seed;
    }
    EXPECT_TRUE(fs::exists(outside / "kept.txt"));
    EXPECT_TRUE(fs::is_directory(outside / "kept-folder"));
}

// Removing a folder, and letting go of an encoder with its folder, pass no
// interruption point: they run in destructors (the module's run them
// without the interpreter lock, where a check that an outer call installed
// may be alive), also while an exception unwinds, and are never stopped.
TEST(UnpackedPackage, RemovingAFolderPassesNoInterruptionPoint) {
    lintara::testing::TempDir scratch;
    const fs::path folder = scratch / "folder";
    for (int i = 0; i < 300; ++i) write(folder / std::string("f").append(std::to_string(i)) / "deeper" / "x", "x");
    const std::vector<std::string> vocabulary = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "the"};
    ASSERT_EQ(::setenv("TMPDIR", scratch.path().c_str(), 1), 0);
    std::optional<lintara::TransformerEncoder> encoder;
    encoder.emplace(lintara::testing::transformer_package("identity"), vocabulary, true, true, 0, 512, "[UNK]",
                    "[CLS]", "[SEP]", "##", 100);
    ::unsetenv("TMPDIR");
    ASSERT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
    std::size_t checks = 0;
    {
        const lintara::InterruptionCheck check([&] { ++checks; });
        EXPECT_TRUE(remove_folder(folder.c_str()));
        encoder.reset();
    }
    EXPECT_TRUE(fs::is_empty(scratch.path()));
    EXPECT_EQ(checks, 0U);
}

TEST(UnpackedPackage, HoldsTheModelsEntriesWhileItLives) {
    lintara::testing::TempDir scratch;
    fs::path folder;
    {
        const UnpackedPackage unpacked(lintara::testing::transformer_package("identity"));
        folder = unpacked.folder();
        EXPECT_EQ(fs::path(folder).parent_path(), fs::temp_directory_path());
        EXPECT_EQ(fs::path(folder).filename().string().rfind("aotinductor_", 0), 0U) << folder;
        // The model's folder alone.
        std::vector<std::string> top;
        for (const auto& entry : fs::directory_iterator(folder)) top.push_back(entry.path().filename().string());
        EXPECT_EQ(top, std::vector<std::string>{"data"});
        const fs::path library = lintara::detail::package_model_library(folder);
        EXPECT_EQ(library.parent_path(), fs::path(folder) / "data" / "aotinductor" / "model");
        EXPECT_EQ(library.extension(), ".so");
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(folder));
}

// The weights blob is the last entry unpacked, in the archive's order, whose
// name ends with ".blob" (an entry of the constants folder, one in a folder
// of its own and one taken again count), as libtorch's loader takes it; a
// package without one has none.
TEST(UnpackedPackage, TheWeightsBlobIsTheLastInTheArchivesOrder) {
    lintara::testing::TempDir scratch;
    ASSERT_EQ(::setenv("TMPDIR", scratch.path().c_str(), 1), 0);
    const auto blob_of = [&](const std::vector<std::string>& names) {
        std::vector<ZipEntry> entries;
        for (const std::string& name : names) entries.push_back(ZipEntry::stored(name, name));
        lintara::testing::write_zip(scratch / "blobs.pt2", entries);
        const UnpackedPackage unpacked(scratch / "blobs.pt2");
        const std::string& blob = unpacked.weights_blob();
        const std::string model = unpacked.folder() + "/data/aotinductor/model/";
        EXPECT_TRUE(blob.empty() || blob.starts_with(model)) << blob;
        return blob.empty() ? blob : blob.substr(model.size());
    };
    const std::string model(kModel);
    EXPECT_EQ(blob_of({model + "a.blob", model + "sub/z.blob", model + "b.txt"}), "sub/z.blob");
    EXPECT_EQ(blob_of({model + "z.blob", model + "a.blob", model + "b.txt"}), "a.blob");
    EXPECT_EQ(blob_of({model + "a.blob", model + "z.blob", model + "a.blob"}), "a.blob");
    EXPECT_EQ(blob_of({model + "a.blob", "top/data/constants/deep/c.blob", "top/other/d.blob"}), "c.blob");
    EXPECT_EQ(blob_of({model + "a.so", model + "blob", model + "a.blob/"}), "");
    ::unsetenv("TMPDIR");
}

// A package holds at most kMaxFiles entries to unpack: as many are
// unpacked; one more, or 400,000, or one more that lands on a name taken
// already, is refused before anything is made (the temporary directory,
// which does not exist, is never looked at). Entries outside the model
// folder do not count.
TEST(UnpackedPackage, RefusesMoreFilesThanTheBoundBeforeMakingAnything) {
    lintara::testing::TempDir scratch;
    const auto files = [](std::size_t count, std::string_view folder = kModel) {
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < count; ++i) {
            entries.push_back(ZipEntry::stored(std::string(folder) + "file-" + std::to_string(i), ""));
        }
        return entries;
    };
    const std::string refusal = "package holds more than 4096 entries to unpack in the model folder";
    ASSERT_EQ(lintara::detail::kMaxFiles, 4096U);
    const fs::path nowhere = scratch / "no-such-folder";

    std::vector<ZipEntry> most = files(lintara::detail::kMaxFiles);
    std::vector<ZipEntry> outside = files(20'000, "top/elsewhere/");
    outside.insert(outside.end(), most.begin(), most.end());
    lintara::testing::write_zip(scratch / "most.pt2", outside);
    std::vector<std::string> unpacked;
    EXPECT_EQ(unpack(scratch / "most.pt2", scratch.path(), &unpacked), "");
    EXPECT_EQ(unpacked.size(), lintara::detail::kMaxFiles);

    std::vector<ZipEntry> again = most;
    again.push_back(ZipEntry::stored(most.front().name, "x"));
    lintara::testing::write_zip(scratch / "again.pt2", again);
    EXPECT_EQ(unpack(scratch / "again.pt2", nowhere), refusal);
    for (const std::size_t count : {lintara::detail::kMaxFiles + 1, std::size_t{400'000}}) {
        lintara::testing::write_zip(scratch / "more.pt2", files(count));
        EXPECT_EQ(unpack(scratch / "more.pt2", nowhere), refusal) << count;
    }
    EXPECT_FALSE(fs::exists(nowhere));
}

// A deflated entry's data holds the bytes that the file stores: a hole of a
// sparse file inside its recorded compressed size, after its deflate
// stream, holds none, and such a package is refused before anything is
// made when what it would write is more than kMaxUnpackedRatio times the
// bytes it holds. A deflate stream that ends before its recorded size, real
// bytes after it, is refused as it is copied, and nothing is left. The same
// stream beside a stored entry whose bytes it needs is unpacked.
TEST(UnpackedPackage, AHoleInsideADeflatedEntryHoldsNothing) {
    lintara::testing::TempDir scratch;
    const fs::path temporary = scratch / "tmp";
    fs::create_directories(temporary);
    const fs::path nowhere = scratch / "no-such-folder";
    const std::string zeros(std::size_t{64} << 20, '\0');
    const ZipEntry stream = ZipEntry::deflated(std::string(kModel) + "zeros.bin", zeros);
    // More than a 32nd of what the stream unpacks to.
    const std::uint64_t enough = (zeros.size() / 32) + (std::uint64_t{1} << 20);

    ZipEntry hole_after = stream;
    hole_after.recorded = stream.payload.size() + enough;
    hole_after.hole = enough;
    lintara::testing::write_zip(scratch / "hole.pt2", {hole_after});
    const std::string refused = unpack(scratch / "hole.pt2", nowhere);
    EXPECT_TRUE(refused.starts_with("package entries would unpack to ") && refused.ends_with(" bytes they hold"))
        << refused;
    EXPECT_FALSE(fs::exists(nowhere));

    // Real bytes after the stream, which the bound counts.
    ZipEntry followed = stream;
    followed.payload += std::string(enough, 'j');
    followed.recorded = followed.payload.size();
    lintara::testing::write_zip(scratch / "followed.pt2", {followed});
    EXPECT_EQ(unpack(scratch / "followed.pt2", temporary),
              "package entry '" + stream.name + "' is corrupt: its deflated data ends before its recorded size");
    EXPECT_TRUE(fs::is_empty(temporary)) << "left behind";

    // A hole between two entries, in none; the stored entry's bytes let the
    // stream's zeros pass.
    ZipEntry stored = ZipEntry::stored(std::string(kModel) + "stored.bin", std::string(std::size_t{4} << 20, 's'));
    stored.hole = std::uint64_t{64} << 20;
    const ZipEntry after = ZipEntry::stored(std::string(kModel) + "after.bin", "after");
    lintara::testing::write_zip(scratch / "held.pt2", {stream, stored, after});
    std::vector<std::string> files;
    EXPECT_EQ(unpack(scratch / "held.pt2", temporary, &files), "");
    EXPECT_EQ(files.size(), 3U);
    EXPECT_TRUE(fs::is_empty(temporary)) << "left behind";
}

// The CRC-32 of the file at `path`, read whole, and the bytes that it takes
// on its file system.
std::pair<std::uint32_t, std::uint64_t> crc_and_room(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string chunk(std::size_t{1} << 20, '\0');
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(in.gcount()));
    }
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {static_cast<std::uint32_t>(crc), static_cast<std::uint64_t>(status.st_blocks) * 512};
}

// A stored entry's stretches that lie in a hole of a sparse package file are
// zeros that take no room on either side: each is unpacked as a hole, into a
// file of the entry's size and CRC-32 (a hole at the start, inside, at the
// end, or the whole entry), on the file system of the temporary directory
// and on tmpfs (/dev/shm). Such holes count on neither side of the bound:
// deflated zeros that need more bytes held than the stored entry's bytes are
// refused, however large its holes, and the bound's count of what would be
// written leaves the holes out. A holed entry whose CRC-32 is wrong is
// refused as it is copied.
TEST(UnpackedPackage, AStoredEntrysHolesAreUnpackedAsHoles) {
    lintara::testing::TempDir scratch;
    const std::uint64_t mib = std::uint64_t{1} << 20;
    std::mt19937 random(7);
    const auto bytes = [&](std::size_t count) {
        std::string text(count, '\0');
        for (char& c : text) c = static_cast<char>(random());
        return text;
    };
    const std::string head = bytes(100'000);
    const std::string tail = bytes(70'000);
    const std::vector<ZipEntry> holed = {
        ZipEntry::stored_over_hole(std::string(kModel) + "inside.so", head, 64 * mib, tail),
        ZipEntry::stored_over_hole(std::string(kModel) + "start.bin", "", 16 * mib, tail),
        ZipEntry::stored_over_hole(std::string(kModel) + "end.bin", head, 16 * mib, ""),
        ZipEntry::stored_over_hole(std::string(kModel) + "whole.bin", "", 16 * mib, ""),
    };
    std::vector<ZipEntry> package = holed;
    package.push_back(ZipEntry::stored(std::string(kModel) + "after.json", "{}"));
    lintara::testing::write_zip(scratch / "holed.pt2", package);

    std::vector<fs::path> temporaries = {scratch / "tmp"};
    std::optional<lintara::testing::TempDir> shared_memory;
    if (fs::is_directory("/dev/shm")) {
        ASSERT_EQ(::setenv("TMPDIR", "/dev/shm", 1), 0);
        temporaries.push_back(shared_memory.emplace() / "tmp");
    }
    for (const fs::path& temporary : temporaries) {
        fs::create_directories(temporary);
        ASSERT_EQ(::setenv("TMPDIR", temporary.c_str(), 1), 0);
        {
            const UnpackedPackage unpacked(scratch / "holed.pt2");
            for (const ZipEntry& entry : holed) {
                const fs::path file = fs::path(unpacked.folder()) / kModel.substr(4) / fs::path(entry.name).filename();
                EXPECT_EQ(fs::file_size(file), entry.size) << file;
                const auto [crc, room] = crc_and_room(file);
                EXPECT_EQ(crc, entry.crc) << file;
                EXPECT_LT(room, head.size() + tail.size() + mib) << file << " takes room for its holes";
            }
        }
        ::unsetenv("TMPDIR");
        EXPECT_TRUE(fs::is_empty(temporary)) << "left behind";
    }

    // 256 MiB of deflated zeros need 8 MiB held; a stored entry of 1 MiB of
    // bytes and a 1 GiB hole holds 1 MiB of them, and writes as much.
    const fs::path nowhere = scratch / "no-such-folder";
    const ZipEntry zeros = ZipEntry::deflated(std::string(kModel) + "zeros.bin", std::string(256 * mib, '\0'));
    lintara::testing::write_zip(
        scratch / "bound.pt2",
        {zeros, ZipEntry::stored_over_hole(std::string(kModel) + "big.bin", bytes(mib), 1024 * mib, "")});
    const std::string words = "package entries would unpack to ";
    const std::string refused = unpack(scratch / "bound.pt2", nowhere);
    ASSERT_TRUE(refused.starts_with(words) && refused.ends_with(" bytes they hold")) << refused;
    EXPECT_LT(std::stoull(refused.substr(words.size())), 258 * mib) << refused;
    EXPECT_FALSE(fs::exists(nowhere));

    ZipEntry wrong = holed.front();
    wrong.crc ^= 1;
    lintara::testing::write_zip(scratch / "wrong.pt2", {wrong});
    fs::create_directories(scratch / "tmp");
    EXPECT_EQ(unpack(scratch / "wrong.pt2", scratch / "tmp"),
              "package entry '" + wrong.name + "' is corrupt: its CRC-32 does not match");
    EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "left behind";
}

// An interruption check that throws at its n-th call, for each n in turn:
// what it throws stops the unpacking (and the encoder's load, whose errors
// otherwise become TransformerError) and passes unchanged; nothing is left
// in the temporary directory. The last n lets the load complete. The same
// for a package of stored entries with holes, stopped between any two of
// their stretches.
TEST(UnpackedPackage, AnInterruptionStopsUnpackingAndPassesUnchanged) {
    struct Stop {};
    lintara::testing::TempDir packages;
    const std::uint64_t mib = std::uint64_t{1} << 20;
    std::vector<ZipEntry> holed;
    for (int i = 0; i < 3; ++i) {
        holed.push_back(ZipEntry::stored_over_hole(std::string(kModel) + "holed-" + std::to_string(i),
                                                   std::string(std::size_t{300'000}, 'h'), 8 * mib, "tail"));
    }
    lintara::testing::write_zip(packages / "holed.pt2", holed);
    lintara::testing::TempDir scratch;
    ASSERT_EQ(::setenv("TMPDIR", scratch.path().c_str(), 1), 0);
    const std::vector<std::string> vocabulary = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "the"};
    for (const int form : {0, 1, 2}) {
        const bool encoder = form == 1;
        const fs::path package =
            form == 2 ? packages / "holed.pt2" : lintara::testing::transformer_package("identity");
        int stops = 0;
        for (int stop_at = 0;; ++stop_at) {
            int calls = 0;
            const lintara::InterruptionCheck check([&] {
                if (calls++ == stop_at) throw Stop{};
            });
            bool stopped = false;
            try {
                if (encoder) {
                    const lintara::TransformerEncoder loaded(package, vocabulary, true, true, 0, 512, "[UNK]",
                                                             "[CLS]", "[SEP]", "##", 100);
                } else {
                    const UnpackedPackage unpacked(package);
                }
            } catch (const Stop&) {
                stopped = true;
                ++stops;
            }
            EXPECT_TRUE(fs::is_empty(scratch.path())) << stop_at;
            if (!stopped) break;
        }
        // A point per entry and per chunk of the model library; per entry,
        // chunk and hole of the holed ones.
        EXPECT_GT(stops, form == 2 ? 3 * 3 : 8) << form;
    }
    ::unsetenv("TMPDIR");
}

}  // namespace
