#pragma once

// The loaded language identifier.

#include <ATen/core/Tensor.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lintara/langid.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/lstm.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// The tensors identification reads, resolved once at loading.
struct LangIDWeights {
    at::Tensor char_embeds;        // [V, E]
    LinearWeights hidden_to_tag;   // [T, 2H], [T]
    std::vector<at::Tensor> lstm;  // ATen's parameter list, bidirectional, num_layers
};

// Texts laid end to end for one run: the character ids of every text, one
// after another, and each text's length in characters.
struct LangIDBatch {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> lengths;
};

struct LangIDPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    std::vector<std::string> identify_many(const std::vector<std::string>& texts,
                                           const std::vector<std::string>& language_subset) const;

    // One vocabulary id per character (code point) of a non-empty UTF-8 text.
    std::vector<std::int64_t> character_ids(std::string_view text) const;
    // 0 for every allowed tag, -inf for the others; all zeros for an empty subset.
    at::Tensor language_mask(const std::vector<std::string>& language_subset) const;
    // Each text's summed tag scores [texts, T] (the mask not applied), the
    // texts run together, longest first, at most run_positions characters
    // per runtime LSTM call and kept_bytes of layer outputs kept between
    // layers (see run_texts).
    at::Tensor tag_totals(const LangIDBatch& batch) const {
        return tag_totals(batch, max_positions, kKeptBytes);
    }
    at::Tensor tag_totals(const LangIDBatch& batch, std::int64_t run_positions,
                          std::int64_t kept_bytes) const;
    // The summed scores through ATen's LSTM, one batch per distinct length;
    // used where the runtime LSTM cannot take the weights.
    at::Tensor tag_totals_aten(const LangIDBatch& batch) const;

    std::shared_ptr<ModelBundle> bundle;
    UnitIds char_to_idx;
    std::vector<std::string> tags;
    LangIDWeights weights;
    at::Tensor all_languages_mask;
    std::int64_t unk_id = 0;
    std::int64_t pad_id = 0;
    std::int64_t num_layers = 0;
    std::int64_t embedding_dim = 0;
    std::int64_t hidden_dim = 0;

    // The LSTM prepared for run_lstm: all layers in both directions, and each
    // layer's directions alone (layer-major, forward first) for texts run in
    // pieces. Empty when the weights are not float32 or not of
    // the shapes run_lstm takes; identification then runs ATen's LSTM, which
    // reports such weights itself.
    std::optional<LstmWeights> runtime_lstm;
    std::vector<LstmWeights> direction_lstms;
    // The first layer's input projections of every character, with
    // runtime_lstm unless larger than kInputTableBytes; and each direction's
    // alone, for direction_lstms' first layer.
    std::optional<LstmInputTable> input_table;
    std::vector<LstmInputTable> direction_tables;
    static constexpr std::int64_t kInputTableBytes = std::int64_t{64} << 20;

    // The characters of one runtime LSTM call: as many as keep the call's
    // working memory (per character the embedding, the input projections of
    // both directions and the outputs of a layer) near kRunBytes, which is
    // small enough that the allocator reuses a call's buffers for the next
    // rather than mapping (and faulting in) fresh pages each time.
    std::int64_t max_positions = 0;
    static constexpr std::int64_t kRunBytes = std::int64_t{16} << 20;
    // Texts longer than max_positions / kTextsPerCall run in pieces, several
    // together, rather than few to a call.
    static constexpr std::int64_t kTextsPerCall = 8;
    // The layer outputs kept between the layers of texts run in pieces.
    static constexpr std::int64_t kKeptBytes = std::int64_t{256} << 20;

private:
    // Appends the text's character ids to `ids`; returns how many.
    std::int64_t append_character_ids(std::string_view text, std::vector<std::int64_t>& ids) const;
    // Where run_texts keeps layer outputs, the layers taking turns; grown as
    // needed and reused from one call to the next.
    using KeptStores = std::array<at::Tensor, 2>;
    // The sums over each text's positions of the last layer's outputs
    // [texts, 2H] for the listed texts of the batch (`offsets`: where each
    // text's ids begin).
    at::Tensor run_texts(const LangIDBatch& batch, std::span<const std::int64_t> offsets,
                         std::span<const std::int64_t> texts, std::int64_t run_positions,
                         std::int64_t kept_bytes, KeptStores& kept_stores) const;
};

}  // namespace lintara
