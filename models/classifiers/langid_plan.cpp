// The language identifier: loading a "langid" bundle, and identification by a
// character BiLSTM whose per-character tag scores are summed over the text.
//
// Nothing is padded, so all texts of a call run laid end to end through the
// runtime LSTM, longest first, in calls of bounded size. Texts that do not fit
// one call run together in pieces (piece k of every text in one call), each
// layer and direction carrying every text's state from piece to piece; the
// layer outputs are kept between layers while they fit, and otherwise the
// layers below are run again over each piece from the states kept at the
// piece boundaries, so no text of any length needs more than bounded memory.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <limits>
#include <functional>
#include <map>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "lintara/interrupt.hpp"
#include "lintara/utf8.hpp"
#include "models/classifiers/langid_impl.hpp"
#include "runtime/config.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

using detail::JsonValue;

[[noreturn]] void fail(const std::string& message) { kLangIDFamily.fail(message); }

// A required config integer above zero: a missing key fails at
// "assets.config", a value of another type at "assets.config.<key>".
std::int64_t positive_int(const JsonValue& config, std::string_view key) {
    required_config_int(config, key);  // the type error names the key's own path
    return positive_config_int(kLangIDFamily, config, key);
}

// Adds to row t of `sums` (contiguous, [texts, at least column + width]),
// columns [column, column + width), the rows of `rows` (contiguous,
// [positions, width]) that belong to text t: lengths[t] rows, the texts one
// after another.
void add_text_sums(at::Tensor& sums, std::int64_t column, const at::Tensor& rows,
                   std::span<const std::int64_t> lengths) {
    const std::int64_t width = rows.size(1), stride = sums.size(1);
    const float* __restrict from = rows.const_data_ptr<float>();
    float* const into = sums.mutable_data_ptr<float>() + column;
    for (std::size_t t = 0; t < lengths.size(); ++t) {
        float* __restrict sum = into + static_cast<std::int64_t>(t) * stride;
        for (std::int64_t p = 0; p < lengths[t]; ++p, from += width) {
            for (std::int64_t j = 0; j < width; ++j) sum[j] += from[j];
        }
    }
}

// One computation reads every weight: they must share one floating-point
// dtype, as ATen's operators need (they refuse a mix, and integer weights,
// only when they run).
void check_dtypes(const PlanTensors& tensors, std::int64_t layers) {
    std::vector<std::string> names = PlanTensors::lstm_names("lstm.", layers, true);
    names.insert(names.begin(), "char_embeds.weight");
    names.insert(names.end(), {"hidden_to_tag.weight", "hidden_to_tag.bias"});
    tensors.common_floating_dtype(names);
}

bool all_float32(const std::vector<at::Tensor>& tensors) {
    return std::ranges::all_of(tensors,
                               [](const at::Tensor& t) { return t.scalar_type() == at::kFloat; });
}

}  // namespace

LangIDPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    load_with_family_errors(kLangIDFamily, [&] {
        OpenedBundle opened = check_bundle_kind(kLangIDFamily, std::move(bundle_dir),
                                                verify_checksums);
        bundle = std::move(opened.bundle);
        const JsonValue& assets = opened.assets;

        const JsonValue& config = assets.at("config", "assets");
        num_layers = positive_int(config, "num_layers");
        embedding_dim = positive_int(config, "embedding_dim");
        hidden_dim = positive_int(config, "hidden_dim");

        const auto& chars =
            assets.at("char_to_idx", "assets").as_object("assets.char_to_idx");
        char_to_idx.reserve(chars.size());
        for (const auto& [key, id] : chars) {
            char_to_idx.emplace(key, id.as_integer("assets.char_to_idx"));
        }
        const auto unk = char_to_idx.find(std::string_view("UNK"));
        const auto pad = char_to_idx.find(std::string_view("<PAD>"));
        if (unk == char_to_idx.end() || pad == char_to_idx.end()) {
            fail("LangID vocabulary lacks UNK or <PAD>");
        }
        unk_id = unk->second;
        pad_id = pad->second;

        const auto& tag_ids = assets.at("tag_to_idx", "assets").as_object("assets.tag_to_idx");
        const auto count = static_cast<std::int64_t>(tag_ids.size());
        tags.resize(tag_ids.size());
        std::vector<bool> seen(tag_ids.size());
        for (const auto& [name, value] : tag_ids) {
            const std::int64_t id = value.as_integer("assets.tag_to_idx");
            if (id < 0 || id >= count || seen[static_cast<std::size_t>(id)]) {
                fail("LangID tag ids must be contiguous and unique");
            }
            seen[static_cast<std::size_t>(id)] = true;
            tags[static_cast<std::size_t>(id)] = name;
        }
        // Without tags every identification would fail; no such model can run.
        if (tags.empty()) fail("LangID model has no language tags");

        const PlanTensors tensors(kLangIDFamily, bundle);
        const auto vocab_size = static_cast<std::int64_t>(char_to_idx.size());
        tensors.validate_shape("char_embeds.weight", {vocab_size, embedding_dim});
        // 2 x hidden_dim is worked out only for a hidden_dim that a tensor
        // could have.
        if (hidden_dim > std::numeric_limits<std::int64_t>::max() / 2) {
            tensors.weight("hidden_to_tag.weight");
            tensors.fail_shape("hidden_to_tag.weight");
        }
        tensors.validate_shape("hidden_to_tag.weight", {count, 2 * hidden_dim});
        tensors.validate_shape("hidden_to_tag.bias", {count});
        // Every id must name a row of the embedding (a gather would read
        // outside it).
        for (const auto& [key, id] : char_to_idx) {
            if (id < 0 || id >= vocab_size) {
                fail("LangID character id is outside the embedding: '" + key + "'");
            }
        }
        weights.char_embeds = tensors.weight("char_embeds.weight");
        weights.hidden_to_tag = tensors.linear("hidden_to_tag.");
        // num_layers layers of hidden_dim over the embedding, checked before
        // anything is allocated by their count.
        weights.lstm =
            tensors.make_lstm_weights("lstm.", num_layers, true, embedding_dim, "num_layers");
        if (weights.lstm[1].size(1) != hidden_dim) tensors.fail_shape("lstm.weight_hh_l0");
        check_dtypes(tensors, num_layers);
        all_languages_mask = at::zeros({count}, at::kFloat);
        const std::int64_t bytes_per_position =
            static_cast<std::int64_t>(sizeof(float)) * (embedding_dim + 12 * hidden_dim);
        max_positions = std::max<std::int64_t>(1024, kRunBytes / bytes_per_position);

        // The runtime LSTM takes float32 weights of consistent shapes; other
        // models run ATen's LSTM, which reports wrong shapes when it runs.
        if (!all_float32({weights.char_embeds, weights.hidden_to_tag.weight,
                          weights.hidden_to_tag.bias}) ||
            !lstm_weights_fit(weights.lstm, num_layers, true)) {
            return;
        }
        runtime_lstm.emplace(weights.lstm, num_layers, true);
        // Each direction alone takes the same checked weights.
        direction_lstms.reserve(static_cast<std::size_t>(2 * num_layers));
        for (std::int64_t layer = 0; layer < num_layers; ++layer) {
            for (std::int64_t direction = 0; direction < 2; ++direction) {
                const auto first = weights.lstm.begin() + 8 * layer + 4 * direction;
                direction_lstms.emplace_back(std::vector<at::Tensor>(first, first + 4), 1, false);
            }
        }
        // The first layer's input depends on the character alone.
        const std::int64_t table_bytes =
            vocab_size * 2 * 4 * hidden_dim * std::int64_t{sizeof(float)};
        if (table_bytes <= kInputTableBytes) {
            c10::InferenceMode guard;
            input_table.emplace(*runtime_lstm, weights.char_embeds);
            direction_tables = {input_table->direction(0), input_table->direction(1)};
        }
    });
}

std::int64_t LangIDPlan::Impl::append_character_ids(std::string_view text,
                                                    std::vector<std::int64_t>& ids) const {
    const std::size_t start = ids.size();
    for (std::size_t pos = 0; pos < text.size();) {
        detail::sparse_interruption_point(ids.size() + 1, detail::kCharactersPerInterruptionPoint);
        const std::size_t begin = pos;
        detail::next_code_point<LangIDModelError>(text, pos);
        const auto it = char_to_idx.find(text.substr(begin, pos - begin));
        ids.push_back(it == char_to_idx.end() ? unk_id : it->second);
    }
    if (ids.size() == start) fail("language identification requires non-empty text");
    return static_cast<std::int64_t>(ids.size() - start);
}

std::vector<std::int64_t> LangIDPlan::Impl::character_ids(std::string_view text) const {
    std::vector<std::int64_t> ids;
    ids.reserve(text.size());
    append_character_ids(text, ids);
    return ids;
}

at::Tensor LangIDPlan::Impl::language_mask(const std::vector<std::string>& language_subset) const {
    if (language_subset.empty()) return all_languages_mask;
    const std::unordered_set<std::string_view> allowed(language_subset.begin(),
                                                       language_subset.end());
    at::Tensor mask = at::empty({static_cast<std::int64_t>(tags.size())}, at::kFloat);
    float* values = mask.data_ptr<float>();
    bool any = false;
    for (std::size_t id = 0; id < tags.size(); ++id) {
        const bool known = allowed.contains(tags[id]);
        values[id] = known ? 0.0F : -std::numeric_limits<float>::infinity();
        any = any || known;
    }
    if (!any) fail("LangID language subset contains no known language");
    return mask;
}

at::Tensor LangIDPlan::Impl::tag_totals(const LangIDBatch& batch, std::int64_t run_positions,
                                        std::int64_t kept_bytes) const {
    if (!runtime_lstm) return tag_totals_aten(batch);
    const std::span<const std::int64_t> lengths(batch.lengths);
    const auto rows = static_cast<std::int64_t>(lengths.size());
    std::vector<std::int64_t> offsets(lengths.size());
    std::exclusive_scan(lengths.begin(), lengths.end(), offsets.begin(), std::int64_t{0});
    std::vector<std::int64_t> order(lengths.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::ranges::stable_sort(order, std::greater<>(),
                             [&](std::int64_t i) { return lengths[static_cast<std::size_t>(i)]; });

    // Texts of similar lengths go together: short ones as many as one call
    // holds; long ones, which would leave a call with few texts, as many as
    // their kept layer outputs allow (a very long text alone), run in pieces.
    // Short texts never join the long ones: their pieces would shrink to a
    // few characters.
    const std::int64_t kept_positions =
        std::max(run_positions, kept_bytes / (2 * 2 * hidden_dim * std::int64_t{sizeof(float)}));
    const auto is_long = [&](std::size_t q) {
        return lengths[static_cast<std::size_t>(order[q])] * kTextsPerCall > run_positions;
    };
    at::Tensor sums = at::empty({rows, 2 * hidden_dim}, at::kFloat);
    // The kept layer outputs live in stores that serve one group after
    // another, so that each group does not fault in fresh pages for them.
    KeptStores kept_stores;
    for (std::size_t first = 0; first < order.size();) {
        interruption_point();
        const bool long_texts = is_long(first);
        const std::int64_t limit = long_texts ? kept_positions : run_positions;
        std::size_t last = first;
        std::int64_t positions = 0;
        while (last < order.size() &&
               (last == first ||
                (positions + lengths[static_cast<std::size_t>(order[last])] <= limit &&
                 is_long(last) == long_texts))) {
            positions += lengths[static_cast<std::size_t>(order[last])];
            ++last;
        }
        const std::span<const std::int64_t> texts(order.data() + first, last - first);
        sums.index_copy_(0, ids_view(texts), run_texts(batch, offsets, texts, run_positions,
                                                       kept_bytes, kept_stores));
        first = last;
    }

    // Summing the outputs first: sum_t (W out_t + b) = W (sum_t out_t) + L b.
    const at::Tensor counts = ids_view(lengths).to(at::kFloat).unsqueeze(1);  // [rows, 1]
    return at::addmm(counts * weights.hidden_to_tag.bias.unsqueeze(0), sums,
                     weights.hidden_to_tag.weight.t());
}

at::Tensor LangIDPlan::Impl::run_texts(const LangIDBatch& batch,
                                       std::span<const std::int64_t> offsets,
                                       std::span<const std::int64_t> texts,
                                       std::int64_t run_positions,
                                       std::int64_t kept_bytes,
                                       KeptStores& kept_stores) const {
    const auto count = static_cast<std::int64_t>(texts.size());
    const auto length_of = [&](std::size_t t) {
        return batch.lengths[static_cast<std::size_t>(texts[t])];
    };
    std::int64_t longest = 0;
    std::int64_t total = 0;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        longest = std::max(longest, length_of(t));
        total += length_of(t);
    }
    // Each text is cut into pieces of `piece` characters; piece k of every
    // text runs in one call (texts shorter than k pieces add nothing to it).
    // Within a layer, the forward direction runs the pieces in order and the
    // reverse one backwards, each text's state carried from piece to piece.
    const std::int64_t piece = std::max<std::int64_t>(1, run_positions / count);
    const std::int64_t pieces = (longest + piece - 1) / piece;

    struct Piece {
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> lengths;         // per text
        std::int64_t start = 0;                    // of the piece in the kept layout
    };
    std::vector<Piece> cuts(static_cast<std::size_t>(pieces));
    std::int64_t start = 0;
    for (std::int64_t k = 0; k < pieces; ++k) {
        Piece& cut = cuts[static_cast<std::size_t>(k)];
        cut.start = start;
        cut.lengths.resize(texts.size());
        for (std::size_t t = 0; t < texts.size(); ++t) {
            const std::int64_t begin = k * piece;
            const std::int64_t n = std::clamp<std::int64_t>(length_of(t) - begin, 0, piece);
            cut.lengths[t] = n;
            const auto from = batch.ids.begin() + offsets[static_cast<std::size_t>(texts[t])] + begin;
            if (n > 0) cut.ids.insert(cut.ids.end(), from, from + n);
        }
        start += static_cast<std::int64_t>(cut.ids.size());
    }

    at::Tensor sums = at::zeros({count, 2 * hidden_dim}, at::kFloat);
    if (pieces == 1) {
        // All layers and both directions in one call.
        const Piece& cut = cuts.front();
        const at::Tensor output =
            input_table ? run_lstm(*runtime_lstm, *input_table, cut.ids, cut.lengths).output
                        : run_lstm(*runtime_lstm,
                                   at::embedding(weights.char_embeds, ids_view(cut.ids)),
                                   cut.lengths)
                              .output;
        add_text_sums(sums, 0, output, cut.lengths);
        return sums;
    }

    // The states each layer and direction enters piece k with, h then c,
    // [2 x layers, pieces, 2, 1, texts, H], zeros before the first piece.
    // Held in one allocation made here, so the many small states do not
    // scatter through the heap between the pieces' large temporaries.
    const at::Tensor entry =
        at::zeros({2 * num_layers, pieces, 2, 1, count, hidden_dim}, at::kFloat);
    // A layer's direction over piece k: its input given, or for the first
    // layer with a table (`input` undefined) the piece's characters.
    const auto run = [&](std::int64_t layer, std::int64_t direction, const at::Tensor& input,
                         std::int64_t k) {
        const LstmWeights& lstm = direction_lstms[static_cast<std::size_t>(2 * layer + direction)];
        const at::Tensor states = entry[2 * layer + direction][k];
        const Piece& cut = cuts[static_cast<std::size_t>(k)];
        const LstmState state{states[0], states[1]};
        const LstmOptions options{.reverse = direction == 1};
        return input.defined()
                   ? run_lstm(lstm, input, cut.lengths, state, options)
                   : run_lstm(lstm, direction_tables[static_cast<std::size_t>(direction)], cut.ids,
                              cut.lengths, state, options);
    };

    // Layer outputs are kept between layers when they fit; otherwise the
    // layers below are run again over each piece from their entry states.
    const bool keep = total * 2 * 2 * hidden_dim * std::int64_t{sizeof(float)} <= kept_bytes;
    at::Tensor kept;  // the current layer's input, pieces one after another
    const auto layer_input = [&](std::int64_t layer, std::int64_t k) {
        const Piece& cut = cuts[static_cast<std::size_t>(k)];
        if (layer > 0 && keep) {
            return kept.narrow(0, cut.start, static_cast<std::int64_t>(cut.ids.size()));
        }
        // The first layer's: none with a table (the run looks the piece's
        // characters up in it), else the characters' embeddings.
        at::Tensor x = input_table ? at::Tensor()
                                   : at::embedding(weights.char_embeds, ids_view(cut.ids));
        for (std::int64_t below = 0; below < layer; ++below) {
            x = at::cat({run(below, 0, x, k).output, run(below, 1, x, k).output}, 1);
        }
        return x;
    };

    for (std::int64_t layer = 0; layer < num_layers; ++layer) {
        interruption_point();
        const bool last = layer + 1 == num_layers;
        // Layers write by turns into the two stores: a layer reads the one
        // its layer below wrote.
        at::Tensor output;
        if (keep && !last) {
            at::Tensor& store = kept_stores[static_cast<std::size_t>(layer % 2)];
            const std::int64_t floats = total * 2 * hidden_dim;
            if (!store.defined() || store.numel() < floats) {
                store = at::Tensor();  // freed before the larger one is made
                store = at::empty({floats}, at::kFloat);
            }
            output = store.narrow(0, 0, floats).view({total, 2 * hidden_dim});
        }
        // The two directions of a layer depend only on its input: with
        // threads to spare, each runs on a thread of its own (their runs
        // then stay on that thread), writing states and columns of its own.
        // They go a piece at a time, the forward one from the first piece
        // and the reverse one from the last, with an interruption point
        // between pieces outside the parallel region.
        const auto run_step = [&](std::int64_t direction, std::int64_t step) {
            const at::Tensor states = entry[2 * layer + direction];
            const std::int64_t k = direction == 0 ? step : pieces - 1 - step;
            const Piece& cut = cuts[static_cast<std::size_t>(k)];
            LstmResult result = run(layer, direction, layer_input(layer, k), k);
            const std::int64_t next = direction == 0 ? k + 1 : k - 1;
            if (next >= 0 && next < pieces) {
                states[next][0].copy_(result.h_n);
                states[next][1].copy_(result.c_n);
            }
            const std::int64_t columns = direction * hidden_dim;
            if (last) {
                add_text_sums(sums, columns, result.output, cut.lengths);
            } else if (keep) {
                output.narrow(0, cut.start, static_cast<std::int64_t>(cut.ids.size()))
                    .narrow(1, columns, hidden_dim)
                    .copy_(result.output);
            }
        };
        const bool parallel = at::get_num_threads() > 1 && !at::in_parallel_region();
        for (std::int64_t step = 0; step < pieces; ++step) {
            if (step > 0) interruption_point();
            if (parallel) {
                parallel_ranges(2, [&](std::int64_t begin, std::int64_t end) {
                    const c10::InferenceMode guard;  // the mode is the thread's own
                    for (std::int64_t direction = begin; direction < end; ++direction) {
                        run_step(direction, step);
                    }
                });
            } else {
                run_step(0, step);
                run_step(1, step);
            }
        }
        if (keep && !last) kept = std::move(output);
    }
    return sums;
}

at::Tensor LangIDPlan::Impl::tag_totals_aten(const LangIDBatch& batch) const {
    // Texts of one length run together: no padding, so no masking.
    std::map<std::int64_t, std::vector<std::int64_t>> groups;
    std::vector<std::int64_t> offsets(batch.lengths.size());
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < batch.lengths.size(); ++i) {
        offsets[i] = offset;
        offset += batch.lengths[i];
        groups[batch.lengths[i]].push_back(static_cast<std::int64_t>(i));
    }
    const auto rows = static_cast<std::int64_t>(batch.lengths.size());
    at::Tensor totals;
    std::vector<std::int64_t> group_ids;
    for (const auto& [length, positions] : groups) {
        interruption_point();
        group_ids.clear();
        for (std::int64_t i : positions) {
            const auto begin = batch.ids.begin() + offsets[static_cast<std::size_t>(i)];
            group_ids.insert(group_ids.end(), begin, begin + length);
        }
        const auto count = static_cast<std::int64_t>(positions.size());
        const at::Tensor ids = ids_view(group_ids).view({count, length});
        const at::Tensor embedded = at::embedding(weights.char_embeds, ids, pad_id);
        const at::Tensor h0 =
            at::zeros({2 * num_layers, count, hidden_dim}, embedded.options());
        const at::Tensor output = std::get<0>(at::lstm(embedded, {h0, at::zeros_like(h0)},
                                                       weights.lstm, true, num_layers, 0.0, false,
                                                       true, true));
        const at::Tensor group_totals = weights.hidden_to_tag(output).sum(1);
        if (!totals.defined()) {
            totals = at::empty({rows, group_totals.size(1)}, group_totals.options());
        }
        totals.index_copy_(0, ids_view(positions), group_totals);
    }
    return totals;
}

std::vector<std::string> LangIDPlan::Impl::identify_many(
    const std::vector<std::string>& texts, const std::vector<std::string>& language_subset) const {
    if (texts.empty()) return {};
    LangIDBatch batch;
    std::size_t bytes = 0;
    for (const std::string& text : texts) bytes += text.size();
    batch.ids.reserve(bytes);
    batch.lengths.reserve(texts.size());
    for (const std::string& text : texts) {
        batch.lengths.push_back(append_character_ids(text, batch.ids));
    }
    const at::Tensor mask = language_mask(language_subset);

    c10::InferenceMode guard;
    const at::Tensor best = (tag_totals(batch) + mask).argmax(1).contiguous();
    const std::int64_t* chosen = best.data_ptr<std::int64_t>();
    std::vector<std::string> result;
    result.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (chosen[i] < 0 || chosen[i] >= static_cast<std::int64_t>(tags.size())) {
            fail("LangID classifier produced an invalid tag id");
        }
        result.push_back(tags[static_cast<std::size_t>(chosen[i])]);
    }
    return result;
}

LangIDPlan::LangIDPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(std::make_unique<Impl>(std::move(bundle_dir), verify_checksums)) {}
LangIDPlan::LangIDPlan(LangIDPlan&& other) noexcept = default;
LangIDPlan& LangIDPlan::operator=(LangIDPlan&& other) noexcept = default;
LangIDPlan::~LangIDPlan() = default;

const ModelBundle& LangIDPlan::bundle() const { return *impl_->bundle; }

std::string LangIDPlan::identify(const std::string& text,
                                 const std::vector<std::string>& language_subset) const {
    return identify_many({text}, language_subset).front();
}

std::vector<std::string> LangIDPlan::identify_many(
    const std::vector<std::string>& texts, const std::vector<std::string>& language_subset) const {
    return impl_->identify_many(texts, language_subset);
}

}  // namespace lintara
