#pragma once

// The character language model: a one-direction character LSTM read from a
// model bundle that gives one vector per word of a sentence, the top layer's
// output at the space that closes the word in the sentence's character stream
// ("\n", then each word's characters followed by " "). A backward model reads
// the words in reverse order, each word's characters reversed.
//
// Plans that use contextual character features hold a forward and a backward
// model over their own tensor prefix; CharLMPlan holds one over a bundle of
// its own with the empty prefix.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/json.hpp"
#include "runtime/lstm.hpp"
#include "runtime/vocab.hpp"

namespace lintara::detail {

// How encode_many shares its sentences out over LSTM runs. Sentences are
// ordered by stream length, longest first, and taken `sentences` at a time;
// each group runs in spans of time steps holding at most `positions`
// characters, the LSTM state carried from one span to the next, so that
// memory stays bounded whatever the sentences' lengths. The results do not
// depend on these values beyond rounding.
struct CharLMBatching {
    std::int64_t sentences = 64;
    // 0: as many as keep one span's input projections near 128 MB, and at
    // most 65,536.
    std::int64_t positions = 0;
    // false: ATen's packed LSTM also for a float32 model.
    bool runtime_lstm = true;
};

class NativeCharLM {
public:
    // Reads the model's assets (JSON errors pass unchanged, with paths rooted
    // at "charlm assets") and views its tensors, each named prefix + name.
    // Refusals are CharLMModelError (the tensors' sizes, vocabulary ids and
    // dtypes are all checked here); an absent tensor is the bundle's
    // ModelBundleError.
    NativeCharLM(std::shared_ptr<ModelBundle> bundle, std::string prefix,
                 const JsonValue& assets);
    NativeCharLM(const NativeCharLM&) = delete;
    NativeCharLM& operator=(const NativeCharLM&) = delete;
    ~NativeCharLM();

    // [words, hidden size]: row i is word i's vector, in the stored dtype.
    // Invalid UTF-8 in a word raises std::invalid_argument.
    at::Tensor encode(const std::vector<std::string>& words) const;

    // encode() of every sentence, in input order.
    std::vector<at::Tensor> encode_many(const std::vector<std::vector<std::string>>& sentences) const;
    std::vector<at::Tensor> encode_many(const std::vector<std::vector<std::string>>& sentences,
                                        const CharLMBatching& batching) const;
    // The same over sentences held elsewhere, read in place.
    std::vector<at::Tensor> encode_many(std::span<const std::vector<std::string>* const> sentences,
                                        const CharLMBatching& batching) const;

    bool is_forward() const { return forward_; }
    std::int64_t hidden_size() const { return hidden_; }

private:
    // A sentence's character ids in reading order, and for each word (in the
    // sentence's order) the index of its closing space.
    struct Stream {
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> positions;
    };

    Stream stream(const std::vector<std::string>& words) const;
    std::vector<at::Tensor> run(const std::vector<Stream>& streams,
                                const CharLMBatching& batching) const;

    std::shared_ptr<ModelBundle> bundle_;
    std::string prefix_;
    std::vector<at::Tensor> lstm_;  // ATen's parameter list, per layer w_ih, w_hh, b_ih, b_hh
    UnitIds vocab_;
    at::Tensor embedding_;  // [vocabulary entries, embedding width]
    at::Tensor h_init_;     // [layers, 1, hidden]
    at::Tensor c_init_;
    std::int64_t hidden_ = 0;
    std::int64_t layers_ = 0;
    bool forward_ = true;

    std::int64_t start_id_ = 0;    // "\n"
    std::int64_t end_id_ = 0;      // " "
    std::int64_t unknown_id_ = 1;  // "<UNK>", else 1
    // The LSTM prepared for the runtime's kernel, when every tensor is float32.
    std::optional<LstmWeights> prepared_;
};

}  // namespace lintara::detail
