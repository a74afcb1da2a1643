#pragma once

// Running out of memory told with a message of its own: a std::bad_alloc, so
// that callers (and the Python module, which raises MemoryError for it) treat
// it as any other exhausted memory, whose what() says where memory ran out.

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace lintara::detail {

class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A system call's failure `error` (an errno value) while doing `what`,
// thrown as "<what>: <the system's words>": AllocationFailure when the
// system lacked the memory (ENOMEM), else Error.
template <class Error>
[[noreturn]] void throw_system_error(const std::string& what, int error) {
    std::string message = what + ": " + std::generic_category().message(error);
    if (error == ENOMEM) throw AllocationFailure(std::move(message));
    throw Error(std::move(message));
}

}  // namespace lintara::detail
