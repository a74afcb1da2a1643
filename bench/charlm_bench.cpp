// Times the character language model. Driven by bench/charlm_bench.py, which
// writes the bundle and the sentences and times the PyTorch reference on the
// same weights.
//
//   charlm_bench speed BUNDLE_DIR SENTENCES_FILE THREADS SINGLE_COUNT ROWS_FILE [aten]
//   charlm_bench memory BUNDLE_DIR SENTENCES_FILE
//
// SENTENCES_FILE holds one sentence per line, its words separated by tabs.
//
// speed: encodes every sentence through encode_many (after a warm-up on a
// few), then the first SINGLE_COUNT sentences one at a time through encode,
// on THREADS intra-op threads; with "aten", encode_many runs ATen's packed
// LSTM instead of the runtime's. Writes the bulk rows of the first sentences
// (up to 50) and the single rows, float32 one after another, to ROWS_FILE,
// and prints one JSON object with the timings and the time to read as many
// bytes as the recurrent weight has once (the least a step of one row takes).
//
// memory: encodes all sentences in one encode_many call and prints the
// resident memory before and the peak growth during the call (from
// /proc/self/status), in MB.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_input.hpp"
#include "bench/bench_timing.hpp"
#include "encoders/charlm/native_charlm.hpp"
#include "lintara/json.hpp"

#include "bench/bench_memory.hpp"

namespace {

using Sentences = std::vector<std::vector<std::string>>;

std::unique_ptr<lintara::detail::NativeCharLM> load(const std::string& dir) {
    auto bundle = std::make_shared<lintara::ModelBundle>(dir, false);
    const lintara::detail::JsonValue assets = lintara::detail::parse_json(bundle->assets_json());
    return std::make_unique<lintara::detail::NativeCharLM>(bundle, "", assets);
}

// Reads n floats once, split over `threads` threads: eight independent sums
// per thread keep the loads, not the additions, the limit.
float read_all(const float* values, std::int64_t n, int threads) {
    typedef float Vec __attribute__((vector_size(16)));
    constexpr std::int64_t kStride = 8 * 4;
    float total = 0;
#pragma omp parallel num_threads(threads) reduction(+ : total)
    {
        const std::int64_t chunks = n / kStride;
        const std::int64_t first = chunks * omp_get_thread_num() / omp_get_num_threads();
        const std::int64_t last = chunks * (omp_get_thread_num() + 1) / omp_get_num_threads();
        Vec sums[8] = {};
        for (std::int64_t chunk = first; chunk < last; ++chunk) {
            for (int j = 0; j < 8; ++j) {
                Vec v;
                std::memcpy(&v, values + chunk * kStride + 4 * j, sizeof v);
                sums[j] += v;
            }
        }
        for (int j = 1; j < 8; ++j) sums[0] += sums[j];
        total += sums[0][0] + sums[0][1] + sums[0][2] + sums[0][3];
    }
    return total;
}

void write_rows(std::ofstream& out, const at::Tensor& rows) {
    const at::Tensor values = rows.to(at::kFloat).contiguous();
    out.write(static_cast<const char*>(values.const_data_ptr()),
              static_cast<std::streamsize>(values.numel() * sizeof(float)));
}

int speed(char** argv, bool aten) {
    const auto model = load(argv[2]);
    const Sentences sentences = lintara::bench::read_tab_sentences(argv[3]);
    at::set_num_threads(std::stoi(argv[4]));
    const auto single_count = std::min<std::size_t>(std::stoul(argv[5]), sentences.size());
    lintara::detail::CharLMBatching batching;
    batching.runtime_lstm = !aten;

    model->encode_many(Sentences(sentences.begin(), sentences.begin() + std::min<std::size_t>(64, sentences.size())),
                       batching);
    std::vector<at::Tensor> bulk;
    const double bulk_seconds = lintara::bench::seconds([&] { bulk = model->encode_many(sentences, batching); });
    std::vector<at::Tensor> single;
    model->encode(sentences[0]);
    const double single_seconds = lintara::bench::seconds([&] {
        for (std::size_t i = 0; i < single_count; ++i) single.push_back(model->encode(sentences[i]));
    });

    std::ofstream out(argv[6], std::ios::binary);
    const std::size_t checked = std::min<std::size_t>(50, bulk.size());
    for (std::size_t i = 0; i < checked; ++i) write_rows(out, bulk[i]);
    for (const at::Tensor& rows : single) write_rows(out, rows);

    std::size_t characters = 0;
    for (const auto& sentence : sentences) {
        for (const auto& word : sentence) characters += word.size() + 1;
    }
    // One sentence is one row: each character's step reads the whole
    // recurrent weight, so reading that many bytes once bounds a step.
    const std::int64_t hidden = model->hidden_size();
    const at::Tensor weight = at::rand({4 * hidden, hidden});
    double read_seconds = 1e30;
    for (int run = 0; run < 30; ++run) {
        read_seconds = std::min(read_seconds, lintara::bench::seconds([&] {
            read_all(weight.const_data_ptr<float>(), weight.numel(), at::get_num_threads());
        }));
    }
    std::printf("{\"sentences\": %zu, \"characters\": %zu, \"threads\": %d, \"bulk_seconds\": %.4f, "
                "\"single_sentences\": %zu, \"single_seconds\": %.4f, \"checked\": %zu, "
                "\"weight_bytes\": %lld, \"weight_read_seconds\": %.6f}\n",
                sentences.size(), characters, at::get_num_threads(), bulk_seconds, single_count,
                single_seconds, checked, static_cast<long long>(weight.numel() * 4), read_seconds);
    return 0;
}

int memory(char** argv) {
    const auto model = load(argv[2]);
    const Sentences sentences = lintara::bench::read_tab_sentences(argv[3]);
    model->encode({"warm", "up"});
    // Start the peak anew where the kernel allows it.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = lintara::bench::status_mb("VmRSS");
    const double peak_before = lintara::bench::status_mb("VmHWM");
    std::size_t rows = 0;
    const double seconds = lintara::bench::seconds([&] {
        for (const at::Tensor& result : model->encode_many(sentences)) rows += static_cast<std::size_t>(result.size(0));
    });
    const double peak = lintara::bench::status_mb("VmHWM");
    std::printf("{\"rss_before_mb\": %.1f, \"peak_before_mb\": %.1f, \"peak_mb\": %.1f, "
                "\"growth_mb\": %.1f, \"rows\": %zu, \"seconds\": %.3f}\n",
                before, peak_before, peak, peak - before, rows, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    c10::InferenceMode guard;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "speed" && (argc == 7 || (argc == 8 && std::string(argv[7]) == "aten"))) {
        return speed(argv, argc == 8);
    }
    if (mode == "memory" && argc == 4) return memory(argv);
    std::cerr << "usage: charlm_bench speed BUNDLE_DIR SENTENCES_FILE THREADS SINGLE_COUNT ROWS_FILE [aten]\n"
                 "       charlm_bench memory BUNDLE_DIR SENTENCES_FILE\n";
    return 2;
}
