// Taking back what a failed run of the module body registered in the binding
// library's shared state (registrations.hpp).
//
// The binding library is linked into the module and pinned to one version
// (requirements.txt); its tables are reached through its own internal header.
#include <algorithm>
#include <memory>

#include <nanobind/nanobind.h>

#include "python/registrations.hpp"
// Last: it defines macros of short names (check, fail).
#include "nb_internals.h"

namespace lintara::detail {
namespace {

namespace nbd = nanobind::detail;

static_assert(NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR == 13,
              "the tables are those of the binding library's pinned version");

// A class registered since `noted` was taken, or null.
nbd::type_data* class_registered_since(const std::vector<const void*>& noted) noexcept {
    for (const auto& [cpp_type, record] : nbd::internals->type_c2p_slow) {
        if (record != nullptr && std::ranges::find(noted, record) == noted.end()) return record;
    }
    return nullptr;
}

// Unlinks and frees the translators pushed in front of `noted` (the head of
// the list when it was taken), provided it is still in the list.
void take_back_translators(const nbd::nb_translator_seq* noted) noexcept {
    auto& head = nbd::internals->translators;
    const nbd::nb_translator_seq* node = head.load_acquire();
    while (node != nullptr && node != noted) node = node->next;
    if (node != noted) return;
    while (head.load_acquire() != noted) {
        // Made by the binding library with new, as it frees them at exit.
        std::unique_ptr<nbd::nb_translator_seq> pushed(head.load_acquire());
        head.store_release(pushed->next);
    }
}

}  // namespace

BindingRegistrations::BindingRegistrations()
    : translators_(nbd::internals->translators.load_acquire()) {
    classes_.reserve(nbd::internals->type_c2p_slow.size());
    for (const auto& [cpp_type, record] : nbd::internals->type_c2p_slow) classes_.push_back(record);
}

void BindingRegistrations::take_back() noexcept {
    take_back_translators(static_cast<const nbd::nb_translator_seq*>(translators_));
    // The class objects of the failed run are left to the collector; with no
    // C++ type left to them, their deallocation has nothing to unregister.
    while (nbd::type_data* record = class_registered_since(classes_)) {
        nbd::nb_type_unregister(record);
        record->type = nullptr;
    }
}

}  // namespace lintara::detail
