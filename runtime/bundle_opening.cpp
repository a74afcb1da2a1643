// Opening a plan's bundle.

#include "runtime/bundle_opening.hpp"

#include <utility>

namespace lintara {

OpenedBundle check_bundle_kind(const PlanFamily& family, std::filesystem::path bundle_dir,
                               bool verify_checksums) {
    // The bundle is opened before its kind is known, so the bundle's own errors are reported ahead
    // of a wrong kind.
    auto bundle = std::make_shared<ModelBundle>(std::move(bundle_dir), verify_checksums);
    if (!family.accepts_kind(bundle->processor())) {
        family.fail("expected " + std::string(family.bundle_noun) + " bundle, got '" +
                    bundle->processor() + "'");
    }
    // The assets are parsed only after the kind is accepted, because fail never returns.
    detail::JsonValue assets = detail::parse_json(bundle->assets_json());
    return {std::move(bundle), std::move(assets)};
}

}  // namespace lintara
