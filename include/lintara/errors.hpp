#pragma once

#include <stdexcept>

#include "lintara/loading_context.hpp"

namespace lintara {

// Base of every failure met while opening a model bundle or loading a model
// from one. The message is the whole of the error; its LoadingContext names
// the processor and the bundle or model index when the error left a
// processor's loading or a model index lookup.
class ModelBundleError : public std::runtime_error, public LoadingContext {
public:
    using std::runtime_error::runtime_error;
};

// One error class per model family; each is a ModelBundleError and adds
// nothing to it, so callers can catch a family or every model error at once.
class TokenizerModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class Seq2SeqModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class MWTModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class POSModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class LemmaModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class DepparseModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class NERModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class SentimentModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class ConstituencyModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class CorefModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class CharLMModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class LangIDModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

class MorphSegModelError : public ModelBundleError {
public:
    using ModelBundleError::ModelBundleError;
};

}  // namespace lintara
