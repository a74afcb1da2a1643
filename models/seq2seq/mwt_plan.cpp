// Multi-word-token expansion of one token: loading, the expansion dictionary,
// the boundary classifier and the seq2seq path.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <array>
#include <utility>

#include "lintara/unicode.hpp"
#include "models/seq2seq/mwt_impl.hpp"
#include "models/seq2seq/seq2seq_impl.hpp"
#include "runtime/config.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

// The engine's text without its special symbols. Each symbol is searched
// from the start; after an erasure the search goes on where it happened.
std::string without_special_symbols(std::string text) {
    static constexpr std::array<std::string_view, 4> kSymbols{"<PAD>", "<UNK>", "<SOS>", "<EOS>"};
    for (std::string_view symbol : kSymbols) {
        std::size_t at = text.find(symbol);
        while (at != std::string::npos) {
            text.erase(at, symbol.size());
            at = text.find(symbol, at);
        }
    }
    return text;
}

std::string trim_ascii_spaces(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace

MWTPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened = check_bundle_kind(kMWTFamily, bundle_dir, verify_checksums);
    bundle = std::move(opened.bundle);
    const detail::JsonValue& assets = opened.assets;
    const detail::JsonValue& config = assets.at("config", "assets");

    dict_only = required_config_value(config, "dict_only").as_bool();
    ensemble_dict = required_config_value(config, "ensemble_dict").as_bool();
    const detail::JsonValue* exact = config.find("force_exact_pieces");
    force_exact_pieces = exact != nullptr && !exact->is_null() && exact->as_bool();
    required_config_value(config, "vocab_size").as_integer();  // required, though not used
    hidden_dim = required_config_value(config, "hidden_dim").as_integer();
    num_layers = required_config_value(config, "num_layers").as_integer();

    const auto& entries =
        assets.at("expansion_dict", "assets").as_object("assets.expansion_dict");
    dictionary.reserve(entries.size());
    for (const auto& [token, expansion] : entries) {
        dictionary.emplace(token, expansion.as_string("assets.expansion_dict"));
    }
    char_vocab =
        read_unit2id(assets.at("vocab", "assets"), "assets.vocab", UnitIdPath::map);

    if (dict_only) return;
    if (!force_exact_pieces) {
        engine = std::make_unique<Seq2SeqPlan>(std::move(bundle_dir), verify_checksums);
        return;
    }

    // Resolved in a fixed order, so the first absent tensor is named; each is
    // checked against the model's sizes as it is resolved, so that what
    // loads runs.
    const PlanTensors tensors(kMWTFamily, bundle);
    classifier.embedding = tensors.weight("embedding.weight");
    const at::Tensor& embedding = classifier.embedding;
    // Every token reads the rows of <UNK>, <SOS> and <EOS>, and its
    // characters' rows.
    if (embedding.dim() != 2 || embedding.size(0) <= kSeq2SeqEnd) {
        tensors.fail_shape("embedding.weight");
    }
    expect_float32(tensors, embedding, "embedding.weight");
    check_unit_ids(kMWTFamily, char_vocab, embedding.size(0));
    check_config_positive(kMWTFamily, "num_layers", num_layers);
    classifier.encoder = tensors.make_lstm_weights("encoder.", num_layers, /*bidirectional=*/true,
                                                   embedding.size(1), "num_layers");
    expect_float32_lstm(tensors, classifier.encoder, "encoder.", /*bidirectional=*/true);
    const std::int64_t encoded = classifier.encoder[1].size(1);
    if (encoded != hidden_dim / 2) tensors.fail_shape("encoder.weight_hh_l0");
    classifier.hidden = tensors.linear("output_layer.0.");
    classifier.output = tensors.linear("output_layer.2.");
    const at::Tensor& hidden = classifier.hidden.weight;
    if (hidden.dim() != 2) tensors.fail_shape("output_layer.0.weight");
    const std::int64_t width = hidden.size(0);
    expect_weight(tensors, hidden, "output_layer.0.weight", {width, 2 * encoded});
    expect_weight(tensors, classifier.hidden.bias, "output_layer.0.bias", {width});
    // Scores of no boundary and of a boundary, at least.
    const at::Tensor& scores = classifier.output.weight;
    if (scores.dim() != 2 || scores.size(0) < 2) tensors.fail_shape("output_layer.2.weight");
    expect_weight(tensors, scores, "output_layer.2.weight", {scores.size(0), width});
    expect_weight(tensors, classifier.output.bias, "output_layer.2.bias", {scores.size(0)});
    classifier.work_per_position =
        weight_matrix_elements(classifier.encoder) + weight_matrix_elements(std::array{hidden, scores});
    classifier.lstm = LstmWeights(classifier.encoder, num_layers, /*bidirectional=*/true);
}

bool MWTPlan::Impl::lookup(const std::string& text, std::string& result) const {
    if (const auto exact = dictionary.find(text); exact != dictionary.end()) {
        result = exact->second;
        return true;
    }
    if (detail::unicode_is_upper(text)) {
        if (const auto lower = dictionary.find(detail::unicode_lower(text));
            lower != dictionary.end()) {
            result = detail::unicode_upper(lower->second);
            return true;
        }
    }
    const std::vector<std::string> chars = split_characters(text);
    if (chars.empty() || !detail::unicode_is_upper(chars.front())) return false;
    const std::string_view rest = std::string_view(text).substr(chars.front().size());
    if (!detail::unicode_is_lower(rest)) return false;
    const auto lower = dictionary.find(detail::unicode_lower(text));
    if (lower == dictionary.end()) return false;
    const std::vector<std::string> pieces = split_characters(lower->second);
    if (pieces.empty()) {
        result = lower->second;
        return true;
    }
    result = detail::unicode_upper(pieces.front());
    result.append(lower->second, pieces.front().size());
    return true;
}

std::string MWTPlan::Impl::classify_boundaries(const std::string& text) const {
    const std::vector<std::string> chars = split_characters(text);
    const auto n = static_cast<std::int64_t>(chars.size());
    std::vector<std::int64_t> ids;
    ids.reserve(chars.size() + 2);
    ids.push_back(kSeq2SeqStart);
    for (const std::string& c : chars) {
        const auto it = char_vocab.find(c);
        ids.push_back(it == char_vocab.end() ? kSeq2SeqUnknown : it->second);
    }
    ids.push_back(kSeq2SeqEnd);

    c10::InferenceMode guard;
    // The token's run takes threads by its multiply-adds at the grain of a
    // recurrence, whose threads meet at every step: below it (any token of a
    // model of usual size) it runs on the calling thread alone.
    const SmallWorkGuard small((n + 2) * classifier.work_per_position, kRecurrentWorkPerThread);
    // The runtime's LSTM: ATen's LSTM over a padded float32 batch runs on
    // oneDNN, whose first primitive, when it cannot be made for lack of
    // memory, leaves every later oneDNN primitive of the process failing.
    const at::Tensor embedded = at::embedding(classifier.embedding, ids_view(ids));
    const std::array<std::int64_t, 1> length{n + 2};
    const at::Tensor output = run_lstm(classifier.lstm, embedded, length).output;
    const at::Tensor scores = classifier.output(at::relu(classifier.hidden(output)));
    const at::Tensor boundary = at::gt(scores.select(-1, 1), scores.select(-1, 0)).contiguous();
    const bool* starts = boundary.data_ptr<bool>();

    std::string joined;
    joined.reserve(text.size() + chars.size());
    for (std::int64_t i = 0; i < n; ++i) {
        if (starts[i + 1]) joined += ' ';
        joined += chars[static_cast<std::size_t>(i)];
    }
    return trim_ascii_spaces(joined);
}

std::string MWTPlan::Impl::predict_expansion(const std::string& text) const {
    const Seq2SeqPrediction prediction =
        engine->predict(text, std::nullopt, std::nullopt, /*forbid_unknown=*/true);
    std::string cleaned = without_special_symbols(prediction.text);
    if (cleaned.empty() || cleaned.find(' ') == std::string::npos) return text;
    return cleaned;
}

std::string MWTPlan::Impl::expand(const std::string& text) const {
    if (dict_only || ensemble_dict) {
        std::string result;
        if (lookup(text, result)) return result;
    }
    if (dict_only) return text;
    if (force_exact_pieces) return classify_boundaries(text);
    return predict_expansion(text);
}

MWTPlan::MWTPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kMWTFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}
MWTPlan::MWTPlan(MWTPlan&& other) noexcept = default;
MWTPlan& MWTPlan::operator=(MWTPlan&& other) noexcept = default;
MWTPlan::~MWTPlan() = default;

const ModelBundle& MWTPlan::bundle() const { return *impl_->bundle; }

std::string MWTPlan::expand(const std::string& text) const { return impl_->expand(text); }

}  // namespace lintara
