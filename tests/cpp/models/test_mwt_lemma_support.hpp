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

// Runs the writer on a JSON list of jobs; "<dir>" in the text stands for the
// scratch directory.
inline void write_test_bundles(std::string jobs, const TempDir& scratch) {
    const std::string dir = scratch.path().string();
    for (std::size_t at = jobs.find("<dir>"); at != std::string::npos; at = jobs.find("<dir>", at)) {
        jobs.replace(at, 5, dir);
    }
    const std::filesystem::path job_file = scratch / "jobs.json";
    write_file(job_file, jobs);
    const std::string command = std::string("'") + LINTARA_PYTHON + "' '" + LINTARA_SOURCE_DIR +
                                "/tests/fixtures/lemma_seq2seq_bundles.py' '" +
                                job_file.string() + "'";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("the bundle writer failed: " + command);
    }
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
