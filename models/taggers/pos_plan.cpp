// POSPlan: loading, the network over batches of sentences, and the document
// entry points.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <ranges>
#include <string_view>
#include <utility>

#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"
#include "models/taggers/pos_impl.hpp"
#include "runtime/batching.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/row_blocks.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

// The message given whenever profile_holds rejects the configuration. It names the whole profile,
// not the key that failed.
constexpr std::string_view kArchitecture =
    "unsupported POS architecture; the native profile requires word/pretrain embeddings, one "
    "unidirectional character LSTM, a non-shared HighwayLSTM, and no recurrent dropout";
// Used only when the word or pretrained embedding rows, the word embedding width or the UPOS
// classifier rows disagree with the vocabularies read from the assets.
constexpr std::string_view kVocabularyShapes = "POS tensor dimensions disagree with bundled vocabularies";

// Never returns. Every loading and running error in this file that is not a shape check goes
// through the POS family with its own message.
[[noreturn]] void fail(std::string_view message) { kPOSFamily.fail(std::string(message)); }

// Turns container sizes into the signed 64-bit sizes that tensor dimensions are compared against.
std::int64_t count(std::size_t n) { return static_cast<std::int64_t>(n); }

// [x, 1]: a column of ones appended.
at::Tensor with_ones(const at::Tensor& x) {
    // Keeps x's dtype and device through x.options(). For example, x of [3, 4] becomes [3, 5] with
    // a last column of ones, which lets the biaffine weight's extra row and column act as the
    // linear and constant terms.
    return at::cat({x, at::ones({x.size(0), 1}, x.options())}, 1);
}

// The configuration's profile test, reading the keys from "char" on only as
// far as it gets.
bool profile_holds(const detail::JsonValue& config, const POSPlan::Impl& model) {
    // The `||` stops at the first failing key, so later keys are read only when the earlier ones
    // pass.
    if (!config_bool(config, "char") || !config_bool(config, "pretrain") ||
        config_bool(config, "char_bidirectional") || config_bool(config, "share_hid")) {
        return false;
    }
    // The single-layer, no-dropout test applies only to the built-in character LSTM. With charlm
    // the character rows come from the attached LMs. Written as `!(x == 0.0)` so that a NaN is
    // rejected as well.
    if (!model.charlm && (config_int(config, "char_num_layers") != 1 ||
                          !(config_number(config, "char_rec_dropout") == 0.0))) {
        return false;
    }
    // Like the character dropout test above, a NaN here is rejected too.
    if (!(config_number(config, "rec_dropout") == 0.0)) return false;
    // charlm_transform_dim is left out because 0 means the LM rows enter untransformed. A
    // batch_maximum_tokens of at least 1 still lets a longer sentence stand alone in its own
    // batch.
    const std::array positives = {model.word_emb_dim, model.transformed_dim, model.char_emb_dim,
                                  model.char_hidden_dim, model.hidden_dim, model.num_layers,
                                  model.tag_emb_dim, model.batch_size, model.batch_maximum_tokens};
    return std::ranges::all_of(positives, [](std::int64_t value) { return value > 0; });
}

// Moves a batch's tags, its sentences' words laid end to end in batch order,
// into each sentence's result.
void hand_out(std::vector<POSTag> tags, std::span<const std::size_t> batch,
              std::span<const std::size_t> lengths, std::vector<std::vector<POSTag>>& result) {
    // A batch of one sentence holds exactly that sentence's tags, so the vector moves over whole.
    if (batch.size() == 1) {
        result[batch.front()] = std::move(tags);
        return;
    }
    // The tags are split by walking the batch's lengths. For a batch {4, 1} with lengths[4] = 3
    // and lengths[1] = 2, tags 0–2 go to result[4] and tags 3–4 go to result[1]. `tags` must hold
    // exactly the sum of those lengths.
    auto next = tags.begin();
    for (const std::size_t i : batch) {
        const auto end = next + static_cast<std::ptrdiff_t>(lengths[i]);
        result[i].assign(std::make_move_iterator(next), std::make_move_iterator(end));
        next = end;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Biaffine classifiers

BiaffineGroup::BiaffineGroup(const std::vector<std::pair<at::Tensor, at::Tensor>>& classifiers,
                             const at::Tensor& tag_embedding) {
    // With no classifiers (a feats vocabulary without entries), `folded` stays undefined and
    // `classes` stays empty, which best() answers with zero columns.
    if (classifiers.empty()) return;
    // Each UPOS row gets its constant 1, so the last slice of W_k along its tag dimension adds in
    // for every UPOS.
    const at::Tensor embedded = with_ones(tag_embedding);  // [P, b + 1]
    std::vector<at::Tensor> folded_parts;
    std::vector<at::Tensor> biases;
    for (const auto& [weight, classifier_bias] : classifiers) {
        classes.push_back(weight.size(0));
        // Contracts the tag dimension: part[p, c, j] = sum over k of W[c, j, k] times [u_p, 1][k],
        // giving [P, C_k, a + 1] for this classifier.
        folded_parts.push_back(at::einsum("cjk,pk->pcj", {weight, embedded}));
        biases.push_back(classifier_bias);
    }
    // Classifiers are laid end to end along the class dimension in input order. For classes {3,
    // 5}, columns 0–2 belong to the first classifier and columns 3–7 to the second, which best()
    // undoes with `classes`.
    folded = at::cat(folded_parts, 1).contiguous();
    // The same order as `folded`, so that bias column c belongs to folded row c.
    bias = at::cat(biases).contiguous();
}

// Precondition: upos holds one id per row of `hidden`, each below folded.size(0). The UPOS ids
// that tag_encoded passes meet this because loading requires at least as many embedding rows as
// UPOS names, and the ids are argmaxes over exactly that many classes.
at::Tensor BiaffineGroup::best(const at::Tensor& hidden, std::span<const std::int64_t> upos) const {
    const std::int64_t n = hidden.size(0);
    // Zero columns of ids, so that append_tags reads a width of 0 and its loop over an empty feats
    // vocabulary reads nothing.
    if (classes.empty()) return at::empty({n, 0}, at::kLong);
    const at::Tensor x = with_ones(hidden);
    // Words grouped by UPOS id: one product per id present.
    at::Tensor scores;
    // An empty upos gives `first` 0 and passes the all_of below, so an empty input takes the
    // single-product path.
    const std::int64_t first = upos.empty() ? 0 : upos.front();
    // The common case of one UPOS across the block is a single product with folded[first]
    // transposed to [a + 1, sum C_k], with no gathering or scattering.
    if (std::ranges::all_of(upos, [&](std::int64_t p) { return p == first; })) {
        scores = at::addmm(bias, x, folded[first].t());
    } else {
        // Left uninitialised on purpose. Each row i goes into exactly one group, rows[upos[i]], so
        // the loop below writes every row exactly once.
        scores = at::empty({n, bias.size(0)}, x.options());
        std::vector<std::vector<std::int64_t>> rows(static_cast<std::size_t>(folded.size(0)));
        // Row indices go into their group in increasing order. The upos values index `rows`
        // unchecked, hence the precondition on the ids.
        for (std::int64_t i = 0; i < n; ++i) rows[static_cast<std::size_t>(upos[i])].push_back(i);
        for (std::size_t p = 0; p < rows.size(); ++p) {
            if (rows[p].empty()) continue;
            const at::Tensor index = ids_view(rows[p]);
            // Each group's scores are scattered back to the group's own rows, so `scores` keeps
            // the input's row order whatever the mix of UPOS ids.
            scores.index_copy_(0, index,
                               at::addmm(bias, x.index_select(0, index), folded[count(p)].t()));
        }
    }
    // Each classifier takes its argmax over its own column slice, so its ids run from 0 to C_k − 1
    // rather than over global columns. With classes {3, 5}, the second classifier reads narrow(1,
    // 3, 5).
    std::vector<at::Tensor> best;
    std::int64_t offset = 0;
    for (const std::int64_t size : classes) {
        best.push_back(at::argmax(scores.narrow(1, offset, size), 1));
        offset += size;
    }
    // Stacked to [n, classifiers] and made contiguous, so that append_tags can read raw row-major
    // ids with a stride equal to the width.
    return at::stack(best, 1).contiguous();
}

// ---------------------------------------------------------------------------
// Loading

POSPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    // Opens the bundle as a POS bundle, verifying checksums when asked. The assets JSON and the
    // bundle come back together.
    OpenedBundle opened = check_bundle_kind(kPOSFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    const detail::JsonValue& assets = opened.assets;
    const detail::JsonValue& config = assets.at("config", "assets");

    // Every width and the character-LM transform width are read without defaults. Only the two
    // batch limits below have defaults.
    word_emb_dim = config_int(config, "word_emb_dim");
    transformed_dim = config_int(config, "transformed_dim");
    char_emb_dim = config_int(config, "char_emb_dim");
    char_hidden_dim = config_int(config, "char_hidden_dim");
    hidden_dim = config_int(config, "hidden_dim");
    num_layers = config_int(config, "num_layers");
    tag_emb_dim = config_int(config, "tag_emb_dim");
    // Defaults of 250 sentences and 5000 tokens per batch when the configuration has no value.
    batch_size = config_int(config, "batch_size", 250);
    batch_maximum_tokens = config_int(config, "batch_maximum_tokens", 5000);
    charlm_transform_dim = config_int(config, "charlm_transform_dim");
    charlm = config_bool(config, "charlm");
    // Needs every width read above and `charlm`, since profile_holds reads these members.
    if (!profile_holds(config, *this)) fail(kArchitecture);
    use_transformer = detail::transformer_requested(config);

    // Vocabularies.
    const detail::JsonValue& vocab = assets.at("vocab", "assets");
    // The XPOS vocabulary class is checked before any vocabulary is read. It decides between plain
    // names with an ignore flag and composite per-part names with a separator.
    const std::string xpos_class =
        vocab.at("_key2class", "assets.vocab").at("xpos", "assets.vocab._key2class").as_string();
    if (xpos_class != "WordVocab" && xpos_class != "XPOSVocab") {
        fail("unsupported XPOS vocabulary class: " + xpos_class);
    }
    const detail::JsonValue& word = vocab.at("word", "assets.vocab");
    word_vocab = read_unit2id(word, "assets.vocab.word");
    // When set, words are lowercased before the word-vocabulary lookup in batch_inputs.
    word_lower = read_vocab_lower(word, "assets.vocab.word");
    char_vocab = read_unit2id(vocab.at("char", "assets.vocab"), "assets.vocab.char");
    upos_names = read_id2unit(vocab.at("upos", "assets.vocab"), "assets.vocab.upos");
    const detail::JsonValue& xpos = vocab.at("xpos", "assets.vocab");
    xpos_composite = xpos_class == "XPOSVocab";
    if (xpos_composite) {
        xpos_separator = detail::read_composite_xpos_separator(xpos, kPOSFamily);
        xpos_part_names = detail::read_composite_xpos_vocab(xpos);
    } else {
        xpos_names = read_id2unit(xpos, "assets.vocab.xpos");
        xpos_ignore = detail::read_xpos_ignore(xpos);
    }
    // The pretrained vocabulary sits at its own asset key, not under assets.vocab.
    pretrain_vocab = read_unit2id(assets.at("pretrain_vocab", "assets"), "assets.pretrain_vocab");
    const detail::JsonValue& feats = vocab.at("feats", "assets.vocab");
    // append_tags builds features as name=value joined by '|', so only keyed, pipe-separated
    // vocabularies fit.
    if (!feats.at("keyed", "assets.vocab.feats").as_bool("assets.vocab.feats.keyed") ||
        feats.at("sep", "assets.vocab.feats").as_string("assets.vocab.feats.sep") != "|") {
        fail("the native POS profile requires keyed, pipe-separated morphological features");
    }
    const std::string feats_path = "assets.vocab.feats._id2unit";
    // Feature j of feats_vocab is paired with classifier ufeats_clf.j in the order this object
    // yields its entries.
    for (const auto& [name, values] :
         feats.at("_id2unit", "assets.vocab.feats").as_object(feats_path)) {
        const std::string path = feats_path + "." + name;
        std::vector<std::string> strings;
        for (const detail::JsonValue& value : values.as_array(path)) {
            strings.push_back(value.as_string(path + "[]"));
        }
        feats_vocab.emplace_back(name, std::move(strings));
    }

    // Every tensor is viewed (and its dtype checked), then the encoders are
    // attached, whose widths the tagger's input width needs.
    const PlanTensors tensors(kPOSFamily, bundle);
    // The LMs are attached before the shape checks because the input width below depends on their
    // hidden sizes.
    if (charlm) {
        detail::attach_charlm_pair(encoders, bundle, assets, "charmodel_forward.",
                                   "charmodel_backward.",
                                   "POS charLM directions disagree with their asset slots",
                                   kPOSFamily);
    }
    if (use_transformer) detail::attach_transformer(encoders, bundle, assets);

    // Names, in the order in which the first absent one is named: every
    // tensor the network reads besides the character LMs' own.
    std::vector<std::string> network;
    // Besides checking each name, `network` collects the names for the single dtype check made
    // before folding.
    const auto require = [&](std::string name) {
        tensors.weight(name);
        network.push_back(std::move(name));
    };
    for (const char* name :
         {"word_emb.weight", "pretrained_emb.weight", "trans_pretrained.weight",
          "taggerlstm_h_init", "taggerlstm_c_init", "upos_hid.weight", "upos_hid.bias",
          "upos_clf.weight", "upos_clf.bias", "upos_emb.weight", "xpos_hid.weight",
          "xpos_hid.bias", "ufeats_hid.weight", "ufeats_hid.bias"}) {
        require(name);
    }
    // Composite XPOS has one numbered classifier per component. Plain XPOS has one unnumbered
    // classifier.
    auto xpos_prefix = [&](std::size_t k) {
        return xpos_composite ? "xpos_clf." + std::to_string(k) + ".W_bilin."
                              : std::string("xpos_clf.W_bilin.");
    };
    const std::size_t xpos_classifiers = xpos_composite ? xpos_part_names.size() : 1;
    for (std::size_t k = 0; k < xpos_classifiers; ++k) {
        require(xpos_prefix(k) + "weight");
        require(xpos_prefix(k) + "bias");
    }
    // The built-in character model's tensors are needed only without charlm. The LM transforms are
    // needed only when charlm_transform_dim is positive.
    if (!charlm) {
        for (const char* name :
             {"charmodel.char_emb.weight", "charmodel.char_attn.weight", "charmodel.charlstm_h_init",
              "charmodel.charlstm_c_init", "charmodel.charlstm.lstm.weight_ih_l0",
              "charmodel.charlstm.lstm.weight_hh_l0", "charmodel.charlstm.lstm.bias_ih_l0",
              "charmodel.charlstm.lstm.bias_hh_l0", "trans_char.weight"}) {
            require(name);
        }
    } else if (charlm_transform_dim > 0) {
        require("charmodel_forward_transform.weight");
        require("charmodel_backward_transform.weight");
    }
    // Each highway layer is a one-layer LSTM with both directions plus a highway and a gate
    // linear. For num_layers 2 this ranges from taggerlstm.lstm.0.lstm.weight_ih_l0 to
    // taggerlstm.gate.1.bias.
    for (std::int64_t i = 0; i < num_layers; ++i) {
        const std::string layer = std::to_string(i);
        for (const char* suffix : {"weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0",
                                   "weight_ih_l0_reverse", "weight_hh_l0_reverse",
                                   "bias_ih_l0_reverse", "bias_hh_l0_reverse"}) {
            require("taggerlstm.lstm." + layer + ".lstm." + suffix);
        }
        for (const char* part : {"highway.", "gate."}) {
            require("taggerlstm." + std::string(part) + layer + ".weight");
            require("taggerlstm." + std::string(part) + layer + ".bias");
        }
    }
    auto feats_prefix = [](std::size_t j) { return "ufeats_clf." + std::to_string(j) + ".W_bilin."; };
    for (std::size_t j = 0; j < feats_vocab.size(); ++j) {
        require(feats_prefix(j) + "weight");
        require(feats_prefix(j) + "bias");
    }
    // The classifiers present are as many as the vocabulary's components and
    // features: one past them is one the vocabulary has lost, and every
    // classifier after the lost one would read another's values.
    const auto present = [&](const std::string& prefix) {
        // Either tensor of the next prefix is enough to show an extra classifier.
        return tensors.find(prefix + "weight") != nullptr || tensors.find(prefix + "bias") != nullptr;
    };
    // Only composite XPOS is checked, since plain XPOS has no numbered prefix to run past. With
    // three parts in the vocabulary, an xpos_clf.3.W_bilin.weight fails here.
    if (xpos_composite && present(xpos_prefix(xpos_classifiers))) {
        fail("POS vocabulary does not match the composite XPOS classifiers present at "
             "assets.vocab.xpos._id2unit");
    }
    // With an empty feats vocabulary this looks for ufeats_clf.0, so any feature classifier at all
    // is rejected.
    if (present(feats_prefix(feats_vocab.size()))) {
        fail("POS vocabulary does not match the feature classifiers present at " + feats_path);
    }

    // Shapes, each rule with its own message; a tensor without the
    // dimensions its rule is about fails the rule.
    const auto rows_are = [](const at::Tensor& tensor, std::int64_t dims, std::size_t rows) {
        // A tensor of another rank fails even when its first size matches.
        return tensor.dim() == dims && tensor.size(0) == count(rows);
    };
    const at::Tensor& word_emb = tensors.weight("word_emb.weight");
    const at::Tensor& pretrained_emb = tensors.weight("pretrained_emb.weight");
    // The pretrained embedding's width is checked later, against trans_pretrained.
    if (!rows_are(word_emb, 2, word_vocab.size()) || word_emb.size(1) != word_emb_dim ||
        !rows_are(pretrained_emb, 2, pretrain_vocab.size()) ||
        !rows_are(tensors.weight("upos_clf.weight"), 2, upos_names.size())) {
        fail(kVocabularyShapes);
    }
    // Each XPOS weight is [classes, ·, ·], with the classes counted by the plain names or by that
    // component's names.
    for (std::size_t k = 0; k < xpos_classifiers; ++k) {
        const at::Tensor& weight = tensors.weight(xpos_prefix(k) + "weight");
        if (xpos_composite && !rows_are(weight, 3, xpos_part_names[k].size())) {
            fail("composite XPOS tensor dimensions disagree with its vocabulary");
        }
        if (!xpos_composite && !rows_are(weight, 3, xpos_names.size())) {
            fail("XPOS tensor dimensions disagree with its vocabulary");
        }
    }
    for (std::size_t j = 0; j < feats_vocab.size(); ++j) {
        const auto& [name, values] = feats_vocab[j];
        if (!rows_are(tensors.weight(feats_prefix(j) + "weight"), 3, values.size())) {
            fail("POS feature tensor dimensions disagree with its vocabulary at " + feats_path + "." +
                 name);
        }
    }
    // Without charlm the built-in character embedding must have one row per character id.
    if (!charlm && !rows_are(tensors.weight("charmodel.char_emb.weight"), 2, char_vocab.size())) {
        fail("POS character tensor dimensions disagree with its vocabulary");
    }
    // The configured widths are bounded by nothing but the tensors they must
    // match: a width that overflows matches none.
    bool overflow = false;
    // This is the character part of the input width. The built-in model's rows are projected to
    // transformed_dim. Transformed LM rows are two of charlm_transform_dim. Untransformed LM rows
    // are the sum of both LMs' hidden sizes.
    std::int64_t characters = transformed_dim;
    if (charlm && charlm_transform_dim > 0) {
        // The GCC/Clang builtin reports overflow instead of wrapping.
        overflow |= __builtin_mul_overflow(charlm_transform_dim, 2, &characters);
    } else if (charlm) {
        characters = encoders.charlm_forward->hidden_size() + encoders.charlm_backward->hidden_size();
    }
    // The parts are summed in the same order as the blocks that batch_inputs lays end to end: word
    // embedding, pretrained projection, character part, transformer rows. With widths 75 + 125 +
    // 125 + 0, the input width is 325.
    std::int64_t input_width = 0;
    for (const std::int64_t part : {word_emb_dim, transformed_dim, characters,
                                    use_transformer ? encoders.transformer->hidden_size() : 0}) {
        // Overflow is accumulated across the parts so that a single message covers any of them.
        overflow |= __builtin_add_overflow(input_width, part, &input_width);
    }
    // Both directions of the first layer read the input.
    const auto reads_input = [&](const char* name) {
        const at::Tensor& weight = tensors.weight(name);
        return weight.dim() == 2 && weight.size(1) == input_width;
    };
    // The overflow flag is tested first, so a wrapped width is never compared with the weights.
    if (overflow || !reads_input("taggerlstm.lstm.0.lstm.weight_ih_l0") ||
        !reads_input("taggerlstm.lstm.0.lstm.weight_ih_l0_reverse")) {
        fail("POS tagger input size disagrees with its embedding profile");
    }

    // Beyond the rules above, every tensor the network reads must fit the
    // one it feeds, so that a model that loads also runs. Ids index the
    // embeddings' rows, the unknown id 1 of a word not in the vocabulary
    // among them.
    tensors.check_lookup_table(word_vocab, "word_emb.weight");
    tensors.check_lookup_table(pretrain_vocab, "pretrained_emb.weight");
    if (!charlm) tensors.check_lookup_table(char_vocab, "charmodel.char_emb.weight");

    // The network's weights.
    weights.word_embedding = word_emb;
    weights.pretrained_embedding = pretrained_emb;
    // Without bias. Its weight must map the pretrained embedding's width to transformed_dim.
    weights.trans_pretrained = tensors.linear("trans_pretrained.", false);
    tensors.validate_shape("trans_pretrained.weight", {transformed_dim, pretrained_emb.size(1)});
    if (!charlm) {
        // The attention-pooled character model is built from the charmodel. tensors, and its
        // hidden size is the input width trans_char must take.
        character_model = detail::CharModel::attention_pooled(tensors, "charmodel.");
        weights.trans_char = tensors.linear("trans_char.", false);
        tensors.validate_shape("trans_char.weight", {transformed_dim, character_model->hidden_size()});
    } else if (charlm_transform_dim > 0) {
        weights.forward_transform = tensors.linear("charmodel_forward_transform.", false);
        weights.backward_transform = tensors.linear("charmodel_backward_transform.", false);
        tensors.validate_shape("charmodel_forward_transform.weight",
                               {charlm_transform_dim, encoders.charlm_forward->hidden_size()});
        tensors.validate_shape("charmodel_backward_transform.weight",
                               {charlm_transform_dim, encoders.charlm_backward->hidden_size()});
    }
    // Built with the input width checked above against both first-layer directions.
    tagger = detail::HighwayLSTM(tensors, "taggerlstm", num_layers, input_width);

    // The heads over the encoder's 2H outputs: hidden layers [A, 2H] and
    // [A], classifiers of at least one class (nothing to choose from
    // otherwise), an embedding row for every UPOS id the classifier can
    // choose, biaffine scorers [C, A + 1, T + 1] and [C] over a hidden layer
    // of A and the embedding's T.
    const std::int64_t encoded = 2 * tagger.hidden_size();
    // Each hidden layer must read the encoder's 2H columns and carry a bias of one value per
    // output row.
    const auto hidden_layer = [&](const std::string& prefix) {
        LinearWeights layer = tensors.linear(prefix);
        if (layer.weight.dim() != 2 || layer.weight.size(1) != encoded) {
            tensors.fail_shape(prefix + "weight");
        }
        if (layer.bias.sizes() != at::IntArrayRef{layer.weight.size(0)}) tensors.fail_shape(prefix + "bias");
        return layer;
    };
    weights.upos_hidden = hidden_layer("upos_hid.");
    weights.upos_classifier = tensors.linear("upos_clf.");
    const std::int64_t upos_count = count(upos_names.size());
    // The UPOS classifier must read the UPOS hidden layer's outputs and have at least one class.
    // Its row count was already checked against the names.
    if (upos_count < 1 || weights.upos_classifier.weight.size(1) != weights.upos_hidden.weight.size(0)) {
        tensors.fail_shape("upos_clf.weight");
    }
    tensors.validate_shape("upos_clf.bias", {upos_count});
    weights.upos_embedding = tensors.weight("upos_emb.weight");
    // Extra embedding rows beyond the UPOS names are allowed, so P may exceed the number of UPOS
    // classes. Only ids below the class count are ever chosen.
    if (weights.upos_embedding.dim() != 2 || weights.upos_embedding.size(0) < upos_count) {
        tensors.fail_shape("upos_emb.weight");
    }
    weights.xpos_hidden = hidden_layer("xpos_hid.");
    weights.feats_hidden = hidden_layer("ufeats_hid.");
    const std::int64_t tag_width = weights.upos_embedding.size(1);
    // Each biaffine weight is [C >= 1, A + 1, T + 1]. The + 1s are the ones columns that with_ones
    // adds to the hidden features and to the embedding.
    const auto biaffine = [&](const std::string& prefix, const LinearWeights& hidden) {
        const at::Tensor& weight = tensors.weight(prefix + "weight");
        if (weight.dim() != 3 || weight.size(0) < 1 || weight.size(1) != hidden.weight.size(0) + 1 ||
            weight.size(2) != tag_width + 1) {
            tensors.fail_shape(prefix + "weight");
        }
        tensors.validate_shape(prefix + "bias", {weight.size(0)});
        return std::pair{weight, tensors.weight(prefix + "bias")};
    };
    std::vector<std::pair<at::Tensor, at::Tensor>> xpos_heads;
    for (std::size_t k = 0; k < xpos_classifiers; ++k) {
        xpos_heads.push_back(biaffine(xpos_prefix(k), weights.xpos_hidden));
    }
    std::vector<std::pair<at::Tensor, at::Tensor>> feats_heads;
    for (std::size_t j = 0; j < feats_vocab.size(); ++j) {
        feats_heads.push_back(biaffine(feats_prefix(j), weights.feats_hidden));
    }
    // The network runs in the dtype of its word embedding, which every
    // tensor it reads shares.
    tensors.common_floating_dtype(network);
    // The folded tables are computed without autograd recording, like every run of the network.
    c10::InferenceMode guard;
    // Folding comes last, after every tensor it reads has passed its shape and dtype checks.
    weights.xpos = BiaffineGroup(xpos_heads, weights.upos_embedding);
    weights.feats = BiaffineGroup(feats_heads, weights.upos_embedding);

    // The multiply-adds of a word's input row (its projections, and writing
    // the row) and of its heads.
    input_row_work = detail::kRowOverheadWork + input_width +
                     weight_matrix_elements(std::array{weights.trans_pretrained.weight, weights.trans_char.weight,
                                                       weights.forward_transform.weight,
                                                       weights.backward_transform.weight});
    // folded[0] is one UPOS slice [sum C_k, a + 1], which is the work of one word's biaffine
    // product. An undefined table, from a group without classifiers, adds nothing.
    head_row_work = detail::kRowOverheadWork +
                    weight_matrix_elements(std::array{weights.upos_hidden.weight, weights.upos_classifier.weight,
                                                      weights.xpos_hidden.weight, weights.feats_hidden.weight}) +
                    (weights.xpos.folded.defined() ? weights.xpos.folded[0].numel() : 0) +
                    (weights.feats.folded.defined() ? weights.feats.folded[0].numel() : 0);
}

// ---------------------------------------------------------------------------
// Running

at::Tensor POSPlan::Impl::batch_inputs(std::span<const std::vector<std::string>* const> sentences,
                                       std::span<const at::Tensor> forward,
                                       std::span<const at::Tensor> backward) const {
    // Counted first so that the id vectors are reserved once for the whole batch.
    std::size_t total = 0;
    for (const std::vector<std::string>* words : sentences) total += words->size();
    std::vector<std::int64_t> word_ids;
    std::vector<std::int64_t> pretrain_ids;
    std::vector<std::vector<std::int64_t>> characters;
    word_ids.reserve(total);
    pretrain_ids.reserve(total);
    if (!charlm) characters.reserve(total);
    for (const std::vector<std::string>* words : sentences) {
        for (const std::string& text : *words) {
            // Interruption checks are spaced by word count across the whole batch, counting from
            // 1.
            detail::sparse_interruption_point(word_ids.size() + 1, detail::kWordsPerInterruptionPoint);
            // The folded form feeds all three lookups: word, pretrained and characters.
            const std::string form = detail::fold_question_exclamation(text);
            word_ids.push_back(id_or_unknown(word_vocab, word_lower ? detail::unicode_lower(form) : form));
            // The pretrained lookup normalises the form rather than following the word
            // vocabulary's lowercase flag.
            pretrain_ids.push_back(id_or_unknown(pretrain_vocab, detail::normalize_vocab_word(form, true)));
            // With charlm no character ids are built, so empty words are rejected only on the
            // built-in character path.
            if (charlm) continue;
            if (form.empty()) fail("POS cannot encode an empty word");
            characters.push_back(detail::character_ids(form, char_vocab));
        }
    }
    // The character vectors and the attached encoders' rows of every word,
    // each computed by its own model, which looks for signals as it goes.
    at::Tensor characters_pooled;
    std::vector<at::Tensor> forward_rows;
    std::vector<at::Tensor> backward_rows;
    std::vector<at::Tensor> transformer_rows;
    if (!charlm) {
        // One pooled row per word, in word_ids order, which lets the blocks below narrow it by the
        // same first and count. The id lists are released as soon as they are encoded.
        characters_pooled = character_model->encode(characters);
        detail::release_in_steps(characters);
    } else {
        for (std::size_t s = 0; s < sentences.size(); ++s) {
            // Rows given by the caller are used when the spans are non-empty. sentence_inputs
            // passes empty spans, so the LMs run here one sentence at a time.
            forward_rows.push_back(forward.empty() ? encoders.charlm_forward->encode(*sentences[s]) : forward[s]);
            backward_rows.push_back(backward.empty() ? encoders.charlm_backward->encode(*sentences[s]) : backward[s]);
        }
    }
    if (use_transformer) {
        for (const std::vector<std::string>* words : sentences) {
            transformer_rows.push_back(encoders.transformer->encode(*words, false));
        }
    }
    // The per-sentence row lists are read as one run of words, so a block's rows may cross a
    // sentence boundary.
    const detail::RowsEndToEnd forward_of(forward_rows);
    const detail::RowsEndToEnd backward_of(backward_rows);
    const detail::RowsEndToEnd transformer_of(transformer_rows);

    // The rows block by block: a long sentence's embeddings and projections
    // take as long as its recurrence. The attached encoders' rows join the
    // network's dtype.
    const at::ScalarType dtype = weights.word_embedding.scalar_type();
    const auto words = static_cast<std::int64_t>(word_ids.size());
    // Each block pushes its parts in the order that input_width summed them, which is the column
    // layout the first LSTM layer's weights were checked against.
    return detail::join_row_blocks(words, input_row_work, [&](std::int64_t first, std::int64_t count,
                                                              std::vector<at::Tensor>& parts) {
        const auto block_of = [&](const std::vector<std::int64_t>& ids) { return detail::block_ids(ids, first, count); };
        parts.push_back(at::embedding(weights.word_embedding, block_of(word_ids)));
        parts.push_back(weights.trans_pretrained(at::embedding(weights.pretrained_embedding, block_of(pretrain_ids))));
        if (!charlm) {
            // This is the same range of words as the id blocks above, because the pooled rows
            // follow word_ids.
            parts.push_back(weights.trans_char(characters_pooled.narrow(0, first, count)));
        } else {
            for (const auto& [rows, transform] : {std::pair{&forward_of, &weights.forward_transform},
                                                  std::pair{&backward_of, &weights.backward_transform}}) {
                // The forward part comes before the backward part. LM rows are cast to the
                // network's dtype and transformed only when charlm_transform_dim is positive.
                at::Tensor features = rows->rows(first, count).to(dtype);
                parts.push_back(charlm_transform_dim > 0 ? (*transform)(features) : features);
            }
        }
        if (use_transformer) parts.push_back(transformer_of.rows(first, count).to(dtype));
    });
}

at::Tensor POSPlan::Impl::sentence_inputs(const std::vector<std::string>& words) const {
    // A one-sentence span with no given LM rows, so with charlm the LMs run inside batch_inputs.
    const std::vector<std::string>* one[] = {&words};
    return batch_inputs(one, {}, {});
}

at::Tensor POSPlan::Impl::encode(const std::vector<std::string>& words) const {
    // Expects at least one word. POSPlan::tag returns early on an empty sentence.
    return tagger.encode(sentence_inputs(words));
}

std::vector<POSTag> POSPlan::Impl::tag_encoded(const at::Tensor& encoded) const {
    // The heads and the tags block by block of words: over a long sentence
    // they take as long as its recurrence.
    std::vector<POSTag> tags;
    tags.reserve(static_cast<std::size_t>(encoded.size(0)));
    // Blocks are sized by head_row_work, and each block appends its tags in row order, so `tags`
    // ends up in the encoder's row order.
    detail::for_row_blocks(encoded.size(0), head_row_work, [&](std::int64_t first, std::int64_t count) {
        const at::Tensor rows = encoded.narrow(0, first, count);
        // UPOS is decided first because its ids choose the folded XPOS and feature tables. It is
        // made contiguous so the ids can be read as a flat array of n values.
        const at::Tensor upos =
            at::argmax(weights.upos_classifier(at::relu(weights.upos_hidden(rows))), 1).contiguous();
        // The span points into `upos`, which outlives both best() calls in this block.
        const std::span<const std::int64_t> upos_ids(upos.const_data_ptr<std::int64_t>(),
                                                     static_cast<std::size_t>(upos.numel()));
        const at::Tensor xpos = weights.xpos.best(at::relu(weights.xpos_hidden(rows)), upos_ids);
        const at::Tensor feats = weights.feats.best(at::relu(weights.feats_hidden(rows)), upos_ids);
        append_tags(upos, xpos, feats, tags);
    });
    return tags;
}

void POSPlan::Impl::append_tags(const at::Tensor& upos, const at::Tensor& xpos, const at::Tensor& feats,
                                std::vector<POSTag>& tags) const {
    // The three tensors are contiguous int64 ids: upos [n], and xpos and feats [n, width], read
    // row-major at stride width.
    const std::int64_t n = upos.size(0);
    const std::int64_t* upos_ids = upos.const_data_ptr<std::int64_t>();
    const std::int64_t* xpos_ids = xpos.const_data_ptr<std::int64_t>();
    const std::int64_t* feats_ids = feats.const_data_ptr<std::int64_t>();
    const std::int64_t xpos_width = xpos.size(1);
    const std::int64_t feats_width = feats.size(1);
    auto in_range = [](std::int64_t id, std::size_t size) { return id >= 0 && id < count(size); };

    for (std::int64_t i = 0; i < n; ++i) {
        POSTag& tag = tags.emplace_back();
        // Every id is range-checked before it indexes a name list.
        if (!in_range(upos_ids[i], upos_names.size())) fail("POS classifier produced an invalid id");
        tag.upos = upos_names[static_cast<std::size_t>(upos_ids[i])];

        const std::int64_t* row = xpos_ids + i * xpos_width;
        if (xpos_composite) {
            for (std::size_t k = 0; k < xpos_part_names.size(); ++k) {
                const std::int64_t id = row[k];
                // A component with id 2 is left out. For part ids {5, 2, 7} the tag is part 0's
                // name 5, the separator, then part 2's name 7. When every part is left out the
                // field becomes "_".
                if (id == 2) continue;
                if (!in_range(id, xpos_part_names[k].size())) {
                    fail("composite XPOS classifier produced an invalid id");
                }
                if (!tag.xpos.empty()) tag.xpos += xpos_separator;
                tag.xpos += xpos_part_names[k][static_cast<std::size_t>(id)];
            }
            if (tag.xpos.empty()) tag.xpos = "_";
        } else {
            const std::int64_t id = row[0];
            if (!in_range(id, xpos_names.size())) fail("XPOS classifier produced an invalid id");
            // `&&` binds tighter than `?:`, so id 2 becomes "_" only with xpos_ignore. Otherwise
            // it maps to its name like any other id.
            tag.xpos = id == 2 && xpos_ignore ? "_" : xpos_names[static_cast<std::size_t>(id)];
        }

        row = feats_ids + i * feats_width;
        // Classifier k names feats_vocab[k]. Features with id 2 are left out, and the rest are
        // joined in vocabulary order, for example Case=Nom|Number=Sing. With none left the field
        // is "_".
        for (std::size_t k = 0; k < feats_vocab.size(); ++k) {
            const std::int64_t id = row[k];
            if (id == 2) continue;
            const auto& [name, values] = feats_vocab[k];
            if (!in_range(id, values.size())) fail("feature classifier produced an invalid id");
            if (!tag.feats.empty()) tag.feats += '|';
            tag.feats.append(name).append(1, '=').append(values[static_cast<std::size_t>(id)]);
        }
        if (tag.feats.empty()) tag.feats = "_";
    }
}

std::vector<std::vector<std::size_t>> POSPlan::Impl::batches(
    std::span<const std::size_t> lengths) const {
    std::vector<std::ranges::iota_view<std::size_t, std::size_t>> extents;
    extents.reserve(lengths.size());
    for (const std::size_t length : lengths) extents.emplace_back(std::size_t{0}, length);
    std::vector<std::size_t> order;
    for (const std::size_t position : longest_first_order(extents)) {
        // Sentences without words are dropped here, so they join no batch and their results stay
        // at their defaults.
        if (lengths[position] > 0) order.push_back(position);
    }
    std::vector<std::vector<std::size_t>> result;
    // Batches are filled greedily from the ordered list. The first sentence taken is the longest
    // of its batch, so its length bounds every member's.
    for (std::size_t next = 0; next < order.size();) {
        const auto longest = static_cast<std::int64_t>(lengths[order[next]]);
        std::vector<std::size_t>& batch = result.emplace_back(1, order[next++]);
        while (next < order.size()) {
            const auto m = static_cast<std::int64_t>(batch.size()) + 1;
            // m counts the batch with the candidate added. With limits 250 and 5000 and a longest
            // of 40 words, m reaches 125 (5000 tokens) and the 126th sentence (5040) starts a new
            // batch. A 6000-word sentence is already alone at m = 2 and stands alone.
            if (m > batch_size || m * longest > batch_maximum_tokens) break;
            batch.push_back(order[next++]);
        }
    }
    return result;
}

void POSPlan::Impl::encode_batches(std::span<const std::vector<std::string>* const> sentences,
                                   const std::vector<at::Tensor>* forward,
                                   const std::vector<at::Tensor>* backward,
                                   const EncodedBatch& take) const {
    std::vector<std::size_t> lengths;
    lengths.reserve(sentences.size());
    for (const auto* words : sentences) lengths.push_back(words->size());
    for (const std::vector<std::size_t>& batch : batches(lengths)) {
        // Interruption is checked between batches, before any work on the next one.
        interruption_point();
        std::vector<const std::vector<std::string>*> members;
        std::vector<std::int64_t> batch_lengths;
        // The batch's total words, which sizes the guard's work.
        std::int64_t positions = 0;
        for (const std::size_t i : batch) {
            members.push_back(sentences[i]);
            batch_lengths.push_back(count(lengths[i]));
            positions += batch_lengths.back();
        }
        // The batch on the threads of its encoder's multiply-adds at the
        // grain of a recurrence (the character LMs open their own guards).
        const SmallWorkGuard small(positions * tagger.work_per_position(), kRecurrentWorkPerThread);
        // The character-LM rows: the given ones, or the LMs run over this
        // batch's sentences only.
        std::vector<at::Tensor> batch_forward;
        std::vector<at::Tensor> batch_backward;
        // Given rows are indexed by the caller's positions. `backward` must be given whenever
        // `forward` is. vector::at throws on a list shorter than the sentences.
        if (charlm && forward != nullptr) {
            for (const std::size_t i : batch) {
                batch_forward.push_back(forward->at(i));
                batch_backward.push_back(backward->at(i));
            }
        } else if (charlm) {
            // Only this batch's sentences are run, so LM memory follows the batch.
            batch_forward = encoders.charlm_forward->encode_many(members, {});
            batch_backward = encoders.charlm_backward->encode_many(members, {});
        }
        // The inputs are laid end to end in `members` order, the order of `batch_lengths`.
        at::Tensor inputs = batch_inputs(members, batch_forward, batch_backward);
        at::Tensor encoded = tagger.encode_rows(inputs, batch_lengths);
        // Released before `take`, so the heads run without holding the batch's inputs.
        release_in_steps(inputs);
        // `take` gets the caller's positions and the full lengths list, which it indexes by those
        // positions.
        take(batch, lengths, encoded);
        release_in_steps(encoded);
    }
}

std::vector<at::Tensor> POSPlan::Impl::encode_many(
    const std::vector<std::vector<std::string>>& sentences, const std::vector<at::Tensor>& forward,
    const std::vector<at::Tensor>& backward) const {
    // Sentences without words are in no batch, so their tensors stay undefined.
    std::vector<at::Tensor> result(sentences.size());
    encode_batches(pointers_to(sentences), &forward, &backward,
                   [&](std::span<const std::size_t> batch, std::span<const std::size_t> lengths,
                       const at::Tensor& encoded) {
                       std::int64_t offset = 0;
                       for (const std::size_t i : batch) {
                           // Sentences are cut from the batch's rows in batch order, walking an
                           // offset by each one's length.
                           result[i] = encoded.narrow(0, offset, count(lengths[i])).contiguous();
                           offset += count(lengths[i]);
                       }
                   });
    return result;
}

std::vector<std::vector<POSTag>> POSPlan::Impl::tag_encoded_many(
    const std::vector<at::Tensor>& encoded,
    const std::vector<std::vector<std::string>>& sentences) const {
    if (encoded.size() != sentences.size()) {
        fail("POS encoded and sentence batches must have equal lengths");
    }
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const std::size_t n = sentences[i].size();
        // Sentences without words are not checked, so an undefined tensor is accepted for them.
        if (n > 0 && (!encoded[i].defined() || encoded[i].dim() < 1 ||
                      encoded[i].size(0) != count(n))) {
            fail("POS encoded sentence length does not match its words");
        }
        lengths.push_back(n);
    }
    std::vector<std::vector<POSTag>> result(sentences.size());
    // This reuses the encoding's batching rules, so the heads run over the same groupings of
    // sentences that tag_many would use.
    for (const std::vector<std::size_t>& batch : batches(lengths)) {
        interruption_point();
        std::vector<at::Tensor> rows;
        for (const std::size_t i : batch) rows.push_back(encoded[i]);
        // The batch's rows are joined end to end, tagged as one run and split back by length.
        hand_out(tag_encoded(at::cat(rows, 0)), batch, lengths, result);
    }
    return result;
}

std::vector<std::vector<POSTag>> POSPlan::Impl::tag_many(
    std::span<const std::vector<std::string>* const> sentences) const {
    std::vector<std::vector<POSTag>> result(sentences.size());
    encode_batches(sentences, nullptr, nullptr,
                   [&](std::span<const std::size_t> batch, std::span<const std::size_t> lengths,
                       const at::Tensor& encoded) {
                       // The heads run on each batch while it is still held, before encode_batches
                       // releases it.
                       hand_out(tag_encoded(encoded), batch, lengths, result);
                   });
    return result;
}

void stage_pos_tags(detail::StagedAnnotations& staged, const WordSequence& words,
                    const std::vector<POSTag>& tags) {
    // Tags are matched to words by position, so the two counts must agree.
    if (words.size() != tags.size()) fail("POS word and tag counts disagree");
    auto value = [](const std::string& text) {
        return text == "_" ? std::nullopt : std::optional<std::string>(text);
    };
    // Three fields per word: UPOS, XPOS and features.
    staged.reserve(3 * tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // Staging interns the strings in the document's pool and changes no
        // annotation: a stop here leaves the document as it was.
        detail::sparse_interruption_point(i + 1, detail::kWordsPerInterruptionPoint);
        const Word word = words.at(count(i));
        staged.set(word, &DocumentStorage::word_upos, value(tags[i].upos));
        staged.set(word, &DocumentStorage::word_xpos, value(tags[i].xpos));
        staged.set(word, &DocumentStorage::word_feats, value(tags[i].feats));
    }
}

// ---------------------------------------------------------------------------
// The plan

POSPlan::POSPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kPOSFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}
POSPlan::POSPlan(POSPlan&& other) noexcept = default;
POSPlan& POSPlan::operator=(POSPlan&& other) noexcept = default;
POSPlan::~POSPlan() = default;

const ModelBundle& POSPlan::bundle() const { return *impl_->bundle; }

std::vector<POSTag> POSPlan::tag(const std::vector<std::string>& words) const {
    // An empty sentence returns no tags without running the network, which expects at least one
    // word.
    if (words.empty()) return {};
    // The network runs without autograd recording.
    c10::InferenceMode guard;
    return impl_->tag_encoded(impl_->encode(words));
}

// One document runs through the batches of the bulk path: its sentences
// share the encoder's and the heads' runs, and nothing is written unless
// every sentence is tagged.
Document POSPlan::process(Document document) const {
    std::vector<Document> one;
    // The result is the one document that process_bulk returns.
    one.push_back(std::move(document));
    return std::move(process_bulk(std::move(one)).front());
}

std::vector<Document> POSPlan::process_bulk(std::vector<Document> documents) const {
    // `sentence_words` and `texts` grow in step. Index k is the k-th sentence across all documents
    // in order, which is also the index of its tags.
    std::vector<WordSequence> sentence_words;
    std::vector<std::vector<std::string>> texts;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (const Document& document : documents) {
        const SentenceSequence sentences = document.sentences();
        for (std::uint64_t s = 0; s < sentences.size(); ++s) {
            WordSequence words = sentences.at(count(s)).words();
            // Pacing counts one unit per sentence and one per word while texts are copied out.
            pace.add(1);
            std::vector<std::string>& sentence = texts.emplace_back();
            sentence.reserve(words.size());
            for (std::uint64_t i = 0; i < words.size(); ++i) {
                pace.add(1);
                sentence.push_back(words.at(static_cast<std::int64_t>(i)).text());
            }
            sentence_words.push_back(std::move(words));
        }
    }
    // With no sentences in any document, the documents come back untouched and no model runs.
    if (texts.empty()) return documents;
    const std::vector<const std::vector<std::string>*> sentences = pointers_to(texts);
    std::vector<std::vector<POSTag>> tags;
    {
        // The guard covers only the network, not the staging and storing that follow.
        c10::InferenceMode guard;
        tags = impl_->tag_many(sentences);
    }
    // Written together once all are made: running out of memory leaves the
    // documents as they were.
    detail::StagedAnnotations staged;
    for (std::size_t k = 0; k < sentence_words.size(); ++k) {
        // Each sentence's staging counts its tags plus one toward the pacing.
        pace.add(static_cast<std::int64_t>(tags[k].size()) + 1);
        stage_pos_tags(staged, sentence_words[k], tags[k]);
    }
    // Every tag of every document is written in this single store, after all of them have been
    // staged.
    staged.store();
    // The documents are whole: what is left goes between interruption points.
    detail::release_in_steps(tags);
    detail::release_in_steps(texts);
    detail::release_in_steps(sentence_words);
    return documents;
}

}  // namespace lintara
