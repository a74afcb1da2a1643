#pragma once

// A pretrained transformer compiled ahead of time into an AOTInductor model
// package, run over words: the words become subword ids between the
// tokenizer's special tokens, the package runs once or, for sequences longer
// than the model accepts, over overlapping windows, and each word keeps the
// output row of its last subword.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lintara/byte_bpe.hpp"
#include "lintara/encoder_errors.hpp"
#include "lintara/subword.hpp"
#include "lintara/wordpiece.hpp"
#include "lintara/xlm_roberta.hpp"

namespace at {
class Tensor;
}

namespace lintara {

// The subword tokenizer a transformer encoder holds.
using SubwordTokenizer = std::variant<WordPieceTokenizer, ByteBPETokenizer, XLMRobertaTokenizer>;

// Every failure of loading or running the package is a TransformerError; the
// tokenizers' own failures keep their classes (WordPieceError, SubwordError).
// All operations are const and may run from several threads at once. The
// encoder opens no inference-mode guard and never changes ATen's thread pool:
// intra_op_threads is 0 (use the process's setting) or must equal
// at::get_num_threads().
class TransformerEncoder {
public:
    // WordPiece tokenizer (see WordPieceTokenizer).
    TransformerEncoder(std::filesystem::path model_path, std::vector<std::string> vocabulary, bool lowercase,
                       bool strip_accents, std::size_t intra_op_threads, std::size_t model_max_length,
                       std::string unknown_token, std::string cls_token, std::string sep_token,
                       std::string continuing_subword_prefix, std::size_t max_input_characters_per_word);
    // Byte-level BPE tokenizer (see ByteBPETokenizer).
    TransformerEncoder(std::filesystem::path model_path, std::vector<std::string> vocabulary,
                       std::vector<std::pair<std::string, std::string>> merges, bool add_prefix_space,
                       std::size_t intra_op_threads, std::size_t model_max_length, std::string unknown_token,
                       std::string cls_token, std::string sep_token);
    // XLM-RoBERTa unigram tokenizer (see XLMRobertaTokenizer).
    TransformerEncoder(std::filesystem::path model_path, std::vector<std::string> vocabulary,
                       std::vector<float> scores, std::vector<std::uint8_t> precompiled_charsmap,
                       std::int64_t unknown_id, std::size_t intra_op_threads, std::size_t model_max_length,
                       std::string cls_token, std::string sep_token);
    TransformerEncoder(TransformerEncoder&& other) noexcept;
    TransformerEncoder& operator=(TransformerEncoder&& other) noexcept;
    TransformerEncoder(const TransformerEncoder&) = delete;
    TransformerEncoder& operator=(const TransformerEncoder&) = delete;
    ~TransformerEncoder();

    // The held tokenizer's encoding of the words.
    WordPieceEncoding tokenize(const std::vector<std::string>& words, bool add_special_tokens) const;

    // float32 [words, hidden]: the output row of each word's last subword,
    // with the rows of the first and last special token before and after
    // them when keep_endpoints is set. The package always runs, even for no
    // words. A word the tokenizer gives no subword fails the whole call.
    at::Tensor encode_words_tensor(const std::vector<std::string>& words, bool keep_endpoints) const;
    std::vector<std::vector<float>> encode(const std::vector<std::string>& words, bool keep_endpoints) const;

    // float32 [ids, hidden] from one run over the ids as given. An empty mask
    // stands for all ones; a non-empty one must have one entry per id. No ids
    // give [0, 0] (an empty list) without running the package.
    at::Tensor encode_ids_tensor(const std::vector<std::int64_t>& input_ids,
                                 const std::vector<std::int64_t>& attention_mask) const;
    std::vector<std::vector<float>> encode_ids(const std::vector<std::int64_t>& input_ids,
                                               const std::vector<std::int64_t>& attention_mask) const;

    // The package path as given at construction.
    const std::filesystem::path& model_path() const;
    // The libtorch release whose package loader runs the packages.
    static std::string runtime_version();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lintara
