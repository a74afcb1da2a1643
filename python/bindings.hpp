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
// call returns. The interruption points are also where a call waits while
// another thread forks, and where, once the interpreter has been finalised,
// its thread parks for good (see released.cpp).
class InterruptibleRelease {
public:
    InterruptibleRelease();
    ~InterruptibleRelease();
    InterruptibleRelease(const InterruptibleRelease&) = delete;
    InterruptibleRelease& operator=(const InterruptibleRelease&) = delete;

private:
    void release();
    void retake() noexcept;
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

// Keeps the interpreter lock while it lives, as a constructor does (one
// that may unpack and load a model package for seconds), but lets the
// library's interruption points on this thread let it go briefly at most
// every 50 ms, so that other threads run meanwhile, and, on the main thread,
// run Python's signal handlers: one that raises (KeyboardInterrupt for
// Ctrl-C) stops the call with that Python error, which reaches the caller
// unchanged. While the lock is let go the thread counts as outside a call
// for the interpreter's exit and forks, as InterruptibleRelease does.
class InterruptibleHold {
public:
    InterruptibleHold();
    InterruptibleHold(const InterruptibleHold&) = delete;
    InterruptibleHold& operator=(const InterruptibleHold&) = delete;

private:
    void check();

    bool looking_;  // whether this is the main thread
    std::chrono::steady_clock::time_point next_look_;
    InterruptionCheck installed_;
};

// Marks the instance `self`, whose __init__ is under way, as taken while it
// lives, then as not made: a constructor that lets the lock go
// (InterruptibleHold) must not meet a second __init__ of the same instance
// on another thread, which the binding layer then refuses as it refuses one
// of a made instance.
class ConstructionClaim {
public:
    explicit ConstructionClaim(nb::handle self) noexcept;
    ~ConstructionClaim();
    ConstructionClaim(const ConstructionClaim&) = delete;
    ConstructionClaim& operator=(const ConstructionClaim&) = delete;

private:
    nb::handle self_;
};

// The constructor of a class whose objects may load a model package: as
// nb::init<Args...>, with its instance claimed (ConstructionClaim) and the
// lock held interruptibly (InterruptibleHold) while the object is made.
template <typename... Args>
struct loading_init : nb::def_visitor<loading_init<Args...>> {
    template <typename Class, typename... Extra>
    static void execute(Class& cls, const Extra&... extra) {
        using Type = typename Class::Type;
        cls.def(
            "__init__",
            [](nb::pointer_and_handle<Type> self, Args... args) {
                const ConstructionClaim claim(self.h);
                const InterruptibleHold hold;
                new (self.p) Type((nb::detail::forward_t<Args>) args...);
            },
            extra...);
    }
};

// Runs `call` without the lock (InterruptibleRelease) while `documents` (a
// Document or a vector of them) are held by it (DocumentsHeld).
template <class Documents, class Call>
auto run_holding(const Documents& documents, Call&& call) {
    const DocumentsHeld held(documents);
    const InterruptibleRelease released;
    return call();
}

// Makes the interpreter's last step wait for the calls that run without the
// lock and park their threads, and forks wait for them to reach a point
// where nothing is half-changed (see released.cpp).
void register_exit_gate();

// The UTF-8 text of a str (or str subclass). A str that cannot be encoded
// (one holding a lone surrogate) raises the UnicodeEncodeError of encoding it.
std::string utf8_text(nb::handle text);

// The UTF-8 texts of a sequence of str (a str subclass counts as a str): any
// object that passes the sequence check, except a str or bytes object itself,
// read once. Another object, or an item that is not a str, raises TypeError
// `message`; an item that cannot be encoded raises its UnicodeEncodeError,
// and what the sequence's own methods raise propagates.
std::vector<std::string> utf8_texts(nb::handle sequence, const char* message);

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
