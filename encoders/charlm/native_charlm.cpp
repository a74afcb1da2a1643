// The character language model: loading, character streams and batched runs.

#include "encoders/charlm/native_charlm.hpp"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ranges>
#include <span>
#include <utility>

#include "lintara/errors.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/utf8.hpp"
#include "runtime/batching.hpp"
#include "runtime/families.hpp"
#include "runtime/tensors.hpp"
#include "runtime/vocab.hpp"

namespace lintara::detail {
namespace {

constexpr std::string_view kRoot = "charlm assets";
constexpr std::string_view kConfigPath = "charlm assets.config";

// Input projections (4 x hidden floats per position) of one LSTM run are kept
// near this many floats, and a run holds at most kRunPositions positions:
// beside its recurrence, which looks for signals as it goes, a run gathers
// and copies its positions at once (a small model's run of a million
// positions took tens of milliseconds for that).
constexpr std::int64_t kRunFloats = std::int64_t{1} << 25;
constexpr std::int64_t kRunPositions = std::int64_t{1} << 16;

std::int64_t required_int(const JsonValue& config, std::string_view key) {
    std::string path(kConfigPath);
    path.append(".").append(key);
    return config.at(key, kConfigPath).as_integer(path);
}

std::int64_t vocab_id(const UnitIds& vocab, std::string_view unit) {
    return vocab.find(unit)->second;
}

// The sizes that entry `index` of ATen's parameter list of one-direction
// layers of `hidden` over inputs of `width` must have.
std::vector<std::int64_t> lstm_sizes(std::size_t index, std::int64_t hidden, std::int64_t width) {
    switch (index % 4) {
        case 0: return {4 * hidden, index < 4 ? width : hidden};
        case 1: return {4 * hidden, hidden};
        default: return {4 * hidden};
    }
}

// Whether every LSTM tensor has the sizes its place in the list asks.
bool lstm_fits(const std::vector<at::Tensor>& lstm, std::int64_t hidden, std::int64_t width) {
    for (std::size_t index = 0; index < lstm.size(); ++index) {
        if (lstm[index].sizes() != at::IntArrayRef(lstm_sizes(index, hidden, width))) return false;
    }
    return true;
}

}  // namespace

NativeCharLM::NativeCharLM(std::shared_ptr<ModelBundle> bundle, std::string prefix,
                           const JsonValue& assets)
    : bundle_(std::move(bundle)), prefix_(std::move(prefix)) {
    const JsonValue& config = assets.at("config", kRoot);
    hidden_ = required_int(config, "char_hidden_dim");
    layers_ = required_int(config, "char_num_layers");
    const JsonValue* dropout = config.find("char_rec_dropout");
    const auto refuse_profile = [] {
        throw CharLMModelError(
            "unsupported character language model; hidden size and layer count must be positive "
            "and recurrent dropout must be zero");
    };
    if (hidden_ <= 0 || layers_ <= 0) refuse_profile();
    if (dropout != nullptr) {
        const double value = dropout->as_number("charlm assets.config.char_rec_dropout");
        if (std::isnan(value) || value != 0.0) refuse_profile();
    }
    forward_ = assets.at("is_forward_lm", kRoot).as_bool("charlm assets.is_forward_lm");
    vocab_ = read_unit2id(assets.at("vocab", kRoot), "charlm assets.vocab");
    if (!vocab_.contains("\n") || !vocab_.contains(" ")) {
        throw CharLMModelError("character language model vocabulary has no start/end symbols");
    }
    start_id_ = vocab_id(vocab_, "\n");
    end_id_ = vocab_id(vocab_, " ");
    if (const auto unknown = vocab_.find("<UNK>"); unknown != vocab_.end()) {
        unknown_id_ = unknown->second;
    }

    const auto view = [&](std::string_view name) {
        return bundle_tensor_view(kCharLMFamily, *bundle_, prefix_ + std::string(name));
    };
    embedding_ = view("char_emb.weight");
    h_init_ = view("charlstm_h_init");
    c_init_ = view("charlstm_c_init");
    const bool shapes_fit = embedding_.dim() == 2 &&
                            embedding_.size(0) == static_cast<std::int64_t>(vocab_.size()) &&
                            h_init_.sizes() == at::IntArrayRef({layers_, 1, hidden_}) &&
                            c_init_.sizes() == h_init_.sizes();
    if (!shapes_fit) {
        throw CharLMModelError("character language model tensors do not match its assets");
    }
    const std::vector<std::string> lstm_names = PlanTensors::lstm_names("charlstm.lstm.", layers_, false);
    lstm_.reserve(lstm_names.size());
    for (const std::string& name : lstm_names) lstm_.push_back(view(name));

    // Nothing is left for the LSTM operators to find when they run, where
    // not every misfit is refused (a recurrent weight of the wrong width is
    // read without complaint for a single row): the LSTM must fit the hidden
    // size and the embedding, every id must name a row of the embedding, and
    // all tensors must share one floating-point dtype.
    if (!lstm_fits(lstm_, hidden_, embedding_.size(1))) {
        throw CharLMModelError("character language model tensors do not match its assets");
    }
    check_unit_ids(kCharLMFamily, vocab_, embedding_.size(0));
    const at::ScalarType dtype = embedding_.scalar_type();
    const auto refuse_dtype = [&](const at::Tensor& tensor, std::string_view name) {
        if (!at::isFloatingType(dtype) || tensor.scalar_type() != dtype) {
            fail_tensor_dtype(kCharLMFamily, prefix_ + std::string(name));
        }
    };
    refuse_dtype(embedding_, "char_emb.weight");
    refuse_dtype(h_init_, "charlstm_h_init");
    refuse_dtype(c_init_, "charlstm_c_init");
    for (std::size_t i = 0; i < lstm_.size(); ++i) refuse_dtype(lstm_[i], lstm_names[i]);

    // The runtime's LSTM runs float32 models; others run through ATen's.
    if (dtype == at::kFloat) prepared_.emplace(lstm_, layers_, /*bidirectional=*/false);
}

NativeCharLM::~NativeCharLM() = default;

NativeCharLM::Stream NativeCharLM::stream(const std::vector<std::string>& words) const {
    Stream stream;
    stream.ids.reserve(8 * words.size() + 1);
    stream.positions.reserve(words.size());
    stream.ids.push_back(start_id_);
    const auto append_word = [&](std::string_view word) {
        const std::size_t first = stream.ids.size();
        for (std::size_t pos = 0; pos < word.size();) {
            sparse_interruption_point(stream.ids.size(), kCharactersPerInterruptionPoint);
            const std::size_t start = pos;
            next_code_point(word, pos);
            const auto it = vocab_.find(word.substr(start, pos - start));
            stream.ids.push_back(it == vocab_.end() ? unknown_id_ : it->second);
        }
        if (!forward_) std::reverse(stream.ids.begin() + static_cast<std::ptrdiff_t>(first), stream.ids.end());
        stream.ids.push_back(end_id_);
        stream.positions.push_back(static_cast<std::int64_t>(stream.ids.size()) - 1);
    };
    if (forward_) {
        for (const std::string& word : words) append_word(word);
    } else {
        for (const std::string& word : std::views::reverse(words)) append_word(word);
        std::ranges::reverse(stream.positions);
    }
    return stream;
}

at::Tensor NativeCharLM::encode(const std::vector<std::string>& words) const {
    c10::InferenceMode guard;
    std::vector<Stream> streams;
    streams.push_back(stream(words));
    if (words.empty()) return at::empty({0, hidden_}, embedding_.options());
    return std::move(run(streams, {})[0]);
}

std::vector<at::Tensor> NativeCharLM::encode_many(
    const std::vector<std::vector<std::string>>& sentences) const {
    return encode_many(sentences, {});
}

std::vector<at::Tensor> NativeCharLM::encode_many(
    const std::vector<std::vector<std::string>>& sentences, const CharLMBatching& batching) const {
    return encode_many(pointers_to(sentences), batching);
}

std::vector<at::Tensor> NativeCharLM::encode_many(
    std::span<const std::vector<std::string>* const> sentences,
    const CharLMBatching& batching) const {
    c10::InferenceMode guard;
    std::vector<Stream> streams;
    streams.reserve(sentences.size());
    for (const auto* words : sentences) streams.push_back(stream(*words));
    return run(streams, batching);
}

// Every stream is read in groups of similar length, each group in spans of
// time steps. In a span the rows still running are the group's first ones
// (longest first), and each starts from the state the previous span left
// (the learned initial state in the first). Each span's outputs at word ends
// are copied into the sentences' results.
std::vector<at::Tensor> NativeCharLM::run(const std::vector<Stream>& streams,
                                          const CharLMBatching& batching) const {
    std::vector<at::Tensor> results;
    results.reserve(streams.size());
    for (const Stream& s : streams) {
        results.push_back(at::empty({static_cast<std::int64_t>(s.positions.size()), hidden_},
                                    embedding_.options()));
    }
    if (streams.empty()) return results;

    const std::vector<std::size_t> order =
        longest_first_order(streams | std::views::transform(&Stream::ids));
    const std::int64_t group_size = std::max<std::int64_t>(1, batching.sentences);
    const std::int64_t span_positions =
        batching.positions > 0 ? batching.positions
                               : std::clamp<std::int64_t>(kRunFloats / (4 * hidden_), 1, kRunPositions);
    const bool runtime = prepared_.has_value() && batching.runtime_lstm;
    const std::size_t row_bytes = static_cast<std::size_t>(hidden_) * embedding_.element_size();

    std::vector<std::int64_t> span_ids, lengths, batch_sizes, offsets;
    for (std::size_t first = 0; first < order.size(); first += static_cast<std::size_t>(group_size)) {
        const std::span<const std::size_t> group =
            std::span(order).subspan(first, std::min(order.size() - first, static_cast<std::size_t>(group_size)));
        const auto length_of = [&](std::size_t row) {
            return static_cast<std::int64_t>(streams[group[row]].ids.size());
        };
        const std::int64_t longest = length_of(0);
        // Per row, the next word (counted in reading order) to be copied out.
        std::vector<std::size_t> next_word(group.size(), 0);
        at::Tensor h, c;  // the state the previous span left, [layers, rows, hidden]

        for (std::int64_t begin = 0; begin < longest;) {
            interruption_point();
            std::size_t rows = group.size();
            while (length_of(rows - 1) <= begin) --rows;
            const std::int64_t end =
                std::min(longest, begin + std::max<std::int64_t>(1, span_positions / static_cast<std::int64_t>(rows)));

            // The span's ids, each row's run laid out as the LSTM takes it:
            // row after row for the runtime's, step after step for ATen's.
            span_ids.clear();
            lengths.assign(rows, 0);
            for (std::size_t row = 0; row < rows; ++row) {
                lengths[row] = std::min(length_of(row), end) - begin;
            }
            offsets.clear();  // where row 0's position of each step (ATen) or each row (runtime) starts
            // A span of a small model holds a million positions or more.
            InterruptionPacer pace(kCharactersPerInterruptionPoint);
            if (runtime) {
                for (std::size_t row = 0; row < rows; ++row) {
                    pace.add(lengths[row] + 1);
                    offsets.push_back(static_cast<std::int64_t>(span_ids.size()));
                    const auto& ids = streams[group[row]].ids;
                    span_ids.insert(span_ids.end(), ids.begin() + begin, ids.begin() + begin + lengths[row]);
                }
            } else {
                batch_sizes.clear();
                for (std::int64_t t = begin; t < end; ++t) {
                    pace.add(static_cast<std::int64_t>(rows));
                    offsets.push_back(static_cast<std::int64_t>(span_ids.size()));
                    std::size_t running = 0;
                    for (; running < rows && length_of(running) > t; ++running) {
                        span_ids.push_back(streams[group[running]].ids[static_cast<std::size_t>(t)]);
                    }
                    batch_sizes.push_back(static_cast<std::int64_t>(running));
                }
            }
            const at::Tensor id_tensor =
                at::from_blob(span_ids.data(), {static_cast<std::int64_t>(span_ids.size())}, at::kLong);
            const at::Tensor input = at::embedding(embedding_, id_tensor);
            const auto rows_of = [&](const at::Tensor& carried) {
                return carried.narrow(1, 0, static_cast<std::int64_t>(rows));
            };
            at::Tensor output;
            if (runtime) {
                // The learned state is read by every row as it is.
                LstmResult result =
                    run_lstm(*prepared_, input, lengths,
                             {h.defined() ? rows_of(h) : h_init_, c.defined() ? rows_of(c) : c_init_});
                output = std::move(result.output);
                h = std::move(result.h_n);
                c = std::move(result.c_n);
            } else {
                const auto initial = [&](const at::Tensor& carried, const at::Tensor& learned) {
                    return (carried.defined()
                                ? rows_of(carried)
                                : learned.expand({layers_, static_cast<std::int64_t>(rows), hidden_}))
                        .contiguous();
                };
                const at::Tensor sizes = at::from_blob(
                    batch_sizes.data(), {static_cast<std::int64_t>(batch_sizes.size())}, at::kLong);
                auto [out, h_n, c_n] = at::lstm(input, sizes, {initial(h, h_init_), initial(c, c_init_)},
                                                lstm_, /*has_biases=*/true, layers_, /*dropout=*/0.0,
                                                /*train=*/false, /*bidirectional=*/false);
                output = std::move(out);
                h = std::move(h_n);
                c = std::move(c_n);
            }
            TORCH_INTERNAL_ASSERT(output.scalar_type() == embedding_.scalar_type());
            output = output.contiguous();

            const auto* from = static_cast<const std::byte*>(output.const_data_ptr());
            for (std::size_t row = 0; row < rows; ++row) {
                const std::size_t sentence = group[row];
                const std::vector<std::int64_t>& positions = streams[sentence].positions;
                auto* into = static_cast<std::byte*>(results[sentence].mutable_data_ptr());
                const std::size_t words = positions.size();
                std::size_t& k = next_word[row];
                for (; k < words; ++k) {
                    pace.add(8);
                    // The k-th word in reading order is word k, or word
                    // words - 1 - k of a backward model.
                    const std::size_t word = forward_ ? k : words - 1 - k;
                    const std::int64_t position = positions[word];
                    if (position >= end) break;
                    const std::int64_t flat = runtime ? offsets[row] + (position - begin)
                                                      : offsets[static_cast<std::size_t>(position - begin)] +
                                                            static_cast<std::int64_t>(row);
                    std::memcpy(into + word * row_bytes, from + static_cast<std::size_t>(flat) * row_bytes,
                                row_bytes);
                }
            }
            begin = end;
        }
    }
    return results;
}

}  // namespace lintara::detail
