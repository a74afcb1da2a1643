#pragma once

// What the fuzz targets do with one input, shared by the libFuzzer targets
// (tests/fuzz/*_fuzz.cpp) and by the unit test that replays the seed corpora
// and every input a fuzz run found failing (tests/cpp/core/test_fuzz_inputs.cpp).
// A failure inside is a trap or a sanitizer report, never a return value.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "lintara/bundle.hpp"
#include "lintara/json.hpp"

namespace lintara::fuzz {

namespace detail_ {

inline std::size_t walk(const lintara::detail::JsonValue& value) {
    std::size_t seen = 1;
    if (value.is_array()) {
        for (const auto& element : value.as_array("a")) seen += walk(element);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.as_object("o")) {
            if (value.find(key) != &member || &value.at(key, "o") != &member) __builtin_trap();
            seen += walk(member);
        }
    } else if (value.is_string()) {
        seen += value.as_string().size();
    } else if (value.is_integer()) {
        if (value.as_number() != static_cast<double>(value.as_integer())) __builtin_trap();
    } else if (value.is_number()) {
        static_cast<void>(value.as_number());
    } else if (value.is_bool()) {
        static_cast<void>(value.as_bool());
    }
    // A missing key is always refused with JsonError.
    try {
        static_cast<void>(value.at("\x01missing", "p"));
        __builtin_trap();
    } catch (const lintara::detail::JsonError&) {
    }
    return seen;
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace detail_

// The JSON reader on arbitrary bytes: a parse either succeeds or throws
// JsonError; a parsed value is walked through every typed accessor. Returns
// whether the text parsed.
inline bool parse_json_input(std::string_view text) {
    try {
        static_cast<void>(detail_::walk(lintara::detail::parse_json(text)));
        return true;
    } catch (const lintara::detail::JsonError&) {
        return false;
    }
}

// A scratch bundle directory whose manifest and tensor file come from an
// input: the manifest text, one NUL byte, then the tensor file's bytes (no
// NUL: the whole input is the manifest and the tensor file is empty). Beside
// them lie a fixed assets file and artifact, and traps a manifest may name: a
// FIFO, a directory, links to devices and to a file outside the bundle, and a
// link that stays inside it.
class BundleScratch {
public:
    BundleScratch() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "lintara-bundle-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        bundle_ = root_ / "bundle";
        fs::create_directories(bundle_ / "pkg");
        fs::create_directories(root_ / "outside");
        detail_::write_file(bundle_ / "assets.json", R"({"config": {"hidden_dim": 4}})");
        detail_::write_file(bundle_ / "pkg" / "model.bin", "package bytes");
        detail_::write_file(root_ / "outside" / "model.bin", "package bytes");
        if (::mkfifo((bundle_ / "fifo").c_str(), 0600) != 0) std::abort();
        fs::create_symlink("/dev/zero", bundle_ / "zero");
        fs::create_symlink("/dev/null", bundle_ / "null");
        fs::create_symlink("../outside/model.bin", bundle_ / "out.bin");
        fs::create_symlink("pkg/model.bin", bundle_ / "in.bin");
    }
    BundleScratch(const BundleScratch&) = delete;
    BundleScratch& operator=(const BundleScratch&) = delete;
    ~BundleScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Opens the bundle the input makes, without and then with verification,
    // and reads every tensor of it whole. Returns whether it opened; any
    // refusal must be a ModelBundleError.
    bool open(std::string_view input) const {
        const std::size_t split = std::min(input.find('\0'), input.size());
        detail_::write_file(bundle_ / "manifest.json", input.substr(0, split));
        detail_::write_file(bundle_ / "tensors.bin", input.substr(std::min(split + 1, input.size())));
        try {
            read_all(false);
            read_all(true);
            return true;
        } catch (const lintara::ModelBundleError&) {
            return false;
        }
    }

private:
    void read_all(bool verify) const {
        const lintara::ModelBundle bundle(bundle_, verify);
        for (const lintara::TensorDescriptor& tensor : bundle.tensors()) {
            const std::byte* data = bundle.tensor_data(tensor.name);
            if (&bundle.tensor(tensor.name) != &tensor) __builtin_trap();
            if (tensor.offset + tensor.nbytes > bundle.tensor_file_size()) __builtin_trap();
            // Reading every byte catches a range outside the mapping.
            static_cast<void>(lintara::detail::sha256_hex(data, tensor.nbytes));
        }
    }

    std::filesystem::path root_;
    std::filesystem::path bundle_;
};

}  // namespace lintara::fuzz
