// Seq2seq inference: the encoder, the attention decoder step with its copy
// mixture, greedy and beam decoding, and batched greedy decoding by length.

#include <algorithm>
#include <limits>
#include <numeric>
#include <ranges>
#include <span>
#include <utility>

#include "models/seq2seq/seq2seq_impl.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

constexpr double kMasked = -1e12;
constexpr double kTiny = 1e-12;

struct DecoderState {
    at::Tensor h;  // [rows, H]
    at::Tensor c;  // [rows, H]
};

struct DecoderStepResult {
    at::Tensor log_probs;  // [rows, width]
    at::Tensor h;
    at::Tensor c;
};

// What stays fixed over the steps of one decoding run.
struct DecodeContext {
    at::Tensor memory;      // encoder outputs [rows, T, H] (rows may be a broadcast view)
    at::Tensor src_ext;     // source ids with extra ids kept [rows, characters + 2]
    at::Tensor mask;        // padded positions of memory [rows, T], or undefined
    at::Tensor past_limit;  // copy columns a row may not emit [rows, width], or undefined
    std::int64_t width = 0; // output ids per row
    bool forbid_unknown = false;
};

struct BeamHypothesis {
    double score = 0.0;
    std::vector<std::int64_t> ids;
    at::Tensor h;  // [1, H]
    at::Tensor c;  // [1, H]
    std::int64_t last = kSeq2SeqStart;
};

// The decoder over the model's weights.
class Decoder {
public:
    explicit Decoder(const Seq2SeqPlan::Impl& model)
        : model_(model),
          embedding_(model.weights.embedding),
          w_ih_(model.weights.cell_w_ih),
          w_hh_(model.weights.cell_w_hh),
          b_ih_(model.weights.cell_b_ih),
          b_hh_(model.weights.cell_b_hh),
          attn_in_(model.weights.attn_in),
          attn_out_(model.weights.attn_out),
          vocab_w_(model.weights.dec2vocab.weight),
          vocab_b_(model.weights.dec2vocab.bias) {
        const std::int64_t h = model.hidden_dim;
        row_work_ = 4 * h * (w_ih_.size(1) + h) + 3 * h * h + vocab_w_.size(0) * h;
        if (model.copy) {
            copy_w_ = model.weights.copy_gate.weight;
            copy_b_ = model.weights.copy_gate.bias;
        }
    }

    // One step for every row. `ids` holds vocabulary ids only (extended ids
    // already replaced by <UNK>).
    DecoderStepResult step(const at::Tensor& ids, const DecoderState& state,
                           const DecodeContext& context) const {
        const std::int64_t rows = ids.size(0);
        const SmallWorkGuard small(rows * (row_work_ + 2 * context.memory.size(1) * w_hh_.size(1)));
        const at::Tensor input = at::embedding(embedding_, ids);
        auto [h, c] = at::lstm_cell(input, {state.h, state.c}, w_ih_, w_hh_, b_ih_, b_hh_);

        const at::Tensor query = at::linear(h, attn_in_);
        at::Tensor scores = at::bmm(context.memory, query.unsqueeze(2)).squeeze(2);
        if (context.mask.defined()) scores.masked_fill_(context.mask, kMasked);
        at::Tensor attn_log;
        at::Tensor attn;
        if (model_.copy) {
            attn_log = at::log_softmax(scores, 1);
            attn = attn_log.exp();
        } else {
            attn = at::softmax(scores, 1);
        }
        const at::Tensor attended = at::bmm(attn.unsqueeze(1), context.memory).squeeze(1);
        const at::Tensor ht = at::tanh(at::linear(at::cat({attended, h}, 1), attn_out_));
        at::Tensor log_probs = at::log_softmax(at::linear(ht, vocab_w_, vocab_b_), 1);

        if (model_.copy) log_probs = mix_copy(log_probs, ht, std::move(attn_log), context);
        if (context.forbid_unknown) {
            log_probs.select(1, kSeq2SeqUnknown).fill_(-std::numeric_limits<double>::infinity());
        }
        return {std::move(log_probs), std::move(h), std::move(c)};
    }

private:
    // Mixes the vocabulary distribution with the copy distribution over the
    // source ids in log space, widening it to context.width columns.
    at::Tensor mix_copy(const at::Tensor& log_probs, const at::Tensor& ht, at::Tensor attn_log,
                        const DecodeContext& context) const {
        const at::Tensor gate = at::linear(ht, copy_w_, copy_b_);  // [rows, 1]
        if (model_.pos) attn_log = at::log_softmax(attn_log.narrow(1, 1, attn_log.size(1) - 1), 1);
        const at::Tensor copy_log = at::log_sigmoid(gate) + attn_log;
        const at::Tensor peak = std::get<0>(copy_log.max(1, /*keepdim=*/true));
        const at::Tensor mass = (copy_log - peak).exp();
        const std::int64_t rows = log_probs.size(0);
        at::Tensor per_id = at::zeros({rows, context.width}, log_probs.options());
        per_id.scatter_add_(1, context.src_ext, mass);
        const at::Tensor empty = per_id.eq(0);
        at::Tensor copy_probs = per_id.masked_fill(empty, kTiny).log_() + peak;
        copy_probs.masked_fill_(empty, kMasked);
        const at::Tensor keep_log = at::log_sigmoid(-gate);

        at::Tensor generated = log_probs;
        const std::int64_t vocab = log_probs.size(1);
        if (vocab < context.width) {
            const at::Tensor unknown = log_probs.narrow(1, kSeq2SeqUnknown, 1);
            generated = at::cat({log_probs, unknown.expand({rows, context.width - vocab})}, 1);
        }
        at::Tensor mixed = at::logaddexp(copy_probs, generated + keep_log);
        if (context.past_limit.defined()) mixed.masked_fill_(context.past_limit, kMasked);
        return mixed;
    }

    const Seq2SeqPlan::Impl& model_;
    const at::Tensor& embedding_;
    const at::Tensor& w_ih_;
    const at::Tensor& w_hh_;
    const at::Tensor& b_ih_;
    const at::Tensor& b_hh_;
    const at::Tensor& attn_in_;
    const at::Tensor& attn_out_;
    const at::Tensor& vocab_w_;
    const at::Tensor& vocab_b_;
    at::Tensor copy_w_;
    at::Tensor copy_b_;
    std::int64_t row_work_ = 0;  // multiply-adds of one row's step, attention aside
};

at::Tensor int64_tensor(std::int64_t rows, std::int64_t columns) {
    return at::zeros({rows, columns}, at::TensorOptions().dtype(at::kLong));
}

// The decoder's first state from the encoder's final states [2L, rows, H/2]:
// the top layer's reverse direction, then its forward direction.
DecoderState initial_decoder_state(const at::Tensor& h_n, const at::Tensor& c_n) {
    const std::int64_t top = h_n.size(0) - 1;
    return {at::cat({h_n[top], h_n[top - 1]}, 1), at::cat({c_n[top], c_n[top - 1]}, 1)};
}

struct EncoderRun {
    at::Tensor memory;  // [rows, steps, H], 0.0 past each row's length
    DecoderState state;
};

// The encoder over rows laid end to end: x [positions, E] holds row r in
// lengths[r] positions. Rows keep their own lengths; nothing is padded until
// the outputs are laid out as the attention's memory of `steps` positions.
EncoderRun run_encoder(const Seq2SeqPlan::Impl& model, const at::Tensor& x,
                       std::span<const std::int64_t> lengths, std::int64_t steps) {
    const Seq2SeqWeights& w = model.weights;
    const std::int64_t half = model.hidden_dim / 2;
    const SmallWorkGuard small(x.size(0) * 2 * 4 * half * (x.size(1) + half) * model.num_layers);
    const LstmResult result =
        run_lstm(prepared_lstm(w.encoder_prepared, w.encoder, model.num_layers, /*bidirectional=*/true),
                 x, lengths, model.encoder_initial_state);
    const auto rows = static_cast<std::int64_t>(lengths.size());
    const std::int64_t width = result.output.size(1);
    at::Tensor memory;
    if (rows == 1 && lengths[0] == steps) {
        memory = result.output.unsqueeze(0);
    } else {
        at::Tensor places = at::empty({x.size(0)}, at::TensorOptions().dtype(at::kLong));
        auto* place = places.data_ptr<std::int64_t>();
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t t = 0; t < lengths[static_cast<std::size_t>(r)]; ++t) *place++ = r * steps + t;
        }
        memory = at::zeros({rows * steps, width}, result.output.options())
                     .index_copy_(0, places, result.output)
                     .view({rows, steps, width});
    }
    return {std::move(memory), initial_decoder_state(result.h_n, result.c_n)};
}

std::int64_t max_id(const std::vector<std::int64_t>& ids) {
    return *std::max_element(ids.begin(), ids.end());
}

// The POS vocabulary id of a word's tag, <UNK> for an unknown tag.
std::int64_t pos_tag_id(const Seq2SeqPlan::Impl& model, const std::optional<std::string>& tag) {
    if (!tag) throw Seq2SeqModelError("this seq2seq bundle requires a POS tag");
    const auto found = model.pos_vocab->unit2id.find(*tag);
    return found == model.pos_vocab->unit2id.end() ? kSeq2SeqUnknown : found->second;
}

// The edit classifier's class of each row of the decoder's first state.
at::Tensor edit_classes(const Seq2SeqPlan::Impl& model, const at::Tensor& h) {
    return model.weights.edit_out(at::relu(model.weights.edit_hidden(h))).argmax(1);
}

// Greedy decoding of one text: the most likely id at each step until <EOS>.
std::vector<std::int64_t> greedy_decode(const Decoder& decoder, const DecodeContext& context,
                                        DecoderState state, std::int64_t max_len,
                                        std::int64_t vocab_size) {
    std::vector<std::int64_t> out;
    // One input tensor, refilled at each step.
    at::Tensor current = int64_tensor(1, 1).squeeze(1);
    auto* current_id = current.data_ptr<std::int64_t>();
    *current_id = kSeq2SeqStart;
    for (std::int64_t step = 0; step < max_len; ++step) {
        DecoderStepResult result = decoder.step(current, state, context);
        const std::int64_t next = result.log_probs.argmax(1).item<std::int64_t>();
        state = {std::move(result.h), std::move(result.c)};
        if (next == kSeq2SeqEnd) break;
        out.push_back(next);
        *current_id = next >= vocab_size ? kSeq2SeqUnknown : next;  // copies go back as <UNK>
    }
    return out;
}

// Beam search of one text: every live hypothesis is expanded as one batch and
// the `beam` best continuations are kept, finished or not, until the best one
// ends with <EOS>. Returns the best hypothesis up to its first <EOS>.
std::vector<std::int64_t> beam_search(const Decoder& decoder, DecodeContext context,
                                      const DecoderState& start, std::int64_t beam,
                                      std::int64_t max_len, std::int64_t vocab_size) {
    const at::Tensor memory = context.memory;
    const at::Tensor src_ext = context.src_ext;
    std::vector<BeamHypothesis> hyps(1);
    hyps[0].h = start.h;
    hyps[0].c = start.c;
    std::vector<at::Tensor> hs, cs;
    std::vector<double> scores;
    for (std::int64_t step = 0; step < max_len; ++step) {
        const auto rows = static_cast<std::int64_t>(hyps.size());
        at::Tensor ids = at::empty({rows}, at::TensorOptions().dtype(at::kLong));
        auto* id_data = ids.data_ptr<std::int64_t>();
        hs.clear();
        cs.clear();
        scores.clear();
        for (std::int64_t i = 0; i < rows; ++i) {
            const BeamHypothesis& hyp = hyps[static_cast<std::size_t>(i)];
            id_data[i] = hyp.last >= vocab_size ? kSeq2SeqUnknown : hyp.last;
            hs.push_back(hyp.h);
            cs.push_back(hyp.c);
            scores.push_back(hyp.score);
        }
        context.memory = memory.expand({rows, memory.size(1), memory.size(2)});
        context.src_ext = src_ext.expand({rows, src_ext.size(1)});
        const DecoderStepResult result = decoder.step(ids, {at::cat(hs, 0), at::cat(cs, 0)}, context);
        const std::int64_t width = result.log_probs.size(1);

        // Scores are kept as doubles and added in the log-probabilities' type.
        const at::Tensor score_column = at::tensor(scores, at::TensorOptions().dtype(at::kDouble))
                                            .to(result.log_probs.scalar_type())
                                            .unsqueeze(1);
        const at::Tensor total = (result.log_probs + score_column).reshape({-1});
        const std::int64_t k = std::min(beam, rows * width);
        const auto [values, indices] = total.topk(k, /*dim=*/0, /*largest=*/true, /*sorted=*/true);
        const at::Tensor top_values = values.to(at::kDouble);
        const auto* value_data = top_values.data_ptr<double>();
        const auto* index_data = indices.data_ptr<std::int64_t>();

        std::vector<BeamHypothesis> next;
        next.reserve(static_cast<std::size_t>(k));
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int64_t parent = index_data[j] / width;
            const std::int64_t token = index_data[j] % width;
            BeamHypothesis hyp;
            hyp.score = value_data[j];
            hyp.ids = hyps[static_cast<std::size_t>(parent)].ids;
            hyp.ids.push_back(token);
            hyp.h = result.h.narrow(0, parent, 1);
            hyp.c = result.c.narrow(0, parent, 1);
            hyp.last = token;
            next.push_back(std::move(hyp));
        }
        hyps = std::move(next);
        if (hyps[0].last == kSeq2SeqEnd) break;
    }
    const std::vector<std::int64_t>& best = hyps[0].ids;
    return {best.begin(), std::find(best.begin(), best.end(), kSeq2SeqEnd)};
}

// Rows of a greedy decoding: one per word, each tensor with one row per word
// (memory [rows, T, H], src_ext [rows, L], mask [rows, T], past_limit
// [rows, width] or undefined, h and c [rows, H], current [rows]).
struct DecodeRows {
    at::Tensor memory, src_ext, mask, past_limit, h, c, current;
    std::vector<std::size_t> words;   // each row's word
    std::vector<std::int64_t> steps;  // the steps each row has taken, -1 once it has ended

    std::size_t size() const { return words.size(); }

    // Rows [first, first + count), as views.
    DecodeRows slice(std::size_t first, std::size_t count) const {
        const auto cut = [&](const at::Tensor& tensor) {
            return tensor.defined() ? tensor.narrow(0, static_cast<std::int64_t>(first),
                                                    static_cast<std::int64_t>(count))
                                    : tensor;
        };
        DecodeRows part{cut(memory), cut(src_ext), cut(mask), cut(past_limit), cut(h), cut(c),
                        cut(current), {}, {}};
        const auto from = static_cast<std::ptrdiff_t>(first), to = from + static_cast<std::ptrdiff_t>(count);
        part.words.assign(words.begin() + from, words.begin() + to);
        part.steps.assign(steps.begin() + from, steps.begin() + to);
        return part;
    }
};

// Rows `keep` of `rows` followed by every row of `more`.
DecodeRows join_rows(const DecodeRows& rows, const std::vector<std::int64_t>& keep,
                     const DecodeRows& more) {
    const at::Tensor index = at::tensor(keep, at::TensorOptions().dtype(at::kLong));
    const auto join = [&](const at::Tensor& own, const at::Tensor& extra) {
        if (!own.defined()) return own;
        at::Tensor kept = own.index_select(0, index);
        return more.size() > 0 ? at::cat({kept, extra}) : kept;
    };
    DecodeRows joined{join(rows.memory, more.memory), join(rows.src_ext, more.src_ext),
                      join(rows.mask, more.mask), join(rows.past_limit, more.past_limit),
                      join(rows.h, more.h), join(rows.c, more.c),
                      join(rows.current, more.current), {}, {}};
    for (const std::int64_t i : keep) {
        joined.words.push_back(rows.words[static_cast<std::size_t>(i)]);
        joined.steps.push_back(rows.steps[static_cast<std::size_t>(i)]);
    }
    joined.words.insert(joined.words.end(), more.words.begin(), more.words.end());
    joined.steps.insert(joined.steps.end(), more.steps.begin(), more.steps.end());
    return joined;
}

// Greedy decoding of every row that `next(k)` gives (up to k rows at a time,
// fewer once none are left), at most `slots` rows stepping together. Each
// row's ids depend on that row alone and a row stops at <EOS> or after
// max_len steps, so rows that have ended leave the batch and waiting rows
// take their places once an eighth of the slots is free (once no row waits,
// ended rows leave when they make up a quarter of the batch). out[word]
// receives each word's ids.
template <typename Next>
void greedy_decode_continuous(const Decoder& decoder, std::int64_t width, bool forbid_unknown,
                              std::int64_t slots, std::int64_t max_len, std::int64_t vocab_size,
                              Next&& next, std::vector<std::vector<std::int64_t>>& out) {
    DecodeRows live = next(slots);
    bool waiting = static_cast<std::int64_t>(live.size()) == slots;
    while (live.size() > 0) {
        const DecodeContext context{live.memory, live.src_ext, live.mask, live.past_limit, width,
                                    forbid_unknown};
        DecoderStepResult result = decoder.step(live.current, {live.h, live.c}, context);
        live.current = result.log_probs.argmax(1);
        live.h = std::move(result.h);
        live.c = std::move(result.c);
        auto* ids = live.current.data_ptr<std::int64_t>();
        std::size_t count = 0;
        for (std::size_t i = 0; i < live.size(); ++i) {
            std::int64_t& taken = live.steps[i];
            if (taken >= 0) {
                if (ids[i] == kSeq2SeqEnd) {
                    taken = -1;
                } else {
                    out[live.words[i]].push_back(ids[i]);
                    if (++taken == max_len) taken = -1;
                }
            }
            if (taken < 0) ++count;
            if (ids[i] >= vocab_size) ids[i] = kSeq2SeqUnknown;  // copies go back as <UNK>
        }
        if (count == 0) continue;
        if (count < live.size() &&
            (waiting ? static_cast<std::int64_t>(count) * 8 < slots : count * 4 < live.size())) {
            continue;
        }
        std::vector<std::int64_t> keep;
        for (std::size_t i = 0; i < live.size(); ++i) {
            if (live.steps[i] >= 0) keep.push_back(static_cast<std::int64_t>(i));
        }
        DecodeRows more;
        if (waiting) {
            const auto free = slots - static_cast<std::int64_t>(keep.size());
            more = next(free);
            waiting = static_cast<std::int64_t>(more.size()) == free;
        }
        live = join_rows(live, keep, more);
    }
}

// The text of decoded ids: vocabulary units, then the text's own extra units;
// any other id reads "<UNK>".
std::string ids_to_text(const Seq2SeqVocab& vocab, const std::vector<std::int64_t>& ids,
                        const EncodedText& encoded) {
    const auto known = static_cast<std::int64_t>(vocab.id2unit.size());
    const auto extra = static_cast<std::int64_t>(encoded.extra_units.size());
    std::string text;
    for (const std::int64_t id : ids) {
        if (id >= 0 && id < known) {
            text += vocab.id2unit[static_cast<std::size_t>(id)];
        } else if (id >= known && id - known < extra) {
            text += encoded.extra_units[static_cast<std::size_t>(id - known)];
        } else {
            text += "<UNK>";
        }
    }
    return text;
}

}  // namespace

Seq2SeqPrediction Seq2SeqPlan::Impl::predict(const std::string& text,
                                             const std::optional<std::string>& tag,
                                             std::optional<std::int64_t> beam_override,
                                             bool forbid_unknown) const {
    c10::InferenceMode guard;
    const EncodedText encoded = encode_text(char_vocab, text);
    const auto count = static_cast<std::int64_t>(encoded.ids.size());

    at::Tensor src_ext = int64_tensor(1, count);
    at::Tensor src = int64_tensor(1, count);
    {
        auto* ext_ids = src_ext.data_ptr<std::int64_t>();
        auto* ids = src.data_ptr<std::int64_t>();
        for (std::int64_t t = 0; t < count; ++t) {
            ext_ids[t] = encoded.ids[static_cast<std::size_t>(t)];
            ids[t] = ext_ids[t] >= vocab_size ? kSeq2SeqUnknown : ext_ids[t];
        }
    }
    at::Tensor x = at::embedding(weights.embedding, src.squeeze(0));
    if (pos) {
        const std::int64_t tag_id = pos_tag_id(*this, tag);
        x = at::cat({weights.pos_embedding.narrow(0, tag_id, 1), x}, 0);  // [1 + T, E]
    }
    const std::int64_t steps = x.size(0);
    auto [memory, state] = run_encoder(*this, x, {&steps, 1}, steps);

    const std::int64_t ext = copy ? std::max(vocab_size, max_id(encoded.ids) + 1) : vocab_size;
    Seq2SeqPrediction prediction;
    if (edit) prediction.edit_class = edit_classes(*this, state.h).item<std::int64_t>();
    const std::int64_t beam = beam_override.value_or(beam_size);
    if (beam < 1) throw Seq2SeqModelError("beam size must be positive");

    const Decoder decoder(*this);
    DecodeContext context{memory, src_ext, {}, {}, ext, forbid_unknown};
    const std::vector<std::int64_t> out =
        beam == 1 ? greedy_decode(decoder, context, std::move(state), max_dec_len, vocab_size)
                  : beam_search(decoder, context, state, beam, max_dec_len, vocab_size);
    prediction.text = ids_to_text(char_vocab, out, encoded);
    return prediction;
}

std::vector<Seq2SeqPrediction> Seq2SeqPlan::Impl::predict_many(
    const std::vector<std::string>& texts, const std::vector<std::optional<std::string>>& tags,
    std::optional<std::int64_t> beam_override, bool forbid_unknown) const {
    if (texts.size() != tags.size()) {
        throw Seq2SeqModelError("seq2seq text and POS batches must have equal lengths");
    }
    const std::int64_t beam = beam_override.value_or(beam_size);
    if (beam < 1) throw Seq2SeqModelError("beam size must be positive");
    std::vector<Seq2SeqPrediction> results(texts.size());
    if (beam > 1) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            results[i] = predict(texts[i], tags[i], beam, forbid_unknown);
        }
        return results;
    }

    c10::InferenceMode guard;
    std::vector<EncodedText> encoded;
    encoded.reserve(texts.size());
    for (const std::string& text : texts) encoded.push_back(encode_text(char_vocab, text));
    const std::vector<std::size_t> order =
        longest_first_order(encoded | std::views::transform(&EncodedText::ids));

    const Decoder decoder(*this);
    const at::Tensor& embedding = weights.embedding;
    const std::int64_t lead = pos ? 1 : 0;
    const auto long_options = at::TensorOptions().dtype(at::kLong);
    const std::size_t count = order.size();
    if (count == 0) return results;
    // Every row is laid out to the longest word's size and the widest
    // extended vocabulary, so that rows of any words step together.
    const auto longest = static_cast<std::int64_t>(encoded[order[0]].ids.size());
    const std::int64_t steps = longest + lead;
    std::int64_t ext = vocab_size;
    if (copy) {
        for (const EncodedText& text : encoded) ext = std::max(ext, max_id(text.ids) + 1);
    }

    // Words [begin, end) of the decoding order through the encoder, ready to
    // decode; sets their edit classes.
    const auto encode_rows = [&](std::size_t begin, std::size_t end) {
        const auto rows = static_cast<std::int64_t>(end - begin);
        DecodeRows ready;
        ready.src_ext = int64_tensor(rows, longest);
        std::vector<std::int64_t> row_lengths(static_cast<std::size_t>(rows));
        std::vector<std::int64_t> char_ids, char_places, tag_ids, tag_places;
        std::vector<std::int64_t> limits(static_cast<std::size_t>(rows));
        auto* ext_data = ready.src_ext.data_ptr<std::int64_t>();
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::size_t index = order[begin + static_cast<std::size_t>(r)];
            const std::vector<std::int64_t>& ids = encoded[index].ids;
            if (pos) {
                tag_places.push_back(static_cast<std::int64_t>(char_places.size() + tag_places.size()));
                tag_ids.push_back(pos_tag_id(*this, tags[index]));
            }
            for (std::size_t t = 0; t < ids.size(); ++t) {
                ext_data[r * longest + static_cast<std::int64_t>(t)] = ids[t];
                char_places.push_back(static_cast<std::int64_t>(char_places.size() + tag_places.size()));
                char_ids.push_back(ids[t] >= vocab_size ? kSeq2SeqUnknown : ids[t]);
            }
            row_lengths[static_cast<std::size_t>(r)] = static_cast<std::int64_t>(ids.size()) + lead;
            limits[static_cast<std::size_t>(r)] = copy ? std::max(vocab_size, max_id(ids) + 1) : vocab_size;
        }
        const auto as_tensor = [&](std::vector<std::int64_t>& values) {
            return at::from_blob(values.data(), {static_cast<std::int64_t>(values.size())},
                                 long_options);
        };
        // Every row's embeddings laid end to end, its tag's first.
        at::Tensor x = at::embedding(embedding, as_tensor(char_ids));
        if (pos) {
            const auto positions = static_cast<std::int64_t>(char_ids.size() + tag_ids.size());
            at::Tensor laid = at::empty({positions, x.size(1)}, x.options());
            laid.index_copy_(0, as_tensor(char_places), x);
            laid.index_copy_(0, as_tensor(tag_places),
                             at::embedding(weights.pos_embedding, as_tensor(tag_ids)));
            x = std::move(laid);
        }
        auto [memory, state] = run_encoder(*this, x, row_lengths, steps);
        ready.memory = std::move(memory);
        ready.h = std::move(state.h);
        ready.c = std::move(state.c);
        // Positions past a row's own length are padding.
        ready.mask = at::arange(steps, long_options).unsqueeze(0).ge(as_tensor(row_lengths).unsqueeze(1));
        if (copy) {
            ready.past_limit = at::arange(ext, long_options).unsqueeze(0).ge(as_tensor(limits).unsqueeze(1));
        }
        ready.current = at::full({rows}, kSeq2SeqStart, long_options);
        ready.steps.assign(static_cast<std::size_t>(rows), 0);
        for (std::size_t p = begin; p < end; ++p) ready.words.push_back(p);
        if (edit) {
            const at::Tensor classes = edit_classes(*this, ready.h);
            const auto* class_data = classes.data_ptr<std::int64_t>();
            for (std::int64_t r = 0; r < rows; ++r) {
                results[order[begin + static_cast<std::size_t>(r)]].edit_class = class_data[r];
            }
        }
        return ready;
    };

    // Words are encoded a batch at a time, when the decoder has room for
    // them, and handed out in order.
    const auto batch = static_cast<std::size_t>(batch_size);
    DecodeRows encoded_batch;
    std::size_t handed = 0, encoded_end = 0;
    const auto next = [&](std::int64_t wanted) {
        DecodeRows given;
        while (wanted > 0 && handed < count) {
            if (handed == encoded_end) {
                const std::size_t end = std::min(count, encoded_end + batch);
                encoded_batch = encode_rows(encoded_end, end);
                encoded_end = end;
            }
            const std::size_t first = handed - (encoded_end - encoded_batch.size());
            const std::size_t take =
                std::min<std::size_t>(static_cast<std::size_t>(wanted), encoded_end - handed);
            DecodeRows part = encoded_batch.slice(first, take);
            if (given.size() == 0) {
                given = std::move(part);
            } else {
                std::vector<std::int64_t> all(given.size());
                std::iota(all.begin(), all.end(), std::int64_t{0});
                given = join_rows(given, all, part);
            }
            handed += take;
            wanted -= static_cast<std::int64_t>(take);
        }
        return given;
    };

    std::vector<std::vector<std::int64_t>> out(count);
    greedy_decode_continuous(decoder, ext, forbid_unknown, batch_size, max_dec_len, vocab_size,
                             next, out);
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t index = order[p];
        results[index].text = ids_to_text(char_vocab, out[p], encoded[index]);
    }
    return results;
}

}  // namespace lintara
