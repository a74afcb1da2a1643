#pragma once

// Test support for the multi-word-token and lemma plans: bundles written by
// tests/fixtures/lemma_seq2seq_bundles.py (bundle-writer jobs, optionally with
// a seq2seq model that always decodes a fixed text), and documents built from
// hand-made records.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../bundle_writer.hpp"
#include "../core/document_records.hpp"
#include "lintara/document.hpp"

namespace lintara::testing {

// The bundles of a JSON list of lemma_seq2seq_bundles.py jobs, made once per
// build; "<dir>" in the text stands for their directory.
inline std::filesystem::path lemma_seq2seq_bundles(std::string_view name, const std::string& jobs) {
    return job_fixture_set(name, "lemma_seq2seq_bundles.py", jobs);
}

inline TokenInput make_token(std::string text, std::optional<std::int32_t> start,
                             std::optional<std::string> misc = std::nullopt) {
    TokenInput token;
    token.text = std::move(text);
    token.misc = std::move(misc);
    if (start) {
        token.start_char = *start;
        token.end_char = *start + static_cast<std::int32_t>(token.text.size());
    }
    return token;
}

// Gives a token one word per text, numbered from `first`.
inline TokenInput with_words(TokenInput token, std::int32_t first,
                             const std::vector<std::string>& texts) {
    token.id_start = first;
    token.id_end = first + static_cast<std::int32_t>(texts.size()) - 1;
    for (const std::string& text : texts) token.words.push_back(word(first++, text));
    return token;
}

}  // namespace lintara::testing
