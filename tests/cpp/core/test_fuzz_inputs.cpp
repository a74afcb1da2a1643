// Replays the fuzz targets' seed corpora and every input a fuzz run found
// failing (tests/fuzz/regressions/) through the same code as the targets.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_inputs.hpp"
#include "../bundle_writer.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(const std::string& target) {
    std::vector<fs::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(LINTARA_SOURCE_DIR) / "tests" / "fuzz" / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    }
    return files;
}

TEST(FuzzInputs, JsonReader) {
    const std::vector<fs::path> files = inputs("json");
    ASSERT_FALSE(files.empty());
    int parsed = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file);
        parsed += lintara::fuzz::parse_json_input(lintara::testing::read_file(file)) ? 1 : 0;
    }
    EXPECT_GT(parsed, 0);
}

TEST(FuzzInputs, BundleOpening) {
    const lintara::fuzz::BundleScratch scratch;
    const std::vector<fs::path> files = inputs("bundle");
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file);
        const bool opened = scratch.open(lintara::testing::read_file(file));
        // Of the seeds only the valid ones and the one whose artifact is a
        // link inside the bundle open; the others name a trap.
        if (file.parent_path().parent_path().filename() == "corpus") {
            const std::string name = file.filename().string();
            EXPECT_EQ(opened, name.ends_with("_valid") || name == "inside_link_artifact");
        }
    }
}

}  // namespace
