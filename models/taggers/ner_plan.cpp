// NERPlan: loading (the native profile's checks, vocabularies, tag columns,
// attached encoders, tensor names and shapes) and the plan's entry points.

#include <ATen/ATen.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lintara/interrupt.hpp"
#include "models/taggers/ner_impl.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/row_blocks.hpp"

namespace lintara {
namespace {

[[noreturn]] void fail(const std::string& message) { kNERFamily.fail(message); }

constexpr std::string_view kArchitecture =
    "unsupported NER architecture; the native profile requires static and delta word embeddings, "
    "a bidirectional character LSTM without recurrent dropout, and a standard bidirectional "
    "tagger LSTM";

}  // namespace

std::vector<std::vector<std::string>> read_ner_tag_columns(const detail::JsonValue& tag) {
    constexpr std::string_view kPath = "assets.vocab.tag._id2unit";
    const detail::JsonValue::Object& keyed =
        tag.at("_id2unit", "assets.vocab.tag").as_object(kPath);
    const std::size_t count = keyed.size();
    std::vector<std::vector<std::string>> columns(count);
    // A column is filled once: two keys of one number ("0" and "00") are a gap
    // elsewhere, even when the first one's list was empty.
    std::vector<bool> filled(count, false);
    for (const auto& [key, names] : keyed) {
        const char* begin = key.c_str();
        char* end = nullptr;
        errno = 0;
        const unsigned long long number = std::strtoull(begin, &end, 10);
        if (end == begin || errno == ERANGE) {
            fail("NER tag vocabulary column is not numeric: '" + key + "'");
        }
        if (static_cast<std::size_t>(end - begin) != key.size() || number >= count ||
            filled[number]) {
            fail("NER tag vocabulary columns are not contiguous");
        }
        filled[number] = true;
        const std::string path = std::string(kPath) + "." + key;
        const detail::JsonValue::Array& entries = names.as_array(path);
        std::vector<std::string>& column = columns[number];
        column.reserve(entries.size());
        for (const detail::JsonValue& entry : entries) column.push_back(entry.as_string(path + "[]"));
    }
    return columns;
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// The name checks, in the order in which the first absent tensor is named.
void require_tensor_names(const PlanTensors& tensors, const NERPlan::Impl& model) {
    for (std::string_view name :
         {"word_emb.weight", "delta_emb.weight", "taggerlstm_h_init", "taggerlstm_c_init"}) {
        tensors.weight(name);
    }
    // The configured layer counts must be the layers present (checked before
    // anything is sized by them), and the LSTMs' tensors must fit one
    // another; the first layers' input widths are checked with the shapes.
    auto require_lstm = [&](std::string_view prefix, std::int64_t layers, std::string_view key) {
        tensors.make_lstm_weights(prefix, layers, /*bidirectional=*/true, -1, key);
    };
    if (!model.charlm) {
        for (std::string_view name : {"charmodel.char_emb.weight", "charmodel.charlstm_h_init",
                                      "charmodel.charlstm_c_init"}) {
            tensors.weight(name);
        }
        require_lstm("charmodel.charlstm.lstm.", model.char_num_layers, "char_num_layers");
    }
    require_lstm("taggerlstm.lstm.", model.num_layers, "num_layers");
    if (model.input_transform) tensors.linear("input_transform.");
    for (std::size_t i = 0; i < model.tag_columns.size(); ++i) {
        const std::string index = std::to_string(i);
        tensors.linear("tag_clfs." + index + ".");
        tensors.weight("crits." + index + "._transitions");
    }
}

// The rules of the shape check, each with its own message; a tensor
// without the dimensions its rule is about fails the rule.
void require_shapes(const PlanTensors& tensors, const NERPlan::Impl& model) {
    auto check = [](bool holds, std::string_view message) {
        if (!holds) fail(std::string(message));
    };
    constexpr std::string_view kEmbedding = "NER embedding dimensions disagree with bundled vocabularies";
    const at::Tensor& word = tensors.weight("word_emb.weight");
    check(word.dim() == 2 && word.size(0) == static_cast<std::int64_t>(model.word_vocab.size()) &&
              word.size(1) == model.word_emb_dim,
          kEmbedding);
    const at::Tensor& delta = tensors.weight("delta_emb.weight");
    check(delta.dim() == 2 && delta.size(0) == static_cast<std::int64_t>(model.delta_vocab.size()) &&
              delta.size(1) == model.word_emb_dim,
          kEmbedding);

    std::int64_t width = model.word_emb_dim;
    if (model.use_transformer) width += model.encoders.transformer->hidden_size();
    if (model.charlm) {
        width += model.encoders.charlm_forward->hidden_size() +
                 model.encoders.charlm_backward->hidden_size();
    } else {
        const at::Tensor& characters = tensors.weight("charmodel.char_emb.weight");
        check(characters.dim() == 2 &&
                  characters.size(0) == static_cast<std::int64_t>(model.char_vocab.size()) &&
                  characters.size(1) == model.char_emb_dim,
              "NER character embedding dimensions disagree with its vocabulary");
        // The character model's vectors fill 2 x char_hidden_dim columns of
        // the tagger's input.
        if (tensors.weight("charmodel.charlstm.lstm.weight_hh_l0").size(1) != model.char_hidden_dim) {
            tensors.fail_shape("charmodel.charlstm.lstm.weight_hh_l0");
        }
        width += 2 * model.char_hidden_dim;
    }
    constexpr std::string_view kInput = "NER tagger input size disagrees with its embedding profile";
    if (model.input_transform) {
        check(tensors.weight("input_transform.weight").sizes() == at::IntArrayRef{width, width},
              kInput);
        check(tensors.weight("input_transform.bias").sizes() == at::IntArrayRef{width}, kInput);
    }
    // Both directions of the first layer read the input.
    check(tensors.weight("taggerlstm.lstm.weight_ih_l0").size(1) == width &&
              tensors.weight("taggerlstm.lstm.weight_ih_l0_reverse").size(1) == width,
          kInput);

    constexpr std::string_view kClassifier = "NER classifier dimensions disagree with tag vocabulary";
    for (std::size_t i = 0; i < model.tag_columns.size(); ++i) {
        const std::string index = std::to_string(i);
        const auto names = static_cast<std::int64_t>(model.tag_columns[i].size());
        const at::Tensor& weight = tensors.weight("tag_clfs." + index + ".weight");
        check(weight.dim() == 2 && weight.size(0) == names, kClassifier);
        check(tensors.weight("tag_clfs." + index + ".bias").sizes() == at::IntArrayRef{names},
              kClassifier);
        check(tensors.weight("crits." + index + "._transitions").sizes() ==
                  at::IntArrayRef{names, names},
              kClassifier);
    }
}

}  // namespace

NERPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened = check_bundle_kind(kNERFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    const detail::JsonValue& assets = opened.assets;
    const detail::JsonValue& config = assets.at("config", "assets");

    word_emb_dim = config_int(config, "word_emb_dim");
    char_emb_dim = config_int(config, "char_emb_dim");
    char_hidden_dim = config_int(config, "char_hidden_dim");
    char_num_layers = config_int(config, "char_num_layers");
    hidden_dim = config_int(config, "hidden_dim");
    num_layers = config_int(config, "num_layers");
    predict_tagset = config_int(config, "predict_tagset");
    lowercase = config_bool(config, "lowercase", true);
    char_lowercase = config_bool(config, "char_lowercase");
    input_transform = config_bool(config, "input_transform");
    connect_output_layers = config_bool(config, "connect_output_layers");
    charlm = config_bool(config, "charlm");
    const bool char_model = config_bool(config, "char");
    // "char" stays required with character LMs, although the character model
    // is then neither loaded nor run.
    if (!char_model || word_emb_dim <= 0 || char_emb_dim <= 0 || char_hidden_dim <= 0 ||
        char_num_layers <= 0 || hidden_dim <= 0 || num_layers <= 0 ||
        !(config_number(config, "char_rec_dropout") == 0.0)) {
        fail(std::string(kArchitecture));
    }
    use_transformer = detail::transformer_requested(config);
    if (const detail::JsonValue* scheme = config.find("scheme");
        scheme != nullptr && !scheme->is_null() &&
        scheme->as_string("assets.config.scheme") != "bioes") {
        fail("the native NER profile requires BIOES tags");
    }

    const detail::JsonValue& vocab = assets.at("vocab", "assets");
    const detail::JsonValue& classes = vocab.at("_key2class", "assets.vocab");
    for (const auto& [key, expected] : {std::pair<std::string_view, std::string_view>{"char", "CharVocab"},
                                        {"word", "PretrainedWordVocab"},
                                        {"delta", "WordVocab"},
                                        {"tag", "CompositeVocab"}}) {
        if (classes.at(key, "assets.vocab._key2class").as_string() != expected) {
            fail("unsupported NER vocabulary layout");
        }
    }
    const detail::JsonValue& word = vocab.at("word", "assets.vocab");
    const detail::JsonValue& delta = vocab.at("delta", "assets.vocab");
    word_vocab = read_unit2id(word, "assets.vocab.word");
    delta_vocab = read_unit2id(delta, "assets.vocab.delta");
    char_vocab = read_unit2id(vocab.at("char", "assets.vocab"), "assets.vocab.char");
    word_lower = read_vocab_lower(word, "assets.vocab.word");
    delta_lower = read_vocab_lower(delta, "assets.vocab.delta");
    tag_columns = read_ner_tag_columns(vocab.at("tag", "assets.vocab"));
    if (predict_tagset < 0 || predict_tagset >= static_cast<std::int64_t>(tag_columns.size())) {
        fail("NER predict_tagset is out of range");
    }

    const PlanTensors tensors(kNERFamily, bundle);
    if (charlm) {
        detail::attach_charlm_pair(encoders, bundle, assets, "charmodel_forward.",
                                   "charmodel_backward.",
                                   "NER charLM directions disagree with their asset slots",
                                   kNERFamily);
    }
    if (use_transformer) detail::attach_transformer(encoders, bundle, assets);
    require_tensor_names(tensors, *this);
    require_shapes(tensors, *this);

    // Beyond the rules above, every tensor the network reads must fit the
    // one it feeds, so that a model that loads also runs.
    weights.word_embedding = tensors.weight("word_emb.weight");
    weights.delta_embedding = tensors.weight("delta_emb.weight");
    // Ids index the embeddings' rows: the vocabularies' own, and the unknown
    // id 1 of a token not in the vocabulary (the delta table's row 0 or 1
    // stands for a token it does not hold).
    tensors.check_lookup_table(word_vocab, "word_emb.weight");
    tensors.check_lookup_table(delta_vocab, "delta_emb.weight");
    // The tensors the network reads, of one floating dtype.
    std::vector<std::string> network = {"word_emb.weight", "delta_emb.weight"};
    if (!charlm) {
        weights.characters =
            detail::CharModel::final_state(tensors, "charmodel.", char_num_layers, "char_num_layers");
        tensors.check_lookup_table(char_vocab, "charmodel.char_emb.weight");
        network.insert(network.end(), {"charmodel.char_emb.weight", "charmodel.charlstm_h_init",
                                       "charmodel.charlstm_c_init"});
        for (std::string& name : PlanTensors::lstm_names("charmodel.charlstm.lstm.", char_num_layers, true)) {
            network.push_back(std::move(name));
        }
    }
    if (input_transform) {
        weights.input_transform = tensors.linear("input_transform.");
        network.insert(network.end(), {"input_transform.weight", "input_transform.bias"});
    }
    weights.tagger = tensors.make_lstm_weights("taggerlstm.lstm.", num_layers, /*bidirectional=*/true);
    for (std::string& name : PlanTensors::lstm_names("taggerlstm.lstm.", num_layers, true)) {
        network.push_back(std::move(name));
    }
    // ATen's LSTM reads the initial states without checking them.
    const std::int64_t tagger_hidden = weights.tagger[1].size(1);  // weight_hh_l0 [4H, H]
    for (const char* name : {"taggerlstm_h_init", "taggerlstm_c_init"}) {
        if (tensors.weight(name).sizes() != at::IntArrayRef{2 * num_layers, 1, tagger_hidden}) {
            tensors.fail_shape(name);
        }
        network.emplace_back(name);
    }
    weights.tagger_initial = {tensors.weight("taggerlstm_h_init"), tensors.weight("taggerlstm_c_init")};
    // The classifiers that run, up to predict_tagset, read the tagger's 2H
    // outputs (and with connect_output_layers, from the second on, the
    // logits of the one before).
    for (std::size_t i = 0; i < tag_columns.size(); ++i) {
        const std::string index = std::to_string(i);
        NERClassifier& classifier = weights.classifiers.emplace_back(
            NERClassifier{tensors.linear("tag_clfs." + index + "."),
                          tensors.weight("crits." + index + "._transitions")});
        if (static_cast<std::int64_t>(i) > predict_tagset) continue;
        const std::int64_t previous =
            connect_output_layers && i > 0 ? static_cast<std::int64_t>(tag_columns[i - 1].size()) : 0;
        if (classifier.linear.weight.size(1) != 2 * tagger_hidden + previous) {
            tensors.fail_shape("tag_clfs." + index + ".weight");
        }
        network.push_back("tag_clfs." + index + ".weight");
        network.push_back("tag_clfs." + index + ".bias");
    }
    tensors.common_floating_dtype(network);
    if (lstm_weights_fit(weights.tagger, num_layers, /*bidirectional=*/true)) {
        weights.tagger_prepared = LstmWeights(weights.tagger, num_layers, /*bidirectional=*/true);
    }
    weights.decoded_transitions = weights.classifiers[static_cast<std::size_t>(predict_tagset)]
                                      .transitions.to(at::kFloat)
                                      .contiguous();

    // The multiply-adds of a token's input row (writing it, its transform)
    // and of its classifiers.
    input_row_work = detail::kRowOverheadWork + 2 * weights.tagger.front().size(1) +
                     weight_matrix_elements(std::array{weights.input_transform.weight});
    classifier_row_work = detail::kRowOverheadWork;
    for (std::int64_t j = 0; j <= predict_tagset; ++j) {
        classifier_row_work += weights.classifiers[static_cast<std::size_t>(j)].linear.weight.numel();
    }
}

// ---------------------------------------------------------------------------
// The plan

NERPlan::NERPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kNERFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}
NERPlan::NERPlan(NERPlan&& other) noexcept = default;
NERPlan& NERPlan::operator=(NERPlan&& other) noexcept = default;
NERPlan::~NERPlan() = default;

const ModelBundle& NERPlan::bundle() const { return *impl_->bundle; }

std::vector<std::string> NERPlan::tag(const std::vector<std::string>& tokens) const {
    if (tokens.empty()) return {};
    const std::vector<std::string>* one[] = {&tokens};
    return std::move(impl_->tag_many(one).front());
}

Document NERPlan::process(Document document) const {
    // Every sentence is tagged before any tag is written, so a failure leaves
    // the document's tags and entity spans as they were.
    const SentenceSequence sentences = document.sentences();
    std::vector<std::vector<std::string>> texts(sentences.size());
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (std::size_t s = 0; s < texts.size(); ++s) {
        const TokenSequence tokens = sentences.at(static_cast<std::int64_t>(s)).tokens();
        texts[s].reserve(tokens.size());
        pace.add(1);
        for (std::uint64_t i = 0; i < tokens.size(); ++i) {
            pace.add(1);
            texts[s].push_back(tokens.at(static_cast<std::int64_t>(i)).text());
        }
    }
    std::vector<std::vector<std::string>> tags = impl_->tag_many(texts);
    // The tags and the entity spans they give are written together once all
    // are made: running out of memory leaves the document as it was. Staging
    // interns the strings in the document's pool and changes no annotation:
    // a stop there leaves the document as it was.
    detail::StagedAnnotations staged;
    staged.reserve(document.num_tokens(), 0, document.num_tokens());
    for (std::size_t s = 0; s < tags.size(); ++s) {
        const TokenSequence tokens = sentences.at(static_cast<std::int64_t>(s)).tokens();
        pace.add(1);
        for (std::size_t i = 0; i < tags[s].size(); ++i) {
            pace.add(1);
            const Token token = tokens.at(static_cast<std::int64_t>(i));
            staged.set(token, &DocumentStorage::token_ner, tags[s][i]);
            staged.set(token, &DocumentStorage::token_multi_ner, std::span(&tags[s][i], 1));
        }
    }
    staged.rebuild_entities(document);
    staged.store();
    // The document is whole: what is left goes between interruption points.
    detail::release_in_steps(tags);
    detail::release_in_steps(texts);
    return document;
}

}  // namespace lintara
