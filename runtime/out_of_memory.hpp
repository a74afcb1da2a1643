// Running out of memory as callers see it: the standard library's
// std::bad_alloc, or ATen's allocator failing (a c10 error of its own).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "lintara/allocation_failure.hpp"

namespace lintara::detail {

// The message of an error that reports exhausted memory (std::bad_alloc's
// what(), or the allocator's message without ATen's backtrace; an ATen error
// whose message memory ran out while it was made gives std::bad_alloc's), or
// nothing for any other error.
std::optional<std::string> out_of_memory_message(const std::exception& error);

// The message of an ATen error without the backtrace that its what() adds
// (and makes when first asked, which crashes where memory is short), or
// nothing for any other error.
std::optional<std::string> aten_message(const std::exception& error);

// `text` up to the backtrace that ATen appends to its messages (all of it
// when there is none).
std::string_view without_aten_backtrace(std::string_view text);

// `text` up to its backtrace when that is ATen's CPU allocator's message
// whole, else nothing: the allocator's words inside another message (a
// path, an archive entry's name) are not its failure. An error raised
// inside a compiled package reaches the runtime as text alone (a
// std::runtime_error whose message is the original's, backtrace and all).
std::optional<std::string> allocator_failure_in(std::string_view text);

// Running out of memory as libtorch relays it in text, from its record of an
// ATen call that failed (`what` with the backtrace, `what_without_backtrace`
// without): the allocator's message whole, std::bad_alloc's, a message that
// memory ran out while it was made (std::bad_alloc's message then), or
// nothing for any other error or for no record (both empty).
std::optional<std::string> relayed_out_of_memory(std::string_view what, std::string_view what_without_backtrace);

// Whether `message`, the system loader's account of a library it could not
// load (dlerror()'s text), says that it ran out of memory: the error number
// it reports is ENOMEM (its message ends with the system's words for it),
// its message could not be made ("out of memory"), or it names one of the
// two steps that fail for lack of memory alone and then report no error
// number (the object's record, and the copy of the library's name before
// the file is opened).
bool loader_out_of_memory(std::string_view message);

}  // namespace lintara::detail
