// Native side of the tokenizer benchmark (driven by bench/tokenizer_bench.py).
//
//     tokenizer_bench BUNDLE TEXT_FILE FEATURES_OUT THREADS
//
// Tokenizes the text with process() (one paragraph at a time) and
// process_bulk() (paragraphs batched), on THREADS intra-op threads (0 keeps
// the default), times the steps of the batched run one by one, writes the
// unit ids and feature rows of every paragraph to FEATURES_OUT for the
// reference, and prints one JSON object of timings in seconds.

#include <ATen/Parallel.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_timing.hpp"
#include "models/tokenizer/tokenizer_impl.hpp"

namespace {

using lintara::Document;
using lintara::TokenizerPlan;
using lintara::detail::Paragraph;
using lintara::bench::best_of;
using lintara::bench::seconds;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: tokenizer_bench BUNDLE TEXT_FILE FEATURES_OUT THREADS\n";
        return 2;
    }
    const int threads = std::stoi(argv[4]);
    if (threads > 0) at::set_num_threads(threads);
    std::ifstream in(argv[2], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const TokenizerPlan plan(argv[1], false);
    const TokenizerPlan::Impl& impl = lintara::detail::PlanAccess::impl(plan);
    const Document document(text);

    std::size_t tokens = 0;
    const double single = best_of(1, [&] { tokens = plan.process(document).num_tokens(); });
    std::size_t bulk_tokens = 0;
    const double bulk =
        best_of(2, [&] { bulk_tokens = plan.process_bulk({document}).front().num_tokens(); });

    // The batched run step by step.
    std::vector<Paragraph> paragraphs;
    const double split =
        best_of(3, [&] { paragraphs = lintara::detail::split_paragraphs(text, impl.skip_newline); });
    const double features = best_of(3, [&] {
        for (const Paragraph& p : paragraphs) lintara::detail::compute_features(impl, p);
    });
    TokenizerPlan::Impl plain = impl;  // the same features without the patterns
    std::erase_if(plain.feat_funcs, [](const std::string& name) {
        return name == "labeled_field" || name == "phone_id" || name == "date_pattern" ||
               name == "currency";
    });
    plain.feat_dim -= static_cast<std::int64_t>(impl.feat_funcs.size() - plain.feat_funcs.size());
    const double plain_features = best_of(3, [&] {
        for (const Paragraph& p : paragraphs) lintara::detail::compute_features(plain, p);
    });
    std::vector<std::vector<std::int64_t>> labels(paragraphs.size());
    const double merge = best_of(3, [&] {
        for (std::size_t i = 0; i < paragraphs.size(); ++i) {
            labels[i].assign(paragraphs[i].size(), 1);
            lintara::detail::merge_email_tokens(paragraphs[i], labels[i]);
        }
    });
    std::vector<const Paragraph*> all;
    for (const Paragraph& p : paragraphs) all.push_back(&p);
    const double predict =
        best_of(3, [&] { lintara::detail::predict_paragraphs(impl, all); });
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        labels[i] = lintara::detail::predict_paragraph(impl, paragraphs[i]);
    }
    const double assembly = best_of(3, [&] {
        lintara::detail::assemble_document(impl, document, paragraphs, labels);
    });

    // Unit ids and feature rows for the reference: per paragraph n, F, ids
    // (int64), rows (float32).
    std::ofstream out(argv[3], std::ios::binary);
    const auto put = [&](const void* data, std::size_t size) {
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    };
    const std::int64_t count = static_cast<std::int64_t>(paragraphs.size());
    put(&count, sizeof count);
    for (const Paragraph& p : paragraphs) {
        const std::int64_t n = static_cast<std::int64_t>(p.size());
        const std::vector<std::int64_t> ids = lintara::detail::unit_ids(impl, p);
        const std::vector<float> rows = lintara::detail::compute_features(impl, p);
        put(&n, sizeof n);
        put(&impl.feat_dim, sizeof impl.feat_dim);
        put(ids.data(), ids.size() * sizeof(std::int64_t));
        put(rows.data(), rows.size() * sizeof(float));
    }

    std::printf(
        "{\"threads\": %d, \"characters\": %zu, \"paragraphs\": %zu, \"tokens\": %zu, "
        "\"bulk_tokens\": %zu, \"single\": %.6f, \"bulk\": %.6f, \"split\": %.6f, "
        "\"features\": %.6f, \"features_without_patterns\": %.6f, \"email_url\": %.6f, "
        "\"predict_batched\": %.6f, \"assembly\": %.6f}\n",
        at::get_num_threads(), document.codepoint_count(), paragraphs.size(), tokens, bulk_tokens,
        single, bulk, split, features, plain_features, merge, predict, assembly);
    return 0;
}
