// The lazy sequence views as Python sequences: length, integer and slice
// indexing, forward and reverse iteration, membership and a text form. No
// member builds a list; elements are made one at a time on access.
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>

#include "lintara/document.hpp"
#include "lintara/sequence.hpp"
#include "lintara/tree.hpp"
#include "python/bindings.hpp"

namespace lintara::detail {
namespace {

// Python iterator over a copy of a view; `position` is the next element.
template <class View>
struct ViewIterator {
    View view;
    std::uint64_t position = 0;
};

}  // namespace
}  // namespace lintara::detail

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)
template <class View>
struct type_caster<lintara::detail::ViewIterator<View>>
    : instance_caster<lintara::detail::ViewIterator<View>> {};
NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

namespace lintara::detail {
namespace {

// Refuses while a call holds the view's document (trees are values of their
// own). Members that convert an argument check here, in their body, after
// every argument is converted: converting one may run Python code (a
// position's __index__) that starts a call on the document.
template <class View>
void ensure_view_usable(const View& view) {
    if constexpr (requires { view.storage(); }) ensure_document_usable(*view.storage());
}

template <class View, class Element>
void bind_sequence(nb::module_& m, const char* view_name, const char* iterator_name) {
    using Iterator = ViewIterator<View>;

    nb::class_<Iterator>(m, iterator_name)
        .def("__iter__", [](Iterator& it) -> Iterator& { return it; },
             nb::rv_policy::reference_internal)
        .def("__next__", [](Iterator& it) -> Element {
            ensure_view_usable(it.view);
            if (it.position >= it.view.size()) {
                throw nb::stop_iteration();
            }
            Element element = it.view.at(static_cast<std::int64_t>(it.position));
            ++it.position;
            return element;
        });

    nb::class_<View>(m, view_name)
        .def("__len__", [](const View& view) { return view.size(); })
        .def("__getitem__",
             [](const View& view, std::int64_t position) -> Element {
                 ensure_view_usable(view);
                 return view.at(position);
             })
        .def("__getitem__",
             [](const View& view, const nb::slice& slice) {
                 // Python's own slice rules: clamping, negative bounds and
                 // steps, and ValueError for a zero step. The bounds' own
                 // __index__ may run.
                 Py_ssize_t start = 0;
                 Py_ssize_t stop = 0;
                 Py_ssize_t step = 0;
                 if (run_python([&] { return PySlice_Unpack(slice.ptr(), &start, &stop, &step); }) != 0) {
                     nb::raise_python_error();
                 }
                 ensure_view_usable(view);
                 const Py_ssize_t count = PySlice_AdjustIndices(
                     static_cast<Py_ssize_t>(view.size()), &start, &stop, step);
                 return view.slice(start, step, count);
             })
        .def("__iter__", [](const View& view) { return Iterator{view, 0}; })
        .def("__reversed__", [](const View& view) { return Iterator{view.reversed(), 0}; })
        .def("__contains__",
             [](const View& view, const Element& element) { return view.contains(element); })
        .def("__repr__", [name = std::string(view_name)](const View& view) {
            return "<lintara." + name + " length=" + std::to_string(view.size()) + ">";
        });
}

}  // namespace

void bind_sequences(nb::module_& m) {
    bind_sequence<SentenceSequence, Sentence>(m, "SentenceSequence", "_SentenceIterator");
    bind_sequence<TokenSequence, Token>(m, "TokenSequence", "_TokenIterator");
    bind_sequence<WordSequence, Word>(m, "WordSequence", "_WordIterator");
    bind_sequence<SpanSequence, Span>(m, "SpanSequence", "_SpanIterator");
    bind_sequence<TreeSequence, ConstituencyTree>(m, "TreeSequence", "_TreeIterator");
}

}  // namespace lintara::detail
