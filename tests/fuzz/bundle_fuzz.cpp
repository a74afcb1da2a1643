// libFuzzer target: opening a model bundle whose manifest and tensor file come
// from the input (see fuzz_inputs.hpp for the input's form and the scratch
// bundle around it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tests/fuzz/fuzz_inputs.hpp"

namespace {

// Made once per process, removed at exit.
std::unique_ptr<lintara::fuzz::BundleScratch> g_scratch;

void remove_scratch() { g_scratch.reset(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_scratch = std::make_unique<lintara::fuzz::BundleScratch>();
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_scratch->open(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
