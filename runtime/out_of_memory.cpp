#include "runtime/out_of_memory.hpp"

#include <new>
#include <string_view>

#include <c10/util/Exception.h>

namespace lintara::detail {

std::optional<std::string> out_of_memory_message(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return std::string(error.what());
    if (const auto* aten = dynamic_cast<const c10::Error*>(&error)) {
        // The CPU allocator reports with a plain c10::Error; other devices'
        // allocators with c10::OutOfMemoryError.
        const std::string_view message = aten->what_without_backtrace();
        if (dynamic_cast<const c10::OutOfMemoryError*>(&error) != nullptr ||
            message.find("DefaultCPUAllocator: not enough memory") != std::string_view::npos) {
            return std::string(message);
        }
    }
    return std::nullopt;
}

}  // namespace lintara::detail
