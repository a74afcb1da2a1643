// The module's own conversions of arguments that Python code may take part
// in, which every source file of the module must see before it binds
// anything (bindings.hpp includes this header first).
//
// Converting a sequence, a number or a path may run Python code of the
// caller's: a sequence's __len__, __getitem__ and __iter__ (a UserList, a
// lazy reader), an item's __index__ or __float__, a path's __fspath__. Such
// code may raise (KeyboardInterrupt for Ctrl-C among others), may change the
// container being read, and may be readable only once. The binding layer's
// casters convert while overloads are tried, in functions that may not
// throw: they drop what the code raised (the caller saw TypeError or the next
// overload ran instead) and read an argument again for every overload tried.
// So the casters here convert in two steps:
//
// - while the overloads are tried (from_python), only what needs no Python
//   code at all: an exact list or tuple read in place, an exact int, float or
//   str. Nothing runs meanwhile, so nothing can change what is read. An
//   argument that needs Python code is refused in the first pass, which wants
//   exact matches anyway, and accepted as is in the second pass;
// - such an argument is converted when the chosen overload takes its value
//   (operator Value&), where an exception may pass: what the Python code
//   raises reaches the caller unchanged, a value of the wrong type moves on
//   to the next overload (and so to TypeError), and running out of memory is
//   MemoryError. A sequence is read once, into a tuple the module owns, whose
//   items are converted afterwards.
//
// Overloads that the first step cannot tell apart (a sequence of str or of
// Documents) must not be left to the binding layer: the pipeline reads its
// input once and chooses itself.
//
// Including the binding layer's stl headers for vectors, pairs, optionals,
// paths or strings as well fails to compile (the specializations collide).
//
// The document handles and their sequence views refuse to be used while a
// computing call holds their document (document_holds.hpp): their conversion
// to `self` or to an argument raises RuntimeError "the document is in use by
// a call on another thread". The elements of a vector do not (the calls that
// take vectors of documents check them as they hold them). Arguments are
// converted in an order the compiler chooses, and converting one may run
// Python code that starts a call on the document: so a member that takes
// another argument whose conversion may run Python code (a number, a
// sequence) checks again in its body, once every argument is converted.
#pragma once

#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "lintara/document.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/sequence.hpp"
#include "python/document_holds.hpp"

namespace lintara {
class ModelBundle;
class Processor;
struct TensorDescriptor;
struct CorefPrediction;
struct WordPieceEncoding;
}  // namespace lintara

namespace lintara::detail {

// Parks the calling thread for good: it sleeps and never returns.
[[noreturn]] void park_thread() noexcept;

// Destroys `object` with `destroy` without the interpreter lock. Called
// with the lock held, as every deallocation runs, for objects whose
// destruction touches no Python object and may take long: one that owns a
// transformer encoder removes the folder its package unpacked into and lets
// go of the model library and its constants, file-system calls and frees
// that take a good part of a second on a busy disk. Meanwhile the thread
// counts as computing without the lock, as in InterruptibleRelease: a fork
// waits for the destruction to end, and once the interpreter has begun to
// exit, the thread parks for good where it would take the lock back. It
// looks for no signals (a destructor cannot pass an error on): a signal's
// handler runs as soon as the statement that let go of the object returns.
void destroy_without_lock(void (*destroy)(void*) noexcept, void* object) noexcept;

// Calls `call`, which calls into the interpreter where Python code may run,
// and returns what it returns. Once the interpreter has begun to finalise, a
// daemon thread running Python code is ended by a forced unwinding when it
// next wants the lock; through the binding layer's frames, which may not
// throw, that would abort the process. This parks the thread instead, where
// the unwinding reaches the module. It parks in a destructor, not in a
// handler: the unwinding may begin while the thread is inside a handler of
// another exception, at any depth (the binding layer's handler of a call's
// exception, while a translator makes the Python exception, whose class may
// run Python code of the program's, as may a collection's finalizers, and
// that code may call the module again), and the C++ runtime ends the process
// when a handler takes a forced unwinding while another exception is being
// handled. `call` is interpreter calls alone: it throws no C++ exception
// (the interpreter's C code lets none through, and the binding layer's
// functions that Python code reaches catch every one), so leaving it without
// its return is a forced unwinding; it is not noexcept (the unwinding would
// end the process in its frame), and it holds no Python references of its
// own (their release would run without the lock). The destructor belongs
// to this template, which callers inline, noexcept ones too: the compiler
// gives a noexcept function's own locals no destructor call on an unwinding
// (it ends in std::terminate there), but keeps those of what it inlines.
template <class Call>
decltype(auto) run_python(Call&& call) {
    static_assert(!std::is_nothrow_invocable_v<Call>,
                  "a forced unwinding ends the process in a noexcept frame");
    struct ParkAtUnwinding {
        bool returned = false;
        ~ParkAtUnwinding() {
            if (!returned) park_thread();
        }
    } park;
    if constexpr (std::is_void_v<decltype(std::forward<Call>(call)())>) {
        std::forward<Call>(call)();
        park.returned = true;
    } else {
        decltype(auto) result = std::forward<Call>(call)();
        park.returned = true;
        return result;
    }
}

// Lets go of a reference that may be the last one to an object the program's
// own code made during the call (an item a lazy sequence made for it), whose
// finalizer may run Python code: as run_python, a thread that the interpreter
// ends there parks at once.
inline void release_reference(PyObject* object) {
    run_python([&] { Py_XDECREF(object); });
}

// A reference of the module's own to such an object, let go that way.
class released_reference {
public:
    explicit released_reference(PyObject* object = nullptr) noexcept : object_(object) {}
    ~released_reference() { release_reference(object_); }
    released_reference(const released_reference&) = delete;
    released_reference& operator=(const released_reference&) = delete;

private:
    PyObject* object_;
};

// Makes room in the binding layer's table of Python instances (and, with
// `kept_alive`, in its table of lifetime links) for `count` more entries: a
// full table grows here, where running out of memory throws std::bad_alloc,
// and not while an instance is made, inside the binding layer's functions
// where an exception cannot pass and the process would end
// (binding_allocations.cpp). The module's casters call it before they make
// an instance.
void make_instance_room(std::size_t count = 1, bool kept_alive = false);

// At import: the construction of a class's instances from Python makes room
// first.
void make_room_at_construction(nanobind::handle cls);

// At import: methods read from instances (the binding layer's `method`, read
// from `instance` once) bind with their allocation checked.
void bind_methods_checked(nanobind::handle method, nanobind::handle instance);

// The UTF-8 text of a str (or str subclass), as the conversion of a string
// argument reads it: nothing for another object or for a str that cannot be
// encoded (one holding a lone surrogate), a value of the wrong type. Running
// out of memory while encoding throws std::bad_alloc; no Python code runs.
inline std::optional<std::string> utf8_of(PyObject* object) {
    if (!PyUnicode_Check(object)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* const text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) != 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        nanobind::raise_python_error();
    }
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace lintara::detail

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

enum class load_result {
    converted,     // the value is ready
    mismatch,      // the object is of the wrong type or value
    needs_python,  // converting it would run Python code (not done)
};

// What the module's own casters share: the two steps of conversion.
// `Derived::load(src, flags, cleanup, may_run_python)` converts into `value`;
// without `may_run_python` it runs no Python code and creates no Python
// object (a garbage collection could run finalizers), and with it it throws
// what Python code raised (python_error).
template <typename Derived, typename Value_>
struct two_step_caster {
    using Value = Value_;
    template <typename T_> using Cast = movable_cast_t<T_>;
    template <typename T_> static constexpr bool can_cast() { return true; }

    Value value{};

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        source_ = src;
        flags_ = flags;
        cleanup_ = cleanup;
        try {
            switch (static_cast<Derived&>(*this).load(src, flags, cleanup, false)) {
                case load_result::converted:
                    return true;
                case load_result::mismatch:
                    return false;
                case load_result::needs_python:
                    if ((flags & static_cast<uint8_t>(cast_flags::convert)) == 0) return false;
                    deferred_ = true;
                    return true;
            }
        } catch (...) {
            // Out of memory (the only failure without Python code): the call
            // raises it when the value is taken.
            failure_ = std::current_exception();
            return true;
        }
        return false;
    }

    explicit operator Value*() {
        complete();
        return &value;
    }
    explicit operator Value&() {
        complete();
        return value;
    }
    explicit operator Value&&() {
        complete();
        return std::move(value);
    }

    // The second step: converts what needs Python code.
    void complete() {
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        if (!deferred_) return;
        deferred_ = false;
        if (static_cast<Derived&>(*this).load(source_, flags_, cleanup_, true) !=
            load_result::converted) {
            throw next_overload();
        }
    }

private:
    handle source_;
    uint8_t flags_ = 0;
    cleanup_list* cleanup_ = nullptr;
    bool deferred_ = false;
    std::exception_ptr failure_;
};

template <typename Caster>
inline constexpr bool is_two_step_v = requires(Caster& caster, handle src, cleanup_list* cleanup) {
    caster.load(src, uint8_t{0}, cleanup, false);
};

// Loads a bound object into `caster` (a caster of a class of the module) as
// the binding layer converts an argument of its class taken by value or by
// reference: an instance of the class or of a Python subclass, once
// initialised (an instance that __new__ made alone, or a subclass's whose
// __init__ never called the class's, is refused, with the binding layer's
// RuntimeWarning), and never None, which the binding layer would otherwise
// load as a null pointer. Runs no Python code. Every conversion of a bound
// object that the module makes itself goes through here (load_element,
// bound_object).
template <typename Caster>
bool load_bound(Caster& caster, handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    using Type = typename Caster::Type;
    return caster.from_python(src, flags | static_cast<uint8_t>(cast_flags::none_disallowed),
                              cleanup) &&
           caster.template can_cast<Type&>();
}

// The C++ object of a bound object of class T that a reader of the module's
// own converts (load_bound), or nullptr when the object is refused. Its
// document is not checked for use by a call (the caller holds it for its
// call, or checks it).
template <typename T>
T* bound_object(handle src) noexcept {
    type_caster_base<T> caster;
    if (!load_bound(caster, src, 0, nullptr)) return nullptr;
    return caster.operator T*();
}

// Converts one element with its caster: the module's own in one or two
// steps, the binding layer's (str, bool, bound classes), which run no Python
// code, as they are.
template <typename T, typename Caster>
load_result load_element(Caster& caster, handle item, uint8_t flags, cleanup_list* cleanup,
                         bool may_run_python) {
    if constexpr (is_two_step_v<Caster>) {
        return caster.load(item, flags, cleanup, may_run_python);
    } else if constexpr (is_base_caster_v<Caster>) {
        return load_bound(caster, item, flags_for_local_caster<T>(flags), cleanup)
                   ? load_result::converted
                   : load_result::mismatch;
    } else {
        return caster.from_python(item, flags_for_local_caster<T>(flags), cleanup) &&
                       caster.template can_cast<T>()
                   ? load_result::converted
                   : load_result::mismatch;
    }
}

// The value an element's caster gives to a container: the checked handles'
// unchecked form (the calls that take containers of documents check them as
// they hold them), else the caster's own.
template <typename T, typename Caster>
decltype(auto) element_value(Caster& caster) {
    if constexpr (requires { caster.unchecked(); }) {
        return caster.unchecked();
    } else if constexpr (is_two_step_v<Caster>) {
        return std::move(caster.value);
    } else {
        return caster.operator cast_t<T>();
    }
}

// tuple(source) for a sequence that is no exact list or tuple, but for the
// length it claims: tuple() allocates every item its __len__ claims up front,
// so a sequence that claims 2**40 items and holds two would be MemoryError.
// Here the claim only sizes a first allocation of at most 65,536 items, and
// the tuple grows as items come. What the sequence's methods raise is left
// set, with nullptr.
//
// Reading the items runs the sequence's own Python code, and with it any
// other (a handler at a look for signals, the finalizers and gc.callbacks of
// a collection that an allocation starts), which may walk every object the
// collector tracks (gc.get_objects, gc.get_referrers): as a result's list
// (the list caster's build), the tuple is not tracked by the collector
// before its last item is in, so that no such code reaches its empty slots.
inline PyObject* sequence_tuple(PyObject* source) {
    constexpr Py_ssize_t kFirstItems = 65536;
    PyObject* const iterator = PyObject_GetIter(source);
    if (iterator == nullptr) return nullptr;
    Py_ssize_t size = PyObject_LengthHint(source, 16);
    if (size < 0) {
        Py_DECREF(iterator);
        return nullptr;
    }
    size = std::min(std::max<Py_ssize_t>(size, 1), kFirstItems);
    // Nothing runs between the tuple's making and its untracking.
    PyObject* tuple = PyTuple_New(size);
    if (tuple != nullptr) PyObject_GC_UnTrack(tuple);
    Py_ssize_t count = 0;
    while (tuple != nullptr) {
        PyObject* const item = PyIter_Next(iterator);
        if (item == nullptr) break;
        if (count == size) {
            size = size > PY_SSIZE_T_MAX / 2 ? PY_SSIZE_T_MAX : size * 2;
            // (Frees the tuple on failure; tracks it otherwise.)
            if (_PyTuple_Resize(&tuple, size) != 0) {
                Py_DECREF(item);
                break;
            }
            PyObject_GC_UnTrack(tuple);
        }
        PyTuple_SET_ITEM(tuple, count++, item);
    }
    Py_DECREF(iterator);
    if (tuple != nullptr && PyErr_Occurred() != nullptr) Py_CLEAR(tuple);
    if (tuple == nullptr) return nullptr;
    if (count == size) {
        PyObject_GC_Track(tuple);
        return tuple;
    }
    // (Tracks the tuple, or gives the empty tuple for no items.)
    if (_PyTuple_Resize(&tuple, count) != 0) return nullptr;
    return tuple;
}

// The items of `source`, an object that passes Python's sequence check, in
// a tuple as tuple(source) reads them: an exact tuple is itself, a list is
// copied, any other sequence is read through sequence_tuple. A new
// reference, or nullptr with what the sequence's own methods raised set.
// Every sequence that the module reads goes through here (read_sequence,
// sequence_items), so that Python code run while its items are converted
// can neither change nor free them.
inline PyObject* sequence_snapshot(PyObject* source) {
    if (PyTuple_CheckExact(source)) {
        Py_INCREF(source);
        return source;
    }
    return lintara::detail::run_python([&] {
        return PyList_CheckExact(source) ? PyList_AsTuple(source) : sequence_tuple(source);
    });
}

// Reads a sequence argument's items: calls `items(array, size)` and returns
// what it returns. A str or bytes object (or subclass) is no sequence here,
// nor is anything that fails Python's sequence check (iterators, sets,
// mappings). Without `may_run_python` only an exact list or tuple is read, in
// place; with it, the items are read into a tuple first (sequence_snapshot).
template <typename Items>
load_result read_sequence(handle src, bool may_run_python, Items&& items) {
    PyObject* const source = src.ptr();
    if (PyUnicode_Check(source) || PyBytes_Check(source)) return load_result::mismatch;
    const bool exact = PyList_CheckExact(source) || PyTuple_CheckExact(source);
    if (!exact && PySequence_Check(source) == 0) return load_result::mismatch;
    if (!may_run_python) {
        if (!exact) return load_result::needs_python;
        return items(PySequence_Fast_ITEMS(source),
                     static_cast<size_t>(PySequence_Fast_GET_SIZE(source)));
    }
    PyObject* const tuple = sequence_snapshot(source);
    if (tuple == nullptr) raise_python_error();
    // The snapshot may hold the last references to items a lazy sequence made.
    const lintara::detail::released_reference snapshot(tuple);
    return items(PySequence_Fast_ITEMS(tuple), static_cast<size_t>(PySequence_Fast_GET_SIZE(tuple)));
}

template <typename T>
inline constexpr bool is_list_v = false;
template <typename T, typename Alloc>
inline constexpr bool is_list_v<std::vector<T, Alloc>> = true;

// The looks for signals of a result being built: about one every
// millisecond of work, counted in numbers made (any other object, and a
// row's own list, cost kItemWork: a look every 4,096 of them).
class ResultLooks {
public:
    static constexpr std::size_t kItemWork = 16;
    static constexpr std::size_t kRowWork = 16;

    // Adds `work`; false once a look's handler raised (its error set).
    bool add(std::size_t work) {
        work_ += work;
        if (work_ < kWorkPerLook) return true;
        work_ = 0;
        return lintara::detail::run_python([] { return PyErr_CheckSignals(); }) == 0;
    }

private:
    static constexpr std::size_t kWorkPerLook = std::size_t{1} << 16;

    std::size_t work_ = 0;
};

// std::vector from a sequence (above). A vector returned to Python looks for
// signals while its list is built.
template <typename Type, typename Alloc>
struct type_caster<std::vector<Type, Alloc>>
    : two_step_caster<type_caster<std::vector<Type, Alloc>>, std::vector<Type, Alloc>> {
    using List = std::vector<Type, Alloc>;
    static constexpr auto Name = io_name("collections.abc.Sequence", "list") + const_name("[") +
                                 make_caster<Type>::Name + const_name("]");

    load_result load(handle src, uint8_t flags, cleanup_list* cleanup, bool may_run_python) {
        List& list = this->value;
        list.clear();
        return read_sequence(src, may_run_python, [&](PyObject* const* items, size_t size) {
            list.reserve(size);
            const uint8_t item_flags = flags_for_local_caster<Type>(flags);
            for (size_t i = 0; i < size; ++i) {
                make_caster<Type> caster;
                const load_result result =
                    load_element<Type>(caster, items[i], item_flags, cleanup, may_run_python);
                if (result != load_result::converted) return result;
                list.push_back(element_value<Type>(caster));
            }
            return load_result::converted;
        });
    }

    // A long result (hundreds of thousands of rows, each a list) takes a
    // second or more to build under the lock, where no handler can run: a
    // vector the conversion owns (a call's result) looks for signals as it
    // goes (ResultLooks), and a handler's exception ends the call. A vector
    // held elsewhere (a record's field) does not: the handler could replace
    // it while it is read.
    //
    // Python code may run while the list is built: a look's handlers, and
    // the finalizers and callbacks of a garbage collection that making an
    // item may start. No list of the result is tracked by the collector
    // before the whole result is made, so that such code can reach none of
    // them (gc.get_objects and gc.get_referrers list tracked objects alone)
    // while a slot is empty, and no collection walks the rows made so far:
    // the longer the result, the longer each would take.
    template <typename T>
    static handle from_cpp(T&& src, rv_policy policy, cleanup_list* cleanup) {
        ResultLooks looks;
        const handle list = build(std::forward<T>(src), policy, cleanup, looks);
        if (list.is_valid()) track(list.ptr());
        return list;
    }

    // The list of `src`'s items, those that are vectors themselves built
    // here with the same `looks`, none of them tracked by the collector
    // (track tracks them once the caller's list is whole). An owned vector
    // tells `looks` the work of each item converted, and lets go of each
    // row's storage once its list is made, so that millions of them are not
    // freed after the last look.
    template <typename T>
    static handle build(T&& src, rv_policy policy, cleanup_list* cleanup, ResultLooks& looks) {
        constexpr bool owned = !std::is_lvalue_reference_v<T>;
        // A new list may start a garbage collection, whose finalizers run
        // Python code; nothing runs between its making and its untracking.
        // An empty list is whole as it is made, and stays tracked.
        object list = steal(lintara::detail::run_python(
            [&] { return PyList_New(static_cast<Py_ssize_t>(src.size())); }));
        if (!list.is_valid()) return handle();
        if (!src.empty()) PyObject_GC_UnTrack(list.ptr());
        Py_ssize_t index = 0;
        for (auto&& value : src) {
            handle item;
            if constexpr (is_list_v<Type>) {
                item = make_caster<Type>::build(forward_like_<T>(value), policy, cleanup, looks);
            } else {
                item = make_caster<Type>::from_cpp(forward_like_<T>(value), policy, cleanup);
            }
            if (!item.is_valid()) return handle();
            NB_LIST_SET_ITEM(list.ptr(), index++, item.ptr());
            if constexpr (owned) {
                if constexpr (is_list_v<Type> && !std::is_const_v<std::remove_reference_t<decltype(value)>>) {
                    Type().swap(value);
                }
                if (!looks.add(is_list_v<Type> ? ResultLooks::kRowWork
                               : std::is_arithmetic_v<Type> ? 1 : ResultLooks::kItemWork)) {
                    return handle();
                }
            }
        }
        return list.release();
    }

    // Has the collector track a whole list that build made, and the lists
    // built in it, innermost first (an empty one is tracked already). Runs
    // no Python code.
    static void track(PyObject* list) noexcept {
        const Py_ssize_t size = PyList_GET_SIZE(list);
        if (size == 0) return;
        if constexpr (is_list_v<Type>) {
            for (Py_ssize_t i = 0; i < size; ++i) make_caster<Type>::track(PyList_GET_ITEM(list, i));
        }
        PyObject_GC_Track(list);
    }
};

// std::pair from a sequence of exactly two items; a tuple to Python.
template <typename T1, typename T2>
struct type_caster<std::pair<T1, T2>>
    : two_step_caster<type_caster<std::pair<T1, T2>>, std::pair<T1, T2>> {
    static constexpr auto Name = const_name("tuple[") +
                                 concat(make_caster<T1>::Name, make_caster<T2>::Name) +
                                 const_name("]");

    load_result load(handle src, uint8_t flags, cleanup_list* cleanup, bool may_run_python) {
        return read_sequence(src, may_run_python, [&](PyObject* const* items, size_t size) {
            if (size != 2) return load_result::mismatch;
            make_caster<T1> first;
            make_caster<T2> second;
            load_result result = load_element<T1>(first, items[0], flags_for_local_caster<T1>(flags),
                                                  cleanup, may_run_python);
            if (result != load_result::converted) return result;
            result = load_element<T2>(second, items[1], flags_for_local_caster<T2>(flags), cleanup,
                                      may_run_python);
            if (result != load_result::converted) return result;
            this->value = {element_value<T1>(first), element_value<T2>(second)};
            return load_result::converted;
        });
    }

    template <typename T>
    static handle from_cpp(T&& src, rv_policy policy, cleanup_list* cleanup) {
        object first = steal(make_caster<T1>::from_cpp(forward_like_<T>(src.first), policy, cleanup));
        if (!first.is_valid()) return handle();
        object second =
            steal(make_caster<T2>::from_cpp(forward_like_<T>(src.second), policy, cleanup));
        if (!second.is_valid()) return handle();
        PyObject* const tuple = lintara::detail::run_python([] { return PyTuple_New(2); });
        if (tuple == nullptr) return handle();
        NB_TUPLE_SET_ITEM(tuple, 0, first.release().ptr());
        NB_TUPLE_SET_ITEM(tuple, 1, second.release().ptr());
        return tuple;
    }
};

// std::optional: None, or what the value's caster accepts.
template <typename T>
struct type_caster<std::optional<T>> : two_step_caster<type_caster<std::optional<T>>, std::optional<T>> {
    static constexpr auto Name = optional_name(make_caster<T>::Name);

    load_result load(handle src, uint8_t flags, cleanup_list* cleanup, bool may_run_python) {
        if (src.is_none()) {
            this->value.reset();
            return load_result::converted;
        }
        make_caster<T> caster;
        const load_result result =
            load_element<T>(caster, src, flags_for_local_caster<T>(flags), cleanup, may_run_python);
        if (result == load_result::converted) this->value.emplace(element_value<T>(caster));
        return result;
    }

    template <typename T_>
    static handle from_cpp(T_&& value, rv_policy policy, cleanup_list* cleanup) {
        if (!value) return none().release();
        return make_caster<T>::from_cpp(forward_like_<T_>(*value), policy, cleanup);
    }
};

template <typename T> struct remove_opt_mono<std::optional<T>> : remove_opt_mono<T> {};
template <> struct type_caster<std::nullopt_t> : none_caster<std::nullopt_t> {};
// An optional argument accepts None without asking for it.
template <typename T> struct has_arg_defaults<std::optional<T>> : std::true_type {};

// std::string from a str (its UTF-8 text; a str that cannot be encoded, one
// holding a lone surrogate, is of the wrong value), and a str to Python. The
// binding layer's own caster copies the text in a function that may not
// throw, so a text that does not fit in memory would end the process; here
// the copy runs in the first step, whose failure the call raises as
// MemoryError.
template <>
struct type_caster<std::string> : two_step_caster<type_caster<std::string>, std::string> {
    static constexpr auto Name = const_name("str");

    load_result load(handle src, uint8_t, cleanup_list*, bool) {
        std::optional<std::string> text = lintara::detail::utf8_of(src.ptr());
        if (!text) return load_result::mismatch;
        value = std::move(*text);
        return load_result::converted;
    }

    static handle from_cpp(const std::string& text, rv_policy, cleanup_list*) noexcept {
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
};

// std::filesystem::path from a str or bytes (in the file-system encoding) or
// any os.PathLike (its __fspath__ runs in the second step); a pathlib.Path to
// Python.
template <>
struct type_caster<std::filesystem::path>
    : two_step_caster<type_caster<std::filesystem::path>, std::filesystem::path> {
    static constexpr auto Name = io_name("str | os.PathLike", "pathlib.Path");

    load_result load(handle src, uint8_t, cleanup_list*, bool may_run_python) {
        PyObject* source = src.ptr();
        PyObject* made = nullptr;  // what __fspath__ returned
        if (!PyUnicode_Check(source) && !PyBytes_Check(source)) {
            if (!may_run_python) return load_result::needs_python;
            made = lintara::detail::run_python([&] { return PyOS_FSPath(source); });
            if (made == nullptr) {
                // No __fspath__ at all is a value of the wrong type; anything
                // else was raised by the object's own method.
                if (PyErr_ExceptionMatches(PyExc_TypeError) != 0 && !has_fspath(source)) {
                    PyErr_Clear();
                    return load_result::mismatch;
                }
                raise_python_error();
            }
            source = made;
        }
        const lintara::detail::released_reference path(made);
        if (PyBytes_Check(source)) {
            value.assign(PyBytes_AS_STRING(source),
                         PyBytes_AS_STRING(source) + PyBytes_GET_SIZE(source));
            return load_result::converted;
        }
        // A str that the file-system encoding cannot hold is of the wrong value.
        PyObject* const bytes = PyUnicode_EncodeFSDefault(source);
        if (bytes == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_UnicodeError) == 0) raise_python_error();
            PyErr_Clear();
            return load_result::mismatch;
        }
        const object encoded = steal(bytes);
        value.assign(PyBytes_AS_STRING(bytes), PyBytes_AS_STRING(bytes) + PyBytes_GET_SIZE(bytes));
        return load_result::converted;
    }

    static handle from_cpp(const std::filesystem::path& path, rv_policy, cleanup_list*) noexcept {
        const std::string& native = path.native();
        const object text = steal(
            PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
        if (!text.is_valid()) return handle();
        PyObject* const pathlib =
            lintara::detail::run_python([] { return PyImport_ImportModule("pathlib"); });
        if (pathlib == nullptr) return handle();
        const object module = steal(pathlib);
        PyObject* const type = PyObject_GetAttrString(pathlib, "Path");
        if (type == nullptr) return handle();
        const object path_type = steal(type);
        return lintara::detail::run_python([&] { return PyObject_CallOneArg(type, text.ptr()); });
    }

private:
    static bool has_fspath(PyObject* source) {
        PyObject* const name = PyUnicode_InternFromString("__fspath__");
        if (name == nullptr) {
            PyErr_Clear();
            return false;
        }
        const bool found = _PyType_Lookup(Py_TYPE(source), name) != nullptr;
        Py_DECREF(name);
        return found;
    }
};

// Whether the exception set is a conversion's refusal of the value: one
// that the C code of int(), float() or the value's type raised itself (the
// NaN or infinity of a numpy or torch scalar or a Decimal, a str that spells
// no integer, a container that cannot be indexed), so that no Python frame
// has added itself to its traceback. What Python code raised or let pass (a
// program's __index__, __int__, __float__ or __getitem__, and what a signal
// handler raises) has a traceback and is not one, nor is running out of
// memory or of the interpreter's stack (MemoryError, RecursionError), nor an
// exception that is no Exception (KeyboardInterrupt, SystemExit).
inline bool conversion_refused() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* const raised = PyErr_GetRaisedException();
    PyObject* const traceback = PyException_GetTraceback(raised);
    const bool has_traceback = traceback != nullptr;
    Py_XDECREF(traceback);
    PyObject* const type = reinterpret_cast<PyObject*>(Py_TYPE(raised));
#else
    PyObject* type = nullptr;
    PyObject* raised = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &raised, &traceback);
    const bool has_traceback = traceback != nullptr;
#endif
    const bool refused = !has_traceback && PyErr_GivenExceptionMatches(type, PyExc_Exception) != 0 &&
                         PyErr_GivenExceptionMatches(type, PyExc_MemoryError) == 0 &&
                         PyErr_GivenExceptionMatches(type, PyExc_RecursionError) == 0;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised);
#else
    PyErr_Restore(type, raised, traceback);
#endif
    return refused;
}

// Clears the exception set where it is a refusal (conversion_refused), and
// raises it (python_error) where it is not. (A refusal's context may hold the
// last references to objects whose finalizers run Python code.)
inline void clear_refusal_or_raise() {
    if (!conversion_refused()) raise_python_error();
    lintara::detail::run_python([] { PyErr_Clear(); });
}

// What Python's int() makes of `src`, as an integer parameter takes it in
// the second step of its conversion: an int is itself, an int subclass (True)
// its int, and a float (or float subclass) is refused; any other object goes
// through int(), which may run its __index__ or __int__ (or parse a str).
// Where int() refuses the value (conversion_refused: None, a str that spells
// no integer, a NaN or an infinity of a numpy or torch scalar or a Decimal,
// whatever class the refusal has), it is of the wrong type or value: an
// invalid object. What the program's own methods raise reaches the caller
// (python_error). Every integer that the module converts goes through here
// (number_caster, and the readers of Document.from_dict and CorefMention).
inline object integer_of(handle src) {
    PyObject* const source = src.ptr();
    if (PyLong_CheckExact(source)) return borrow(src);
    if (PyFloat_Check(source)) return object();
    PyObject* const converted = lintara::detail::run_python([&] { return PyNumber_Long(source); });
    if (converted == nullptr) {
        clear_refusal_or_raise();
        return object();
    }
    return steal(converted);
}

// Integers and floating-point numbers. The first pass takes an exact int (a
// float for floating point, an int too where it converts exactly) in range;
// the second also any object but a float (or str for floating point) that
// Python's int() (float()) converts (integer_of), which may run its
// __index__, __int__ or __float__. What those methods raise reaches the
// caller; an object that defines none of them, one that the conversion
// refuses (conversion_refused), or a numeric value out of range, is of the
// wrong type.
template <typename T>
struct number_caster : two_step_caster<number_caster<T>, T> {
    static constexpr auto Name = const_name<std::is_integral_v<T>>("int", "float");

    NB_INLINE load_result load(handle src, uint8_t flags, cleanup_list*, bool may_run_python) {
        PyObject* const source = src.ptr();
        const bool convert = (flags & static_cast<uint8_t>(cast_flags::convert)) != 0;
        if constexpr (std::is_integral_v<T>) {
            if (PyLong_CheckExact(source)) return from_int(source);
            if (!convert || PyFloat_Check(source)) return load_result::mismatch;
            if (!may_run_python) return load_result::needs_python;
            const object integer = integer_of(src);
            if (!integer.is_valid()) return load_result::mismatch;
            return from_int(integer.ptr());
        } else {
            if (PyFloat_CheckExact(source)) return from_double(PyFloat_AS_DOUBLE(source), convert);
            if (!convert || PyUnicode_Check(source) || PyBytes_Check(source)) {
                return load_result::mismatch;
            }
            if (PyLong_CheckExact(source)) {
                const double number = PyLong_AsDouble(source);
                if (number == -1.0 && PyErr_Occurred() != nullptr) {
                    PyErr_Clear();
                    return load_result::mismatch;
                }
                return from_double(number, convert);
            }
            const PyNumberMethods* const number = Py_TYPE(source)->tp_as_number;
            if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
                return load_result::mismatch;
            }
            if (!may_run_python) return load_result::needs_python;
            const double converted =
                lintara::detail::run_python([&] { return PyFloat_AsDouble(source); });
            if (converted == -1.0 && PyErr_Occurred() != nullptr) {
                clear_refusal_or_raise();
                return load_result::mismatch;
            }
            return from_double(converted, convert);
        }
    }

    NB_INLINE static handle from_cpp(T src, rv_policy, cleanup_list*) noexcept {
        if constexpr (std::is_floating_point_v<T>) {
            return PyFloat_FromDouble(static_cast<double>(src));
        } else if constexpr (std::is_signed_v<T>) {
            return PyLong_FromLongLong(static_cast<long long>(src));
        } else {
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
        }
    }

private:
    NB_INLINE load_result from_int(PyObject* integer) {
        int overflow = 0;
        if constexpr (std::is_signed_v<T>) {
            const long long number = PyLong_AsLongLongAndOverflow(integer, &overflow);
            if (overflow != 0 || number < std::numeric_limits<T>::min() ||
                number > std::numeric_limits<T>::max()) {
                return load_result::mismatch;
            }
            this->value = static_cast<T>(number);
        } else {
            if (_PyLong_Sign(integer) < 0) return load_result::mismatch;
            const unsigned long long number = PyLong_AsUnsignedLongLong(integer);
            if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                return load_result::mismatch;
            }
            if (number > std::numeric_limits<T>::max()) return load_result::mismatch;
            this->value = static_cast<T>(number);
        }
        return load_result::converted;
    }

    // A float that T cannot hold exactly matches only in the second pass.
    NB_INLINE load_result from_double(double number, bool convert) {
        const T result = static_cast<T>(number);
        if (!convert && static_cast<double>(result) != number && number == number) {
            return load_result::mismatch;
        }
        this->value = result;
        return load_result::converted;
    }
};

template <> struct type_caster<signed char> : number_caster<signed char> {};
template <> struct type_caster<short> : number_caster<short> {};
template <> struct type_caster<int> : number_caster<int> {};
template <> struct type_caster<long> : number_caster<long> {};
template <> struct type_caster<long long> : number_caster<long long> {};
template <> struct type_caster<unsigned char> : number_caster<unsigned char> {};
template <> struct type_caster<unsigned short> : number_caster<unsigned short> {};
template <> struct type_caster<unsigned int> : number_caster<unsigned int> {};
template <> struct type_caster<unsigned long> : number_caster<unsigned long> {};
template <> struct type_caster<unsigned long long> : number_caster<unsigned long long> {};
template <> struct type_caster<float> : number_caster<float> {};
template <> struct type_caster<double> : number_caster<double> {};

// A class of the module: the binding layer's conversion, which makes room in
// its instance tables before a result's instance is made (make_instance_room).
template <typename T>
struct instance_caster : type_caster_base<T> {
    template <typename T_>
    static handle from_cpp(T_&& value, rv_policy policy, cleanup_list* cleanup) {
        lintara::detail::make_instance_room(1, policy == rv_policy::reference_internal);
        return type_caster_base<T>::from_cpp(std::forward<T_>(value), policy, cleanup);
    }
};

template <> struct type_caster<lintara::TreeSequence> : instance_caster<lintara::TreeSequence> {};
template <>
struct type_caster<lintara::ConstituencyTree> : instance_caster<lintara::ConstituencyTree> {};
template <> struct type_caster<lintara::CorefMention> : instance_caster<lintara::CorefMention> {};
template <> struct type_caster<lintara::CorefChain> : instance_caster<lintara::CorefChain> {};
template <>
struct type_caster<lintara::CorefAttachment> : instance_caster<lintara::CorefAttachment> {};
template <> struct type_caster<lintara::ModelBundle> : instance_caster<lintara::ModelBundle> {};
template <>
struct type_caster<lintara::TensorDescriptor> : instance_caster<lintara::TensorDescriptor> {};
template <>
struct type_caster<lintara::CorefPrediction> : instance_caster<lintara::CorefPrediction> {};
template <>
struct type_caster<lintara::WordPieceEncoding> : instance_caster<lintara::WordPieceEncoding> {};

// The owner of a shared object that an instance keeps, let go of with the
// instance: taken back from the binding layer, which held it as a pointer.
inline void let_go_of_owner(void* kept) noexcept {
    const std::unique_ptr<std::shared_ptr<void>> owner(static_cast<std::shared_ptr<void>*>(kept));
}

// The same without the interpreter lock where it is the last owner: the
// instance may outlive its pipeline, and a processor may own a transformer
// encoder (destroy_without_lock). While its pipeline lives, as for the
// processors that every read of Pipeline.processors makes, the owner goes
// with the lock held, at no cost.
inline void let_go_of_owner_without_lock(void* kept) noexcept {
    if (static_cast<std::shared_ptr<void>*>(kept)->use_count() == 1) {
        lintara::detail::destroy_without_lock(&let_go_of_owner, kept);
    } else {
        let_go_of_owner(kept);
    }
}

// A shared object of the module as a result (a document's coreference
// chains, a pipeline's processors): an instance that refers to it and keeps
// it alive, letting go of it with `LetGo`. The binding layer's own
// conversion allocates the owner it keeps inside a function where an
// exception cannot pass; here everything is made before the instance. (No
// argument takes one.)
template <typename T, void (*LetGo)(void*) noexcept = &let_go_of_owner>
struct shared_instance_caster {
    using Value = std::shared_ptr<T>;
    using Object = std::remove_cv_t<T>;
    static constexpr auto Name = const_name<Object>();
    static constexpr bool IsClass = true;

    static handle from_cpp(const Value& shared, rv_policy, cleanup_list* cleanup) {
        if (!shared) return none().release();
        lintara::detail::make_instance_room(1, true);
        auto owner = std::make_unique<std::shared_ptr<void>>(std::const_pointer_cast<Object>(shared));
        auto* const object = const_cast<Object*>(shared.get());
        bool made = false;
        handle result;
        if constexpr (std::is_polymorphic_v<Object>) {
            result = nb_type_put_p(&typeid(Object), &typeid(*object), object, rv_policy::reference,
                                   cleanup, &made);
        } else {
            result = nb_type_put(&typeid(Object), object, rv_policy::reference, cleanup, &made);
        }
        if (result.is_valid() && made) keep_alive(result.ptr(), owner.release(), LetGo);
        return result;
    }
};

template <>
struct type_caster<std::shared_ptr<const lintara::CorefChain>>
    : shared_instance_caster<const lintara::CorefChain> {};
template <>
struct type_caster<std::shared_ptr<lintara::Processor>>
    : shared_instance_caster<lintara::Processor, &let_go_of_owner_without_lock> {};

// A handle or view whose document may be in use elsewhere. An instance
// being constructed holds no handle yet and is not checked.
template <typename Handle>
struct checked_handle_caster : instance_caster<Handle> {
    using Base = type_caster_base<Handle>;

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        constructing_ = (flags & static_cast<uint8_t>(cast_flags::construct)) != 0;
        return Base::from_python(src, flags, cleanup);
    }

    operator Handle*() {
        Handle* handle = Base::operator Handle*();
        if (handle != nullptr && !constructing_) {
            lintara::detail::ensure_document_usable(*handle->storage());
        }
        return handle;
    }
    operator Handle&() { return *operator Handle*(); }
    operator Handle&&() { return Base::operator Handle&&(); }

    // The handle without the check (see element_value).
    Handle& unchecked() { return *Base::operator Handle*(); }

private:
    bool constructing_ = false;
};

template <> struct type_caster<lintara::Document> : checked_handle_caster<lintara::Document> {};
template <> struct type_caster<lintara::Sentence> : checked_handle_caster<lintara::Sentence> {};
template <> struct type_caster<lintara::Token> : checked_handle_caster<lintara::Token> {};
template <> struct type_caster<lintara::Word> : checked_handle_caster<lintara::Word> {};
template <> struct type_caster<lintara::Span> : checked_handle_caster<lintara::Span> {};
template <>
struct type_caster<lintara::SentenceSequence> : checked_handle_caster<lintara::SentenceSequence> {};
template <>
struct type_caster<lintara::TokenSequence> : checked_handle_caster<lintara::TokenSequence> {};
template <>
struct type_caster<lintara::WordSequence> : checked_handle_caster<lintara::WordSequence> {};
template <>
struct type_caster<lintara::SpanSequence> : checked_handle_caster<lintara::SpanSequence> {};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

namespace lintara::detail {

namespace nb = nanobind;

// Converts a value the module reads itself (an item of a dictionary, an
// argument taken as an object) as the binding layer converts an argument in
// its second pass: Python code may run, and what it raises propagates; a
// value of the wrong type gives nothing.
template <class T>
std::optional<T> convert_value(nb::handle value) {
    nb::detail::make_caster<T> caster;
    const auto result = nb::detail::load_element<T>(
        caster, value, static_cast<uint8_t>(nb::detail::cast_flags::convert), nullptr, true);
    if (result != nb::detail::load_result::converted) return std::nullopt;
    return std::optional<T>(nb::detail::element_value<T>(caster));
}

// Objects that the program's code may have made for the call alone (the
// items a lazy sequence gave), held by the module and let go through
// release_reference however the scope ends.
struct released_objects {
    std::vector<nb::object> objects;

    released_objects() = default;
    explicit released_objects(std::vector<nb::object> held) noexcept : objects(std::move(held)) {}
    released_objects(released_objects&&) noexcept = default;
    released_objects& operator=(released_objects&&) = delete;
    ~released_objects() {
        for (nb::object& object : objects) release_reference(object.release().ptr());
    }
};

// The object's length as Python's len() gives it, or nothing for an object
// without one: its type defines no length, or its len() raises TypeError, as
// a type whose instances may lack a length says so (a 0-d numpy array or
// memoryview, a 0-d tensor), and as Python's own length hint reads it. What
// else the object's own __len__ raises propagates.
inline std::optional<Py_ssize_t> length_of(nb::handle value) {
    const PyTypeObject* const type = Py_TYPE(value.ptr());
    if ((type->tp_as_sequence == nullptr || type->tp_as_sequence->sq_length == nullptr) &&
        (type->tp_as_mapping == nullptr || type->tp_as_mapping->mp_length == nullptr)) {
        return std::nullopt;
    }
    const Py_ssize_t length = run_python([&] { return PyObject_Length(value.ptr()); });
    if (length >= 0) return length;
    if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) nb::raise_python_error();
    // (The error's traceback may hold the last references to objects whose
    // finalizers run Python code.)
    run_python([] { PyErr_Clear(); });
    return std::nullopt;
}

// The items of `sequence`, an object that passes Python's sequence check
// (the caller checks that, and decides about str and bytes), as a sequence
// argument's are read (sequence_snapshot), held by the module. What the
// sequence's own methods raise reaches the caller.
inline released_objects sequence_items(nb::handle sequence) {
    PyObject* const tuple = nb::detail::sequence_snapshot(sequence.ptr());
    if (tuple == nullptr) nb::raise_python_error();
    // The snapshot may hold the last references to items a lazy sequence made.
    const released_reference snapshot(tuple);
    const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    std::vector<nb::object> items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) items.push_back(nb::borrow(PyTuple_GET_ITEM(tuple, i)));
    return released_objects(std::move(items));
}

// As above; a value of the wrong type raises TypeError `message`.
template <class T>
T converted(nb::handle value, const char* message) {
    std::optional<T> result = convert_value<T>(value);
    if (!result) throw nb::type_error(message);
    return std::move(*result);
}

// The new reference that `call`, one interpreter call where Python code may
// run (run_python), returns; where it returns nullptr, what Python raised is
// raised.
template <class T = nb::object, class Call>
T python_result(Call&& call) {
    PyObject* const result = run_python(std::forward<Call>(call));
    if (result == nullptr) nb::raise_python_error();
    return nb::steal<T>(result);
}

// An integer position that also takes a sequence of ints (a token id, a
// coreference word position), read one way wherever it stands. A str or
// bytes object (or subclass), which Python's int() reads as digits and which
// is no sequence argument either, raises TypeError `not_an_int` followed by
// ", not a string" (its length says nothing about the position it spells).
// Another object with a length (length_of: a list, a tuple, a bytearray, a
// memoryview, a numpy array) is a sequence, of which the length is taken
// and, when it is from `min_items` to 2, the items are read by index, each
// as an int32; one whose items cannot be read by index (a dict, a 0-d
// memoryview, whose length is 1: conversion_refused) raises TypeError
// `not_an_int`. Any other object (a 0-d numpy array among them) is one int32
// as an integer parameter takes it (integer_of: an int, a numpy integer, a
// Decimal, an __index__ object): TypeError `not_an_int` when int() refuses
// it. An int outside the signed 32-bit range raises TypeError
// `not_in_range`; what the object's own methods raise propagates.
struct IntegerPosition {
    bool sequence = false;
    Py_ssize_t length = 1;        // the sequence's length (1 for an int)
    std::int32_t items[2] = {};  // the int, or the sequence's items when read
};

inline IntegerPosition integer_position(nb::handle value, const char* not_an_int,
                                        const char* not_in_range, Py_ssize_t min_items) {
    PyObject* const source = value.ptr();
    IntegerPosition position;
    if (PyLong_CheckExact(source)) {  // the usual case, read at once
        position.items[0] = converted<std::int32_t>(value, not_in_range);
        return position;
    }
    if (PyUnicode_Check(source) || PyBytes_Check(source)) {
        throw nb::type_error((std::string(not_an_int) + ", not a string").c_str());
    }
    const std::optional<Py_ssize_t> length = length_of(value);
    if (!length) {
        const nb::object number = nb::detail::integer_of(value);
        if (!number.is_valid()) throw nb::type_error(not_an_int);
        position.items[0] = converted<std::int32_t>(number, not_in_range);
        return position;
    }
    position.sequence = true;
    position.length = *length;
    if (position.length < min_items || position.length > 2) return position;
    for (Py_ssize_t i = 0; i < position.length; ++i) {
        PyObject* const item = run_python([&] { return PySequence_GetItem(source, i); });
        if (item == nullptr) {
            nb::detail::clear_refusal_or_raise();
            throw nb::type_error(not_an_int);
        }
        position.items[i] = converted<std::int32_t>(nb::steal(item), not_in_range);
    }
    return position;
}

// A new str of UTF-8 text. (The binding layer's str constructors raise
// RuntimeError where the interpreter runs out of memory; this raises its
// MemoryError.)
inline nb::str new_str(std::string_view text) {
    return python_result<nb::str>([&] {
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// repr(value), which may allocate containers too.
inline nb::str repr_of(nb::handle value) {
    return python_result<nb::str>([&] { return PyObject_Repr(value.ptr()); });
}

// A result made of many lists and dictionaries (the dictionary form of a
// document), built under the lock: it looks for signals as it goes (every
// ResultLooks::kItemWork work is one object made; a handler that raises
// ends the build with its exception), and keeps every list and dictionary
// of it away from the collector until the whole result is made, so that no
// Python code that runs meanwhile (a look's handler, a collection's
// finalizers and callbacks) reaches any of them.
class ResultBuild {
public:
    ResultBuild() = default;
    ResultBuild(const ResultBuild&) = delete;
    ResultBuild& operator=(const ResultBuild&) = delete;

    // Adds `work`, looking for signals when due.
    void add(std::size_t work) {
        if (!looks_.add(work)) nb::raise_python_error();
    }

    // Takes `container`, a whole list or dictionary of the result that no
    // Python code has seen, from the collector until finish() (one the
    // collector does not track, such as a dictionary of strings alone,
    // stays as it is).
    void hold(nb::handle container) {
        PyObject* const object = container.ptr();
        if (PyObject_GC_IsTracked(object) == 0) return;
        held_.push_back(object);
        PyObject_GC_UnTrack(object);
    }

    // The same for a whole list or dictionary that is untracked already but
    // belongs to the collector (result_list).
    void hold_untracked(nb::handle container) { held_.push_back(container.ptr()); }

    // The result is whole: the collector tracks what was held (alive in the
    // result). Runs no Python code.
    void finish() noexcept {
        for (PyObject* object : held_) PyObject_GC_Track(object);
        held_.clear();
    }

private:
    nb::detail::ResultLooks looks_;
    std::vector<PyObject*> held_;
};

// The containers of the module's results that are filled item by item,
// where making an item may run Python code: a garbage collection that an
// allocation starts runs finalizers and callbacks, and these may reach any
// object the collector tracks (gc.get_objects, gc.get_referrers). So no such
// code can reach a container of ours before it is whole: a list is tracked
// once its last item is in, and a dictionary is made once its items are.
// Making either may start a collection itself; a thread that the
// interpreter ends there parks at once (run_python), before any frame of
// the module lets a reference go without the lock.
class result_list {
public:
    result_list() : list_(python_result<nb::list>([] { return PyList_New(0); })) {
        PyObject_GC_UnTrack(list_.ptr());
    }

    // Appends `item` (runs no Python code).
    void append(nb::handle item) {
        if (PyList_Append(list_.ptr(), item.ptr()) != 0) nb::raise_python_error();
    }

    // The whole list, tracked (once).
    nb::list finish() && {
        PyObject_GC_Track(list_.ptr());
        return std::move(list_);
    }

    // The whole list, left to `build` to track with the rest of its result.
    nb::list finish(ResultBuild& build) && {
        build.hold_untracked(list_);
        return std::move(list_);
    }

private:
    nb::list list_;
};

class result_dict {
public:
    result_dict() { items_.reserve(kItems); }

    // Adds `key` (an exact str that is not there yet), last, with `value`.
    template <class Value>
    void set(const char* key, Value&& value) {
        items_.emplace_back(new_str(key), nb::cast(std::forward<Value>(value)));
    }

    template <class Value>
    void set(const nb::str& key, Value&& value) {
        items_.emplace_back(key, nb::cast(std::forward<Value>(value)));
    }

    // Sets `key` (the very str object given to set, or a key not there yet)
    // to `value`: replacing keeps the key's place, a new key goes last.
    template <class Value>
    void replace(const nb::str& key, Value&& value) {
        nb::object made = nb::cast(std::forward<Value>(value));
        for (auto& [held, old] : items_) {
            if (held.ptr() == key.ptr()) {
                old = std::move(made);
                return;
            }
        }
        items_.emplace_back(key, std::move(made));
    }

    // The dictionary, made with its items at once (inserting an exact str
    // key runs no Python code).
    nb::dict finish() && {
        nb::dict dict = python_result<nb::dict>([] { return PyDict_New(); });
        for (const auto& [key, value] : items_) {
            if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) nb::raise_python_error();
        }
        return dict;
    }

    // The dictionary, left to `build` to track with the rest of its result,
    // and so the lists and dictionaries among its values (such as a list of
    // strings, which its conversion made tracked).
    nb::dict finish(ResultBuild& build) && {
        for (const auto& [key, value] : items_) {
            if (PyList_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr())) build.hold(value);
        }
        nb::dict dict = std::move(*this).finish();
        build.hold(dict);
        return dict;
    }

    // How many items it has.
    std::size_t size() const noexcept { return items_.size(); }

private:
    // More than the entries of a word of the dictionary form hold.
    static constexpr std::size_t kItems = 24;

    std::vector<std::pair<nb::str, nb::object>> items_;
};

// The library's interruption points on this thread look for signals while
// this lives, with the lock held (its long reads and builds): a handler that
// raises stops the call with its exception. Installed over whatever check
// the thread had, such as the one of a call whose look runs the Python code
// that made this call, which expects the lock let go.
class LockedLooks {
public:
    LockedLooks() : installed_([] {
        if (run_python([] { return PyErr_CheckSignals(); }) != 0) nb::raise_python_error();
    }) {}

private:
    InterruptionCheck installed_;
};

// The library's interruption points on this thread do nothing while this
// lives: for a call that writes into a document with the lock held (a
// setter), where no Python code may run, whatever check the thread had.
class NoLooks {
public:
    NoLooks() : installed_([] {}) {}

private:
    InterruptionCheck installed_;
};

// The arguments as a tuple, each converted as nb::cast converts it.
template <class... Args>
nb::tuple new_tuple(Args&&... args) {
    nb::object items[] = {nb::cast(std::forward<Args>(args))...};
    nb::tuple tuple = python_result<nb::tuple>([] { return PyTuple_New(sizeof...(Args)); });
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof...(Args)); ++i) {
        PyTuple_SET_ITEM(tuple.ptr(), i, items[i].release().ptr());
    }
    return tuple;
}

}  // namespace lintara::detail
