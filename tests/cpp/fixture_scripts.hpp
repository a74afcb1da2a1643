#pragma once

// Test support for what the Python scripts of tests/fixtures make: finding
// the checkout, running a script, and fixture sets made once per build.
//
// The test binaries run from the checkout root (as ctest starts them) or from
// anywhere inside it, the build directory included.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lintara/bundle.hpp"

namespace lintara::testing {

namespace fixture_detail {

inline bool is_checkout(const std::filesystem::path& dir) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(dir / "tests/fixtures/bundle_writer.py", ignored);
}

inline std::filesystem::path find_checkout() {
    std::error_code ignored;
    const std::filesystem::path starts[] = {
        std::filesystem::current_path(),
        std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path(),
    };
    for (std::filesystem::path dir : starts) {
        for (; !dir.empty(); dir = dir.parent_path()) {
            if (is_checkout(dir)) return dir;
            if (dir == dir.parent_path()) break;
        }
    }
    throw std::runtime_error("the tests must run inside the checkout");
}

// A shell word holding `text` literally.
inline std::string quoted(std::string_view text) {
    std::string word = "'";
    for (char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
}

inline std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds an exclusive lock on a file while it lives.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + file.string());
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { ::close(fd_); }

private:
    int fd_;
};

}  // namespace fixture_detail

// The checkout root: the nearest directory holding tests/fixtures, searched
// from the working directory up, then from the test binary's directory up.
inline const std::filesystem::path& source_root() {
    static const std::filesystem::path root = fixture_detail::find_checkout();
    return root;
}

// Runs tests/fixtures/<script> with the arguments under the build's Python.
// Throws when the script fails.
inline void run_fixture_script(std::string_view script, const std::vector<std::string>& arguments) {
    std::string command = fixture_detail::quoted(LINTARA_PYTHON);
    command.push_back(' ');
    command.append(fixture_detail::quoted((source_root() / "tests/fixtures" / script).string()));
    for (const std::string& argument : arguments) {
        command.push_back(' ');
        command.append(fixture_detail::quoted(argument));
    }
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("the fixture script failed: " + command);
    }
}

namespace fixture_detail {

// The directory <test binary's directory>/test-fixtures/<name>-<key>, where
// key hashes `keyed`, made by make(dir) unless a complete one exists. Processes
// asking at once wait for the one that makes it; a set left half-made is made
// again.
inline std::filesystem::path keyed_fixture_set(std::string_view name, std::string keyed,
                                               const std::function<void(const std::filesystem::path&)>& make) {
    namespace fs = std::filesystem;
    keyed.append(name).append(1, '\0');
    const std::string key = detail::sha256_hex(keyed.data(), keyed.size()).substr(0, 16);

    std::error_code ignored;
    const fs::path cache = fs::read_symlink("/proc/self/exe", ignored).parent_path() / "test-fixtures";
    fs::create_directories(cache);
    const std::string stem = std::string(name) + "-" + key;
    const fs::path dir = cache / stem;
    const FileLock lock(cache / (stem + ".lock"));
    if (!fs::exists(dir / ".complete")) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        make(dir);
        std::ofstream(dir / ".complete").put('\n');
    }
    return dir;
}

inline void append_script(std::string& keyed, const std::filesystem::path& script) {
    keyed.append(script.filename().string()).append(1, '\0');
    keyed.append(read_all(script)).append(1, '\0');
}

}  // namespace fixture_detail

// A fixture set made once per build: the directory
// <test binary's directory>/test-fixtures/<name>-<key>, where key is a hash of
// every script of tests/fixtures, of the name and of `request`. The first call
// in any test process runs make(dir) to fill it; later calls, from this
// process or any other, find it made. Processes asking at once wait for the
// one that makes it; a set left half-made is made again.
inline std::filesystem::path fixture_set(std::string_view name, std::string_view request,
                                         const std::function<void(const std::filesystem::path&)>& make) {
    namespace fs = std::filesystem;
    std::vector<fs::path> scripts;
    for (const fs::directory_entry& entry : fs::directory_iterator(source_root() / "tests/fixtures")) {
        if (entry.path().extension() == ".py") scripts.push_back(entry.path());
    }
    std::ranges::sort(scripts);
    std::string keyed;
    for (const fs::path& script : scripts) fixture_detail::append_script(keyed, script);
    keyed.append(request).append(1, '\0');
    return fixture_detail::keyed_fixture_set(name, std::move(keyed), make);
}

// As fixture_set, for a set that is costly to make: keyed only on the named
// scripts of tests/fixtures (those the set is made from), on the name and on
// `request` (which names whatever else the set depends on, such as the torch
// version), so that changes to other scripts keep it.
inline std::filesystem::path fixture_set_of(std::string_view name, const std::vector<std::string>& scripts,
                                            std::string_view request,
                                            const std::function<void(const std::filesystem::path&)>& make) {
    std::string keyed;
    for (const std::string& script : scripts) {
        fixture_detail::append_script(keyed, source_root() / "tests/fixtures" / script);
    }
    keyed.append(request).append(1, '\0');
    return fixture_detail::keyed_fixture_set(name, std::move(keyed), make);
}

// `text` with every "<dir>" replaced by dir.
inline std::string with_dir(std::string text, const std::filesystem::path& dir) {
    const std::string path = dir.string();
    for (std::size_t at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>", at)) {
        text.replace(at, 5, path);
        at += path.size();
    }
    return text;
}

// A fixture set made by one of the job-list writers of tests/fixtures (such
// as bundle_writer.py): `jobs` is the JSON text of the jobs, with "<dir>"
// standing for the set's directory.
inline std::filesystem::path job_fixture_set(std::string_view name, std::string_view script,
                                             const std::string& jobs) {
    return fixture_set(name, std::string(script) + '\0' + jobs, [&](const std::filesystem::path& dir) {
        const std::filesystem::path job_file = dir / "jobs.json";
        std::ofstream(job_file, std::ios::binary) << with_dir(jobs, dir);
        run_fixture_script(script, {job_file.string()});
    });
}

}  // namespace lintara::testing
