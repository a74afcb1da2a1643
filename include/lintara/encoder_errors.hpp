#pragma once

#include <stdexcept>

namespace lintara {

// Failure of the WordPiece subword tokenizer.
class WordPieceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Failure of the byte-level BPE or XLM-RoBERTa unigram subword tokenizers.
class SubwordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Failure while loading or running a transformer encoder.
class TransformerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lintara
