#pragma once

// Test support for the transformer encoder: the compiled test packages of
// tests/fixtures/transformer_packages.py, made once per build, and the eager
// reference of tests/fixtures/transformer_reference.py.

#include <torch/headeronly/version.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "encoders/subword/byte_bpe_internal.hpp"
#include "lintara/encoder_errors.hpp"
#include "lintara/json.hpp"
#include "lintara/unicode.hpp"
#include "tests/cpp/fixture_scripts.hpp"

namespace lintara::testing {

// The directory of the packages <name>.pt2: identity, mask, context, small,
// positions, two_outputs, float64, wrong_rank. Compiling them takes a while,
// so the set is keyed only on the script that builds them and on the torch
// release that compiles them.
inline const std::filesystem::path& transformer_packages() {
    static const std::filesystem::path dir = fixture_set_of(
        "transformer-packages", {"transformer_packages.py"}, "torch " TORCH_VERSION,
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
            for (const detail::JsonValue& value : row.as_array()) {
                values.push_back(static_cast<float>(value.as_number()));
            }
            rows.push_back(std::move(values));
        }
        out.push_back(std::move(rows));
    }
    return out;
}

// The class and message of what run() throws, or "" when it returns.
inline std::string error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const TransformerError& error) {
        return std::string("TransformerError: ") + error.what();
    } catch (const detail::JsonError& error) {
        return std::string("JsonError: ") + error.what();
    } catch (const WordPieceError& error) {
        return std::string("WordPieceError: ") + error.what();
    } catch (const SubwordError& error) {
        return std::string("SubwordError: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "";
}

// "<unk>", "<s>", "</s>" (ids 0 to 2), then the 256 byte characters of a
// byte-level BPE vocabulary in byte order (ids 3 to 258).
inline std::vector<std::string> byte_level_vocabulary() {
    std::vector<std::string> vocabulary = {"<unk>", "<s>", "</s>"};
    for (unsigned byte = 0; byte < 256; ++byte) {
        vocabulary.emplace_back();
        append_utf8(detail::byte_level_character(static_cast<unsigned char>(byte)), vocabulary.back());
    }
    return vocabulary;
}

// The JSON text of a list of integers.
inline std::string json_list(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    return text + "]";
}

}  // namespace lintara::testing
