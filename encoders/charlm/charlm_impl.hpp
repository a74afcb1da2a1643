/*
 * Holds a loaded character LM plan's state: the shared model bundle and the native model built
 * over that bundle.
 */
#pragma once

// The loaded character LM plan.

#include <filesystem>
#include <memory>

#include "encoders/charlm/native_charlm.hpp"
#include "lintara/charlm.hpp"
#include "runtime/plan_access.hpp"

namespace lintara {

struct CharLMPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    std::shared_ptr<ModelBundle> bundle;
    std::unique_ptr<detail::NativeCharLM> model;
};

}  // namespace lintara
