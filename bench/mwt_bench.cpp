// Native side of the multi-word-token benchmark (driven by
// bench/mwt_bench.py, which writes the bundles and the text and times the
// PyTorch reference on the same weights).
//
//     mwt_bench BUNDLE_DIR TOKENS_FILE OUTPUT_FILE THREADS
//
// TOKENS_FILE holds one token a line, "1<TAB>text" for a token the tokenizer
// marked as a multi-word token and "0<TAB>text" for any other; an empty line
// ends a sentence. The sentences are laid into documents of about 500 tokens
// (whole sentences, each document at least that many unless the text ends)
// as the tokenizer leaves them: every token with one word, the marked ones
// with "MWT=Yes" in their MISC and their word's. On THREADS intra-op threads
// it times MWTPlan::expand of every marked token in turn, and
// MWTPlan::process over every document (the documents are built anew before
// each run, outside the time, since processing rebuilds them in place), each
// the best of five runs after one to warm up. It writes, for every marked
// token in order, the words that processing gave it joined by single spaces
// to OUTPUT_FILE and prints one JSON object ("seconds": the processing).

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_input.hpp"
#include "bench/bench_text.hpp"
#include "bench/bench_timing.hpp"
#include "lintara/document.hpp"
#include "lintara/mwt.hpp"
#include "lintara/sequence.hpp"

namespace {

constexpr std::size_t kTokensPerDocument = 500;
constexpr const char* kMark = "MWT=Yes";

struct Text {
    std::vector<std::vector<lintara::SentenceInput>> documents;
    std::size_t tokens = 0, marked = 0;
};

Text read_text(const char* path) {
    Text text;
    std::vector<lintara::SentenceInput> document;
    std::size_t in_document = 0;
    lintara::SentenceInput sentence;
    const auto end_sentence = [&] {
        if (sentence.tokens.empty()) return;
        in_document += sentence.tokens.size();
        document.push_back(std::move(sentence));
        sentence = {};
        if (in_document >= kTokensPerDocument) {
            text.documents.push_back(std::move(document));
            document.clear();
            in_document = 0;
        }
    };
    for (const std::string& line : lintara::bench::read_lines(path)) {
        if (line.empty()) {
            end_sentence();
            continue;
        }
        const std::vector<std::string> fields = lintara::bench::split_tabs(line);
        if (fields.size() != 2) throw std::runtime_error("not a token line: " + line);
        const auto id = static_cast<std::int32_t>(sentence.tokens.size() + 1);
        lintara::TokenInput token = lintara::bench::one_word_token(fields[1], id);
        if (fields[0] == "1") {
            token.misc.emplace(kMark);
            token.words[0].misc.emplace(kMark);
            ++text.marked;
        }
        sentence.tokens.push_back(std::move(token));
        ++text.tokens;
    }
    end_sentence();
    if (!document.empty()) text.documents.push_back(std::move(document));
    return text;
}

std::vector<lintara::Document> build(const Text& text) {
    std::vector<lintara::Document> documents;
    documents.reserve(text.documents.size());
    for (const auto& sentences : text.documents) documents.emplace_back("", sentences);
    return documents;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: mwt_bench BUNDLE_DIR TOKENS_FILE OUTPUT_FILE THREADS\n";
        return 2;
    }
    at::set_num_threads(std::max(1, std::stoi(argv[4])));
    const Text text = read_text(argv[2]);
    const lintara::MWTPlan plan(argv[1], false);

    std::vector<std::string> marked;
    for (const auto& sentences : text.documents) {
        for (const lintara::SentenceInput& sentence : sentences) {
            for (const lintara::TokenInput& token : sentence.tokens) {
                if (token.misc) marked.push_back(token.text);
            }
        }
    }
    const auto expand_each = [&] {
        for (const std::string& token : marked) plan.expand(token);
    };
    expand_each();
    const double expand_seconds = lintara::bench::best_of(5, expand_each);

    std::vector<lintara::Document> done;
    for (const lintara::Document& document : build(text)) done.push_back(plan.process(document));
    double seconds = 1e300;
    for (int run = 0; run < 5; ++run) {
        const std::vector<lintara::Document> documents = build(text);
        seconds = std::min(seconds, lintara::bench::seconds([&] {
                               for (const lintara::Document& document : documents) plan.process(document);
                           }));
    }

    // The words of the tokens that were marked: processing removed the mark,
    // so they are found by their place among the tokens of the input.
    std::ofstream out(argv[3], std::ios::binary);
    for (std::size_t d = 0; d < done.size(); ++d) {
        std::int64_t t = 0;
        for (const lintara::SentenceInput& sentence : text.documents[d]) {
            for (const lintara::TokenInput& input : sentence.tokens) {
                const lintara::Token token = done[d].tokens().at(t++);
                if (!input.misc) continue;
                const auto words = token.words();
                for (std::uint64_t w = 0; w < words.size(); ++w) {
                    out << (w ? " " : "") << words.at(static_cast<std::int64_t>(w)).text();
                }
                out << '\n';
            }
        }
    }
    std::printf("{\"threads\": %d, \"documents\": %zu, \"tokens\": %zu, \"marked_tokens\": %zu, "
                "\"expand_seconds\": %.6f, \"expanded_per_second\": %.1f, \"seconds\": %.6f}\n",
                at::get_num_threads(), text.documents.size(), text.tokens, text.marked,
                expand_seconds, static_cast<double>(text.marked) / expand_seconds, seconds);
    return 0;
}
