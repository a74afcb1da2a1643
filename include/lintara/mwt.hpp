#pragma once

// Multi-word-token expansion over an "mwt" model bundle: a token's text
// becomes the syntactic words it stands for, by an expansion dictionary, a
// character boundary classifier or the character seq2seq engine.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"

namespace lintara {

namespace detail {
struct PlanAccess;
}

class MWTPlan {
public:
    // Opens and checks the bundle; MWTModelError for a model it cannot run
    // (JSON errors included), ModelBundleError for a bundle it cannot open,
    // Seq2SeqModelError when the seq2seq engine refuses it.
    MWTPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    MWTPlan(MWTPlan&& other) noexcept;
    MWTPlan& operator=(MWTPlan&& other) noexcept;
    MWTPlan(const MWTPlan&) = delete;
    MWTPlan& operator=(const MWTPlan&) = delete;
    ~MWTPlan();

    const ModelBundle& bundle() const;

    // The words a token stands for, separated by single spaces. A token the
    // plan cannot split comes back unchanged.
    std::string expand(const std::string& text) const;

    // Expands every token whose MISC holds "MWT=Yes", gives every other token
    // its words, renumbers the word ids of each sentence from 1 and rebuilds
    // the document's storage in place. Returns a new handle on that same
    // storage. When anything fails the document is left as it was.
    Document process(const Document& document) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
