// Loading a seq2seq model from a "lemma" or "mwt" bundle, and encoding texts
// into its character ids.

#include <array>
#include <utility>

#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"
#include "lintara/utf8.hpp"
#include "models/seq2seq/seq2seq_impl.hpp"
#include "runtime/vocab.hpp"

namespace lintara {
namespace {

using detail::JsonValue;

// The first four units of every character and tag vocabulary, in this order; read_seq2seq_vocab
// rejects any other start, so ids 0 to 3 name these units in every bundle that loads.
constexpr std::array<std::string_view, 4> kReservedUnits{"<PAD>", "<UNK>", "<SOS>", "<EOS>"};

}  // namespace

// Reads both directions of a vocabulary from `_id2unit` (an array) and `_unit2id` (an object),
// naming failures by paths under `path`, such as "assets.vocab.char._id2unit[]". The two tables
// are read independently. Only the reserved start of id2unit is checked here; the constructor
// later checks that each unit2id id fits the embedding it indexes.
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

    // The size test comes first so that std::equal never reads past the end: a vocabulary of three
    // units fails here without being compared.
    if (vocab.id2unit.size() < kReservedUnits.size() ||
        !std::equal(kReservedUnits.begin(), kReservedUnits.end(), vocab.id2unit.begin())) {
        throw Seq2SeqModelError(where + " must begin with <PAD>, <UNK>, <SOS>, <EOS>");
    }
    return vocab;
}

// Makes two passes over the text. The first only counts code points, so that malformed UTF-8 fails
// before any id is written. The second brackets the ids with start and end markers. A character
// outside the vocabulary gets an id from id2unit.size() up, one per distinct character in order of
// first appearance, and is kept in extra_units. Example: with 40 units and "aéé" where é is
// unknown, the ids are start, id of a, 40, 40, end, and extra_units is {"é"}.
EncodedText encode_text(const Seq2SeqVocab& vocab, const std::string& text) {
    // Character by character, with interruption points along a long text;
    // a text that is not UTF-8 fails before anything is encoded.
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    std::size_t count = 0;
    // `count` grows once per iteration while next_code_point advances `pos` past one whole code
    // point, so it ends as the number of characters; the two extra slots reserved below hold the
    // markers.
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        detail::next_code_point(text, pos);
        pace.add(1);
    }
    // The constructor requires vocab_size to equal id2unit.size(), so extra ids begin right after
    // the last id the model's embedding and output cover.
    const auto known = static_cast<std::int64_t>(vocab.id2unit.size());
    EncodedText encoded;
    encoded.ids.reserve(count + 2);
    encoded.ids.push_back(kSeq2SeqStart);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        detail::next_code_point(text, pos);
        pace.add(1);
        const std::string character = text.substr(start, pos - start);
        if (const auto it = vocab.unit2id.find(character); it != vocab.unit2id.end()) {
            encoded.ids.push_back(it->second);
            continue;
        }
        auto& extra = encoded.extra_units;
        // A linear search over this text's extra characters; when the character is new, `seen -
        // begin` equals the current size, which is the index that push_back then gives it.
        const auto seen = std::find(extra.begin(), extra.end(), character);
        encoded.ids.push_back(known + static_cast<std::int64_t>(seen - extra.begin()));
        if (seen == extra.end()) extra.push_back(character);
    }
    encoded.ids.push_back(kSeq2SeqEnd);
    return encoded;
}

void expect_float32(const PlanTensors& tensors, const at::Tensor& tensor, std::string_view name) {
    if (tensor.scalar_type() != at::kFloat) {
        tensors.family().fail(std::string(tensors.family().title) + " tensors must use float32: '" +
                              std::string(name) + "'");
    }
}

void expect_weight(const PlanTensors& tensors, const at::Tensor& tensor, std::string_view name,
                   at::IntArrayRef shape) {
    expect_float32(tensors, tensor, name);
    // Sizes are compared element by element, so a tensor of the wrong rank fails as well as one of
    // the wrong extent.
    if (tensor.sizes() != shape) tensors.fail_shape(name);
}

void expect_float32_lstm(const PlanTensors& tensors, const std::vector<at::Tensor>& weights,
                         std::string_view prefix, bool bidirectional) {
    // Each layer contributes four tensors per direction, so the layer count comes from the list's
    // length: 16 bidirectional tensors give 2 layers. The names from lstm_names line up with the
    // tensors index by index.
    const auto layers = static_cast<std::int64_t>(weights.size()) / (bidirectional ? 8 : 4);
    const std::vector<std::string> names = PlanTensors::lstm_names(prefix, layers, bidirectional);
    for (std::size_t i = 0; i < weights.size(); ++i) expect_float32(tensors, weights[i], names[i]);
}

// Steps run in order: check the bundle's kind, read the vocabularies and config, validate the
// config's values, resolve and check every tensor, and only then derive the prepared encoder
// weights, the decoder's gate table and the zero encoder state.
Seq2SeqPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened =
        check_bundle_kind(kSeq2SeqFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    const JsonValue& config = opened.assets.at("config", "assets");
    const JsonValue& vocab = opened.assets.at("vocab", "assets");

    // A character vocabulary is taken from a "char" entry when there is one, and otherwise from
    // the vocab object itself.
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
    // hidden_dim must be even because each encoder direction is h/2 wide and the two together make
    // the decoder's h. vocab_size must equal the character vocabulary's length, since extra
    // character ids start at that length.
    const bool dimensions_valid =
        vocab_size == static_cast<std::int64_t>(char_vocab.id2unit.size()) && emb_dim >= 1 &&
        hidden_dim >= 1 && hidden_dim % 2 == 0 && num_layers >= 1 && max_dec_len >= 1 &&
        beam_size >= 1 && batch_size >= 1;
    if (!dimensions_valid) throw Seq2SeqModelError("invalid seq2seq dimensions in assets.config");
    if (pos && (!pos_vocab || pos_dim < 1)) {
        throw Seq2SeqModelError("the seq2seq config enables POS without a POS vocabulary");
    }
    check_config_bound(kSeq2SeqFamily, "max_dec_len", max_dec_len, kSeq2SeqMaxDecodeLength);
    check_config_bound(kSeq2SeqFamily, "beam_size", beam_size, kSeq2SeqMaxBeamSize);
    check_config_bound(kSeq2SeqFamily, "batch_size", batch_size, kSeq2SeqMaxBatchSize);
    // Character ids index the embedding's rows (and, copied, the output's
    // columns); ids from vocab_size on are the text's own extra characters.
    check_unit_ids(kSeq2SeqFamily, char_vocab.unit2id, vocab_size);

    // Resolved in a fixed order, so the first absent tensor is named; each is
    // checked against the model's sizes as it is resolved, so that what
    // loads runs.
    const PlanTensors tensors(kSeq2SeqFamily, bundle);
    const std::int64_t h = hidden_dim;
    weights.embedding = tensors.weight("embedding.weight");
    if (weights.embedding.dim() != 2) tensors.fail_shape("embedding.weight");
    // The embedding's width fixes the input size shared by the encoder, the decoder cell and the
    // POS embedding.
    const std::int64_t inputs = weights.embedding.size(1);
    expect_weight(tensors, weights.embedding, "embedding.weight", {vocab_size, inputs});
    weights.encoder = tensors.make_lstm_weights("encoder.", num_layers, /*bidirectional=*/true,
                                                inputs, "num_layers");
    expect_float32_lstm(tensors, weights.encoder, "encoder.", /*bidirectional=*/true);
    // encoder[1] is the first layer's hidden-to-hidden weight, of shape [4·(h/2), h/2]; its second
    // size gives the per-direction hidden width, which must be 100 when hidden_dim is 200.
    if (weights.encoder[1].size(1) != h / 2) tensors.fail_shape("encoder.weight_hh_l0");
    weights.cell_w_ih = tensors.weight("decoder.lstm_cell.weight_ih");
    expect_weight(tensors, weights.cell_w_ih, "decoder.lstm_cell.weight_ih", {4 * h, inputs});
    weights.cell_w_hh = tensors.weight("decoder.lstm_cell.weight_hh");
    expect_weight(tensors, weights.cell_w_hh, "decoder.lstm_cell.weight_hh", {4 * h, h});
    weights.cell_b_ih = tensors.weight("decoder.lstm_cell.bias_ih");
    expect_weight(tensors, weights.cell_b_ih, "decoder.lstm_cell.bias_ih", {4 * h});
    weights.cell_b_hh = tensors.weight("decoder.lstm_cell.bias_hh");
    expect_weight(tensors, weights.cell_b_hh, "decoder.lstm_cell.bias_hh", {4 * h});
    weights.attn_in = tensors.weight("decoder.attention_layer.linear_in.weight");
    expect_weight(tensors, weights.attn_in, "decoder.attention_layer.linear_in.weight", {h, h});
    weights.attn_out = tensors.weight("decoder.attention_layer.linear_out.weight");
    expect_weight(tensors, weights.attn_out, "decoder.attention_layer.linear_out.weight",
                  {h, 2 * h});
    weights.dec2vocab = tensors.linear("dec2vocab.");
    expect_weight(tensors, weights.dec2vocab.weight, "dec2vocab.weight", {vocab_size, h});
    expect_weight(tensors, weights.dec2vocab.bias, "dec2vocab.bias", {vocab_size});
    if (copy) {
        weights.copy_gate = tensors.linear("copy_gate.");
        expect_weight(tensors, weights.copy_gate.weight, "copy_gate.weight", {1, h});
        expect_weight(tensors, weights.copy_gate.bias, "copy_gate.bias", {1});
    }
    if (pos) {
        // A tag's vector goes before the characters', so it has their width;
        // unknown tags read the row of <UNK>.
        weights.pos_embedding = tensors.weight("pos_embedding.weight");
        const at::Tensor& tags = weights.pos_embedding;
        // Checked before expect_weight reads size(0), so the table has at least the rows up to
        // that of <UNK>.
        if (tags.dim() != 2 || tags.size(0) <= kSeq2SeqUnknown) {
            tensors.fail_shape("pos_embedding.weight");
        }
        expect_weight(tensors, tags, "pos_embedding.weight", {tags.size(0), inputs});
        // Every tag id must index a row of the tag embedding.
        check_unit_ids(kSeq2SeqFamily, pos_vocab->unit2id, tags.size(0));
    }
    if (edit) {
        weights.edit_hidden = tensors.linear("edit_clf.0.");
        weights.edit_out = tensors.linear("edit_clf.2.");
        const at::Tensor& hidden = weights.edit_hidden.weight;
        const at::Tensor& classes = weights.edit_out.weight;
        if (hidden.dim() != 2) tensors.fail_shape("edit_clf.0.weight");
        // The classifier's hidden width comes from the tensor itself; the output layer is then
        // checked against it.
        const std::int64_t width = hidden.size(0);
        expect_weight(tensors, hidden, "edit_clf.0.weight", {width, h});
        expect_weight(tensors, weights.edit_hidden.bias, "edit_clf.0.bias", {width});
        // A classifier of at least one class, so that every word has one.
        if (classes.dim() != 2 || classes.size(0) < 1) tensors.fail_shape("edit_clf.2.weight");
        expect_weight(tensors, classes, "edit_clf.2.weight", {classes.size(0), width});
        expect_weight(tensors, weights.edit_out.bias, "edit_clf.2.bias", {classes.size(0)});
    }

    // Built only after every encoder tensor passed its checks.
    weights.encoder_prepared = LstmWeights(weights.encoder, num_layers, /*bidirectional=*/true);
    // Adds the bias sum [4h] to embedding [V, inputs] times W_ihᵀ [inputs, 4h], giving one row of
    // input gates per character id. A decoder step can then read a row instead of multiplying its
    // input.
    weights.decoder_input_gates = at::addmm(weights.cell_b_ih + weights.cell_b_hh,
                                            weights.embedding, weights.cell_w_ih.t());
    // A zero start state for each layer and direction, each h/2 wide to match the encoder's
    // weights.
    encoder_initial_state = zero_lstm_state(num_layers, /*bidirectional=*/true, h / 2);
}

// Builds the Impl inside load_with_family_errors, so that loading failures surface with the
// seq2seq family's errors.
Seq2SeqPlan::Seq2SeqPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kSeq2SeqFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}

// Defaulted here rather than in the header, because moving and destroying the owned Impl needs its
// complete type.
Seq2SeqPlan::Seq2SeqPlan(Seq2SeqPlan&& other) noexcept = default;
Seq2SeqPlan& Seq2SeqPlan::operator=(Seq2SeqPlan&& other) noexcept = default;
Seq2SeqPlan::~Seq2SeqPlan() = default;

const ModelBundle& Seq2SeqPlan::bundle() const { return *impl_->bundle; }
bool Seq2SeqPlan::uses_pos() const { return impl_->pos; }
std::int64_t Seq2SeqPlan::configured_beam_size() const { return impl_->beam_size; }

// Each public call forwards to the Impl unchanged; the decoding itself runs in Impl::predict and
// Impl::predict_many.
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
