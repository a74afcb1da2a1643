#pragma once

// Multi-word-token expansion over an "mwt" model bundle.

#include <filesystem>
#include <memory>
#include <string>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

class MWTPlan {
public:
    // Opens and checks the bundle; MWTModelError for a model it cannot run
    // (JSON errors included), ModelBundleError for a bundle it cannot open.
    MWTPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    MWTPlan(MWTPlan&& other) noexcept;
    MWTPlan& operator=(MWTPlan&& other) noexcept;
    MWTPlan(const MWTPlan&) = delete;
    MWTPlan& operator=(const MWTPlan&) = delete;
    ~MWTPlan();

    const ModelBundle& bundle() const;

    // The words a token stands for, separated by single spaces.
    std::string expand(const std::string& text) const;
    // Expands the marked tokens of the document by rebuilding its storage in
    // place; returns a new handle on that same storage.
    Document process(const Document& document) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
