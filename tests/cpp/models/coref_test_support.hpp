#pragma once

// Test support for coreference: the compiled encoder package its test
// bundles run over.

#include <torch/headeronly/version.h>

#include <filesystem>

#include "tests/cpp/fixture_scripts.hpp"

namespace lintara::testing {

// The width-8 encoder package of tests/fixtures/coref_encoder.py: slow to
// compile, so keyed only on the scripts it is made from and the torch release.
inline const std::filesystem::path& coref_encoder_package() {
    static const std::filesystem::path file =
        fixture_set_of("coref-package", {"coref_encoder.py", "transformer_packages.py"},
                       "torch " TORCH_VERSION, [](const std::filesystem::path& out) {
                           run_fixture_script("coref_encoder.py", {out.string()});
                       }) /
        "coref.pt2";
    return file;
}

}  // namespace lintara::testing
