// Times language identification. Driven by bench/langid_bench.py, which
// writes the bundle and the texts and runs the PyTorch reference.
//
//   langid_bench BUNDLE SENTENCES DOCUMENTS THREADS ROUNDS ANSWERS
//   langid_bench --long BUNDLE CHARACTERS
//
// SENTENCES and DOCUMENTS hold one text per line. The first form identifies
// each file's texts in one identify_many call, at every thread count of the
// comma-separated THREADS (best of ROUNDS), prints one JSON object per thread
// count and writes the answers (sentences, then documents) to ANSWERS, one
// per line. The second identifies one text of CHARACTERS characters (the
// letters and spaces of a repeated pangram) and prints its time and the
// growth of the resident set's peak over the call.

#include <ATen/Parallel.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_timing.hpp"
#include "lintara/langid.hpp"

#include "bench/bench_memory.hpp"

namespace {

std::vector<std::string> read_lines(const char* path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int run_long(const char* bundle, long long characters) {
    const lintara::LangIDPlan plan(bundle, false);
    plan.identify("warm up", {});
    const std::string pangram = "the quick brown fox jumps over the lazy dog ";
    std::string text;
    text.reserve(static_cast<std::size_t>(characters));
    while (static_cast<long long>(text.size()) < characters) text += pangram;
    text.resize(static_cast<std::size_t>(characters));
    const long long before = lintara::bench::status_bytes("VmRSS");
    std::string answer;
    const double seconds = lintara::bench::seconds([&] { answer = plan.identify(text, {}); });
    const long long peak = lintara::bench::status_bytes("VmHWM");
    std::printf("{\"characters\": %lld, \"seconds\": %.3f, \"peak_growth_mb\": %.1f, "
                "\"threads\": %d, \"answer\": \"%s\"}\n",
                characters, seconds, static_cast<double>(peak - before) / (1 << 20),
                at::get_num_threads(), answer.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--long") return run_long(argv[2], std::stoll(argv[3]));
    if (argc != 7) {
        std::cerr << "usage: langid_bench BUNDLE SENTENCES DOCUMENTS THREADS ROUNDS ANSWERS\n"
                     "       langid_bench --long BUNDLE CHARACTERS\n";
        return 2;
    }
    const lintara::LangIDPlan plan(argv[1], false);
    const std::vector<std::string> sentences = read_lines(argv[2]);
    const std::vector<std::string> documents = read_lines(argv[3]);
    const int rounds = std::stoi(argv[5]);
    std::vector<std::string> sentence_answers;
    std::vector<std::string> document_answers;
    std::stringstream threads(argv[4]);
    for (std::string count; std::getline(threads, count, ',');) {
        at::set_num_threads(std::stoi(count));
        const double sentence_seconds = lintara::bench::best_of(
            rounds, [&] { sentence_answers = plan.identify_many(sentences, {}); });
        const double document_seconds = lintara::bench::best_of(
            rounds, [&] { document_answers = plan.identify_many(documents, {}); });
        std::printf("{\"threads\": %d, \"sentences\": %zu, \"sentence_seconds\": %.4f, "
                    "\"documents\": %zu, \"document_seconds\": %.4f}\n",
                    at::get_num_threads(), sentences.size(), sentence_seconds, documents.size(),
                    document_seconds);
        std::fflush(stdout);
    }
    std::ofstream answers(argv[6]);
    for (const auto& answer : sentence_answers) answers << answer << '\n';
    for (const auto& answer : document_answers) answers << answer << '\n';
    return 0;
}
