#pragma once

#include <stdexcept>

#include "lintara/loading_context.hpp"

namespace lintara {

// Each carries a LoadingContext, which names the processor and its bundle
// when the error leaves a processor's loading.

// Failure of the WordPiece subword tokenizer.
class WordPieceError : public std::runtime_error, public LoadingContext {
public:
    using std::runtime_error::runtime_error;
};

// Failure of the byte-level BPE or XLM-RoBERTa unigram subword tokenizers.
class SubwordError : public std::runtime_error, public LoadingContext {
public:
    using std::runtime_error::runtime_error;
};

// Failure while loading or running a transformer encoder.
class TransformerError : public std::runtime_error, public LoadingContext {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lintara
