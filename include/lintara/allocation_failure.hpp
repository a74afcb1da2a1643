#pragma once

// Running out of memory told with a message of its own: a std::bad_alloc, so
// that callers (and the Python module, which raises MemoryError for it) treat
// it as any other exhausted memory, whose what() says where memory ran out.
// Like the library's error classes it carries a LoadingContext: memory that
// runs out while a processor loads its bundle (or looks it up in a model
// index) leaves as an AllocationFailure that names the processor and where
// it was loaded from.

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "lintara/loading_context.hpp"

namespace lintara::detail {

class AllocationFailure : public std::bad_alloc, public LoadingContext {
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
