// How the binding layer destroys the instances of a class, through its own
// record of the class.
//
// The binding library is linked into the module and pinned to one version
// (requirements.txt); its records are reached through its own internal
// header.
#include <nanobind/nanobind.h>

#include "python/bindings.hpp"
// Last: it defines macros of short names (check, fail).
#include "nb_internals.h"

namespace lintara::detail {

namespace nbd = nb::detail;

static_assert(NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR == 13,
              "the class's record is that of the binding library's pinned version");

// The record's destruction runs wherever the binding layer destroys the
// value of an instance it owns (as the instance goes); a Python subclass
// copies the record of its base when it is made.
void destroy_instances_with(nb::handle cls, void (*destruct)(void*) noexcept) {
    nbd::nb_type_data(reinterpret_cast<PyTypeObject*>(cls.ptr()))->destruct = destruct;
}

}  // namespace lintara::detail
