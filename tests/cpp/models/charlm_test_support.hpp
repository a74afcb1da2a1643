#pragma once

// Test support for the character language model: the bundles of
// tests/fixtures/charlm_bundles.py.

#include <filesystem>
#include <string>

#include "tests/cpp/fixture_scripts.hpp"

namespace lintara::testing {

// One part of the bundles written by tests/fixtures/charlm_bundles.py, made
// once per build.
inline std::filesystem::path charlm_fixtures(const std::string& part) {
    return fixture_set("charlm-" + part, part, [&](const std::filesystem::path& dir) {
               run_fixture_script("charlm_bundles.py", {dir.string(), part});
           }) /
           part;
}

}  // namespace lintara::testing
