#include "runtime/out_of_memory.hpp"

#include <new>
#include <string_view>

#include <c10/util/Exception.h>

namespace lintara::detail {

std::optional<std::string> out_of_memory_message(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return std::string(error.what());
    if (const auto* aten = dynamic_cast<const c10::Error*>(&error)) {
        // Other devices' allocators report with c10::OutOfMemoryError, the
        // CPU allocator with a plain c10::Error.
        if (dynamic_cast<const c10::OutOfMemoryError*>(&error) != nullptr) {
            return std::string(aten->what_without_backtrace());
        }
        return allocator_failure_in(aten->what_without_backtrace());
    }
    return std::nullopt;
}

std::optional<std::string> allocator_failure_in(std::string_view text) {
    for (const std::string_view backtrace : {"\nframe #", "\nException raised from "}) {
        text = text.substr(0, text.find(backtrace));
    }
    // "can't allocate memory" where posix_memalign failed (Linux), "not
    // enough memory" where malloc did.
    for (const std::string_view failure : {"DefaultCPUAllocator: can't allocate memory",
                                           "DefaultCPUAllocator: not enough memory"}) {
        if (text.find(failure) != std::string_view::npos) return std::string(text);
    }
    return std::nullopt;
}

}  // namespace lintara::detail
