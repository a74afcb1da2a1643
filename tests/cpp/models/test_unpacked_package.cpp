// A package file unpacked into a folder of the encoder's own: the model's
// entries at their names below the archive's top folder, the model library
// found in it, and the folder removed with everything in it (following no
// symbolic link out of it) when it goes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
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

// An entry's data holds the bytes that the file stores of it: a hole of a
// sparse file inside its recorded compressed size holds none, after its
// deflate stream or as the data of a stored entry, and such a package is
// refused before anything is made when what it would write is more than
// kMaxUnpackedRatio times the bytes it holds. A deflate stream that ends
// before its recorded size, real bytes after it, is refused as it is
// copied, and nothing is left. The same entries without the hole, or with a
// hole of less than a 32nd, are unpacked.
TEST(UnpackedPackage, AHoleInsideAnEntryHoldsNothing) {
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
    ZipEntry stored_hole = ZipEntry::stored(std::string(kModel) + "stored.bin", "");
    stored_hole.size = stored_hole.recorded = stored_hole.hole = std::uint64_t{16} << 20;
    stored_hole.crc = ZipEntry::crc_of(std::string(stored_hole.size, '\0'));
    for (const ZipEntry& entry : {hole_after, stored_hole}) {
        lintara::testing::write_zip(scratch / "hole.pt2", {entry});
        const std::string refused = unpack(scratch / "hole.pt2", nowhere);
        EXPECT_TRUE(refused.starts_with("package entries would unpack to ") && refused.ends_with(" bytes they hold"))
            << entry.name << ": " << refused;
    }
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

// An interruption check that throws at its n-th call, for each n in turn:
// what it throws stops the unpacking (and the encoder's load, whose errors
// otherwise become TransformerError) and passes unchanged; nothing is left
// in the temporary directory. The last n lets the load complete.
TEST(UnpackedPackage, AnInterruptionStopsUnpackingAndPassesUnchanged) {
    struct Stop {};
    const fs::path package = lintara::testing::transformer_package("identity");
    lintara::testing::TempDir scratch;
    ASSERT_EQ(::setenv("TMPDIR", scratch.path().c_str(), 1), 0);
    const std::vector<std::string> vocabulary = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "the"};
    for (const bool encoder : {false, true}) {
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
        // A point per entry and per chunk of the model library.
        EXPECT_GT(stops, 8) << encoder;
    }
    ::unsetenv("TMPDIR");
}

}  // namespace
