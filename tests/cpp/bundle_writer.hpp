#pragma once

// Test support: a scratch directory removed with the object, and a call of
// the test-bundle writer (tests/fixtures/bundle_writer.py) on a JSON list of
// jobs.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "fixture_scripts.hpp"

namespace lintara::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lintara-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a scratch directory: " + pattern);
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the writer on `jobs` (the JSON text of one job or a list of jobs; see
// the writer's documentation), keeping the job file in `scratch`. Throws when
// the writer fails.
inline void run_bundle_writer(std::string_view jobs, const std::filesystem::path& scratch) {
    const std::filesystem::path job_file = scratch / "bundle-writer-jobs.json";
    write_file(job_file, jobs);
    run_fixture_script("bundle_writer.py", {job_file.string()});
}

}  // namespace lintara::testing
