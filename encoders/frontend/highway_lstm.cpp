// The highway BiLSTM sentence encoder: per layer a one-layer bidirectional
// LSTM from the layer's learned initial state, plus
// sigmoid(gate(x)) * tanh(highway(x)) of the layer's input x.

#include <ATen/ATen.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "runtime/row_blocks.hpp"

namespace lintara::detail {

namespace {

// x_{i+1} = lstm_output + sigmoid(gate(x_i)) * tanh(highway(x_i)), written
// into lstm_output (made contiguous), block by block of positions: over a
// long sentence the two maps take as long as a layer's recurrence.
at::Tensor add_highway(at::Tensor lstm_output, const HighwayLayer& layer, const at::Tensor& x) {
    lstm_output = lstm_output.contiguous();
    const at::Tensor inputs = x.reshape({-1, x.size(-1)});
    const at::Tensor outputs = lstm_output.view({-1, lstm_output.size(-1)});
    const std::int64_t work = kRowOverheadWork + weight_matrix_elements(std::array{layer.gate.weight, layer.highway.weight});
    for_row_blocks(inputs.size(0), work, [&](std::int64_t first, std::int64_t count) {
        const at::Tensor rows = inputs.narrow(0, first, count);
        outputs.narrow(0, first, count).addcmul_(at::sigmoid(layer.gate(rows)), at::tanh(layer.highway(rows)));
    });
    return lstm_output;
}

}  // namespace

HighwayLSTM::HighwayLSTM(const PlanTensors& tensors, std::string_view prefix, std::int64_t layers,
                         std::int64_t input_size) {
    const std::string p(prefix);
    const std::string h_name = p + "_h_init";
    const std::string c_name = p + "_c_init";
    const at::Tensor& h_init = tensors.weight(h_name);
    const at::Tensor& c_init = tensors.weight(c_name);
    // Rows 2i and 2i + 1 of the initial states serve layer i: states too
    // short for the layers fail here, before the layers' tensors are looked
    // up (and before a count of layers larger than the states' rows has
    // anything allocated for it).
    for (const auto& [state, name] : {std::pair{&h_init, &h_name}, std::pair{&c_init, &c_name}}) {
        if (state->dim() != 3 || state->size(0) / 2 < layers) tensors.fail_shape(*name);
    }
    for (std::int64_t i = 0; i < layers; ++i) {
        LstmState state{h_init.narrow(0, 2 * i, 2), c_init.narrow(0, 2 * i, 2)};
        layers_.emplace_back().initial_state = std::move(state);
    }
    std::int64_t inputs = input_size;
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string index = std::to_string(i);
        HighwayLayer& layer = layers_[static_cast<std::size_t>(i)];
        layer.lstm_weights = tensors.make_lstm_weights(p + ".lstm." + index + ".lstm.", 1, true, inputs);
        layer.highway = tensors.linear(p + ".highway." + index + ".");
        layer.gate = tensors.linear(p + ".gate." + index + ".");
        // The layer's output, and so the next layer's input, is 2H wide.
        const std::int64_t hidden = layer.lstm_weights[1].size(1);  // weight_hh_l0 [4H, H]
        // The highway and gate maps take the layer's input (as wide as
        // weight_ih_l0 reads) to the 2H of the LSTM's output they are added to.
        const std::int64_t layer_inputs = layer.lstm_weights[0].size(1);
        for (const auto& [map, part] :
             {std::pair{&layer.highway, ".highway."}, std::pair{&layer.gate, ".gate."}}) {
            const std::string name = p + part + index + ".";
            if (map->weight.sizes() != at::IntArrayRef{2 * hidden, layer_inputs}) {
                tensors.fail_shape(name + "weight");
            }
            if (map->bias.sizes() != at::IntArrayRef{2 * hidden}) tensors.fail_shape(name + "bias");
        }
        inputs = 2 * hidden;
        // ATen's LSTM reads the initial states without checking them.
        for (const auto& [state, name] : {std::pair{&h_init, &h_name}, std::pair{&c_init, &c_name}}) {
            if (state->dim() != 3 || state->size(1) != 1 || state->size(2) != hidden) {
                tensors.fail_shape(*name);
            }
        }
    }
    if (layers_.empty()) return;
    hidden_ = layers_[0].lstm_weights[1].size(1);

    // The runtime's LSTM when every tensor is float32 and each layer's fit.
    for (const HighwayLayer& layer : layers_) {
        std::vector<at::Tensor> all = layer.lstm_weights;
        all.insert(all.end(), {layer.initial_state.h0, layer.initial_state.c0, layer.highway.weight,
                               layer.highway.bias, layer.gate.weight, layer.gate.bias});
        if (!std::ranges::all_of(all, [](const at::Tensor& t) { return t.scalar_type() == at::kFloat; }) ||
            !lstm_weights_fit(layer.lstm_weights, 1, true)) {
            return;
        }
    }
    prepared_.reserve(layers_.size());
    for (const HighwayLayer& layer : layers_) prepared_.emplace_back(layer.lstm_weights, 1, true);
}

std::int64_t HighwayLSTM::work_per_position() const {
    std::int64_t work = 0;
    for (const HighwayLayer& layer : layers_) {
        work += weight_matrix_elements(layer.lstm_weights) +
                weight_matrix_elements(std::array{layer.highway.weight, layer.gate.weight});
    }
    return work;
}

bool HighwayLSTM::runs_runtime(LstmPath path) const {
    return !prepared_.empty() && path != LstmPath::aten;
}

at::Tensor HighwayLSTM::encode(const at::Tensor& sentence, LstmPath path) const {
    const std::int64_t lengths[] = {sentence.size(0)};
    return encode_rows(sentence, lengths, path);
}

at::Tensor HighwayLSTM::encode_rows(const at::Tensor& rows, std::span<const std::int64_t> lengths,
                                    LstmPath path) const {
    if (!runs_runtime(path)) return run_aten(rows, lengths);
    at::Tensor x = rows.contiguous();
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const HighwayLayer& layer = layers_[i];
        at::Tensor next = add_highway(run_lstm(prepared_[i], x, lengths, layer.initial_state).output, layer, x);
        lintara::release_in_steps(x);
        x = std::move(next);
    }
    return x;
}

std::vector<at::Tensor> HighwayLSTM::encode_many(std::span<const at::Tensor> sentences,
                                                 LstmPath path) const {
    if (sentences.empty()) return {};
    std::vector<std::int64_t> lengths;
    lengths.reserve(sentences.size());
    for (const at::Tensor& sentence : sentences) lengths.push_back(sentence.size(0));
    const at::Tensor encoded =
        encode_rows(at::cat(std::vector<at::Tensor>(sentences.begin(), sentences.end())), lengths, path);
    std::vector<at::Tensor> out;
    out.reserve(sentences.size());
    std::int64_t offset = 0;
    for (std::int64_t length : lengths) {
        out.push_back(encoded.narrow(0, offset, length));
        offset += length;
    }
    return out;
}

// The sentences zero-padded into one batch [B, T, D], longest first, each
// layer's LSTM packed so that the padding costs no LSTM work; the highway
// terms run over the whole padded batch, and only each sentence's own rows
// are kept.
at::Tensor HighwayLSTM::run_aten(const at::Tensor& rows, std::span<const std::int64_t> lengths) const {
    std::vector<std::size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    std::vector<std::int64_t> offsets(lengths.size());
    std::exclusive_scan(lengths.begin(), lengths.end(), offsets.begin(), std::int64_t{0});
    const auto batch = static_cast<std::int64_t>(lengths.size());
    const std::int64_t longest = batch == 0 ? 0 : lengths[order[0]];

    std::vector<std::int64_t> sorted_lengths;
    sorted_lengths.reserve(order.size());
    at::Tensor x = at::zeros({batch, longest, rows.size(1)}, rows.options());
    for (std::size_t r = 0; r < order.size(); ++r) {
        const std::size_t b = order[r];
        sorted_lengths.push_back(lengths[b]);
        x[static_cast<std::int64_t>(r)].narrow(0, 0, lengths[b]).copy_(rows.narrow(0, offsets[b], lengths[b]));
    }
    const at::Tensor length_tensor =
        at::from_blob(sorted_lengths.data(), {batch}, at::kLong).clone();
    for (const HighwayLayer& layer : layers_) {
        x = add_highway(run_packed_lstm(x, length_tensor, layer.initial_state, layer.lstm_weights,
                                        1, true, longest),
                        layer, x);
    }

    at::Tensor out = at::empty({rows.size(0), x.size(2)}, x.options());
    for (std::size_t r = 0; r < order.size(); ++r) {
        const std::size_t b = order[r];
        out.narrow(0, offsets[b], lengths[b]).copy_(x[static_cast<std::int64_t>(r)].narrow(0, 0, lengths[b]));
    }
    return out;
}

}  // namespace lintara::detail
