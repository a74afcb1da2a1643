// Loading a package of many entries reaches interruption points all along:
// walking the archive's central directory, choosing the entries to unpack
// (and checking them), unpacking them, and looking up the model library in
// the folder they make. At a number of entries and at four times as many,
// the most allocations between two points (work_between_points.hpp) stay
// the same while the points grow; a step that goes through every entry
// without a point shows as a stretch four times as long.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "encoders/transformer/package_library.hpp"
#include "encoders/transformer/unpacked_package.hpp"
#include "tests/cpp/bundle_writer.hpp"
#include "tests/cpp/pacing/work_between_points.hpp"
#include "tests/cpp/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::testing::WorkBetweenPoints;
using lintara::testing::ZipEntry;

// A name longer than a string keeps inline, so that copying it allocates.
std::string long_name(std::size_t k) { return "an-entry-of-the-package-" + std::to_string(k); }

struct Watched {
    std::int64_t allocations = 0;
    std::int64_t points = 0;
};

Watched watch(const std::function<void()>& call) {
    const WorkBetweenPoints work;
    call();
    return {work.largest().allocations, work.points()};
}

// call(n) at n = size and 4 * size, each made by make(n) before it is
// watched.
void expect_paced(const std::string& name, std::size_t size,
                  const std::function<std::function<void()>(std::size_t)>& make) {
    SCOPED_TRACE(name);
    const std::function<void()> small_call = make(size);
    const Watched small = watch(small_call);
    const std::function<void()> large_call = make(4 * size);
    const Watched large = watch(large_call);
    EXPECT_LE(large.allocations, small.allocations * 3 / 2 + 64)
        << "allocations at " << size << " and " << 4 * size << " entries";
    EXPECT_GE(large.points, 2 * small.points) << small.points << " points at " << size;
}

TEST(PackagePacing, LoadingAPackageOfManyEntriesReachesPointsAllAlong) {
    lintara::testing::TempDir scratch;
    const fs::path temporary = scratch / "tmp";
    fs::create_directories(temporary);
    ASSERT_EQ(::setenv("TMPDIR", temporary.c_str(), 1), 0);
    const std::string model = "top/data/aotinductor/model/";
    const auto package = [&](std::size_t inside, std::size_t outside) {
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < outside; ++i) entries.push_back(ZipEntry::stored("top/other/" + long_name(i), ""));
        for (std::size_t i = 0; i < inside; ++i) entries.push_back(ZipEntry::stored(model + long_name(i), "x"));
        const fs::path path = scratch / ("package-" + std::to_string(inside) + "-" + std::to_string(outside) + ".pt2");
        lintara::testing::write_zip(path, entries);
        return [path] { const lintara::detail::UnpackedPackage unpacked(path); };
    };
    // (At most kMaxFiles to unpack: 4,000 of them.)
    expect_paced("entries to unpack", 1000, [&](std::size_t n) { return package(n, 0); });
    expect_paced("entries passed over", 10'000, [&](std::size_t n) { return package(1, n); });

    // An unpacked folder of many files, found below one of many top folders.
    const auto folder = [&](std::size_t files, std::size_t tops) {
        const fs::path root = scratch / ("folder-" + std::to_string(files) + "-" + std::to_string(tops));
        const fs::path library = root / "top" / "data" / "aotinductor" / "model";
        fs::create_directories(library);
        for (std::size_t i = 0; i < tops; ++i) fs::create_directories(root / long_name(i));
        for (std::size_t i = 0; i < files; ++i) std::ofstream(library / long_name(i)).put('x');
        std::ofstream(library / "model.wrapper.so").put('x');
        std::ofstream(library / "model.wrapper_metadata.json") << R"({"AOTI_DEVICE_KEY": "cpu"})";
        return [root, library] {
            EXPECT_EQ(lintara::detail::package_model_library(root.string()), (library / "model.wrapper.so").string());
        };
    };
    expect_paced("files beside the model library", 1000, [&](std::size_t n) { return folder(n, 0); });
    expect_paced("top folders", 1000, [&](std::size_t n) { return folder(0, n); });
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
