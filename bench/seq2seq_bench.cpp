// Times batched greedy seq2seq decoding of a word list through the native
// engine. Driven by bench/seq2seq_bench.py, which writes the bundle and the
// words and times the PyTorch reference on the same weights.
//
//   seq2seq_bench BUNDLE_DIR WORDS_FILE OUTPUT_FILE
//
// WORDS_FILE holds one "word<TAB>tag" per line; OUTPUT_FILE receives one
// "text<TAB>edit class" per word. Prints one JSON object: the
// timing, and from a second, instrumented run the ATen operators called per
// decoder step (all of them, and those inside the step's own record) and the share of time of the top-level operators.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_memory.hpp"
#include "lintara/seq2seq.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Top-level operator statistics of the instrumented run (single thread).
struct OpStats {
    std::int64_t calls = 0;
    double seconds = 0.0;
};
// The decoder's steps show as this record, top-level; the ATen operators
// inside it are counted apart.
constexpr std::string_view kStep = "lintara::seq2seq_decoder_step";
thread_local int depth = 0;
thread_local bool in_step = false;
thread_local std::int64_t step_ops = 0;
thread_local std::map<std::string, OpStats>* stats = nullptr;

struct StartTime : at::ObserverContext {
    Clock::time_point start;
    bool top = false;
};

std::unique_ptr<at::ObserverContext> on_start(const at::RecordFunction& fn) {
    auto context = std::make_unique<StartTime>();
    context->top = depth++ == 0;
    if (context->top) {
        context->start = Clock::now();
        in_step = fn.name() == kStep;
    } else if (in_step && depth == 2) {
        ++step_ops;
    }
    return context;
}

void on_end(const at::RecordFunction& fn, at::ObserverContext* raw) {
    --depth;
    auto* context = static_cast<StartTime*>(raw);
    if (!context->top || stats == nullptr) return;
    in_step = false;
    OpStats& entry = (*stats)[fn.name()];
    ++entry.calls;
    entry.seconds += std::chrono::duration<double>(Clock::now() - context->start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: seq2seq_bench BUNDLE_DIR WORDS_FILE OUTPUT_FILE\n";
        return 2;
    }
    std::vector<std::string> words;
    std::vector<std::optional<std::string>> tags;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        words.push_back(line.substr(0, tab));
        if (tab == std::string::npos) {
            tags.emplace_back();
        } else {
            tags.emplace_back(line.substr(tab + 1));
        }
    }
    const lintara::Seq2SeqPlan plan(argv[1], false);

    const std::size_t warm = std::min<std::size_t>(words.size(), 500);
    plan.predict_many({words.begin(), words.begin() + warm}, {tags.begin(), tags.begin() + warm},
                      1, false);
    // The peak resident size is reset before the timed run, so that its
    // growth is the run's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double resident_before = lintara::bench::status_mb("VmRSS");
    const auto start = Clock::now();
    const auto results = plan.predict_many(words, tags, 1, false);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double peak_growth = lintara::bench::status_mb("VmHWM") - resident_before;
    std::ofstream out(argv[3], std::ios::binary);
    for (const auto& result : results) {
        out << result.text << '\t';
        if (result.edit_class) out << *result.edit_class;
        out << '\n';
    }

    std::map<std::string, OpStats> ops;
    stats = &ops;
    const auto handle = at::addThreadLocalCallback(at::RecordFunctionCallback(on_start, on_end));
    const auto profiled_start = Clock::now();
    plan.predict_many(words, tags, 1, false);
    const double profiled = std::chrono::duration<double>(Clock::now() - profiled_start).count();
    at::removeCallback(handle);
    stats = nullptr;

    const std::string step_name(kStep);
    const std::int64_t steps = ops.count(step_name) ? ops[step_name].calls : 0;
    std::int64_t total_calls = step_ops;
    double op_seconds = 0.0;
    std::vector<std::pair<std::string, OpStats>> sorted(ops.begin(), ops.end());
    for (const auto& [name, entry] : sorted) {
        if (name != step_name) total_calls += entry.calls;
        op_seconds += entry.seconds;
    }
    std::ranges::sort(sorted, [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });

    std::printf("{\"words\": %zu, \"seconds\": %.4f, \"words_per_second\": %.1f, "
                "\"peak_growth_mb\": %.1f, \"threads\": %d, \"decoder_steps\": %lld, "
                "\"top_level_ops\": %lld, \"ops_per_step\": %.2f, \"ops_in_step\": %.2f, "
                "\"profiled_seconds\": %.4f, \"op_share\": {",
                words.size(), seconds, static_cast<double>(words.size()) / seconds, peak_growth,
                at::get_num_threads(), static_cast<long long>(steps),
                static_cast<long long>(total_calls),
                steps ? static_cast<double>(total_calls) / static_cast<double>(steps) : 0.0,
                steps ? static_cast<double>(step_ops) / static_cast<double>(steps) : 0.0, profiled);
    for (std::size_t i = 0; i < sorted.size() && i < 12; ++i) {
        std::printf("%s\"%s\": [%lld, %.3f]", i ? ", " : "", sorted[i].first.c_str(),
                    static_cast<long long>(sorted[i].second.calls),
                    sorted[i].second.seconds / profiled);
    }
    std::printf("}, \"outside_ops_share\": %.3f}\n", 1.0 - op_seconds / profiled);
    return 0;
}
