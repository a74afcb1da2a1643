// Registration routines of the _lintara extension module, one per area, and
// the conversions that several areas share. The module body calls the
// routines in a fixed order (see module.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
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

// The destruction of a T in an instance's storage, without the lock
// (destroy_without_lock, casters.hpp).
template <class T>
void destruct_without_lock(void* object) noexcept {
    destroy_without_lock([](void* value) noexcept { static_cast<T*>(value)->~T(); }, object);
}

// At import: the binding layer destroys the instances of the class `cls`
// with `destruct` (its Python subclasses, made later, take the class's
// record as they are made, so theirs too).
void destroy_instances_with(nb::handle cls, void (*destruct)(void*) noexcept);

// The instances of a class whose objects may own a transformer encoder (the
// encoder, the coreference plan, every processor class, the pipeline) are
// destroyed without the lock.
template <class T, class... Options>
void destroyed_without_lock(const nb::class_<T, Options...>& cls) {
    destroy_instances_with(cls, &destruct_without_lock<T>);
}

// Runs a bound function without the interpreter lock, interruptible as
// above; its arguments are converted before and its result after, with the
// lock held (also when the call throws).
using released = nb::call_guard<InterruptibleRelease>;

// Constructors and the instance they make. The binding layer converts a
// constructor's arguments before it runs the constructor, and converting
// them may run Python code (a path's __fspath__, a sequence's __getitem__,
// a number's __index__), which may call __init__ of the same instance again,
// on this thread or, while a loading constructor runs without the lock
// (loading_init), on another. So every constructor of the module takes
// its `self` as Claimed<T>: the instance is claimed as its `self` is
// converted, before any other argument and so before any Python code of the
// call runs, and stays claimed until the binding layer marks it made once
// the constructor has returned; an overload that fails, however it ends,
// lets it go, not made, free to be initialised again. While it is claimed,
// the binding layer refuses it as `self` of a method, and the module's
// constructors refuse it with RuntimeError kBeingLoaded before they convert
// anything (RefuseClaimed).
inline constexpr const char* kBeingLoaded = "the instance is being loaded by another call";

// `self` of a constructor, claimed: make() constructs the object in the
// instance's storage, once.
template <class T>
class Claimed {
public:
    Claimed(T* storage, bool* made) noexcept : storage_(storage), made_(made) {}

    template <class... Args>
    void make(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
        *made_ = true;
    }

private:
    T* storage_;
    bool* made_;
};

// The claim, in the binding layer's record of the instance's state
// (construction_claim.cpp): whether `self`, an instance of a class of the
// module, is claimed; claiming an instance not made; letting it go.
bool construction_claimed(PyObject* self) noexcept;
void claim_construction(PyObject* self) noexcept;
void release_construction(PyObject* self) noexcept;

// The call policy of every constructor of class T: a claimed instance is
// refused before any argument is converted.
template <class T>
struct RefuseClaimed {
    // Any instance of the binding layer records its state: the class, looked
    // up, is checked only for a claimed one.
    static void precall(PyObject** args, std::size_t, nb::detail::cleanup_list*) {
        PyObject* const self = args[0];
        if (nb::inst_check(self) && construction_claimed(self) &&
            PyType_IsSubtype(Py_TYPE(self), reinterpret_cast<PyTypeObject*>(nb::type<T>().ptr())) !=
                0) {
            throw std::runtime_error(kBeingLoaded);
        }
    }
    static void postcall(PyObject**, std::size_t, PyObject*) noexcept {}
};

// A constructor of a class of the module: `function(Claimed<T> self, ...)`
// registered as __init__ with the claim's policy.
template <class Function>
struct constructor : nb::def_visitor<constructor<Function>> {
    explicit constructor(Function made) : function(std::move(made)) {}

    template <typename Class, typename... Extra>
    void execute(Class& cls, const Extra&... extra) && {
        cls.def("__init__", std::move(function),
                nb::call_policy<RefuseClaimed<typename Class::Type>>(), extra...);
    }

    Function function;
};

// A scope that does nothing (the lock of a constructor that loads nothing).
struct NoHold {};

// A constructor as nb::init<Args...>, with its instance claimed and `Hold`
// alive while the object is made.
template <class Hold, typename... Args>
struct claimed_init_of : nb::def_visitor<claimed_init_of<Hold, Args...>> {
    template <typename Class, typename... Extra>
    static void execute(Class& cls, const Extra&... extra) {
        using Type = typename Class::Type;
        constructor([](Claimed<Type> self, Args... args) {
            [[maybe_unused]] const Hold hold;
            self.make((nb::detail::forward_t<Args>) args...);
        }).execute(cls, extra...);
    }
};

template <typename... Args>
using claimed_init = claimed_init_of<NoHold, Args...>;

// The constructor of a class whose objects load models from files (bundles,
// transformer packages): the object is made without the interpreter lock,
// as a computing call runs (InterruptibleRelease), the instance claimed all
// along. Unpacking a package, reading a bundle, loading a model library and
// copying its constants are file-system calls and copies that take from
// milliseconds to seconds, and a single call can block for a good part of a
// second on a busy disk; letting the lock go around each of them instead
// would cost a wait for the lock per call (a switch interval while another
// thread runs Python code), thousands of them for a package of thousands
// of files.
template <typename... Args>
using loading_init = claimed_init_of<InterruptibleRelease, Args...>;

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

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

// A constructor's `self` (Claimed): an instance of the class or of a Python
// subclass that is not made yet (the binding layer's check, which warns about
// one that is), claimed as it is converted. The caster lives as long as the
// overload's call: when it goes, an instance that the call did not make is
// let go; a made one stays claimed until the binding layer marks it made.
template <typename T>
struct type_caster<lintara::detail::Claimed<T>> {
    using Value = lintara::detail::Claimed<T>;
    static constexpr auto Name = make_caster<T>::Name;
    template <typename T_> using Cast = Value;
    template <typename T_> static constexpr bool can_cast() { return true; }

    type_caster() = default;
    type_caster(const type_caster&) = delete;
    type_caster& operator=(const type_caster&) = delete;
    ~type_caster() {
        if (self_.is_valid() && !made_) lintara::detail::release_construction(self_.ptr());
    }

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        if ((flags & static_cast<uint8_t>(cast_flags::construct)) == 0) return false;
        if ((flags & static_cast<uint8_t>(cast_flags::trusted)) != 0) {
            // A new instance of the class itself, made for this call.
            storage_ = static_cast<T*>(nb_inst_ptr(src.ptr()));
        } else {
            type_caster_base<T> caster;
            const uint8_t self_flags = static_cast<uint8_t>(
                (flags & ~static_cast<uint8_t>(cast_flags::convert)) |
                static_cast<uint8_t>(cast_flags::none_disallowed));
            if (!caster.from_python(src, self_flags, cleanup)) return false;
            storage_ = caster.operator T*();
        }
        lintara::detail::claim_construction(src.ptr());
        self_ = src;
        return true;
    }

    explicit operator Value() { return Value(storage_, &made_); }

private:
    handle self_;
    T* storage_ = nullptr;
    bool made_ = false;
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
