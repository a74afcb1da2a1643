// Registration routines of the _lintara extension module, one per area, and
// the conversions that several areas share. The module body calls the
// routines in a fixed order (see module.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <nanobind/nanobind.h>

namespace lintara {
class Span;
}

namespace lintara::detail {

namespace nb = nanobind;

// Runs a bound function without the interpreter lock; its arguments are
// converted before and its result after, with the lock held (also when the
// call throws).
using released = nb::call_guard<nb::gil_scoped_release>;

// The nineteen exception classes, each followed by its translator.
void bind_exceptions(nb::module_& m);

// Document, Sentence, Token, Word and Span.
void bind_document(nb::module_& m);

// The five sequence views with their hidden iterator classes.
void bind_sequences(nb::module_& m);

// A token id: (first,) for a one-word token, else (first, last).
nb::tuple token_id_to_python(std::pair<std::int32_t, std::int32_t> id_range);

// A word id: the int id, or (id, empty index) for an empty word.
nb::object word_id_to_python(std::int32_t id, std::optional<std::int32_t> empty_index);

// {"text", "type", "start_char", "end_char"} of an entity span; absent
// offsets are None.
nb::dict span_to_dict(const Span& span);

}  // namespace lintara::detail
