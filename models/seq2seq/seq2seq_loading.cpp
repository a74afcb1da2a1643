// Loading a seq2seq model from a "lemma" or "mwt" bundle, and encoding texts
// into its character ids.

#include <array>
#include <utility>

#include "lintara/unicode.hpp"
#include "models/seq2seq/seq2seq_impl.hpp"

namespace lintara {
namespace {

using detail::JsonValue;

constexpr std::array<std::string_view, 4> kReservedUnits{"<PAD>", "<UNK>", "<SOS>", "<EOS>"};

}  // namespace

Seq2SeqVocab read_seq2seq_vocab(const JsonValue& object, std::string_view path) {
    Seq2SeqVocab vocab;
    const std::string where(path);

    const auto& units = object.at("_id2unit", path).as_array(where + "._id2unit");
    const std::string unit_path = where + "._id2unit[]";
    vocab.id2unit.reserve(units.size());
    for (const JsonValue& unit : units) vocab.id2unit.push_back(unit.as_string(unit_path));

    const std::string ids_path = where + "._unit2id";
    const auto& ids = object.at("_unit2id", path).as_object(ids_path);
    vocab.unit2id.reserve(ids.size());
    for (const auto& [unit, id] : ids) vocab.unit2id.emplace(unit, id.as_integer(ids_path));

    if (vocab.id2unit.size() < kReservedUnits.size() ||
        !std::equal(kReservedUnits.begin(), kReservedUnits.end(), vocab.id2unit.begin())) {
        throw Seq2SeqModelError(where + " must begin with <PAD>, <UNK>, <SOS>, <EOS>");
    }
    return vocab;
}

EncodedText encode_text(const Seq2SeqVocab& vocab, const std::string& text) {
    const std::vector<std::string> characters = split_characters(text);
    const auto known = static_cast<std::int64_t>(vocab.id2unit.size());
    EncodedText encoded;
    encoded.ids.reserve(characters.size() + 2);
    encoded.ids.push_back(kSeq2SeqStart);
    for (const std::string& character : characters) {
        if (const auto it = vocab.unit2id.find(character); it != vocab.unit2id.end()) {
            encoded.ids.push_back(it->second);
            continue;
        }
        auto& extra = encoded.extra_units;
        const auto seen = std::find(extra.begin(), extra.end(), character);
        encoded.ids.push_back(known + static_cast<std::int64_t>(seen - extra.begin()));
        if (seen == extra.end()) extra.push_back(character);
    }
    encoded.ids.push_back(kSeq2SeqEnd);
    return encoded;
}

void check_decoder_weights(const Seq2SeqWeights& weights, std::int64_t vocab_size,
                           std::int64_t hidden_dim, bool copy) {
    const std::int64_t h = hidden_dim;
    const std::int64_t inputs = weights.embedding.dim() == 2 ? weights.embedding.size(1) : -1;
    const auto check = [](const at::Tensor& tensor, std::string_view name,
                          std::initializer_list<std::int64_t> shape) {
        TORCH_CHECK(tensor.scalar_type() == at::kFloat && tensor.is_contiguous() &&
                        tensor.sizes().equals(shape),
                    "seq2seq decoder weight ", name, " must be a contiguous float32 tensor of shape ",
                    at::IntArrayRef(shape), ", got ", tensor.scalar_type(), " ", tensor.sizes());
    };
    check(weights.embedding, "embedding", {vocab_size, inputs});
    check(weights.cell_w_ih, "weight_ih", {4 * h, inputs});
    check(weights.cell_w_hh, "weight_hh", {4 * h, h});
    check(weights.cell_b_ih, "bias_ih", {4 * h});
    check(weights.cell_b_hh, "bias_hh", {4 * h});
    check(weights.attn_in, "attention linear_in", {h, h});
    check(weights.attn_out, "attention linear_out", {h, 2 * h});
    check(weights.dec2vocab.weight, "dec2vocab weight", {vocab_size, h});
    check(weights.dec2vocab.bias, "dec2vocab bias", {vocab_size});
    if (copy) {
        check(weights.copy_gate.weight, "copy_gate weight", {1, h});
        check(weights.copy_gate.bias, "copy_gate bias", {1});
    }
}

Seq2SeqPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened =
        check_bundle_kind(kSeq2SeqFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    const JsonValue& config = opened.assets.at("config", "assets");
    const JsonValue& vocab = opened.assets.at("vocab", "assets");

    if (const JsonValue* chars = vocab.find("char")) {
        char_vocab = read_seq2seq_vocab(*chars, "assets.vocab.char");
    } else {
        char_vocab = read_seq2seq_vocab(vocab, "assets.vocab");
    }
    if (const JsonValue* tags = vocab.find("pos")) {
        pos_vocab = read_seq2seq_vocab(*tags, "assets.vocab.pos");
    }

    vocab_size = config_int(config, "vocab_size");
    const std::int64_t emb_dim = config_int(config, "emb_dim");
    hidden_dim = config_int(config, "hidden_dim");
    num_layers = config_int(config, "num_layers");
    max_dec_len = config_int(config, "max_dec_len");
    beam_size = config_int(config, "beam_size", 1);
    batch_size = config_int(config, "batch_size", 50);
    pos = config_bool(config, "pos");
    const std::int64_t pos_dim = config_int(config, "pos_dim");
    edit = config_bool(config, "edit");
    copy = config_bool(config, "copy");

    if (config.at("attn_type", "assets.config").as_string("assets.config.attn_type") != "soft") {
        throw Seq2SeqModelError("native seq2seq inference currently supports soft attention");
    }
    if (config_bool(config, "charlm")) {
        throw Seq2SeqModelError("contextual character-LM seq2seq bundles are unsupported");
    }
    const bool dimensions_valid =
        vocab_size == static_cast<std::int64_t>(char_vocab.id2unit.size()) && emb_dim >= 1 &&
        hidden_dim >= 1 && hidden_dim % 2 == 0 && num_layers >= 1 && max_dec_len >= 1 &&
        beam_size >= 1 && batch_size >= 1;
    if (!dimensions_valid) throw Seq2SeqModelError("invalid seq2seq dimensions in assets.config");
    if (pos && (!pos_vocab || pos_dim < 1)) {
        throw Seq2SeqModelError("the seq2seq config enables POS without a POS vocabulary");
    }

    // Resolved in a fixed order, so the first absent tensor is named.
    const PlanTensors tensors(kSeq2SeqFamily, bundle);
    weights.embedding = tensors.weight("embedding.weight");
    weights.encoder = tensors.make_lstm_weights("encoder.", num_layers, /*bidirectional=*/true);
    weights.encoder_prepared = prepare_lstm(weights.encoder, num_layers, /*bidirectional=*/true);
    weights.cell_w_ih = tensors.weight("decoder.lstm_cell.weight_ih");
    weights.cell_w_hh = tensors.weight("decoder.lstm_cell.weight_hh");
    weights.cell_b_ih = tensors.weight("decoder.lstm_cell.bias_ih");
    weights.cell_b_hh = tensors.weight("decoder.lstm_cell.bias_hh");
    weights.attn_in = tensors.weight("decoder.attention_layer.linear_in.weight");
    weights.attn_out = tensors.weight("decoder.attention_layer.linear_out.weight");
    weights.dec2vocab = tensors.linear("dec2vocab.");
    if (copy) weights.copy_gate = tensors.linear("copy_gate.");
    if (pos) weights.pos_embedding = tensors.weight("pos_embedding.weight");
    if (edit) {
        weights.edit_hidden = tensors.linear("edit_clf.0.");
        weights.edit_out = tensors.linear("edit_clf.2.");
    }

    // Shapes are left to the first prediction to report, as ATen does.
    try {
        check_decoder_weights(weights, vocab_size, hidden_dim, copy);
        weights.decoder_input_gates = at::addmm(weights.cell_b_ih + weights.cell_b_hh,
                                                weights.embedding, weights.cell_w_ih.t());
    } catch (const c10::Error&) {
    }

    encoder_initial_state = zero_lstm_state(num_layers, /*bidirectional=*/true, hidden_dim / 2,
                                            weights.embedding.scalar_type());
}

Seq2SeqPlan::Seq2SeqPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kSeq2SeqFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}

Seq2SeqPlan::Seq2SeqPlan(Seq2SeqPlan&& other) noexcept = default;
Seq2SeqPlan& Seq2SeqPlan::operator=(Seq2SeqPlan&& other) noexcept = default;
Seq2SeqPlan::~Seq2SeqPlan() = default;

const ModelBundle& Seq2SeqPlan::bundle() const { return *impl_->bundle; }
bool Seq2SeqPlan::uses_pos() const { return impl_->pos; }
std::int64_t Seq2SeqPlan::configured_beam_size() const { return impl_->beam_size; }

Seq2SeqPrediction Seq2SeqPlan::predict(const std::string& text,
                                       const std::optional<std::string>& tag,
                                       std::optional<std::int64_t> beam_size,
                                       bool forbid_unknown) const {
    return impl_->predict(text, tag, beam_size, forbid_unknown);
}

std::vector<Seq2SeqPrediction> Seq2SeqPlan::predict_many(
    const std::vector<std::string>& texts, const std::vector<std::optional<std::string>>& tags,
    std::optional<std::int64_t> beam_size, bool forbid_unknown) const {
    return impl_->predict_many(texts, tags, beam_size, forbid_unknown);
}

}  // namespace lintara
