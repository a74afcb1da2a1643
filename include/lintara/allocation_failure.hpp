#pragma once

// Running out of memory told with a message of its own: a std::bad_alloc, so
// that callers (and the Python module, which raises MemoryError for it) treat
// it as any other exhausted memory, whose what() says where memory ran out.

#include <new>
#include <string>
#include <utility>

namespace lintara::detail {

class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace lintara::detail
