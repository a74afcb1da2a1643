#pragma once

// Rows of values (an encoder's vectors, one per word or subword; a word's
// morphemes), returned to Python as a list of lists that the interpreter's
// cyclic garbage collector tracks once the whole result is made.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/casters.hpp"

namespace lintara::detail {

template <typename T>
struct Rows {
    std::vector<std::vector<T>> rows;
};
}  // namespace lintara::detail

namespace nanobind::detail {

// The rows as a list of lists, built by the list caster: its looks for
// signals, and no list tracked by the collector before the last row is in.
template <typename T>
struct type_caster<lintara::detail::Rows<T>> {
    using Value = lintara::detail::Rows<T>;
    static constexpr auto Name = const_name("list[list[") + make_caster<T>::Name + const_name("]]");
    template <typename U>
    using Cast = Value;
    static constexpr bool IsClass = false;

    static handle from_cpp(Value&& src, rv_policy policy, cleanup_list* cleanup) {
        return make_caster<std::vector<std::vector<T>>>::from_cpp(std::move(src.rows), policy, cleanup);
    }
};

}  // namespace nanobind::detail
