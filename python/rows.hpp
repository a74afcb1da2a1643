#pragma once

// Rows of values (an encoder's vectors, one per word or subword; a word's
// morphemes), returned to Python as a list of lists built with the
// interpreter's cyclic garbage collector paused.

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

// The rows as a list of lists, built with the collector paused
// (CollectorPause), looking for signals about every millisecond of work (a
// handler's exception ends the call); each row's vector is let go once its
// list is made, so that millions of them are not freed after the last look.
template <typename T>
struct type_caster<lintara::detail::Rows<T>> {
    using Value = lintara::detail::Rows<T>;
    static constexpr auto Name = const_name("list[list[") + make_caster<T>::Name + const_name("]]");
    template <typename U>
    using Cast = Value;
    static constexpr bool IsClass = false;

    static handle from_cpp(Value&& src, rv_policy policy, cleanup_list* cleanup) {
        lintara::detail::CollectorPause pause;
        object list = steal(PyList_New(static_cast<Py_ssize_t>(src.rows.size())));
        if (!list.is_valid()) return handle();
        std::size_t work = 0;
        Py_ssize_t index = 0;
        for (std::vector<T>& values : src.rows) {
            work += values.size() * kItemWork + kRowWork;
            if (work >= kWorkPerSignalLook) {
                work = 0;
                if (pause.run_as_left([] { return PyErr_CheckSignals(); }) != 0) return handle();
            }
            object row = steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
            if (!row.is_valid()) return handle();
            Py_ssize_t column = 0;
            for (T& value : values) {
                const handle item = make_item(value, policy, cleanup);
                if (!item.is_valid()) return handle();
                PyList_SET_ITEM(row.ptr(), column++, item.ptr());
            }
            PyList_SET_ITEM(list.ptr(), index++, row.release().ptr());
            // Each row's memory goes as it is read, not all at once after.
            std::vector<T>().swap(values);
        }
        return list.release();
    }

private:
    static handle make_item(T& value, rv_policy policy, cleanup_list* cleanup) {
        if constexpr (std::is_same_v<T, float>) {
            return PyFloat_FromDouble(static_cast<double>(value));
        } else {
            return make_caster<T>::from_cpp(value, policy, cleanup);
        }
    }

    // Work counted in floats made: a string costs about four, a row's own
    // list sixteen.
    static constexpr std::size_t kItemWork = std::is_arithmetic_v<T> ? 1 : 4;
    static constexpr std::size_t kRowWork = 16;
    // About a millisecond of making floats.
    static constexpr std::size_t kWorkPerSignalLook = std::size_t{1} << 16;
};

}  // namespace nanobind::detail
