#pragma once

// The transformer encoder as models use it: built from the "transformer"
// object of a bundle's assets over a package stored in the bundle, with every
// result checked against the hidden size the assets declare.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/json.hpp"
#include "lintara/transformer.hpp"

namespace lintara::detail {

class NativeTransformer {
public:
    // Reads `transformer` (the assets' "transformer" object, named
    // "assets.transformer" in errors) and loads the package. Throws
    // TransformerError, JsonError or the tokenizer's error. A bundle opened
    // with verification serves only a package its manifest lists, so that
    // the code loaded is code whose digest was checked.
    NativeTransformer(std::shared_ptr<const ModelBundle> bundle, const JsonValue& transformer);
    NativeTransformer(const NativeTransformer&) = delete;
    NativeTransformer& operator=(const NativeTransformer&) = delete;
    ~NativeTransformer();

    std::int64_t hidden_size() const { return hidden_size_; }

    WordPieceEncoding tokenize(const std::vector<std::string>& words, bool add_special_tokens) const;
    // TransformerEncoder::encode_words_tensor / encode_ids_tensor, float32
    // [rows, hidden_size]. No rows give [0, hidden_size] whatever the package
    // returned; rows of another width fail.
    at::Tensor encode(const std::vector<std::string>& words, bool keep_endpoints) const;
    at::Tensor encode_ids(const std::vector<std::int64_t>& input_ids,
                          const std::vector<std::int64_t>& attention_mask) const;

private:
    at::Tensor checked(at::Tensor rows) const;

    std::shared_ptr<const ModelBundle> bundle_;
    std::unique_ptr<TransformerEncoder> encoder_;
    std::int64_t hidden_size_ = 0;
};

// Strict base64 (RFC 4648 alphabet, "=" padding only at the end of a group of
// four; a padded group may be followed by more groups).
std::vector<std::uint8_t> decode_base64_charsmap(std::string_view text);

}  // namespace lintara::detail
