// The sentiment classifier: loading a "sentiment" bundle, and classification
// of token lists by a convolutional network over word, extra-word,
// character-LM and transformer features with an optional BiLSTM.
//
// Sentences are sorted longest first and cut into batches by a token budget;
// every sentence of a batch is padded to one length, and the padding takes
// part in the result (row 0 of the embedding, zero encoder rows, the BiLSTM
// and the convolutions run over it), so a batch runs exactly as described.
// Rows are independent at a fixed length: a batch runs in chunks of rows that
// keep the padded positions of one run bounded.
//
// A convolution over a row's positions is one matrix product per kernel row:
// the product of every position's features with kernel row k is added to the
// output k positions earlier, over all rows laid end to end at once (outputs
// that would cross into the next row lie past the row's last window and are
// never read). Max pooling takes the maximum over positions first and adds
// the bias and the ReLU after it, which is the same maximum.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <ranges>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/classifiers/sentiment_impl.hpp"
#include "runtime/batching.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/row_blocks.hpp"
#include "runtime/threads.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"

namespace lintara {
namespace {

using detail::JsonValue;

[[noreturn]] void fail(const std::string& message) { kSentimentFamily.fail(message); }

constexpr std::size_t kDocumentBatchSize = 5000;

bool is_none_method(std::string_view method) { return method == "NONE"; }

template <class Values>
at::Tensor buffer_view(Values& values, at::IntArrayRef shape, at::ScalarType type) {
    return at::from_blob(values.data(), shape, type);
}

}  // namespace

SentimentPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    load_with_family_errors(kSentimentFamily, [&] {
        OpenedBundle opened =
            check_bundle_kind(kSentimentFamily, std::move(bundle_dir), verify_checksums);
        bundle = std::move(opened.bundle);
        const JsonValue& assets = opened.assets;
        const JsonValue& config = assets.at("config", "assets");
        read_config(config);
        read_vocabularies(assets);

        const PlanTensors tensors(kSentimentFamily, bundle);
        // Each character LM is built, and its assets object read, only when
        // the configuration asks for it.
        if (has_charlm_forward || has_charlm_backward) {
            detail::attach_charlm_pair(
                encoders, bundle, assets,
                {.forward_prefix = "forward_charlm.",
                 .backward_prefix = "backward_charlm.",
                 .forward_message = "sentiment forward charLM has the wrong direction",
                 .backward_message = "sentiment backward charLM has the wrong direction",
                 .forward = has_charlm_forward,
                 .backward = has_charlm_backward,
                 .check_each_slot = true},
                kSentimentFamily);
        }
        if (use_transformer) detail::attach_transformer(encoders, bundle, assets);
        validate_tensors(tensors, config);
    });
}

void SentimentPlan::Impl::read_config(const JsonValue& config) {
    const std::string model_type = required_config_string(config, "model_type");
    if (model_type != "CNN" || config_bool(config, "use_elmo") || config_bool(config, "use_peft")) {
        fail("unsupported sentiment architecture; the native profile requires Tovaro's CNN "
             "classifier without ELMo or PEFT");
    }
    if (const JsonValue* norm = config.find("extra_wordvec_max_norm"); norm && !norm->is_null()) {
        fail("sentiment extra-embedding max-norm constraints are not supported by the native "
             "profile");
    }
    extra_wordvec_method = required_config_string(config, "extra_wordvec_method");
    if (extra_wordvec_method != "NONE" && extra_wordvec_method != "SUM" &&
        extra_wordvec_method != "CONCAT") {
        fail("unsupported sentiment extra word-vector method: '" + extra_wordvec_method + "'");
    }
    bilstm = config_bool(config, "bilstm");
    bilstm_hidden_dim = config_int(config, "bilstm_hidden_dim");
    maxpool_width = config_int(config, "maxpool_width");
    num_classes = config_int(config, "num_classes");
    charlm_projection = config_int(config, "charlm_projection");
    has_charlm_forward = config_bool(config, "has_charlm_forward");
    has_charlm_backward = config_bool(config, "has_charlm_backward");
    use_transformer = detail::transformer_requested(config);
    if (maxpool_width < 1 || num_classes < 1 || (bilstm && bilstm_hidden_dim < 1)) {
        fail("sentiment dimensions and maxpool width must be positive");
    }

    const auto& sizes =
        config.at("filter_sizes", "assets.config").as_array("assets.config.filter_sizes");
    if (sizes.empty()) fail("sentiment classifier has no convolution filters");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string path = "assets.config.filter_sizes[" + std::to_string(i) + "]";
        ConvFilter filter;
        if (sizes[i].is_integer()) {
            filter.height = sizes[i].as_integer(path);
        } else {
            const auto& pair = sizes[i].as_array(path);
            if (pair.size() != 2) fail("sentiment 2D filter must have two dimensions");
            filter = {pair[0].as_integer(path + "[0]"), pair[1].as_integer(path + "[1]"), true};
        }
        filters.push_back(filter);
        min_padded_length =
            std::max(min_padded_length, filter.two_dimensional ? filter.width : filter.height);
        if (filter.height < 1 || (filter.two_dimensional && filter.width < 1)) {
            fail("sentiment convolution dimensions must be positive");
        }
        tallest_filter = std::max(tallest_filter, filter.height);
    }
}

void SentimentPlan::Impl::read_vocabularies(const JsonValue& assets) {
    for (const JsonValue& label : assets.at("labels", "assets").as_array("assets.labels")) {
        labels.push_back(label.as_string("assets.labels[]"));
    }
    if (static_cast<std::int64_t>(labels.size()) != num_classes) {
        fail("sentiment labels disagree with num_classes");
    }

    const JsonValue& vocab = assets.at("pretrain_vocab", "assets");
    pretrain_vocab = read_unit2id(vocab, "assets.pretrain_vocab");
    lowercase_vocab = read_vocab_lower(vocab, "assets.pretrain_vocab");
    const auto pad = pretrain_vocab.find(std::string_view("<PAD>"));
    const auto unk = pretrain_vocab.find(std::string_view("<UNK>"));
    if (pad == pretrain_vocab.end() || pad->second != 0 || unk == pretrain_vocab.end() ||
        unk->second != 1) {
        fail("sentiment pretrain vocabulary has invalid PAD/UNK ids");
    }

    // Rows of the extra embedding are distinct words, so the words are
    // numbered densely; a repeated word keeps its first number.
    std::size_t elements = 0;
    if (const JsonValue* extra = assets.find("extra_vocab"); extra && !extra->is_null()) {
        const auto& words = extra->as_array("assets.extra_vocab");
        elements = words.size();
        for (const JsonValue& word : words) {
            extra_vocab.try_emplace(word.as_string("assets.extra_vocab[]"),
                                    static_cast<std::int64_t>(extra_vocab.size()));
        }
    }
    if (is_none_method(extra_wordvec_method) != (elements == 0)) {
        fail("sentiment extra vocabulary disagrees with its method");
    }
    // Index 0 pads and index 1 stands for absent words: with fewer rows every
    // sentence with an absent word would index past the table.
    if (elements != 0 && extra_vocab.size() < 2) {
        fail("sentiment extra vocabulary needs at least two distinct words (padding and unknown)");
    }
}

void SentimentPlan::Impl::validate_tensors(const PlanTensors& tensors, const JsonValue& config) {
    weights.embedding = tensors.weight("embedding.weight");
    weights.unk = tensors.weight("unk");
    const at::Tensor& embedding = weights.embedding;
    if (embedding.dim() != 2 ||
        embedding.size(0) != static_cast<std::int64_t>(pretrain_vocab.size()) ||
        weights.unk.dim() != 1 || weights.unk.size(0) != embedding.size(1)) {
        fail("sentiment pretrain embedding dimensions disagree with its vocabulary");
    }
    // Ids index the embedding's rows.
    check_unit_ids(kSentimentFamily, pretrain_vocab, embedding.size(0));
    std::int64_t width = embedding.size(1);

    if (!is_none_method(extra_wordvec_method)) {
        weights.extra_embedding = tensors.weight("extra_embedding.weight");
        const at::Tensor& extra = weights.extra_embedding;
        if (extra.dim() != 2 || extra.size(0) != static_cast<std::int64_t>(extra_vocab.size())) {
            fail("sentiment extra embedding dimensions disagree with its vocabulary");
        }
        if (extra_wordvec_method == "SUM") {
            if (extra.size(1) != width) fail("summed sentiment embeddings have different widths");
        } else {
            width += extra.size(1);
        }
    }

    const auto attach_projection = [&](bool used, const detail::NativeCharLM* charlm,
                                       std::string_view slot, LinearWeights& projection) {
        if (!used) return;
        const std::int64_t hidden = charlm->hidden_size();
        if (charlm_projection <= 0) {
            width += hidden;
            return;
        }
        const std::string prefix = "charmodel_" + std::string(slot) + "_projection.";
        projection = tensors.linear(prefix);
        if (projection.weight.dim() != 2 || projection.weight.size(1) != hidden) {
            fail("sentiment " + std::string(slot) + " charLM projection has an invalid input width");
        }
        // The features are as wide as the configuration says: a projection of
        // another output width would leave the convolutions misaligned.
        if (projection.weight.size(0) != charlm_projection || projection.bias.dim() != 1 ||
            projection.bias.size(0) != charlm_projection) {
            fail("sentiment " + std::string(slot) +
                 " charLM projection has an invalid output width");
        }
        width += charlm_projection;
    };
    attach_projection(has_charlm_forward, encoders.charlm_forward.get(), "forward",
                      weights.forward_projection);
    attach_projection(has_charlm_backward, encoders.charlm_backward.get(), "backward",
                      weights.backward_projection);
    if (use_transformer) width += encoders.transformer->hidden_size();
    feature_width = width;

    if (bilstm) {
        // The 16 tensors of two layers in ATen's order, each looked up
        // (absent: the missing-tensor error) and checked to fit the others.
        weights.bilstm = tensors.make_lstm_weights("bilstm.", 2, /*bidirectional=*/true);
        // Both directions of the first layer read the features.
        if (weights.bilstm[0].size(1) != width || weights.bilstm[4].size(1) != width) {
            fail("sentiment BiLSTM input width disagrees with its embedding profile");
        }
        // The states it starts from and the convolutions' width are sized by
        // bilstm_hidden_dim.
        if (weights.bilstm[1].size(1) != bilstm_hidden_dim) tensors.fail_shape("bilstm.weight_hh_l0");
        width = 2 * bilstm_hidden_dim;
    }
    conv_width = width;

    std::int64_t features = 0;
    std::int64_t widest_output = 0;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const ConvFilter& filter = filters[i];
        const std::string prefix = "conv_layers." + std::to_string(i) + ".";
        SentimentConv conv;
        conv.weight = tensors.weight(prefix + "weight");
        conv.bias = tensors.weight(prefix + "bias");
        const at::Tensor& w = conv.weight;
        // A filter without output channels contributes nothing, and its
        // height is held by no weight.
        if (w.dim() != 4 || w.size(0) < 1 || w.size(1) != 1 || w.size(2) != filter.height) {
            fail("sentiment convolution tensor disagrees with its configured filter");
        }
        const std::int64_t channels = w.size(0);
        // One bias per output channel, added to each channel's maximum.
        if (conv.bias.sizes() != at::IntArrayRef{channels}) tensors.fail_shape(prefix + "bias");
        // Features of no width cannot be convolved (nor cut into tiles).
        if (filter.two_dimensional) {
            if (w.size(3) != filter.width || width % filter.width != 0 || width == 0) {
                fail("sentiment 2D filter does not tile its input width");
            }
            conv.tile = filter.width;
        } else {
            if (w.size(3) != width || width == 0) {
                fail("sentiment full-width convolution has the wrong input width");
            }
            conv.tile = width;
        }
        conv.tiles = width / conv.tile;
        features += conv.tiles * channels / maxpool_width;
        widest_output = std::max(widest_output, conv.tiles * channels);
        for (std::int64_t k = 0; k < filter.height; ++k) {
            conv.rows.push_back(w.select(1, 0).select(1, k).t());
        }
        work_per_position += filter.height * width * channels;
        weights.convs.push_back(std::move(conv));
    }

    const auto& shapes =
        config.at("fc_shapes", "assets.config").as_array("assets.config.fc_shapes");
    std::int64_t inputs = features;
    for (std::size_t k = 0; k <= shapes.size(); ++k) {
        LinearWeights layer = tensors.linear("fc_layers." + std::to_string(k) + ".");
        const std::int64_t outputs =
            k == shapes.size() ? num_classes : shapes[k].as_integer("assets.config.fc_shapes[]");
        if (layer.weight.dim() != 2 || layer.weight.size(0) != outputs ||
            layer.weight.size(1) != inputs || layer.bias.dim() != 1 ||
            layer.bias.size(0) != outputs) {
            fail("sentiment fully connected layer dimensions disagree with the configured "
                 "architecture");
        }
        weights.fc.push_back(std::move(layer));
        inputs = outputs;
    }
    fc_layer_count = static_cast<std::int64_t>(shapes.size()) + 1;

    // The network runs in the dtype of the pretrained embedding, which every
    // tensor it reads shares (the character LMs' and the transformer's rows
    // join it).
    std::vector<std::string> network = {"embedding.weight", "unk"};
    if (!is_none_method(extra_wordvec_method)) network.emplace_back("extra_embedding.weight");
    for (const auto& [used, slot] : {std::pair{has_charlm_forward, "forward"},
                                     std::pair{has_charlm_backward, "backward"}}) {
        if (!used || charlm_projection <= 0) continue;
        network.push_back("charmodel_" + std::string(slot) + "_projection.weight");
        network.push_back("charmodel_" + std::string(slot) + "_projection.bias");
    }
    if (bilstm) {
        for (std::string& name : PlanTensors::lstm_names("bilstm.", 2, true)) {
            network.push_back(std::move(name));
        }
    }
    for (std::size_t i = 0; i < filters.size(); ++i) {
        network.push_back("conv_layers." + std::to_string(i) + ".weight");
        network.push_back("conv_layers." + std::to_string(i) + ".bias");
    }
    for (std::size_t k = 0; k < weights.fc.size(); ++k) {
        network.push_back("fc_layers." + std::to_string(k) + ".weight");
        network.push_back("fc_layers." + std::to_string(k) + ".bias");
    }
    tensors.common_floating_dtype(network);

    // What one padded position holds at most at once: its features (looked
    // up, selected and concatenated), one filter's outputs and, through the
    // BiLSTM, a layer's input projections in both directions and outputs.
    std::int64_t floats_per_position = 3 * feature_width + widest_output;
    if (bilstm) {
        const std::int64_t h = bilstm_hidden_dim;
        work_per_position += 2 * 4 * h * (feature_width + h) + 2 * 4 * h * (2 * h + h);
        floats_per_position += 8 * h + 4 * h;
        // The runtime's LSTM for float32 weights that fit it; ATen's for
        // the others, which reports a wrong shape when it runs.
        if (embedding.scalar_type() == at::kFloat && lstm_weights_fit(weights.bilstm, 2, true) &&
            weights.bilstm[1].size(1) == bilstm_hidden_dim) {
            runtime_bilstm.emplace(weights.bilstm, 2, true);
        }
    }
    chunk_positions = std::max<std::int64_t>(
        256, kChunkBytes / (floats_per_position * static_cast<std::int64_t>(embedding.element_size())));
}

std::int64_t SentimentPlan::Impl::word_id(std::string_view token) const {
    const auto find = [&](std::string form) -> std::optional<std::int64_t> {
        const auto it =
            pretrain_vocab.find(detail::normalize_vocab_word(std::move(form), lowercase_vocab));
        if (it == pretrain_vocab.end()) return std::nullopt;
        return it->second;
    };
    if (auto id = find(std::string(token))) return *id;
    if (token.size() > 1 && token.back() == '\'') {
        if (auto id = find(std::string(token.substr(0, token.size() - 1)))) return *id;
    }
    if (auto id = find(detail::unicode_lower(token))) return *id;
    return 1;
}

std::int64_t SentimentPlan::Impl::extra_index(std::string_view token) const {
    const auto it = extra_vocab.find(token);
    return it == extra_vocab.end() ? 1 : it->second;
}

std::int64_t SentimentPlan::Impl::padded_length(
    std::span<const std::vector<std::string>* const> batch) const {
    std::int64_t length = std::max(min_padded_length, tallest_filter);
    for (const auto* sentence : batch) {
        length = std::max(length, static_cast<std::int64_t>(sentence->size()));
    }
    return length;
}

at::Tensor SentimentPlan::Impl::padded_context(
    std::span<const std::vector<std::string>* const> batch, std::int64_t length,
    const detail::NativeCharLM& charlm, const LinearWeights& projection,
    const at::TensorOptions& options) const {
    std::vector<std::int64_t> positions;
    for (std::size_t b = 0; b < batch.size(); ++b) {
        for (std::size_t i = 0; i < batch[b]->size(); ++i) {
            detail::sparse_interruption_point(positions.size() + 1, detail::kWordsPerInterruptionPoint);
            positions.push_back(static_cast<std::int64_t>(b) * length + static_cast<std::int64_t>(i));
        }
    }
    const std::vector<at::Tensor> encoded = charlm.encode_many(batch, {});
    const detail::RowsEndToEnd rows(encoded);
    const std::int64_t width = projection.weight.defined() ? projection.weight.size(0) : charlm.hidden_size();
    // Zeros at the padding, the (projected) rows at the words, block by
    // block: over a long sentence each pass takes as long as a stretch of
    // its recurrence.
    const std::int64_t padded_rows = static_cast<std::int64_t>(batch.size()) * length;
    at::Tensor padded = at::empty({padded_rows, width}, options);
    detail::for_row_blocks(padded_rows, detail::kRowOverheadWork + width,
                           [&](std::int64_t first, std::int64_t count) { padded.narrow(0, first, count).zero_(); });
    const std::int64_t work = detail::kRowOverheadWork + width +
                              (projection.weight.defined() ? projection.weight.numel() : 0);
    detail::for_row_blocks(rows.rows(), work, [&](std::int64_t first, std::int64_t count) {
        at::Tensor block = rows.rows(first, count);
        if (projection.weight.defined()) block = projection(block.to(projection.weight.scalar_type()));
        padded.index_copy_(0, detail::block_ids(positions, first, count), block.to(options.dtype()));
    });
    return padded;
}

at::Tensor SentimentPlan::Impl::padded_transformer(
    std::span<const std::vector<std::string>* const> batch, std::int64_t length,
    const at::TensorOptions& options) const {
    const detail::NativeTransformer& transformer = *encoders.transformer;
    at::Tensor padded = at::zeros(
        {static_cast<std::int64_t>(batch.size()) * length, transformer.hidden_size()}, options);
    for (std::size_t b = 0; b < batch.size(); ++b) {
        if (batch[b]->empty()) continue;
        const at::Tensor rows = transformer.encode(*batch[b], false);
        padded.narrow(0, static_cast<std::int64_t>(b) * length, rows.size(0)).copy_(rows);
    }
    return padded;
}

at::Tensor SentimentPlan::Impl::features(std::span<const std::vector<std::string>* const> batch,
                                         std::int64_t length) const {
    const auto rows = static_cast<std::int64_t>(batch.size());
    const std::int64_t positions = rows * length;
    std::vector<std::int64_t> ids(static_cast<std::size_t>(positions), 0);
    std::vector<std::uint8_t> unknown(static_cast<std::size_t>(positions), 0);
    const bool extra = !is_none_method(extra_wordvec_method);
    std::vector<std::int64_t> extra_ids(extra ? static_cast<std::size_t>(positions) : 0, 0);
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (std::int64_t b = 0; b < rows; ++b) {
        const std::vector<std::string>& sentence = *batch[static_cast<std::size_t>(b)];
        for (std::size_t i = 0; i < sentence.size(); ++i) {
            pace.add(1);
            const auto at = static_cast<std::size_t>(b * length) + i;
            ids[at] = word_id(sentence[i]);
            unknown[at] = ids[at] == 1;
            if (extra) extra_ids[at] = extra_index(sentence[i]);
        }
    }
    const at::Tensor& embedding = weights.embedding;
    const at::TensorOptions options = embedding.options();
    // The attached encoders' rows, each computed by its own model, which
    // looks for signals as it goes.
    std::vector<at::Tensor> attached;
    if (has_charlm_forward) {
        attached.push_back(padded_context(batch, length, *encoders.charlm_forward,
                                          weights.forward_projection, options));
    }
    if (has_charlm_backward) {
        attached.push_back(padded_context(batch, length, *encoders.charlm_backward,
                                          weights.backward_projection, options));
    }
    if (use_transformer) attached.push_back(padded_transformer(batch, length, options));

    // The features block by block of positions: over a long sentence the
    // lookups and the joining take as long as a stretch of its recurrence.
    const bool sum = extra && extra_wordvec_method == "SUM";
    std::int64_t width = embedding.size(1) + (extra && !sum ? weights.extra_embedding.size(1) : 0);
    for (const at::Tensor& part : attached) width += part.size(1);
    at::Tensor result = at::empty({positions, width}, options);
    std::vector<at::Tensor> blocks;
    detail::for_row_blocks(positions, detail::kRowOverheadWork + 2 * width, [&](std::int64_t first, std::int64_t count) {
        const at::Tensor block_ids = buffer_view(ids, {positions}, at::kLong).narrow(0, first, count);
        const at::Tensor flags = buffer_view(unknown, {positions, 1}, at::kBool).narrow(0, first, count);
        at::Tensor words = at::where(flags, weights.unk.view({1, -1}), at::embedding(embedding, block_ids));
        blocks.clear();
        blocks.push_back(words);
        if (extra) {
            const at::Tensor vectors = at::embedding(
                weights.extra_embedding, buffer_view(extra_ids, {positions}, at::kLong).narrow(0, first, count));
            if (sum) {
                words.add_(vectors);
            } else {
                blocks.push_back(vectors);
            }
        }
        for (const at::Tensor& part : attached) blocks.push_back(part.narrow(0, first, count));
        at::Tensor rows = result.narrow(0, first, count);
        at::cat_out(rows, blocks, 1);
    });
    return result;
}

at::Tensor SentimentPlan::Impl::convolve(const at::Tensor& x, std::int64_t rows,
                                         std::int64_t length, std::int64_t block_windows) const {
    // Each filter's products run over groups of rows (sentences of one
    // length), or over blocks of windows of one row (a long sentence), of
    // bounded work, each after the first after an interruption point: the
    // maxima of the blocks combine exactly, the products give each row the
    // same sums in blocks of any size from kMinBlockRows on, and a block of
    // one row reads only the positions its windows read. `block_windows`
    // bounds a row's blocks further.
    std::vector<at::Tensor> pooled;
    pooled.reserve(weights.convs.size());
    for (const SentimentConv& conv : weights.convs) {
        const std::int64_t height = static_cast<std::int64_t>(conv.rows.size());
        const std::int64_t channels = conv.weight.size(0);
        const std::int64_t tiles = conv.tiles;
        const std::int64_t windows = length - height + 1;
        const std::int64_t window_work = detail::kRowOverheadWork + height * conv.tile * channels * tiles;
        // The maximum over the windows [first, first + count) of each of `count_rows`
        // rows from `first_row`: [count_rows, G, C].
        const auto block_maxima = [&](std::int64_t first_row, std::int64_t count_rows, std::int64_t first,
                                      std::int64_t count) {
            // The positions the block's windows read, of every row.
            const std::int64_t span = count_rows == 1 ? count + height - 1 : length;
            const at::Tensor part = count_rows == 1 ? x.narrow(0, first_row * length + first, span)
                                                    : x.narrow(0, first_row * length, count_rows * length);
            // Tile g of position n is row n x G + g: [positions x G, tile].
            const at::Tensor tiled = part.view({count_rows * span * tiles, conv.tile});
            at::Tensor out = at::mm(tiled, conv.rows[0]);
            for (std::int64_t k = 1; k < height; ++k) {
                const std::int64_t shifted = (count_rows * span - k) * tiles;
                out.narrow(0, 0, shifted)
                    .addmm_(tiled.narrow(0, k * tiles, shifted), conv.rows[static_cast<std::size_t>(k)]);
            }
            return out.view({count_rows, span, tiles, channels}).narrow(1, 0, count).amax(1);
        };
        at::Tensor best;  // the maximum over each row's windows: [rows, G, C]
        if (rows == 1) {
            const std::int64_t step =
                std::max<std::int64_t>(1, std::min(block_windows, detail::block_rows(window_work)));
            for (std::int64_t first = 0; first < windows; first += step) {
                if (first > 0) interruption_point();
                const at::Tensor block = block_maxima(0, 1, first, std::min(step, windows - first));
                best = best.defined() ? at::maximum(best, block) : block;
            }
        } else {
            const std::int64_t group = std::max<std::int64_t>(1, detail::kRowBlockWork / (length * window_work));
            best = at::empty({rows, tiles, channels}, x.options());
            for (std::int64_t first_row = 0; first_row < rows; first_row += group) {
                if (first_row > 0) interruption_point();
                const std::int64_t count_rows = std::min(group, rows - first_row);
                best.narrow(0, first_row, count_rows).copy_(block_maxima(first_row, count_rows, 0, windows));
            }
        }
        best.add_(conv.bias.view({1, 1, channels}));
        // Channel c and tile g at c x G + g, then groups of maxpool_width.
        best = best.transpose(1, 2).reshape({rows, channels * tiles});
        const std::int64_t groups = channels * tiles / maxpool_width;
        if (maxpool_width > 1) {
            best = best.narrow(1, 0, groups * maxpool_width)
                       .view({rows, groups, maxpool_width})
                       .amax(2);
        }
        pooled.push_back(best.relu_());
    }
    return at::cat(pooled, 1);
}

at::Tensor SentimentPlan::Impl::batch_logits(std::span<const std::vector<std::string>* const> batch,
                                             std::int64_t positions_per_chunk) const {
    const auto count = static_cast<std::int64_t>(batch.size());
    if (count == 0) return at::zeros({0, num_classes}, weights.embedding.options());
    const std::int64_t length = padded_length(batch);
    const std::int64_t chunk_rows = std::max<std::int64_t>(1, positions_per_chunk / length);
    std::vector<at::Tensor> pooled;
    for (std::int64_t first = 0; first < count; first += chunk_rows) {
        interruption_point();
        const std::int64_t rows = std::min(chunk_rows, count - first);
        const auto chunk =
            batch.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(rows));
        // With the BiLSTM, at the grain of a recurrence (its threads meet at
        // every step).
        const SmallWorkGuard small(rows * length * work_per_position,
                                   bilstm ? kRecurrentWorkPerThread : kCoarseWorkPerThread);
        at::Tensor x = features(chunk, length);
        if (bilstm) {
            at::Tensor encoded;
            if (runtime_bilstm) {
                const std::vector<std::int64_t> lengths(static_cast<std::size_t>(rows), length);
                encoded = run_lstm(*runtime_bilstm, x, lengths).output;
            } else {
                const at::Tensor h0 = at::zeros({4, rows, bilstm_hidden_dim}, x.options());
                encoded = std::get<0>(at::lstm(x.view({rows, length, -1}), {h0, h0}, weights.bilstm, true,
                                               2, 0.2, false, true, true))
                              .reshape({rows * length, -1});
            }
            release_in_steps(x);
            x = std::move(encoded);
        }
        pooled.push_back(convolve(x.contiguous(), rows, length, positions_per_chunk));
        release_in_steps(x);
    }
    at::Tensor x = pooled.size() == 1 ? pooled.front() : at::cat(pooled, 0);
    for (std::size_t k = 0; k < weights.fc.size(); ++k) {
        x = weights.fc[k](x);
        if (k + 1 < weights.fc.size()) x = x.relu();
    }
    return x;
}

std::vector<std::int64_t> SentimentPlan::Impl::classify_many(
    const std::vector<std::vector<std::string>>& sentences, std::size_t batch_size) const {
    return classify_many(pointers_to(sentences), batch_size);
}

std::vector<std::int64_t> SentimentPlan::Impl::classify_many(
    std::span<const std::vector<std::string>* const> sentences, std::size_t batch_size) const {
    if (batch_size == 0) throw std::invalid_argument("sentiment batch_size must be positive");
    if (sentences.empty()) return {};
    c10::InferenceMode guard;
    const std::vector<std::size_t> order =
        longest_first_order(sentences | std::views::transform([](const auto* sentence) -> const auto& {
                                return *sentence;
                            }));
    std::vector<std::int64_t> classes(sentences.size(), 0);
    std::vector<const std::vector<std::string>*> batch;
    for (std::size_t next = 0; next < order.size();) {
        batch.clear();
        std::size_t total = sentences[order[next]]->size();
        batch.push_back(sentences[order[next++]]);
        if (total <= batch_size) {
            while (next < order.size() && total + sentences[order[next]]->size() <= batch_size) {
                total += sentences[order[next]]->size();
                batch.push_back(sentences[order[next++]]);
            }
        }
        const at::Tensor best = batch_logits(batch).argmax(1).to(at::kLong).contiguous();
        const std::int64_t* chosen = best.data_ptr<std::int64_t>();
        const std::size_t first = next - batch.size();
        for (std::size_t k = 0; k < batch.size(); ++k) classes[order[first + k]] = chosen[k];
    }
    return classes;
}

SentimentPlan::SentimentPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(std::make_unique<Impl>(std::move(bundle_dir), verify_checksums)) {}
SentimentPlan::SentimentPlan(SentimentPlan&& other) noexcept = default;
SentimentPlan& SentimentPlan::operator=(SentimentPlan&& other) noexcept = default;
SentimentPlan::~SentimentPlan() = default;

const ModelBundle& SentimentPlan::bundle() const { return *impl_->bundle; }

std::int64_t SentimentPlan::classify(const std::vector<std::string>& tokens) const {
    const std::vector<std::string>* one[] = {&tokens};
    return impl_->classify_many(one, kDocumentBatchSize).front();
}

std::vector<std::int64_t> SentimentPlan::classify_many(
    const std::vector<std::vector<std::string>>& sentences, std::size_t batch_size) const {
    return impl_->classify_many(sentences, batch_size);
}

Document SentimentPlan::process(Document document) const {
    std::vector<Document> documents;
    documents.push_back(std::move(document));
    return std::move(process_bulk(std::move(documents)).front());
}

std::vector<Document> SentimentPlan::process_bulk(std::vector<Document> documents) const {
    // Token texts (a multi-word token once, by its surface text), documents
    // in order, sentences in order within each.
    std::vector<std::vector<std::string>> sentences;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (const Document& document : documents) {
        const SentenceSequence view = document.sentences();
        for (std::uint64_t s = 0; s < view.size(); ++s) {
            const TokenSequence tokens = view.at(static_cast<std::int64_t>(s)).tokens();
            pace.add(1);
            std::vector<std::string>& texts = sentences.emplace_back();
            texts.reserve(tokens.size());
            for (std::uint64_t t = 0; t < tokens.size(); ++t) {
                pace.add(1);
                texts.push_back(tokens.at(static_cast<std::int64_t>(t)).text());
            }
        }
    }
    const std::vector<std::int64_t> classes = classify_many(sentences, kDocumentBatchSize);
    // Stored only once every sentence is classified: a failure changes nothing.
    std::size_t next = 0;
    for (Document& document : documents) {
        const SentenceSequence view = document.sentences();
        for (std::uint64_t s = 0; s < view.size(); ++s) {
            view.at(static_cast<std::int64_t>(s))
                .set_sentiment(static_cast<std::int32_t>(classes[next++]));
        }
    }
    // The documents are whole: what is left goes between interruption points.
    detail::release_in_steps(sentences);
    return documents;
}

}  // namespace lintara
