// Registration routines of the _lintara extension module, one per area, and
// the conversions that several areas share. The module body calls the
// routines in a fixed order (see module.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/casters.hpp"

#include <nanobind/nanobind.h>

#include "lintara/interrupt.hpp"

namespace lintara {
class Span;
}

namespace lintara::detail {

namespace nb = nanobind;

// Releases the interpreter lock while it lives and lets the library's
// interruption points on this thread stop the call for a signal: on the
// interpreter's main thread, the only one that runs signal handlers, at most
// every 50 ms a check takes the lock back, runs Python's signal handlers
// (PyErr_CheckSignals) and, when one raised (KeyboardInterrupt for Ctrl-C),
// throws that Python error, which reaches the caller unchanged. A signal that
// arrives after the last look is handled by the interpreter as soon as the
// call returns. Once the interpreter has begun to exit, a call on another
// thread parks that thread for good instead of taking the lock back (see
// released.cpp).
class InterruptibleRelease {
public:
    InterruptibleRelease();
    ~InterruptibleRelease();
    InterruptibleRelease(const InterruptibleRelease&) = delete;
    InterruptibleRelease& operator=(const InterruptibleRelease&) = delete;

private:
    void check();

    bool looking_;  // whether this is the main thread, told before the lock goes
    PyThreadState* state_ = nullptr;
    std::chrono::steady_clock::time_point next_look_;
    InterruptionCheck installed_;
};

// Runs a bound function without the interpreter lock, interruptible as
// above; its arguments are converted before and its result after, with the
// lock held (also when the call throws).
using released = nb::call_guard<InterruptibleRelease>;

// Marks documents as held by one computing call, with the lock held, from
// construction to destruction: meanwhile every Python use of them, of their
// handles and views, and another call given them, raises RuntimeError "the
// document is in use by a call on another thread". Built before the call
// releases the lock and destroyed after it takes the lock back; a document
// given twice is held once. Refuses (with that error, holding nothing) when
// another call holds one of them.
class DocumentsHeld {
public:
    explicit DocumentsHeld(const Document& document);
    explicit DocumentsHeld(const std::vector<Document>& documents);
    ~DocumentsHeld();
    DocumentsHeld(const DocumentsHeld&) = delete;
    DocumentsHeld& operator=(const DocumentsHeld&) = delete;

private:
    void hold(const std::shared_ptr<DocumentStorage>& storage);
    void release_all() noexcept;

    std::vector<std::shared_ptr<DocumentStorage>> held_;
};

// Runs `call` without the lock (InterruptibleRelease) while `documents` (a
// Document or a vector of them) are held by it.
template <class Documents, class Call>
auto run_holding(const Documents& documents, Call&& call) {
    const DocumentsHeld held(documents);
    const InterruptibleRelease released;
    return call();
}

// Makes the interpreter's exit wait for the calls running without the lock
// and park their threads (registered with atexit by the module body).
void register_exit_gate();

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
