// The parser's sentence encoder: the input rows of a ROOT position and the
// words (vocabulary lookups, embeddings, the character model or the
// character LMs, the transformer), and the highway BiLSTM over them, for one
// sentence or many in length-bounded batches.

#include <ATen/ATen.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>

#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"
#include "models/depparse/depparse_impl.hpp"
#include "runtime/row_blocks.hpp"

namespace lintara {
namespace {

// The ids of a composite XPOS tag's components, one per table: the tag cut at
// every separator (empty pieces kept), or into code points with an empty
// separator (invalid UTF-8 raises std::invalid_argument); "_" has no
// components; a missing component is 2.
void append_xpos_parts(std::string_view tag, std::string_view separator,
                       const std::vector<UnitIds>& tables,
                       std::vector<std::vector<std::int64_t>>& ids) {
    // k counts the components offered so far, including any beyond the last table; take looks up
    // only those that have a table, so extra components are counted but dropped.
    std::size_t k = 0;
    auto take = [&](std::string_view component) {
        if (k < tables.size()) ids[k].push_back(id_or_unknown(tables[k], component));
        ++k;
    };
    // A "_" tag offers no components, so the loop at the end gives every table the empty id.
    if (tag != "_") {
        if (separator.empty()) {
            for (const std::string& character : split_characters(tag)) take(character);
        } else {
            // Pieces are cut until every table has one; the remainder after the last cut is taken
            // whole. For example, "A||B" with separator "|" and three tables gives "A", "" and "B"
            // (the last cut finds nothing and breaks), so k is 3. With two tables the loop stops
            // after "A" and "", and "B" is ignored.
            while (k < tables.size()) {
                const std::size_t cut = tag.find(separator);
                take(tag.substr(0, cut));
                if (cut == std::string_view::npos) break;
                tag.remove_prefix(cut + separator.size());
            }
        }
    }
    // Tables left without a component, for example the third table after "A|B", get
    // kDepparseEmptyId (2).
    for (; k < tables.size(); ++k) ids[k].push_back(kDepparseEmptyId);
}

// An absent field is read as the "_" placeholder, so it is looked up like an explicit "_".
std::string_view or_placeholder(const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view("_");
}

}  // namespace

// For example, lengths {3, 10, 5} with batch_size 20 give order {1, 2, 0}. The first batch has
// longest 10 and fit 2, giving {1, 2}. The next has longest 3 and fit 6, giving {0}.
std::vector<std::vector<std::size_t>> depparse_batches(std::span<const std::int64_t> lengths,
                                                       std::int64_t batch_size) {
    std::vector<std::vector<std::size_t>> batches;
    std::vector<std::size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    for (std::size_t first = 0; first < order.size();) {
        const std::int64_t longest = lengths[order[first]];
        // Integer division rounds down. A sentence longer than batch_size still gets a batch of
        // its own because of the max with 1. The division needs every length to be positive.
        const auto fit = static_cast<std::size_t>(std::max<std::int64_t>(1, batch_size / longest));
        const std::size_t end = std::min(order.size(), first + fit);
        batches.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(first),
                             order.begin() + static_cast<std::ptrdiff_t>(end));
        first = end;
    }
    return batches;
}

// Each sentence's texts begin with "\n" for the ROOT, so each returned tensor has one row per
// position (n + 1), ROOT first.
std::vector<at::Tensor> DepparsePlan::Impl::charlm_rows(
    const detail::NativeCharLM& lm, std::span<const std::vector<DepparseWord>* const> sentences) const {
    std::vector<std::vector<std::string>> texts;
    texts.reserve(sentences.size());
    for (const std::vector<DepparseWord>* words : sentences) {
        std::vector<std::string>& sentence = texts.emplace_back();
        sentence.reserve(words->size() + 1);
        sentence.emplace_back("\n");
        for (const DepparseWord& word : *words) sentence.push_back(word.text);
    }
    return lm.encode_many(texts);
}

// Every lookup list gets one entry per position, ROOT included, so all of them stay aligned with
// the rows returned. total is that position count.
at::Tensor DepparsePlan::Impl::batch_inputs(std::span<const std::vector<DepparseWord>* const> sentences,
                                            std::span<const at::Tensor> forward,
                                            std::span<const at::Tensor> backward) const {
    std::size_t total = 0;
    for (const std::vector<DepparseWord>* words : sentences) total += words->size() + 1;

    std::vector<std::int64_t> word_ids, lemma_ids, upos_ids, xpos_ids, pretrained_ids;
    std::vector<std::vector<std::int64_t>> xpos_part_ids(xpos_part_vocabs.size());
    for (auto* ids : {&word_ids, &lemma_ids, &upos_ids, &pretrained_ids}) ids->reserve(total);
    if (xpos_composite) {
        for (auto& ids : xpos_part_ids) ids.reserve(total);
    } else {
        xpos_ids.reserve(total);
    }
    std::vector<std::vector<std::int64_t>> characters;
    // Character id sequences are gathered only for the character model; with character LMs they
    // are not needed.
    if (!charlm) characters.reserve(total);

    std::string lowered;
    for (const std::vector<DepparseWord>* words : sentences) {
        // Each sentence opens with its ROOT position, which has kDepparseRootId in every table.
        for (auto* ids : {&word_ids, &lemma_ids, &upos_ids, &pretrained_ids}) ids->push_back(kDepparseRootId);
        if (xpos_composite) {
            for (auto& ids : xpos_part_ids) ids.push_back(kDepparseRootId);
        } else {
            xpos_ids.push_back(kDepparseRootId);
        }
        if (!charlm) characters.push_back({kDepparseRootId});

        for (const DepparseWord& word : *words) {
            // The counter is the running position count, so interruption is checked only every few
            // words, not at every word.
            detail::sparse_interruption_point(word_ids.size() + 1, detail::kWordsPerInterruptionPoint);
            // The folded text feeds the word, pretrained and character lookups. The character LMs
            // and the transformer receive the unfolded word.text.
            const std::string folded = detail::fold_question_exclamation(word.text);
            // lowered is a buffer reused across words for the lower-cased lookup keys.
            if (word_lower) {
                lowered = detail::unicode_lower(folded);
                word_ids.push_back(id_or_unknown(word_vocab, lowered));
            } else {
                word_ids.push_back(id_or_unknown(word_vocab, folded));
            }
            const std::string_view lemma = or_placeholder(word.lemma);
            if (lemma_lower) {
                lowered = detail::unicode_lower(lemma);
                lemma_ids.push_back(id_or_unknown(lemma_vocab, lowered));
            } else {
                lemma_ids.push_back(id_or_unknown(lemma_vocab, lemma));
            }
            upos_ids.push_back(id_or_unknown(upos_vocab, or_placeholder(word.upos)));
            const std::string_view tag = or_placeholder(word.xpos);
            if (xpos_composite) {
                append_xpos_parts(tag, xpos_separator, xpos_part_vocabs, xpos_part_ids);
            } else {
                // With xpos_ignore set, a "_" tag maps straight to the empty id instead of being
                // looked up.
                xpos_ids.push_back(tag == "_" && xpos_ignore ? kDepparseEmptyId : id_or_unknown(xpos_vocab, tag));
            }
            pretrained_ids.push_back(id_or_unknown(pretrain_vocab, detail::normalize_vocab_word(folded, true)));
            if (!charlm) {
                // The character model needs at least one code point, so an empty folded word fails
                // the whole call.
                if (folded.empty()) kDepparseFamily.fail("depparse cannot encode an empty word");
                characters.push_back(detail::character_ids(folded, char_vocab));
            }
        }
    }

    // The character vectors and the attached encoders' rows of every
    // position, each computed by its own model, which looks for signals as
    // it goes.
    at::Tensor character_rows;
    std::vector<at::Tensor> forward_computed, backward_computed, transformer_rows;
    std::span<const at::Tensor> forward_rows = forward, backward_rows = backward;
    // The LM rows passed in are used as given. A direction is computed here only when its span is
    // empty, and each direction is decided on its own.
    if (charlm) {
        if (forward.empty()) {
            forward_computed = charlm_rows(*encoders.charlm_forward, sentences);
            forward_rows = forward_computed;
        }
        if (backward.empty()) {
            backward_computed = charlm_rows(*encoders.charlm_backward, sentences);
            backward_rows = backward_computed;
        }
    } else {
        character_rows = character_model->encode(characters);
        // The character ids are released once the character vectors exist, before the rows are
        // built.
        detail::release_in_steps(characters);
    }
    if (use_transformer) {
        transformer_rows.reserve(sentences.size());
        for (const std::vector<DepparseWord>* words : sentences) {
            std::vector<std::string> texts;
            texts.reserve(words->size());
            for (const DepparseWord& word : *words) texts.push_back(word.text);
            // The first subword's row stands at the ROOT; the last one's is
            // not used.
            transformer_rows.push_back(encoders.transformer->encode(texts, /*keep_endpoints=*/true)
                                           .narrow(0, 0, static_cast<std::int64_t>(words->size()) + 1));
        }
    }
    // These present the per-sentence tensors as a single sequence of rows, so rows(first, count)
    // can take positions of the whole batch across sentence boundaries.
    const detail::RowsEndToEnd forward_of(forward_rows);
    const detail::RowsEndToEnd backward_of(backward_rows);
    const detail::RowsEndToEnd transformer_of(transformer_rows);

    // The rows block by block: a long sentence's embeddings and projections
    // take as long as its recurrence.
    const auto positions = static_cast<std::int64_t>(total);
    // The lambda is called once per block of positions [first, first + count). The tensors it
    // pushes, in this order, form the columns of those positions' input rows, and the order must
    // match the encoder's trained input layout.
    return detail::join_row_blocks(positions, input_row_work, [&](std::int64_t first, std::int64_t count,
                                                                  std::vector<at::Tensor>& blocks) {
        const auto block_of = [&](const std::vector<std::int64_t>& ids) { return detail::block_ids(ids, first, count); };
        // The UPOS embedding and the XPOS embedding (or the sum of every component's embedding)
        // are added into one tag vector.
        at::Tensor pos = at::embedding(embeddings.upos, block_of(upos_ids));
        if (xpos_composite) {
            for (std::size_t k = 0; k < xpos_part_ids.size(); ++k) {
                pos.add_(at::embedding(embeddings.xpos_parts[k], block_of(xpos_part_ids[k])));
            }
        } else {
            pos.add_(at::embedding(embeddings.xpos, block_of(xpos_ids)));
        }
        blocks.push_back(at::linear(at::embedding(embeddings.pretrained, block_of(pretrained_ids)),
                                    embeddings.trans_pretrained));
        blocks.push_back(at::embedding(embeddings.word, block_of(word_ids)));
        blocks.push_back(at::embedding(embeddings.lemma, block_of(lemma_ids)));
        blocks.push_back(pos);
        blocks.push_back(pos);
        if (charlm) {
            blocks.push_back(forward_of.rows(first, count));
            blocks.push_back(backward_of.rows(first, count));
        } else {
            blocks.push_back(at::linear(character_rows.narrow(0, first, count), embeddings.trans_char));
        }
        if (use_transformer) blocks.push_back(transformer_of.rows(first, count));
    });
}

// The one sentence is wrapped as a single-element span, so it runs through the same batch path as
// many sentences.
at::Tensor DepparsePlan::Impl::sentence_inputs(const std::vector<DepparseWord>& words,
                                               const at::Tensor* forward,
                                               const at::Tensor* backward) const {
    const std::vector<DepparseWord>* sentence = &words;
    const std::span<const at::Tensor> given_forward =
        forward ? std::span<const at::Tensor>(forward, 1) : std::span<const at::Tensor>();
    const std::span<const at::Tensor> given_backward =
        backward ? std::span<const at::Tensor>(backward, 1) : std::span<const at::Tensor>();
    // This branch is taken only with character LMs and exactly one direction given. The other
    // direction's rows are computed for this sentence alone.
    if (charlm && (forward == nullptr) != (backward == nullptr)) {
        // One direction given, the other computed here.
        const at::Tensor forward_rows = forward ? *forward : charlm_rows(*encoders.charlm_forward, {&sentence, 1}).front();
        const at::Tensor backward_rows =
            backward ? *backward : charlm_rows(*encoders.charlm_backward, {&sentence, 1}).front();
        return batch_inputs({&sentence, 1}, {&forward_rows, 1}, {&backward_rows, 1}).unsqueeze(0);
    }
    return batch_inputs({&sentence, 1}, given_forward, given_backward).unsqueeze(0);
}

at::Tensor DepparsePlan::Impl::encode(const std::vector<DepparseWord>& words, const at::Tensor* forward,
                                      const at::Tensor* backward) const {
    // The batch dimension is removed for the encoder, which takes [n + 1, width], and put back on
    // the result.
    return encoder.encode(sentence_inputs(words, forward, backward).squeeze(0)).unsqueeze(0);
}

std::vector<DepparseBatch> DepparsePlan::Impl::batches(
    const std::vector<std::vector<DepparseWord>>& sentences) const {
    // present maps a slot in lengths to the caller's sentence index. For example, sentences of
    // sizes {2, 0, 4} give present {0, 2} and lengths {3, 5}, with the empty sentence skipped.
    std::vector<std::size_t> present;
    std::vector<std::int64_t> lengths;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (sentences[i].empty()) continue;
        present.push_back(i);
        lengths.push_back(static_cast<std::int64_t>(sentences[i].size()) + 1);
    }
    std::vector<DepparseBatch> batches;
    for (const std::vector<std::size_t>& members : depparse_batches(lengths, batch_size)) {
        DepparseBatch& batch = batches.emplace_back();
        for (const std::size_t slot : members) {
            // depparse_batches returns slots into lengths, so each slot is translated back to the
            // caller's index through present.
            batch.indices.push_back(present[slot]);
            batch.sentences.push_back(&sentences[present[slot]]);
            batch.lengths.push_back(lengths[slot]);
        }
    }
    return batches;
}

PaddedBatch pad_sentence_rows(const at::Tensor& rows, std::span<const std::int64_t> lengths) {
    const auto count = static_cast<std::int64_t>(lengths.size());
    // A lone sentence needs no padding, so its rows are only given a batch dimension and the mask
    // stays undefined.
    if (count == 1) return {rows.unsqueeze(0), {}};
    // L is lengths.front(), which is the longest only because batches are ordered longest first.
    // All padding starts as zeros, with the mask false.
    PaddedBatch padded{at::zeros({count, lengths.front(), rows.size(1)}, rows.options()),
                       at::zeros({count, lengths.front()}, rows.options().dtype(at::kBool))};
    std::int64_t start = 0;
    for (std::int64_t j = 0; j < count; ++j) {
        const std::int64_t length = lengths[static_cast<std::size_t>(j)];
        // Sentence j's rows are copied into the front of its batch row, and the mask is set true
        // there. start walks through the end-to-end rows.
        padded.states[j].narrow(0, 0, length).copy_(rows.narrow(0, start, length));
        padded.mask[j].narrow(0, 0, length).fill_(true);
        start += length;
    }
    return padded;
}

std::vector<at::Tensor> DepparsePlan::Impl::encode_many(
    const std::vector<std::vector<DepparseWord>>& sentences, const std::vector<at::Tensor>& forward,
    const std::vector<at::Tensor>& backward) const {
    // Entries for empty sentences are never assigned and stay undefined tensors.
    std::vector<at::Tensor> states(sentences.size());
    for (const DepparseBatch& batch : batches(sentences)) {
        interruption_point();
        std::vector<at::Tensor> batch_forward, batch_backward;
        // The given LM rows are picked by caller index, and backward is read at the same indices
        // as forward, so both lists must be aligned with sentences.
        if (charlm && !forward.empty()) {
            for (const std::size_t i : batch.indices) {
                batch_forward.push_back(forward[i]);
                batch_backward.push_back(backward[i]);
            }
        }
        // The encoder runs once over the batch's rows laid end to end, and lengths tells it where
        // each sentence ends.
        const at::Tensor rows = encoder.encode_rows(batch_inputs(batch.sentences, batch_forward, batch_backward),
                                                    batch.lengths);
        std::int64_t start = 0;
        for (std::size_t j = 0; j < batch.indices.size(); ++j) {
            // Each sentence's states are a view of its own rows in the batch output, [1, n + 1,
            // 2H], and they are stored at its caller index.
            states[batch.indices[j]] = rows.narrow(0, start, batch.lengths[j]).unsqueeze(0);
            start += batch.lengths[j];
        }
    }
    return states;
}

}  // namespace lintara
