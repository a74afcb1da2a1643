// Parsing sentences in length-bounded batches: encoder, scorers, decoding.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "models/depparse/depparse_impl.hpp"
#include "runtime/threads.hpp"

namespace lintara {

std::vector<std::vector<DependencyPrediction>> DepparsePlan::Impl::parse_many(
    const std::vector<std::vector<DepparseWord>>& sentences) const {
    std::vector<std::vector<DependencyPrediction>> results(sentences.size());
    std::vector<std::size_t> present;
    std::vector<std::int64_t> lengths;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (sentences[i].empty()) continue;
        present.push_back(i);
        lengths.push_back(static_cast<std::int64_t>(sentences[i].size()) + 1);
    }
    for (const std::vector<std::size_t>& batch : depparse_batches(lengths, batch_size)) {
        std::vector<const std::vector<DepparseWord>*> members;
        std::vector<std::int64_t> batch_lengths;
        members.reserve(batch.size());
        for (const std::size_t slot : batch) {
            members.push_back(&sentences[present[slot]]);
            batch_lengths.push_back(lengths[slot]);
        }
        // Small batches (a short sentence of a small model) run on the calling
        // thread: the work of the highway layers and the relation scorer.
        std::int64_t positions = 0;
        for (const std::int64_t length : batch_lengths) positions += length;
        const std::int64_t width = 2 * hidden_dim;
        const SmallWorkGuard small(positions * num_layers * 4 * width * (width + 2 * hidden_dim) +
                                   positions * batch_lengths.front() * deep_biaff_hidden_dim);
        // The character LMs open their own guards.
        std::vector<at::Tensor> forward, backward;
        if (charlm) {
            forward = charlm_rows(*encoders.charlm_forward, members);
            backward = charlm_rows(*encoders.charlm_backward, members);
        }
        c10::InferenceMode guard;
        const at::Tensor rows = encoder.encode_rows(batch_inputs(members, forward, backward), batch_lengths);
        const auto count = static_cast<std::int64_t>(batch.size());
        const std::int64_t longest = batch_lengths.front();
        at::Tensor states = rows.unsqueeze(0);
        at::Tensor mask;
        if (count > 1) {
            states = at::zeros({count, longest, rows.size(1)}, rows.options());
            mask = at::zeros({count, longest}, rows.options().dtype(at::kBool));
            std::int64_t start = 0;
            for (std::int64_t j = 0; j < count; ++j) {
                const std::int64_t length = batch_lengths[static_cast<std::size_t>(j)];
                states[j].narrow(0, 0, length).copy_(rows.narrow(0, start, length));
                mask[j].narrow(0, 0, length).fill_(true);
                start += length;
            }
        }
        const BiaffineScores scores = score_encoded(scorer, states, count > 1 ? &mask : nullptr);
        for (std::int64_t j = 0; j < count; ++j) {
            const std::int64_t length = batch_lengths[static_cast<std::size_t>(j)];
            const std::vector<detail::LabelledHead> tree =
                parse_scored_tree(scores.arcs[j].narrow(0, 0, length).narrow(1, 0, length),
                                  scores.relations.sentence(j, length), deprel_names);
            std::vector<DependencyPrediction>& out = results[present[batch[static_cast<std::size_t>(j)]]];
            out.reserve(tree.size());
            for (const detail::LabelledHead& word : tree) {
                out.push_back({word.head, deprel_names[static_cast<std::size_t>(word.deprel)]});
            }
        }
    }
    return results;
}

}  // namespace lintara
