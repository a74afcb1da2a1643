// The module's own conversions of two kinds of argument, which every source
// file of the module must see before it binds anything (bindings.hpp
// includes this header first):
//
// - std::vector from a Python sequence converts a snapshot the module owns.
//   The binding library's list caster reads an exact list's item array in
//   place while it converts the items, and converting an item may run Python
//   code (__index__, __float__, __len__ of a nested sequence) that empties or
//   reorders that list and frees the item being read. An exact list is
//   therefore copied into a tuple first; tuples cannot change, and other
//   sequences become a new tuple anyway. Including <nanobind/stl/vector.h>
//   as well fails to compile (the two specializations collide). A vector
//   returned to Python looks for signals while its list is built.
//
// - The document handles and their sequence views refuse to be used while a
//   computing call holds their document (DocumentsHeld, bindings.hpp): their
//   conversion to `self` or to an argument raises RuntimeError "the document
//   is in use by a call on another thread". The elements of a vector do not
//   (element_of): a container's conversion must not throw, and the calls
//   that take vectors of documents check them as they hold them.
#pragma once

#include <type_traits>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/detail/nb_list.h>

#include "lintara/document.hpp"
#include "lintara/sequence.hpp"

namespace lintara::detail {

// Throws std::runtime_error "the document is in use by a call on another
// thread" while a computing call holds the document of `storage`.
void ensure_document_usable(const DocumentStorage& storage);

}  // namespace lintara::detail

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

// The value an element's caster gives to a container: the checked handles'
// unchecked form (the calls that take containers of documents check them as
// they hold them, and a container's conversion must not throw), else the
// caster's own.
template <typename Entry, typename Caster>
decltype(auto) element_of(Caster& caster) {
    if constexpr (requires { caster.unchecked(); }) {
        return caster.unchecked();
    } else {
        return caster.operator cast_t<Entry>();
    }
}

template <typename Type, typename Alloc>
struct type_caster<std::vector<Type, Alloc>> : list_caster<std::vector<Type, Alloc>, Type> {
    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        object snapshot;
        if (PyList_CheckExact(src.ptr())) {
            snapshot = steal(PyList_AsTuple(src.ptr()));
            if (!snapshot.is_valid()) {
                PyErr_Clear();
                return false;
            }
            src = snapshot;
        }
        // A tuple as it is, another sequence through tuple(); none of them
        // changes while its items are converted.
        size_t size = 0;
        PyObject* temp = nullptr;
        PyObject** items = seq_get(src.ptr(), &size, &temp);
        const object temp_ref = steal(temp);
        this->value.clear();
        if (items == nullptr) return false;
        this->value.reserve(size);
        make_caster<Type> caster;
        flags = flags_for_local_caster<Type>(flags);
        for (size_t i = 0; i < size; ++i) {
            if (!caster.from_python(items[i], flags, cleanup) ||
                !caster.template can_cast<Type>()) {
                return false;
            }
            this->value.push_back(element_of<Type>(caster));
        }
        return true;
    }

    // A long result (hundreds of thousands of rows, each a list) takes a
    // second or more to build under the lock, where no handler can run: a
    // vector the conversion owns (a call's result) looks for signals as it
    // goes, and a handler's exception ends the call. A vector held elsewhere
    // (a getter's reference into a document) does not: the handler could
    // replace it while it is read.
    template <typename T>
    static handle from_cpp(T&& src, rv_policy policy, cleanup_list* cleanup) {
        constexpr bool owned = !std::is_lvalue_reference_v<T>;
        object list = steal(PyList_New(static_cast<Py_ssize_t>(src.size())));
        if (!list.is_valid()) return handle();
        Py_ssize_t index = 0;
        for (auto&& value : src) {
            if constexpr (owned) {
                if ((index & kItemsPerSignalLook) == kItemsPerSignalLook && PyErr_CheckSignals() != 0) {
                    return handle();
                }
            }
            const handle item = make_caster<Type>::from_cpp(forward_like_<T>(value), policy, cleanup);
            if (!item.is_valid()) return handle();
            NB_LIST_SET_ITEM(list.ptr(), index++, item.ptr());
        }
        return list.release();
    }

private:
    static constexpr Py_ssize_t kItemsPerSignalLook = 4095;  // a look after every 4096 items
};

// A handle or view whose document may be in use elsewhere. An instance
// being constructed holds no handle yet and is not checked.
template <typename Handle>
struct checked_handle_caster : type_caster_base<Handle> {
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

    // The handle without the check (see element_of).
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
