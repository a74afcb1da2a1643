/*
 * Lemmatises words by a per-tag dictionary, a fallback or a seq2seq model, holding the bundle's
 * settings and the model. decide_without_model settles each word through the dictionary or the
 * fallback, or fills a Query with the form and tag to send on. Only queries left unsettled reach
 * the model, and from_prediction turns the model's answer into a lemma. lemmatize_one does this
 * for one word, while lemmatize_many gathers every unsettled word into one model call.
 */
#pragma once

// The loaded lemmatiser.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lintara/lemma.hpp"
#include "lintara/seq2seq.hpp"
#include "runtime/batching.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"

namespace lintara {

struct LemmaPlan::Impl {
    using FormTable =
        std::unordered_map<std::string, std::string, detail::StringHash, std::equal_to<>>;

    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    std::string lemmatize_one(const std::string& word, const std::optional<std::string>& pos) const;
    std::vector<std::string> lemmatize_many(
        const std::vector<std::string>& words,
        const std::vector<std::optional<std::string>>& tags) const;

    std::shared_ptr<ModelBundle> bundle;
    // Null when dict_only is set, because then no model is loaded.
    std::unique_ptr<Seq2SeqPlan> model;
    // Keyed by tag, then by form. The tag "*" is the table consulted for any tag.
    std::unordered_map<std::string, FormTable, detail::StringHash, std::equal_to<>> dictionary;
    bool dict_only = false;
    bool ensemble_dict = false;
    bool caseless = false;
    bool pos = false;

private:
    // A word the model must decide.
    struct Query {
        // The form looked up and sent to the model, lowercased when caseless is set.
        std::string key;
        std::string tag;
    };
    // The lemma the dictionary or a fallback gives, or the model's query.
    std::optional<std::string> decide_without_model(const std::string& word,
                                                    const std::optional<std::string>& pos,
                                                    Query& query) const;
    std::string from_prediction(const Query& query, const Seq2SeqPrediction& prediction) const;
};

}  // namespace lintara
