// The dictionary form of documents (Document.from_dict, to_dict) and their
// text forms (JSON, Python representations, CoNLL-U formatting).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "lintara/coref.hpp"
#include "lintara/document.hpp"

namespace lintara::detail {

namespace nb = nanobind;

// Adds from_dict, to_dict, __repr__ and __format__ to the already registered
// Document, Sentence, Token and Word classes.
void register_dictform(nb::module_& m);

// {"index", "representative_text"} and the flags that are set, each True.
nb::dict coref_attachment_to_dict(const CorefAttachment& attachment);

// A mention word position: the int word, or (word, empty index).
nb::object coref_word_position_to_python(const CorefWordPosition& position);

// The CoNLL-U text of a document or a sentence, looking for signals as it is
// written (LockedLooks), with the document held against writes meanwhile.
std::string document_conll(const Document& document);
std::string sentence_conll(const Sentence& sentence);

}  // namespace lintara::detail
