// The native transformer: the "transformer" object of a bundle's assets read
// key by key, the tokenizer it describes and the encoder over the bundle's
// package.

#include "encoders/transformer/native_transformer.hpp"

#include <array>
#include <iterator>
#include <utility>

namespace lintara::detail {

namespace {

// Used both as the parent path given to `at` and as the prefix of every error location built for a
// tokenizer key.
constexpr std::string_view kTokenizerPath = "assets.transformer.tokenizer";

// Errors name the full key, so a non-boolean "lowercase" is reported at
// "assets.transformer.tokenizer.lowercase".
bool read_tokenizer_bool(const JsonValue& tokenizer, std::string_view key) {
    return tokenizer.at(key, kTokenizerPath).as_bool(std::string(kTokenizerPath) + "." + std::string(key));
}

std::string read_tokenizer_string(const JsonValue& tokenizer, std::string_view key) {
    return tokenizer.at(key, kTokenizerPath).as_string(std::string(kTokenizerPath) + "." + std::string(key));
}

// Zero and negatives are both refused after the integer read succeeds; for example, "hidden_size":
// 0 throws "assets.transformer.hidden_size must be positive".
std::int64_t read_positive_integer(const JsonValue& object, std::string_view key, std::string_view path) {
    const std::string where = std::string(path) + "." + std::string(key);
    const std::int64_t value = object.at(key, path).as_integer(where);
    if (value <= 0) throw TransformerError(where + " must be positive");
    return value;
}

// Each element must be a string, and a bad element is reported at the list's path with "[]"
// appended, e.g. "assets.transformer.tokenizer.vocabulary[]", without its index.
std::vector<std::string> read_strings(const JsonValue& list, const std::string& path) {
    const JsonValue::Array& elements = list.as_array(path);
    const std::string element_path = path + "[]";
    std::vector<std::string> out;
    out.reserve(elements.size());
    for (const JsonValue& element : elements) out.push_back(element.as_string(element_path));
    return out;
}

// A bundle-local file name: one plain path element, which the operating
// system reads as written (no NUL byte to cut it short).
bool is_bundle_local_filename(const std::string& name) {
    const std::filesystem::path path(name);
    // Counting path elements rejects names with a separator: "models/x.pt2" has two elements and
    // "/x.pt2" has a root directory. "." and ".." are single elements, so they are refused by
    // name.
    return !name.empty() && name.find('\0') == std::string::npos && !path.has_root_directory() &&
           std::distance(path.begin(), path.end()) == 1 && name != "." && name != "..";
}

// True when the manifest lists `name` among the bundle's artifacts.
bool is_listed_artifact(const ModelBundle& bundle, const std::string& name) {
    // `wanted` is used as given, since the caller has already restricted it to one path element.
    // Only the manifest side is normalised, so an entry written "./model.pt2" matches "model.pt2".
    const std::filesystem::path wanted(name);
    for (const BundleArtifact& artifact : bundle.artifacts()) {
        if (std::filesystem::path(artifact.path).lexically_normal() == wanted) return true;
    }
    return false;
}

// Each byte's value in the base64 alphabet; kNotBase64 for every byte
// outside it, the padding "=" included.
constexpr std::int8_t kNotBase64 = -1;
// Built at compile time. Leaving "=" unmapped lets the decoder tell padding apart from a bad byte
// by comparing the character itself.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(kNotBase64);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

std::int8_t base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

}  // namespace

// Every four characters give three bytes, minus one for each "=" in the last two places. For
// example, "TWE=" has values 19, 22 and 4: 19<<2|22>>4 = 77, then (22&15)<<4|4>>2 = 97, and the
// padded fourth character adds nothing, giving two bytes.
std::vector<std::uint8_t> decode_base64_charsmap(std::string_view text) {
    if (text.size() % 4 != 0) throw TransformerError("invalid base64 tokenizer charsmap length");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const char* group = text.data() + at;
        const std::int8_t v0 = base64_value(group[0]);
        const std::int8_t v1 = base64_value(group[1]);
        const std::int8_t v2 = base64_value(group[2]);
        const std::int8_t v3 = base64_value(group[3]);
        const bool pad2 = group[2] == '=';
        const bool pad3 = group[3] == '=';
        // Padding may stand alone in the fourth place, or in both the third and fourth places, but
        // never only in the third. So whenever pad2 holds, pad3 holds too, and neither v2 nor v3
        // (both kNotBase64 then) reaches the bytes pushed below.
        if (v0 == kNotBase64 || v1 == kNotBase64 || (v2 == kNotBase64 && !pad2) || (v3 == kNotBase64 && !pad3) ||
            (pad2 && !pad3)) {
            throw TransformerError("invalid base64 tokenizer charsmap");
        }
        // The values promote to int, so v0<<2 can exceed a byte; the cast keeps the low eight
        // bits. v1>>4 supplies v1's top two bits.
        bytes.push_back(static_cast<std::uint8_t>(v0 << 2 | v1 >> 4));
        if (!pad2) bytes.push_back(static_cast<std::uint8_t>((v1 & 0x0F) << 4 | v2 >> 2));
        if (!pad3) bytes.push_back(static_cast<std::uint8_t>((v2 & 0x03) << 6 | v3));
    }
    return bytes;
}

// The checks run in a fixed order: backend, artifact name, manifest listing, sizes, and then the
// tokenizer. The first problem found is the one reported.
NativeTransformer::NativeTransformer(std::shared_ptr<const ModelBundle> bundle, const JsonValue& transformer)
    : bundle_(std::move(bundle)) {
    constexpr std::string_view kPath = "assets.transformer";
    // The backend is read without a location argument, unlike the other keys read here.
    if (transformer.at("backend", kPath).as_string() != "aotinductor") {
        throw TransformerError("unsupported transformer runtime backend");
    }
    const std::string artifact = transformer.at("artifact", kPath).as_string("assets.transformer.artifact");
    if (!is_bundle_local_filename(artifact)) {
        throw TransformerError("transformer artifact must be a bundle-local filename");
    }
    // The package is native code run in this process: once the bundle's
    // digests were checked, only a package among the checked files loads.
    if (bundle_->checksums_verified() && !is_listed_artifact(*bundle_, artifact)) {
        throw TransformerError("transformer artifact is not listed in the verified bundle manifest: " + artifact);
    }
    // The artifact is known by now to be a single path element, so the package path stays directly
    // inside the bundle directory.
    const std::filesystem::path package = bundle_->path() / artifact;
    // hidden_size_ is kept because checked() compares every output width against it.
    hidden_size_ = read_positive_integer(transformer, "hidden_size", kPath);
    const auto model_max_length =
        static_cast<std::size_t>(read_positive_integer(transformer, "model_max_length", kPath));

    // The vocabulary is read before the type is dispatched, so a missing or malformed vocabulary
    // is reported even when the type is unsupported.
    const JsonValue& tokenizer = transformer.at("tokenizer", kPath);
    const std::string type = tokenizer.at("type", kTokenizerPath).as_string("assets.transformer.tokenizer.type");
    std::vector<std::string> vocabulary =
        read_strings(tokenizer.at("vocabulary", kTokenizerPath), "assets.transformer.tokenizer.vocabulary");

    // The encoder is built once every key of its type has been read: the
    // tokenizer's own checks and the package's come after the assets'.
    if (type == "WordPiece") {
        // Every WordPiece key is read, in this order, before the encoder is constructed; a missing
        // key throws before any package is loaded.
        const auto max_characters = static_cast<std::size_t>(
            read_positive_integer(tokenizer, "max_input_characters_per_word", kTokenizerPath));
        std::string prefix = read_tokenizer_string(tokenizer, "continuing_subword_prefix");
        std::string sep = read_tokenizer_string(tokenizer, "sep_token");
        std::string cls = read_tokenizer_string(tokenizer, "cls_token");
        std::string unknown = read_tokenizer_string(tokenizer, "unknown_token");
        const bool strip_accents = read_tokenizer_bool(tokenizer, "strip_accents");
        const bool lowercase = read_tokenizer_bool(tokenizer, "lowercase");
        encoder_ = std::make_unique<TransformerEncoder>(package, std::move(vocabulary), lowercase, strip_accents, 0,
                                                        model_max_length, std::move(unknown), std::move(cls),
                                                        std::move(sep), std::move(prefix), max_characters);
    } else if (type == "ByteBPE") {
        const JsonValue::Array& entries =
            tokenizer.at("merges", kTokenizerPath).as_array("assets.transformer.tokenizer.merges");
        std::vector<std::pair<std::string, std::string>> merges;
        merges.reserve(entries.size());
        // Each merge must be a two-element array of strings. The right token is read first, so
        // when both are bad, the error names the second element.
        for (const JsonValue& entry : entries) {
            const JsonValue::Array& pair = entry.as_array("assets.transformer.tokenizer.merges[]");
            if (pair.size() != 2) throw TransformerError("byte BPE merge must contain exactly two tokens");
            std::string right = pair[1].as_string("assets.transformer.tokenizer.merges[][1]");
            std::string left = pair[0].as_string("assets.transformer.tokenizer.merges[][0]");
            merges.emplace_back(std::move(left), std::move(right));
        }
        std::string sep = read_tokenizer_string(tokenizer, "sep_token");
        std::string cls = read_tokenizer_string(tokenizer, "cls_token");
        std::string unknown = read_tokenizer_string(tokenizer, "unknown_token");
        const bool add_prefix_space = read_tokenizer_bool(tokenizer, "add_prefix_space");
        encoder_ = std::make_unique<TransformerEncoder>(package, std::move(vocabulary), std::move(merges),
                                                        add_prefix_space, 0, model_max_length, std::move(unknown),
                                                        std::move(cls), std::move(sep));
    } else if (type == "XLMRobertaUnigram") {
        const JsonValue::Array& entries =
            tokenizer.at("scores", kTokenizerPath).as_array("assets.transformer.tokenizer.scores");
        // Scores may be any JSON number and are narrowed to float.
        std::vector<float> scores;
        scores.reserve(entries.size());
        for (const JsonValue& entry : entries) {
            scores.push_back(static_cast<float>(entry.as_number("assets.transformer.tokenizer.scores[]")));
        }
        std::string sep = read_tokenizer_string(tokenizer, "sep_token");
        std::string cls = read_tokenizer_string(tokenizer, "cls_token");
        const std::int64_t unknown_id =
            tokenizer.at("unknown_id", kTokenizerPath).as_integer("assets.transformer.tokenizer.unknown_id");
        // Base64 errors throw TransformerError here, before the encoder is built.
        std::vector<std::uint8_t> charsmap =
            decode_base64_charsmap(read_tokenizer_string(tokenizer, "precompiled_charsmap"));
        encoder_ = std::make_unique<TransformerEncoder>(package, std::move(vocabulary), std::move(scores),
                                                        std::move(charsmap), unknown_id, 0, model_max_length,
                                                        std::move(cls), std::move(sep));
    } else {
        // Reached only after the vocabulary has been read successfully.
        throw TransformerError("unsupported native transformer tokenizer type: " + type);
    }
}

NativeTransformer::~NativeTransformer() = default;

WordPieceEncoding NativeTransformer::tokenize(const std::vector<std::string>& words, bool add_special_tokens) const {
    return encoder_->tokenize(words, add_special_tokens);
}

// Both encode paths pass the encoder's rows through checked(), so callers always receive
// hidden_size_ columns.
at::Tensor NativeTransformer::encode(const std::vector<std::string>& words, bool keep_endpoints) const {
    return checked(encoder_->encode_words_tensor(words, keep_endpoints));
}

at::Tensor NativeTransformer::encode_ids(const std::vector<std::int64_t>& input_ids,
                                         const std::vector<std::int64_t>& attention_mask) const {
    return checked(encoder_->encode_ids_tensor(input_ids, attention_mask));
}

at::Tensor NativeTransformer::checked(at::Tensor rows) const {
    // An empty result is replaced with a {0, hidden_size_} float tensor, so the width the assets
    // declare holds even when no rows come back.
    if (rows.size(0) == 0) return at::empty({0, hidden_size_}, at::TensorOptions().dtype(at::kFloat));
    // For example, with hidden_size 768 in the assets, a 5x1024 output throws instead of being
    // returned.
    if (rows.size(1) != hidden_size_) {
        throw TransformerError("AOTInductor transformer output hidden size disagrees with assets");
    }
    return rows;
}

}  // namespace lintara::detail
