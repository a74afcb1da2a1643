// Times the embedding front end's character models and highway BiLSTM on a
// bundle written by bench/frontend_bench.py, which drives it and runs the
// PyTorch reference on the same weights.
//
//   frontend_bench MODEL THREADS OUT_DIR [ROUNDS]
//
// MODEL holds an attention-pooled character model under "charmodel.", a
// final-state one under "ner.charmodel." (assets: "ner_char_layers"), a
// highway BiLSTM under "taggerlstm" (assets: "layers", "batch_size",
// "batch_maximum_tokens") and the inputs: "word_ids" with "word_lengths" (the
// words' character ids end to end), "sentences" with "sentence_lengths" (the
// sentences' input rows end to end). At THREADS intra-op threads, each LSTM
// path (runtime, aten) encodes every word with both character models in one
// call, and every sentence with the highway BiLSTM in batches of sentences
// ordered longest first and bounded by the sentence and token counts; each
// the best of ROUNDS (default 3). Writes OUT_DIR/<path>.<output>.bin
// (float32: "attention" and "final_state" [words, ...], "highway" [rows, 2H]
// in input order) and prints one JSON object of seconds per run.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_timing.hpp"
#include "encoders/frontend/frontend.hpp"
#include "lintara/bundle.hpp"
#include "runtime/families.hpp"
#include "runtime/tensors.hpp"

namespace {

using lintara::detail::CharModel;
using lintara::detail::HighwayLSTM;
using lintara::detail::LstmPath;

std::vector<std::int64_t> int64_values(const at::Tensor& t) {
    const at::Tensor c = t.contiguous();
    return {c.const_data_ptr<std::int64_t>(), c.const_data_ptr<std::int64_t>() + c.numel()};
}

void write_floats(const std::filesystem::path& file, const at::Tensor& t) {
    const at::Tensor c = t.to(at::kFloat).contiguous();
    std::ofstream(file, std::ios::binary)
        .write(static_cast<const char*>(c.const_data_ptr()), static_cast<std::streamsize>(c.nbytes()));
}

// Batches as the taggers form them: sentences longest first, a batch taking
// the next sentence while it has at most `batch_size` sentences and at most
// `max_tokens` rows counted at its longest sentence's length.
std::vector<std::vector<std::size_t>> batches(std::span<const std::int64_t> lengths,
                                              std::int64_t batch_size, std::int64_t max_tokens) {
    std::vector<std::size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t i = 0; i < order.size();) {
        const std::int64_t longest = lengths[order[i]];
        std::vector<std::size_t> batch;
        while (i < order.size()) {
            const auto m = static_cast<std::int64_t>(batch.size()) + 1;
            if (!batch.empty() && (m > batch_size || m * longest > max_tokens)) break;
            batch.push_back(order[i++]);
        }
        out.push_back(std::move(batch));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: frontend_bench MODEL THREADS OUT_DIR [ROUNDS]\n");
        return 2;
    }
    const std::filesystem::path out_dir = argv[3];
    const int rounds = argc == 5 ? std::stoi(argv[4]) : 3;
    at::set_num_threads(std::stoi(argv[2]));
    c10::InferenceMode guard;

    auto bundle = std::make_shared<lintara::ModelBundle>(argv[1], false);
    const lintara::PlanTensors tensors(lintara::kPOSFamily, bundle);
    const auto assets = lintara::detail::parse_json(bundle->assets_json());

    const CharModel attention = CharModel::attention_pooled(tensors, "charmodel.");
    const CharModel final_state =
        CharModel::final_state(tensors, "ner.charmodel.", assets.at("ner_char_layers").as_integer());
    const HighwayLSTM highway(tensors, "taggerlstm", assets.at("layers").as_integer());

    std::vector<std::vector<std::int64_t>> words;
    {
        const std::vector<std::int64_t> ids = int64_values(tensors.weight("word_ids"));
        std::size_t at = 0;
        for (std::int64_t n : int64_values(tensors.weight("word_lengths"))) {
            words.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                               ids.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(n)));
            at += static_cast<std::size_t>(n);
        }
    }
    const at::Tensor& rows = tensors.weight("sentences");
    const std::vector<std::int64_t> lengths = int64_values(tensors.weight("sentence_lengths"));
    std::vector<std::int64_t> offsets(lengths.size());
    std::exclusive_scan(lengths.begin(), lengths.end(), offsets.begin(), std::int64_t{0});
    const auto plan = batches(lengths, assets.at("batch_size").as_integer(),
                              assets.at("batch_maximum_tokens").as_integer());

    // Each batch laid end to end in its order, encoded, and its rows put back
    // in input order.
    auto encode_all = [&](LstmPath path) {
        at::Tensor out = at::empty({rows.size(0), 2 * highway.hidden_size()}, rows.options());
        std::vector<at::Tensor> parts;
        std::vector<std::int64_t> batch_lengths;
        for (const auto& batch : plan) {
            parts.clear();
            batch_lengths.clear();
            for (std::size_t s : batch) {
                parts.push_back(rows.narrow(0, offsets[s], lengths[s]));
                batch_lengths.push_back(lengths[s]);
            }
            const at::Tensor encoded = highway.encode_rows(at::cat(parts), batch_lengths, path);
            std::int64_t at = 0;
            for (std::size_t s : batch) {
                out.narrow(0, offsets[s], lengths[s]).copy_(encoded.narrow(0, at, lengths[s]));
                at += lengths[s];
            }
        }
        return out;
    };

    std::string json = "{";
    for (const auto& [name, path] : {std::pair{"runtime", LstmPath::runtime}, std::pair{"aten", LstmPath::aten}}) {
        at::Tensor pooled, finals, encoded;
        const double attention_s = lintara::bench::best_of(rounds, [&] { pooled = attention.encode(words, path); });
        const double final_s = lintara::bench::best_of(rounds, [&] { finals = final_state.encode(words, path); });
        const double highway_s = lintara::bench::best_of(rounds, [&] { encoded = encode_all(path); });
        write_floats(out_dir / (std::string(name) + ".attention.bin"), pooled);
        write_floats(out_dir / (std::string(name) + ".final_state.bin"), finals);
        write_floats(out_dir / (std::string(name) + ".highway.bin"), encoded);
        char entry[256];
        std::snprintf(entry, sizeof entry,
                      "%s\"%s\": {\"attention\": %.6f, \"final_state\": %.6f, \"highway\": %.6f}",
                      json.size() > 1 ? ", " : "", name, attention_s, final_s, highway_s);
        json += entry;
    }
    std::printf("%s, \"batches\": %zu}\n", json.c_str(), plan.size());
    return 0;
}
