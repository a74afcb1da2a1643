// Document, Sentence, Token, Word and Span as Python classes. Every member
// forwards to one handle operation; handles are copied into new Python
// objects on every read, so nothing is cached on the Python side.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "lintara/document.hpp"
#include "lintara/sequence.hpp"
#include "python/bindings.hpp"
#include "python/dictform.hpp"

namespace lintara::detail {

nb::tuple token_id_to_python(std::pair<std::int32_t, std::int32_t> id_range) {
    if (id_range.first == id_range.second) {
        return new_tuple(id_range.first);
    }
    return new_tuple(id_range.first, id_range.second);
}

nb::object word_id_to_python(std::int32_t id, std::optional<std::int32_t> empty_index) {
    if (empty_index) {
        return new_tuple(id, *empty_index);
    }
    return nb::int_(id);
}

nb::dict span_to_dict(const Span& span) {
    // Everything is read before the first Python object is made.
    std::string text = span.text();
    std::string type = span.type();
    const std::optional<std::uint32_t> start = span.start_char();
    const std::optional<std::uint32_t> end = span.end_char();
    result_dict entry;
    entry.set("text", std::move(text));
    entry.set("type", std::move(type));
    entry.set("start_char", start);
    entry.set("end_char", end);
    return std::move(entry).finish();
}

namespace {

// A setter as a Python property's: a write, refused while a read or a call
// holds the document.
template <class Handle, class Value>
auto writer(void (Handle::*set)(Value)) {
    return [set](Handle& handle, std::remove_cvref_t<Value> value) {
        ensure_document_writable(*handle.storage());
        (handle.*set)(std::move(value));
    };
}

// Handles compare by identity, so they hash by it: the storage object, the
// kind of handle and its row (and for words the sentence, which tells ROOT
// words apart).
enum class HandleKind : std::uint64_t { document, sentence, token, word, span };

Py_hash_t handle_hash(const std::shared_ptr<DocumentStorage>& storage, HandleKind kind,
                      std::uint64_t row = 0, std::uint64_t sentence = 0) {
    std::uint64_t hash = reinterpret_cast<std::uintptr_t>(storage.get());
    for (const std::uint64_t part : {static_cast<std::uint64_t>(kind), row, sentence}) {
        // The 64-bit mix of boost::hash_combine.
        hash ^= part + 0x9e3779b97f4a7c15ULL + (hash << 12) + (hash >> 4);
    }
    return static_cast<Py_hash_t>(hash);
}

Py_hash_t word_hash(const Word& word) {
    return handle_hash(word.storage(), HandleKind::word, word.index(),
                       word.is_root() ? word.sent().index() : 0);
}

// (head, relation, dependent) for every regular word with a head and a
// relation, looking for signals as the list grows. Making the tuples may run
// Python code that lets the lock go (a look's handler, a collection's
// finalizers), so the document is held meanwhile (DocumentRead): no run or
// write changes it under the read. (Copying the rows out first instead costs
// a third more.)
nb::list sentence_dependencies(const Sentence& sentence) {
    const DocumentRead read(sentence.storage());
    ResultBuild build;
    result_list dependencies;
    const WordSequence words = sentence.words();
    for (std::uint64_t i = 0; i < words.size(); ++i) {
        Word word = words.at(static_cast<std::int64_t>(i));
        const std::optional<std::int32_t> head = word.head();
        if (!head) {
            continue;
        }
        std::optional<std::string> relation = word.deprel();
        if (!relation) {
            continue;
        }
        // Head 0 is the sentence's synthetic ROOT word; head k the k-th
        // regular word. A head outside 0..n names no word (it never counts
        // from the end as a view position would).
        if (*head < 0 || static_cast<std::uint64_t>(*head) > words.size()) {
            throw std::out_of_range("index is outside the sequence");
        }
        Word head_word = *head == 0
                             ? Word(sentence.storage(), kNoIndex, sentence.index())
                             : words.at(static_cast<std::int64_t>(*head) - 1);
        dependencies.append(new_tuple(std::move(head_word), std::move(*relation), std::move(word)));
        build.add(4 * nb::detail::ResultLooks::kItemWork);
    }
    return std::move(dependencies).finish();
}

std::vector<Word> sentence_roots(const Sentence& sentence) {
    std::vector<Word> roots;
    const WordSequence words = sentence.words();
    for (std::uint64_t i = 0; i < words.size(); ++i) {
        Word word = words.at(static_cast<std::int64_t>(i));
        if (word.head() == 0) {
            roots.push_back(std::move(word));
        }
    }
    return roots;
}

void bind_document_class(nb::module_& m) {
    const auto ents = [](const Document& doc) { return doc.ents(); };
    nb::class_<Document>(m, "Document")
        .def(claimed_init<std::string>(), nb::arg("text") = "")
        // from_dict: registered here with the dictionary import.
        .def_prop_ro("text", [](const Document& doc) { return doc.text(); })
        .def_prop_ro("codepoint_count", &Document::codepoint_count)
        .def(
            "byte_offset",
            [](const Document& doc, std::size_t codepoint_index) {
                // After the index's conversion, which may run its __index__.
                ensure_document_usable(*doc.storage());
                return doc.byte_offset(codepoint_index);
            },
            nb::arg("codepoint_index"))
        .def_prop_rw("lang", &Document::lang, writer(&Document::set_lang))
        .def_prop_ro("sentences", &Document::sentences)
        .def_prop_ro("ents", ents)
        .def_prop_ro("entities", ents)
        .def_prop_ro("num_tokens", &Document::num_tokens)
        .def_prop_ro("num_words", &Document::num_words)
        // coref: registered here with the coreference value bindings.
        .def("iter_words", &Document::words)
        .def("iter_tokens", &Document::tokens)
        .def("rebuild_entities",
             [](Document& doc) {
                 ensure_document_writable(*doc.storage());
                 const NoLooks quiet;
                 doc.rebuild_entities();
             })
        // to_dict: registered here with the dictionary export.
        .def("to_conll", &document_conll)
        // __format__, __repr__: registered here with the text forms.
        .def("__eq__", &Document::same_storage)
        .def("__hash__",
             [](const Document& doc) { return handle_hash(doc.storage(), HandleKind::document); });
}

void bind_sentence_class(nb::module_& m) {
    const auto index = [](const Sentence& sentence) { return sentence.index(); };
    const auto ents = [](const Sentence& sentence) { return sentence.ents(); };
    nb::class_<Sentence>(m, "Sentence")
        .def_prop_ro("index", index)
        .def_prop_ro("id", index)
        .def_prop_ro("sent_id", &Sentence::sent_id)
        .def_prop_ro("speaker", &Sentence::speaker)
        .def_prop_ro("doc_id", &Sentence::doc_id)
        .def_prop_ro("text", &Sentence::text)
        .def_prop_ro("doc", &Sentence::doc)
        .def_prop_ro("tokens", &Sentence::tokens)
        .def_prop_ro("words", &Sentence::words)
        .def_prop_ro("empty_words", &Sentence::empty_words)
        .def_prop_ro("all_words", &Sentence::all_words)
        .def_prop_ro("ents", ents)
        .def_prop_ro("entities", ents)
        .def_prop_rw("sentiment", &Sentence::sentiment, writer(&Sentence::set_sentiment))
        // constituency: registered here with the tree value bindings.
        .def_prop_ro("comments", &Sentence::comments)
        .def_prop_ro("dependencies", &sentence_dependencies)
        .def("get_roots", &sentence_roots)
        // to_dict: registered here with the dictionary export.
        .def("to_conll", &sentence_conll)
        // __format__, __repr__: registered here with the text forms.
        .def("__eq__", &Sentence::same_view)
        .def("__hash__", [](const Sentence& sentence) {
                 return handle_hash(sentence.storage(), HandleKind::sentence, sentence.index());
             });
}

void bind_token_class(nb::module_& m) {
    nb::class_<Token>(m, "Token")
        .def_prop_ro("id", [](const Token& token) { return token_id_to_python(token.id_range()); })
        .def_prop_rw("text", &Token::text, writer(&Token::set_text))
        .def_prop_rw("misc", &Token::misc, writer(&Token::set_misc))
        .def_prop_rw("ner", &Token::ner, writer(&Token::set_ner))
        .def_prop_rw("multi_ner", &Token::multi_ner, writer(&Token::set_multi_ner))
        .def_prop_ro("start_char", &Token::start_char)
        .def_prop_ro("end_char", &Token::end_char)
        .def_prop_rw("manual_expansion", &Token::manual_expansion,
                     writer(&Token::set_manual_expansion))
        .def_prop_rw("spaces_before", &Token::spaces_before, writer(&Token::set_spaces_before))
        .def_prop_rw("spaces_after", &Token::spaces_after, writer(&Token::set_spaces_after))
        .def_prop_ro("words", &Token::words)
        .def_prop_ro("sent", &Token::sent)
        .def("is_mwt", &Token::is_mwt)
        // to_dict: registered here with the dictionary export.
        // __repr__: registered here with the text forms.
        .def("__eq__", &Token::same_view)
        .def("__hash__", [](const Token& token) {
                 return handle_hash(token.storage(), HandleKind::token, token.index());
             });
}

void bind_word_class(nb::module_& m) {
    nb::class_<Word>(m, "Word")
        .def_prop_ro("id",
                     [](const Word& word) { return word_id_to_python(word.id(), word.empty_index()); })
        .def_prop_rw("text", &Word::text, writer(&Word::set_text))
        .def_prop_rw("lemma", &Word::lemma, writer(&Word::set_lemma))
        .def_prop_rw("upos", &Word::upos, writer(&Word::set_upos))
        .def_prop_rw("pos", &Word::upos, writer(&Word::set_upos))
        .def_prop_rw("xpos", &Word::xpos, writer(&Word::set_xpos))
        .def_prop_rw("feats", &Word::feats, writer(&Word::set_feats))
        .def_prop_rw("head", &Word::head, writer(&Word::set_head))
        .def_prop_rw("deprel", &Word::deprel, writer(&Word::set_deprel))
        .def_prop_rw("deps", &Word::deps, writer(&Word::set_deps))
        .def_prop_rw("misc", &Word::misc, writer(&Word::set_misc))
        .def_prop_ro("start_char", &Word::start_char)
        .def_prop_ro("end_char", &Word::end_char)
        .def_prop_ro("manual_expansion", &Word::manual_expansion)
        .def_prop_rw("morphemes", &Word::morphemes, writer(&Word::set_morphemes))
        // coref_chains: registered here with the coreference value bindings.
        .def_prop_ro("parent", &Word::parent)
        .def_prop_ro("sent", &Word::sent)
        // to_dict: registered here with the dictionary export.
        // __repr__: registered here with the text forms.
        .def("__eq__", &Word::same_view)
        .def("__hash__", &word_hash);
}

void bind_span_class(nb::module_& m) {
    nb::class_<Span>(m, "Span")
        .def_prop_ro("text", &Span::text)
        .def_prop_ro("type", &Span::type)
        .def_prop_ro("start_char", &Span::start_char)
        .def_prop_ro("end_char", &Span::end_char)
        .def_prop_ro("tokens", &Span::tokens)
        .def_prop_ro("words", &Span::words)
        .def_prop_ro("sent", &Span::sent)
        .def_prop_ro("doc", &Span::doc)
        .def("to_dict", &span_to_dict)
        .def("pretty_print",
             [](const Span& span) {
                 return "<Span text=" + span.text() + ";type=" + span.type() + ">";
             })
        .def("__repr__", [](const Span& span) { return repr_of(span_to_dict(span)); })
        .def("__eq__", &Span::same_view)
        .def("__hash__", [](const Span& span) {
                 return handle_hash(span.storage(), HandleKind::span, span.index());
             });
}

}  // namespace

void bind_document(nb::module_& m) {
    bind_document_class(m);
    bind_sentence_class(m);
    bind_token_class(m);
    bind_word_class(m);
    bind_span_class(m);
}

}  // namespace lintara::detail
