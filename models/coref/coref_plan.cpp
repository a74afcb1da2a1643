// CorefPlan: loading and the word encoding (subwords, transformer windows,
// attention pooling), and the plan's public operations.

#include <ATen/ATen.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "lintara/interrupt.hpp"
#include "models/coref/coref_impl.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/row_blocks.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

// Raises the coref family's model error and never returns.
[[noreturn]] void fail(const std::string& message) { kCorefFamily.fail(message); }

// The span predictor's relative positions run from 0 to 127.
constexpr std::int64_t kSpanPositions = 128;
// The rows of the distance embedding, one per bucket 0 to 8 from coref_distance_bucket.
constexpr std::int64_t kDistanceBuckets = 9;

// Reads an integer field of the tokenizer object; errors name it as
// assets.transformer.tokenizer.<key>.
std::int64_t tokenizer_id(const detail::JsonValue& tokenizer, std::string_view key) {
    constexpr std::string_view kPath = "assets.transformer.tokenizer";
    std::string path(kPath);
    path += '.';
    path += key;
    return tokenizer.at(key, kPath).as_integer(path);
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading

CorefPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened = check_bundle_kind(kCorefFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    const detail::JsonValue& assets = opened.assets;
    const detail::JsonValue& config = assets.at("config", "assets");

    // Each of these keys must be present in the config; the three flags below are read with
    // config_bool.
    hidden_size = required_config_int(config, "hidden_size");
    const std::int64_t embedding_size = required_config_int(config, "embedding_size");
    const std::int64_t sp_embedding_size = required_config_int(config, "sp_embedding_size");
    a_scoring_batch_size = required_config_int(config, "a_scoring_batch_size");
    const std::int64_t n_hidden_layers = required_config_int(config, "n_hidden_layers");
    rough_k = required_config_int(config, "rough_k");
    bert_window_size = required_config_int(config, "bert_window_size");
    singletons = config_bool(config, "singletons");
    full_pairwise = config_bool(config, "full_pairwise");
    use_zeros = config_bool(config, "use_zeros");
    // Sizes must be positive and n_hidden_layers may be 0. A window must exceed 4 subwords, so it
    // keeps at least 3 subwords of text besides the open and close ids.
    if (hidden_size <= 0 || embedding_size <= 0 || sp_embedding_size <= 0 ||
        a_scoring_batch_size <= 0 || rough_k <= 0 || bert_window_size <= 4 || n_hidden_layers < 0) {
        fail("coref config dimensions are invalid");
    }

    // Every tensor is viewed (and its dtype checked) in manifest order.
    const PlanTensors tensors(kCorefFamily, bundle);

    const detail::JsonValue& transformer_assets = assets.at("transformer", "assets");
    transformer = std::make_unique<detail::NativeTransformer>(bundle, transformer_assets);
    // The pooled word vectors feed H-wide layers, so the encoder's width must be the config's.
    if (transformer->hidden_size() != hidden_size) {
        fail("coref transformer hidden size disagrees with config");
    }
    // A window holds bert_window_size subwords, special tokens included; the
    // package does not refuse longer runs, so the bound is kept here.
    const std::int64_t model_max_length = transformer_assets.at("model_max_length").as_integer();
    if (bert_window_size > model_max_length) {
        fail("coref bert_window_size exceeds the transformer model_max_length: " +
             std::to_string(bert_window_size) + " > " + std::to_string(model_max_length));
    }

    const detail::JsonValue& tokenizer = transformer_assets.at("tokenizer", "assets.transformer");
    // A negative id stands for an absent token: no cls_id means eos_id opens each window, and no
    // sep_id means eos_id closes it.
    const std::int64_t cls_id = tokenizer_id(tokenizer, "cls_id");
    const std::int64_t sep_id = tokenizer_id(tokenizer, "sep_id");
    tokenizer_id(tokenizer, "pad_id");  // required, though no window is padded
    const std::int64_t eos_id = tokenizer_id(tokenizer, "eos_id");
    // Every id sent to the model lies in the tokenizer's vocabulary.
    const auto vocabulary_size =
        static_cast<std::int64_t>(tokenizer.at("vocabulary").as_array().size());
    const auto in_vocabulary = [&](std::int64_t id) { return id >= 0 && id < vocabulary_size; };
    open_id = cls_id >= 0 ? cls_id : eos_id;
    close_id = sep_id >= 0 ? sep_id : eos_id;
    // Only the two ids actually sent are checked; if a token and its eos fallback are both
    // negative, loading fails here.
    for (const std::int64_t id : {open_id, close_id}) {
        if (!in_vocabulary(id)) {
            fail("coref special token id is outside the transformer vocabulary: " +
                 std::to_string(id));
        }
    }

    const detail::JsonValue::Object& map_ids =
        assets.at("runtime_contract", "assets")
            .at("tokenizer_map_ids", "assets.runtime_contract")
            .as_object("assets.runtime_contract.tokenizer_map_ids");
    // Each listed word maps to a fixed subword sequence that encode_words uses in place of the
    // tokenizer; every id must lie in the vocabulary.
    for (const auto& [key, value] : map_ids) {
        const detail::JsonValue::Array& entries =
            value.as_array("assets.runtime_contract.tokenizer_map_ids." + key);
        std::vector<std::int64_t> ids;
        ids.reserve(entries.size());
        for (const detail::JsonValue& entry : entries) ids.push_back(entry.as_integer());
        if (!std::ranges::all_of(ids, in_vocabulary)) {
            fail("coref tokenizer map id is outside the transformer vocabulary: '" + key + "'");
        }
        tokenizer_map_ids.emplace(key, std::move(ids));
    }

    // The tensor set, in the order in which the first absent one is named.
    weights.attention = tensors.linear("we.attn.");
    weights.rough = tensors.linear("rough_scorer.bilinear.");
    weights.distance_embedding = tensors.weight("pw.distance_emb.weight");
    weights.out = tensors.linear("a_scorer.out.");
    const LinearWeights span_input = tensors.linear("sp.ffnn.0.");
    weights.span_hidden = tensors.linear("sp.ffnn.3.");
    weights.span_out = tensors.linear("sp.ffnn.6.");
    weights.conv0_weight = tensors.weight("sp.conv.0.weight");
    weights.conv0_bias = tensors.weight("sp.conv.0.bias");
    weights.conv1_weight = tensors.weight("sp.conv.1.weight");
    weights.conv1_bias = tensors.weight("sp.conv.1.bias");
    weights.span_embedding = tensors.weight("sp.emb.weight");
    weights.zeros_hidden = tensors.linear("zeros_predictor.0.");
    weights.zeros_out = tensors.linear("zeros_predictor.2.");
    // Hidden layers are named 0, 3, 6, and so on: the index steps by 3 per layer.
    for (std::int64_t layer = 0; layer < n_hidden_layers; ++layer) {
        weights.hidden.push_back(tensors.linear("a_scorer.hidden." + std::to_string(3 * layer) + "."));
    }
    // The start map is looked up, and so required, only when the model predicts singletons;
    // likewise the speaker embedding with full_pairwise.
    const at::Tensor* start_map = singletons ? &tensors.weight("a_scorer.start_map.weight") : nullptr;
    if (full_pairwise) weights.speaker_embedding = tensors.weight("pw.speaker_emb.weight");

    // Every tensor the network reads computes with float32 activations.
    std::vector<std::string> read = {
        "we.attn.weight", "we.attn.bias",
        "rough_scorer.bilinear.weight", "rough_scorer.bilinear.bias",
        "pw.distance_emb.weight",
        "a_scorer.out.weight", "a_scorer.out.bias",
        "sp.ffnn.0.weight", "sp.ffnn.0.bias",
        "sp.ffnn.3.weight", "sp.ffnn.3.bias",
        "sp.ffnn.6.weight", "sp.ffnn.6.bias",
        "sp.conv.0.weight", "sp.conv.0.bias",
        "sp.conv.1.weight", "sp.conv.1.bias",
        "sp.emb.weight",
        "zeros_predictor.0.weight", "zeros_predictor.0.bias",
        "zeros_predictor.2.weight", "zeros_predictor.2.bias",
    };
    // The hidden layers join the list under the same names they were loaded by.
    for (std::size_t layer = 0; layer < weights.hidden.size(); ++layer) {
        const std::string prefix = "a_scorer.hidden." + std::to_string(3 * layer) + ".";
        read.insert(read.end(), {prefix + "weight", prefix + "bias"});
    }
    if (start_map) read.emplace_back("a_scorer.start_map.weight");
    if (full_pairwise) read.emplace_back("pw.speaker_emb.weight");
    tensors.require_dtype(read, at::kFloat);

    // Shapes: every layer fits the one before it and its bias its output;
    // the scores read back as plain numbers have one column (two span
    // channels, each as long as its sentence: convolutions of width 3),
    // every relative position, distance bucket, start-map column and
    // speaker flag has its row, and the parts the first layers are split
    // into have their widths.
    const std::int64_t H = hidden_size;
    const auto has_shape = [](const at::Tensor& tensor, std::initializer_list<std::int64_t> sizes) {
        return tensor.sizes() == at::IntArrayRef(sizes);
    };
    const auto matrix_rows = [](const at::Tensor& tensor, std::int64_t at_least) {
        return tensor.dim() == 2 && tensor.size(0) >= at_least;
    };
    // A linear layer of `inputs` inputs with a bias of its outputs' width.
    const auto linear_of = [](const LinearWeights& layer, std::int64_t inputs) {
        return layer.weight.dim() == 2 && layer.weight.size(1) == inputs && layer.bias.dim() == 1 &&
               layer.bias.size(0) == layer.weight.size(0);
    };
    const at::Tensor& span_embedding = weights.span_embedding;
    // Widths are read only from 2-D tensors; a width of 0 lets the checks below fail cleanly
    // instead of reading a missing axis.
    const std::int64_t speaker_width =
        full_pairwise && weights.speaker_embedding.dim() == 2 ? weights.speaker_embedding.size(1) : 0;
    const std::int64_t distance_width =
        weights.distance_embedding.dim() == 2 ? weights.distance_embedding.size(1) : 0;
    bool pair_layers_chain = true;
    // The first pairwise layer takes [mention, antecedent, product, speaker, distance]: H = 768, S
    // = 20 and D = 20 give 2344. Each hidden layer must take the previous output width. Once one
    // link fails, the flag stays false and pair_width stops following the layers.
    std::int64_t pair_width = 3 * H + speaker_width + distance_width;
    for (const LinearWeights& layer : weights.hidden) {
        pair_layers_chain = pair_layers_chain && linear_of(layer, pair_width);
        if (pair_layers_chain) pair_width = layer.weight.size(0);
    }
    // A convolution of `inputs` channels with kernel width 3 and one bias per output channel.
    const auto conv_of = [](const at::Tensor& weight, const at::Tensor& bias, std::int64_t inputs) {
        return weight.dim() == 3 && weight.size(1) == inputs && weight.size(2) == 3 && bias.dim() == 1 &&
               bias.size(0) == weight.size(0);
    };
    // Every size() call here runs only after earlier terms have confirmed the tensor's rank,
    // because && stops at the first false.
    const bool span_layers_chain =
        matrix_rows(span_embedding, kSpanPositions) &&
        linear_of(span_input, 2 * H + span_embedding.size(1)) &&
        linear_of(weights.span_hidden, span_input.weight.size(0)) &&
        linear_of(weights.span_out, weights.span_hidden.weight.size(0)) &&
        conv_of(weights.conv0_weight, weights.conv0_bias, weights.span_out.weight.size(0)) &&
        conv_of(weights.conv1_weight, weights.conv1_bias, weights.conv0_weight.size(0)) &&
        weights.conv1_weight.size(0) == 2;
    const bool shapes_agree =
        has_shape(weights.attention.weight, {1, H}) && has_shape(weights.attention.bias, {1}) &&
        has_shape(weights.rough.weight, {H, H}) && has_shape(weights.rough.bias, {H}) &&
        weights.distance_embedding.dim() == 2 && weights.distance_embedding.size(0) == kDistanceBuckets &&
        (!full_pairwise || matrix_rows(weights.speaker_embedding, 2)) &&
        pair_layers_chain && linear_of(weights.out, pair_width) && weights.out.weight.size(0) == 1 &&
        span_layers_chain &&
        linear_of(weights.zeros_hidden, H) &&
        linear_of(weights.zeros_out, weights.zeros_hidden.weight.size(0)) && weights.zeros_out.weight.size(0) == 1 &&
        (!start_map || (start_map->dim() == 2 && start_map->size(0) == 1 && start_map->size(1) >= rough_k));
    if (!shapes_agree) fail("coref tensor dimensions disagree");

    // Only the first rough_k columns are kept, one per candidate.
    if (start_map) weights.start_map = start_map->narrow(1, 0, rough_k);
    // Without hidden layers, the output layer takes the pairwise input itself, so its columns are
    // the ones split.
    const LinearWeights& pair_input = weights.hidden.empty() ? weights.out : weights.hidden.front();
    const at::Tensor& pair_weight = pair_input.weight;
    const at::Tensor& span_weight = span_input.weight;
    // The column splits follow the input order. With H = 768 and S = 20: mention 0–767, antecedent
    // 768–1535, product 1536–2303, speaker 2304–2323, distance the rest.
    weights.pair_mention = pair_weight.narrow(1, 0, H);
    weights.pair_antecedent = pair_weight.narrow(1, H, H);
    weights.pair_product = pair_weight.narrow(1, 2 * H, H);
    weights.pair_speaker = pair_weight.narrow(1, 3 * H, speaker_width);
    weights.pair_distance = pair_weight.narrow(1, 3 * H + speaker_width, pair_weight.size(1) - 3 * H - speaker_width);
    weights.pair_bias = pair_input.bias;
    weights.span_head = span_weight.narrow(1, 0, H);
    weights.span_word = span_weight.narrow(1, H, H);
    // The position part is everything after the head and word parts, the span embedding's width E.
    weights.span_position = span_weight.narrow(1, 2 * H, span_weight.size(1) - 2 * H);
    weights.span_bias = span_input.bias;
}

// ---------------------------------------------------------------------------
// Word encoding

std::vector<std::pair<std::int64_t, std::int64_t>> plan_coref_windows(
    std::span<const std::uint64_t> subword_sentences, std::int64_t room) {
    const auto total = static_cast<std::int64_t>(subword_sentences.size());
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    for (std::int64_t start = 0; start < total;) {
        std::int64_t end = total;
        // If the rest fits, the window takes it all. Otherwise it ends before the sentence that
        // owns the first subword past the room. With room 4 and sentences [0,0,0,1,1,1,2], the cut
        // sentence is 1, so the window is [0,3); then [3,7) fits whole.
        if (start + room < total) {
            const std::uint64_t cut = subword_sentences[static_cast<std::size_t>(start + room)];
            end = start + room;
            while (end > start && subword_sentences[static_cast<std::size_t>(end - 1)] == cut) --end;
            // The window lies entirely inside one sentence, so that sentence is cut at the room.
            if (end == start) end = start + room;
        }
        windows.emplace_back(start, end);
        start = end;
    }
    return windows;
}

CorefPlan::Impl::EncodedWords CorefPlan::Impl::encode_words(
    const std::vector<std::string>& words, const std::vector<std::uint64_t>& sentence_ids) const {
    EncodedWords encoded;
    std::vector<std::int64_t> ids;
    std::vector<std::uint64_t> subword_sentences;
    encoded.word_ranges.reserve(words.size());
    // One reused one-element batch, so each word is tokenized by itself.
    std::vector<std::string> single(1);
    for (std::size_t i = 0; i < words.size(); ++i) {
        detail::sparse_interruption_point(i + 1, detail::kWordsPerInterruptionPoint);
        const auto start = static_cast<std::int64_t>(ids.size());
        if (const auto mapped = tokenizer_map_ids.find(words[i]); mapped != tokenizer_map_ids.end()) {
            ids.insert(ids.end(), mapped->second.begin(), mapped->second.end());
        } else {
            single[0] = words[i];
            const std::vector<std::int64_t> pieces = transformer->tokenize(single, false).input_ids;
            ids.insert(ids.end(), pieces.begin(), pieces.end());
        }
        const auto end = static_cast<std::int64_t>(ids.size());
        // A word with no subwords would have no state to pool, so it is refused.
        if (end == start) {
            fail("coref tokenizer produced a blank word at index " + std::to_string(i));
        }
        encoded.word_ranges.emplace_back(start, end);
        // The new subwords take the word's sentence id; plan_coref_windows reads these when it
        // cuts windows.
        subword_sentences.resize(ids.size(), sentence_ids[i]);
    }

    // Each window's states go straight into their rows.
    at::Tensor states;
    std::vector<std::int64_t> input;
    std::vector<std::int64_t> mask;
    // Two places of each window go to the open and close ids.
    for (const auto& [start, end] : plan_coref_windows(subword_sentences, bert_window_size - 2)) {
        input.assign(1, open_id);
        input.insert(input.end(), ids.begin() + start, ids.begin() + end);
        input.push_back(close_id);
        mask.assign(input.size(), 1);
        // Dropping the first row and keeping end - start rows leaves out the open and close
        // states.
        const at::Tensor window = transformer->encode_ids(input, mask).narrow(0, 1, end - start);
        // The full tensor is allocated at the first window, with that window's width and options.
        if (!states.defined()) {
            states = at::empty({static_cast<std::int64_t>(ids.size()), window.size(1)}, window.options());
        }
        states.narrow(0, start, end - start).copy_(window);
    }
    // With no words, there are no windows, and a float32 [0, H] tensor stands for the states.
    encoded.subword_states =
        states.defined() ? states : at::empty({0, hidden_size}, at::TensorOptions().dtype(at::kFloat));
    return encoded;
}

at::Tensor CorefPlan::Impl::pool_words(const EncodedWords& encoded) const {
    // A softmax over each word's own subwords, computed for a block of
    // words at once with the owner of each subword as a scatter index. A
    // word's subwords are consecutive, so a block of words is a block of
    // subwords; over a long document each block takes a stretch of its own.
    const at::Tensor& states = encoded.subword_states;
    const auto words = static_cast<std::int64_t>(encoded.word_ranges.size());
    // owners[i] is the word of subword i; it must outlive the blocks, since from_blob below reads
    // it in place.
    std::vector<std::int64_t> owners(static_cast<std::size_t>(states.size(0)));
    for (std::int64_t w = 0; w < words; ++w) {
        detail::sparse_interruption_point(static_cast<std::uint64_t>(w) + 1, detail::kWordsPerInterruptionPoint);
        const auto [start, end] = encoded.word_ranges[static_cast<std::size_t>(w)];
        std::fill(owners.begin() + start, owners.begin() + end, w);
    }
    // A few operations of a multiply-add or so per subword state.
    const SmallWorkGuard small(4 * states.numel(), kCoarseWorkPerThread);
    at::Tensor pooled = at::zeros({words, states.size(1)}, states.options());
    const std::int64_t word_work = detail::kRowOverheadWork + 8 * states.size(1);
    // for_row_blocks hands out runs of consecutive words as (first, count).
    detail::for_row_blocks(words, word_work, [&](std::int64_t first, std::int64_t count) {
        const std::int64_t begin = encoded.word_ranges[static_cast<std::size_t>(first)].first;
        const std::int64_t end = encoded.word_ranges[static_cast<std::size_t>(first + count - 1)].second;
        const at::Tensor block = states.narrow(0, begin, end - begin);
        // The owners within the block, from 0.
        const at::Tensor owner =
            at::from_blob(owners.data() + begin, {end - begin}, at::kLong).sub(first);
        const at::Tensor scores = weights.attention(block).squeeze(-1);
        // The per-word maximum, with include_self false so the zero start values are ignored.
        // Subtracting it keeps exp from overflowing. Scores 1 and 3 give exponents 0.135 and 1,
        // total 1.135, shares 0.119 and 0.881.
        const at::Tensor best = at::zeros({count}, scores.options())
                                    .scatter_reduce(0, owner, scores, "amax", /*include_self=*/false);
        const at::Tensor exponent = at::exp(scores - best.index_select(0, owner));
        const at::Tensor total = at::zeros({count}, scores.options()).index_add(0, owner, exponent);
        const at::Tensor share = exponent / total.index_select(0, owner);
        // The narrow view shares pooled's storage, so index_add_ writes each word's weighted sum
        // straight into its row.
        pooled.narrow(0, first, count).index_add_(0, owner, block * share.unsqueeze(1));
    });
    return pooled;
}

// ---------------------------------------------------------------------------
// The plan

CorefPlan::CorefPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(std::make_unique<Impl>(std::move(bundle_dir), verify_checksums)) {}
// Defined here, where Impl is complete, since destroying a unique_ptr<Impl> needs the complete
// type.
CorefPlan::CorefPlan(CorefPlan&& other) noexcept = default;
CorefPlan& CorefPlan::operator=(CorefPlan&& other) noexcept = default;
CorefPlan::~CorefPlan() = default;

const ModelBundle& CorefPlan::bundle() const { return *impl_->bundle; }

bool CorefPlan::predicts_singletons() const { return impl_->singletons; }

bool CorefPlan::predicts_zero_anaphora() const { return impl_->use_zeros; }

CorefPrediction CorefPlan::resolve(const std::vector<std::string>& words,
                                   const std::vector<std::uint64_t>& sentence_ids,
                                   const std::vector<std::string>& speakers) const {
    if (words.size() != sentence_ids.size()) {
        throw std::invalid_argument("coref words and sentence ids must have equal lengths");
    }
    // An empty speaker list means "_" for every word; any other list must match the words one to
    // one.
    std::vector<std::string> speaker_list = speakers;
    if (speaker_list.empty()) speaker_list.assign(words.size(), "_");
    if (words.size() != speaker_list.size()) {
        throw std::invalid_argument("coref words and speakers must have equal lengths");
    }
    // Each sentence id must be below the number of words; their order and density are not checked.
    for (const std::uint64_t id : sentence_ids) {
        if (id >= words.size()) throw std::invalid_argument("coref sentence id is outside the document");
    }
    return impl_->predict(words, sentence_ids, speaker_list);
}

}  // namespace lintara
