#pragma once

// Internals of the tokenizer shared by its translation units (and its tests):
// the loaded model, text units and paragraphs, features, the network entry
// points and document assembly.

#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/document.hpp"
#include "lintara/errors.hpp"
#include "lintara/tokenizer.hpp"
#include "runtime/lstm.hpp"
#include "runtime/batching.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// The most paragraphs of up to 1000 units a bulk run puts in one batch (a
// larger configured batch size is refused): a batch's working memory grows
// with them.
inline constexpr std::int64_t kTokenizerMaxBatchSize = 4096;

// The network's weights, views on the bundle resolved once at loading.
struct TokenizerWeights {
    at::Tensor embeddings;
    std::vector<at::Tensor> rnn;   // ATen's LSTM parameter lists
    std::vector<at::Tensor> rnn2;
    // The same prepared for run_lstm at loading.
    LstmWeights rnn_prepared, rnn2_prepared;
    LinearWeights tok_clf, sent_clf, mwt_clf;     // heads over the first LSTM
    LinearWeights tok_clf2, sent_clf2, mwt_clf2;  // bias-free heads over the second
};

// The loaded tokenizer; built once by the plan's constructor and only read
// afterwards.
struct TokenizerPlan::Impl {
    Impl(const std::filesystem::path& bundle_dir, bool verify_checksums);
    // A model without bundle or weights, for running the text steps alone.
    Impl() = default;

    std::vector<Document> process_bulk(const std::vector<Document>& documents) const;
    // Fills the lexicon sets from entries of two units or more, as far as the
    // dictionary window reaches.
    void add_lexicon(const std::vector<const std::string*>& entries);

    std::shared_ptr<ModelBundle> bundle;
    UnitIds unit2id;
    TokenizerWeights weights;
    LstmState initial_state;  // zeros, [2, 1, hidden_dim] each
    // Lexicon entries of 2 to num_dict_feat + 1 units, and the prefixes and
    // suffixes of 1 to num_dict_feat units of every entry of two units or
    // more (proper ones only): what the dictionary features can ask for.
    std::unordered_set<std::string> lexicon_words;
    std::unordered_set<std::string> lexicon_prefixes;
    std::unordered_set<std::string> lexicon_suffixes;
    std::vector<std::string> feat_funcs;
    std::int64_t pad_id = 0;
    std::int64_t unk_id = 1;
    std::int64_t hidden_dim = 0;
    std::int64_t feat_dim = 0;
    std::int64_t rnn_layers = 0;
    std::int64_t num_dict_feat = 0;
    std::int64_t batch_size = 32;
    bool hierarchical = false;
    bool use_mwt = false;
    bool use_dictionary = false;
    bool skip_newline = false;
    double hier_invtemp = 0.0;
    std::string shorthand;
    std::string lang;
};

namespace detail {

// One code point of a text. A normalised space has the bytes " " and the code
// point 32 but keeps the index of the character it replaced.
struct TextUnit {
    std::string bytes;
    std::uint32_t code_point = 0;
    std::uint32_t index = 0;  // code-point index in the whole text
};

using Paragraph = std::vector<TextUnit>;

// Strict UTF-8 split into units, index = position. TokenizerModelError
// "invalid UTF-8 sequence at byte offset N" on invalid input.
std::vector<TextUnit> decode_units(std::string_view text);

// Paragraphs of a text: broken at two line feeds with only whitespace between
// them, trimmed at the end, every whitespace run collapsed to one space.
std::vector<Paragraph> split_paragraphs(std::string_view text, bool skip_newline);

// The feature columns of a unit that the model's feat_funcs and dictionary
// make: one per listing of "space_before", "capitalized" and "numeric", one
// for each other feature listed (however often), 2 x num_dict_feat with the
// dictionary. The caller makes sure that 2 x num_dict_feat does not overflow.
std::int64_t feature_columns(const TokenizerPlan::Impl& impl);

// The feature rows of a paragraph, n x feat_dim floats, row-major; fails when
// the feature columns are not feat_dim.
std::vector<float> compute_features(const TokenizerPlan::Impl& impl, const Paragraph& paragraph);

// The structural patterns, by feature name ("labeled_field", "phone_id",
// "date_pattern", "currency").
enum class StructuralPattern { labeled_field, phone_id, date_pattern, currency };

// Sets marks[u] = 1 for every unit u covered by a match of the pattern in the
// paragraph text (the units' bytes joined); marks holds one entry per unit.
void mark_regex_matches(std::string_view text, StructuralPattern pattern,
                        std::vector<float>& marks);

// Makes every e-mail address, URL or domain name of the paragraph one token.
void merge_email_tokens(const Paragraph& paragraph, std::vector<std::int64_t>& labels);

// The bytes of a paragraph's units joined.
std::string paragraph_text(const Paragraph& paragraph);

// Labels of one paragraph of any length, run in windows of at most 1000 units.
std::vector<std::int64_t> predict_paragraph(const TokenizerPlan::Impl& impl,
                                            const Paragraph& paragraph);

// Labels of several non-empty paragraphs of at most 1000 units each, run as
// one packed batch; results in the order given.
std::vector<std::vector<std::int64_t>> predict_batch(const TokenizerPlan::Impl& impl,
                                                     const std::vector<const Paragraph*>& paragraphs);

// Labels of any paragraphs, in the order given: those of at most 1000 units
// run in packed batches of the model's batch size, longer ones alone.
std::vector<std::vector<std::int64_t>> predict_paragraphs(
    const TokenizerPlan::Impl& impl, const std::vector<const Paragraph*>& paragraphs);

// The vocabulary id of every unit of a paragraph, <UNK> for unknown units.
std::vector<std::int64_t> unit_ids(const TokenizerPlan::Impl& impl, const Paragraph& paragraph);

// Builds the tokenized document from labelled paragraphs of document's text.
Document assemble_document(const TokenizerPlan::Impl& impl, const Document& document,
                           const std::vector<Paragraph>& paragraphs,
                           const std::vector<std::vector<std::int64_t>>& labels);

}  // namespace detail
}  // namespace lintara
