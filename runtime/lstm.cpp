// LSTMs of the model runtime.

#include "runtime/lstm.hpp"

#include "runtime/lstm_kernel.hpp"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <vector>

namespace lintara {

LstmState zero_lstm_state(std::int64_t layers, bool bidirectional, std::int64_t hidden_size,
                          at::ScalarType dtype) {
    const std::int64_t rows = layers * (bidirectional ? 2 : 1);
    const auto options = at::TensorOptions().dtype(dtype).device(at::kCPU);
    return {at::zeros({rows, 1, hidden_size}, options), at::zeros({rows, 1, hidden_size}, options)};
}

at::Tensor run_packed_lstm(const at::Tensor& batch, const at::Tensor& lengths,
                           const LstmState& initial, at::TensorList weights, std::int64_t layers,
                           bool bidirectional, std::int64_t total_length) {
    auto [data, batch_sizes] = at::_pack_padded_sequence(batch, lengths, /*batch_first=*/true);
    const std::int64_t rows = batch.size(0);
    const at::Tensor h0 = initial.h0.expand({initial.h0.size(0), rows, initial.h0.size(2)});
    const at::Tensor c0 = initial.c0.expand({initial.c0.size(0), rows, initial.c0.size(2)});
    auto output = at::lstm(data, batch_sizes, {h0, c0}, weights, /*has_biases=*/true, layers,
                           /*dropout=*/0.0, /*train=*/false, bidirectional);
    return std::get<0>(at::_pad_packed_sequence(std::get<0>(output), batch_sizes,
                                                /*batch_first=*/true, /*padding_value=*/0.0,
                                                total_length));
}

namespace {

int kernel_width(LstmKernel kernel) {
    switch (kernel) {
        case LstmKernel::baseline: return 16;
        case LstmKernel::avx2: return 32;
        case LstmKernel::avx512: return 64;
        case LstmKernel::automatic: break;
    }
    return detail::widest_lstm_width();
}

}  // namespace

bool lstm_kernel_available(LstmKernel kernel) {
    return detail::lstm_width_available(kernel_width(kernel));
}

at::Tensor run_bidirectional_lstm(const at::Tensor& input, std::span<const std::int64_t> lengths,
                                  const LstmState& initial, at::TensorList weights,
                                  LstmKernel kernel) {
    const int width = kernel_width(kernel);
    TORCH_CHECK(detail::lstm_width_available(width), "this CPU cannot run the ", width * 8,
                "-bit LSTM kernel");
    TORCH_CHECK(weights.size() == 8, "a bidirectional LSTM layer takes 8 weight tensors, got ",
                weights.size());
    TORCH_CHECK(input.dim() == 2 && input.scalar_type() == at::kFloat,
                "LSTM input must be a float32 [positions, input] tensor, got ",
                input.scalar_type(), " ", input.sizes());
    const std::int64_t positions = input.size(0), inputs = input.size(1);
    const auto rows = static_cast<std::int64_t>(lengths.size());
    const std::int64_t hidden = weights[1].size(-1);
    std::vector<std::int64_t> starts(lengths.size());
    std::int64_t total = 0;
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        TORCH_CHECK(lengths[r] >= 0, "LSTM row length ", lengths[r], " is negative");
        starts[r] = total;
        total += lengths[r];
    }
    TORCH_CHECK(total == positions, "LSTM row lengths add up to ", total, ", not to the ",
                positions, " input positions");
    for (const at::Tensor& weight : weights) {
        TORCH_CHECK(weight.scalar_type() == at::kFloat, "LSTM weights must be float32, got ",
                    weight.scalar_type());
    }
    for (int direction = 0; direction < 2; ++direction) {
        const at::TensorList own = weights.slice(4 * direction, 4);
        TORCH_CHECK(own[0].sizes() == at::IntArrayRef({4 * hidden, inputs}) &&
                        own[1].sizes() == at::IntArrayRef({4 * hidden, hidden}) &&
                        own[2].sizes() == at::IntArrayRef({4 * hidden}) &&
                        own[3].sizes() == at::IntArrayRef({4 * hidden}),
                    "LSTM weights do not fit input size ", inputs, " and hidden size ", hidden);
    }
    const auto state = [&](const at::Tensor& tensor) {
        TORCH_CHECK(tensor.dim() == 3 && tensor.size(0) == 2 && tensor.size(2) == hidden &&
                        (tensor.size(1) == 1 || tensor.size(1) == rows),
                    "LSTM initial state of shape ", tensor.sizes(), " does not fit ", rows,
                    " rows of hidden size ", hidden);
        return tensor.to(at::kFloat).expand({2, rows, hidden}).contiguous();
    };
    const at::Tensor h0 = state(initial.h0), c0 = state(initial.c0);

    // Every position belongs to one row, so both halves are written whole.
    at::Tensor output = at::empty({positions, 2 * hidden}, input.options());
    std::array<at::Tensor, 2> input_gates, hidden_weights;
    std::array<detail::LstmRecurrence, 2> jobs;
    for (int direction = 0; direction < 2; ++direction) {
        const at::TensorList own = weights.slice(4 * direction, 4);
        input_gates[direction] = at::addmm(own[2] + own[3], input, own[0].t());
        hidden_weights[direction] = own[1].t().contiguous();
        jobs[direction] = {input_gates[direction].const_data_ptr<float>(),
                           hidden_weights[direction].const_data_ptr<float>(),
                           h0[direction].const_data_ptr<float>(),
                           c0[direction].const_data_ptr<float>(),
                           starts.data(),
                           lengths.data(),
                           output.mutable_data_ptr<float>() + direction * hidden,
                           hidden,
                           2 * hidden,
                           direction == 1};
    }
    // Work items are (direction, row) pairs, direction-major.
    at::parallel_for(0, 2 * rows, 1, [&](std::int64_t begin, std::int64_t end) {
        for (int direction = 0; direction < 2; ++direction) {
            const std::int64_t first = std::max(begin - direction * rows, std::int64_t{0});
            const std::int64_t last = std::min(end - direction * rows, rows);
            if (first < last) detail::run_lstm_recurrence(jobs[direction], first, last, width);
        }
    });
    return output;
}

}  // namespace lintara
