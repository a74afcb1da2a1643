// The release of the interpreter lock around computing calls and loads, with
// the interruption check that brings signals in while the library works,
// and around the destruction of objects that may own a transformer encoder;
// and the two moments when released calls must be kept still: the
// interpreter's exit and a fork.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nanobind/nanobind.h>

#include "lintara/allocation_failure.hpp"
#include "python/bindings.hpp"
#include "python/document_holds.hpp"

namespace lintara::detail {
namespace {

// How often a call looks for signals: often enough that Ctrl-C stops it
// without a wait one notices, rarely enough that taking the lock back
// (which may wait for another thread to let it go) costs nothing.
constexpr std::chrono::milliseconds kLookInterval{50};

// Released calls, process-wide as exit and fork are; only atomics, so that a
// forked child can set them right. A destruction without the lock
// (destroy_without_lock) counts as a released call without interruption
// points: the exit and a fork wait for its end.
//
// Exit. Once the interpreter has been finalised, the process runs its exit
// handlers, which destroy what a call may still be using (libtorch's among
// them), and a thread that takes the lock back after the interpreter has
// begun to finalise is ended by a forced unwinding. So late in the
// interpreter's finalisation, after every atexit handler of the program has
// run with the library usable (whenever it was registered) and the modules
// have been torn down, the gate closes and the closing thread waits until
// every released call has parked its thread for good: at its next
// interruption point, where it would take the lock back, or where the
// interpreter's forced unwinding of its thread reaches the module
// (run_python). The thread that closes the gate is never parked. The moment
// is the release of an object of ours in the interpreter's dictionary of
// per-interpreter data, which the interpreter clears after its modules and
// before its own exit functions (Py_AtExit), whose table of 32 may be full.
//
// Fork. The child of a fork keeps the forking thread alone, with a copy of
// everything the other threads were changing at that moment. So a fork waits
// (fork_pending) until every released call is at an interruption point or
// done computing: no document, cache or lock of the library, nor the system
// loader's tables (a model library being opened or closed), is half-changed
// in the copy.
struct Gates {
    std::atomic<bool> exit_closed{false};
    std::atomic<unsigned long> closer{0};
    // Released calls that have not asked for the lock back or parked.
    std::atomic<long> outside{0};
    // Released calls that are computing (not waiting at an interruption
    // point for a fork, not waiting for the lock).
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

// Python threads still alive at exit are never unwound: what their frames
// refer to (a document in a daemon thread's locals, the arguments of a
// call parked at exit) stays alive, and the binding layer's leak report
// would list it as leaked by a fault of the binding code. The same holds for
// the threads that a fork's child lost, which its interpreter still counts.
// So the report is given only where it means that: when the interpreter
// counts no Python thread besides the finalising one (`count` is
// _thread._count).
void keep_leak_report_meaningful(PyObject* count) {
    const nb::error_scope outer;  // whatever error the interpreter had set
    PyObject* counted = PyObject_CallNoArgs(count);
    const long threads = counted != nullptr ? PyLong_AsLong(counted) : -1;
    Py_XDECREF(counted);
    if (threads < 0) {
        PyErr_Clear();
    } else if (threads > 0) {
        nb::set_leak_warnings(false);
    }
}

// Released with the interpreter's dictionary of per-interpreter data, late
// in its finalisation, with the lock held; the capsule's context is
// _thread._count.
void close_exit_gate(PyObject* capsule) {
    auto* count = static_cast<PyObject*>(PyCapsule_GetContext(capsule));
    keep_leak_report_meaningful(count);
    Py_DECREF(count);
    gates.closer.store(PyThread_get_thread_ident());
    gates.exit_closed.store(true);
    while (gates.outside.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// Takes the lock back after a release (the thread counted outside): or
// parks the thread for good, when the interpreter has begun to exit. Once it
// has, taking the lock ends the thread by a forced unwinding, which parks it
// as it leaves the interpreter (run_python), whatever handler the thread is
// in: Python code run while an exception is made (a class's __init__, a
// collection's finalizers) may have called the module. The thread counts as
// outside no longer once it asks for the lock: from there it returns to the
// library only with the lock held, before the interpreter finalises.
void take_lock_back(PyThreadState* state) noexcept {
    if (parks_here()) park_outside_call();
    gates.outside.fetch_sub(1);
    run_python([&] { PyEval_RestoreThread(state); });
}

void destroy_without_lock(void (*destroy)(void*) noexcept, void* object) noexcept {
    gates.outside.fetch_add(1);
    PyThreadState* const state = PyEval_SaveThread();
    start_computing();
    destroy(object);
    stop_computing();
    take_lock_back(state);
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
    take_lock_back(state_);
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
    // A static's one-time initialisation rather than std::call_once, which
    // keeps its callable in the C++ runtime's thread-local storage: the
    // system loader makes that on a thread's first use, and ends the process
    // when it cannot.
    // Registering fails for lack of memory alone (and then runs again).
    static const bool registered = [] {
        const int error = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        if (error != 0) throw_system_error<std::runtime_error>("cannot register the fork handlers", error);
        return true;
    }();
    static_cast<void>(registered);
    // Once per process: a second module object finds the gate there.
    constexpr const char* key = "__lintara_exit_gate__";
    PyObject* data = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (data == nullptr) {
        throw std::runtime_error("the interpreter has no dictionary for its own data");
    }
    const int present = PyDict_Contains(data, nb::str(key).ptr());
    if (present < 0) nb::raise_python_error();
    if (present == 1) return;
    nb::object count = nb::module_::import_("_thread").attr("_count");
    nb::object gate = nb::steal(PyCapsule_New(&gates, "lintara exit gate", nullptr));
    if (!gate.is_valid() || PyDict_SetItemString(data, key, gate.ptr()) != 0) {
        nb::raise_python_error();
    }
    // Only the capsule in place closes the gate when it goes.
    PyCapsule_SetContext(gate.ptr(), count.release().ptr());
    PyCapsule_SetDestructor(gate.ptr(), &close_exit_gate);
}

}  // namespace lintara::detail
