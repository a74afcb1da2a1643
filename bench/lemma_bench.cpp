// Times bulk lemmatisation of documents whose words are partly dictionary
// hits and partly misses for the model. Driven by bench/lemma_bench.py, which
// writes the bundles and the words.
//
//   lemma_bench ENSEMBLE_BUNDLE DICT_ONLY_BUNDLE WORDS_FILE [LEMMAS_FILE]
//
// WORDS_FILE holds one "word<TAB>tag" per line. The words become documents of
// 500 words (one sentence each). Prints one JSON object: the bulk timing of
// the ensemble bundle, and the number of ATen operators called while the
// dictionary-only bundle lemmatises the same documents. LEMMAS_FILE, when
// given, receives the ensemble's lemmas, one per line in word order.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_input.hpp"
#include "lintara/lemma.hpp"
#include "lintara/sequence.hpp"

namespace {

using Clock = std::chrono::steady_clock;

thread_local long long aten_calls = 0;

std::unique_ptr<at::ObserverContext> on_start(const at::RecordFunction&) {
    ++aten_calls;
    return nullptr;
}

struct Entry {
    std::string word;
    std::string tag;
};

std::vector<lintara::Document> documents_of(const std::vector<Entry>& entries) {
    constexpr std::size_t kWordsPerDocument = 500;
    std::vector<lintara::Document> documents;
    for (std::size_t first = 0; first < entries.size(); first += kWordsPerDocument) {
        lintara::SentenceInput sentence;
        std::string text;
        const std::size_t last = std::min(entries.size(), first + kWordsPerDocument);
        for (std::size_t i = first; i < last; ++i) {
            lintara::TokenInput token =
                lintara::bench::one_word_token(entries[i].word, static_cast<std::int32_t>(i - first + 1));
            token.spaces_after.push_back(' ');
            token.words[0].upos = entries[i].tag;
            sentence.tokens.push_back(std::move(token));
            text += entries[i].word + " ";
        }
        documents.emplace_back(std::move(text), std::vector<lintara::SentenceInput>{sentence});
    }
    return documents;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: lemma_bench ENSEMBLE_BUNDLE DICT_ONLY_BUNDLE WORDS_FILE "
                     "[LEMMAS_FILE]\n";
        return 2;
    }
    std::vector<Entry> entries;
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        entries.push_back(
            {line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    const lintara::LemmaPlan ensemble(argv[1], false);
    const lintara::LemmaPlan dictionary(argv[2], false);

    // The words the dictionary does not answer go to the model.
    std::size_t misses = 0;
    {
        std::vector<lintara::Document> documents = dictionary.process_bulk(documents_of(entries));
        std::size_t i = 0;
        for (const auto& document : documents) {
            const auto words = document.words();
            for (std::uint64_t w = 0; w < words.size(); ++w, ++i) {
                if (words.at(static_cast<std::int64_t>(w)).lemma() == entries[i].word) ++misses;
            }
        }
    }

    const std::vector<Entry> warm_up(entries.begin(),
                                     entries.begin() + std::min<std::size_t>(entries.size(), 500));
    ensemble.process_bulk(documents_of(warm_up));
    std::vector<lintara::Document> documents = documents_of(entries);
    const auto start = Clock::now();
    documents = ensemble.process_bulk(std::move(documents));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (argc == 5) {
        std::ofstream out(argv[4], std::ios::binary);
        for (const auto& document : documents) {
            const auto words = document.words();
            for (std::uint64_t w = 0; w < words.size(); ++w) {
                out << words.at(static_cast<std::int64_t>(w)).lemma().value_or("") << '\n';
            }
        }
    }

    std::vector<lintara::Document> plain = documents_of(entries);
    const auto handle = at::addThreadLocalCallback(at::RecordFunctionCallback(on_start));
    const auto dict_start = Clock::now();
    plain = dictionary.process_bulk(std::move(plain));
    const double dict_seconds = std::chrono::duration<double>(Clock::now() - dict_start).count();
    const long long dictionary_calls = aten_calls;
    // The same count on the ensemble bundle, to show the counter counts.
    aten_calls = 0;
    ensemble.process_bulk(documents_of(warm_up));
    at::removeCallback(handle);

    std::printf("{\"words\": %zu, \"model_words\": %zu, \"documents\": %zu, \"seconds\": %.4f, "
                "\"words_per_second\": %.1f, \"threads\": %d, "
                "\"dictionary_only_words_per_second\": %.1f, "
                "\"aten_ops_on_dictionary_path\": %lld, \"aten_ops_ensemble_500_words\": %lld}\n",
                entries.size(), misses, documents.size(), seconds,
                static_cast<double>(entries.size()) / seconds, at::get_num_threads(),
                static_cast<double>(entries.size()) / dict_seconds, dictionary_calls, aten_calls);
    return 0;
}
