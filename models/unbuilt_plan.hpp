#pragma once

// Plans whose network is not yet part of the build. Loading opens the bundle
// and checks its kind as every plan does, then stops with the processor's
// not-implemented error, so no such plan is ever constructed and its run
// operations cannot be reached.

#include <filesystem>
#include <utility>

#include "lintara/processor.hpp"
#include "runtime/bundle_opening.hpp"

namespace lintara::detail {

[[noreturn]] inline void unbuilt_plan(const PlanFamily& family) {
    throw_not_implemented(family.kind);
}

// json_errors_as_family: report assets JSON errors as the family's error, as
// every plan except coreference does.
[[noreturn]] inline void refuse_unbuilt_plan(const PlanFamily& family,
                                             std::filesystem::path bundle_dir,
                                             bool verify_checksums,
                                             bool json_errors_as_family = true) {
    if (json_errors_as_family) {
        load_with_family_errors(family, [&] {
            check_bundle_kind(family, std::move(bundle_dir), verify_checksums);
        });
    } else {
        check_bundle_kind(family, std::move(bundle_dir), verify_checksums);
    }
    unbuilt_plan(family);
}

}  // namespace lintara::detail
