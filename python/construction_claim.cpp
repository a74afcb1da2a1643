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

// An instance that is neither made nor free to make: the binding layer
// refuses it as `self` of a method and of __init__ alike.
ConstructionClaim::ConstructionClaim(nb::handle self) noexcept : self_(self) {
    reinterpret_cast<nbd::nb_inst*>(self_.ptr())->state.state = nbd::nb_inst_state::state_relinquished;
}

// Not made (the binding layer marks it made when the constructor returns).
ConstructionClaim::~ConstructionClaim() {
    reinterpret_cast<nbd::nb_inst*>(self_.ptr())->state.state = nbd::nb_inst_state::state_uninitialized;
}

}  // namespace lintara::detail
