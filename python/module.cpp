#include <nanobind/nanobind.h>

#include "lintara/version.hpp"

namespace nb = nanobind;

NB_MODULE(_lintara, m) {
    m.attr("__version__") = lintara::native_version();
}
