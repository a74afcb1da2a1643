#pragma once

// The loaded morpheme segmenter: character embedding, a two-layer BiLSTM from
// learned initial states, a projection with GELU and an action classifier
// whose labels rewrite each character of a word.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lintara/morphseg.hpp"
#include "lintara/text.hpp"
#include "runtime/lstm.hpp"
#include "runtime/plan_access.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara {

// The network's weights, views on the bundle resolved once at loading.
struct MorphSegWeights {
    at::Tensor embedding;       // [S, E]
    LstmState initial;          // encoder.h_0 and encoder.c_0, [2N, 1, H]
    std::vector<at::Tensor> lstm;  // ATen's parameter order
    LinearWeights reduce_dim;   // [H, 2H]
    LinearWeights classifier;   // [T, H]
};

// What one action label appends for its character: its "+"-separated pieces
// in order, each either the character itself ("COPY") or its own text. The
// label "DELETE" has no pieces.
struct MorphSegAction {
    struct Piece {
        bool copy = false;
        std::string text;
    };
    std::vector<Piece> pieces;

    static MorphSegAction parse(const std::string& label);
    // Appends what the action writes for `character` to `out`.
    void apply(std::string_view character, std::string& out) const;
};

// The morphemes of an output string: the pieces between the markers " @@",
// empty pieces included.
std::vector<std::string> split_morphemes(std::string_view output);

struct MorphSegPlan::Impl {
    Impl(std::filesystem::path bundle_dir, bool verify_checksums);

    // The morphemes of every word, in input order.
    std::vector<std::vector<std::string>> segment_many(const std::vector<std::string>& words) const;

    // The best action id of every character of the given character-id rows,
    // laid end to end ([positions]); `lengths` holds each row's length, none
    // zero. One network run: no bound on the positions.
    at::Tensor predict_actions(std::span<const std::int64_t> ids,
                               std::span<const std::int64_t> lengths) const;

    // Decodes one word from its characters and its row of action ids.
    std::vector<std::string> decode(const Utf8Text& characters, const std::int64_t* actions) const;

    std::shared_ptr<ModelBundle> bundle;
    std::vector<std::string> source_vocabulary;
    std::vector<std::string> target_vocabulary;
    UnitIds source_ids;
    std::vector<MorphSegAction> actions;  // one per target label
    MorphSegWeights weights;
    LstmWeights lstm_weights;
    // Multiply-adds per character position of a run.
    std::int64_t work_per_position = 0;
    std::int64_t embedding_size = 0;
    std::int64_t hidden_size = 0;
    std::int64_t num_layers = 0;
    std::int64_t batch_size = 0;
};

}  // namespace lintara
