// MorphSegPlan: loading, the network over all words of a call, and the
// decoding of each word's actions into morphemes.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"
#include "models/morphseg/morphseg_impl.hpp"
#include "runtime/bundle_opening.hpp"
#include "runtime/config.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

constexpr std::string_view kMorphemeMarker = " @@";

// A run of the network holds the rows of at least this many characters, or of
// batch_size words of kBatchWordLength characters when that is more, but
// never of more than kMaxRunPositions characters: the bound of a run's
// working memory (some 12H + T floats per character).
constexpr std::int64_t kMinRunPositions = 4096;
constexpr std::int64_t kMaxRunPositions = std::int64_t{1} << 16;
constexpr std::int64_t kBatchWordLength = 32;

// The classifier runs over a long run's positions in blocks of about
// kClassifierWorkPerPoint multiply-adds, of kMinClassifierRows to
// kMaxClassifierRows positions (a position also costs its activation and
// argmax), each after an interruption point. The matrix products give each
// row the same sums in blocks of any size from kMinClassifierRows on.
constexpr std::int64_t kClassifierWorkPerPoint = std::int64_t{1} << 23;
constexpr std::int64_t kMinClassifierRows = 128;
constexpr std::int64_t kMaxClassifierRows = 4096;

// The positions embedded between two interruption points.
constexpr std::int64_t kEmbeddingRows = std::int64_t{1} << 15;

[[noreturn]] void fail(const std::string& message) { kMorphSegFamily.fail(message); }

// The exact GELU, x/2 (1 + erf(x/sqrt 2)), in place, by ATen's own elementwise
// kernels (as its native GELU computes it). at::gelu hands contiguous float32
// to oneDNN, whose first primitive, when it cannot be made for lack of
// memory, leaves every later oneDNN primitive of the process failing.
at::Tensor exact_gelu_(at::Tensor x) {
    at::Tensor half_cdf = at::mul(x, M_SQRT1_2);
    half_cdf.erf_().add_(1.0).mul_(0.5);
    return x.mul_(half_cdf);
}

std::vector<std::string> read_vocabulary(const detail::JsonValue& assets, std::string_view key) {
    const std::string path = "assets." + std::string(key);
    const detail::JsonValue::Array& entries = assets.at(key, "assets").as_array(path);
    std::vector<std::string> vocabulary;
    vocabulary.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        vocabulary.push_back(entries[i].as_string(path + "[" + std::to_string(i) + "]"));
    }
    if (vocabulary.size() < 2 || vocabulary[0] != "<PAD>" || vocabulary[1] != "<UNK>") {
        fail("MorphSeg vocabularies must begin with <PAD>, <UNK>");
    }
    return vocabulary;
}

bool required_bool(const detail::JsonValue& config, std::string_view key) {
    return config.at(key, "assets.config").as_bool("assets.config." + std::string(key));
}

}  // namespace

// ---------------------------------------------------------------------------
// Actions

MorphSegAction MorphSegAction::parse(const std::string& label) {
    MorphSegAction action;
    if (label == "DELETE") return action;
    std::string_view rest(label);
    while (true) {
        const std::size_t plus = rest.find('+');
        const std::string_view piece = rest.substr(0, plus);
        action.pieces.push_back(piece == "COPY" ? Piece{true, {}} : Piece{false, std::string(piece)});
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    return action;
}

void MorphSegAction::apply(std::string_view character, std::string& out) const {
    for (const Piece& piece : pieces) {
        if (piece.copy) {
            out += character;
        } else {
            out += piece.text;
        }
    }
}

std::vector<std::string> split_morphemes(std::string_view output) {
    std::vector<std::string> morphemes;
    while (true) {
        const std::size_t marker = output.find(kMorphemeMarker);
        morphemes.emplace_back(output.substr(0, marker));
        if (marker == std::string_view::npos) break;
        output.remove_prefix(marker + kMorphemeMarker.size());
    }
    return morphemes;
}

// ---------------------------------------------------------------------------
// Loading

MorphSegPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened = check_bundle_kind(kMorphSegFamily, std::move(bundle_dir), verify_checksums);
    bundle = std::move(opened.bundle);
    const detail::JsonValue& assets = opened.assets;
    const detail::JsonValue& config = assets.at("config", "assets");

    embedding_size = positive_config_int(kMorphSegFamily, config, "embedding_size");
    hidden_size = positive_config_int(kMorphSegFamily, config, "hidden_size");
    num_layers = positive_config_int(kMorphSegFamily, config, "num_layers");
    batch_size = positive_config_int(kMorphSegFamily, config, "batch_size");
    const std::int64_t tau = positive_config_int(kMorphSegFamily, config, "tau");
    const bool use_crf = required_bool(config, "use_crf");
    const bool use_features = required_bool(config, "use_features");
    if (num_layers != 2 || tau != 1 || use_crf || use_features) {
        fail("unsupported MorphSeg architecture; the native profile requires a two-layer BiLSTM, "
             "tau=1, argmax decoding, and no auxiliary features");
    }

    source_vocabulary = read_vocabulary(assets, "source_vocabulary");
    target_vocabulary = read_vocabulary(assets, "target_vocabulary");
    source_ids.reserve(source_vocabulary.size());
    for (std::size_t i = 0; i < source_vocabulary.size(); ++i) {
        if (!source_ids.try_emplace(source_vocabulary[i], static_cast<std::int64_t>(i)).second) {
            fail("MorphSeg source vocabulary contains duplicates");
        }
    }
    actions.reserve(target_vocabulary.size());
    for (const std::string& label : target_vocabulary) actions.push_back(MorphSegAction::parse(label));

    // Every tensor is viewed (and its dtype checked) first, in manifest order;
    // then the shapes, in the order in which the first wrong one is named.
    const PlanTensors tensors(kMorphSegFamily, bundle);
    const auto S = static_cast<std::int64_t>(source_vocabulary.size());
    const auto T = static_cast<std::int64_t>(target_vocabulary.size());
    const std::int64_t E = embedding_size, H = hidden_size, N = num_layers;
    tensors.validate_shape("embedding.weight", {S, E});
    tensors.validate_shape("encoder.h_0", {2 * N, 1, H});
    tensors.validate_shape("encoder.c_0", {2 * N, 1, H});
    for (std::int64_t k = 0; k < N; ++k) {
        for (std::string_view direction : {"", "_reverse"}) {
            const std::string suffix = std::to_string(k) + std::string(direction);
            tensors.validate_shape("encoder.lstm.weight_ih_l" + suffix, {4 * H, k == 0 ? E : 2 * H});
            tensors.validate_shape("encoder.lstm.weight_hh_l" + suffix, {4 * H, H});
            tensors.validate_shape("encoder.lstm.bias_ih_l" + suffix, {4 * H});
            tensors.validate_shape("encoder.lstm.bias_hh_l" + suffix, {4 * H});
        }
    }
    tensors.validate_shape("encoder.reduce_dim.weight", {H, 2 * H});
    tensors.validate_shape("encoder.reduce_dim.bias", {H});
    tensors.validate_shape("classifier.1.weight", {T, H});
    tensors.validate_shape("classifier.1.bias", {T});

    weights.embedding = tensors.weight("embedding.weight");
    weights.initial = {tensors.weight("encoder.h_0"), tensors.weight("encoder.c_0")};
    weights.lstm =
        tensors.make_lstm_weights("encoder.lstm.", N, /*bidirectional=*/true, E, "num_layers");
    weights.reduce_dim = tensors.linear("encoder.reduce_dim.");
    weights.classifier = tensors.linear("classifier.1.");
    lstm_weights = LstmWeights(weights.lstm, N, /*bidirectional=*/true);
    // Every layer's input and recurrent products in both directions, the
    // projection and the classifier.
    work_per_position = weight_matrix_elements(weights.lstm) +
                        weight_matrix_elements(std::array{weights.reduce_dim.weight, weights.classifier.weight});
}

// ---------------------------------------------------------------------------
// Running

at::Tensor MorphSegPlan::Impl::predict_actions(std::span<const std::int64_t> ids,
                                               std::span<const std::int64_t> lengths) const {
    c10::InferenceMode guard;
    const SmallWorkGuard small(static_cast<std::int64_t>(ids.size()) * work_per_position,
                               kRecurrentWorkPerThread);
    // The ids are only read; from_blob takes a mutable pointer.
    const at::Tensor input = at::from_blob(const_cast<std::int64_t*>(ids.data()),
                                           {static_cast<std::int64_t>(ids.size())}, at::kLong);
    // The embedding of a long run in blocks, each after an interruption
    // point (a gather gives the same rows in any blocks).
    const std::int64_t length = input.size(0);
    at::Tensor embedded = working_tensor({length, weights.embedding.size(1)});
    for (std::int64_t first = 0; first < length; first += kEmbeddingRows) {
        interruption_point();
        const std::int64_t rows = std::min(kEmbeddingRows, length - first);
        at::Tensor block = embedded.narrow(0, first, rows);
        at::index_select_out(block, weights.embedding, 0, input.narrow(0, first, rows));
    }
    at::Tensor states = run_lstm(lstm_weights, embedded, lengths, weights.initial).output;
    release_in_steps(embedded);
    // The classifier over a run's positions in blocks (the last one takes
    // the rest when fewer than kMinClassifierRows would be left after it).
    const std::int64_t positions = states.size(0);
    const std::int64_t block = std::clamp(
        kClassifierWorkPerPoint / (weights.reduce_dim.weight.numel() + weights.classifier.weight.numel()),
        kMinClassifierRows, kMaxClassifierRows);
    at::Tensor best = at::empty({positions}, input.options());
    for (std::int64_t first = 0, count = 0; first < positions; first += count) {
        interruption_point();
        count = positions - first < block + kMinClassifierRows ? positions - first : block;
        const at::Tensor scores = weights.classifier(
            exact_gelu_(weights.reduce_dim(states.narrow(0, first, count))));
        best.narrow(0, first, count).copy_(at::argmax(scores, -1));
    }
    release_in_steps(states);
    return best;
}

std::vector<std::string> MorphSegPlan::Impl::decode(const Utf8Text& characters,
                                                    const std::int64_t* row) const {
    const std::size_t length = characters.codepoint_count();
    const auto labels = static_cast<std::int64_t>(actions.size());
    const std::string& text = characters.bytes();
    std::string output;
    output.reserve(text.size() * 2);
    for (std::size_t j = 0; j < length; ++j) {
        detail::sparse_interruption_point(j + 1, detail::kCharactersPerInterruptionPoint);
        const std::int64_t action = row[j];
        if (action < 1 || action >= labels) {
            fail("MorphSeg classifier predicted a padding or out-of-range action");
        }
        const std::size_t start = characters.byte_offset(j);
        actions[static_cast<std::size_t>(action)].apply(
            std::string_view(text).substr(start, characters.byte_offset(j + 1) - start), output);
    }
    return split_morphemes(output);
}

std::vector<std::vector<std::string>> MorphSegPlan::Impl::segment_many(
    const std::vector<std::string>& words) const {
    // A word's morphemes depend only on its normalised text: each distinct
    // text is segmented once.
    std::vector<Utf8Text> distinct;
    std::vector<std::size_t> distinct_of(words.size());
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    {
        std::unordered_map<std::string, std::size_t, detail::StringHash, std::equal_to<>> seen;
        for (std::size_t i = 0; i < words.size(); ++i) {
            pace.add(static_cast<std::int64_t>(words[i].size()) + 1);
            std::string normalised = detail::unicode_nfkc_casefold_nfc(words[i]);
            const auto [it, added] = seen.try_emplace(std::move(normalised), distinct.size());
            if (added) distinct.emplace_back(it->first);
            distinct_of[i] = it->second;
        }
        detail::release_in_steps(seen);
    }

    // Every distinct word with characters goes through the network, in runs
    // of bounded size; rows of different lengths share a run.
    std::vector<std::vector<std::string>> segmented(distinct.size());
    const std::int64_t run_positions = std::max(
        kMinRunPositions, std::min(batch_size, kMaxRunPositions / kBatchWordLength) * kBatchWordLength);
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> lengths;
    std::vector<std::size_t> members;
    auto run = [&] {
        if (members.empty()) return;
        interruption_point();
        const at::Tensor best = predict_actions(ids, lengths);
        const std::int64_t* row = best.const_data_ptr<std::int64_t>();
        for (std::size_t r = 0; r < members.size(); ++r) {
            segmented[members[r]] = decode(distinct[members[r]], row);
            row += lengths[r];
        }
        ids.clear();
        lengths.clear();
        members.clear();
    };
    for (std::size_t d = 0; d < distinct.size(); ++d) {
        const Utf8Text& characters = distinct[d];
        const auto length = static_cast<std::int64_t>(characters.codepoint_count());
        if (length == 0) continue;
        if (!ids.empty() && static_cast<std::int64_t>(ids.size()) + length > run_positions) run();
        const std::string& text = characters.bytes();
        pace.add(1);
        for (std::int64_t j = 0; j < length; ++j) {
            pace.add(1);
            const std::size_t start = characters.byte_offset(static_cast<std::size_t>(j));
            const std::size_t end = characters.byte_offset(static_cast<std::size_t>(j) + 1);
            const auto id = source_ids.find(std::string_view(text).substr(start, end - start));
            ids.push_back(id == source_ids.end() ? 1 : id->second);
        }
        lengths.push_back(length);
        members.push_back(d);
    }
    run();

    std::vector<std::vector<std::string>> results;
    results.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        detail::sparse_interruption_point(i + 1, detail::kWordsPerInterruptionPoint);
        results.push_back(segmented[distinct_of[i]]);
    }
    detail::release_in_steps(segmented);
    detail::release_in_steps(distinct);
    return results;
}

// ---------------------------------------------------------------------------
// The plan

MorphSegPlan::MorphSegPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kMorphSegFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}
MorphSegPlan::MorphSegPlan(MorphSegPlan&& other) noexcept = default;
MorphSegPlan& MorphSegPlan::operator=(MorphSegPlan&& other) noexcept = default;
MorphSegPlan::~MorphSegPlan() = default;

const ModelBundle& MorphSegPlan::bundle() const { return *impl_->bundle; }

std::vector<std::string> MorphSegPlan::segment(const std::string& word) const {
    return std::move(impl_->segment_many({word}).front());
}

std::vector<std::vector<std::string>> MorphSegPlan::segment_many(
    const std::vector<std::string>& words) const {
    return impl_->segment_many(words);
}

Document MorphSegPlan::process(Document document) const {
    std::vector<Document> documents;
    documents.push_back(std::move(document));
    return std::move(process_bulk(std::move(documents)).front());
}

std::vector<Document> MorphSegPlan::process_bulk(std::vector<Document> documents) const {
    // Every word is segmented before any is written, so a failure leaves the
    // documents as they were.
    std::vector<std::string> texts;
    for (const Document& document : documents) {
        const WordSequence words = document.words();
        for (std::uint64_t i = 0; i < words.size(); ++i) {
            detail::sparse_interruption_point(texts.size() + 1, detail::kWordsPerInterruptionPoint);
            texts.push_back(words.at(static_cast<std::int64_t>(i)).text());
        }
    }
    std::vector<std::vector<std::string>> morphemes = impl_->segment_many(texts);
    // Written together once all are pooled: running out of memory leaves
    // the documents as they were. Staging interns the strings in the
    // documents' pools and changes no annotation: a stop there leaves the
    // documents as they were.
    detail::StagedAnnotations staged;
    staged.reserve(0, 0, morphemes.size());
    std::size_t next = 0;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (const Document& document : documents) {
        const WordSequence words = document.words();
        pace.add(1);
        for (std::uint64_t i = 0; i < words.size(); ++i) {
            pace.add(1);
            staged.set(words.at(static_cast<std::int64_t>(i)), &DocumentStorage::word_morphemes,
                       morphemes[next++]);
        }
    }
    staged.store();
    // The documents are whole: what is left goes between interruption points.
    detail::release_in_steps(morphemes);
    detail::release_in_steps(texts);
    return documents;
}

}  // namespace lintara
