/*
 * Builds and reads the dependency parser's test data. depparse_fixtures runs the fixture script
 * for one part and returns that part's directory. optional_string and depparse_sentence turn the
 * stored JSON word records into DepparseSentence values. DepparseExpected opens the "expected"
 * bundle inside a part's directory and groups its sentences by variant, so the part must be built
 * before it is read. expect_close compares a computed tensor with a stored one.
 */
#pragma once

// Test support for the dependency parser: the bundles of
// tests/fixtures/depparse_bundles.py, made once per build, and the sentences
// and reference results stored beside them.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lintara/depparse.hpp"
#include "lintara/json.hpp"
#include "runtime/families.hpp"
#include "runtime/tensors.hpp"
#include "tests/cpp/fixture_scripts.hpp"
#include "tests/cpp/models/transformer_test_support.hpp"

namespace lintara::testing {

using DepparseSentence = std::vector<DepparseWord>;

// OUT/<part> of depparse_bundles.py: "load", "reference" or "transformer"
// (over the compiled small transformer package).
inline std::filesystem::path depparse_fixtures(const std::string& part) {
    // Only the transformer part takes an extra script argument, the small package's path. The path
    // is also appended to the request after a NUL byte, so the request fixture_set receives
    // changes whenever the path does. The NUL keeps the part name and the path from running
    // together.
    std::vector<std::string> arguments;
    std::string request = part;
    if (part == "transformer") {
        arguments.push_back(transformer_package("small").string());
        request += '\0' + arguments.back();
    }
    // The script is called as depparse_bundles.py DIR PART [PACKAGE], and the result is that
    // part's subdirectory, for example DIR/transformer.
    return fixture_set("depparse-" + part, request, [&](const std::filesystem::path& dir) {
               std::vector<std::string> all = {dir.string(), part};
               all.insert(all.end(), arguments.begin(), arguments.end());
               run_fixture_script("depparse_bundles.py", all);
           }) /
           part;
}

// A JSON null maps to std::nullopt, for fields a word may lack; any other value goes through
// as_string.
inline std::optional<std::string> optional_string(const detail::JsonValue& value) {
    if (value.is_null()) return std::nullopt;
    return value.as_string();
}

// Each record becomes one DepparseWord, with its fields given in the order text, lemma, upos,
// xpos, feats. text must be a string; the other four may be null.
inline DepparseSentence depparse_sentence(const detail::JsonValue& records) {
    DepparseSentence words;
    for (const detail::JsonValue& record : records.as_array()) {
        words.push_back({record.at("text").as_string(), optional_string(record.at("lemma")),
                         optional_string(record.at("upos")), optional_string(record.at("xpos")),
                         optional_string(record.at("feats"))});
    }
    return words;
}

// The sentences and reference results of one part ("reference" or
// "transformer"): sentences[variant], and the tensors "<variant>.inputs.<i>"
// and "<variant>.states.<i>".
class DepparseExpected {
public:
    explicit DepparseExpected(const std::filesystem::path& part)
        : bundle_(std::make_shared<ModelBundle>(part / "expected", false)) {
        const detail::JsonValue assets = detail::parse_json(bundle_->assets_json());
        for (const auto& [variant, list] : assets.at("sentences").as_object()) {
            for (const detail::JsonValue& sentence : list.as_array()) {
                sentences[variant].push_back(depparse_sentence(sentence));
            }
        }
    }
    at::Tensor tensor(const std::string& name) const {
        return bundle_tensor_view(kDepparseFamily, *bundle_, name);
    }

    std::map<std::string, std::vector<DepparseSentence>> sentences;

private:
    std::shared_ptr<ModelBundle> bundle_;
};

// Definedness and shape are fatal assertions checked first. An empty tensor skips the numeric
// check because max has nothing to reduce. Both sides are widened to double so tensors of
// different dtypes can be subtracted.
inline void expect_close(const at::Tensor& got, const at::Tensor& want, double tolerance,
                         const std::string& where) {
    ASSERT_TRUE(got.defined()) << where;
    ASSERT_EQ(got.sizes(), want.sizes()) << where;
    if (got.numel() == 0) return;
    const double difference = (got.to(at::kDouble) - want.to(at::kDouble)).abs().max().item<double>();
    EXPECT_LE(difference, tolerance) << where;
}

}  // namespace lintara::testing
