// Text arguments that the module reads itself rather than through the
// binding layer's conversions.
#include <cstddef>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/bindings.hpp"

namespace lintara::detail {

std::string utf8_text(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) nb::raise_python_error();
    return {data, static_cast<std::size_t>(size)};
}

std::vector<std::string> utf8_texts(nb::handle sequence, const std::string& message) {
    if (PyUnicode_Check(sequence.ptr()) || PyBytes_Check(sequence.ptr()) ||
        PySequence_Check(sequence.ptr()) == 0) {
        throw nb::type_error(message.c_str());
    }
    // A list or tuple as it is, any other sequence copied into a list.
    const nb::object items = nb::steal(PySequence_Fast(sequence.ptr(), message.c_str()));
    if (!items.is_valid()) nb::raise_python_error();
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        if (!PyUnicode_Check(item.ptr())) throw nb::type_error(message.c_str());
        texts.push_back(utf8_text(item));
    }
    return texts;
}

}  // namespace lintara::detail
