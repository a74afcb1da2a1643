// libFuzzer target: opening a model bundle whose manifest and tensor file come
// from the input. The input is the manifest text, one NUL byte, then the
// tensor file's bytes (no NUL: the whole input is the manifest and the tensor
// file is empty). They are written into a scratch bundle that also holds a
// fixed assets file and artifact, and traps a manifest may name: a FIFO, a
// directory, links to devices and to a file outside the bundle, and a link
// that stays inside it. An opening either succeeds or throws ModelBundleError;
// every tensor of an open bundle is read whole.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "lintara/bundle.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_scratch;
fs::path g_bundle;

void write_file(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(g_scratch, ignored);
}

std::size_t open_and_read(bool verify) {
    const lintara::ModelBundle bundle(g_bundle, verify);
    std::size_t seen = bundle.assets_json().size() + bundle.tensor_names().size();
    for (const lintara::TensorDescriptor& tensor : bundle.tensors()) {
        const std::byte* data = bundle.tensor_data(tensor.name);
        if (&bundle.tensor(tensor.name) != &tensor) __builtin_trap();
        if (tensor.offset + tensor.nbytes > bundle.tensor_file_size()) __builtin_trap();
        // Reading every byte catches a range outside the mapping.
        seen += lintara::detail::sha256_hex(data, tensor.nbytes).size();
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "lintara-bundle-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    g_scratch = pattern;
    std::atexit(remove_scratch);
    g_bundle = g_scratch / "bundle";
    fs::create_directories(g_bundle / "pkg");
    fs::create_directories(g_scratch / "outside");
    write_file(g_bundle / "assets.json", R"({"config": {"hidden_dim": 4}})");
    write_file(g_bundle / "pkg" / "model.bin", "package bytes");
    write_file(g_scratch / "outside" / "model.bin", "package bytes");
    if (::mkfifo((g_bundle / "fifo").c_str(), 0600) != 0) std::abort();
    fs::create_symlink("/dev/zero", g_bundle / "zero");
    fs::create_symlink("/dev/null", g_bundle / "null");
    fs::create_symlink("../outside/model.bin", g_bundle / "out.bin");
    fs::create_symlink("pkg/model.bin", g_bundle / "in.bin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    write_file(g_bundle / "manifest.json", input.substr(0, split));
    write_file(g_bundle / "tensors.bin", input.substr(std::min(split + 1, input.size())));
    try {
        static_cast<void>(open_and_read(false));
        static_cast<void>(open_and_read(true));
    } catch (const lintara::ModelBundleError&) {
    }
    return 0;
}
