// libFuzzer target: the JSON reader on arbitrary bytes (see fuzz_inputs.hpp).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lintara::fuzz::parse_json_input(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
