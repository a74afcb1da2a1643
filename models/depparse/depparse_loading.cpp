// Loading a dependency parser: configuration and the native profile, the
// vocabularies, the encoder attachments, then tensor names and shapes, in the
// order in which the first fault is reported.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "models/depparse/depparse_impl.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/row_blocks.hpp"

namespace lintara {
namespace {

// Shared by every rejection in read_configuration's profile test, so a configuration that fails
// any of its checks gets the same message whichever check failed.
constexpr std::string_view kArchitectureMessage =
    "unsupported depparse architecture; the native profile requires word/lemma/POS/pretrain "
    "embeddings, one unidirectional character LSTM, a non-reversed GraphParser HighwayLSTM "
    "without recurrent dropout, and standard deep biaffine heads";
// Raised only by the combined shape test in validate_tensors; the XPOS and character tables have
// their own messages.
constexpr std::string_view kDimensionsMessage =
    "depparse tensor dimensions disagree with bundled configuration or vocabularies";

// Marked noreturn so callers can use it as the end of a branch; the view is copied into a
// std::string because the family's fail takes a string.
[[noreturn]] void fail(std::string_view message) { kDepparseFamily.fail(std::string(message)); }

// -1 for a tensor without that dimension.
std::int64_t rows(const at::Tensor& tensor) { return tensor.dim() >= 1 ? tensor.size(0) : -1; }
// Like rows, gives -1 when the tensor has fewer than two dimensions, so a wrong rank never matches
// a positive configured width.
std::int64_t columns(const at::Tensor& tensor) { return tensor.dim() >= 2 ? tensor.size(1) : -1; }
// Widened to signed so it compares directly with rows(), which is -1 for a scalar tensor.
std::int64_t entries(const UnitIds& vocab) { return static_cast<std::int64_t>(vocab.size()); }

}  // namespace

// Fills the dimensions and flags that later checks and encoder_input_width rely on, so it must run
// before read_vocabularies and every tensor check.
void DepparsePlan::Impl::read_configuration(const detail::JsonValue& config) {
    word_emb_dim = config_int(config, "word_emb_dim");
    tag_emb_dim = config_int(config, "tag_emb_dim");
    transformed_dim = config_int(config, "transformed_dim");
    char_emb_dim = config_int(config, "char_emb_dim");
    char_hidden_dim = config_int(config, "char_hidden_dim");
    hidden_dim = config_int(config, "hidden_dim");
    num_layers = config_int(config, "num_layers");
    // 5000 is passed as the fallback for a configuration without batch_size; it still has to pass
    // the positivity test and the bound below.
    batch_size = config_int(config, "batch_size", 5000);
    deep_biaff_hidden_dim = config_int(config, "deep_biaff_hidden_dim");
    linearization = config_bool(config, "linearization");
    distance = config_bool(config, "distance");
    charlm = config_bool(config, "charlm");
    // Decides whether the constructor attaches a transformer and whether its hidden size joins the
    // encoder input width.
    use_transformer = detail::transformer_requested(config);

    // The profile keys are read only as the test reaches them.
    const bool accepted = [&] {
        if (!config_bool(config, "char") || !config_bool(config, "pretrain")) return false;
        if (config_bool(config, "char_bidirectional") || config_bool(config, "use_arc_embedding") ||
            config_bool(config, "reversed")) {
            return false;
        }
        if (!config_bool(config, "use_upos", true) || !config_bool(config, "use_xpos", true) ||
            !config_bool(config, "use_ufeats", true)) {
            return false;
        }
        // The character LSTM settings are checked only without a character LM, since then the
        // native character model is used; with charlm these keys are not read at all.
        if (!charlm && (config_int(config, "char_num_layers") != 1 ||
                        config_number(config, "char_rec_dropout") != 0.0)) {
            return false;
        }
        if (config_number(config, "rec_dropout") != 0.0) return false;
        // Every width, the layer count and batch_size must be positive; a zero or negative value
        // would otherwise reach tensor shapes and batching.
        for (const std::int64_t value : {word_emb_dim, tag_emb_dim, transformed_dim, char_emb_dim,
                                         char_hidden_dim, hidden_dim, num_layers, batch_size,
                                         deep_biaff_hidden_dim}) {
            if (value <= 0) return false;
        }
        return true;
    }();
    // One message for every rejection.
    if (!accepted) fail(kArchitectureMessage);
    // A batch's arc table holds batch_size x its longest length scores.
    check_config_bound(kDepparseFamily, "batch_size", batch_size, kDepparseMaxBatchPositions);
}

// Reads the lookup tables and the label names that the tensor checks compare against, so it runs
// after read_configuration and before validate_tensors.
void DepparsePlan::Impl::read_vocabularies(const detail::JsonValue& assets) {
    const detail::JsonValue& vocab = assets.at("vocab", "assets");
    const std::string xpos_class = vocab.at("_key2class", "assets.vocab")
                                       .at("xpos", "assets.vocab._key2class")
                                       .as_string("assets.vocab._key2class.xpos");
    // Only these two class names are accepted; any other fails before any table is read.
    if (xpos_class != "WordVocab" && xpos_class != "XPOSVocab") {
        fail("unsupported XPOS vocabulary class: " + xpos_class);
    }
    // The choice made here decides which of xpos_vocab or xpos_part_vocabs is filled, and which
    // xpos_emb tensor names are required later.
    xpos_composite = xpos_class == "XPOSVocab";

    // Word and lemma each carry a unit-to-id table and a lowercasing setting read from the same
    // JSON node.
    const detail::JsonValue& word = vocab.at("word", "assets.vocab");
    word_vocab = read_unit2id(word, "assets.vocab.word");
    word_lower = read_vocab_lower(word, "assets.vocab.word");
    const detail::JsonValue& lemma = vocab.at("lemma", "assets.vocab");
    lemma_vocab = read_unit2id(lemma, "assets.vocab.lemma");
    lemma_lower = read_vocab_lower(lemma, "assets.vocab.lemma");
    char_vocab = read_unit2id(vocab.at("char", "assets.vocab"), "assets.vocab.char");
    upos_vocab = read_unit2id(vocab.at("upos", "assets.vocab"), "assets.vocab.upos");

    // A composite XPOS vocabulary has a separator and one table per part; a plain one has one
    // table and an ignore setting.
    const detail::JsonValue& xpos = vocab.at("xpos", "assets.vocab");
    if (xpos_composite) {
        xpos_separator = detail::read_composite_xpos_separator(xpos, kDepparseFamily);
        xpos_part_vocabs = detail::read_composite_xpos_unit2id(xpos);
    } else {
        xpos_vocab = read_unit2id(xpos, "assets.vocab.xpos");
        xpos_ignore = detail::read_xpos_ignore(xpos);
    }

    // The pretrained vocabulary lives directly under assets, not under assets.vocab.
    pretrain_vocab = read_unit2id(assets.at("pretrain_vocab", "assets"), "assets.pretrain_vocab");
    // Read as an id-to-name list; its length, less the reserved relations, must equal the relation
    // scorer's output count.
    deprel_names = read_id2unit(vocab.at("deprel", "assets.vocab"), "assets.vocab.deprel");

    const detail::JsonValue& feats = vocab.at("feats", "assets.vocab");
    // Feature strings must be keyed and split on '|'; anything else fails here.
    if (!feats.at("keyed", "assets.vocab.feats").as_bool("assets.vocab.feats.keyed") ||
        feats.at("sep", "assets.vocab.feats").as_string("assets.vocab.feats.sep") != "|") {
        fail("the native depparse profile requires keyed, pipe-separated morphological features");
    }
    // The number of keys in _id2unit sets how many ufeats_emb tensors are required, one per
    // category.
    feats_category_count = feats.at("_id2unit", "assets.vocab.feats")
                               .as_object("assets.vocab.feats._id2unit")
                               .size();
}

// First requires every tensor by name, so an absent one is reported before any shape mismatch,
// then compares the main shapes with the configuration and vocabularies.
void DepparsePlan::Impl::validate_tensors(const PlanTensors& tensors) const {
    // Names, in the order in which the first absent one is reported.
    for (const char* name : {"word_emb.weight", "lemma_emb.weight", "upos_emb.weight",
                             "pretrained_emb.weight", "trans_pretrained.weight",
                             "parserlstm_h_init", "parserlstm_c_init"}) {
        // The result is discarded; the call only checks that the name exists.
        tensors.weight(name);
    }
    // Each deep biaffine head needs two projections and a bilinear scorer, each with a weight and
    // a bias.
    auto require_deep_biaffine = [&](std::string_view prefix) {
        for (const char* suffix : {".W1.weight", ".W1.bias", ".W2.weight", ".W2.bias",
                                   ".scorer.W_bilin.weight", ".scorer.W_bilin.bias"}) {
            tensors.weight(std::string(prefix) + suffix);
        }
    };
    require_deep_biaffine("unlabeled");
    require_deep_biaffine("deprel");
    if (xpos_composite) {
        // One embedding per XPOS part, numbered from 0.
        for (std::size_t k = 0; k < xpos_part_vocabs.size(); ++k) {
            tensors.weight("xpos_emb." + std::to_string(k) + ".weight");
        }
    } else {
        tensors.weight("xpos_emb.weight");
    }
    // The native character model's tensors are required only when no character LM replaces it.
    if (!charlm) {
        for (const char* name :
             {"charmodel.char_emb.weight", "charmodel.char_attn.weight", "charmodel.charlstm_h_init",
              "charmodel.charlstm_c_init", "charmodel.charlstm.lstm.weight_ih_l0",
              "charmodel.charlstm.lstm.weight_hh_l0", "charmodel.charlstm.lstm.bias_ih_l0",
              "charmodel.charlstm.lstm.bias_hh_l0", "trans_char.weight"}) {
            tensors.weight(name);
        }
    }
    // Each parser layer needs a one-layer bidirectional LSTM plus a highway weight and bias and a
    // gate weight and bias.
    for (std::int64_t i = 0; i < num_layers; ++i) {
        const std::string layer = std::to_string(i);
        tensors.make_lstm_weights("parserlstm.lstm." + layer + ".lstm.", 1, /*bidirectional=*/true);
        for (const char* part : {"highway.", "gate."}) {
            tensors.weight("parserlstm." + std::string(part) + layer + ".weight");
            tensors.weight("parserlstm." + std::string(part) + layer + ".bias");
        }
    }
    if (linearization) require_deep_biaffine("linearization");
    if (distance) require_deep_biaffine("distance");
    // Zero categories require no ufeats tensors.
    for (std::uint64_t k = 0; k < feats_category_count; ++k) {
        tensors.weight("ufeats_emb." + std::to_string(k) + ".weight");
    }

    // Shapes.
    const std::int64_t input_width = encoder_input_width();
    const at::Tensor& word = tensors.weight("word_emb.weight");
    const at::Tensor& lemma = tensors.weight("lemma_emb.weight");
    // The relation classes: the bilinear weight's last dimension, the bias
    // rows and the names after the reserved ones must all agree, since the
    // bias broadcasts over any number of classes.
    const at::Tensor& relation_weight = tensors.weight("deprel.scorer.W_bilin.weight");
    // rows gives -1 for a scalar bias, and then the name count check fails.
    const std::int64_t relations = rows(tensors.weight("deprel.scorer.W_bilin.bias"));
    // For example, with N deprel names and R reserved relations, the bias needs N−R rows and the
    // bilinear weight must be three-dimensional with N−R as its last size; the first LSTM layer
    // must read encoder_input_width columns in both directions.
    const bool shapes_agree =
        rows(word) == entries(word_vocab) && columns(word) == word_emb_dim &&
        rows(lemma) == entries(lemma_vocab) && columns(lemma) == word_emb_dim &&
        rows(tensors.weight("upos_emb.weight")) == entries(upos_vocab) &&
        rows(tensors.weight("pretrained_emb.weight")) == entries(pretrain_vocab) &&
        columns(tensors.weight("parserlstm.lstm.0.lstm.weight_ih_l0")) == input_width &&
        columns(tensors.weight("parserlstm.lstm.0.lstm.weight_ih_l0_reverse")) == input_width &&
        relations + kDepparseReservedRelations == static_cast<std::int64_t>(deprel_names.size()) &&
        relation_weight.dim() == 3 && relation_weight.size(2) == relations;
    // Only one message, because the && chain does not record which comparison failed.
    if (!shapes_agree) fail(kDimensionsMessage);
    // Compared after the combined test, so a composite part mismatch is reported with its own
    // message.
    if (xpos_composite) {
        for (std::size_t k = 0; k < xpos_part_vocabs.size(); ++k) {
            if (rows(tensors.weight("xpos_emb." + std::to_string(k) + ".weight")) !=
                entries(xpos_part_vocabs[k])) {
                fail("composite XPOS embedding dimensions disagree with its vocabulary");
            }
        }
    } else if (rows(tensors.weight("xpos_emb.weight")) != entries(xpos_vocab)) {
        fail("XPOS embedding dimensions disagree with its vocabulary");
    }
    // The character table's rows are checked only when the native character model is in use.
    if (!charlm && rows(tensors.weight("charmodel.char_emb.weight")) != entries(char_vocab)) {
        fail("depparse character tensor dimensions disagree with its vocabulary");
    }
}

// Sums the widths that are concatenated into each position's encoder input; it reads the attached
// encoders, so the constructor must attach them before any call.
std::int64_t DepparsePlan::Impl::encoder_input_width() const {
    // Without a character LM the character part is projected to transformed_dim, like the
    // pretrained part.
    std::int64_t character_width = transformed_dim;
    if (charlm) {
        // With a character LM the two directions' hidden states are used as they are, so their
        // widths replace the projection width.
        character_width = encoders.charlm_forward->hidden_size() + encoders.charlm_backward->hidden_size();
    }
    const std::int64_t transformer_width = use_transformer ? encoders.transformer->hidden_size() : 0;
    // The configured widths are bounded by nothing but the tensors they must
    // match: a sum that overflows is -1, which matches no tensor.
    std::int64_t width = 0;
    // The word width appears twice and the tag width twice. For example, word 75, tag 50,
    // transformed 125, no character LM and no transformer gives 75+75+50+50+125+125+0 = 500.
    for (const std::int64_t part : {word_emb_dim, word_emb_dim, tag_emb_dim, tag_emb_dim,
                                    transformed_dim, character_width, transformer_width}) {
        // __builtin_add_overflow stores the wrapped sum and returns true on overflow; the loop
        // then stops and returns -1.
        if (__builtin_add_overflow(width, part, &width)) return -1;
    }
    return width;
}

// Makes sure every id a lookup can produce indexes inside its embedding table and that each
// table's width matches the configured one.
void DepparsePlan::Impl::check_lookup_tables(const PlanTensors& tensors) const {
    // Every id a lookup can give indexes its table: the vocabularies' own,
    // and the reserved ones up to the ROOT's.
    const auto table = [&](const UnitIds& vocab, const std::string& name) {
        // Each table must be two-dimensional with more rows than kDepparseRootId, so the reserved
        // ids up to the root exist even in a table whose vocabulary lists none.
        const at::Tensor& weight = tensors.weight(name);
        if (weight.dim() != 2 || weight.size(0) <= kDepparseRootId) tensors.fail_shape(name);
        check_unit_ids(kDepparseFamily, vocab, weight.size(0));
        // The width is returned so each caller can compare it with its own expected dimension.
        return weight.size(1);
    };
    if (table(word_vocab, "word_emb.weight") != word_emb_dim) tensors.fail_shape("word_emb.weight");
    if (table(lemma_vocab, "lemma_emb.weight") != word_emb_dim) tensors.fail_shape("lemma_emb.weight");
    // The tag embeddings are summed: one width.
    if (table(upos_vocab, "upos_emb.weight") != tag_emb_dim) tensors.fail_shape("upos_emb.weight");
    if (xpos_composite) {
        for (std::size_t k = 0; k < xpos_part_vocabs.size(); ++k) {
            const std::string name = "xpos_emb." + std::to_string(k) + ".weight";
            if (table(xpos_part_vocabs[k], name) != tag_emb_dim) tensors.fail_shape(name);
        }
    } else if (table(xpos_vocab, "xpos_emb.weight") != tag_emb_dim) {
        tensors.fail_shape("xpos_emb.weight");
    }
    // The pretrained table's width is not configured; it is taken from the tensor and then
    // required of the projection's input side.
    const std::int64_t pretrained_width = table(pretrain_vocab, "pretrained_emb.weight");
    // A projection weight is laid out as output width by input width.
    tensors.validate_shape("trans_pretrained.weight", {transformed_dim, pretrained_width});
    // Only the ids are checked here; the constructor checks the character width against the
    // character model.
    if (!charlm) table(char_vocab, "charmodel.char_emb.weight");
}

// Gathers the name of every tensor the network reads and requires float32 for all of them in one
// call.
void DepparsePlan::Impl::check_dtypes(const PlanTensors& tensors) const {
    // The network computes in float32, and its scores are read as float32.
    std::vector<std::string> names = {"word_emb.weight", "lemma_emb.weight", "upos_emb.weight",
                                      "pretrained_emb.weight", "trans_pretrained.weight",
                                      "parserlstm_h_init", "parserlstm_c_init"};
    if (xpos_composite) {
        for (std::size_t k = 0; k < xpos_part_vocabs.size(); ++k) {
            names.push_back("xpos_emb." + std::to_string(k) + ".weight");
        }
    } else {
        names.emplace_back("xpos_emb.weight");
    }
    // One layer of each LSTM.
    const auto lstm = [&](const std::string& prefix, bool bidirectional) {
        // Asks for the names of a single layer, whose directions depend on the flag.
        const std::vector<std::string> layer = PlanTensors::lstm_names(prefix, 1, bidirectional);
        names.insert(names.end(), layer.begin(), layer.end());
    };
    if (!charlm) {
        for (const char* name : {"charmodel.char_emb.weight", "charmodel.char_attn.weight", "charmodel.charlstm_h_init",
                                 "charmodel.charlstm_c_init", "trans_char.weight"}) {
            names.emplace_back(name);
        }
        // The character LSTM has one direction, matching the profile's unidirectional requirement.
        lstm("charmodel.charlstm.lstm.", false);
    }
    for (std::int64_t i = 0; i < num_layers; ++i) {
        const std::string layer = std::to_string(i);
        lstm("parserlstm.lstm." + layer + ".lstm.", true);
        for (const char* part : {"highway.", "gate."}) {
            for (const char* end : {".weight", ".bias"}) names.push_back("parserlstm." + std::string(part) + layer + end);
        }
    }
    // The two required heads come first; the optional ones follow only when configured.
    std::vector<std::string> heads = {"unlabeled", "deprel"};
    if (linearization) heads.emplace_back("linearization");
    if (distance) heads.emplace_back("distance");
    for (const std::string& head : heads) {
        for (const char* part : {".W1.weight", ".W1.bias", ".W2.weight", ".W2.bias", ".scorer.W_bilin.weight",
                                 ".scorer.W_bilin.bias"}) {
            names.push_back(head + part);
        }
    }
    tensors.require_dtype(names, at::kFloat);
}

// Checks each deep biaffine head against the encoder's final width `states`; it must run after the
// highway layers have set that width.
void DepparsePlan::Impl::check_scorer(const PlanTensors& tensors, std::int64_t states) const {
    // A deep biaffine head of `outputs` outputs over the encoder's states.
    const auto head = [&](const std::string& prefix, std::int64_t outputs) {
        // Holds the row counts of W1 and W2, which set the bilinear scorer's first two sizes.
        std::int64_t sides[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            const std::string name = prefix + (side == 0 ? ".W1." : ".W2.");
            const at::Tensor& weight = tensors.weight(name + "weight");
            // Each projection must map the encoder state (its columns) to at least one output row.
            if (weight.dim() != 2 || weight.size(0) < 1 || weight.size(1) != states) {
                tensors.fail_shape(name + "weight");
            }
            sides[side] = weight.size(0);
            tensors.validate_shape(name + "bias", {sides[side]});
        }
        // Each side is one larger than its projection. For example, W1 and W2 of 400×800 and 37
        // relations require a bilinear weight of 401×401×37.
        tensors.validate_shape(prefix + ".scorer.W_bilin.weight", {sides[0] + 1, sides[1] + 1, outputs});
        tensors.validate_shape(prefix + ".scorer.W_bilin.bias", {outputs});
    };
    // The arc head has a single score per pair of positions.
    head("unlabeled", 1);
    // Matches validate_tensors' relation count, the names less the reserved ones.
    head("deprel", static_cast<std::int64_t>(deprel_names.size()) - kDepparseReservedRelations);
    if (linearization) head("linearization", 1);
    if (distance) head("distance", 1);
}

// Runs the loading steps in order; each throws on its first fault, so a constructed Impl has
// passed them all.
DepparsePlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened = check_bundle_kind(kDepparseFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    // A reference into `opened`, which lives until the constructor ends.
    const detail::JsonValue& assets = opened.assets;

    // The configuration comes first because every later check reads its widths and flags.
    read_configuration(assets.at("config", "assets"));
    // Only the duplicated_pos_emb UFeats input contract is accepted.
    if (assets.at("runtime_contract", "assets")
            .at("depparse_ufeats_input", "assets.runtime_contract")
            .as_string("assets.runtime_contract.depparse_ufeats_input") != "duplicated_pos_emb") {
        fail("unsupported depparse UFeats input contract; released Tovaro 1.14 checkpoints "
             "require duplicated_pos_emb");
    }
    read_vocabularies(assets);

    // Built after the vocabularies, since every later check compares tensors with them.
    const PlanTensors tensors(kDepparseFamily, bundle);
    // The encoders are attached before validate_tensors because encoder_input_width reads their
    // hidden sizes through these pointers.
    if (charlm) {
        detail::attach_charlm_pair(encoders, bundle, assets, "charmodel_forward.",
                                   "charmodel_backward.",
                                   "depparse charLM directions disagree with their asset slots",
                                   kDepparseFamily);
    }
    if (use_transformer) detail::attach_transformer(encoders, bundle, assets);
    validate_tensors(tensors);
    // Beyond the checks above, every tensor the network reads must fit the
    // one it feeds, so that a model that loads also runs.
    check_lookup_tables(tensors);
    // The initial states need three dimensions and at least two leading entries per layer, one for
    // each direction.
    for (const char* name : {"parserlstm_h_init", "parserlstm_c_init"}) {
        const at::Tensor& state = tensors.weight(name);
        if (state.dim() != 3 || state.size(0) < 2 * num_layers) tensors.fail_shape(name);
    }

    // The checked tensors are kept in the embeddings record used when building input rows.
    embeddings.word = tensors.weight("word_emb.weight");
    embeddings.lemma = tensors.weight("lemma_emb.weight");
    embeddings.upos = tensors.weight("upos_emb.weight");
    if (xpos_composite) {
        for (std::size_t k = 0; k < xpos_part_vocabs.size(); ++k) {
            embeddings.xpos_parts.push_back(tensors.weight("xpos_emb." + std::to_string(k) + ".weight"));
        }
    } else {
        embeddings.xpos = tensors.weight("xpos_emb.weight");
    }
    embeddings.pretrained = tensors.weight("pretrained_emb.weight");
    embeddings.trans_pretrained = tensors.weight("trans_pretrained.weight");
    if (!charlm) {
        embeddings.trans_char = tensors.weight("trans_char.weight");
        // Built only after the character table's ids were checked; its hidden size then fixes the
        // attention and projection shapes.
        character_model = detail::CharModel::attention_pooled(tensors, "charmodel.");
        const std::int64_t characters = character_model->hidden_size();
        tensors.validate_shape("charmodel.char_attn.weight", {1, characters});
        tensors.validate_shape("trans_char.weight", {transformed_dim, characters});
    }
    // Starts as the concatenated input width and is updated to each layer's output, ending as the
    // width the scorers read.
    std::int64_t inputs = encoder_input_width();
    encoder = detail::HighwayLSTM(tensors, "parserlstm", num_layers, inputs);
    // For example, a recorded hidden size of 400 gives 800 outputs per layer, so the highway and
    // gate weights are 800 by that layer's input and the next layer reads 800.
    for (std::int64_t i = 0; i < num_layers; ++i) {
        // Each layer adds its highway term to its LSTM's 2H outputs.
        const std::int64_t outputs = 2 * encoder.layer_records()[static_cast<std::size_t>(i)].lstm_weights[1].size(1);
        for (const char* part : {"highway.", "gate."}) {
            const std::string prefix = "parserlstm." + std::string(part) + std::to_string(i);
            tensors.validate_shape(prefix + ".weight", {outputs, inputs});
            tensors.validate_shape(prefix + ".bias", {outputs});
        }
        // Carries the width forward so each following layer and the scorers are checked against
        // it.
        inputs = outputs;
    }
    // The dtype check follows every shape check.
    check_scorer(tensors, inputs);
    check_dtypes(tensors);
    // The weights are taken only after both the shape and dtype checks have passed.
    scorer.unlabeled = DeepBiaffineWeights::from(tensors, "unlabeled");
    scorer.deprel = DeepBiaffineWeights::from(tensors, "deprel");
    if (linearization) scorer.linearization = DeepBiaffineWeights::from(tensors, "linearization");
    if (distance) scorer.distance = DeepBiaffineWeights::from(tensors, "distance");
    // The multiply-adds of a position's input row: its projections, and
    // writing the row.
    input_row_work = detail::kRowOverheadWork + encoder_input_width() +
                     weight_matrix_elements(std::array{embeddings.trans_pretrained, embeddings.trans_char});
}

}  // namespace lintara
