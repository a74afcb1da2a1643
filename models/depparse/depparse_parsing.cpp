// Parsing sentences in length-bounded batches: encoder, scorers, decoding.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "lintara/interrupt.hpp"
#include "models/depparse/depparse_impl.hpp"
#include "runtime/threads.hpp"

namespace lintara {

std::vector<std::vector<DependencyPrediction>> DepparsePlan::Impl::parse_many(
    const std::vector<std::vector<DepparseWord>>& sentences) const {
    std::vector<std::vector<DependencyPrediction>> results(sentences.size());
    for (const DepparseBatch& batch : batches(sentences)) {
        interruption_point();
        // A batch runs on the threads of its encoder's multiply-adds at the
        // grain of a recurrence, whose threads meet at every step: 20
        // sentences at 8 threads took 6.6 times as long as at 1 on a busy
        // machine without it, while holding a one-sentence parse to one
        // thread costs nothing measurable (two threads were no faster).
        // The character LMs open their own guards.
        std::int64_t positions = 0;
        for (const std::int64_t length : batch.lengths) positions += length;
        const SmallWorkGuard small(positions * encoder.work_per_position(), kRecurrentWorkPerThread);
        std::vector<at::Tensor> forward, backward;
        if (charlm) {
            forward = charlm_rows(*encoders.charlm_forward, batch.sentences);
            backward = charlm_rows(*encoders.charlm_backward, batch.sentences);
        }
        c10::InferenceMode guard;
        at::Tensor inputs = batch_inputs(batch.sentences, forward, backward);
        at::Tensor encoded = encoder.encode_rows(inputs, batch.lengths);
        release_in_steps(inputs);
        PaddedBatch padded = pad_sentence_rows(encoded, batch.lengths);
        release_in_steps(encoded);
        BiaffineScores scores = score_encoded(scorer, padded.states, padded.mask.defined() ? &padded.mask : nullptr);
        release_in_steps(padded.states);
        for (std::size_t j = 0; j < batch.indices.size(); ++j) {
            interruption_point();
            const std::int64_t length = batch.lengths[j];
            const auto slot = static_cast<std::int64_t>(j);
            const std::vector<detail::LabelledHead> tree =
                parse_scored_tree(scores.arcs[slot].narrow(0, 0, length).narrow(1, 0, length),
                                  scores.relations.sentence(slot, length), deprel_names);
            std::vector<DependencyPrediction>& out = results[batch.indices[j]];
            out.reserve(tree.size());
            for (const detail::LabelledHead& word : tree) {
                detail::sparse_interruption_point(out.size() + 1, detail::kWordsPerInterruptionPoint);
                out.push_back({word.head, deprel_names[static_cast<std::size_t>(word.deprel)]});
            }
        }
        release_in_steps(scores.arcs);
    }
    return results;
}

}  // namespace lintara
