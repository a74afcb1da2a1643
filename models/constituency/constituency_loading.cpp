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

// Loads a constituency bundle and refuses any model the parser cannot run, failing at the first
// problem through the family's `fail`, which does not return. The constructor checks the bundle
// kind, then reads the config and assets in a fixed order: architecture keys, boundary profile,
// dimensions, tag source, unary limit, root labels, transitions and vocabularies. It then views
// every tensor, attaches any character language models and transformer, and checks tensor
// presence, row counts, dtype and the widths that chain the layers. Weights are stored only once
// every check has passed, and float32 networks also get their LSTMs prepared for the runtime
// kernels.
[[noreturn]] void fail(const std::string& message) { kConstituencyFamily.fail(message); }

// Every architecture refusal uses this one message, so the error does not say which key failed.
constexpr std::string_view kArchitecture =
    "unsupported constituency architecture; the native profile requires IN_ORDER/MAX/LSTM with "
    "ReLU, one tree layer, ordinary output layers, and no parser attention or PEFT";

// The architecture keys, read one at a time in order; the first that fails
// refuses the model before the next is read.
void check_architecture(const detail::JsonValue& config) {
    // Each value must match exactly, case included, so "relu" passes and "ReLU" does not.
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
    // Each of these integers must equal its listed value exactly.
    for (const auto& [key, required] : kIntegers) {
        if (config_int(config, key) != required) fail(std::string(kArchitecture));
    }
    // Both flags must be false.
    for (std::string_view key : {"use_rattn", "use_peft"}) {
        if (config_bool(config, key)) fail(std::string(kArchitecture));
    }
}

// An array of strings at assets.<key>, numbered densely from 2 in order of
// first occurrence (a repeated entry keeps its first id): the embedding
// tables hold one row per distinct entry after padding and unknown.
UnitIds read_listed_ids(const detail::JsonValue& assets, std::string_view key) {
    // The dotted path is used only to name the location in error messages from `as_array` and
    // `as_string`.
    const std::string path = "assets." + std::string(key);
    const detail::JsonValue::Array& entries = assets.at(key, "assets").as_array(path);
    const std::string element_path = path + "[]";
    UnitIds ids;
    ids.reserve(entries.size());
    for (const detail::JsonValue& entry : entries) {
        // The id is computed from the current size before insertion. For ["a", "b", "a"], a gets 2
        // and b gets 3. The second "a" computes 4 but `try_emplace` does not insert it, so the
        // next distinct entry still gets 4 and the ids stay dense.
        ids.try_emplace(entry.as_string(element_path), static_cast<std::int64_t>(ids.size()) + 2);
    }
    return ids;
}

// The caller must set `has_shift` and `has_close` to false beforehand, because this function only
// ever sets them to true. Each entry's position in the returned table is its transition index.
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
        // A shift keeps the default `Transition`: kind Shift, no labels, `open_index` of -1.
        if (kind == "shift") {
            has_shift = true;
        } else if (kind == "close") {
            transition.kind = TransitionKind::Close;
            has_close = true;
        } else if (kind == "open") {
            transition.kind = TransitionKind::Open;
            // Only the lower bound is checked here. The constructor later checks that the index
            // falls inside the dummy embedding's rows, once that tensor is known.
            transition.open_index =
                entry.at("open_index", context).as_integer(context + ".open_index");
            const std::string labels_path = context + ".labels";
            const std::string label_path = labels_path + "[]";
            for (const detail::JsonValue& label :
                 entry.at("labels", context).as_array(labels_path)) {
                transition.labels.push_back(label.as_string(label_path));
            }
            // An Open needs at least one label and a non-negative marker row.
            if (transition.labels.empty() || transition.open_index < 0) {
                fail("constituency Open transition is incomplete");
            }
        } else {
            fail("unknown constituency transition kind: '" + kind + "'");
        }
        table.push_back(std::move(transition));
    }
    // The table must hold at least one Shift and one Close, while Open entries may be absent.
    if (!has_shift || !has_close) fail("constituency transition table is incomplete");
    return table;
}

// Each part is completed with the layer number and an optional "_reverse", as in
// "weight_ih_l0_reverse".
const std::array<std::string_view, 4> kLstmParts{"weight_ih_l", "weight_hh_l", "bias_ih_l",
                                                 "bias_hh_l"};

}  // namespace

ConstituencyPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened =
        check_bundle_kind(kConstituencyFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    const detail::JsonValue& assets = opened.assets;
    const detail::JsonValue& config = assets.at("config", "assets");

    // The architecture is refused before any dimension is read, so an unsupported model never
    // reaches the shape checks.
    check_architecture(config);
    const std::string boundaries = required_config_string(config, "sentence_boundary_vectors");
    // "EVERYTHING" turns on the start and end rows used by encoding and by the stacks, and "NONE"
    // leaves them off. Any other value refuses the model.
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
    // `tag_embedding_dim` may be zero, which means no tag embedding is read; every other dimension
    // must be at least 1.
    if (hidden_size < 1 || transition_hidden_size < 1 || tag_embedding_dim < 0 ||
        transition_embedding_dim < 1 || delta_embedding_dim < 1 || num_lstm_layers < 1 ||
        num_output_layers < 1) {
        fail("constituency model dimensions must be positive");
    }

    const std::string tag_source = assets.at("runtime_contract", "assets")
                                       .at("tag_source", "assets.runtime_contract")
                                       .as_string("assets.runtime_contract.tag_source");
    // Tags come from xpos only when asked; "upos" leaves `uses_xpos` false.
    if (tag_source == "xpos") {
        uses_xpos = true;
    } else if (tag_source != "upos") {
        fail("unsupported constituency tag source: '" + tag_source + "'");
    }

    unary_limit = assets.at("unary_limit", "assets").as_integer("assets.unary_limit");
    // A unary limit of zero is accepted.
    if (unary_limit < 0) fail("constituency unary limit cannot be negative");

    for (const detail::JsonValue& label :
         assets.at("root_labels", "assets").as_array("assets.root_labels")) {
        // Repeated root labels collapse into one entry of the set.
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
    // `encode_sentences` treats id 1 as "not found" and retries the word lower-cased, so these two
    // ids must be exactly 0 and 1.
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
    // Character LM tensors with no "charlm" asset are refused rather than ignored.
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
    // `tensors.weight` fails on an absent name, so the order of these calls decides which missing
    // tensor the error reports.
    const at::Tensor& delta_embedding = tensors.weight("delta_embedding.weight");
    const at::Tensor* tag_embedding =
        tag_embedding_dim > 0 ? &tensors.weight("tag_embedding.weight") : nullptr;
    const LinearWeights word_to_constituent = tensors.linear("word_to_constituent.");
    const at::Tensor& transition_embedding = tensors.weight("transition_embedding.weight");
    const at::Tensor& dummy_embedding = tensors.weight("dummy_embedding.weight");
    const LinearWeights reduce_linear = tensors.linear("reduce_linear.");
    // The four boundary vectors are required only in the "EVERYTHING" profile.
    if (sentence_boundaries) {
        weights.word_start = tensors.weight("word_start_embedding");
        weights.word_end = tensors.weight("word_end_embedding");
        weights.transition_start = tensors.weight("transition_stack.start_embedding");
        weights.constituent_start = tensors.weight("constituent_stack.start_embedding");
    }
    std::string name;
    // For each layer k, the word LSTM's forward and reverse parameters come first, then the
    // transition stack's, then the constituent stack's. For layer 0 that starts with
    // "word_lstm.weight_ih_l0" and runs through "constituent_stack.lstm.bias_hh_l0". The returned
    // views are discarded, because only their presence is checked here.
    for (std::int64_t k = 0; k < num_lstm_layers; ++k) {
        for (std::string_view prefix : {"word_lstm.", "transition_stack.lstm.",
                                        "constituent_stack.lstm."}) {
            const bool bidirectional = prefix == "word_lstm.";
            for (std::string_view suffix : {"", "_reverse"}) {
                // The two stack LSTMs are unidirectional, so their "_reverse" names are skipped.
                if (!bidirectional && !suffix.empty()) continue;
                for (std::string_view part : kLstmParts) {
                    name.assign(prefix).append(part).append(std::to_string(k)).append(suffix);
                    static_cast<void>(tensors.weight(name));
                }
            }
        }
    }
    for (std::int64_t k = 0; k < num_output_layers; ++k) {
        weights.output_layers.push_back(tensors.linear("output_layers." + std::to_string(k) + "."));
    }

    // Row counts: the vocabularies address every row and no row past the
    // tables.
    const auto rows_of = [](const at::Tensor& tensor) {
        // A zero-dimensional tensor yields -1, which never equals a vocabulary count.
        return tensor.dim() >= 1 ? tensor.size(0) : std::int64_t{-1};
    };
    // The pretrained vocabulary already contains PAD and UNK, so its size equals the row count.
    // The delta and tag tables get two more rows than their listed entries, because those entries
    // are numbered from 2. The transition embedding has one row per table entry.
    bool rows_agree = rows_of(embedding) == static_cast<std::int64_t>(pretrain_vocab.size()) &&
                      rows_of(delta_embedding) == static_cast<std::int64_t>(delta_vocab.size()) + 2 &&
                      (tag_embedding == nullptr ||
                       rows_of(*tag_embedding) == static_cast<std::int64_t>(tag_vocab.size()) + 2) &&
                      rows_of(transition_embedding) == static_cast<std::int64_t>(transitions.size());
    // A matching count is not enough, because ids from the vocabulary file could skip values.
    // Every id must also fall within the table's rows.
    for (const auto& [word, id] : pretrain_vocab) {
        rows_agree = rows_agree && id >= 0 && id < rows_of(embedding);
    }
    if (!rows_agree) fail("constituency vocabularies disagree with embedding rows");
    // Every Open's marker is a row of the dummy embedding.
    for (std::size_t i = 0; i < transitions.size(); ++i) {
        // This is the upper-bound check on `open_index`; the lower bound was enforced by
        // `read_transitions`.
        if (transitions[i].kind == TransitionKind::Open &&
            transitions[i].open_index >= rows_of(dummy_embedding)) {
            fail("constituency Open index is outside dummy embeddings at assets.transitions[" +
                 std::to_string(i) + "].open_index");
        }
    }
    const auto width = [](const at::Tensor& tensor, std::int64_t dim) {
        return tensor.dim() > dim ? tensor.size(dim) : std::int64_t{-1};
    };
    // These checks run before the dtype is known. `width` yields -1 when the tensor has too few
    // dimensions, so a malformed tensor fails here instead of throwing.
    if (width(dummy_embedding, 1) != hidden_size ||
        width(word_to_constituent.weight, 0) != hidden_size ||
        reduce_linear.weight.sizes() != at::IntArrayRef({hidden_size, hidden_size})) {
        fail("constituency hidden dimensions disagree");
    }

    // The network runs on the views in their own dtype, that of the
    // pretrained embedding, which every tensor it reads shares; the widths
    // that chain its layers are checked here, so that no parse meets a
    // tensor that does not fit.
    dtype = embedding.scalar_type();
    const auto expect = [&](const at::Tensor& tensor, std::string_view tensor_name, at::IntArrayRef sizes) {
        if (tensor.sizes() != sizes) tensors.fail_shape(tensor_name);
        if (tensor.scalar_type() != dtype) tensors.fail_dtype(tensor_name);
    };
    if (!at::isFloatingType(dtype)) tensors.fail_dtype("embedding.weight");
    // A table of the network's dtype: its width.
    const auto columns = [&](const at::Tensor& tensor, std::string_view tensor_name) {
        if (tensor.dim() != 2) tensors.fail_shape(tensor_name);
        if (tensor.scalar_type() != dtype) tensors.fail_dtype(tensor_name);
        return tensor.size(1);
    };
    // The sum is the width of the features fed to the word LSTM. For example, E 100, D 50, T 20
    // and two charLMs of 1024 give 2218.
    std::int64_t features = columns(embedding, "embedding.weight");
    features += columns(delta_embedding, "delta_embedding.weight");
    if (tag_embedding != nullptr) features += columns(*tag_embedding, "tag_embedding.weight");
    for (const detail::NativeCharLM* charlm : {encoders.charlm_forward.get(), encoders.charlm_backward.get()}) {
        if (charlm != nullptr) features += charlm->hidden_size();
    }
    // The boundary rows are checked at this point, before transformer columns are added, because
    // `encode_sentences` inserts them before the transformer's columns are concatenated.
    if (sentence_boundaries) {
        expect(weights.word_start, "word_start_embedding", {features});
        expect(weights.word_end, "word_end_embedding", {features});
    }
    if (use_transformer) features += encoders.transformer->hidden_size();
    const std::int64_t transition_width = columns(transition_embedding, "transition_embedding.weight");
    if (sentence_boundaries) {
        expect(weights.transition_start, "transition_stack.start_embedding", {transition_width});
        expect(weights.constituent_start, "constituent_stack.start_embedding", {hidden_size});
    }
    // Any number of marker rows is accepted, but each row must be `hidden_size` wide.
    expect(dummy_embedding, "dummy_embedding.weight", {dummy_embedding.size(0), hidden_size});
    // The input is 2H because the word LSTM is bidirectional and its two directions are
    // concatenated.
    expect(word_to_constituent.weight, "word_to_constituent.weight", {hidden_size, 2 * hidden_size});
    expect(word_to_constituent.bias, "word_to_constituent.bias", {hidden_size});
    expect(reduce_linear.weight, "reduce_linear.weight", {hidden_size, hidden_size});
    expect(reduce_linear.bias, "reduce_linear.bias", {hidden_size});

    // The LSTMs: every layer's parameters fit one another, the first layer's
    // input width is that of its inputs, and the hidden size is the one the
    // network reads.
    const auto lstm = [&](std::string_view prefix, bool bidirectional, std::int64_t inputs,
                          std::int64_t hidden) {
        std::vector<at::Tensor> list =
            tensors.make_lstm_weights(prefix, num_lstm_layers, bidirectional, inputs, "num_lstm_layers");
        // Under ATen's parameter order the second entry is weight_hh_l0, whose column count is the
        // LSTM's hidden size.
        if (list[1].size(1) != hidden) tensors.fail_shape(std::string(prefix) + "weight_hh_l0");
        tensors.require_dtype(PlanTensors::lstm_names(prefix, num_lstm_layers, bidirectional), dtype);
        return list;
    };
    weights.word_lstm = lstm("word_lstm.", true, features, hidden_size);
    // The transition stack reads transition embeddings, while the constituent stack reads [H]
    // constituent rows.
    weights.transition_lstm = lstm("transition_stack.lstm.", false, transition_width, transition_hidden_size);
    weights.constituent_lstm = lstm("constituent_stack.lstm.", false, hidden_size, hidden_size);

    // The scoring layers chain from the scorer's input to one score per
    // transition of the table.
    std::int64_t inputs = 2 * hidden_size + transition_hidden_size;
    for (std::int64_t k = 0; k < num_output_layers; ++k) {
        const LinearWeights& layer = weights.output_layers[static_cast<std::size_t>(k)];
        const std::string prefix = "output_layers." + std::to_string(k) + ".";
        // A weight that is not 2-D yields -1, which is then refused as a shape failure.
        const std::int64_t outputs = layer.weight.dim() == 2 ? layer.weight.size(0) : -1;
        if (outputs < 1) tensors.fail_shape(prefix + "weight");
        expect(layer.weight, prefix + "weight", {outputs, inputs});
        expect(layer.bias, prefix + "bias", {outputs});
        // Each layer's output count becomes the next layer's input width, so 640 → 128 → 30 chains
        // correctly.
        inputs = outputs;
    }
    // The last layer must give exactly one score per transition; a 30-entry table needs 30
    // outputs.
    if (inputs != static_cast<std::int64_t>(transitions.size())) {
        tensors.fail_shape("output_layers." + std::to_string(num_output_layers - 1) + ".weight");
    }

    // The views are stored only after every check has passed.
    weights.embedding = embedding;
    weights.delta_embedding = delta_embedding;
    if (tag_embedding != nullptr) weights.tag_embedding = *tag_embedding;
    weights.word_to_constituent = word_to_constituent;
    weights.transition_embedding = transition_embedding;
    weights.dummy_embedding = dummy_embedding;
    weights.reduce_linear = reduce_linear;
    // float32 networks run their LSTMs on the runtime's kernels.
    if (dtype == at::kFloat) {
        word_lstm = LstmWeights(weights.word_lstm, num_lstm_layers, true);
        transition_lstm = LstmWeights(weights.transition_lstm, num_lstm_layers, false);
        constituent_lstm = LstmWeights(weights.constituent_lstm, num_lstm_layers, false);
    }
}

}  // namespace lintara
