// Native side of the coreference benchmark (driven by bench/coref_bench.py,
// which writes the bundle and the documents and times the PyTorch reference
// on the same weights).
//
//     coref_bench speed BUNDLE_DIR DOCUMENTS_FILE OUTPUT_FILE THREADS
//     coref_bench memory BUNDLE_DIR DOCUMENTS_FILE THREADS [process]
//
// DOCUMENTS_FILE holds one word a line as "<sentence id>\t<word>", documents
// separated by an empty line. "speed" resolves every document one call each
// (the best of three rounds after one to warm up), writes each document's
// clusters to OUTPUT_FILE as one line (clusters separated by ";", words by
// ",") and prints one JSON object. "memory" resolves the first document once
// after a small warm-up and prints the growth of the resident set's peak;
// with "process", it runs CorefPlan::process over a Document of those words
// instead (one sentence per sentence id), which also stores the chains.

#include <ATen/Parallel.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_input.hpp"
#include "bench/bench_timing.hpp"
#include "lintara/coref_plan.hpp"
#include "lintara/document.hpp"

#include "bench/bench_memory.hpp"

namespace {

struct Words {
    std::vector<std::string> words;
    std::vector<std::uint64_t> sentence_ids;
};

std::vector<Words> read_documents(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::vector<Words> documents(1);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            documents.emplace_back();
            continue;
        }
        const std::size_t tab = line.find('\t');
        documents.back().sentence_ids.push_back(std::stoull(line.substr(0, tab)));
        documents.back().words.push_back(line.substr(tab + 1));
    }
    if (documents.back().words.empty()) documents.pop_back();
    return documents;
}

// The words as a document of one sentence per run of equal sentence ids.
lintara::Document document_of(const Words& words) {
    std::vector<lintara::SentenceInput> sentences;
    for (std::size_t i = 0; i < words.words.size(); ++i) {
        if (i == 0 || words.sentence_ids[i] != words.sentence_ids[i - 1]) sentences.emplace_back();
        lintara::SentenceInput& sentence = sentences.back();
        const auto id = static_cast<std::int32_t>(sentence.tokens.size() + 1);
        sentence.tokens.push_back(lintara::bench::one_word_token(words.words[i], id));
    }
    return lintara::Document("", sentences);
}

int speed(char** argv) {
    at::set_num_threads(std::max(1, std::stoi(argv[5])));
    const lintara::CorefPlan plan(argv[2], false);
    const std::vector<Words> documents = read_documents(argv[3]);
    std::vector<lintara::CorefPrediction> results(documents.size());
    std::size_t words = 0;
    for (const Words& d : documents) words += d.words.size();
    const auto round = [&] {
        for (std::size_t i = 0; i < documents.size(); ++i) {
            results[i] = plan.resolve(documents[i].words, documents[i].sentence_ids, {});
        }
    };
    round();
    const double seconds = lintara::bench::best_of(3, round);

    std::ofstream out(argv[4], std::ios::binary);
    for (const lintara::CorefPrediction& prediction : results) {
        for (std::size_t c = 0; c < prediction.word_clusters.size(); ++c) {
            if (c) out << ';';
            for (std::size_t w = 0; w < prediction.word_clusters[c].size(); ++w) {
                if (w) out << ',';
                out << prediction.word_clusters[c][w];
            }
        }
        out << '\n';
    }
    std::printf("{\"threads\": %d, \"documents\": %zu, \"words\": %zu, \"seconds\": %.4f, "
                "\"words_per_second\": %.1f}\n",
                at::get_num_threads(), documents.size(), words, seconds, static_cast<double>(words) / seconds);
    return 0;
}

int memory(char** argv, bool process) {
    at::set_num_threads(std::max(1, std::stoi(argv[4])));
    const lintara::CorefPlan plan(argv[2], false);
    const std::vector<Words> documents = read_documents(argv[3]);
    plan.resolve({"warm", "up", "."}, {0, 0, 0}, {});
    lintara::Document document = document_of(documents[0]);
    // Start the peak anew where the kernel allows it.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = lintara::bench::status_mb("VmRSS");
    std::size_t clusters = 0;
    const double seconds = lintara::bench::seconds([&] {
        if (process) {
            document = plan.process(std::move(document));
            clusters = document.coref().size();
        } else {
            clusters = plan.resolve(documents[0].words, documents[0].sentence_ids, {}).word_clusters.size();
        }
    });
    const double peak = lintara::bench::status_mb("VmHWM");
    std::printf("{\"threads\": %d, \"words\": %zu, \"seconds\": %.3f, \"rss_before_mb\": %.1f, "
                "\"peak_mb\": %.1f, \"growth_mb\": %.1f, \"clusters\": %zu}\n",
                at::get_num_threads(), documents[0].words.size(), seconds, before, peak, peak - before, clusters);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "speed" && argc == 6) return speed(argv);
    if (mode == "memory" && argc == 5) return memory(argv, false);
    if (mode == "memory" && argc == 6 && std::string(argv[5]) == "process") return memory(argv, true);
    std::cerr << "usage: coref_bench speed BUNDLE_DIR DOCUMENTS_FILE OUTPUT_FILE THREADS\n"
                 "       coref_bench memory BUNDLE_DIR DOCUMENTS_FILE THREADS [process]\n";
    return 2;
}
