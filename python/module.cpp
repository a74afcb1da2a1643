// Entry of the _lintara extension module: the module definition, the
// execution step and the module body, which registers everything in order.
#include <exception>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "lintara/version.hpp"
#include "python/bindings.hpp"
#include "python/dictform.hpp"
#include "python/models.hpp"
#include "python/pipeline.hpp"
#include "python/registrations.hpp"
#include "python/values.hpp"
#include "runtime/threads.hpp"

namespace nb = nanobind;

namespace {

// Where the binding layer would allocate unchecked (binding_allocations.cpp):
// every class of the module makes room in its instance table before its
// construction makes an instance, and methods read from instances bind with
// a checked allocation.
void check_binding_allocations(const nb::module_& m) {
    PyObject* const attributes = PyModule_GetDict(m.ptr());
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(attributes, &position, &key, &value) != 0) {
        if (nb::type_check(value)) lintara::detail::make_room_at_construction(value);
    }
    const nb::object document = m.attr("Document");
    lintara::detail::bind_methods_checked(document.attr("to_conll"), document());
}

void module_body(nb::module_& m) {
    using namespace lintara::detail;

    // The interpreter's exit waits for the calls that run without the lock.
    // First, so that the gate is there for a thread that the interpreter
    // ends during the rest of the body: it parks (module_exec), and what it
    // made stays alive (an instance made to bind a method), which the gate
    // keeps the binding layer's leak report from listing as leaked.
    register_exit_gate();

    // 1. Module attributes.
    m.attr("__doc__") = "Native components of Lintara.";
    m.attr("__version__") = lintara::native_version();
    m.attr("free_threaded_build") = false;

    // The importing thread's state in the libraries underneath (the OpenMP
    // runtime's settings, libtorch's and c10's thread-local objects), made
    // now: they end the process when they cannot allocate it at its first
    // use, which would otherwise come inside the first load or computing
    // call.
    lintara::make_thread_state();

    // 2. Exception classes with their translators.
    bind_exceptions(m);

    // 3. Model bundle, plans, subword tokenizers and transformer encoder.
    register_models(m);

    // 4. Coreference values and the constituency tree.
    register_values(m);

    // 5. Document handles.
    bind_document(m);
    register_value_members();
    register_dictform(m);

    // 6. Sequence views and their iterators.
    bind_sequences(m);

    // 7. Processors and the pipeline.
    register_pipeline(m);

    // 8. Module functions (processor_specs is registered with the pipeline).
    m.def("native_version", [] { return std::string(lintara::native_version()); });

    check_binding_allocations(m);
}

// The state of one module object: whether it holds a share of the binding
// library's per-interpreter state, which its execution takes (when the
// binding library's set-up succeeds) and its release gives back. The
// interpreter zeroes it before the execution; a module object whose
// execution never ran (the interpreter could not allocate this state) is
// released without the release hook.
struct ModuleState {
    bool holds_binding_state;
};

ModuleState& state_of(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// A body that fails with an exception takes back what it registered in the
// binding library's shared state (BindingRegistrations), so that a later
// import in the process registers everything anew.
//
// At exit, the interpreter ends a daemon thread that wants the lock back by
// a forced unwinding, which neither handler catches: Python code run during
// the import (a finalizer of a collection that an allocation started) let
// the lock go, and the interpreter began to finalise meanwhile. Such a
// thread takes nothing back and parks for good, as the module's other calls
// into the interpreter park (run_python): ended, it would let go of Python
// references on its way out without the lock (the module object, the
// classes made so far), and the C++ runtime would destroy its thread-local
// objects (libtorch's, made by the body) while the process's exit handlers
// destroy the libraries underneath. Where the body itself calls into the
// interpreter (making the exception classes, binding a method), it parks
// there, before any frame of its own unwinds; what comes through the
// binding library's set-up parks as it leaves the module: the handlers let
// no C++ exception out of run_python's call, so leaving it without its
// return is that unwinding. The module object the body works on is borrowed
// outside that call: no unwinding lets it go.
int module_exec(PyObject* module) {
#if PY_VERSION_HEX < 0x030C0000
    // Interpreters before 3.12 have no multiple-interpreters slot; refuse a
    // sub-interpreter here with the error CPython raises from 3.12 on.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        if (const char* name = PyModule_GetName(module)) {
            PyErr_Format(PyExc_ImportError,
                         "module %s does not support loading in subinterpreters", name);
        }
        return -1;
    }
#endif
    nb::module_ m = nb::borrow<nb::module_>(module);
    return lintara::detail::run_python([&] {
        std::optional<lintara::detail::BindingRegistrations> registrations;
        try {
            nb::detail::nb_module_exec(NB_DOMAIN_STR, module);
            state_of(module).holds_binding_state = true;
            registrations.emplace();
            module_body(m);
            return 0;
        } catch (nb::python_error& e) {
            if (registrations) registrations->take_back();
            e.restore();
            nb::chain_error(PyExc_ImportError,
                            "Encountered an error while initializing the extension.");
        } catch (const std::exception& e) {
            if (registrations) registrations->take_back();
            PyErr_SetString(PyExc_ImportError, e.what());
        }
        return -1;
    });
}

// The binding library's release hook, for a module object that holds a
// share of its state.
void module_free(void* module) {
    if (state_of(static_cast<PyObject*>(module)).holds_binding_state) {
        nb::detail::nb_module_free(module);
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_lintara",
    nullptr,  // documentation: set by the body as __doc__
    sizeof(ModuleState),
    nullptr,  // no method table: the body adds every function
    module_slots,
    nullptr,
    nullptr,
    module_free,
};

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__lintara() {
    return PyModuleDef_Init(&module_def);
}
