// The release of the interpreter lock around computing calls, with the
// interruption check that brings signals in while the library computes and
// the gate that keeps released calls away from the interpreter's exit.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <nanobind/nanobind.h>

#include "python/bindings.hpp"

namespace lintara::detail {
namespace {

// How often a call looks for signals: often enough that Ctrl-C stops it
// without a wait one notices, rarely enough that taking the lock back
// (which may wait for another thread to let it go) costs nothing.
constexpr std::chrono::milliseconds kLookInterval{50};

// Released calls and the interpreter's exit. On this interpreter a thread
// that takes the lock back once finalisation has begun is ended by a forced
// unwinding, which the binding layer's frames do not survive (the process
// aborts), and a thread that goes on computing while the process runs its
// exit handlers may use what they destroy. So the exit (an atexit callback,
// run before finalisation begins) closes this gate and waits, without the
// lock, until every released call has either taken the lock back or parked
// its thread: from then on a released call on another thread parks for good
// at its next interruption point, or where it would take the lock back,
// which is what newer interpreters do with such threads themselves. The
// thread that closed the gate is never parked.
//
// Process-wide, as the interpreter's exit is; only atomics, so that a forked
// child can set it right (it keeps only the forking thread).
struct ExitGate {
    std::atomic<bool> closed{false};
    std::atomic<unsigned long> closer{0};
    // Released calls that have not taken the lock back or parked.
    std::atomic<long> released{0};
};

ExitGate exit_gate;

// This thread's share of exit_gate.released.
thread_local long released_here = 0;

bool parks_here() {
    return exit_gate.closed.load() && exit_gate.closer.load() != PyThread_get_thread_ident();
}

[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Ends this thread's part in the process for good, without the lock: the
// call is not counted any more and never returns.
[[noreturn]] void park_released_call() {
    exit_gate.released.fetch_sub(1);
    park();
}

void close_exit_gate() {
    exit_gate.closer.store(PyThread_get_thread_ident());
    exit_gate.closed.store(true);
    if (exit_gate.released.load() == 0) return;
    PyThreadState* state = PyEval_SaveThread();
    while (exit_gate.released.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(state);
}

void after_fork_in_child() { exit_gate.released.store(released_here); }

// Takes the lock back unless the interpreter is exiting.
void retake(PyThreadState* state) {
    if (parks_here()) park_released_call();
    PyEval_RestoreThread(state);
}

}  // namespace

InterruptibleRelease::InterruptibleRelease()
    : looking_(_PyOS_IsMainThread() != 0), installed_([this] { check(); }) {
    if (parks_here()) {
        PyEval_SaveThread();
        park();
    }
    exit_gate.released.fetch_add(1);
    ++released_here;
    state_ = PyEval_SaveThread();
    next_look_ = std::chrono::steady_clock::now() + kLookInterval;
}

InterruptibleRelease::~InterruptibleRelease() {
    retake(state_);
    --released_here;
    exit_gate.released.fetch_sub(1);
}

void InterruptibleRelease::check() {
    if (parks_here()) park_released_call();
    if (!looking_ || std::chrono::steady_clock::now() < next_look_) return;
    retake(state_);
    if (PyErr_CheckSignals() != 0) {
        nb::python_error raised;  // taken from the interpreter while the lock is held
        state_ = PyEval_SaveThread();
        throw std::move(raised);
    }
    state_ = PyEval_SaveThread();
    next_look_ = std::chrono::steady_clock::now() + kLookInterval;
}

void register_exit_gate() {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, &after_fork_in_child); });
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_exit_gate));
}

}  // namespace lintara::detail
