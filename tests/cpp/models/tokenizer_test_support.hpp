/*
 * Turns a TokenizerBundleSpec into the JSON job that the test-bundle writer reads, and reads back
 * a plan's model and a document's token texts. tokenizer_assets_json builds the assets text from
 * the spec's config, vocabulary and lexicon. tokenizer_tensor_shapes lists each tensor with its
 * shape. tokenizer_bundle_job joins the two into one job object, giving each tensor a dtype, a
 * shape and either fixed values or a seeded random fill. write_tokenizer_bundles sends all jobs to
 * the writer in one run under a scratch directory, while tokenizer_bundle_set passes them to
 * job_fixture_set with "<dir>" as the bundle directory.
 */
#pragma once

// Test support for the tokenizer: small "tokenize" bundles with random
// weights written by the test-bundle writer, and access to the plan's model.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../bundle_writer.hpp"
#include "lintara/sequence.hpp"
#include "lintara/tokenizer.hpp"
#include "../../../models/tokenizer/tokenizer_impl.hpp"

namespace lintara::testing {

// The characters of the test vocabulary, after "<PAD>" (0) and "<UNK>" (1).
inline constexpr std::string_view kTestUnits =
    " abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:;!?'-@/()$";

// Escapes only '"' and '\' with a backslash and copies every other character as it is, so a"b
// becomes "a\"b".
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// What a test bundle holds. Config values are raw JSON texts; a value of ""
// leaves the key out.
struct TokenizerBundleSpec {
    std::int64_t emb_dim = 4;
    std::int64_t hidden_dim = 8;
    std::int64_t feat_dim = 4;
    std::uint64_t seed = 1;
    std::map<std::string, std::string> config{
        {"rnn_layers", "1"},
        {"hierarchical", "true"},
        {"use_mwt", "true"},
        {"hier_invtemp", "0.5"},
        {"skip_newline", "false"},
        {"shorthand", "\"en_test\""},
        {"lang", "\"en\""},
        {"feat_funcs", R"(["space_before", "capitalized", "numeric", "end_of_para"])"},
    };
    std::vector<std::string> lexicon;
    bool with_lexicon = false;
    bool with_vocab_specials = true;
    // Raw members put first into the vocabulary object (end with ", ").
    std::string vocab_extra;
    std::string language = "en";
    std::string processor = "tokenize";
    // Config values given as raw JSON texts override the dimensions above.
    // Tensors: left out, given another shape or dtype, given fixed values (raw
    // JSON array), or added.
    std::set<std::string> omit;
    std::map<std::string, std::vector<std::int64_t>> shape;
    std::map<std::string, std::string> dtype;
    std::map<std::string, std::string> values;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> extra;
    // The whole assets text instead of the one built from the fields above.
    std::string assets_text;

    // Two specials plus one unit per character of kTestUnits, which is the row count of
    // "embeddings.weight".
    std::int64_t vocab_size() const { return 2 + static_cast<std::int64_t>(kTestUnits.size()); }
};

inline std::string tokenizer_assets_json(const TokenizerBundleSpec& spec) {
    std::ostringstream out;
    std::map<std::string, std::string> config{{"emb_dim", std::to_string(spec.emb_dim)},
                                              {"hidden_dim", std::to_string(spec.hidden_dim)},
                                              {"feat_dim", std::to_string(spec.feat_dim)}};
    // Config entries are applied after the dimensions, so a config key "emb_dim" replaces the
    // dimension's text in the assets, and "" removes it. The tensor shapes still follow the
    // emb_dim field.
    for (const auto& [key, value] : spec.config) config[key] = value;
    out << "{\"config\": {";
    bool first_key = true;
    for (const auto& [key, value] : config) {
        if (value.empty()) continue;
        out << (first_key ? "" : ", ") << json_string(key) << ": " << value;
        first_key = false;
    }
    // vocab_extra is written before any entry and does not clear `first`, so it must supply its
    // own trailing separator.
    out << "}, \"vocab\": {\"_unit2id\": {" << spec.vocab_extra;
    std::int64_t id = 0;
    bool first = true;
    const auto entry = [&](std::string_view unit) {
        out << (first ? "" : ", ") << json_string(unit) << ": " << id++;
        first = false;
    };
    if (spec.with_vocab_specials) {
        entry("<PAD>");
        entry("<UNK>");
    } else {
        // Without the specials, the units keep the ids they would have had with them, so ' ' is 2
        // either way.
        id = 2;
    }
    for (char c : kTestUnits) entry(std::string_view(&c, 1));
    out << "}}";
    if (spec.with_lexicon) {
        out << ", \"lexicon\": [";
        for (std::size_t i = 0; i < spec.lexicon.size(); ++i) {
            out << (i ? ", " : "") << json_string(spec.lexicon[i]);
        }
        out << "]";
    }
    out << "}";
    return out.str();
}

inline std::vector<std::pair<std::string, std::vector<std::int64_t>>> tokenizer_tensor_shapes(
    const TokenizerBundleSpec& spec) {
    // With the defaults (h=8, emb_dim=4, feat_dim=4), in1 is 8. That makes rnn.weight_ih_l0 {32,
    // 8} and rnn2.weight_ih_l0 {32, 16}.
    const std::int64_t h = spec.hidden_dim, in1 = spec.emb_dim + spec.feat_dim;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes{
        {"embeddings.weight", {spec.vocab_size(), spec.emb_dim}}};
    // Each prefix gets four tensors for each direction, so eight per prefix. Together with the
    // embeddings and three per head, that is 25 tensors before spec.extra.
    for (const std::string prefix : {"rnn.", "rnn2."}) {
        const std::int64_t in = prefix == "rnn." ? in1 : 2 * h;
        for (const std::string suffix : {"", "_reverse"}) {
            shapes.push_back({prefix + "weight_ih_l0" + suffix, {4 * h, in}});
            shapes.push_back({prefix + "weight_hh_l0" + suffix, {4 * h, h}});
            shapes.push_back({prefix + "bias_ih_l0" + suffix, {4 * h}});
            shapes.push_back({prefix + "bias_hh_l0" + suffix, {4 * h}});
        }
    }
    for (const std::string head : {"tok_clf", "sent_clf", "mwt_clf"}) {
        shapes.push_back({head + ".weight", {1, 2 * h}});
        shapes.push_back({head + ".bias", {1}});
        shapes.push_back({head + "2.weight", {1, 2 * h}});
    }
    for (const auto& tensor : spec.extra) shapes.push_back(tensor);
    return shapes;
}

inline std::string tokenizer_bundle_job(const std::filesystem::path& dir,
                                        const TokenizerBundleSpec& spec) {
    std::ostringstream out;
    out << "{\"bundle\": " << json_string(dir.string())
        << ", \"processor\": " << json_string(spec.processor)
        << ", \"language\": " << json_string(spec.language) << ", \"assets_text\": "
        << json_string(spec.assets_text.empty() ? tokenizer_assets_json(spec) : spec.assets_text)
        << ", \"tensors\": [";
    bool first = true;
    // The seed advances before the omit check, so leaving a tensor out does not shift the seeds of
    // the others. With seed 1, "embeddings.weight" gets 1001 and "rnn.weight_ih_l0" gets 1002.
    std::uint64_t seed = spec.seed * 1000;
    for (auto [name, shape] : tokenizer_tensor_shapes(spec)) {
        ++seed;
        if (spec.omit.contains(name)) continue;
        // Overrides apply only to names in the list. A shape, dtype or values entry for any other
        // name is never written.
        if (const auto other = spec.shape.find(name); other != spec.shape.end()) {
            shape = other->second;
        }
        const auto dtype = spec.dtype.find(name);
        out << (first ? "" : ", ") << "{\"name\": " << json_string(name) << ", \"dtype\": "
            << json_string(dtype == spec.dtype.end() ? "float32" : dtype->second) << ", \"shape\": [";
        for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
        out << "]";
        // Fixed values replace the random fill, but the tensor's seed is still used up.
        const auto values = spec.values.find(name);
        if (values != spec.values.end()) {
            out << ", \"values\": " << values->second;
        } else {
            out << ", \"fill\": \"random\", \"seed\": " << seed;
        }
        out << "}";
        first = false;
    }
    out << "]}";
    return out.str();
}

// Writes the bundles of the given specs as subdirectories of scratch, in one
// run of the writer; returns their directories.
inline std::vector<std::filesystem::path> write_tokenizer_bundles(
    const TempDir& scratch, const std::vector<TokenizerBundleSpec>& specs) {
    // Each bundle gets its own tokenizer-i subdirectory, numbered by its place in specs, and all
    // jobs go in one JSON array.
    std::vector<std::filesystem::path> dirs;
    std::string jobs = "[";
    for (std::size_t i = 0; i < specs.size(); ++i) {
        dirs.push_back(scratch / ("tokenizer-" + std::to_string(i)));
        jobs += (i ? ", " : "") + tokenizer_bundle_job(dirs.back(), specs[i]);
    }
    run_bundle_writer(jobs + "]", scratch.path());
    return dirs;
}

// The bundles of the given specs, made once per build; returns their
// directories.
inline std::vector<std::filesystem::path> tokenizer_bundle_set(
    std::string_view name, const std::vector<TokenizerBundleSpec>& specs) {
    // The jobs name "<dir>/tokenizer-i" instead of a real path, and the returned paths are the
    // same tokenizer-i names under the directory that job_fixture_set returns.
    std::string jobs = "[";
    for (std::size_t i = 0; i < specs.size(); ++i) {
        jobs += (i ? ", " : "") +
                tokenizer_bundle_job("<dir>/tokenizer-" + std::to_string(i), specs[i]);
    }
    const std::filesystem::path set = job_fixture_set(name, "bundle_writer.py", jobs + "]");
    std::vector<std::filesystem::path> dirs;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        dirs.push_back(set / ("tokenizer-" + std::to_string(i)));
    }
    return dirs;
}

inline std::filesystem::path write_tokenizer_bundle(const TempDir& scratch,
                                                    const TokenizerBundleSpec& spec) {
    // A single-spec call of write_tokenizer_bundles; the one directory it returns is this
    // bundle's.
    return write_tokenizer_bundles(scratch, {spec}).front();
}

inline const TokenizerPlan::Impl& plan_impl(const TokenizerPlan& plan) {
    // Gives back whatever detail::PlanAccess::impl returns for the plan.
    return detail::PlanAccess::impl(plan);
}

// The texts of a document's tokens, in order.
inline std::vector<std::string> token_texts(const Document& document) {
    std::vector<std::string> texts;
    const TokenSequence tokens = document.tokens();
    // The loop counts in uint64 to match size() and casts each index to the int64 that at() takes.
    for (std::uint64_t i = 0; i < tokens.size(); ++i) {
        texts.push_back(tokens.at(static_cast<std::int64_t>(i)).text());
    }
    return texts;
}

}  // namespace lintara::testing
