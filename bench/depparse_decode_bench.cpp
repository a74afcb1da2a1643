// Native side of the dependency decoding and scoring benchmark (driven by
// bench/depparse_decode_bench.py, which writes the inputs and runs the
// PyTorch and Python references on them).
//
//     depparse_decode_bench decode MATRICES_FILE HEADS_FILE
//     depparse_decode_bench score BUNDLE_DIR RELATIONS_FILE THREADS
//     depparse_decode_bench long-decode WORDS
//     depparse_decode_bench long-parse BUNDLE_DIR WORDS THREADS
//
// decode: MATRICES_FILE holds int64 count, then per sentence int64 n and
// n x n float64 arc scores; decodes every sentence's single-root tree (best
// of three runs) and writes each tree's heads as one line.
// score: the bundle holds the scorer heads, "encoded" [positions, D] and
// "lengths" (positions per sentence, ROOT included); scores all sentences
// in padded batches of at most 5000 positions, then, per sentence, the
// relation scores of each word's best-scoring head (best of three runs);
// writes heads (int64) and relation scores (float64) to RELATIONS_FILE.
// long-decode: one sentence of WORDS words with random scores.
// long-parse: random encoder states of one WORDS-word sentence through the
// scorer, decoding, labelling and head constraints.
// Each mode prints one JSON object; the long modes report the peak resident
// memory of the process and its resident memory before the work.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.hpp"
#include "models/depparse/biaffine_scoring.hpp"
#include "models/depparse/tree_decoding.hpp"
#include "runtime/batching.hpp"
#include "runtime/bundle_opening.hpp"

#include "bench/bench_memory.hpp"

namespace {

using lintara::detail::HeadVector;
using lintara::detail::ScoreMatrix;

// Upper bound on batch size times the longest sentence's length in `score`. A sentence longer than
// this still gets a batch of its own, because each batch always takes its first sentence.
constexpr std::int64_t kBatchPositions = 5000;

// Peak resident set size (VmHWM) and current resident set size (VmRSS) of this process, in
// megabytes.
double peak_rss_mb() { return lintara::bench::status_mb("VmHWM"); }
double current_rss_mb() { return lintara::bench::status_mb("VmRSS"); }

// The four heads, built in the order of the `BiaffineScorerWeights` fields. `score` and
// `long_parse` both use this, so they read the same tensor prefixes.
lintara::BiaffineScorerWeights scorer_weights(const lintara::PlanTensors& tensors) {
    return {lintara::DeepBiaffineWeights::from(tensors, "unlabeled"),
            lintara::DeepBiaffineWeights::from(tensors, "deprel"),
            lintara::DeepBiaffineWeights::from(tensors, "linearization"),
            lintara::DeepBiaffineWeights::from(tensors, "distance")};
}

// Relation names with the constrained groups among them.
std::vector<std::string> relation_names(std::int64_t classes) {
    // The first ten classes take these names so the constrained relations exist. Any class from
    // index 10 up is named "rel" plus its index.
    const char* known[] = {"root", "nsubj", "obj", "iobj", "csubj", "nsubj:pass", "nmod", "amod", "det", "case"};
    // The four special entries come first, so the list holds classes + 4 names. For example, 12
    // classes give 16 names, ending "rel10", "rel11".
    std::vector<std::string> names = {"<PAD>", "<UNK>", "<EMPTY>", "<ROOT>"};
    for (std::int64_t r = 0; r < classes; ++r) {
        names.push_back(r < 10 ? known[r] : "rel" + std::to_string(r));
    }
    return names;
}

// Reads the whole file before timing, so only decoding is measured. Row 0 of each matrix is ROOT,
// so a sentence of size n adds n - 1 words.
int decode(const char* matrices_file, const char* heads_file) {
    std::ifstream in(matrices_file, std::ios::binary);
    std::int64_t count = 0;
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    std::vector<ScoreMatrix> matrices;
    std::int64_t words = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t n = 0;
        in.read(reinterpret_cast<char*>(&n), sizeof n);
        ScoreMatrix matrix(n);
        in.read(reinterpret_cast<char*>(matrix.data()), static_cast<std::streamsize>(n * n * sizeof(double)));
        matrices.push_back(std::move(matrix));
        words += n - 1;
    }
    // A short read leaves the stream failed, so this one check after the loop catches truncation
    // anywhere in the file.
    if (!in) {
        std::cerr << "cannot read " << matrices_file << "\n";
        return 1;
    }
    std::vector<HeadVector> trees(matrices.size());
    // Each of the three runs overwrites `trees`, so the written heads come from the last run.
    const double seconds = lintara::bench::best_of(3, [&] {
        for (std::size_t i = 0; i < matrices.size(); ++i) trees[i] = lintara::detail::decode_single_root(matrices[i]);
    });
    std::ofstream out(heads_file, std::ios::binary);
    for (const HeadVector& heads : trees) {
        // Index 0 (ROOT) is skipped. A heads vector of size one therefore writes no line at all.
        for (std::size_t w = 1; w < heads.size(); ++w) out << heads[w] << (w + 1 < heads.size() ? ' ' : '\n');
    }
    std::printf("{\"sentences\": %lld, \"words\": %lld, \"seconds\": %.6f, \"sentences_per_second\": %.1f}\n",
                static_cast<long long>(count), static_cast<long long>(words), seconds,
                static_cast<double>(count) / seconds);
    return 0;
}

// `encoded` holds every sentence's positions end to end. `lengths` splits them, and each entry
// counts ROOT.
int score(const char* bundle_dir, const char* relations_file, int threads) {
    at::set_num_threads(threads);
    const lintara::OpenedBundle opened = lintara::check_bundle_kind(lintara::kDepparseFamily, bundle_dir, false);
    const lintara::PlanTensors tensors(lintara::kDepparseFamily, opened.bundle);
    const lintara::BiaffineScorerWeights weights = scorer_weights(tensors);
    const at::Tensor& encoded = tensors.weight("encoded");
    const at::Tensor& length_tensor = tensors.weight("lengths");
    const std::int64_t count = length_tensor.size(0);
    std::vector<at::Tensor> sentences;
    std::int64_t start = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t length = length_tensor[i].item<std::int64_t>();
        // `narrow` gives views into `encoded`, so no states are copied before batching.
        sentences.push_back(encoded.narrow(0, start, length));
        start += length;
    }
    // Dummy vectors whose sizes equal the sentence lengths, used only so `longest_first_order` can
    // rank the sentences.
    std::vector<std::vector<std::int64_t>> by_length(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) by_length[i].resize(static_cast<std::size_t>(sentences[i].size(0)));
    const std::vector<std::size_t> order = lintara::longest_first_order(by_length);

    std::vector<HeadVector> trees(static_cast<std::size_t>(count));
    std::vector<std::vector<double>> relations(static_cast<std::size_t>(count));
    const auto run = [&] {
        c10::InferenceMode guard;
        for (std::size_t first = 0; first < order.size();) {
            // The order is longest first, so the first sentence's length pads the whole batch.
            const std::int64_t longest = sentences[order[first]].size(0);
            std::size_t last = first + 1;
            while (last < order.size() && static_cast<std::int64_t>(last - first + 1) * longest <= kBatchPositions) ++last;
            const auto batch = static_cast<std::int64_t>(last - first);
            // Zero padding plus a false mask beyond each sentence's length, so padded positions
            // are marked for the scorer.
            at::Tensor padded = at::zeros({batch, longest, encoded.size(1)}, encoded.options());
            at::Tensor mask = at::zeros({batch, longest}, at::kBool);
            for (std::int64_t j = 0; j < batch; ++j) {
                const at::Tensor& states = sentences[order[first + j]];
                padded[j].narrow(0, 0, states.size(0)).copy_(states);
                mask[j].narrow(0, 0, states.size(0)).fill_(true);
            }
            const lintara::BiaffineScores scores = lintara::score_encoded(weights, padded, &mask);
            for (std::int64_t j = 0; j < batch; ++j) {
                const std::size_t index = order[first + j];
                const std::int64_t length = sentences[index].size(0);
                // Each position takes its highest-scoring head, with no tree constraint, over the
                // unpadded square only. Row 0 (ROOT) is included, so `heads` keeps the ROOT slot
                // at index 0.
                const at::Tensor best = scores.arcs[j].narrow(0, 0, length).narrow(1, 0, length).argmax(1);
                HeadVector& heads = trees[index];
                heads.assign(best.data_ptr<std::int64_t>(), best.data_ptr<std::int64_t>() + length);
                const lintara::RelationScorer scorer(scores.relations.sentence(j, length));
                // One block of `classes` scores per word, ROOT excluded, filled by `score_tree`
                // for each word's chosen head.
                relations[index].resize(static_cast<std::size_t>((length - 1) * scorer.classes()));
                scorer.score_tree(heads, relations[index]);
            }
            first = last;
        }
    };
    // An untimed warm-up run before the best of three.
    run();
    const double seconds = lintara::bench::best_of(3, run);
    std::ofstream out(relations_file, std::ios::binary);
    std::int64_t words = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        // Per sentence in input order: heads of words 1 to length - 1 as int64, then that
        // sentence's relation scores. A reader needs the lengths to split the records.
        out.write(reinterpret_cast<const char*>(trees[i].data() + 1),
                  static_cast<std::streamsize>((trees[i].size() - 1) * sizeof(std::int64_t)));
        out.write(reinterpret_cast<const char*>(relations[i].data()),
                  static_cast<std::streamsize>(relations[i].size() * sizeof(double)));
        words += static_cast<std::int64_t>(trees[i].size()) - 1;
    }
    std::printf("{\"threads\": %d, \"sentences\": %lld, \"words\": %lld, \"seconds\": %.6f, "
                "\"words_per_second\": %.1f}\n",
                at::get_num_threads(), static_cast<long long>(count), static_cast<long long>(words), seconds,
                static_cast<double>(words) / seconds);
    return 0;
}

// n counts ROOT as well as the words. The fixed seed makes every run decode the same matrix.
int long_decode(std::int64_t words) {
    const std::int64_t n = words + 1;
    ScoreMatrix scores(n);
    std::mt19937_64 random(2000);
    std::normal_distribution<double> normal(0.0, 2.0);
    for (std::int64_t d = 0; d < n; ++d) {
        double* row = scores.row(d);
        double sum = 0.0;
        // Each row is a log-softmax of normal(0, 2) draws: subtracting the log of the
        // exponentials' sum makes those exponentials sum to one.
        for (std::int64_t h = 0; h < n; ++h) sum += std::exp(row[h] = normal(random));
        for (std::int64_t h = 0; h < n; ++h) row[h] -= std::log(sum);
    }
    // Read after the matrix is filled, so the matrix itself is part of the baseline.
    const double before = current_rss_mb();
    HeadVector heads;
    // The matrix is moved into the decoder, so no second copy is made for the call.
    const double seconds = lintara::bench::seconds([&] { heads = lintara::detail::decode_single_root(std::move(scores)); });
    // `matrix_mb` is n² doubles in MiB. For example, WORDS = 9999 gives n = 10000, so 8e8 bytes ≈
    // 762.9 MiB.
    std::printf("{\"words\": %lld, \"seconds\": %.3f, \"rss_before_mb\": %.1f, \"peak_rss_mb\": %.1f, "
                "\"matrix_mb\": %.1f}\n",
                static_cast<long long>(words), seconds, before, peak_rss_mb(),
                static_cast<double>(n * n * sizeof(double)) / (1 << 20));
    return 0;
}

int long_parse(const char* bundle_dir, std::int64_t words, int threads) {
    at::set_num_threads(threads);
    const lintara::OpenedBundle opened = lintara::check_bundle_kind(lintara::kDepparseFamily, bundle_dir, false);
    const lintara::PlanTensors tensors(lintara::kDepparseFamily, opened.bundle);
    const lintara::BiaffineScorerWeights weights = scorer_weights(tensors);
    // The relation classes come from the deprel head's bias length, so the names match the
    // scorer's output width.
    const std::vector<std::string> names = relation_names(weights.deprel.bias.size(0));
    c10::InferenceMode guard;
    at::manual_seed(2000);
    // Random states for one sentence of `words + 1` positions, ROOT included, as wide as the
    // bundle's "encoded" rows. No mask is needed because nothing is padded.
    const at::Tensor encoded = at::randn({1, words + 1, tensors.weight("encoded").size(1)});
    // Taken after the inputs are allocated, so only scoring and parsing add to the peak beyond it.
    const double before = current_rss_mb();
    lintara::BiaffineScores scores;
    const double scoring = lintara::bench::seconds([&] { scores = lintara::score_encoded(weights, encoded, nullptr); });
    std::vector<lintara::detail::LabelledHead> parsed;
    const double parsing = lintara::bench::seconds([&] {
        parsed = lintara::parse_scored_tree(scores.arcs, scores.relations.sentence(0, words + 1), names);
    });
    std::printf("{\"threads\": %d, \"words\": %lld, \"scoring_seconds\": %.3f, \"parsing_seconds\": %.3f, "
                "\"rss_before_mb\": %.1f, \"peak_rss_mb\": %.1f}\n",
                at::get_num_threads(), static_cast<long long>(words), scoring, parsing, before, peak_rss_mb());
    return 0;
}

}  // namespace

// The mode selects the function and must come with its exact argument count. Any other combination
// prints the usage text and returns 2.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "decode" && argc == 4) return decode(argv[2], argv[3]);
    // Thread counts below one are raised to one. A non-numeric count makes `std::stoi` throw.
    if (mode == "score" && argc == 5) return score(argv[2], argv[3], std::max(1, std::stoi(argv[4])));
    if (mode == "long-decode" && argc == 3) return long_decode(std::stoll(argv[2]));
    if (mode == "long-parse" && argc == 5) return long_parse(argv[2], std::stoll(argv[3]), std::max(1, std::stoi(argv[4])));
    std::cerr << "usage: depparse_decode_bench decode MATRICES_FILE HEADS_FILE\n"
                 "       depparse_decode_bench score BUNDLE_DIR RELATIONS_FILE THREADS\n"
                 "       depparse_decode_bench long-decode WORDS\n"
                 "       depparse_decode_bench long-parse BUNDLE_DIR WORDS THREADS\n";
    return 2;
}
