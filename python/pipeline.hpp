// The pipeline and its processors as Python classes, and the processor table.
#pragma once

#include <nanobind/nanobind.h>

namespace lintara::detail {

namespace nb = nanobind;

// Processor, its eleven subclasses, Pipeline and the function
// processor_specs().
void register_pipeline(nb::module_& m);

}  // namespace lintara::detail
