// The release of the interpreter lock around computing calls, with the
// interruption check that brings signals in while the library computes, and
// the two moments when released calls must be kept still: the interpreter's
// exit and a fork.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <mutex>
#include <thread>
#include <utility>

#include <nanobind/nanobind.h>

#include "python/bindings.hpp"
#include "python/document_holds.hpp"

namespace lintara::detail {
namespace {

// How often a call looks for signals: often enough that Ctrl-C stops it
// without a wait one notices, rarely enough that taking the lock back
// (which may wait for another thread to let it go) costs nothing.
constexpr std::chrono::milliseconds kLookInterval{50};

// Released calls, process-wide as exit and fork are; only atomics, so that a
// forked child can set them right.
//
// Exit. Once the interpreter has been finalised, the process runs its exit
// handlers, which destroy what a call may still be using (libtorch's among
// them), and a thread that takes the lock back after the interpreter has
// begun to finalise is ended by a forced unwinding. So the interpreter's last
// step (a Py_AtExit function, after every atexit handler of the program has
// run with the library usable) closes the gate and waits until every released
// call has parked its thread for good: at its next interruption point, where
// it would take the lock back, or where the interpreter's forced unwinding of
// its thread reaches the module (run_python). The thread that closes the gate
// is never parked.
//
// Fork. The child of a fork keeps the forking thread alone, with a copy of
// everything the other threads were changing at that moment. So a fork waits
// (fork_pending) until every released call is at an interruption point or
// done computing: no document, cache or lock of the library is half-changed
// in the copy.
struct Gates {
    std::atomic<bool> exit_closed{false};
    std::atomic<unsigned long> closer{0};
    // Released calls that have not taken the lock back or parked.
    std::atomic<long> outside{0};
    // Released calls that are computing (not paused, not waiting for the lock).
    std::atomic<long> computing{0};
    std::atomic<bool> fork_pending{false};
};

Gates gates;

bool parks_here() {
    return gates.exit_closed.load() && gates.closer.load() != PyThread_get_thread_ident();
}

[[noreturn]] void park_outside_call() {
    gates.outside.fetch_sub(1);
    park_thread();
}

// Counts the calling thread as computing, after any fork in progress.
void start_computing() {
    for (;;) {
        gates.computing.fetch_add(1);
        if (!gates.fork_pending.load()) return;
        gates.computing.fetch_sub(1);
        gates.computing.notify_all();
        gates.fork_pending.wait(true);
    }
}

void stop_computing() {
    gates.computing.fetch_sub(1);
    gates.computing.notify_all();
}

void wait_until_none_computing() {
    for (long now = gates.computing.load(); now != 0; now = gates.computing.load()) {
        gates.computing.wait(now);
    }
}

// Runs last in the interpreter's finalisation (Py_AtExit), without the lock.
void close_exit_gate() {
    gates.closer.store(PyThread_get_thread_ident());
    gates.exit_closed.store(true);
    while (gates.outside.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The fallback when the interpreter's table of exit functions is full: an
// atexit handler, which closes the gate before the handlers registered
// earlier have run.
void close_exit_gate_from_atexit() {
    PyThreadState* state = PyEval_SaveThread();
    close_exit_gate();
    PyEval_RestoreThread(state);
}

void before_fork() {
    gates.fork_pending.store(true);
    wait_until_none_computing();
    lock_hold_registry();
}

void after_fork_in_parent() {
    unlock_hold_registry();
    gates.fork_pending.store(false);
    gates.fork_pending.notify_all();
}

void after_fork_in_child() {
    // The forking thread alone: it holds the interpreter lock or is no
    // Python thread, so it is in no released call.
    drop_holds_of_other_threads();
    unlock_hold_registry();
    gates.outside.store(0);
    gates.computing.store(0);
    gates.fork_pending.store(false);
}

}  // namespace

void park_thread() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

InterruptibleRelease::InterruptibleRelease()
    : looking_(_PyOS_IsMainThread() != 0), installed_([this] { check(); }) {
    release();
}

InterruptibleRelease::~InterruptibleRelease() { retake(); }

void InterruptibleRelease::release() {
    gates.outside.fetch_add(1);
    state_ = PyEval_SaveThread();
    start_computing();
    next_look_ = std::chrono::steady_clock::now() + kLookInterval;
}

void InterruptibleRelease::retake() noexcept {
    stop_computing();
    if (parks_here()) park_outside_call();
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread: it is finalising.
        park_outside_call();
    }
    gates.outside.fetch_sub(1);
}

void InterruptibleRelease::check() {
    if (parks_here()) {
        stop_computing();
        park_outside_call();
    }
    if (gates.fork_pending.load()) {
        stop_computing();
        start_computing();
    }
    if (!looking_ || std::chrono::steady_clock::now() < next_look_) return;
    retake();
    if (PyErr_CheckSignals() != 0) {
        nb::python_error raised;  // taken from the interpreter while the lock is held
        release();
        throw std::move(raised);
    }
    release();
}

void register_exit_gate() {
    static std::once_flag once;
    bool at_exit = true;
    std::call_once(once, [&] {
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        at_exit = Py_AtExit(&close_exit_gate) == 0;
    });
    if (!at_exit) {
        nb::module_::import_("atexit").attr("register")(
            nb::cpp_function(&close_exit_gate_from_atexit));
    }
}

}  // namespace lintara::detail
