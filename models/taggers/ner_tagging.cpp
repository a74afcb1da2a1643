// NERPlan inference: the tagger's input rows, the BiLSTM and the classifier
// chain over groups of sentences, then per sentence the CRF's best path, tag
// names and the BIOES repair.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"
#include "models/taggers/ner_impl.hpp"
#include "runtime/batching.hpp"
#include "runtime/row_blocks.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

// Every error raised in this file goes through the NER family's fail, which does not return.
[[noreturn]] void fail(const std::string& message) { kNERFamily.fail(message); }

// Sentences run together until a group holds this many tokens: the bound of a
// run's working memory (some 10 x hidden floats per token and direction). A
// longer sentence runs alone.
constexpr std::int64_t kGroupTokens = 4096;

}  // namespace

// ---------------------------------------------------------------------------
// Decoding

std::vector<std::int64_t> viterbi_decode(std::span<const float> emissions,
                                         std::span<const float> transitions, std::int64_t tags) {
    // Here emissions hold n rows of t scores, row-major, and transitions hold t x t scores indexed
    // [from * t + to]. Callers pass only non-empty sentences, so n is at least 1.
    const auto t = static_cast<std::size_t>(tags);
    const std::size_t n = emissions.size() / t;
    // The first token's score is its emission alone: no start transition is added.
    std::vector<float> score(emissions.begin(), emissions.begin() + static_cast<std::ptrdiff_t>(t));
    std::vector<float> next(t);
    // Every entry is written before it is read: no zeroing up front, which
    // over a long sentence takes as long as a stretch of the loop.
    const std::unique_ptr<std::int32_t[]> back = std::make_unique_for_overwrite<std::int32_t[]>(n * t);
    // Each step keeps, for every tag k, the best score of a path ending in k: max over p of
    // score[p] + transitions[p][k], plus the token's emission for k. For example, with t = 2,
    // score = {1, 3}, transitions = {0, 2, 1, 0} and row = {0.5, 0}, tag 0 takes max(1+0, 3+1) +
    // 0.5 = 4.5 from 1, and tag 1 takes max(1+2, 3+0) + 0 = 3 from 0.
    for (std::size_t i = 1; i < n; ++i) {
        detail::sparse_interruption_point(i, detail::kWordsPerInterruptionPoint);
        const float* row = emissions.data() + i * t;
        for (std::size_t k = 0; k < t; ++k) {
            float best = score[0] + transitions[k];
            std::int32_t from = 0;
            for (std::size_t p = 1; p < t; ++p) {
                const float candidate = score[p] + transitions[p * t + k];
                // The comparison is strict, so on a tie the lowest previous tag wins.
                if (candidate > best) {
                    best = candidate;
                    from = static_cast<std::int32_t>(p);
                }
            }
            next[k] = best + row[k];
            // Row 0 of back is never written or read; backtracking stops at i = 1.
            back[i * t + k] = from;
        }
        // Swapping reuses both buffers: next's old values are all overwritten in the following
        // step.
        score.swap(next);
    }
    // The path ends in the tag with the highest final score, the first on a tie; no end transition
    // is added.
    std::size_t last = 0;
    for (std::size_t k = 1; k < t; ++k) {
        if (score[k] > score[last]) last = k;
    }
    std::vector<std::int64_t> path(n);
    path[n - 1] = static_cast<std::int64_t>(last);
    for (std::size_t i = n - 1; i > 0; --i) {
        // A backtracking step is far cheaper than a forward step, so the check is spaced eight
        // times wider.
        detail::sparse_interruption_point(i, detail::kWordsPerInterruptionPoint * 8);
        path[i - 1] = back[i * t + static_cast<std::size_t>(path[i])];
    }
    return path;
}

// Runs two passes in place. The first pass rewrites stray I- tags. The second pass turns a lone B-
// or E- into S-. Names of size under 2, such as "O", are never touched. For example, {"O",
// "I-PER", "O"} becomes E-PER (nothing follows), then B-PER (nothing opens it), then S-PER in the
// second pass.
void repair_bioes(std::vector<std::string>& tags) {
    const std::size_t n = tags.size();
    // Whether the name at position j is prefix + type.
    auto is = [&](std::size_t j, std::string_view prefix, std::string_view type) {
        const std::string& name = tags[j];
        return name.size() == prefix.size() + type.size() && name.starts_with(prefix) &&
               std::string_view(name).substr(prefix.size()) == type;
    };
    auto continues = [&](std::size_t j, std::string_view type) {
        return j + 1 < n && (is(j + 1, "I-", type) || is(j + 1, "E-", type));
    };
    auto opens = [&](std::size_t j, std::string_view type) {
        return j > 0 && (is(j - 1, "B-", type) || is(j - 1, "I-", type));
    };
    for (std::size_t j = 0; j < n; ++j) {
        detail::sparse_interruption_point(j + 1, detail::kWordsPerInterruptionPoint);
        // An I- tag with no I- or E- of its type after it becomes E-. One with no B- or I- before
        // it becomes B-, which overrides the E-. Since opens reads the already rewritten j - 1, an
        // earlier repair is taken into account.
        if (tags[j].size() < 2 || !tags[j].starts_with("I-")) continue;
        const std::string type = tags[j].substr(2);
        if (!continues(j, type)) tags[j] = "E-" + type;
        if (!opens(j, type)) tags[j] = "B-" + type;
    }
    for (std::size_t j = 0; j < n; ++j) {
        detail::sparse_interruption_point(j + 1, detail::kWordsPerInterruptionPoint);
        if (tags[j].size() < 2) continue;
        const std::string type = tags[j].substr(2);
        if ((tags[j].starts_with("B-") && !continues(j, type)) ||
            (tags[j].starts_with("E-") && !opens(j, type))) {
            tags[j] = "S-" + type;
        }
    }
}

std::vector<std::string> NERPlan::Impl::decode(const at::Tensor& scores) const {
    // The raw pointer read below needs float, contiguous memory. The transitions were made so at
    // loading.
    const at::Tensor emissions = scores.to(at::kFloat).contiguous();
    const at::Tensor& transitions = weights.decoded_transitions;
    // The transition matrix must be square and as wide as the emissions' tag count, or the flat
    // indexing in viterbi_decode would read out of bounds.
    if (emissions.dim() != 2 || emissions.size(1) == 0 || transitions.dim() != 2 ||
        transitions.size(0) != emissions.size(1) || transitions.size(1) != emissions.size(1)) {
        fail("NER CRF tensors have incompatible dimensions");
    }
    const std::int64_t tags = emissions.size(1);
    const std::vector<std::int64_t> path = viterbi_decode(
        {emissions.const_data_ptr<float>(), static_cast<std::size_t>(emissions.numel())},
        {transitions.const_data_ptr<float>(), static_cast<std::size_t>(transitions.numel())}, tags);
    // The first four names of a column (padding, unknown, empty, root) are
    // never emitted: their ids read as id 4.
    const std::vector<std::string>& column = tag_columns[static_cast<std::size_t>(predict_tagset)];
    std::vector<std::string> names;
    names.reserve(path.size());
    for (const std::int64_t id : path) {
        detail::sparse_interruption_point(names.size() + 1, detail::kWordsPerInterruptionPoint);
        // For example, a path id of 2 is read as 4, naming column[4]. A column of four names or
        // fewer fails on any id.
        const auto used = static_cast<std::size_t>(std::max<std::int64_t>(id, 4));
        if (used >= column.size()) fail("NER CRF produced an invalid tag id");
        names.push_back(column[used]);
    }
    // The CRF path need not form valid BIOES spans on its own, so the names are repaired after
    // mapping.
    repair_bioes(names);
    return names;
}

// ---------------------------------------------------------------------------
// Inference

NERPlan::Impl::TokenIds NERPlan::Impl::lookup(const std::string& token) const {
    // The lowercased form, when configured, feeds both the word and the delta lookup.
    const std::string form = lowercase ? detail::unicode_lower(token) : token;
    TokenIds ids;
    ids.word = id_or_unknown(word_vocab, detail::normalize_vocab_word(form, word_lower));
    const std::int64_t delta =
        id_or_unknown(delta_vocab, delta_lower ? detail::unicode_lower(form) : form);
    // A word the pretrained table knows takes delta row 0, a word neither
    // table knows row 1.
    ids.delta = delta != 1 ? delta : (ids.word == 1 ? 1 : 0);
    return ids;
}

// The rows value must equal the total token count of the sentences; it sizes the id vectors and
// the row blocks.
at::Tensor NERPlan::Impl::sentence_inputs(std::span<const std::vector<std::string>* const> sentences,
                                          std::int64_t rows) const {
    std::vector<std::int64_t> word_ids;
    std::vector<std::int64_t> delta_ids;
    std::vector<std::vector<std::int64_t>> characters;
    word_ids.reserve(static_cast<std::size_t>(rows));
    delta_ids.reserve(static_cast<std::size_t>(rows));
    if (!charlm) characters.reserve(static_cast<std::size_t>(rows));
    for (const std::vector<std::string>* tokens : sentences) {
        for (const std::string& token : *tokens) {
            detail::sparse_interruption_point(word_ids.size() + 1, detail::kWordsPerInterruptionPoint);
            const TokenIds ids = lookup(token);
            word_ids.push_back(ids.word);
            delta_ids.push_back(ids.delta);
            if (charlm) continue;
            characters.push_back(detail::character_ids(
                char_lowercase ? detail::unicode_lower(token) : token, char_vocab));
            // A token with no character ids would give the character model an empty sequence, so
            // it is refused here.
            if (characters.back().empty()) fail("NER cannot encode an empty token");
        }
    }

    // The character vectors and the attached encoders' rows of every token,
    // each computed by its own model, which looks for signals as it goes.
    at::Tensor character_rows;
    std::vector<at::Tensor> transformer_rows;
    std::vector<at::Tensor> forward_rows;
    std::vector<at::Tensor> backward_rows;
    if (use_transformer) {
        transformer_rows.reserve(sentences.size());
        for (const std::vector<std::string>* tokens : sentences) {
            transformer_rows.push_back(encoders.transformer->encode(*tokens, /*keep_endpoints=*/false));
        }
    }
    if (charlm) {
        // The LMs read the group's tokens as they are, or lowercased.
        std::vector<std::vector<std::string>> lowered;
        // The texts start out pointing at the caller's tokens. When char_lowercase is set, they
        // are repointed at lowered copies. lowered is reserved up front so emplace_back never
        // reallocates and the stored pointers stay valid.
        std::vector<const std::vector<std::string>*> texts(sentences.begin(), sentences.end());
        if (char_lowercase) {
            lowered.reserve(sentences.size());
            for (std::size_t s = 0; s < sentences.size(); ++s) {
                std::vector<std::string>& lower = lowered.emplace_back();
                lower.reserve(sentences[s]->size());
                for (const std::string& token : *sentences[s]) {
                    detail::sparse_interruption_point(lower.size() + 1, detail::kWordsPerInterruptionPoint);
                    lower.push_back(detail::unicode_lower(token));
                }
                texts[s] = &lower;
            }
        }
        forward_rows = encoders.charlm_forward->encode_many(texts, {});
        backward_rows = encoders.charlm_backward->encode_many(texts, {});
    } else {
        character_rows = weights.characters->encode(characters);
        // The character ids are not needed once encoded, so they are freed before the blocks are
        // built.
        detail::release_in_steps(characters);
    }
    // These views address the per-sentence encoder tensors by the same flat row numbers as the id
    // vectors, so a block may span sentence boundaries.
    const detail::RowsEndToEnd transformer_of(transformer_rows);
    const detail::RowsEndToEnd forward_of(forward_rows);
    const detail::RowsEndToEnd backward_of(backward_rows);

    // The rows block by block: a long sentence's embeddings and projections
    // take as long as its recurrence. The attached encoders' rows join the
    // network's dtype.
    const at::ScalarType dtype = weights.word_embedding.scalar_type();
    // pieces is reused by every block and cleared at its start.
    std::vector<at::Tensor> pieces;
    return detail::rows_by_blocks(rows, input_row_work, [&](std::int64_t first, std::int64_t count) {
        const auto block_of = [&](const std::vector<std::int64_t>& ids) { return detail::block_ids(ids, first, count); };
        pieces.clear();
        // Word and delta embeddings are both word_emb_dim wide and are summed, not concatenated.
        // The other pieces follow in the column order that the tagger's first layer and the input
        // transform were sized for at loading.
        pieces.push_back(at::embedding(weights.delta_embedding, block_of(delta_ids)) +
                         at::embedding(weights.word_embedding, block_of(word_ids)));
        if (use_transformer) pieces.push_back(transformer_of.rows(first, count).to(dtype));
        if (charlm) {
            pieces.push_back(forward_of.rows(first, count).to(dtype));
            pieces.push_back(backward_of.rows(first, count).to(dtype));
        } else {
            pieces.push_back(character_rows.narrow(0, first, count));
        }
        const at::Tensor block = at::cat(pieces, 1);
        return input_transform ? weights.input_transform(block) : block;
    });
}

// Classifiers from 0 to predict_tagset run in order; later ones never run. With
// connect_output_layers, each one after the first reads the rows followed by the previous
// classifier's logits. Only the last classifier's logits are returned.
at::Tensor NERPlan::Impl::classify(const at::Tensor& encoded) const {
    // Block by block of tokens: over a long sentence the chain takes as
    // long as a layer's recurrence.
    return detail::map_row_blocks(encoded, classifier_row_work, [&](const at::Tensor& rows) {
        at::Tensor logits;
        for (std::int64_t j = 0; j <= predict_tagset; ++j) {
            const at::Tensor input = connect_output_layers && j > 0 ? at::cat({rows, logits}, 1) : rows;
            logits = weights.classifiers[static_cast<std::size_t>(j)].linear(input);
        }
        return logits;
    });
}

// Sentences are grouped greedily. For example, lengths 3000, 2000, 5000 give three groups: 3000 +
// 2000 exceeds 4096, and the 5000-token sentence runs alone.
std::vector<at::Tensor> NERPlan::Impl::emissions(
    std::span<const std::vector<std::string>* const> sentences) const {
    std::vector<at::Tensor> results(sentences.size());
    std::size_t first = 0;
    while (first < sentences.size()) {
        interruption_point();
        // The next group: sentences up to kGroupTokens tokens, at least one.
        std::size_t last = first;
        std::int64_t rows = 0;
        std::vector<std::int64_t> lengths;
        while (last < sentences.size()) {
            const auto length = static_cast<std::int64_t>(sentences[last]->size());
            // A group always takes its first sentence, however long, so the loop always advances.
            if (!lengths.empty() && rows + length > kGroupTokens) break;
            rows += length;
            lengths.push_back(length);
            ++last;
        }
        // Empty sentences have no rows: they take no part in the run.
        std::vector<const std::vector<std::string>*> group;
        std::vector<std::int64_t> group_lengths;
        for (std::size_t s = first; s < last; ++s) {
            if (sentences[s]->empty()) continue;
            group.push_back(sentences[s]);
            group_lengths.push_back(static_cast<std::int64_t>(sentences[s]->size()));
        }
        if (!group.empty()) {
            // The tagger's hidden size as its weights hold it.
            const std::int64_t hidden = weights.tagger[1].size(1);
            // The estimated recurrence work decides, through the guard, how the run is spread over
            // threads.
            const SmallWorkGuard small(rows * 8 * hidden * (weights.tagger.front().size(1) + hidden) *
                                           num_layers,
                                       kCoarseWorkPerThread);
            at::Tensor inputs = sentence_inputs(group, rows);
            at::Tensor encoded;
            // The runtime's prepared LSTM is used only when the weights fit it and the inputs are
            // float.
            if (weights.tagger_prepared.layers() > 0 && inputs.scalar_type() == at::kFloat) {
                encoded = run_lstm(weights.tagger_prepared, inputs.contiguous(), group_lengths,
                                   weights.tagger_initial)
                              .output;
            } else {
                // ATen's LSTM, one sentence at a time, for the models the
                // runtime's LSTM does not take (another dtype).
                encoded = run_aten_lstm_rows(inputs, group_lengths, weights.tagger_initial, weights.tagger,
                                             num_layers, /*bidirectional=*/true);
            }
            // Each intermediate is released as soon as its successor exists, keeping the peak to
            // about two of them.
            release_in_steps(inputs);
            const at::Tensor logits = classify(encoded);
            release_in_steps(encoded);
            std::int64_t offset = 0;
            // Empty sentences get a zero-length slice at the current offset. They added no rows,
            // so the offsets of the others stay aligned.
            for (std::size_t s = first; s < last; ++s) {
                const auto length = static_cast<std::int64_t>(sentences[s]->size());
                results[s] = logits.narrow(0, offset, length);
                offset += length;
            }
        } else {
            for (std::size_t s = first; s < last; ++s) {
                const auto columns = static_cast<std::int64_t>(
                    tag_columns[static_cast<std::size_t>(predict_tagset)].size());
                // A group of only empty sentences still yields a zero-row tensor of the predicted
                // column's width, in the float options of the decoded transitions.
                results[s] = at::empty({0, columns}, weights.decoded_transitions.options());
            }
        }
        first = last;
    }
    return results;
}

std::vector<std::vector<std::string>> NERPlan::Impl::tag_many(
    std::span<const std::vector<std::string>* const> sentences) const {
    // Inference mode holds for the whole run, so no autograd state is recorded for any tensor made
    // below.
    c10::InferenceMode guard;
    const std::vector<at::Tensor> scores = emissions(sentences);
    std::vector<std::vector<std::string>> tags(sentences.size());
    for (std::size_t s = 0; s < sentences.size(); ++s) {
        // An empty sentence keeps an empty tag list and never reaches decode, whose backtracking
        // needs at least one row.
        if (sentences[s]->empty()) continue;
        interruption_point();
        tags[s] = decode(scores[s]);
    }
    return tags;
}

std::vector<at::Tensor> NERPlan::Impl::emissions(const std::vector<std::vector<std::string>>& sentences) const {
    // This overload and the one below only build the pointer spans that the main overloads take.
    return emissions(pointers_to(sentences));
}

std::vector<std::vector<std::string>> NERPlan::Impl::tag_many(
    const std::vector<std::vector<std::string>>& sentences) const {
    return tag_many(pointers_to(sentences));
}

}  // namespace lintara
