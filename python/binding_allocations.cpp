// Allocations that the binding layer makes where running out of memory would
// end the process, made safe from the module's side.
//
// Instances. The binding layer records every instance it makes in a hash
// table (C++ object to Python object), and every lifetime link (a result
// that keeps the object it was read from alive) in another. A table grows on
// the insertion that finds it full, and the insertion runs inside functions
// where an exception cannot pass: had that growth run out of memory, the
// process would end. So before an instance is made, the tables are grown
// here, where std::bad_alloc reaches the caller as MemoryError, and the
// insertion then finds room: the module's casters do so before they make a
// result, and construction from Python (tp_new) does so before it makes the
// instance.
//
// Bound methods. Reading a method from an instance (`doc.to_dict`, and
// format() looking up __format__) makes a bound-method object, whose
// allocation the binding layer uses unchecked: out of memory, it writes
// through a null pointer. The module's classes read their methods through
// the same binding with the allocation checked.
//
// The binding library is linked into the module and pinned to one version
// (requirements.txt); its tables and objects are reached through its own
// internal header.
#include <algorithm>
#include <cstddef>
#include <new>

#include <nanobind/nanobind.h>

#include "python/casters.hpp"
// Last: it defines macros of short names (check, fail).
#include "nb_internals.h"

namespace lintara::detail {
namespace {

namespace nb = nanobind;
namespace nbd = nb::detail;

static_assert(NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR == 13,
              "the tables and objects are those of the binding library's pinned version");

// Grows `table` unless its next `count` insertions find room (the robin map
// grows on an insertion that finds `size() >= bucket_count() *
// max_load_factor()`).
void grow_ahead(nbd::nb_ptr_map& table, std::size_t count) {
    const auto threshold = static_cast<std::size_t>(static_cast<float>(table.bucket_count()) *
                                                    table.max_load_factor());
    if (table.size() + count <= threshold) return;
    // At least as the table's own growth would, to twice its size. (The
    // rehash builds the new buckets before it lets the old ones go: a failure
    // leaves the table as it was.)
    table.reserve(std::max(2 * table.size(), table.size() + count) + 1);
}

// The binding layer's construction of an instance from Python: room first.
PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        make_instance_room();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return nbd::inst_new_int(type, args, kwargs);
}

using Vectorcall = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);

// The binding layer's call of a class with a constructor, which makes the
// instance itself and then runs __init__: taken from the first such class at
// import (they all share it), a constant from then on.
Vectorcall binding_construction(Vectorcall first = nullptr) {
    static const Vectorcall call = first;
    return call;
}

// That call, with room made first.
PyObject* construct(PyObject* type, PyObject* const* args, std::size_t nargsf,
                    PyObject* kwnames) {
    try {
        make_instance_room();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return binding_construction()(type, args, nargsf, kwnames);
}

// The binding layer's call of a bound method, read off a bound method that
// its own binding made (the function is its own). Both bindings allocate a
// tracked object, where a collection may run finalizers of the program's:
// a thread that the interpreter ends there at exit parks at once
// (run_python).
Vectorcall bound_method_call(PyObject* method, PyObject* instance) {
    PyObject* const bound =
        run_python([&] { return Py_TYPE(method)->tp_descr_get(method, instance, nullptr); });
    if (bound == nullptr) throw nb::python_error();
    const Vectorcall call = reinterpret_cast<nbd::nb_bound_method*>(bound)->vectorcall;
    Py_DECREF(bound);
    return call;
}

// The binding layer's binding of a method to an instance, with its
// allocation checked. The call of the bound method is the binding layer's
// own, taken at import (a constant from then on).
PyObject* bind_method(PyObject* method, PyObject* instance, PyObject*) {
    static const Vectorcall call = bound_method_call(method, instance);
    if (instance == nullptr) {
        Py_INCREF(method);
        return method;
    }
    auto* const bound = run_python(
        [] { return PyObject_GC_New(nbd::nb_bound_method, nbd::internals->nb_bound_method); });
    if (bound == nullptr) return nullptr;
    bound->vectorcall = call;
    bound->func = reinterpret_cast<nbd::nb_func*>(method);
    bound->self = instance;
    Py_INCREF(method);
    Py_INCREF(instance);
    PyObject_GC_Track(bound);
    return reinterpret_cast<PyObject*>(bound);
}

}  // namespace

void make_instance_room(std::size_t count, bool kept_alive) {
    nbd::nb_shard& shard = nbd::internals->shard(nullptr);
    grow_ahead(shard.inst_c2p, count);
    if (kept_alive) grow_ahead(shard.keep_alive, count);
}

void make_room_at_construction(nb::handle cls) {
    auto* const type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // A Python subclass is made through tp_new, which it inherits.
    if (type->tp_new == &nbd::inst_new_int) type->tp_new = &new_instance;
    // The class itself through the binding layer's call. (A class without a
    // constructor keeps it: it refuses before it makes anything.)
    if (nbd::nb_type_data(type)->init != nullptr && type->tp_vectorcall != nullptr &&
        type->tp_vectorcall != &construct &&
        type->tp_vectorcall == binding_construction(type->tp_vectorcall)) {
        type->tp_vectorcall = &construct;
    }
    PyType_Modified(type);
}

void bind_methods_checked(nb::handle method, nb::handle instance) {
    PyTypeObject* const methods = nbd::internals->nb_method;
    if (methods->tp_descr_get == &bind_method) return;
    // Takes the binding layer's call of a bound method before the binding
    // is replaced.
    PyObject* const bound = bind_method(method.ptr(), instance.ptr(), nullptr);
    if (bound == nullptr) throw nb::python_error();
    Py_DECREF(bound);
    methods->tp_descr_get = &bind_method;
    PyType_Modified(methods);
}

}  // namespace lintara::detail
