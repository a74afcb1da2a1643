// What a run of the module body registers in the binding library's shared
// state, which outlives the module object, and taking it back when the run
// fails (binding_registrations.cpp).
#pragma once

#include <typeinfo>
#include <vector>

namespace lintara::detail {

// The classes that a run of the module body registers with the binding
// library (by their C++ types) and the exception translators it pushes stay
// in the binding library's state after the module object that the run was
// making is gone: a later import would find its classes registered already
// (and reuse the failed run's class objects, with each method bound twice)
// and its translators behind stale ones whose exception classes are freed.
// So a run that fails with an exception takes back what it registered: made
// before the body runs, this notes what is registered then, and take_back()
// takes back every class registration and every translator made since, with
// the interpreter lock held. Classes registered before it (by a module object
// still alive) stay. Nothing is taken back as it goes: a thread that the
// interpreter ends during the run (at exit) takes nothing back.
class BindingRegistrations {
public:
    BindingRegistrations();
    BindingRegistrations(const BindingRegistrations&) = delete;
    BindingRegistrations& operator=(const BindingRegistrations&) = delete;

    // The run failed with an exception.
    void take_back() noexcept;

private:
    std::vector<const void*> classes_;  // the binding library's records of the classes
    const void* translators_;           // the head of its list of translators
};

}  // namespace lintara::detail
