// Coreference prediction over the word vectors of one document: rough
// candidates in row blocks, the pairwise scorer in batches, antecedent links
// joined into clusters, mention spans per sentence and zero mentions.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

#include "lintara/interrupt.hpp"
#include "models/coref/coref_impl.hpp"
#include "runtime/row_blocks.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

constexpr float kDummyScore = 1e-7f;
constexpr double kLeakySlope = 0.01;

// Every stage runs under a SmallWorkGuard of its multiply-adds at the coarse
// grain: the span predictor's runs are many small operations (two
// convolutions among them) over a sentence's rows, and at the fine grain (as
// without guards) one document of 500 words took some 80 times as long at 8
// threads as at 1 on a busy 8-core machine.

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// A convolution of width 3 over positions with one position of zeros on each
// side, [rows, channels, positions] to [rows, outputs, positions], by ATen's
// own unfolding and matrix product: at::conv1d hands float32 to oneDNN, whose
// first primitive, when it cannot be made for lack of memory, leaves every
// later oneDNN primitive of the process failing.
at::Tensor span_convolution(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
    return at::thnn_conv2d(x.unsqueeze(2), weight.unsqueeze(2), {1, 3}, bias, {1, 1}, {0, 1})
        .squeeze(2);
}

// The first position of the greatest value among values[0, count), or -1
// when none is greater than minus infinity.
std::int64_t first_greatest(const float* values, std::int64_t count, std::int64_t stride) {
    std::int64_t best = -1;
    float best_value = kMinusInfinity;
    for (std::int64_t j = 0; j < count; ++j) {
        const float value = values[j * stride];
        if (value > best_value) {
            best_value = value;
            best = j;
        }
    }
    return best;
}

}  // namespace

std::int64_t coref_distance_bucket(std::int64_t distance) {
    if (distance <= 4) return std::max<std::int64_t>(distance, 1) - 1;
    const auto log2 = static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(distance))) - 1;
    return std::min<std::int64_t>(log2, 6) + 2;
}

std::int64_t coref_relative_position(std::int64_t head, std::int64_t word) {
    const std::int64_t position = head - word + 63;
    return position < 0 || position > 127 ? 127 : position;
}

std::vector<std::vector<std::uint64_t>> coref_clusters(std::span<const std::int64_t> antecedent,
                                                       const std::vector<bool>* starts) {
    const std::size_t n = antecedent.size();
    std::vector<std::vector<std::size_t>> neighbours(n);
    for (std::size_t i = 0; i < n; ++i) {
        detail::sparse_interruption_point(i + 1, detail::kWordsPerInterruptionPoint);
        if (antecedent[i] < 0) continue;
        const auto j = static_cast<std::size_t>(antecedent[i]);
        neighbours[i].push_back(j);
        neighbours[j].push_back(i);
    }
    std::vector<std::vector<std::uint64_t>> clusters;
    std::vector<bool> visited(n, false);
    std::vector<std::size_t> stack;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (std::size_t word = 0; word < n; ++word) {
        pace.add(1);
        if (neighbours[word].empty() || visited[word]) continue;
        std::vector<std::uint64_t> component;
        stack.assign(1, word);
        while (!stack.empty()) {
            pace.add(1);
            const std::size_t current = stack.back();
            stack.pop_back();
            if (visited[current]) continue;
            visited[current] = true;
            component.push_back(current);
            stack.insert(stack.end(), neighbours[current].begin(), neighbours[current].end());
        }
        std::ranges::sort(component);
        clusters.push_back(std::move(component));
    }
    detail::release_in_steps(neighbours);
    if (starts) {
        for (std::size_t word = 0; word < n; ++word) {
            detail::sparse_interruption_point(word + 1, detail::kWordsPerInterruptionPoint);
            if ((*starts)[word] && !visited[word]) clusters.push_back({word});
        }
    }
    std::ranges::sort(clusters);
    return clusters;
}

// ---------------------------------------------------------------------------
// Rough candidates

CorefPlan::Impl::Candidates CorefPlan::Impl::rough_candidates(const at::Tensor& word_matrix,
                                                              const CorefBlocks& blocks) const {
    const std::int64_t n = word_matrix.size(0);
    Candidates candidates;
    const std::int64_t k = candidates.k = std::min(rough_k, n);
    candidates.index.resize(static_cast<std::size_t>(n * k));
    candidates.score.resize(static_cast<std::size_t>(n * k));
    const at::Tensor columns = word_matrix.t();
    const std::int64_t H = word_matrix.size(1);
    const std::int64_t block = std::max<std::int64_t>(1, blocks.rough_scores / n);
    for (std::int64_t first = 0; first < n; first += block) {
        interruption_point();
        const std::int64_t rows = std::min(block, n - first);
        // The block's products and the scan of its scores (about one
        // multiply-add's time per score).
        const SmallWorkGuard small(rows * (H * H + n * H + n), kCoarseWorkPerThread);
        // Row i of the block scores word first + i against every word; only
        // the earlier words are read.
        const at::Tensor scores =
            weights.rough(word_matrix.narrow(0, first, rows)).matmul(columns).contiguous();
        const float* data = scores.const_data_ptr<float>();
        parallel_ranges(rows, [&](std::int64_t begin, std::int64_t end) {
            using Entry = std::pair<float, std::int64_t>;
            // The weakest kept candidate on top: lowest score, then latest word.
            const auto weaker = [](const Entry& a, const Entry& b) {
                return a.first > b.first || (a.first == b.first && a.second < b.second);
            };
            std::vector<Entry> kept;
            kept.reserve(static_cast<std::size_t>(k));
            for (std::int64_t r = begin; r < end; ++r) {
                const std::int64_t i = first + r;
                const float* row = data + r * n;
                kept.clear();
                for (std::int64_t j = 0; j < i; ++j) {
                    if (static_cast<std::int64_t>(kept.size()) < k) {
                        kept.emplace_back(row[j], j);
                        std::ranges::push_heap(kept, weaker);
                    } else if (row[j] > kept.front().first) {
                        // A later word with an equal score never displaces an earlier one.
                        std::ranges::pop_heap(kept, weaker);
                        kept.back() = {row[j], j};
                        std::ranges::push_heap(kept, weaker);
                    }
                }
                std::ranges::sort_heap(kept, weaker);
                const auto slot = static_cast<std::size_t>(i * k);
                for (std::size_t u = 0; u < kept.size(); ++u) {
                    candidates.score[slot + u] = kept[u].first;
                    candidates.index[slot + u] = kept[u].second;
                }
                // A word with fewer than k earlier words (i < k) fills its
                // remaining slots u with the masked columns i, i + 1, ..., that
                // is with column u itself.
                for (auto u = static_cast<std::int64_t>(kept.size()); u < k; ++u) {
                    candidates.score[slot + static_cast<std::size_t>(u)] = kMinusInfinity;
                    candidates.index[slot + static_cast<std::size_t>(u)] = u;
                }
            }
        });
    }
    return candidates;
}

// ---------------------------------------------------------------------------
// Pairwise scores

at::Tensor CorefPlan::Impl::final_scores(const at::Tensor& word_matrix, const Candidates& candidates,
                                         const std::vector<std::string>& speakers) const {
    const std::int64_t n = word_matrix.size(0);
    const std::int64_t k = candidates.k;
    const std::int64_t H = word_matrix.size(1);
    const std::int64_t F = weights.pair_product.size(0);
    // Multiply-adds of one pair row: the product's projection and the
    // layers after the first.
    std::int64_t pair_work = H * F + weights.out.weight.numel();
    for (std::size_t l = 1; l < weights.hidden.size(); ++l) pair_work += weights.hidden[l].weight.numel();

    // Speakers as small integers, so that a flag is one comparison.
    std::vector<std::size_t> speaker_of;
    if (full_pairwise) {
        std::unordered_map<std::string_view, std::size_t> ids;
        speaker_of.reserve(speakers.size());
        for (const std::string& speaker : speakers) {
            speaker_of.push_back(ids.try_emplace(speaker, ids.size()).first->second);
        }
    }

    // The first layer over [mention, antecedent, product, features] is the
    // sum of its parts: the mention and antecedent parts are projected once
    // per word, the features once per table row, and only the product is
    // projected per pair.
    at::Tensor mention_part, antecedent_part, distance_part, speaker_part;
    {
        const SmallWorkGuard small(2 * n * H * F, kCoarseWorkPerThread);
        // Block by block of words: over a long document each takes as long
        // as a stretch of the pairs.
        mention_part = detail::map_row_blocks(word_matrix, detail::kRowOverheadWork + H * F, [&](const at::Tensor& rows) {
            return at::linear(rows, weights.pair_mention, weights.pair_bias);
        });
        antecedent_part = detail::map_row_blocks(word_matrix, detail::kRowOverheadWork + H * F,
                                                 [&](const at::Tensor& rows) {
                                                     return at::matmul(rows, weights.pair_antecedent.t());
                                                 });
        distance_part = at::matmul(weights.distance_embedding, weights.pair_distance.t());
        if (full_pairwise) speaker_part = at::matmul(weights.speaker_embedding, weights.pair_speaker.t());
    }
    const bool hidden = !weights.hidden.empty();

    at::Tensor scores;  // [n, columns], filled batch by batch
    std::vector<std::int64_t> buckets;
    std::vector<std::int64_t> same_speaker;
    for (std::int64_t first = 0; first < n; first += a_scoring_batch_size) {
        interruption_point();
        const std::int64_t b = std::min(a_scoring_batch_size, n - first);
        const SmallWorkGuard small(b * k * pair_work, kCoarseWorkPerThread);
        const auto slots = static_cast<std::size_t>(first * k);
        const auto count = static_cast<std::size_t>(b * k);
        const std::span<const std::int64_t> index(candidates.index.data() + slots, count);
        buckets.resize(count);
        same_speaker.resize(full_pairwise ? count : 0);
        for (std::size_t s = 0; s < count; ++s) {
            const auto i = static_cast<std::size_t>(first) + s / static_cast<std::size_t>(k);
            const std::int64_t j = index[s];
            buckets[s] = coref_distance_bucket(static_cast<std::int64_t>(i) - j);
            if (full_pairwise) same_speaker[s] = speaker_of[i] == speaker_of[static_cast<std::size_t>(j)];
        }
        const at::Tensor antecedents = ids_view(index);
        const at::Tensor mentions = word_matrix.narrow(0, first, b).unsqueeze(1);
        at::Tensor x = at::matmul(mentions * word_matrix.index_select(0, antecedents).view({b, k, H}),
                                  weights.pair_product.t());
        x += mention_part.narrow(0, first, b).unsqueeze(1);
        x += antecedent_part.index_select(0, antecedents).view({b, k, -1});
        x += distance_part.index_select(0, ids_view(buckets)).view({b, k, -1});
        if (full_pairwise) {
            x += speaker_part.index_select(0, ids_view(same_speaker)).view({b, k, -1});
        }
        at::Tensor pair;
        if (hidden) {
            x = at::leaky_relu(x, kLeakySlope);
            for (std::size_t l = 1; l < weights.hidden.size(); ++l) {
                x = at::leaky_relu(weights.hidden[l](x), kLeakySlope);
            }
            pair = weights.out(x).squeeze(-1);
        } else {
            pair = x.squeeze(-1);
        }
        const at::Tensor rough = at::from_blob(const_cast<float*>(candidates.score.data()) + slots, {b, k},
                                               at::kFloat);
        const at::Tensor dummy = at::full({b, 1}, kDummyScore, pair.options());
        const at::Tensor batch = singletons
                                     ? at::cat({pair.matmul(weights.start_map.narrow(1, 0, k).t()), dummy, pair + rough}, 1)
                                     : at::cat({dummy, pair + rough}, 1);
        if (!scores.defined()) scores = at::empty({n, batch.size(1)}, batch.options());
        scores.narrow(0, first, b).copy_(batch);
    }
    return scores;
}

// ---------------------------------------------------------------------------
// Spans and zero mentions

std::vector<std::pair<std::uint64_t, std::uint64_t>> CorefPlan::Impl::head_spans(
    const at::Tensor& word_matrix, const std::vector<std::uint64_t>& sentence_ids,
    const std::vector<std::int64_t>& heads, const CorefBlocks& blocks) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(heads.size());
    if (heads.empty()) return spans;
    // The heads of each sentence, by sentence id, and each sentence's words.
    std::map<std::uint64_t, std::vector<std::size_t>> heads_of;
    for (std::size_t h = 0; h < heads.size(); ++h) {
        detail::sparse_interruption_point(h + 1, detail::kWordsPerInterruptionPoint);
        heads_of[sentence_ids[static_cast<std::size_t>(heads[h])]].push_back(h);
    }
    std::map<std::uint64_t, std::vector<std::int64_t>> words_of;
    for (std::size_t j = 0; j < sentence_ids.size(); ++j) {
        detail::sparse_interruption_point(j + 1, detail::kWordsPerInterruptionPoint);
        if (const auto found = heads_of.find(sentence_ids[j]); found != heads_of.end()) {
            words_of[sentence_ids[j]].push_back(static_cast<std::int64_t>(j));
        }
    }

    // The first feed-forward layer over [head, word, position] is the sum of
    // its three parts, each projected once: the positions' table, the words
    // of a sentence and the heads.
    const std::int64_t H = word_matrix.size(1);
    const std::int64_t F = weights.span_word.size(0);
    // Multiply-adds of one row of a run: the two layers after the first and
    // the two convolutions.
    const std::int64_t row_work = weights.span_hidden.weight.numel() + weights.span_out.weight.numel() +
                                  weights.conv0_weight.numel() + weights.conv1_weight.numel();
    at::Tensor positions;
    {
        const SmallWorkGuard small(weights.span_embedding.size(0) * weights.span_position.numel(),
                                   kCoarseWorkPerThread);
        positions = at::matmul(weights.span_embedding, weights.span_position.t());
    }
    for (const auto& [sentence, members] : heads_of) {
        const std::vector<std::int64_t>& words = words_of[sentence];
        const auto length = static_cast<std::int64_t>(words.size());
        at::Tensor word_part;
        {
            const SmallWorkGuard small(length * H * F, kCoarseWorkPerThread);
            // Block by block of words: a long sentence's takes as long as a
            // stretch of its runs.
            word_part = detail::map_row_blocks(detail::select_rows(word_matrix, words), detail::kRowOverheadWork + H * F,
                                               [&](const at::Tensor& rows) {
                                                   return at::matmul(rows, weights.span_word.t());
                                               });
        }
        const auto per_run = static_cast<std::size_t>(std::max<std::int64_t>(1, blocks.span_rows / length));
        for (std::size_t run = 0; run < members.size(); run += per_run) {
            interruption_point();
            const std::size_t count = std::min(per_run, members.size() - run);
            const auto m = static_cast<std::int64_t>(count);
            const SmallWorkGuard small(m * (H * F + length * (F + row_work)), kCoarseWorkPerThread);
            std::vector<std::int64_t> run_heads(count);
            std::vector<std::int64_t> relative(count * words.size());
            for (std::size_t r = 0; r < count; ++r) {
                const std::int64_t h = heads[members[run + r]];
                run_heads[r] = h;
                for (std::size_t j = 0; j < words.size(); ++j) {
                    relative[r * words.size() + j] = coref_relative_position(h, words[j]);
                }
            }
            const at::Tensor head_part = at::matmul(
                word_matrix.index_select(0, ids_view(run_heads)), weights.span_head.t());
            const at::Tensor position_part =
                positions.index_select(0, ids_view(relative)).view({m, length, -1});
            at::Tensor x = at::relu(head_part.unsqueeze(1) + word_part.unsqueeze(0) + position_part +
                                    weights.span_bias);
            x = weights.span_out(at::relu(weights.span_hidden(x)));
            x = span_convolution(x.transpose(1, 2), weights.conv0_weight, weights.conv0_bias);
            x = span_convolution(x, weights.conv1_weight, weights.conv1_bias);
            const at::Tensor scores = x.contiguous();  // [m, 2, length]
            const float* data = scores.const_data_ptr<float>();
            for (std::size_t r = 0; r < count; ++r) {
                const std::int64_t h = run_heads[r];
                const auto at_head =
                    static_cast<std::int64_t>(std::ranges::lower_bound(words, h) - words.begin());
                const float* start_scores = data + static_cast<std::int64_t>(r) * 2 * length;
                const float* end_scores = start_scores + length;
                const std::int64_t start = first_greatest(start_scores, at_head + 1, 1);
                const std::int64_t end = first_greatest(end_scores + at_head, length - at_head, 1);
                spans[members[run + r]] = {
                    static_cast<std::uint64_t>(start < 0 ? h : words[static_cast<std::size_t>(start)]),
                    static_cast<std::uint64_t>(end < 0 ? h + 1 : words[static_cast<std::size_t>(at_head + end)] + 1)};
            }
        }
    }
    detail::release_in_steps(heads_of);
    detail::release_in_steps(words_of);
    return spans;
}

std::vector<float> CorefPlan::Impl::zero_scores(const at::Tensor& word_matrix,
                                                const std::vector<std::int64_t>& heads) const {
    const auto m = static_cast<std::int64_t>(heads.size());
    const SmallWorkGuard small(m * (weights.zeros_hidden.weight.numel() + weights.zeros_out.weight.numel()),
                               kCoarseWorkPerThread);
    const at::Tensor scores =
        detail::map_row_blocks(detail::select_rows(word_matrix, heads),
                               detail::kRowOverheadWork + weights.zeros_hidden.weight.numel() +
                                   weights.zeros_out.weight.numel(),
                               [&](const at::Tensor& rows) {
                                   return weights.zeros_out(at::relu(weights.zeros_hidden(rows)));
                               })
            .squeeze(-1)
            .contiguous();
    const float* data = scores.const_data_ptr<float>();
    return {data, data + m};
}

// ---------------------------------------------------------------------------
// The whole prediction

CorefPrediction CorefPlan::Impl::predict(const std::vector<std::string>& words,
                                         const std::vector<std::uint64_t>& sentence_ids,
                                         const std::vector<std::string>& speakers) const {
    if (words.empty()) return {};
    c10::InferenceMode guard;
    return predict_from_vectors(pool_words(encode_words(words, sentence_ids)), sentence_ids, speakers);
}

CorefPrediction CorefPlan::Impl::predict_from_vectors(const at::Tensor& word_matrix,
                                                      const std::vector<std::uint64_t>& sentence_ids,
                                                      const std::vector<std::string>& speakers,
                                                      const CorefBlocks& blocks) const {
    c10::InferenceMode guard;
    CorefPrediction prediction;
    const std::int64_t n = word_matrix.size(0);
    if (n == 0) return prediction;
    const Candidates candidates = rough_candidates(word_matrix, blocks);
    const at::Tensor scores = final_scores(word_matrix, candidates, speakers);

    // The antecedent of each word: the first greatest of the dummy and
    // candidate columns; with singletons also whether the start column is
    // at least the dummy's.
    const std::int64_t k = candidates.k;
    const std::int64_t columns = scores.size(1);
    const std::int64_t dummy = singletons ? 1 : 0;
    const float* data = scores.const_data_ptr<float>();
    std::vector<std::int64_t> antecedent(static_cast<std::size_t>(n), -1);
    std::vector<bool> starts;
    if (singletons) starts.assign(static_cast<std::size_t>(n), false);
    for (std::int64_t i = 0; i < n; ++i) {
        detail::sparse_interruption_point(static_cast<std::uint64_t>(i) + 1, detail::kWordsPerInterruptionPoint);
        const float* row = data + i * columns;
        const std::int64_t choice = first_greatest(row + dummy, k + 1, 1) - 1;
        if (choice >= 0) antecedent[static_cast<std::size_t>(i)] = candidates.index[static_cast<std::size_t>(i * k + choice)];
        if (singletons) starts[static_cast<std::size_t>(i)] = row[0] >= row[1];
    }
    prediction.word_clusters = coref_clusters(antecedent, singletons ? &starts : nullptr);

    std::vector<std::int64_t> heads;
    for (const auto& cluster : prediction.word_clusters) {
        for (const std::uint64_t word : cluster) {
            detail::sparse_interruption_point(heads.size() + 1, detail::kWordsPerInterruptionPoint);
            heads.push_back(static_cast<std::int64_t>(word));
        }
    }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> spans =
        head_spans(word_matrix, sentence_ids, heads, blocks);
    std::vector<float> zeros;
    if (use_zeros && !heads.empty()) zeros = zero_scores(word_matrix, heads);

    std::size_t next = 0;
    for (const auto& cluster : prediction.word_clusters) {
        auto& cluster_spans = prediction.span_clusters.emplace_back();
        auto& cluster_zeros = prediction.zero_words.emplace_back();
        for (const std::uint64_t word : cluster) {
            detail::sparse_interruption_point(next + 1, detail::kWordsPerInterruptionPoint);
            cluster_spans.push_back(spans[next]);
            if (!zeros.empty() && zeros[next] > 0.0f) cluster_zeros.push_back(word);
            ++next;
        }
    }
    return prediction;
}

}  // namespace lintara
