#pragma once

// Test support for the transformer encoder: the compiled test packages of
// tests/fixtures/transformer_packages.py, made once per build, and the eager
// reference of tests/fixtures/transformer_reference.py.

#include <torch/headeronly/version.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lintara/json.hpp"
#include "tests/cpp/fixture_scripts.hpp"

namespace lintara::testing {

// The directory of the packages <name>.pt2: identity, mask, context, small,
// positions, two_outputs, float64, wrong_rank. Compiling them takes a while,
// so the set is keyed only on the script that builds them and on the torch
// release that compiles them.
inline const std::filesystem::path& transformer_packages() {
    static const std::filesystem::path dir =
        fixture_set_of("transformer-packages", {"transformer_packages.py"}, "torch " TORCH_VERSION,
                       [](const std::filesystem::path& out) { run_fixture_script("transformer_packages.py", {out.string()}); });
    return dir;
}

inline std::filesystem::path transformer_package(std::string_view name) {
    return transformer_packages() / (std::string(name) + ".pt2");
}

using Rows = std::vector<std::vector<float>>;

// The eager reference's rows for each job of `jobs` (the JSON text of a list
// of jobs; see transformer_reference.py), made once per build.
inline std::vector<Rows> eager_reference(const std::string& jobs) {
    const std::filesystem::path dir = fixture_set("transformer-reference", jobs, [&](const std::filesystem::path& out) {
        std::ofstream(out / "jobs.json", std::ios::binary) << jobs;
        run_fixture_script("transformer_reference.py", {(out / "jobs.json").string(), (out / "rows.json").string()});
    });
    const detail::JsonValue results = detail::load_json(dir / "rows.json");
    std::vector<Rows> out;
    for (const detail::JsonValue& job : results.as_array()) {
        Rows rows;
        for (const detail::JsonValue& row : job.as_array()) {
            std::vector<float> values;
            for (const detail::JsonValue& value : row.as_array()) values.push_back(static_cast<float>(value.as_number()));
            rows.push_back(std::move(values));
        }
        out.push_back(std::move(rows));
    }
    return out;
}

// The JSON text of a list of integers.
inline std::string json_list(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

}  // namespace lintara::testing
