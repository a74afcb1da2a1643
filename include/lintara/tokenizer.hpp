#pragma once

// The tokenizer: splits raw text into paragraphs, sentences, tokens and
// multi-word-token marks with a character-level BiLSTM over a "tokenize"
// model bundle.

#include <cstdint>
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

class TokenizerPlan {
public:
    // Opens and checks the bundle; TokenizerModelError for a model it cannot
    // run, ModelBundleError for a bundle it cannot open.
    TokenizerPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    TokenizerPlan(TokenizerPlan&& other) noexcept;
    TokenizerPlan& operator=(TokenizerPlan&& other) noexcept;
    TokenizerPlan(const TokenizerPlan&) = delete;
    TokenizerPlan& operator=(const TokenizerPlan&) = delete;
    ~TokenizerPlan();

    const ModelBundle& bundle() const;

    // A new document of sentences and tokens over the document's text; the
    // input is only read.
    Document process(const Document& document) const;
    // process() of every document, with short paragraphs batched across
    // documents; results in input order.
    std::vector<Document> process_bulk(const std::vector<Document>& documents) const;
    // The label of every unit of the text's only paragraph: 0 inside a token,
    // 1 token end, 2 token and sentence end, 3 multi-word-token end, 4
    // multi-word-token and sentence end. Empty for a text without paragraph.
    std::vector<std::int64_t> predict_labels(const std::string& text) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
