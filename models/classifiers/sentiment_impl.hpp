#pragma once

// The loaded sentiment classifier.

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoders/frontend/frontend.hpp"
#include "lintara/sentiment.hpp"
#include "runtime/lstm.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// One configured convolution filter: `height` word positions by the whole
// feature width (width 0), or, two-dimensional, `height` by `width` applied
// at every width-th column.
struct ConvFilter {
    std::int64_t height = 0;
    std::int64_t width = 0;
    bool two_dimensional = false;
};

// A filter's weights resolved at loading.
struct SentimentConv {
    at::Tensor weight;            // [C, 1, height, tile]
    at::Tensor bias;              // [C]
    std::vector<at::Tensor> rows;  // per kernel row k: weight[:, 0, k, :]^T, [tile, C] (a view)
    std::int64_t tile = 0;        // columns of one tile: the feature width, or the filter's width
    std::int64_t tiles = 0;       // G: tiles across the feature width
};

// The tensors classification reads, resolved once at loading.
struct SentimentWeights {
    at::Tensor embedding;        // [pretrained words, D]
    at::Tensor unk;              // [D]
    at::Tensor extra_embedding;  // [distinct extra words, E]; undefined with "NONE"
    LinearWeights forward_projection;   // [P, H], [P]; undefined without projection
    LinearWeights backward_projection;
    std::vector<at::Tensor> bilstm;  // ATen's parameter list, two bidirectional layers
    std::vector<SentimentConv> convs;
    std::vector<LinearWeights> fc;
};

struct SentimentPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    // The public classify_many.
    std::vector<std::int64_t> classify_many(const std::vector<std::vector<std::string>>& sentences,
                                            std::size_t batch_size) const;
    std::vector<std::int64_t> classify_many(std::span<const std::vector<std::string>* const> sentences,
                                            std::size_t batch_size) const;

    // Class scores [B, num_classes] of one batch, every sentence padded to
    // padded_length(batch). The batch runs in chunks of rows holding at most
    // about `chunk_positions` padded positions (one row at least); rows are
    // independent at a fixed length, so chunks change nothing but memory.
    at::Tensor batch_logits(std::span<const std::vector<std::string>* const> batch) const {
        return batch_logits(batch, chunk_positions);
    }
    at::Tensor batch_logits(std::span<const std::vector<std::string>* const> batch,
                            std::int64_t positions_per_chunk) const;

    // The padded length of a batch: the longest sentence, min_padded_length,
    // and the tallest filter, whichever is largest.
    std::int64_t padded_length(std::span<const std::vector<std::string>* const> batch) const;

    // A token's pretrained-vocabulary id (1 when unknown) and extra-vocabulary
    // index (1 when absent).
    std::int64_t word_id(std::string_view token) const;
    std::int64_t extra_index(std::string_view token) const;

    std::shared_ptr<ModelBundle> bundle;
    SentimentWeights weights;
    UnitIds pretrain_vocab;
    // Distinct extra words numbered densely in order of first occurrence;
    // indexes 0 and 1 serve as padding and unknown.
    UnitIds extra_vocab;
    std::vector<std::string> labels;
    std::vector<ConvFilter> filters;
    std::string extra_wordvec_method;
    std::int64_t bilstm_hidden_dim = 0;
    std::int64_t maxpool_width = 0;
    std::int64_t num_classes = 0;
    std::int64_t charlm_projection = 0;
    // The largest full-width filter height or two-dimensional filter width.
    std::int64_t min_padded_length = 0;
    std::int64_t tallest_filter = 0;
    std::int64_t fc_layer_count = 0;
    // Features per word position before the BiLSTM, and at the convolutions.
    std::int64_t feature_width = 0;
    std::int64_t conv_width = 0;
    bool lowercase_vocab = false;
    bool bilstm = false;
    bool has_charlm_forward = false;
    bool has_charlm_backward = false;
    bool use_transformer = false;
    detail::EncoderAttachments encoders;

    // The BiLSTM prepared for the runtime LSTM; empty when its weights are not
    // float32 or do not fit one another (ATen's LSTM then runs and reports).
    std::optional<LstmWeights> runtime_bilstm;
    // Multiply-adds of one padded position through the BiLSTM and the
    // convolutions, and the positions of one chunk (see batch_logits).
    std::int64_t work_per_position = 0;
    std::int64_t chunk_positions = 0;
    static constexpr std::int64_t kChunkBytes = std::int64_t{32} << 20;

private:
    void read_config(const detail::JsonValue& config);
    void read_vocabularies(const detail::JsonValue& assets);
    void validate_tensors(const PlanTensors& tensors, const detail::JsonValue& config);
    // The features of the batch's sentences padded to `length`, [B x length, W].
    at::Tensor features(std::span<const std::vector<std::string>* const> batch,
                        std::int64_t length) const;
    // A character LM's rows for the sentences, projected when configured,
    // scattered into [sentences x L, width] (zeros at padding).
    at::Tensor padded_context(std::span<const std::vector<std::string>* const> batch,
                              std::int64_t length, const detail::NativeCharLM& charlm,
                              const LinearWeights& projection, const at::TensorOptions& options) const;
    at::Tensor padded_transformer(std::span<const std::vector<std::string>* const> batch,
                                  std::int64_t length, const at::TensorOptions& options) const;
    // Pooled features [rows, F] of the convolutions over [rows x L, conv_width];
    // one row runs in blocks of `block_windows` windows.
    at::Tensor convolve(const at::Tensor& x, std::int64_t rows, std::int64_t length,
                        std::int64_t block_windows) const;
};

}  // namespace lintara
