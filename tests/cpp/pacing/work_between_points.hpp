#pragma once

// The work a call does on the calling thread between two of its
// interruption points, in two counts that do not depend on time: the
// elements of the tensors ATen's operators read and write, and the
// allocations and frees of the global operator new (which this program
// replaces, in work_between_points.cpp). A loop over a long input that
// reaches no point shows as a stretch whose work grows with the input.

#include <ATen/record_function.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lintara/interrupt.hpp"

namespace lintara::testing {

// The work of every stretch between two points (and before the first and
// after the last), while it lives, on the calling thread.
class WorkBetweenPoints {
public:
    struct Work {
        std::int64_t elements = 0;     // of the tensors ATen's operators read and write
        std::int64_t allocations = 0;  // and frees
        // The operator of the most elements in the stretch, and how many.
        std::string biggest;
        std::int64_t biggest_elements = 0;
    };

    WorkBetweenPoints()
        : previous_(active()),
          check_([this] { point(); }),
          callback_(at::addThreadLocalCallback(
              at::RecordFunctionCallback(&on_start, &on_end).needsInputs(true).needsOutputs(true))) {
        set_active(this);
    }
    ~WorkBetweenPoints() {
        at::removeCallback(callback_);
        set_active(previous_);
    }
    WorkBetweenPoints(const WorkBetweenPoints&) = delete;
    WorkBetweenPoints& operator=(const WorkBetweenPoints&) = delete;

    // Counts an allocation or free of the calling thread, if watched
    // (called by this program's operator new and delete).
    static void count_allocation() {
        if (WorkBetweenPoints* watching = active()) ++watching->current_.allocations;
    }

    std::int64_t points() const { return points_; }
    // The most work of one stretch, in each count, with the biggest
    // operator of the stretch of the most elements.
    Work largest() const {
        Work most = current_.elements > largest_.elements ? current_ : largest_;
        most.allocations = std::max(largest_.allocations, current_.allocations);
        return most;
    }

private:
    // Operators that make a view of their input (or change only its
    // metadata, or return it as it is) and read none of its elements.
    static bool is_view(std::string_view name) {
        static constexpr std::string_view kViews[] = {
            "aten::slice",        "aten::narrow",     "aten::select",       "aten::view",
            "aten::_reshape_alias", "aten::reshape",  "aten::as_strided",   "aten::t",
            "aten::transpose",    "aten::unsqueeze",  "aten::squeeze",      "aten::expand",
            "aten::permute",      "aten::alias",      "aten::detach",       "aten::unbind",
            "aten::split",        "aten::chunk",      "aten::contiguous",   "aten::diagonal",
            "aten::expand_as",    "aten::view_as",    "aten::_unsafe_view", "aten::unfold",
            "aten::flatten",      "aten::movedim",    "aten::split_with_sizes", "aten::resize_",
            "aten::lift_fresh",   "aten::to",         "aten::resolve_conj", "aten::resolve_neg",
            "aten::set_",
        };
        return std::ranges::find(kViews, name) != std::end(kViews);
    }

    static std::int64_t elements_of(const c10::IValue& value) {
        std::int64_t elements = 0;
        if (value.isTensor()) {
            const at::Tensor& tensor = value.toTensor();
            if (tensor.defined()) elements += tensor.numel();
        } else if (value.isTensorList()) {
            const c10::List<at::Tensor> tensors = value.toTensorList();
            for (std::size_t i = 0; i < tensors.size(); ++i) {
                const at::Tensor tensor = tensors.get(i);
                if (tensor.defined()) elements += tensor.numel();
            }
        }
        return elements;
    }

    static std::unique_ptr<at::ObserverContext> on_start(const at::RecordFunction& fn) {
        if (active() == nullptr || is_view(fn.name())) return nullptr;
        const auto inputs = fn.inputs();
        std::int64_t elements = 1;
        if (fn.name() == std::string_view("aten::index_select") && inputs.size() >= 3 && inputs[0].isTensor() &&
            inputs[1].isInt() && inputs[2].isTensor()) {
            // It reads the rows it gathers (counted as its output), not its
            // whole input.
            elements += inputs[2].toTensor().numel();
        } else {
            for (const c10::IValue& input : inputs) elements += elements_of(input);
        }
        add(fn.name(), elements);
        return nullptr;
    }

    // Operators that allocate a tensor and write none of its elements.
    static bool is_unwritten(std::string_view name) {
        static constexpr std::string_view kUnwritten[] = {
            "aten::empty", "aten::empty_like", "aten::empty_strided", "aten::new_empty", "aten::new_empty_strided",
        };
        return std::ranges::find(kUnwritten, name) != std::end(kUnwritten);
    }

    static void on_end(const at::RecordFunction& fn, at::ObserverContext*) {
        if (active() == nullptr || is_view(fn.name()) || is_unwritten(fn.name())) return;
        std::int64_t elements = 0;
        for (const c10::IValue& output : fn.outputs()) elements += elements_of(output);
        add(fn.name(), elements);
    }

    static void add(std::string_view name, std::int64_t elements) {
        Work& current = active()->current_;
        current.elements += elements;
        if (elements > current.biggest_elements) {
            current.biggest = name;
            current.biggest_elements = elements;
        }
    }

    void point() {
        largest_ = largest();
        current_ = {};
        ++points_;
    }

    // The watcher of the calling thread, as a value of a key of the threads
    // library, as in the library itself rather than a thread_local variable.
    // ATen's intra-op threads, which may run the callbacks, see none.
    static pthread_key_t key() {
        static const pthread_key_t made = [] {
            pthread_key_t k{};
            if (pthread_key_create(&k, nullptr) != 0) throw std::runtime_error("no key for the watcher");
            return k;
        }();
        return made;
    }
    static WorkBetweenPoints* active() { return static_cast<WorkBetweenPoints*>(pthread_getspecific(key())); }
    static void set_active(WorkBetweenPoints* watcher) {
        if (pthread_setspecific(key(), watcher) != 0) throw std::runtime_error("cannot set the watcher");
    }

    WorkBetweenPoints* previous_;
    Work current_;
    Work largest_;
    std::int64_t points_ = 0;
    InterruptionCheck check_;
    at::CallbackHandle callback_;
};

}  // namespace lintara::testing
