// The module's exception classes. Each class is created and immediately
// followed by its translator; translators registered later are tried first,
// so every model family's error reaches Python as its own class.
//
// Messages may quote bytes read from a model file or a path that are not
// UTF-8. Every translator here decodes what() with undecodable bytes escaped
// ("\xff"), so the exception keeps its class and the rest of its message; the
// standard exceptions get the same treatment from a translator of their own,
// tried after the module's classes and before the binding library's default,
// and mapped to the same Python classes as that default.
#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nanobind/nanobind.h>

#include "lintara/encoder_errors.hpp"
#include "lintara/errors.hpp"
#include "lintara/json.hpp"
#include "lintara/loading_context.hpp"
#include "lintara/processor.hpp"
#include "runtime/families.hpp"
#include "runtime/out_of_memory.hpp"
#include "python/bindings.hpp"

namespace lintara::detail {
namespace {

// A str of the UTF-8 text with undecodable bytes escaped; null with the
// Python error set when it cannot be made.
nb::object escaped_str(std::string_view text) noexcept {
    return nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                          "backslashreplace"));
}

// Sets the Python error: an instance of `type` whose only argument is the
// error's what(), with the processor and bundle the error arose in as a note
// when it knows them. A failure to build it leaves that failure's error set.
void raise_as(PyObject* type, const std::exception& error) noexcept {
    const nb::object message = escaped_str(error.what());
    if (!message.is_valid()) return;
    // Making the exception (and its note) calls into the interpreter
    // (run_python).
    const nb::object value =
        nb::steal(run_python([&] { return PyObject_CallOneArg(type, message.ptr()); }));
    if (!value.is_valid()) return;
    if (const auto* context = dynamic_cast<const LoadingContext*>(&error)) {
        std::string text;
        try {
            text = context->loading_note();
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return;
        }
        if (!text.empty()) {
            const nb::object note = escaped_str(text);
            if (!note.is_valid()) return;
            const nb::object added = nb::steal(run_python(
                [&] { return PyObject_CallMethod(value.ptr(), "add_note", "O", note.ptr()); }));
            if (!added.is_valid()) return;
        }
    }
    PyErr_SetObject(type, value.ptr());
}

// The binding layer calls the translators from its handler of whatever a
// call let through, with std::current_exception(), which is empty for what
// is no C++ exception. One such is the forced unwinding by which the
// interpreter ends a daemon thread that wants the lock once it has begun to
// finalise: Python code run by the call (a finalizer of a garbage collection
// that an allocation started) let the lock go. The thread parks here; the
// binding layer's handler, which may not let it pass, would end the process.
// The module's own calls into the interpreter park before that (run_python
// and what is built on it), so that no frame of the module lets a reference
// go without the lock on the way; this catches whatever comes past them
// where no other exception is being handled (inside a handler, the binding
// layer's own handler ends the process as it takes the unwinding). Any other
// foreign exception becomes SystemError. Returns whether `exception` was
// empty.
bool foreign_exception_handled(const std::exception_ptr& exception) noexcept {
    if (exception) return false;
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        park_thread();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "a call ended by an exception that is not a C++ one");
    }
    return true;
}

template <class Error>
void translate(const std::exception_ptr& exception, void* type) {
    if (foreign_exception_handled(exception)) return;
    try {
        std::rethrow_exception(exception);
    } catch (const Error& error) {
        raise_as(static_cast<PyObject*>(type), error);
    }
}

// The binding library's mapping of the standard exceptions, in its order,
// with ATen's allocator failure as MemoryError like std::bad_alloc.
void translate_standard(const std::exception_ptr& exception, void*) {
    if (foreign_exception_handled(exception)) return;
    try {
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc& error) {
        raise_as(PyExc_MemoryError, error);
    } catch (const std::domain_error& error) {
        raise_as(PyExc_ValueError, error);
    } catch (const std::invalid_argument& error) {
        raise_as(PyExc_ValueError, error);
    } catch (const std::length_error& error) {
        raise_as(PyExc_ValueError, error);
    } catch (const std::out_of_range& error) {
        raise_as(PyExc_IndexError, error);
    } catch (const std::range_error& error) {
        raise_as(PyExc_ValueError, error);
    } catch (const std::overflow_error& error) {
        raise_as(PyExc_OverflowError, error);
    } catch (const std::exception& error) {
        std::optional<std::string> out_of_memory;
        std::optional<std::string> aten;
        try {
            out_of_memory = out_of_memory_message(error);
            if (!out_of_memory) aten = aten_message(error);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return;
        }
        if (out_of_memory) {
            raise_as(PyExc_MemoryError, std::runtime_error(*out_of_memory));
        } else if (aten) {
            raise_as(PyExc_RuntimeError, std::runtime_error(*aten));
        } else {
            raise_as(PyExc_RuntimeError, error);
        }
    }
}

// Creates the module's exception class `name` with the given base, stores it
// as the module's attribute of that name and pushes its translator. Making
// the class allocates objects of the interpreter's, where a collection may
// run finalizers of the program's: a thread that the interpreter ends there
// at exit parks at once (run_python), before any frame of the import lets a
// reference go (see module_exec).
template <class Error>
nb::object register_error(nb::module_& m, const char* name, nb::handle base) {
    const char* const module_name = PyModule_GetName(m.ptr());
    if (module_name == nullptr) throw nb::python_error();
    const std::string qualified = std::string(module_name) + "." + name;
    nb::object type = nb::steal(run_python(
        [&] { return PyErr_NewException(qualified.c_str(), base.ptr(), nullptr); }));
    if (!type.is_valid()) throw nb::python_error();
    m.attr(name) = type;
    nb::register_exception_translator(&translate<Error>, type.ptr());
    return type;
}

}  // namespace

void bind_exceptions(nb::module_& m) {
    nb::register_exception_translator(&translate_standard);
    register_error<ProcessorNotImplementedError>(m, "ProcessorNotImplementedError",
                                                 PyExc_NotImplementedError);
    register_error<ProcessorRequirementsError>(m, "ProcessorRequirementsError", PyExc_ValueError);
    const nb::object bundle_error =
        register_error<ModelBundleError>(m, "ModelBundleError", PyExc_RuntimeError);
    // The model families' errors in the module's long-standing order, then
    // those of any later family in registry order.
    static constexpr std::string_view kFirstErrors[] = {
        "TokenizerModelError",  "Seq2SeqModelError", "MWTModelError",
        "POSModelError",        "LemmaModelError",   "DepparseModelError",
        "NERModelError",        "SentimentModelError", "ConstituencyModelError",
        "CorefModelError",      "CharLMModelError",  "LangIDModelError",
        "MorphSegModelError"};
    const auto register_family_error = [&](const auto& row) {
        using Error = typename std::remove_cvref_t<decltype(row)>::ErrorClass;
        register_error<Error>(m, row.error_name.data(), bundle_error);
    };
    for (std::string_view name : kFirstErrors) {
        for_each_family([&](const auto& row) {
            if (row.error_name == name) register_family_error(row);
        });
    }
    for_each_family([&](const auto& row) {
        if (std::ranges::find(kFirstErrors, row.error_name) == std::end(kFirstErrors)) {
            register_family_error(row);
        }
    });
    register_error<WordPieceError>(m, "WordPieceError", PyExc_RuntimeError);
    register_error<SubwordError>(m, "SubwordError", PyExc_RuntimeError);
    register_error<TransformerError>(m, "TransformerError", PyExc_RuntimeError);
}

}  // namespace lintara::detail
