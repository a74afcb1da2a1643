// Text arguments that the module reads itself rather than through the
// binding layer's conversions.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/bindings.hpp"

namespace lintara::detail {

// PyUnicode_AsUTF8AndSize gives the length explicitly, so embedded NUL characters are kept in the
// copy; a null result means encoding failed (a lone surrogate, for example) with a Python error
// already set.
std::string utf8_text(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) nb::raise_python_error();
    return {data, static_cast<std::size_t>(size)};
}

std::vector<std::string> utf8_texts(nb::handle sequence, const char* message) {
    const released_objects items(converted<std::vector<nb::object>>(sequence, message));
    std::vector<std::string> texts;
    texts.reserve(items.objects.size());
    for (const nb::object& item : items.objects) {
        // PyUnicode_Check also accepts str subclasses; any other element raises TypeError with the
        // caller's message.
        if (!PyUnicode_Check(item.ptr())) throw nb::type_error(message);
        texts.push_back(utf8_text(item));
    }
    return texts;
}

}  // namespace lintara::detail
