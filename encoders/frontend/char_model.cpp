// The character model: one vector per word from a character LSTM over the
// word's character ids, pooled by attention or taken from the final states.
//
// A call runs every distinct word once, all of them in one LSTM run, and
// gives equal words the same row.

#include <ATen/ATen.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/batching.hpp"
#include "runtime/row_blocks.hpp"

namespace lintara::detail {

namespace {

// The distinct words of a call: for each word the index of its first equal
// one among the distinct, and the distinct words' indices in input order.
struct DistinctWords {
    std::vector<std::int64_t> slot;  // per word
    std::vector<std::size_t> first;  // per distinct word: its first occurrence
};

struct IdsHash {
    std::size_t operator()(std::span<const std::int64_t> ids) const noexcept {
        std::size_t h = ids.size();
        for (std::int64_t id : ids) {
            h ^= std::hash<std::int64_t>{}(id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        }
        return h;
    }
};

struct IdsEqual {
    bool operator()(std::span<const std::int64_t> a, std::span<const std::int64_t> b) const noexcept {
        return std::ranges::equal(a, b);
    }
};

DistinctWords distinct_words(std::span<const std::vector<std::int64_t>> words) {
    DistinctWords distinct;
    distinct.slot.reserve(words.size());
    std::unordered_map<std::span<const std::int64_t>, std::int64_t, IdsHash, IdsEqual> seen;
    seen.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        sparse_interruption_point(i + 1, kWordsPerInterruptionPoint);
        if (words[i].empty()) {
            throw std::invalid_argument("the character model cannot encode a word without characters");
        }
        const auto [it, inserted] = seen.try_emplace(std::span<const std::int64_t>(words[i]),
                                                     static_cast<std::int64_t>(distinct.first.size()));
        if (inserted) distinct.first.push_back(i);
        distinct.slot.push_back(it->second);
    }
    return distinct;
}

}  // namespace

CharModel::CharModel(const PlanTensors& tensors, std::string_view prefix, Form form,
                     std::int64_t layers, std::string_view layers_key)
    : form_(form), layers_(layers) {
    const std::string p(prefix);
    embedding_ = tensors.weight(p + "char_emb.weight");
    if (embedding_.dim() != 2) tensors.fail_shape(p + "char_emb.weight");
    const bool bidirectional = form == Form::final_state;
    lstm_ = tensors.make_lstm_weights(p + "charlstm.lstm.", layers, bidirectional,
                                      embedding_.size(1), layers_key);
    hidden_ = lstm_[1].size(1);  // weight_hh_l0 [4K, K]
    initial_ = {tensors.weight(p + "charlstm_h_init"), tensors.weight(p + "charlstm_c_init")};
    // ATen's LSTM reads the initial states without checking them.
    const std::int64_t states = layers * (bidirectional ? 2 : 1);
    if (initial_.h0.sizes() != at::IntArrayRef{states, 1, hidden_}) tensors.fail_shape(p + "charlstm_h_init");
    if (initial_.c0.sizes() != at::IntArrayRef{states, 1, hidden_}) tensors.fail_shape(p + "charlstm_c_init");
    if (form == Form::attention_pooled) {
        attention_ = tensors.weight(p + "char_attn.weight");
        if (attention_.sizes() != at::IntArrayRef{1, hidden_}) tensors.fail_shape(p + "char_attn.weight");
    }

    std::vector<at::Tensor> all = lstm_;
    all.insert(all.end(), {embedding_, initial_.h0, initial_.c0});
    if (attention_.defined()) all.push_back(attention_);
    if (std::ranges::all_of(all, [](const at::Tensor& t) { return t.scalar_type() == at::kFloat; }) &&
        lstm_weights_fit(lstm_, layers, bidirectional)) {
        prepared_.emplace(lstm_, layers, bidirectional);
    }
}

CharModel CharModel::attention_pooled(const PlanTensors& tensors, std::string_view prefix) {
    return CharModel(tensors, prefix, Form::attention_pooled, 1, {});
}

CharModel CharModel::final_state(const PlanTensors& tensors, std::string_view prefix,
                                 std::int64_t layers, std::string_view layers_key) {
    return CharModel(tensors, prefix, Form::final_state, layers, layers_key);
}

bool CharModel::runs_runtime(LstmPath path) const {
    return prepared_.has_value() && path != LstmPath::aten;
}

at::Tensor CharModel::encode(std::span<const std::vector<std::int64_t>> words,
                             LstmPath path) const {
    if (words.empty()) return at::empty({0, output_size()}, embedding_.options());
    const DistinctWords distinct = distinct_words(words);
    at::Tensor vectors;
    if (runs_runtime(path)) {
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> lengths;
        lengths.reserve(distinct.first.size());
        for (std::size_t w : distinct.first) {
            sparse_interruption_point(lengths.size() + 1, kWordsPerInterruptionPoint);
            ids.insert(ids.end(), words[w].begin(), words[w].end());
            lengths.push_back(static_cast<std::int64_t>(words[w].size()));
        }
        vectors = run_runtime(ids_view(ids), lengths);
    } else {
        vectors = run_aten(words, distinct.first);
    }
    if (distinct.first.size() == words.size()) return vectors;
    return select_rows(vectors, distinct.slot);
}

// Words laid end to end: the LSTM's outputs are pooled word by word, or its
// final states taken.
at::Tensor CharModel::run_runtime(const at::Tensor& ids, std::span<const std::int64_t> lengths) const {
    const LstmResult result = run_lstm(*prepared_, at::embedding(embedding_, ids), lengths, initial_);
    if (form_ == Form::final_state) return last_layer_states(result.h_n);
    std::vector<std::int64_t> word_of_position;
    word_of_position.reserve(static_cast<std::size_t>(ids.size(0)));
    for (std::size_t w = 0; w < lengths.size(); ++w) {
        word_of_position.insert(word_of_position.end(), static_cast<std::size_t>(lengths[w]),
                                static_cast<std::int64_t>(w));
    }
    return pooled(result.output, word_of_position, static_cast<std::int64_t>(lengths.size()));
}

at::Tensor CharModel::last_layer_states(const at::Tensor& h_n) const {
    return h_n.narrow(0, 2 * layers_ - 2, 2).transpose(0, 1).reshape({h_n.size(1), 2 * hidden_});
}

at::Tensor CharModel::pooled(const at::Tensor& output, std::span<const std::int64_t> word_of_position,
                             std::int64_t words) const {
    // Block by block of positions, each adding its terms to their words in
    // position order, as one pass over all would.
    at::Tensor pooled = at::zeros({words, hidden_}, output.options());
    for_row_blocks(output.size(0), kRowOverheadWork + 4 * hidden_, [&](std::int64_t first, std::int64_t count) {
        const at::Tensor rows = output.narrow(0, first, count);
        pooled.index_add_(0, block_ids(word_of_position, first, count), rows * at::sigmoid(at::linear(rows, attention_)));
    });
    return pooled;
}

// ATen's packed LSTM over the distinct words, longest first; the packed
// output is pooled directly (at step t, packed row r is the r-th longest
// word's t-th character).
at::Tensor CharModel::run_aten(std::span<const std::vector<std::int64_t>> words,
                               std::span<const std::size_t> distinct) const {
    const std::vector<std::size_t> order =
        longest_first_order(distinct | std::views::transform([&](std::size_t w) -> const auto& {
                                return words[w];
                            }));
    const auto rows = static_cast<std::int64_t>(distinct.size());
    const auto longest = static_cast<std::int64_t>(words[distinct[order[0]]].size());

    // Ids step by step, as the packed LSTM takes them.
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> batch_sizes;
    std::vector<std::int64_t> row_of_position;
    for (std::int64_t t = 0; t < longest; ++t) {
        std::int64_t running = 0;
        for (; running < rows; ++running) {
            const auto& word = words[distinct[order[static_cast<std::size_t>(running)]]];
            if (static_cast<std::int64_t>(word.size()) <= t) break;
            ids.push_back(word[static_cast<std::size_t>(t)]);
            row_of_position.push_back(running);
        }
        batch_sizes.push_back(running);
    }
    const auto initial = [&](const at::Tensor& state) {
        return state.expand({state.size(0), rows, state.size(2)}).contiguous();
    };
    const auto [output, h_n, c_n] =
        at::lstm(at::embedding(embedding_, ids_view(ids)), ids_view(batch_sizes),
                 {initial(initial_.h0), initial(initial_.c0)}, lstm_, /*has_biases=*/true, layers_,
                 /*dropout=*/0.0, /*train=*/false, form_ == Form::final_state);

    // Row r: the r-th longest distinct word.
    const at::Tensor sorted = form_ == Form::final_state ? last_layer_states(h_n)
                                                         : pooled(output, row_of_position, rows);
    std::vector<std::int64_t> sorted_row(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) sorted_row[order[r]] = static_cast<std::int64_t>(r);
    return select_rows(sorted, sorted_row);
}

}  // namespace lintara::detail
