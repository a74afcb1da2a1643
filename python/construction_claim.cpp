// Claiming an instance whose __init__ is under way, through the binding
// layer's own record of an instance's state.
//
// The binding library is linked into the module and pinned to one version
// (requirements.txt); its instances are reached through its own internal
// header.
#include <nanobind/nanobind.h>

#include "python/bindings.hpp"
// Last: it defines macros of short names (check, fail).
#include "nb_internals.h"

namespace lintara::detail {

namespace nbd = nb::detail;

static_assert(NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR == 13,
              "the instance's state is that of the binding library's pinned version");

namespace {

nbd::nb_inst_state& state_of(PyObject* self) noexcept {
    return reinterpret_cast<nbd::nb_inst*>(self)->state;
}

}  // namespace

// A claimed instance is neither made nor free to make: the binding layer
// refuses it as `self` of a method and of __init__ alike. (The module hands
// no object's ownership over to Python code, the binding layer's other use
// of that state.)
bool construction_claimed(PyObject* self) noexcept {
    return state_of(self).state == nbd::nb_inst_state::state_relinquished;
}

void claim_construction(PyObject* self) noexcept {
    state_of(self).state = nbd::nb_inst_state::state_relinquished;
}

// Not made (the binding layer marks it made once the constructor returns).
void release_construction(PyObject* self) noexcept {
    state_of(self).state = nbd::nb_inst_state::state_uninitialized;
}

}  // namespace lintara::detail
