// Running out of memory as callers see it: the standard library's
// std::bad_alloc, or ATen's allocator failing (a c10 error of its own).
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace lintara::detail {

// The message of an error that reports exhausted memory (std::bad_alloc's
// what(), or the allocator's message without ATen's backtrace), or nothing
// for any other error.
std::optional<std::string> out_of_memory_message(const std::exception& error);

}  // namespace lintara::detail
