#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

// Weights reach the models as views on read-only memory: wrap without a copy,
// run an LSTM over them, and make sure the buffer is the tensor's storage.
TEST(Toolchain, LstmOverBorrowedReadOnlyWeights) {
    constexpr int64_t input = 3, hidden = 4, steps = 5, batch = 2;
    // One layer, one direction: w_ih [4H, I], w_hh [4H, H], b_ih [4H], b_hh [4H].
    std::vector<float> buffer(4 * hidden * input + 4 * hidden * hidden + 8 * hidden);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.01f * float(i % 17) - 0.08f;
    const float* data = buffer.data();
    auto view = [&](const float* p, at::IntArrayRef shape) {
        return at::from_blob(const_cast<float*>(p), shape, [](void*) {},
                             at::TensorOptions().dtype(at::kFloat));
    };
    auto w_ih = view(data, {4 * hidden, input});
    auto w_hh = view(data + 4 * hidden * input, {4 * hidden, hidden});
    auto b_ih = view(data + 4 * hidden * (input + hidden), {4 * hidden});
    auto b_hh = view(data + 4 * hidden * (input + hidden + 1), {4 * hidden});
    EXPECT_EQ(w_ih.data_ptr<float>(), data);

    c10::InferenceMode guard;
    auto x = at::ones({steps, batch, input});
    auto h0 = at::zeros({1, batch, hidden});
    auto c0 = at::zeros({1, batch, hidden});
    std::array<at::Tensor, 4> params{w_ih, w_hh, b_ih, b_hh};
    auto [out, hn, cn] = at::lstm(x, {h0, c0}, params, /*has_biases=*/true, /*num_layers=*/1,
                                  /*dropout=*/0.0, /*train=*/false, /*bidirectional=*/false,
                                  /*batch_first=*/false);
    EXPECT_EQ(out.sizes(), (at::IntArrayRef{steps, batch, hidden}));
    EXPECT_EQ(hn.sizes(), (at::IntArrayRef{1, batch, hidden}));
    EXPECT_EQ(cn.sizes(), (at::IntArrayRef{1, batch, hidden}));
    EXPECT_TRUE(out.is_inference());
    EXPECT_TRUE(at::allclose(out[steps - 1], hn[0]));
    // The weights were read, never written.
    EXPECT_FLOAT_EQ(buffer[0], -0.08f);
}
