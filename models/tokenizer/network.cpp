// The tokenizer network: embeddings and features through two bidirectional
// LSTMs with a gate between them, three yes/no heads, and one label per unit.

#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <numeric>
#include <span>

#include "lintara/interrupt.hpp"
#include "runtime/batching.hpp"
#include "runtime/threads.hpp"

#include "models/tokenizer/tokenizer_impl.hpp"

namespace lintara::detail {
namespace {

// Units per network pass in predict_paragraph. For example, with 2500 units the first pass covers
// 0 to 999; if its last 2 or 4 label is at index 940, 941 units are kept and the next pass starts
// at 941.
constexpr std::size_t kWindow = 1000;

// Both LSTMs run through the runtime's time loop on weights prepared at
// loading: for the tokenizer's small hidden size it is two to three times
// faster than ATen's LSTM, whose per-step operator dispatch dominates.
at::Tensor lstm(const TokenizerPlan::Impl& impl, const at::Tensor& x,
                std::span<const std::int64_t> lengths, const LstmWeights& prepared) {
    // Each row starts from the zero state built at loading, and lengths marks where each packed
    // row ends, so rows do not run into one another.
    return run_lstm(prepared, x, lengths, impl.initial_state).output;
}

// Multiply-adds of the network's matrix products for `units` units.
std::int64_t network_work(const TokenizerPlan::Impl& impl, std::int64_t units) {
    // Counts the LSTM products only; the heads are left out. Per unit and direction there are 4
    // gates of width h, and each gate reads the input plus h recurrent values: inputs + h for the
    // first LSTM, 2h + h for the second.
    const std::int64_t h = impl.hidden_dim;
    const std::int64_t inputs = impl.weights.embeddings.size(1) + impl.feat_dim;
    // Example: embedding width 32, feat_dim 4 and h = 64 give (36 + 64) + (128 + 64) = 292, so
    // each unit costs 2 * 4 * 64 * 292 = 149504.
    return units * 2 * 4 * h * ((inputs + h) + (2 * h + h));
}

// Label of every unit: the index of the largest class score, the lowest index
// on a tie. ids [N] and features [N, F] hold the rows one after another, row r
// in lengths[r] units; nothing is padded, so no work goes to pad positions.
std::vector<std::int64_t> run_model(const TokenizerPlan::Impl& impl, const at::Tensor& ids,
                                    const at::Tensor& features,
                                    std::span<const std::int64_t> lengths) {
    const TokenizerWeights& w = impl.weights;
    const at::Tensor emb = at::embedding(w.embeddings, ids, impl.pad_id);
    // The width here is the embedding width plus feat_dim, which is the input width the first LSTM
    // was checked against at loading.
    const at::Tensor x = at::cat({emb, features}, -1);
    const at::Tensor out1 = lstm(impl, x, lengths, w.rnn_prepared);
    const at::Tensor tok0 = w.tok_clf(out1);
    const at::Tensor sent0 = w.sent_clf(out1);
    // 1 - sigmoid(-z) equals sigmoid(z), so each output is scaled by sigmoid(tok0 * hier_invtemp).
    // A tok0 of 0 halves it. A hier_invtemp of zero or below skips the gate.
    const at::Tensor x2 =
        impl.hier_invtemp > 0.0 ? out1 * at::rsub(at::sigmoid(-tok0 * impl.hier_invtemp), 1) : out1;
    const at::Tensor out2 = lstm(impl, x2, lengths, w.rnn2_prepared);
    // Final logits add the two passes' heads; the second-pass heads have no bias.
    const at::Tensor tok = tok0 + w.tok_clf2(out2);
    const at::Tensor sent = sent0 + w.sent_clf2(out2);

    // log_sigmoid(x) and log_sigmoid(-x) are the log probabilities of a head's yes and no, so
    // summing them scores a class as a joint decision.
    const at::Tensor tok_no = at::log_sigmoid(-tok), tok_yes = at::log_sigmoid(tok);
    const at::Tensor sent_no = at::log_sigmoid(-sent), sent_yes = at::log_sigmoid(sent);
    at::Tensor scores;
    if (impl.use_mwt) {
        const at::Tensor mwt = w.mwt_clf(out1) + w.mwt_clf2(out2);
        const at::Tensor mwt_no = at::log_sigmoid(-mwt), mwt_yes = at::log_sigmoid(mwt);
        // Class 0 is tok no. Classes 1 and 2 are tok yes with sent no or yes. With use_mwt,
        // classes 3 and 4 repeat 1 and 2 with mwt yes.
        scores = at::cat({tok_no, tok_yes + sent_no + mwt_no, tok_yes + sent_yes + mwt_no,
                          tok_yes + sent_no + mwt_yes, tok_yes + sent_yes + mwt_yes},
                         -1);
    } else {
        scores = at::cat({tok_no, tok_yes + sent_no, tok_yes + sent_yes}, -1);
    }
    // contiguous makes each position's scores one row of `classes` floats at p * classes, which
    // the loop below reads directly.
    scores = scores.contiguous();
    const std::int64_t classes = scores.size(-1);
    // Dividing by the class count gives the unit count whatever the leading dimensions are.
    const std::int64_t positions = scores.numel() / classes;
    const float* data = scores.data_ptr<float>();
    std::vector<std::int64_t> labels(static_cast<std::size_t>(positions));
    for (std::int64_t p = 0; p < positions; ++p) {
        const float* row = data + p * classes;
        labels[static_cast<std::size_t>(p)] = std::max_element(row, row + classes) - row;
    }
    return labels;
}

// The last unit of a paragraph ends a sentence; then e-mail addresses and
// URLs become single tokens.
void repair_labels(const Paragraph& paragraph, std::vector<std::int64_t>& labels) {
    if (labels.empty()) return;
    std::int64_t& last = labels.back();
    // A last label of 0 or 1 becomes 2, and 3 becomes 4; labels 2 and 4 already end a sentence.
    if (last == 0 || last == 1) last = 2;
    else if (last == 3) last = 4;
    merge_email_tokens(paragraph, labels);
}

}  // namespace

std::vector<std::int64_t> unit_ids(const TokenizerPlan::Impl& impl, const Paragraph& paragraph) {
    std::vector<std::int64_t> ids;
    ids.reserve(paragraph.size());
    for (const TextUnit& unit : paragraph) {
        sparse_interruption_point(ids.size() + 1, kCharactersPerInterruptionPoint);
        const auto it = impl.unit2id.find(unit.bytes);
        // Units missing from the vocabulary take the <UNK> id.
        ids.push_back(it == impl.unit2id.end() ? impl.unk_id : it->second);
    }
    return ids;
}

std::vector<std::int64_t> predict_paragraph(const TokenizerPlan::Impl& impl,
                                            const Paragraph& paragraph) {
    const std::size_t n = paragraph.size();
    std::vector<std::int64_t> labels;
    // An empty paragraph returns no labels and skips repair_labels.
    if (n == 0) return labels;
    std::vector<float> feature_rows = compute_features(impl, paragraph);
    std::vector<std::int64_t> id_rows = unit_ids(impl, paragraph);
    // from_blob wraps the vectors' memory without copying, so both vectors must stay alive until
    // the loop ends.
    const at::Tensor all_ids =
        at::from_blob(id_rows.data(), {static_cast<std::int64_t>(n)}, at::kLong);
    const at::Tensor all_features = at::from_blob(
        feature_rows.data(), {static_cast<std::int64_t>(n), impl.feat_dim}, at::kFloat);

    labels.reserve(n);
    std::size_t offset = 0;
    while (offset < n) {
        interruption_point();
        const std::size_t length = std::min(kWindow, n - offset);
        const auto begin = static_cast<std::int64_t>(offset);
        const auto end = static_cast<std::int64_t>(offset + length);
        std::vector<std::int64_t> window;
        {
            c10::InferenceMode guard;
            const std::int64_t units = end - begin;
            const SmallWorkGuard small(network_work(impl, units), kRecurrentWorkPerThread);
            // One row of `units` units; its span points at the local length.
            window = run_model(impl, all_ids.slice(0, begin, end),
                               all_features.slice(0, begin, end), {&units, 1});
        }
        std::size_t keep = length;
        // The cut only happens when more text follows. With no sentence end in the window, the
        // whole window is kept and the next pass starts cold at the hard cut.
        if (offset + length < n) {
            const auto last_end = std::find_if(window.rbegin(), window.rend(), [](std::int64_t l) {
                return l == 2 || l == 4;
            });
            if (last_end != window.rend()) {
                // The reverse distance from rend equals the label's index plus one, so the kept
                // units include the sentence end.
                keep = static_cast<std::size_t>(window.rend() - last_end);
            }
        }
        labels.insert(labels.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(keep));
        offset += keep;
    }
    // Freed only after the loop, because the tensors aliased these buffers.
    release_in_steps(feature_rows);
    release_in_steps(id_rows);
    // Repair runs once on the whole paragraph's labels, not per window.
    repair_labels(paragraph, labels);
    return labels;
}

std::vector<std::vector<std::int64_t>> predict_batch(const TokenizerPlan::Impl& impl,
                                                     const std::vector<const Paragraph*>& paragraphs) {
    const std::size_t count = paragraphs.size();
    std::vector<std::vector<std::int64_t>> results(count);
    if (count == 0) return results;
    interruption_point();

    std::vector<std::span<const TextUnit>> spans;
    spans.reserve(count);
    for (const Paragraph* paragraph : paragraphs) spans.emplace_back(*paragraph);
    const std::vector<std::size_t> order = longest_first_order(spans);
    // Longest first, so that rows stepping together in the LSTMs have
    // similar lengths.
    std::vector<std::int64_t> lengths(count);
    // Rows are packed back to back. For example, sorted lengths 5, 3 and 2 give starts 0, 5 and 8
    // and a total of 10.
    std::vector<std::int64_t> starts(count);
    std::int64_t total = 0;
    for (std::size_t r = 0; r < count; ++r) {
        starts[r] = total;
        lengths[r] = static_cast<std::int64_t>(paragraphs[order[r]]->size());
        total += lengths[r];
    }
    const std::int64_t width = impl.feat_dim;
    at::Tensor ids = at::empty({total}, at::kLong);
    at::Tensor features = at::empty({total, width}, at::kFloat);
    std::int64_t* id_data = ids.data_ptr<std::int64_t>();
    float* feature_data = features.data_ptr<float>();
    for (std::size_t r = 0; r < count; ++r) {
        const Paragraph& paragraph = *paragraphs[order[r]];
        const std::vector<float> rows_of = compute_features(impl, paragraph);
        const std::vector<std::int64_t> ids_of = unit_ids(impl, paragraph);
        std::copy(ids_of.begin(), ids_of.end(), id_data + starts[r]);
        // Feature rows are feat_dim wide, so row r begins at starts[r] * width floats.
        std::copy(rows_of.begin(), rows_of.end(), feature_data + starts[r] * width);
    }

    std::vector<std::int64_t> labels;
    {
        c10::InferenceMode guard;
        const SmallWorkGuard small(network_work(impl, total), kRecurrentWorkPerThread);
        // Every paragraph runs in one pass with no kWindow split, unlike predict_paragraph.
        labels = run_model(impl, ids, features, lengths);
    }
    for (std::size_t r = 0; r < count; ++r) {
        const auto begin = labels.begin() + starts[r];
        std::vector<std::int64_t> own(begin, begin + lengths[r]);
        // Each row's labels are repaired against its own paragraph. order[r] puts the row back at
        // the caller's position.
        repair_labels(*paragraphs[order[r]], own);
        results[order[r]] = std::move(own);
    }
    return results;
}

}  // namespace lintara::detail
