// Native side of the dependency parser benchmark (driven by
// bench/depparse_bench.py, which writes the bundle and the sentences and
// times the PyTorch reference on the same weights).
//
//     depparse_bench BUNDLE_DIR SENTENCES_JSON OUTPUT_FILE THREADS
//     depparse_bench long BUNDLE_DIR SENTENCES_JSON OUTPUT_FILE THREADS
//
// SENTENCES_JSON holds a list of sentences, each a list of word records
// {"text", "lemma", "upos", "xpos"} (null when absent). Parses them one
// sentence a call (DepparsePlan::parse) and all in one call (the bulk path),
// each the best of three runs after one to warm up, then runs the bulk path's
// stages one by one over the same batches to split its time into the
// encoder (inputs, character model or LMs, highway BiLSTM), the scorers and
// the decoding. Writes each sentence's parse to OUTPUT_FILE, one line of
// "head:relation" fields per sentence, and prints one JSON object.
//
// long: parses the first sentence of SENTENCES_JSON once (DepparsePlan::parse)
// and reports its time, the process's resident memory before the parse and
// its resident peak (the plan loaded before either is read); writes the
// parse as above.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_memory.hpp"
#include "bench/bench_timing.hpp"
#include "lintara/depparse.hpp"
#include "lintara/json.hpp"
#include "models/depparse/depparse_impl.hpp"

namespace {

using lintara::DependencyPrediction;
using lintara::DepparseWord;
using Sentence = std::vector<DepparseWord>;

std::optional<std::string> optional_string(const lintara::detail::JsonValue& value) {
    if (value.is_null()) return std::nullopt;
    return value.as_string();
}

struct Stages {
    double encoder = 0, scorer = 0, decoding = 0;
};

// The bulk path's stages, timed apart over the same batches.
Stages time_stages(const lintara::DepparsePlan::Impl& impl, const std::vector<Sentence>& sentences) {
    Stages stages;
    for (const lintara::DepparseBatch& batch : impl.batches(sentences)) {
        at::Tensor rows;
        stages.encoder += lintara::bench::seconds([&] {
            std::vector<at::Tensor> forward, backward;
            if (impl.charlm) {
                for (auto* lm : {impl.encoders.charlm_forward.get(), impl.encoders.charlm_backward.get()}) {
                    std::vector<std::vector<std::string>> texts;
                    for (const Sentence* s : batch.sentences) {
                        auto& t = texts.emplace_back(1, "\n");
                        for (const DepparseWord& w : *s) t.push_back(w.text);
                    }
                    (lm == impl.encoders.charlm_forward.get() ? forward : backward) = lm->encode_many(texts);
                }
            }
            c10::InferenceMode guard;
            rows = impl.encoder.encode_rows(impl.batch_inputs(batch.sentences, forward, backward), batch.lengths);
        });
        c10::InferenceMode guard;
        lintara::BiaffineScores scores;
        stages.scorer += lintara::bench::seconds([&] {
            const lintara::PaddedBatch padded = lintara::pad_sentence_rows(rows, batch.lengths);
            scores = lintara::score_encoded(impl.scorer, padded.states,
                                            padded.mask.defined() ? &padded.mask : nullptr);
        });
        stages.decoding += lintara::bench::seconds([&] {
            for (std::size_t j = 0; j < batch.indices.size(); ++j) {
                const std::int64_t length = batch.lengths[j];
                const auto slot = static_cast<std::int64_t>(j);
                lintara::parse_scored_tree(scores.arcs[slot].narrow(0, 0, length).narrow(1, 0, length),
                                           scores.relations.sentence(slot, length), impl.deprel_names);
            }
        });
    }
    return stages;
}

std::vector<Sentence> read_sentences(const char* path, std::size_t& words) {
    std::vector<Sentence> sentences;
    const lintara::detail::JsonValue input = lintara::detail::load_json(path);
    for (const auto& list : input.as_array()) {
        Sentence& sentence = sentences.emplace_back();
        for (const auto& record : list.as_array()) {
            sentence.push_back({record.at("text").as_string(), optional_string(record.at("lemma")),
                                optional_string(record.at("upos")), optional_string(record.at("xpos")),
                                std::nullopt});
        }
        words += sentence.size();
    }
    return sentences;
}

void write_parses(const char* path, const std::vector<std::vector<DependencyPrediction>>& parses) {
    std::ofstream out(path, std::ios::binary);
    for (const std::vector<DependencyPrediction>& parse : parses) {
        for (std::size_t w = 0; w < parse.size(); ++w) {
            out << (w ? " " : "") << parse[w].head << ':' << parse[w].deprel;
        }
        out << '\n';
    }
}

int long_sentence(const char* bundle_dir, const char* sentences_json, const char* output_file) {
    std::size_t words = 0;
    const std::vector<Sentence> sentences = read_sentences(sentences_json, words);
    const lintara::DepparsePlan plan(bundle_dir, false);
    const double before = lintara::bench::status_mb("VmRSS");
    std::vector<std::vector<DependencyPrediction>> parses(1);
    const double seconds = lintara::bench::seconds([&] { parses[0] = plan.parse(sentences.at(0)); });
    const double peak = lintara::bench::status_mb("VmHWM");
    write_parses(output_file, parses);
    std::printf("{\"threads\": %d, \"words\": %zu, \"seconds\": %.3f, \"resident_before_mb\": %.1f, "
                "\"peak_mb\": %.1f}\n",
                at::get_num_threads(), sentences.at(0).size(), seconds, before, peak);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool long_mode = argc == 6 && std::string(argv[1]) == "long";
    if (argc != 5 && !long_mode) {
        std::cerr << "usage: depparse_bench BUNDLE_DIR SENTENCES_JSON OUTPUT_FILE THREADS\n"
                     "       depparse_bench long BUNDLE_DIR SENTENCES_JSON OUTPUT_FILE THREADS\n";
        return 2;
    }
    if (long_mode) {
        at::set_num_threads(std::max(1, std::stoi(argv[5])));
        return long_sentence(argv[2], argv[3], argv[4]);
    }
    at::set_num_threads(std::max(1, std::stoi(argv[4])));
    std::size_t words = 0;
    const std::vector<Sentence> sentences = read_sentences(argv[2], words);

    const lintara::DepparsePlan plan(argv[1], false);
    const auto& impl = lintara::detail::PlanAccess::impl(plan);
    std::vector<std::vector<DependencyPrediction>> single(sentences.size());
    auto run_single = [&] {
        for (std::size_t i = 0; i < sentences.size(); ++i) single[i] = plan.parse(sentences[i]);
    };
    run_single();
    const double single_seconds = lintara::bench::best_of(3, run_single);
    std::vector<std::vector<DependencyPrediction>> bulk = impl.parse_many(sentences);
    const double bulk_seconds = lintara::bench::best_of(3, [&] { bulk = impl.parse_many(sentences); });
    Stages stages = time_stages(impl, sentences);

    write_parses(argv[3], bulk);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        for (std::size_t w = 0; w < bulk[i].size(); ++w) {
            differing += bulk[i][w].head != single[i][w].head || bulk[i][w].deprel != single[i][w].deprel;
        }
    }
    const double staged = stages.encoder + stages.scorer + stages.decoding;
    std::printf("{\"threads\": %d, \"sentences\": %zu, \"words\": %zu, \"single_seconds\": %.6f, "
                "\"single_words_per_second\": %.1f, \"bulk_seconds\": %.6f, \"bulk_words_per_second\": %.1f, "
                "\"encoder_share\": %.3f, \"scorer_share\": %.3f, \"decoding_share\": %.3f, "
                "\"single_bulk_differing_words\": %zu}\n",
                at::get_num_threads(), sentences.size(), words, single_seconds,
                static_cast<double>(words) / single_seconds, bulk_seconds,
                static_cast<double>(words) / bulk_seconds, stages.encoder / staged, stages.scorer / staged,
                stages.decoding / staged, differing);
    return 0;
}
