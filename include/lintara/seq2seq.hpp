#pragma once

// The character-level sequence-to-sequence engine behind the lemmatiser and
// the multi-word-token expander: a bidirectional LSTM encoder over the
// characters of a short text, an LSTM decoder with dot-product attention, an
// optional copy gate, an optional part-of-speech input and an optional edit
// classifier. Loaded from a "lemma" or "mwt" model bundle.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/errors.hpp"
#include "lintara/json.hpp"

namespace lintara {

namespace detail {
struct PlanAccess;
}

// Every vocabulary starts with these four units at ids 0 to 3.
inline constexpr std::int64_t kSeq2SeqPad = 0;
inline constexpr std::int64_t kSeq2SeqUnknown = 1;
inline constexpr std::int64_t kSeq2SeqStart = 2;
inline constexpr std::int64_t kSeq2SeqEnd = 3;

// One vocabulary of a seq2seq model. The two tables are read independently:
// text goes to ids through unit2id, ids go back to text through id2unit, and
// the vocabulary's size is the length of id2unit.
struct Seq2SeqVocab {
    std::vector<std::string> id2unit;
    std::unordered_map<std::string, std::int64_t> unit2id;
};

// A text as encoder input: <SOS>, one id per code point, <EOS>. Characters
// the vocabulary lacks get ids from len(id2unit) on, one per distinct
// character in order of first appearance; extra_units[k] is the character of
// id len(id2unit) + k.
struct EncodedText {
    std::vector<std::int64_t> ids;
    std::vector<std::string> extra_units;
};

// The outcome of decoding one text. edit_class is engaged exactly when the
// model has an edit classifier.
struct Seq2SeqPrediction {
    std::string text;
    std::optional<std::int64_t> edit_class;
};

// Reads "_id2unit" and "_unit2id" of a vocabulary object at `path` (such as
// "assets.vocab.char"). JSON errors name path + "._id2unit", path +
// "._id2unit[]" or path + "._unit2id"; a vocabulary that does not begin with
// the four reserved units fails with Seq2SeqModelError
// path + " must begin with <PAD>, <UNK>, <SOS>, <EOS>".
Seq2SeqVocab read_seq2seq_vocab(const detail::JsonValue& object, std::string_view path);

// Encodes a text (see EncodedText). Invalid UTF-8 fails with
// std::invalid_argument.
EncodedText encode_text(const Seq2SeqVocab& vocab, const std::string& text);

class Seq2SeqPlan {
public:
    // Opens the bundle and loads the model. Refusals are Seq2SeqModelError
    // (JSON errors included, with the reader's message); a bundle that cannot
    // be opened is a ModelBundleError.
    Seq2SeqPlan(std::filesystem::path bundle_dir, bool verify_checksums);
    Seq2SeqPlan(Seq2SeqPlan&& other) noexcept;
    Seq2SeqPlan& operator=(Seq2SeqPlan&& other) noexcept;
    Seq2SeqPlan(const Seq2SeqPlan&) = delete;
    Seq2SeqPlan& operator=(const Seq2SeqPlan&) = delete;
    ~Seq2SeqPlan();

    const ModelBundle& bundle() const;
    // Whether the model takes a part-of-speech tag in front of the characters.
    bool uses_pos() const;
    // The configured beam size (1 when the model names none).
    std::int64_t configured_beam_size() const;

    // Decodes one text. The tag is read only by models that use one, and then
    // it is required; a tag the model does not know counts as <UNK>. The beam
    // override replaces the configured beam size (1 decodes greedily). With
    // forbid_unknown the decoder never emits <UNK>.
    Seq2SeqPrediction predict(const std::string& text, const std::optional<std::string>& tag,
                              std::optional<std::int64_t> beam_size, bool forbid_unknown) const;

    // predict() of every text with its tag, results in input order. Greedy
    // decoding runs in batches of texts of similar length.
    std::vector<Seq2SeqPrediction> predict_many(const std::vector<std::string>& texts,
                                                const std::vector<std::optional<std::string>>& tags,
                                                std::optional<std::int64_t> beam_size,
                                                bool forbid_unknown) const;

    struct Impl;

private:
    friend struct detail::PlanAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
