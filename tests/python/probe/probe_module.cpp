// Test-only extension module, loaded beside _lintara. It shares the binding
// library's state with it (the same binding-library ABI), so it can
//   - throw a library exception chosen by name, with a message that need not
//     be UTF-8 and optionally the processor and bundle it arose in, to check
//     how each exception class is translated once _lintara has registered its
//     translators (and that the binding library's own kinds pass unchanged);
//   - build a Document straight from input records, which the tests use to
//     get sentences, tokens and words without running any model;
//   - make the children view of a tree node over leaves;
//   - call a function between two readings of time.perf_counter taken with
//     no interpreter code run in between, so that the readings bracket the
//     call exactly: no other thread can take the interpreter lock between a
//     reading and the call;
//   - convert an argument with the binding library's own conversions (this
//     module does not use _lintara's casters): a class of _lintara by value,
//     numbers of each width, a sequence of objects, and the overloads of a
//     pipeline run's input and of a view's index. Each returns what it
//     converted, so that a test can give the module the converted value and
//     compare.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "lintara/coref.hpp"
#include "lintara/document.hpp"
#include "lintara/encoder_errors.hpp"
#include "lintara/errors.hpp"
#include "lintara/json.hpp"
#include "lintara/loading_context.hpp"
#include "lintara/processor.hpp"
#include "lintara/tree.hpp"

namespace nb = nanobind;

namespace {

// Where a thrown library error says it arose: a processor and its bundle or
// model index, or nothing when the processor is empty.
struct LoadingSite {
    std::string processor;
    std::optional<std::filesystem::path> bundle;
    std::optional<std::filesystem::path> model_index;
};

using Thrower = std::function<void(const std::string&, const LoadingSite&)>;

template <class E>
Thrower thrower() {
    return [](const std::string& message, const LoadingSite& site) {
        E error(message);
        if constexpr (std::is_base_of_v<lintara::LoadingContext, E>) {
            if (site.bundle) error.set_loading_bundle(site.processor, *site.bundle);
            if (site.model_index) error.set_loading_model_index(site.processor, *site.model_index);
        }
        throw error;
    };
}

const std::map<std::string, Thrower>& throwers() {
    static const std::map<std::string, Thrower> table = {
        {"ProcessorNotImplementedError", thrower<lintara::ProcessorNotImplementedError>()},
        {"ProcessorRequirementsError", thrower<lintara::ProcessorRequirementsError>()},
        {"ModelBundleError", thrower<lintara::ModelBundleError>()},
        {"TokenizerModelError", thrower<lintara::TokenizerModelError>()},
        {"Seq2SeqModelError", thrower<lintara::Seq2SeqModelError>()},
        {"MWTModelError", thrower<lintara::MWTModelError>()},
        {"POSModelError", thrower<lintara::POSModelError>()},
        {"LemmaModelError", thrower<lintara::LemmaModelError>()},
        {"DepparseModelError", thrower<lintara::DepparseModelError>()},
        {"NERModelError", thrower<lintara::NERModelError>()},
        {"SentimentModelError", thrower<lintara::SentimentModelError>()},
        {"ConstituencyModelError", thrower<lintara::ConstituencyModelError>()},
        {"CorefModelError", thrower<lintara::CorefModelError>()},
        {"CharLMModelError", thrower<lintara::CharLMModelError>()},
        {"LangIDModelError", thrower<lintara::LangIDModelError>()},
        {"MorphSegModelError", thrower<lintara::MorphSegModelError>()},
        {"WordPieceError", thrower<lintara::WordPieceError>()},
        {"SubwordError", thrower<lintara::SubwordError>()},
        {"TransformerError", thrower<lintara::TransformerError>()},
        {"JsonError", thrower<lintara::detail::JsonError>()},
        {"invalid_argument", thrower<std::invalid_argument>()},
        {"domain_error", thrower<std::domain_error>()},
        {"length_error", thrower<std::length_error>()},
        {"range_error", thrower<std::range_error>()},
        {"out_of_range", thrower<std::out_of_range>()},
        {"overflow_error", thrower<std::overflow_error>()},
        {"logic_error", thrower<std::logic_error>()},
        {"runtime_error", thrower<std::runtime_error>()},
        {"bad_alloc", [](const std::string&, const LoadingSite&) { throw std::bad_alloc(); }},
        {"not_an_exception", [](const std::string&, const LoadingSite&) { throw 42; }},
        // The binding library's own kinds.
        {"type_error",
         [](const std::string& message, const LoadingSite&) { throw nb::type_error(message.c_str()); }},
        {"stop_iteration", [](const std::string&, const LoadingSite&) { throw nb::stop_iteration(); }},
        {"python_error",
         [](const std::string& message, const LoadingSite&) {
             PyErr_SetString(PyExc_KeyError, message.c_str());
             throw nb::python_error();
         }},
    };
    return table;
}

// Copies the value under `key`, when the dict has one, into `out`.
template <class T>
void read(const nb::dict& record, const char* key, T& out) {
    if (record.contains(key)) {
        out = nb::cast<T>(record[key]);
    }
}

lintara::WordInput word_input(const nb::dict& record) {
    lintara::WordInput word;
    read(record, "id", word.id);
    read(record, "empty_index", word.empty_index);
    read(record, "text", word.text);
    read(record, "lemma", word.lemma);
    read(record, "upos", word.upos);
    read(record, "xpos", word.xpos);
    read(record, "feats", word.feats);
    read(record, "head", word.head);
    read(record, "deprel", word.deprel);
    read(record, "deps", word.deps);
    read(record, "misc", word.misc);
    read(record, "start_char", word.start_char);
    read(record, "end_char", word.end_char);
    read(record, "manual_expansion", word.manual_expansion);
    read(record, "morphemes", word.morphemes);
    return word;
}

std::vector<lintara::WordInput> word_inputs(const nb::dict& record, const char* key) {
    std::vector<lintara::WordInput> words;
    if (record.contains(key)) {
        for (nb::handle item : nb::cast<nb::list>(record[key])) {
            words.push_back(word_input(nb::cast<nb::dict>(item)));
        }
    }
    return words;
}

// A token record: "id" is the pair (first, last), "words" its word records.
lintara::TokenInput token_input(const nb::dict& record) {
    lintara::TokenInput token;
    const auto id = nb::cast<std::vector<std::int32_t>>(record["id"]);
    token.id_start = id.front();
    token.id_end = id.back();
    read(record, "text", token.text);
    read(record, "misc", token.misc);
    read(record, "ner", token.ner);
    read(record, "multi_ner", token.multi_ner);
    read(record, "start_char", token.start_char);
    read(record, "end_char", token.end_char);
    read(record, "manual_expansion", token.manual_expansion);
    read(record, "spaces_before", token.spaces_before);
    read(record, "spaces_after", token.spaces_after);
    token.words = word_inputs(record, "words");
    return token;
}

lintara::SentenceInput sentence_input(const nb::dict& record) {
    lintara::SentenceInput sentence;
    for (nb::handle item : nb::cast<nb::list>(record["tokens"])) {
        sentence.tokens.push_back(token_input(nb::cast<nb::dict>(item)));
    }
    sentence.empty_words = word_inputs(record, "empty_words");
    read(record, "text", sentence.text);
    read(record, "sent_id", sentence.sent_id);
    read(record, "speaker", sentence.speaker);
    read(record, "doc_id", sentence.doc_id);
    read(record, "sentiment", sentence.sentiment);
    read(record, "comments", sentence.comments);
    return sentence;
}

// convert_<name>(value): the value as the binding library converts an
// argument of type T, handed back.
template <class T>
void def_conversion(nb::module_& m, const char* name) {
    m.def((std::string("convert_") + name).c_str(), [](T value) { return value; });
}

void def_conversions(nb::module_& m) {
    def_conversion<lintara::Document>(m, "document");
    def_conversion<lintara::Sentence>(m, "sentence");
    def_conversion<lintara::Token>(m, "token");
    def_conversion<lintara::Word>(m, "word");
    def_conversion<lintara::Span>(m, "span");
    def_conversion<lintara::ConstituencyTree>(m, "tree");
    def_conversion<std::optional<lintara::ConstituencyTree>>(m, "optional_tree");
    def_conversion<lintara::CorefMention>(m, "mention");
    def_conversion<lintara::CorefChain>(m, "chain");
    def_conversion<std::int32_t>(m, "int32");
    def_conversion<std::optional<std::int32_t>>(m, "optional_int32");
    def_conversion<std::int64_t>(m, "int64");
    def_conversion<std::uint64_t>(m, "uint64");
    def_conversion<std::uint8_t>(m, "uint8");
    def_conversion<float>(m, "float32");
    def_conversion<std::string>(m, "str");
    // The items of a sequence argument, as objects.
    def_conversion<std::vector<nb::object>>(m, "objects");
    // A pipeline run's input: a str, a Document, a sequence of str, a
    // sequence of Documents, tried in that order (run_input), or the two
    // sequence forms alone (bulk_input).
    m.def("convert_run_input", [](std::string text) -> nb::object { return nb::cast(text); });
    m.def("convert_run_input",
          [](lintara::Document document) -> nb::object { return nb::cast(document); });
    for (const char* name : {"convert_run_input", "convert_bulk_input"}) {
        m.def(name, [](std::vector<std::string> texts) -> nb::object { return nb::cast(texts); });
        m.def(name, [](std::vector<lintara::Document> documents) -> nb::object {
            return nb::cast(documents);
        });
    }
    // A sequence view's index: a signed 64-bit position, then a slice.
    m.def("convert_view_index", [](std::int64_t position) -> nb::object { return nb::int_(position); });
    m.def("convert_view_index", [](nb::slice slice) -> nb::object { return slice; });
}

}  // namespace

NB_MODULE(_lintara_probe, m) {
    def_conversions(m);
    // The message as a str, or as bytes that need not be UTF-8; a processor
    // with a bundle or model index path records where a library error arose.
    using OptionalPath = std::optional<std::filesystem::path>;
    const auto throw_error = [](const std::string& kind, const std::string& message,
                                const std::string& processor, const OptionalPath& bundle,
                                const OptionalPath& model_index) {
        throwers().at(kind)(message, {processor, bundle, model_index});
    };
    m.def("throw_error", throw_error, nb::arg("kind"), nb::arg("message"),
          nb::arg("processor") = "", nb::arg("bundle") = nb::none(),
          nb::arg("model_index") = nb::none());
    m.def(
        "throw_error",
        [throw_error](const std::string& kind, const nb::bytes& message, const std::string& processor,
                      const OptionalPath& bundle, const OptionalPath& model_index) {
            throw_error(kind, std::string(message.c_str(), message.size()), processor, bundle,
                        model_index);
        },
        nb::arg("kind"), nb::arg("message"), nb::arg("processor") = "",
        nb::arg("bundle") = nb::none(), nb::arg("model_index") = nb::none());
    m.def("make_document", [](std::string text, const nb::list& sentences) {
        std::vector<lintara::SentenceInput> records;
        for (nb::handle item : sentences) {
            records.push_back(sentence_input(nb::cast<nb::dict>(item)));
        }
        return lintara::Document(std::move(text), std::move(records));
    });
    m.def("timed_call", [](nb::callable function, nb::args args) {
        const nb::object perf_counter = nb::module_::import_("time").attr("perf_counter");
        const nb::object start = perf_counter();
        nb::object result = function(*args);
        const nb::object end = perf_counter();
        return nb::make_tuple(result, start, end);
    });
    m.def("tree_children", [](const std::vector<std::string>& leaves) {
        std::vector<lintara::ConstituencyTree> children;
        for (const std::string& leaf : leaves) {
            children.emplace_back(leaf, std::vector<lintara::ConstituencyTree>{});
        }
        return lintara::ConstituencyTree("ROOT", std::move(children)).children();
    });
}
