// A package file unpacked into a folder of the encoder's own: the model's
// entries at their names below the archive's top folder, the model library
// found in it, and the folder removed with everything in it (following no
// symbolic link out of it) when it goes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "encoders/transformer/package_library.hpp"
#include "encoders/transformer/unpacked_package.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/transformer.hpp"
#include "tests/cpp/bundle_writer.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::detail::remove_folder;
using lintara::detail::UnpackedPackage;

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

// Removing a folder passes a pause point for each entry it removes (and
// each folder it enters or leaves), calling the pause installed innermost
// on its thread, and none once that is gone.
TEST(UnpackedPackage, RemovingAFolderPassesPausePoints) {
    lintara::testing::TempDir scratch;
    const fs::path folder = scratch / "folder";
    for (int i = 0; i < 300; ++i) write(folder / std::string("f").append(std::to_string(i)) / "deeper" / "x", "x");
    std::size_t outer = 0;
    std::size_t inner = 0;
    const auto count = [](void* counter) noexcept { ++*static_cast<std::size_t*>(counter); };
    {
        const lintara::PausePoints outer_pauses(count, &outer);
        {
            const lintara::PausePoints inner_pauses(count, &inner);
            EXPECT_TRUE(remove_folder(folder.c_str()));
        }
        lintara::pause_point();
    }
    lintara::pause_point();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_GE(inner, 900u);  // 300 folders, 300 below them, 300 files
    EXPECT_EQ(outer, 1u);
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
