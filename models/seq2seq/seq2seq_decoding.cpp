// Seq2seq inference: the encoder, the attention decoder step with its copy
// mixture, greedy and beam decoding, and batched greedy decoding by length.

#include <ATen/record_function.h>

#include <algorithm>
#include <ranges>
#include <span>
#include <utility>

#include "lintara/interrupt.hpp"
#include "models/seq2seq/seq2seq_impl.hpp"
#include "models/seq2seq/seq2seq_step_kernel.hpp"
#include "runtime/blas.hpp"
#include "runtime/lstm_kernel.hpp"
#include "runtime/row_blocks.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

struct DecoderState {
    at::Tensor h;  // [rows, H]
    at::Tensor c;  // [rows, H]
};

// The decoder over up to `capacity` rows with buffers allocated once, for
// rows of up to `positions` encoder outputs and outputs of `width` ids.
// Each row holds its LSTM state and what it attends to; a step takes every
// row's input id and leaves its output log-probabilities and its best id.
// The matrix products go to BLAS on the buffers, everything between them is
// fused into a few loops over the rows (models/seq2seq/seq2seq_step_kernel.hpp).
// Profilers see each step as "lintara::seq2seq_decoder_step".
class Decoder {
public:
    Decoder(const Seq2SeqPlan::Impl& model, std::int64_t capacity, std::int64_t positions,
            std::int64_t width, bool forbid_unknown)
        : weights_(model.weights),
          hidden_(model.hidden_dim),
          vocab_(model.vocab_size),
          width_(width),
          positions_(positions),
          bytes_(detail::widest_lstm_width()),
          buffers_(capacity, model.hidden_dim, model.vocab_size, width, positions) {
        const std::int64_t h = hidden_;
        const std::int64_t inputs = weights_.cell_w_ih.size(1);
        row_work_ = 4 * h * (inputs + h) + 3 * h * h + vocab_ * h;
        detail::DecoderStepJob& job = buffers_.job;
        job.vocab_bias = weights_.dec2vocab.bias.data_ptr<float>();
        if (model.copy) {
            job.copy_weight = weights_.copy_gate.weight.data_ptr<float>();
            job.copy_bias = weights_.copy_gate.bias.data_ptr<float>()[0];
            job.sources = buffers_.sources.data();
            job.limits = buffers_.limits.data();
        }
        job.pos = model.pos;
        job.forbid_unknown = forbid_unknown;
    }

    std::int64_t width() const { return width_; }

    // Row r's state, H floats each.
    float* h(std::int64_t r) { return buffers_.hcat.data() + r * 2 * hidden_ + hidden_; }
    float* c(std::int64_t r) { return buffers_.c.data() + r * hidden_; }

    // Sets row r's state from rows `row` of h and c [rows, H].
    void set_state(std::int64_t r, const at::Tensor& h_rows, const at::Tensor& c_rows, std::int64_t row) {
        std::copy_n(h_rows.data_ptr<float>() + row * hidden_, hidden_, h(r));
        std::copy_n(c_rows.data_ptr<float>() + row * hidden_, hidden_, c(r));
    }

    // What row r attends to: `length` encoder outputs [length, H] at
    // `memory`, its extended source ids at `sources`, and the ids it may
    // emit, those below `limit`; both arrays stay valid while it decodes.
    void set_source(std::int64_t r, const float* memory, std::int64_t length,
                    const std::int64_t* sources, std::int64_t limit) {
        const auto i = static_cast<std::size_t>(r);
        buffers_.memory[i] = memory;
        buffers_.lengths[i] = length;
        buffers_.sources[i] = sources;
        buffers_.limits[i] = limit;
    }

    // Row `to` takes row `from`'s state and source.
    void move_row(std::int64_t from, std::int64_t to) {
        std::copy_n(h(from), hidden_, h(to));
        std::copy_n(c(from), hidden_, c(to));
        const auto i = static_cast<std::size_t>(from), j = static_cast<std::size_t>(to);
        buffers_.memory[j] = buffers_.memory[i];
        buffers_.lengths[j] = buffers_.lengths[i];
        buffers_.sources[j] = buffers_.sources[i];
        buffers_.limits[j] = buffers_.limits[i];
    }

    // One step of rows [0, rows), each from its input id (a vocabulary id,
    // extended ids replaced by <UNK>).
    void step(std::int64_t rows, const std::int64_t* ids) {
        RECORD_FUNCTION("lintara::seq2seq_decoder_step", std::vector<c10::IValue>());
        const std::int64_t h = hidden_;
        const SmallWorkGuard small(rows * (row_work_ + 2 * positions_ * h), kCoarseWorkPerThread);
        const float* input_gates = weights_.decoder_input_gates.data_ptr<float>();
        for (std::int64_t r = 0; r < rows; ++r) {
            std::copy_n(input_gates + ids[r] * 4 * h, 4 * h, buffers_.gates.data() + r * 4 * h);
        }
        detail::DecoderStepJob& job = buffers_.job;
        job.rows = rows;
        float* hcat = buffers_.hcat.data();
        matmul_nt(rows, 4 * h, h, hcat + h, 2 * h, weights_.cell_w_hh.data_ptr<float>(), h, 1.0f,
                  buffers_.gates.data(), 4 * h);
        detail::decoder_cell(job, bytes_);
        matmul_nt(rows, h, h, hcat + h, 2 * h, weights_.attn_in.data_ptr<float>(), h, 0.0f,
                  buffers_.query.data(), h);
        detail::decoder_attend(job, bytes_);
        matmul_nt(rows, h, 2 * h, hcat, 2 * h, weights_.attn_out.data_ptr<float>(), 2 * h, 0.0f,
                  buffers_.ht.data(), h);
        detail::decoder_tanh(job, bytes_);
        matmul_nt(rows, vocab_, h, buffers_.ht.data(), h,
                  weights_.dec2vocab.weight.data_ptr<float>(), h, 0.0f, buffers_.logits.data(),
                  vocab_);
        detail::decoder_output(job, bytes_);
    }

    const float* log_probs(std::int64_t r) const {
        return buffers_.log_probs.data() + r * width_;
    }
    std::int64_t best(std::int64_t r) const { return buffers_.best[static_cast<std::size_t>(r)]; }

private:
    const Seq2SeqWeights& weights_;
    std::int64_t hidden_, vocab_, width_, positions_;
    int bytes_;
    std::int64_t row_work_ = 0;  // multiply-adds of one row's step, attention aside
    detail::DecoderStepBuffers buffers_;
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
        run_lstm(w.encoder_prepared, x, lengths, model.encoder_initial_state);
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

// The next step's input of an output id: copies go back as <UNK>.
std::int64_t next_input(std::int64_t id, std::int64_t vocab_size) {
    return id >= vocab_size ? kSeq2SeqUnknown : id;
}

// Greedy decoding of the text in the decoder's row 0: the most likely id at
// each step until <EOS>.
std::vector<std::int64_t> greedy_decode(Decoder& decoder, std::int64_t max_len,
                                        std::int64_t vocab_size) {
    std::vector<std::int64_t> out;
    std::int64_t current = kSeq2SeqStart;
    for (std::int64_t step = 0; step < max_len; ++step) {
        interruption_point();
        decoder.step(1, &current);
        const std::int64_t next = decoder.best(0);
        if (next == kSeq2SeqEnd) break;
        out.push_back(next);
        current = next_input(next, vocab_size);
    }
    return out;
}

struct BeamHypothesis {
    double score = 0.0;
    std::vector<std::int64_t> ids;
    std::int64_t last = kSeq2SeqStart;
};

// Beam search of the text in the decoder's row 0 (every row attends to the
// same source): every live hypothesis is expanded as one batch and the
// `beam` best continuations are kept, finished or not, until the best one
// ends with <EOS>. Hypothesis i's state is the decoder's row i. Returns the
// best hypothesis up to its first <EOS>.
std::vector<std::int64_t> beam_search(Decoder& decoder, std::int64_t hidden, std::int64_t beam,
                                      std::int64_t max_len, std::int64_t vocab_size) {
    std::vector<BeamHypothesis> hyps(1);
    std::vector<std::int64_t> ids;
    std::vector<double> scores;
    std::vector<float> states;  // the kept hypotheses' parent states, h then c
    const std::int64_t width = decoder.width();
    for (std::int64_t step = 0; step < max_len; ++step) {
        interruption_point();
        const auto rows = static_cast<std::int64_t>(hyps.size());
        ids.clear();
        scores.clear();
        for (const BeamHypothesis& hyp : hyps) {
            ids.push_back(next_input(hyp.last, vocab_size));
            scores.push_back(hyp.score);
        }
        decoder.step(rows, ids.data());
        const at::Tensor log_probs = at::from_blob(const_cast<float*>(decoder.log_probs(0)),
                                                   {rows, width}, at::TensorOptions().dtype(at::kFloat));

        // Scores are kept as doubles and added in the log-probabilities' type.
        const at::Tensor score_column = at::tensor(scores, at::TensorOptions().dtype(at::kDouble))
                                            .to(log_probs.scalar_type())
                                            .unsqueeze(1);
        const at::Tensor total = (log_probs + score_column).reshape({-1});
        const std::int64_t k = std::min(beam, rows * width);
        const auto [values, indices] = total.topk(k, /*dim=*/0, /*largest=*/true, /*sorted=*/true);
        const at::Tensor top_values = values.to(at::kDouble);
        const auto* value_data = top_values.data_ptr<double>();
        const auto* index_data = indices.data_ptr<std::int64_t>();

        std::vector<BeamHypothesis> next;
        next.reserve(static_cast<std::size_t>(k));
        states.resize(static_cast<std::size_t>(2 * k * hidden));
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int64_t parent = index_data[j] / width;
            const std::int64_t token = index_data[j] % width;
            BeamHypothesis hyp;
            hyp.score = value_data[j];
            hyp.ids = hyps[static_cast<std::size_t>(parent)].ids;
            hyp.ids.push_back(token);
            hyp.last = token;
            next.push_back(std::move(hyp));
            std::copy_n(decoder.h(parent), hidden, states.data() + 2 * j * hidden);
            std::copy_n(decoder.c(parent), hidden, states.data() + (2 * j + 1) * hidden);
        }
        for (std::int64_t j = 0; j < k; ++j) {
            std::copy_n(states.data() + 2 * j * hidden, hidden, decoder.h(j));
            std::copy_n(states.data() + (2 * j + 1) * hidden, hidden, decoder.c(j));
        }
        hyps = std::move(next);
        if (hyps[0].last == kSeq2SeqEnd) break;
    }
    const std::vector<std::int64_t>& best = hyps[0].ids;
    return {best.begin(), std::find(best.begin(), best.end(), kSeq2SeqEnd)};
}

// Words through the encoder, ready to decode: memory [rows, T, H] (0.0 past
// each row's length), src_ext [rows, L], the decoder's first state h and c
// [rows, H], and per row its encoder outputs in use and the ids it may emit.
struct EncodedRows {
    at::Tensor memory, src_ext, h, c;
    std::vector<std::int64_t> lengths, limits;

    std::size_t size() const { return lengths.size(); }
};

// Greedy decoding of `count` words, at most decoder-capacity `slots` rows
// stepping together. `encode(begin, end)` gives words [begin, end) as
// EncodedRows, asked for `batch` words at a time when the decoder has room
// for them. Each row's ids depend on that row alone and a row stops at
// <EOS> or after max_len steps, so a row that ends leaves the batch at once
// and the next waiting word takes its place. out[word] receives each word's
// ids.
template <typename Encode>
void greedy_decode_continuous(Decoder& decoder, std::int64_t slots, std::size_t count,
                              std::size_t batch, std::int64_t max_len, std::int64_t vocab_size,
                              Encode&& encode, std::vector<std::vector<std::int64_t>>& out) {
    // Each row's encoder outputs and source ids live in a slot of their own
    // while it decodes; rows [0, live) are decoding.
    std::vector<float> memory_slots;
    std::vector<std::int64_t> source_slots, free_slots;
    std::int64_t memory_size = 0, source_size = 0;
    std::vector<std::size_t> words(static_cast<std::size_t>(slots));
    std::vector<std::int64_t> row_slots(words.size()), taken(words.size()), ids(words.size());
    std::int64_t live = 0;

    EncodedRows encoded;
    std::size_t encoded_begin = 0, next_word = 0;
    const auto admit = [&] {
        while (live < slots && next_word < count) {
            if (next_word == encoded_begin + encoded.size()) {
                encoded_begin = next_word;
                encoded = encode(next_word, std::min(count, next_word + batch));
                if (memory_slots.empty()) {
                    memory_size = encoded.memory.size(1) * encoded.memory.size(2);
                    source_size = encoded.src_ext.size(1);
                    memory_slots.resize(static_cast<std::size_t>(slots * memory_size));
                    source_slots.resize(static_cast<std::size_t>(slots * source_size));
                    for (std::int64_t slot = slots - 1; slot >= 0; --slot) free_slots.push_back(slot);
                }
            }
            const auto i = static_cast<std::int64_t>(next_word - encoded_begin);
            const std::int64_t slot = free_slots.back();
            free_slots.pop_back();
            float* memory = memory_slots.data() + slot * memory_size;
            std::int64_t* sources = source_slots.data() + slot * source_size;
            std::copy_n(encoded.memory.data_ptr<float>() + i * memory_size, memory_size, memory);
            std::copy_n(encoded.src_ext.data_ptr<std::int64_t>() + i * source_size, source_size, sources);
            const auto row = static_cast<std::size_t>(live);
            decoder.set_state(live, encoded.h, encoded.c, i);
            decoder.set_source(live, memory, encoded.lengths[static_cast<std::size_t>(i)], sources,
                               encoded.limits[static_cast<std::size_t>(i)]);
            words[row] = next_word++;
            row_slots[row] = slot;
            taken[row] = 0;
            ids[row] = kSeq2SeqStart;
            ++live;
        }
    };

    admit();
    while (live > 0) {
        interruption_point();
        decoder.step(live, ids.data());
        for (std::int64_t r = 0; r < live; ++r) {
            const auto row = static_cast<std::size_t>(r);
            const std::int64_t id = decoder.best(r);
            if (id == kSeq2SeqEnd) {
                taken[row] = -1;
            } else {
                out[words[row]].push_back(id);
                if (++taken[row] == max_len) taken[row] = -1;
            }
            ids[row] = next_input(id, vocab_size);
        }
        // Ended rows leave; the last rows move into their places.
        for (std::int64_t r = 0; r < live;) {
            const auto row = static_cast<std::size_t>(r);
            if (taken[row] >= 0) {
                ++r;
                continue;
            }
            free_slots.push_back(row_slots[row]);
            const std::int64_t last = --live;
            if (last == r) break;
            const auto from = static_cast<std::size_t>(last);
            decoder.move_row(last, r);
            words[row] = words[from];
            row_slots[row] = row_slots[from];
            taken[row] = taken[from];
            ids[row] = ids[from];
        }
        admit();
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
    std::vector<std::int64_t> src(static_cast<std::size_t>(count));
    {
        auto* ext_ids = src_ext.data_ptr<std::int64_t>();
        for (std::int64_t t = 0; t < count; ++t) {
            detail::sparse_interruption_point(static_cast<std::uint64_t>(t) + 1,
                                              detail::kCharactersPerInterruptionPoint);
            ext_ids[t] = encoded.ids[static_cast<std::size_t>(t)];
            src[static_cast<std::size_t>(t)] = ext_ids[t] >= vocab_size ? kSeq2SeqUnknown : ext_ids[t];
        }
    }
    // The text's embeddings [lead + T, E], after its tag's with `pos`, a
    // block of rows at a time: a word can be as long as a whole text.
    const std::int64_t lead = pos ? 1 : 0;
    at::Tensor x = at::empty({lead + count, weights.embedding.size(1)}, weights.embedding.options());
    detail::for_row_blocks(count, detail::kRowOverheadWork + x.size(1), [&](std::int64_t first, std::int64_t rows) {
        at::Tensor block = x.narrow(0, lead + first, rows);
        at::index_select_out(block, weights.embedding, 0, detail::block_ids(src, first, rows));
    });
    if (pos) x.narrow(0, 0, 1).copy_(weights.pos_embedding.narrow(0, pos_tag_id(*this, tag), 1));
    const std::int64_t steps = x.size(0);
    auto [memory, state] = run_encoder(*this, x, {&steps, 1}, steps);
    // A long word's inputs and encoder outputs go a few megabytes at a time.
    release_in_steps(x);
    detail::release_in_steps(src);

    const std::int64_t ext = copy ? std::max(vocab_size, max_id(encoded.ids) + 1) : vocab_size;
    Seq2SeqPrediction prediction;
    if (edit) prediction.edit_class = edit_classes(*this, state.h).item<std::int64_t>();
    const std::int64_t beam = beam_override.value_or(beam_size);
    if (beam < 1) throw Seq2SeqModelError("beam size must be positive");

    // Every hypothesis of a beam attends to the same text.
    Decoder decoder(*this, beam, steps, ext, forbid_unknown);
    at::Tensor memory_rows = memory.contiguous();
    memory.reset();
    decoder.set_state(0, state.h.contiguous(), state.c.contiguous(), 0);
    for (std::int64_t r = 0; r < beam; ++r) {
        decoder.set_source(r, memory_rows.data_ptr<float>(), steps, src_ext.data_ptr<std::int64_t>(), ext);
    }
    const std::vector<std::int64_t> out =
        beam == 1 ? greedy_decode(decoder, max_dec_len, vocab_size)
                  : beam_search(decoder, hidden_dim, beam, max_dec_len, vocab_size);
    prediction.text = ids_to_text(char_vocab, out, encoded);
    release_in_steps(memory_rows);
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
            interruption_point();
            results[i] = predict(texts[i], tags[i], beam, forbid_unknown);
        }
        return results;
    }

    c10::InferenceMode guard;
    std::vector<EncodedText> encoded;
    encoded.reserve(texts.size());
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    for (const std::string& text : texts) {
        pace.add(static_cast<std::int64_t>(text.size()) + 1);
        encoded.push_back(encode_text(char_vocab, text));
    }
    const std::vector<std::size_t> order =
        longest_first_order(encoded | std::views::transform(&EncodedText::ids));

    const at::Tensor& embedding = weights.embedding;
    const std::int64_t lead = pos ? 1 : 0;
    const std::size_t count = order.size();

    // Words [first, last) of the decoding order, decoded together: every row
    // is laid out to the longest word's size and the widest extended
    // vocabulary, so that rows of any of these words step together.
    const auto decode_group = [&](std::size_t first, std::size_t last) {
        const std::size_t words = last - first;
        const auto longest = static_cast<std::int64_t>(encoded[order[first]].ids.size());
        const std::int64_t steps = longest + lead;
        std::int64_t ext = vocab_size;
        if (copy) {
            for (std::size_t p = first; p < last; ++p) {
                ext = std::max(ext, max_id(encoded[order[p]].ids) + 1);
            }
        }

        // Words [begin, end) of the group through the encoder, ready to
        // decode; sets their edit classes.
        const auto encode_rows = [&](std::size_t begin, std::size_t end) {
            const auto rows = static_cast<std::int64_t>(end - begin);
            // The rows' embeddings, encoder run and edit classes take the
            // threads of the encoder's multiply-adds at the grain of a
            // recurrence: below it, a batch runs on the calling thread.
            const std::int64_t half = hidden_dim / 2;
            const SmallWorkGuard small(rows * steps * 8 * half * (embedding.size(1) + half) * num_layers,
                                       kRecurrentWorkPerThread);
            EncodedRows ready;
            ready.src_ext = int64_tensor(rows, longest);
            std::vector<std::int64_t>& row_lengths = ready.lengths;
            std::vector<std::int64_t>& limits = ready.limits;
            row_lengths.resize(static_cast<std::size_t>(rows));
            limits.resize(static_cast<std::size_t>(rows));
            std::vector<std::int64_t> char_ids, char_places, tag_ids, tag_places;
            auto* ext_data = ready.src_ext.data_ptr<std::int64_t>();
            for (std::int64_t r = 0; r < rows; ++r) {
                const std::size_t index = order[first + begin + static_cast<std::size_t>(r)];
                const std::vector<std::int64_t>& ids = encoded[index].ids;
                if (pos) {
                    tag_places.push_back(
                        static_cast<std::int64_t>(char_places.size() + tag_places.size()));
                    tag_ids.push_back(pos_tag_id(*this, tags[index]));
                }
                for (std::size_t t = 0; t < ids.size(); ++t) {
                    ext_data[r * longest + static_cast<std::int64_t>(t)] = ids[t];
                    char_places.push_back(
                        static_cast<std::int64_t>(char_places.size() + tag_places.size()));
                    char_ids.push_back(ids[t] >= vocab_size ? kSeq2SeqUnknown : ids[t]);
                }
                row_lengths[static_cast<std::size_t>(r)] =
                    static_cast<std::int64_t>(ids.size()) + lead;
                limits[static_cast<std::size_t>(r)] =
                    copy ? std::max(vocab_size, max_id(ids) + 1) : vocab_size;
            }
            // Every row's embeddings laid end to end, its tag's first.
            at::Tensor x = at::embedding(embedding, ids_view(char_ids));
            if (pos) {
                const auto positions = static_cast<std::int64_t>(char_ids.size() + tag_ids.size());
                at::Tensor laid = at::empty({positions, x.size(1)}, x.options());
                laid.index_copy_(0, ids_view(char_places), x);
                laid.index_copy_(0, ids_view(tag_places),
                                 at::embedding(weights.pos_embedding, ids_view(tag_ids)));
                x = std::move(laid);
            }
            auto [memory, state] = run_encoder(*this, x, row_lengths, steps);
            ready.memory = memory.contiguous();
            ready.h = state.h.contiguous();
            ready.c = state.c.contiguous();
            if (edit) {
                const at::Tensor classes = edit_classes(*this, ready.h);
                const auto* class_data = classes.data_ptr<std::int64_t>();
                for (std::int64_t r = 0; r < rows; ++r) {
                    results[order[first + begin + static_cast<std::size_t>(r)]].edit_class =
                        class_data[r];
                }
            }
            return ready;
        };

        // Words are encoded a batch at a time, when the decoder has room for
        // them; it has rows for a batch, or for every word when they are
        // fewer.
        const std::int64_t slots = std::min(batch_size, static_cast<std::int64_t>(words));
        Decoder decoder(*this, slots, steps, ext, forbid_unknown);
        std::vector<std::vector<std::int64_t>> out(words);
        greedy_decode_continuous(decoder, slots, words, static_cast<std::size_t>(batch_size),
                                 max_dec_len, vocab_size, encode_rows, out);
        for (std::size_t p = 0; p < words; ++p) {
            detail::sparse_interruption_point(p + 1, detail::kWordsPerInterruptionPoint);
            const std::size_t index = order[first + p];
            results[index].text = ids_to_text(char_vocab, out[p], encoded[index]);
        }
        detail::release_in_steps(out);
    };

    // A group holds the rest of the words while a batch of rows laid out to
    // its longest word keeps its encoder outputs within
    // kSeq2SeqLaidOutFloats; past that, as many words as keep them there (at
    // least one), so that one very long word does not make every row as long.
    for (std::size_t first = 0; first < count;) {
        const auto steps = static_cast<std::int64_t>(encoded[order[first]].ids.size()) + lead;
        const std::int64_t fits =
            std::max<std::int64_t>(1, kSeq2SeqLaidOutFloats / (steps * hidden_dim));
        const std::size_t last =
            fits >= batch_size ? count : std::min(count, first + static_cast<std::size_t>(fits));
        decode_group(first, last);
        first = last;
    }
    detail::release_in_steps(encoded);
    return results;
}

}  // namespace lintara
