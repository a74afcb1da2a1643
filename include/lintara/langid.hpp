#pragma once

// The language identifier over a "langid" model bundle.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/errors.hpp"

namespace lintara {
namespace detail {
struct PlanAccess;
}  // namespace detail

class LangIDPlan {
public:
    // Opens and checks the bundle; LangIDModelError for a model it cannot run
    // (JSON errors included), ModelBundleError for a bundle it cannot open.
    LangIDPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    LangIDPlan(LangIDPlan&& other) noexcept;
    LangIDPlan& operator=(LangIDPlan&& other) noexcept;
    LangIDPlan(const LangIDPlan&) = delete;
    LangIDPlan& operator=(const LangIDPlan&) = delete;
    ~LangIDPlan();

    const ModelBundle& bundle() const;

    // The language code of a non-empty text, chosen among `language_subset`
    // (all languages of the model when empty).
    std::string identify(const std::string& text,
                         const std::vector<std::string>& language_subset) const;
    // One language code per text, in input order.
    std::vector<std::string> identify_many(const std::vector<std::string>& texts,
                                           const std::vector<std::string>& language_subset) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
