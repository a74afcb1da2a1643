// ConstituencyPlan: word encoding. The words of a run of sentences are looked
// up together, their features and boundary rows go through the word LSTM (a
// float32 network's in one runtime LSTM call, another dtype's on ATen's LSTM
// sentence by sentence), and the projection gives each sentence its n + 2
// rows.

#include <ATen/ATen.h>

#include "lintara/unicode.hpp"
#include "models/constituency/constituency_impl.hpp"

namespace lintara {

EncodedSentences ConstituencyPlan::Impl::encode_sentences(
    const std::vector<std::vector<std::string>>& words,
    const std::vector<std::vector<std::string>>& tags, std::size_t first, std::size_t count) const {
    // Identifiers of every word, one pass.
    std::vector<std::int64_t> pretrained, delta, tag_ids;
    for (std::size_t b = first; b < first + count; ++b) {
        for (std::size_t i = 0; i < words[b].size(); ++i) {
            const std::string& word = words[b][i];
            const auto found = pretrain_vocab.find(detail::normalize_vocab_word(word, lowercase_vocab));
            if (found != pretrain_vocab.end() && found->second != 1) {
                pretrained.push_back(found->second);
            } else {
                // A word unknown in its own case is looked up lower-cased.
                pretrained.push_back(id_or_unknown(
                    pretrain_vocab,
                    detail::normalize_vocab_word(detail::unicode_lower(word), lowercase_vocab)));
            }
            delta.push_back(id_or_unknown(delta_vocab, word));
            if (tag_embedding_dim > 0) tag_ids.push_back(id_or_unknown(tag_vocab, tags[b][i]));
        }
    }
    const auto total = static_cast<std::int64_t>(pretrained.size());

    // Features: pretrained, delta, tag, forward and backward character LM.
    std::vector<at::Tensor> features{at::index_select(weights.embedding, 0, ids_view(pretrained)),
                                     at::index_select(weights.delta_embedding, 0, ids_view(delta))};
    if (tag_embedding_dim > 0) {
        features.push_back(at::index_select(weights.tag_embedding, 0, ids_view(tag_ids)));
    }
    if (encoders.charlm_forward || encoders.charlm_backward) {
        std::vector<const std::vector<std::string>*> run;
        run.reserve(count);
        for (std::size_t b = first; b < first + count; ++b) run.push_back(&words[b]);
        for (const auto* charlm : {encoders.charlm_forward.get(), encoders.charlm_backward.get()}) {
            if (charlm != nullptr) {
                features.push_back(at::cat(charlm->encode_many(run, {}), 0).to(dtype));
            }
        }
    }
    at::Tensor input = at::cat(features, 1);

    // Each sentence's rows in the LSTM's input: with boundaries the start and
    // end rows around its words (rows `total` and `total + 1` of `extended`).
    std::vector<std::int64_t> lengths;
    std::vector<std::int64_t> layout;  // row of `extended` for each LSTM position
    layout.reserve(static_cast<std::size_t>(total) + 2 * count);
    for (std::int64_t b = 0, row = 0; b < static_cast<std::int64_t>(count); ++b) {
        const auto n = static_cast<std::int64_t>(words[first + static_cast<std::size_t>(b)].size());
        if (sentence_boundaries) layout.push_back(total);
        for (std::int64_t i = 0; i < n; ++i) layout.push_back(row++);
        if (sentence_boundaries) layout.push_back(total + 1);
        lengths.push_back(sentence_boundaries ? n + 2 : n);
    }
    if (sentence_boundaries) {
        const at::Tensor extended = at::cat(
            {input, weights.word_start.reshape({1, -1}), weights.word_end.reshape({1, -1})}, 0);
        input = at::index_select(extended, 0, ids_view(layout));
    }
    if (use_transformer) {
        std::vector<at::Tensor> rows;
        rows.reserve(count);
        for (std::size_t b = first; b < first + count; ++b) {
            rows.push_back(encoders.transformer->encode(words[b], sentence_boundaries));
        }
        input = at::cat({input, at::cat(rows, 0).to(dtype)}, 1);
    }

    at::Tensor states;
    if (dtype == at::kFloat) {
        states = run_lstm(word_lstm, input.contiguous(), lengths).output;
    } else {
        // ATen's LSTM in the network's dtype, one sentence at a time.
        states = run_aten_lstm_rows(input, lengths,
                                    zero_lstm_state(num_lstm_layers, /*bidirectional=*/true, hidden_size, dtype),
                                    weights.word_lstm, num_lstm_layers, /*bidirectional=*/true);
    }
    at::Tensor projected = at::relu(weights.word_to_constituent(states));

    EncodedSentences encoded;
    encoded.offsets.reserve(count);
    if (sentence_boundaries) {
        for (std::int64_t offset = 0; const std::int64_t length : lengths) {
            encoded.offsets.push_back(offset);
            offset += length;
        }
        encoded.rows = projected.contiguous();
        return encoded;
    }
    // Without boundaries the first and last rows are zeros that never pass
    // through the network: row `total` of the padded projection.
    std::vector<std::int64_t> rows;
    rows.reserve(static_cast<std::size_t>(total) + 2 * count);
    for (std::int64_t offset = 0, row = 0; const std::int64_t n : lengths) {
        encoded.offsets.push_back(offset);
        rows.push_back(total);
        for (std::int64_t i = 0; i < n; ++i) rows.push_back(row++);
        rows.push_back(total);
        offset += n + 2;
    }
    const at::Tensor padded = at::cat({projected, at::zeros({1, projected.size(1)}, projected.options())}, 0);
    encoded.rows = at::index_select(padded, 0, ids_view(rows));
    return encoded;
}

std::vector<at::Tensor> ConstituencyPlan::Impl::encode_words(
    const std::vector<std::string>& words, const std::vector<std::string>& tags) const {
    const EncodedSentences encoded = encode_sentences({words}, {tags}, 0, 1);
    std::vector<at::Tensor> rows;
    rows.reserve(words.size() + 2);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(words.size()) + 2; ++i) {
        rows.push_back(encoded.rows[i]);
    }
    return rows;
}

}  // namespace lintara
