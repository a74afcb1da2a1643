// Constituency trees and coreference values as Python classes. Trees and
// chains are immutable: Python objects share the library's nodes and stored
// chains instead of copying them.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include "lintara/coref.hpp"
#include "lintara/document.hpp"
#include "lintara/tree.hpp"
#include "python/bindings.hpp"
#include "python/dictform.hpp"
#include "python/values.hpp"

namespace lintara::detail {
namespace {

using namespace nb::literals;

// A mention word position (integer_position): an int is a word number; a
// sequence must hold two ints, (word, empty index).
CorefWordPosition mention_word_position(nb::handle value) {
    // integer_position reports whether the value was a sequence and how many items it held; the
    // two messages are its errors for a wrong type and for an int outside the signed 32-bit range.
    const IntegerPosition position =
        integer_position(value, "a word position must be an int or a pair of ints",
                         "a word position must hold ints in the signed 32-bit range", 2);
    // A plain int has no empty index, so 5 becomes word 5 with std::nullopt.
    if (!position.sequence) return {position.items[0], std::nullopt};
    // A sequence must hold exactly two items: (5, 1) is word 5, empty index 1, while (5,) ends
    // here as std::invalid_argument, which reaches Python as ValueError.
    if (position.length != 2) {
        throw std::invalid_argument("a zero-anaphora word position must contain two integers");
    }
    return {position.items[0], position.items[1]};
}

void bind_coref_mention(nb::module_& m) {
    nb::class_<CorefMention>(m, "CorefMention")
        .def(
            constructor([](Claimed<CorefMention> self, std::int32_t sentence, nb::handle start_word,
                           nb::handle end_word) {
                // The end is read first, so its error wins when both are bad.
                const CorefWordPosition end = mention_word_position(end_word);
                const CorefWordPosition start = mention_word_position(start_word);
                // The mention is made only after both positions are read, so a bad position leaves
                // nothing constructed.
                self.make(sentence, start, end);
            }),
            "sentence"_a, "start_word"_a, "end_word"_a)
        .def_prop_ro("sentence", &CorefMention::sentence)
        .def_prop_ro("start_word",
                     [](const CorefMention& mention) {
                         return coref_word_position_to_python(mention.start_word());
                     })
        .def_prop_ro("end_word",
                     [](const CorefMention& mention) {
                         return coref_word_position_to_python(mention.end_word());
                     })
        .def("__repr__", [](const CorefMention& mention) {
            return "<CorefMention sentence=" + std::to_string(mention.sentence()) + ">";
        });
}

void bind_coref_chain(nb::module_& m) {
    nb::class_<CorefChain>(m, "CorefChain")
        .def(claimed_init<std::int32_t, std::vector<CorefMention>, std::string,
                      std::optional<std::int32_t>>(),
             "index"_a, "mentions"_a, "representative_text"_a,
             "representative_index"_a = nb::none())
        .def_prop_ro("index", &CorefChain::index)
        .def_prop_ro("mentions",
                     [](nb::pointer_and_handle<CorefChain> self) {
                         // Each element refers to the mention inside the chain
                         // and keeps the chain object alive (the chain never
                         // changes, whatever a look's handler does).
                         ResultBuild build;
                         result_list mentions;
                         for (const CorefMention& mention : self.p->mentions()) {
                             mentions.append(
                                 nb::cast(&mention, nb::rv_policy::reference_internal, self.h));
                             build.add(nb::detail::ResultLooks::kItemWork);
                         }
                         return std::move(mentions).finish();
                     })
        .def_prop_ro("representative_text", &CorefChain::representative_text)
        .def_prop_ro("representative_index", &CorefChain::representative_index)
        .def("__repr__", [](const CorefChain& chain) {
            // The representative text is inserted as it is, with no quoting or escaping.
            return "<CorefChain index=" + std::to_string(chain.index()) +
                   " representative=" + chain.representative_text() + ">";
        });
}

void bind_coref_attachment(nb::module_& m) {
    nb::class_<CorefAttachment>(m, "CorefAttachment")
        .def(
            constructor([](Claimed<CorefAttachment> self, const CorefChain& chain, bool is_start,
                           bool is_end, bool is_representative) {
                // make_shared copies the given chain, so two attachments built from one Python
                // CorefChain hold separate copies rather than sharing it.
                self.make(std::make_shared<const CorefChain>(chain), is_start, is_end,
                          is_representative);
            }),
            "chain"_a, "is_start"_a, "is_end"_a, "is_representative"_a)
        .def_prop_ro("chain", &CorefAttachment::chain)
        .def_prop_ro("is_start", &CorefAttachment::is_start)
        .def_prop_ro("is_end", &CorefAttachment::is_end)
        .def_prop_ro("is_representative", &CorefAttachment::is_representative)
        .def("to_json", &coref_attachment_to_dict)
        .def("__repr__", [](const CorefAttachment& attachment) {
            // The chain pointer is dereferenced for its index; the constructor above always passes
            // one made by make_shared.
            return "<CorefAttachment chain=" + std::to_string(attachment.chain()->index()) + ">";
        });
}

void bind_constituency_tree(nb::module_& m) {
    // One lambda serves both __str__ and __repr__, so both give the tree's to_string form.
    const auto text = [](const ConstituencyTree& tree) { return tree.to_string(); };
    nb::class_<ConstituencyTree>(m, "ConstituencyTree")
        .def(claimed_init<std::string, std::vector<ConstituencyTree>>(), "label"_a,
             "children"_a = nb::list())
        .def_prop_ro("label", &ConstituencyTree::label)
        .def_prop_ro("children", &ConstituencyTree::children)
        .def("is_leaf", &ConstituencyTree::is_leaf)
        .def("is_preterminal", &ConstituencyTree::is_preterminal)
        .def("leaf_labels", &ConstituencyTree::leaf_labels)
        .def("__len__",
             [](const ConstituencyTree& tree) { return tree.leaf_labels().size(); })
        .def("__str__", text)
        .def("__repr__", text)
        .def("__eq__", &ConstituencyTree::same_node);
}

}  // namespace

// Each class is registered before the classes whose constructors take it as an argument: mentions
// before chains, chains before attachments.
void register_values(nb::module_& m) {
    bind_coref_mention(m);
    bind_coref_chain(m);
    bind_coref_attachment(m);
    bind_constituency_tree(m);
}

void register_value_members() {
    // nb::type looks up the already bound type, so Sentence, Document and Word must be registered
    // before this runs; the properties are added to those existing classes.
    nb::borrow<nb::class_<Sentence>>(nb::type<Sentence>())
        .def_prop_rw("constituency", &Sentence::constituency,
                     [](Sentence& sentence, const std::optional<ConstituencyTree>& tree) {
                         // The tree argument is already converted when the body starts, so the
                         // writable check comes after any Python code that conversion ran; None
                         // arrives as an empty optional and is passed on as is.
                         ensure_document_writable(*sentence.storage());
                         sentence.set_constituency(tree);
                     });
    nb::borrow<nb::class_<Document>>(nb::type<Document>())
        .def_prop_rw(
            "coref",
            // Making the list may run Python code that lets the lock go (a
            // look for signals' handler, a collection's finalizers): the
            // document is held meanwhile, so that the chain list it reads is
            // not replaced.
            [](const Document& document) {
                const DocumentRead read(document.storage());
                ResultBuild build;
                result_list chains;
                for (const std::shared_ptr<const CorefChain>& chain : document.coref()) {
                    // The shared_ptr caster gives Python an object that shares ownership of the
                    // stored chain, so the chain outlives the document's list if Python keeps it.
                    chains.append(nb::cast(chain));
                    build.add(nb::detail::ResultLooks::kItemWork);
                }
                return std::move(chains).finish();
            },
            [](Document& document, const std::vector<CorefChain>& chains) {
                // The chains were converted by value before this check, so the check sees the
                // document as it is after any Python code run during that conversion.
                ensure_document_writable(*document.storage());
                const NoLooks quiet;
                // The quiet guard stays alive until set_coref returns.
                document.set_coref(chains);
            });
    nb::borrow<nb::class_<Word>>(nb::type<Word>())
        .def_prop_ro("coref_chains", &Word::coref_chains);
}

}  // namespace lintara::detail
