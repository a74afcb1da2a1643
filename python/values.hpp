// Constituency trees and coreference values as Python classes, and the
// document members that carry them.
#pragma once

#include <nanobind/nanobind.h>

namespace lintara::detail {

namespace nb = nanobind;

// CorefMention, CorefChain, CorefAttachment and ConstituencyTree; runs before
// the document classes are registered.
void register_values(nb::module_& m);

// Document.coref, Sentence.constituency and Word.coref_chains, added to the
// already registered document classes.
void register_value_members();

}  // namespace lintara::detail
