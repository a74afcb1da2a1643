// The module's exception classes. Each class is created and immediately
// followed by its translator; translators registered later are tried first,
// so every model family's error reaches Python as its own class.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <type_traits>

#include <nanobind/nanobind.h>

#include "lintara/encoder_errors.hpp"
#include "lintara/errors.hpp"
#include "lintara/processor.hpp"
#include "runtime/families.hpp"
#include "python/bindings.hpp"

namespace lintara::detail {

void bind_exceptions(nb::module_& m) {
    nb::exception<ProcessorNotImplementedError>(m, "ProcessorNotImplementedError",
                                                PyExc_NotImplementedError);
    nb::exception<ProcessorRequirementsError>(m, "ProcessorRequirementsError",
                                              PyExc_ValueError);
    const nb::exception<ModelBundleError> bundle_error(m, "ModelBundleError", PyExc_RuntimeError);
    // The model families' errors in the module's long-standing order, then
    // those of any later family in registry order.
    static constexpr std::string_view kFirstErrors[] = {
        "TokenizerModelError",  "Seq2SeqModelError", "MWTModelError",
        "POSModelError",        "LemmaModelError",   "DepparseModelError",
        "NERModelError",        "SentimentModelError", "ConstituencyModelError",
        "CorefModelError",      "CharLMModelError",  "LangIDModelError",
        "MorphSegModelError"};
    const auto register_error = [&](const auto& row) {
        using Error = typename std::remove_cvref_t<decltype(row)>::ErrorClass;
        nb::exception<Error>(m, row.error_name.data(), bundle_error);
    };
    for (std::string_view name : kFirstErrors) {
        for_each_family([&](const auto& row) {
            if (row.error_name == name) register_error(row);
        });
    }
    for_each_family([&](const auto& row) {
        if (std::ranges::find(kFirstErrors, row.error_name) == std::end(kFirstErrors)) {
            register_error(row);
        }
    });
    nb::exception<WordPieceError>(m, "WordPieceError", PyExc_RuntimeError);
    nb::exception<SubwordError>(m, "SubwordError", PyExc_RuntimeError);
    nb::exception<TransformerError>(m, "TransformerError", PyExc_RuntimeError);
}

}  // namespace lintara::detail
