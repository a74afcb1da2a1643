#pragma once

// Opening a plan's bundle: the kind check every plan makes first, and the
// rule that JSON errors met while loading are the family's errors.

#include <filesystem>
#include <memory>
#include <utility>

#include "lintara/bundle.hpp"
#include "lintara/json.hpp"
#include "runtime/families.hpp"

namespace lintara {

// A plan's bundle, shared with the encoders it owns, and its parsed assets.
struct OpenedBundle {
    std::shared_ptr<ModelBundle> bundle;
    detail::JsonValue assets;
};

// Opens the bundle (ModelBundleError passes unchanged), requires its processor
// kind to be one the family accepts ("expected <noun> bundle, got '<kind>'")
// and parses the assets text (detail::JsonError passes unchanged).
OpenedBundle check_bundle_kind(const PlanFamily& family, std::filesystem::path bundle_dir,
                               bool verify_checksums);

// Runs a plan's loading and reports any detail::JsonError as the family's
// error with the same message; every other exception passes unchanged.
template <class Build>
decltype(auto) load_with_family_errors(const PlanFamily& family, Build&& build) {
    try {
        return std::forward<Build>(build)();
    } catch (const detail::JsonError& error) {
        family.fail(error.what());
    }
}

}  // namespace lintara
