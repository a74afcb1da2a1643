// The release of the interpreter lock around computing calls, with the
// interruption check that brings signals in while the library computes.
#include <chrono>
#include <exception>
#include <utility>

#include <nanobind/nanobind.h>

#include "python/bindings.hpp"

namespace lintara::detail {
namespace {

// How often a call looks for signals: often enough that Ctrl-C stops it
// without a wait one notices, rarely enough that taking the lock back
// (which may wait for another thread to let it go) costs nothing.
constexpr std::chrono::milliseconds kLookInterval{50};

// Whether this thread is the interpreter's main thread, the only one that
// runs signal handlers; the lock is held. When that cannot be told, it is
// taken for the main thread (looking elsewhere only costs time).
bool on_main_thread() {
    try {
        const nb::object main = nb::module_::import_("threading").attr("main_thread")();
        return nb::cast<unsigned long>(main.attr("ident")) == PyThread_get_thread_ident();
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

InterruptibleRelease::Unlocked::Unlocked() : state(PyEval_SaveThread()) {}

InterruptibleRelease::Unlocked::~Unlocked() { PyEval_RestoreThread(state); }

InterruptibleRelease::InterruptibleRelease()
    : next_look_(std::chrono::steady_clock::now() + kLookInterval),
      installed_([this] { check(); }) {}

InterruptibleRelease::~InterruptibleRelease() = default;

void InterruptibleRelease::check() {
    if (!looking_ || std::chrono::steady_clock::now() < next_look_) return;
    PyEval_RestoreThread(unlocked_.state);
    if (!thread_known_) {
        thread_known_ = true;
        looking_ = on_main_thread();
    }
    if (looking_ && PyErr_CheckSignals() != 0) {
        nb::python_error raised;  // taken from the interpreter while the lock is held
        unlocked_.state = PyEval_SaveThread();
        throw std::move(raised);
    }
    unlocked_.state = PyEval_SaveThread();
    next_look_ = std::chrono::steady_clock::now() + kLookInterval;
}

}  // namespace lintara::detail
