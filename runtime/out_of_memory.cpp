#include "runtime/out_of_memory.hpp"

#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>

#include <c10/util/Exception.h>

namespace lintara::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `text` is `pattern` whole, where '#' in the pattern stands for
// one or more digits and '*' for any text without a line break; every other
// character stands for itself.
bool matches(std::string_view text, std::string_view pattern) {
    while (!pattern.empty()) {
        const char p = pattern.front();
        pattern.remove_prefix(1);
        if (p == '#') {
            if (text.empty() || !is_digit(text.front())) return false;
            while (!text.empty() && is_digit(text.front())) text.remove_prefix(1);
        } else if (p == '*') {
            for (std::size_t n = 0;; ++n) {
                if (matches(text.substr(n), pattern)) return true;
                if (n == text.size() || text[n] == '\n') return false;
            }
        } else {
            if (text.empty() || text.front() != p) return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

// Whether ATen's message was cut short while it was made. ATen builds its
// messages in string streams, which drop what they cannot allocate: a
// message left empty, or an enforce failure's that ends before the "] "
// after its source location (as the CPU allocator's failure does when
// memory runs out), tells that memory ran out.
bool message_cut_short(std::string_view message) {
    constexpr std::string_view kEnforce = "[enforce fail at ";
    if (message.empty()) return true;
    if (message.size() < kEnforce.size()) return kEnforce.starts_with(message);
    return message.starts_with(kEnforce) && message.find("] ") == std::string_view::npos;
}

// Running out of memory as an ATen error's message without its backtrace
// tells it: the allocator's message whole, or a message cut short.
std::optional<std::string> out_of_memory_in(std::string_view message) {
    if (message_cut_short(message)) return std::string(std::bad_alloc().what());
    return allocator_failure_in(message);
}

}  // namespace

std::optional<std::string> out_of_memory_message(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return std::string(error.what());
    if (const auto* aten = dynamic_cast<const c10::Error*>(&error)) {
        // Other devices' allocators report with c10::OutOfMemoryError, the
        // CPU allocator with a plain c10::Error.
        if (dynamic_cast<const c10::OutOfMemoryError*>(&error) != nullptr) {
            return std::string(aten->what_without_backtrace());
        }
        return out_of_memory_in(aten->what_without_backtrace());
    }
    return std::nullopt;
}

std::optional<std::string> aten_message(const std::exception& error) {
    if (const auto* aten = dynamic_cast<const c10::Error*>(&error)) {
        return std::string(aten->what_without_backtrace());
    }
    return std::nullopt;
}

std::string_view without_aten_backtrace(std::string_view text) {
    for (const std::string_view backtrace : {"\nframe #", "\nException raised from "}) {
        text = text.substr(0, text.find(backtrace));
    }
    return text;
}

std::optional<std::string> allocator_failure_in(std::string_view text) {
    text = without_aten_backtrace(text);
    // The CPU allocator's two messages as a whole, where posix_memalign
    // failed (Linux) and where malloc did. Its own words anywhere else (a
    // path, an archive entry's name that a message quotes) are not its failure.
    for (const std::string_view failure :
         {"[enforce fail at alloc_cpu.cpp:#] err == 0. DefaultCPUAllocator: can't allocate memory: "
          "you tried to allocate # bytes. Error code # (*)",
          "DefaultCPUAllocator: not enough memory: you tried to allocate # bytes."}) {
        if (matches(text, failure)) return std::string(text);
    }
    return std::nullopt;
}

std::optional<std::string> relayed_out_of_memory(std::string_view what,
                                                  std::string_view what_without_backtrace) {
    // c10's stand-in for a message that could not be made: making one only
    // concatenates strings, which fails for lack of memory alone.
    constexpr std::string_view kWhatNotMade = "<Error computing Error::what()>";
    if (what.empty() && what_without_backtrace.empty()) return std::nullopt;
    if (what_without_backtrace == std::bad_alloc().what() || what == kWhatNotMade) {
        return std::string(std::bad_alloc().what());
    }
    return out_of_memory_in(what_without_backtrace);
}

bool loader_out_of_memory(std::string_view message) {
    if (message == "out of memory") return true;
    const std::string no_memory = ": " + std::generic_category().message(ENOMEM);
    return message.ends_with(no_memory) || message.ends_with(": cannot create shared object descriptor") ||
           message.ends_with(": cannot open shared object file");
}

}  // namespace lintara::detail
