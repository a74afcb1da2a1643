// Model bundles, plans, subword tokenizers and the transformer encoder as
// Python classes, each forwarding to one library class.
#pragma once

#include <nanobind/nanobind.h>

namespace lintara::detail {

namespace nb = nanobind;

// TensorDescriptor, ModelBundle, CharLMPlan, CorefPrediction, CorefPlan,
// MorphSegPlan, WordPieceEncoding, the three tokenizers and
// TransformerEncoder, in that order; runs first among the classes.
void register_models(nb::module_& m);

}  // namespace lintara::detail
