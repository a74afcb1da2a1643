// Registration routines of the _lintara extension module, one per area, and
// the conversions that several areas share. The module body calls the
// routines in a fixed order (see module.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "lintara/interrupt.hpp"

namespace lintara {
class Span;
}

namespace lintara::detail {

namespace nb = nanobind;

// Releases the interpreter lock while it lives and lets the library's
// interruption points on this thread stop the call for a signal: at most
// every 50 ms, a check takes the lock back, runs Python's signal handlers
// (PyErr_CheckSignals) and, when one raised (KeyboardInterrupt for Ctrl-C),
// throws that Python error, which reaches the caller unchanged. Signal
// handlers run only on the main thread; elsewhere the check stops looking
// after its first look.
class InterruptibleRelease {
public:
    InterruptibleRelease();
    ~InterruptibleRelease();
    InterruptibleRelease(const InterruptibleRelease&) = delete;
    InterruptibleRelease& operator=(const InterruptibleRelease&) = delete;

private:
    // The lock released from construction to destruction, taken back last.
    struct Unlocked {
        Unlocked();
        ~Unlocked();
        PyThreadState* state;
    };

    void check();

    Unlocked unlocked_;
    std::chrono::steady_clock::time_point next_look_;
    bool thread_known_ = false;  // whether the first look has found the thread
    bool looking_ = true;
    InterruptionCheck installed_;
};

// Runs a bound function without the interpreter lock, interruptible as
// above; its arguments are converted before and its result after, with the
// lock held (also when the call throws).
using released = nb::call_guard<InterruptibleRelease>;

// The UTF-8 text of a str (or str subclass). A str that cannot be encoded
// (one holding a lone surrogate) raises the UnicodeEncodeError of encoding it.
std::string utf8_text(nb::handle text);

// The UTF-8 texts of a sequence of str: any object that passes the sequence
// check, except a str or bytes object itself, whose items are all str.
// Another object, or an item that is not a str, raises TypeError `message`;
// an item that cannot be encoded raises its UnicodeEncodeError, and a
// sequence whose iteration fails raises that error.
std::vector<std::string> utf8_texts(nb::handle sequence, const std::string& message);

// A value the module reads itself, converted as the binding layer converts
// an argument (implicit conversions included); a value that does not convert
// raises TypeError `message` instead of the binding layer's bare cast error.
template <class T>
T converted(nb::handle value, const std::string& message) {
    T result{};
    if (!nb::try_cast<T>(value, result)) throw nb::type_error(message.c_str());
    return result;
}

// The nineteen exception classes, each followed by its translator.
void bind_exceptions(nb::module_& m);

// Document, Sentence, Token, Word and Span.
void bind_document(nb::module_& m);

// The five sequence views with their hidden iterator classes.
void bind_sequences(nb::module_& m);

// A token id: (first,) for a one-word token, else (first, last).
nb::tuple token_id_to_python(std::pair<std::int32_t, std::int32_t> id_range);

// A word id: the int id, or (id, empty index) for an empty word.
nb::object word_id_to_python(std::int32_t id, std::optional<std::int32_t> empty_index);

// {"text", "type", "start_char", "end_char"} of an entity span; absent
// offsets are None.
nb::dict span_to_dict(const Span& span);

}  // namespace lintara::detail
