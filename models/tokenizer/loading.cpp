// Loading a "tokenize" bundle: configuration, lexicon, vocabulary and weights.

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "lintara/json.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/vocab.hpp"
#include "runtime/tensors.hpp"
#include "models/tokenizer/tokenizer_impl.hpp"

namespace lintara {
namespace {

using detail::JsonValue;

const std::unordered_set<std::string>& known_features() {
    static const std::unordered_set<std::string> names{
        "space_before",  "capitalized", "numeric",      "end_of_para", "start_of_para",
        "labeled_field", "phone_id",    "date_pattern", "currency"};
    return names;
}

constexpr std::array<std::string_view, 26> kRequiredTensors{
    "embeddings.weight",
    "rnn.weight_ih_l0",
    "rnn.weight_hh_l0",
    "rnn.bias_ih_l0",
    "rnn.bias_hh_l0",
    "rnn.weight_ih_l0_reverse",
    "rnn.weight_hh_l0_reverse",
    "rnn.bias_ih_l0_reverse",
    "rnn.bias_hh_l0_reverse",
    "tok_clf.weight",
    "tok_clf.bias",
    "sent_clf.weight",
    "sent_clf.bias",
    "mwt_clf.weight",
    "mwt_clf.bias",
    "rnn2.weight_ih_l0",
    "rnn2.weight_hh_l0",
    "rnn2.bias_ih_l0",
    "rnn2.bias_hh_l0",
    "rnn2.weight_ih_l0_reverse",
    "rnn2.weight_hh_l0_reverse",
    "rnn2.bias_ih_l0_reverse",
    "rnn2.bias_hh_l0_reverse",
    "tok_clf2.weight",
    "sent_clf2.weight",
    "mwt_clf2.weight",
};

bool present(const JsonValue& config, std::string_view key) {
    const JsonValue* value = config.find(key);
    return value != nullptr && !value->is_null();
}

}  // namespace

TokenizerPlan::Impl::Impl(const std::filesystem::path& bundle_dir, bool verify_checksums) {
    OpenedBundle opened = check_bundle_kind(kTokenizerFamily, bundle_dir, verify_checksums);
    bundle = std::move(opened.bundle);
    const JsonValue& assets = opened.assets;
    const JsonValue& config = assets.at("config", "assets");
    const JsonValue& vocab = assets.at("vocab", "assets");

    std::vector<const std::string*> lexicon;  // entries of two units or more
    const auto required = [&](std::string_view key) -> const JsonValue& {
        return required_config_value(config, key);
    };
    required("emb_dim").as_integer();
    hidden_dim = required("hidden_dim").as_integer();
    feat_dim = required("feat_dim").as_integer();
    rnn_layers = required("rnn_layers").as_integer();
    hierarchical = required("hierarchical").as_bool();
    use_mwt = required("use_mwt").as_bool();
    hier_invtemp = required("hier_invtemp").as_number();
    skip_newline = required("skip_newline").as_bool();
    shorthand = required("shorthand").as_string();
    lang = required("lang").as_string();

    if (const JsonValue* value = config.find("batch_size")) {
        batch_size = value->as_integer("assets.config.batch_size");
        if (batch_size < 1) throw TokenizerModelError("tokenizer batch size must be positive");
        check_config_bound(kTokenizerFamily, "batch_size", batch_size, kTokenizerMaxBatchSize);
    }
    if (present(config, "charlm_forward_file")) {
        throw TokenizerModelError("character-LM tokenizers are not supported by this profile");
    }
    if (present(config, "conv_res")) {
        throw TokenizerModelError("convolutional residual tokenizers are not supported");
    }
    if (rnn_layers != 1 || !hierarchical) {
        throw TokenizerModelError("this tokenizer profile requires a one-layer hierarchical model");
    }

    if (const JsonValue* value = config.find("use_dictionary")) use_dictionary = value->as_bool();
    if (use_dictionary) {
        num_dict_feat = required("num_dict_feat").as_integer();
        if (num_dict_feat < 1) {
            throw TokenizerModelError("dictionary tokenizer feature window must be positive");
        }
        // The entries are checked here; their sets are made once the
        // window is known to fit the network (below).
        for (const JsonValue& entry : assets.at("lexicon", "assets").as_array("assets.lexicon")) {
            const std::string& word = entry.as_string("assets.lexicon[]");
            if (detail::decode_units(word).size() >= 2) lexicon.push_back(&word);
        }
    }

    for (const JsonValue& entry : config.at("feat_funcs", "assets.config")
                                      .as_array("assets.config.feat_funcs")) {
        feat_funcs.push_back(entry.as_string("assets.config.feat_funcs[]"));
    }
    for (const std::string& name : feat_funcs) {
        if (!known_features().contains(name)) {
            throw TokenizerModelError("unsupported tokenizer feature: " + name);
        }
    }

    unit2id = read_unit2id(vocab, "assets.vocab", UnitIdPath::map);
    const auto pad = unit2id.find("<PAD>");
    const auto unk = unit2id.find("<UNK>");
    if (pad == unit2id.end() || unk == unit2id.end()) {
        throw TokenizerModelError("tokenizer vocabulary lacks <PAD> or <UNK>");
    }
    pad_id = pad->second;
    unk_id = unk->second;

    const PlanTensors tensors(kTokenizerFamily, bundle);
    for (std::string_view name : kRequiredTensors) {
        if (!use_mwt && name.starts_with("mwt_")) continue;
        if (tensors.find(name) == nullptr) {
            throw TokenizerModelError("tokenizer bundle lacks required tensor: '" +
                                      std::string(name) + "'");
        }
    }
    // Shapes are checked here, before anything runs: the network's operators
    // do not refuse every misfit (a classifier without rows would leave no
    // class to choose). The embedding holds a row for every vocabulary id;
    // the first LSTM reads the embedding and the feat_dim feature columns of
    // a unit; both LSTMs are hidden_dim wide, the width of their zero state;
    // each head scores one class over the 2 x hidden_dim outputs.
    weights.embeddings = tensors.weight("embeddings.weight");
    if (weights.embeddings.dim() != 2) tensors.fail_shape("embeddings.weight");
    check_unit_ids(kTokenizerFamily, unit2id, weights.embeddings.size(0));
    const std::int64_t embedding_width = weights.embeddings.size(1);
    if (feat_dim < 0 || feat_dim > std::numeric_limits<std::int64_t>::max() - embedding_width) {
        tensors.fail_shape("rnn.weight_ih_l0");
    }
    weights.rnn = tensors.make_lstm_weights("rnn.", 1, /*bidirectional=*/true,
                                            embedding_width + feat_dim);
    if (weights.rnn[1].size(1) != hidden_dim) tensors.fail_shape("rnn.weight_hh_l0");
    weights.rnn2 = tensors.make_lstm_weights("rnn2.", 1, /*bidirectional=*/true, 2 * hidden_dim);
    if (weights.rnn2[1].size(1) != hidden_dim) tensors.fail_shape("rnn2.weight_hh_l0");
    for (std::string_view head : {"tok_clf", "sent_clf", "mwt_clf"}) {
        if (!use_mwt && head == "mwt_clf") continue;
        const std::string name(head);
        tensors.validate_shape(name + ".weight", {1, 2 * hidden_dim});
        tensors.validate_shape(name + ".bias", {1});
        tensors.validate_shape(name + "2.weight", {1, 2 * hidden_dim});
    }
    // The columns that feat_funcs and the dictionary make are the feat_dim
    // feature columns the first LSTM reads, no more and no fewer. The
    // dictionary's 2 x num_dict_feat are among them, bounded first so that
    // their count cannot overflow.
    if (use_dictionary) {
        check_config_bound(kTokenizerFamily, "num_dict_feat", num_dict_feat, feat_dim / 2);
    }
    if (detail::feature_columns(*this) != feat_dim) {
        throw TokenizerModelError("tokenizer config value does not match feat_dim: feat_funcs");
    }
    if (use_dictionary) add_lexicon(lexicon);

    weights.rnn_prepared = LstmWeights(weights.rnn, 1, /*bidirectional=*/true);
    weights.rnn2_prepared = LstmWeights(weights.rnn2, 1, /*bidirectional=*/true);
    weights.tok_clf = tensors.linear("tok_clf.");
    weights.sent_clf = tensors.linear("sent_clf.");
    weights.tok_clf2 = tensors.linear("tok_clf2.", /*with_bias=*/false);
    weights.sent_clf2 = tensors.linear("sent_clf2.", /*with_bias=*/false);
    if (use_mwt) {
        weights.mwt_clf = tensors.linear("mwt_clf.");
        weights.mwt_clf2 = tensors.linear("mwt_clf2.", /*with_bias=*/false);
    }
    initial_state = zero_lstm_state(1, /*bidirectional=*/true, hidden_dim);
}

void TokenizerPlan::Impl::add_lexicon(const std::vector<const std::string*>& entries) {
    // The dictionary features look at most num_dict_feat units beside a unit:
    // they ask for words of at most num_dict_feat + 1 units, and for
    // prefixes and suffixes of at most num_dict_feat units. Only those are
    // kept, so that a long entry costs no more than a short one.
    const auto window = static_cast<std::size_t>(num_dict_feat);
    for (const std::string* entry : entries) {
        const std::string& word = *entry;
        const std::vector<detail::TextUnit> units = detail::decode_units(word);
        if (units.size() <= window + 1) lexicon_words.insert(word);
        const std::size_t parts = std::min(units.size() - 1, window);
        std::size_t prefix = 0;
        for (std::size_t i = 0; i < parts; ++i) {
            prefix += units[i].bytes.size();
            lexicon_prefixes.insert(word.substr(0, prefix));
        }
        std::size_t suffix = 0;
        for (std::size_t i = 0; i < parts; ++i) {
            suffix += units[units.size() - 1 - i].bytes.size();
            lexicon_suffixes.insert(word.substr(word.size() - suffix));
        }
    }
}

TokenizerPlan::TokenizerPlan(std::filesystem::path bundle_dir, bool verify_checksums) {
    try {
        impl_ = std::make_unique<Impl>(bundle_dir, verify_checksums);
    } catch (const detail::JsonError& error) {
        throw TokenizerModelError(error.what());
    }
}

TokenizerPlan::TokenizerPlan(TokenizerPlan&& other) noexcept = default;
TokenizerPlan& TokenizerPlan::operator=(TokenizerPlan&& other) noexcept = default;
TokenizerPlan::~TokenizerPlan() = default;

const ModelBundle& TokenizerPlan::bundle() const { return *impl_->bundle; }

}  // namespace lintara
