// The module's exception classes. Each class is created and immediately
// followed by its translator; translators registered later are tried first,
// so every model family's error reaches Python as its own class.
#include <nanobind/nanobind.h>

#include "lintara/encoder_errors.hpp"
#include "lintara/errors.hpp"
#include "lintara/processor.hpp"
#include "python/bindings.hpp"

namespace lintara::detail {

void bind_exceptions(nb::module_& m) {
    nb::exception<ProcessorNotImplementedError>(m, "ProcessorNotImplementedError",
                                                PyExc_NotImplementedError);
    nb::exception<ProcessorRequirementsError>(m, "ProcessorRequirementsError",
                                              PyExc_ValueError);
    const nb::exception<ModelBundleError> bundle_error(m, "ModelBundleError", PyExc_RuntimeError);
    nb::exception<TokenizerModelError>(m, "TokenizerModelError", bundle_error);
    nb::exception<Seq2SeqModelError>(m, "Seq2SeqModelError", bundle_error);
    nb::exception<MWTModelError>(m, "MWTModelError", bundle_error);
    nb::exception<POSModelError>(m, "POSModelError", bundle_error);
    nb::exception<LemmaModelError>(m, "LemmaModelError", bundle_error);
    nb::exception<DepparseModelError>(m, "DepparseModelError", bundle_error);
    nb::exception<NERModelError>(m, "NERModelError", bundle_error);
    nb::exception<SentimentModelError>(m, "SentimentModelError", bundle_error);
    nb::exception<ConstituencyModelError>(m, "ConstituencyModelError", bundle_error);
    nb::exception<CorefModelError>(m, "CorefModelError", bundle_error);
    nb::exception<CharLMModelError>(m, "CharLMModelError", bundle_error);
    nb::exception<LangIDModelError>(m, "LangIDModelError", bundle_error);
    nb::exception<MorphSegModelError>(m, "MorphSegModelError", bundle_error);
    nb::exception<WordPieceError>(m, "WordPieceError", PyExc_RuntimeError);
    nb::exception<SubwordError>(m, "SubwordError", PyExc_RuntimeError);
    nb::exception<TransformerError>(m, "TransformerError", PyExc_RuntimeError);
}

}  // namespace lintara::detail
