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
//   as well fails to compile (the two specializations collide).
//
// - The document handles and their sequence views refuse to be used while a
//   computing call on another thread holds their document (document_use.hpp):
//   the reference and pointer forms of the conversion, which are how bound
//   methods receive `self` and handle arguments, raise RuntimeError "the
//   document is in use by a call on another thread". The by-value form does
//   not: it is what nested casters use (they must not throw), and the calls
//   that take documents by value check them as they mark them.
#pragma once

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

template <typename Type, typename Alloc>
struct type_caster<std::vector<Type, Alloc>> : list_caster<std::vector<Type, Alloc>, Type> {
    using Base = list_caster<std::vector<Type, Alloc>, Type>;

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        if (!PyList_CheckExact(src.ptr())) return Base::from_python(src, flags, cleanup);
        const object items = steal(PyList_AsTuple(src.ptr()));
        if (!items.is_valid()) {
            PyErr_Clear();
            return false;
        }
        return Base::from_python(items, flags, cleanup);
    }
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
