// ConstituencyPlan: loading a "constituency" bundle.

#include <ATen/ATen.h>

#include <array>
#include <string_view>
#include <utility>

#include "models/constituency/constituency_impl.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"

namespace lintara {
namespace {

[[noreturn]] void fail(const std::string& message) { kConstituencyFamily.fail(message); }

constexpr std::string_view kArchitecture =
    "unsupported constituency architecture; the native profile requires IN_ORDER/MAX/LSTM with "
    "ReLU, one tree layer, ordinary output layers, and no parser attention or PEFT";

// The architecture keys, read one at a time in order; the first that fails
// refuses the model before the next is read.
void check_architecture(const detail::JsonValue& config) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kStrings{{
        {"transition_scheme", "IN_ORDER"},
        {"constituency_composition", "MAX"},
        {"transition_stack", "LSTM"},
        {"constituent_stack", "LSTM"},
        {"nonlinearity", "relu"},
    }};
    for (const auto& [key, required] : kStrings) {
        if (required_config_string(config, key) != required) fail(std::string(kArchitecture));
    }
    constexpr std::array<std::pair<std::string_view, std::int64_t>, 3> kIntegers{{
        {"num_tree_lstm_layers", 1},
        {"maxout_k", 0},
        {"pattn_num_layers", 0},
    }};
    for (const auto& [key, required] : kIntegers) {
        if (config_int(config, key) != required) fail(std::string(kArchitecture));
    }
    for (std::string_view key : {"use_rattn", "use_peft"}) {
        if (config_bool(config, key)) fail(std::string(kArchitecture));
    }
}

// An array of strings at assets.<key>, numbered densely from 2 in order of
// first occurrence (a repeated entry keeps its first id): the embedding
// tables hold one row per distinct entry after padding and unknown.
UnitIds read_listed_ids(const detail::JsonValue& assets, std::string_view key) {
    const std::string path = "assets." + std::string(key);
    const detail::JsonValue::Array& entries = assets.at(key, "assets").as_array(path);
    const std::string element_path = path + "[]";
    UnitIds ids;
    ids.reserve(entries.size());
    for (const detail::JsonValue& entry : entries) {
        ids.try_emplace(entry.as_string(element_path), static_cast<std::int64_t>(ids.size()) + 2);
    }
    return ids;
}

std::vector<Transition> read_transitions(const detail::JsonValue& assets, bool& has_shift,
                                         bool& has_close) {
    const detail::JsonValue::Array& entries =
        assets.at("transitions", "assets").as_array("assets.transitions");
    std::vector<Transition> table;
    table.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string context = "assets.transitions[" + std::to_string(i) + "]";
        const detail::JsonValue& entry = entries[i];
        const std::string kind = entry.at("kind", context).as_string(context + ".kind");
        Transition transition;
        if (kind == "shift") {
            has_shift = true;
        } else if (kind == "close") {
            transition.kind = TransitionKind::Close;
            has_close = true;
        } else if (kind == "open") {
            transition.kind = TransitionKind::Open;
            transition.open_index =
                entry.at("open_index", context).as_integer(context + ".open_index");
            const std::string labels_path = context + ".labels";
            const std::string label_path = labels_path + "[]";
            for (const detail::JsonValue& label :
                 entry.at("labels", context).as_array(labels_path)) {
                transition.labels.push_back(label.as_string(label_path));
            }
            if (transition.labels.empty() || transition.open_index < 0) {
                fail("constituency Open transition is incomplete");
            }
        } else {
            fail("unknown constituency transition kind: '" + kind + "'");
        }
        table.push_back(std::move(transition));
    }
    if (!has_shift || !has_close) fail("constituency transition table is incomplete");
    return table;
}

// The network runs in float32; a tensor stored in another dtype is converted
// once here.
at::Tensor as_float(const at::Tensor& tensor) {
    return tensor.scalar_type() == at::kFloat ? tensor : tensor.to(at::kFloat);
}

LinearWeights as_float(LinearWeights layer) {
    return {as_float(layer.weight), as_float(layer.bias)};
}

std::vector<at::Tensor> as_float(std::vector<at::Tensor> tensors) {
    for (at::Tensor& tensor : tensors) tensor = as_float(tensor);
    return tensors;
}

const std::array<std::string_view, 4> kLstmParts{"weight_ih_l", "weight_hh_l", "bias_ih_l",
                                                 "bias_hh_l"};

}  // namespace

ConstituencyPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened =
        check_bundle_kind(kConstituencyFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    const detail::JsonValue& assets = opened.assets;
    const detail::JsonValue& config = assets.at("config", "assets");

    check_architecture(config);
    const std::string boundaries = required_config_string(config, "sentence_boundary_vectors");
    if (boundaries == "EVERYTHING") {
        sentence_boundaries = true;
    } else if (boundaries != "NONE") {
        fail("unsupported constituency sentence boundary profile: '" + boundaries + "'");
    }

    hidden_size = config_int(config, "hidden_size");
    transition_hidden_size = config_int(config, "transition_hidden_size");
    tag_embedding_dim = config_int(config, "tag_embedding_dim");
    transition_embedding_dim = config_int(config, "transition_embedding_dim");
    delta_embedding_dim = config_int(config, "delta_embedding_dim");
    num_lstm_layers = config_int(config, "num_lstm_layers");
    num_output_layers = config_int(config, "num_output_layers");
    if (hidden_size < 1 || transition_hidden_size < 1 || tag_embedding_dim < 0 ||
        transition_embedding_dim < 1 || delta_embedding_dim < 1 || num_lstm_layers < 1 ||
        num_output_layers < 1) {
        fail("constituency model dimensions must be positive");
    }

    const std::string tag_source = assets.at("runtime_contract", "assets")
                                       .at("tag_source", "assets.runtime_contract")
                                       .as_string("assets.runtime_contract.tag_source");
    if (tag_source == "xpos") {
        uses_xpos = true;
    } else if (tag_source != "upos") {
        fail("unsupported constituency tag source: '" + tag_source + "'");
    }

    unary_limit = assets.at("unary_limit", "assets").as_integer("assets.unary_limit");
    if (unary_limit < 0) fail("constituency unary limit cannot be negative");

    for (const detail::JsonValue& label :
         assets.at("root_labels", "assets").as_array("assets.root_labels")) {
        root_labels.insert(label.as_string("assets.root_labels[]"));
    }
    if (root_labels.empty()) fail("constituency model has no root labels");

    bool has_shift = false, has_close = false;
    transitions = read_transitions(assets, has_shift, has_close);
    delta_vocab = read_listed_ids(assets, "delta_words");
    tag_vocab = read_listed_ids(assets, "tags");

    const detail::JsonValue& pretrain = assets.at("pretrain_vocab", "assets");
    pretrain_vocab = read_unit2id(pretrain, "assets.pretrain_vocab");
    lowercase_vocab = read_vocab_lower(pretrain, "assets.pretrain_vocab");
    const auto pad = pretrain_vocab.find("<PAD>");
    const auto unknown = pretrain_vocab.find("<UNK>");
    if (pad == pretrain_vocab.end() || pad->second != 0 || unknown == pretrain_vocab.end() ||
        unknown->second != 1) {
        fail("constituency pretrain vocabulary has invalid PAD/UNK ids");
    }

    // Every tensor is viewed (and its dtype checked) first.
    const PlanTensors tensors(kConstituencyFamily, bundle);

    // Character language models where their tensors are, forward first, each
    // slot's direction checked before the next is built.
    const bool has_forward = tensors.find("forward_charlm.char_emb.weight") != nullptr;
    const bool has_backward = tensors.find("backward_charlm.char_emb.weight") != nullptr;
    if (has_forward || has_backward) {
        if (assets.find("charlm") == nullptr) fail("constituency charLM tensors have no assets");
        detail::attach_charlm_pair(
            encoders, bundle, assets,
            {.forward_prefix = "forward_charlm.",
             .backward_prefix = "backward_charlm.",
             .forward_message = "constituency forward charLM has the wrong direction",
             .backward_message = "constituency backward charLM has the wrong direction",
             .forward = has_forward,
             .backward = has_backward,
             .check_each_slot = true},
            kConstituencyFamily);
    }
    use_transformer = detail::transformer_requested(config);
    if (use_transformer) detail::attach_transformer(encoders, bundle, assets);

    // The tensor checks, in the order in which the first absent tensor is
    // named: the LSTMs layer by layer, each layer's word, transition and
    // constituent parameters together.
    const at::Tensor& embedding = tensors.weight("embedding.weight");
    const at::Tensor& delta_embedding = tensors.weight("delta_embedding.weight");
    const at::Tensor* tag_embedding =
        tag_embedding_dim > 0 ? &tensors.weight("tag_embedding.weight") : nullptr;
    const LinearWeights word_to_constituent = tensors.linear("word_to_constituent.");
    const at::Tensor& transition_embedding = tensors.weight("transition_embedding.weight");
    const at::Tensor& dummy_embedding = tensors.weight("dummy_embedding.weight");
    const LinearWeights reduce_linear = tensors.linear("reduce_linear.");
    if (sentence_boundaries) {
        weights.word_start = as_float(tensors.weight("word_start_embedding"));
        weights.word_end = as_float(tensors.weight("word_end_embedding"));
        weights.transition_start = as_float(tensors.weight("transition_stack.start_embedding"));
        weights.constituent_start = as_float(tensors.weight("constituent_stack.start_embedding"));
    }
    std::string name;
    for (std::int64_t k = 0; k < num_lstm_layers; ++k) {
        for (std::string_view prefix : {"word_lstm.", "transition_stack.lstm.",
                                        "constituent_stack.lstm."}) {
            const bool bidirectional = prefix == "word_lstm.";
            for (std::string_view suffix : {"", "_reverse"}) {
                if (!bidirectional && !suffix.empty()) continue;
                for (std::string_view part : kLstmParts) {
                    name.assign(prefix).append(part).append(std::to_string(k)).append(suffix);
                    static_cast<void>(tensors.weight(name));
                }
            }
        }
    }
    for (std::int64_t k = 0; k < num_output_layers; ++k) {
        weights.output_layers.push_back(
            as_float(tensors.linear("output_layers." + std::to_string(k) + ".")));
    }

    // Row counts: the vocabularies address every row and no row past the
    // tables.
    const auto rows_of = [](const at::Tensor& tensor) {
        return tensor.dim() >= 1 ? tensor.size(0) : std::int64_t{-1};
    };
    bool rows_agree = rows_of(embedding) == static_cast<std::int64_t>(pretrain_vocab.size()) &&
                      rows_of(delta_embedding) == static_cast<std::int64_t>(delta_vocab.size()) + 2 &&
                      (tag_embedding == nullptr ||
                       rows_of(*tag_embedding) == static_cast<std::int64_t>(tag_vocab.size()) + 2) &&
                      rows_of(transition_embedding) == static_cast<std::int64_t>(transitions.size());
    for (const auto& [word, id] : pretrain_vocab) {
        rows_agree = rows_agree && id >= 0 && id < rows_of(embedding);
    }
    if (!rows_agree) fail("constituency vocabularies disagree with embedding rows");
    const auto width = [](const at::Tensor& tensor, std::int64_t dim) {
        return tensor.dim() > dim ? tensor.size(dim) : std::int64_t{-1};
    };
    if (width(dummy_embedding, 1) != hidden_size ||
        width(word_to_constituent.weight, 0) != hidden_size ||
        reduce_linear.weight.sizes() != at::IntArrayRef({hidden_size, hidden_size})) {
        fail("constituency hidden dimensions disagree");
    }

    weights.embedding = as_float(embedding);
    weights.delta_embedding = as_float(delta_embedding);
    if (tag_embedding != nullptr) weights.tag_embedding = as_float(*tag_embedding);
    weights.word_to_constituent = as_float(word_to_constituent);
    weights.transition_embedding = as_float(transition_embedding);
    weights.dummy_embedding = as_float(dummy_embedding);
    weights.reduce_linear = as_float(reduce_linear);
    weights.word_lstm = as_float(tensors.make_lstm_weights("word_lstm.", num_lstm_layers, true));
    weights.transition_lstm =
        as_float(tensors.make_lstm_weights("transition_stack.lstm.", num_lstm_layers, false));
    weights.constituent_lstm =
        as_float(tensors.make_lstm_weights("constituent_stack.lstm.", num_lstm_layers, false));
    word_lstm = prepare_lstm(weights.word_lstm, num_lstm_layers, true);
    transition_lstm = prepare_lstm(weights.transition_lstm, num_lstm_layers, false);
    constituent_lstm = prepare_lstm(weights.constituent_lstm, num_lstm_layers, false);
}

}  // namespace lintara
