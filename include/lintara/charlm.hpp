#pragma once

// A character language model on its own: a "forward_charlm" or
// "backward_charlm" bundle that turns the words of a sentence into one vector
// of floats per word.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/errors.hpp"

namespace lintara {

namespace detail {
struct PlanAccess;
}

class CharLMPlan {
public:
    // Opens the bundle and loads the model. Refusals are CharLMModelError; a
    // bundle that cannot be opened is a ModelBundleError, and JSON errors of
    // the assets reach the caller as detail::JsonError.
    CharLMPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    CharLMPlan(CharLMPlan&& other) noexcept;
    CharLMPlan& operator=(CharLMPlan&& other) noexcept;
    CharLMPlan(const CharLMPlan&) = delete;
    CharLMPlan& operator=(const CharLMPlan&) = delete;
    ~CharLMPlan();

    const ModelBundle& bundle() const;
    // The direction the assets give (is_forward_lm), whatever the bundle kind.
    bool is_forward() const;
    // The width of every word vector.
    std::int64_t hidden_size() const;

    // One row of hidden_size() floats per word, in input order. Invalid UTF-8
    // in a word raises std::invalid_argument.
    std::vector<std::vector<float>> encode(const std::vector<std::string>& words) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
