// What a run stopped at an interruption point leaves in the documents it was
// given: every document either unchanged or exactly as the whole run leaves
// it, for every processor (process() and process_bulk()) and a pipeline of
// all of them, over the example model directory
// (tests/fixtures/example_models.py).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lintara/interrupt.hpp"
#include "lintara/pipeline.hpp"
#include "lintara/sequence.hpp"
#include "tests/cpp/example_pipeline.hpp"

namespace {

using lintara::Document;
using lintara::Pipeline;
using lintara::Processor;

using lintara::testing::everything;
using lintara::testing::processor;

// How the values of a column read.
enum class Kind { kNumbers, kText, kTexts, kRows };

// Calls visit(name, column, kind) for every column of the storage; string
// columns hold pool ids (kText, or kTexts for lists of them), and the trees,
// coreference links and chains are told by their type.
template <class Visit>
void for_each_column(const lintara::DocumentStorage& d, Visit&& visit) {
    visit("sentence_token_offsets", d.sentence_token_offsets, Kind::kNumbers);
    visit("sentence_word_offsets", d.sentence_word_offsets, Kind::kNumbers);
    visit("sentence_empty_words", d.sentence_empty_words, Kind::kRows);
    visit("entity_spans.sentence_offsets", d.entity_spans.sentence_offsets, Kind::kNumbers);
    visit("sentence_text", d.sentence_text, Kind::kText);
    visit("sentence_sent_id", d.sentence_sent_id, Kind::kText);
    visit("sentence_speaker", d.sentence_speaker, Kind::kText);
    visit("sentence_doc_id", d.sentence_doc_id, Kind::kText);
    visit("sentence_sentiment", d.sentence_sentiment, Kind::kNumbers);
    visit("sentence_comments", d.sentence_comments, Kind::kTexts);
    visit("sentence_constituency", d.sentence_constituency, Kind::kNumbers);
    visit("token_sentence", d.token_sentence, Kind::kNumbers);
    visit("token_id_start", d.token_id_start, Kind::kNumbers);
    visit("token_id_end", d.token_id_end, Kind::kNumbers);
    visit("token_word_begin", d.token_word_begin, Kind::kNumbers);
    visit("token_word_end", d.token_word_end, Kind::kNumbers);
    visit("token_text", d.token_text, Kind::kText);
    visit("token_misc", d.token_misc, Kind::kText);
    visit("token_ner", d.token_ner, Kind::kText);
    visit("token_multi_ner", d.token_multi_ner, Kind::kTexts);
    visit("token_start_char", d.token_start_char, Kind::kNumbers);
    visit("token_end_char", d.token_end_char, Kind::kNumbers);
    visit("token_manual_expansion", d.token_manual_expansion, Kind::kNumbers);
    visit("token_spaces_before", d.token_spaces_before, Kind::kText);
    visit("token_spaces_after", d.token_spaces_after, Kind::kText);
    visit("word_sentence", d.word_sentence, Kind::kNumbers);
    visit("word_token", d.word_token, Kind::kNumbers);
    visit("word_id", d.word_id, Kind::kNumbers);
    visit("word_empty_index", d.word_empty_index, Kind::kNumbers);
    visit("word_text", d.word_text, Kind::kText);
    visit("word_lemma", d.word_lemma, Kind::kText);
    visit("word_upos", d.word_upos, Kind::kText);
    visit("word_xpos", d.word_xpos, Kind::kText);
    visit("word_feats", d.word_feats, Kind::kText);
    visit("word_head", d.word_head, Kind::kNumbers);
    visit("word_deprel", d.word_deprel, Kind::kText);
    visit("word_deps", d.word_deps, Kind::kText);
    visit("word_misc", d.word_misc, Kind::kText);
    visit("word_start_char", d.word_start_char, Kind::kNumbers);
    visit("word_end_char", d.word_end_char, Kind::kNumbers);
    visit("word_manual_expansion", d.word_manual_expansion, Kind::kNumbers);
    visit("word_morphemes", d.word_morphemes, Kind::kTexts);
    visit("word_coref", d.word_coref, Kind::kNumbers);
    visit("entity_spans.sentence", d.entity_spans.sentence, Kind::kNumbers);
    visit("entity_spans.token_begin", d.entity_spans.token_begin, Kind::kNumbers);
    visit("entity_spans.token_end", d.entity_spans.token_end, Kind::kNumbers);
    visit("entity_spans.word_begin", d.entity_spans.word_begin, Kind::kNumbers);
    visit("entity_spans.word_end", d.entity_spans.word_end, Kind::kNumbers);
    visit("entity_spans.text", d.entity_spans.text, Kind::kText);
    visit("entity_spans.type", d.entity_spans.type, Kind::kText);
    visit("entity_spans.start_char", d.entity_spans.start_char, Kind::kNumbers);
    visit("entity_spans.end_char", d.entity_spans.end_char, Kind::kNumbers);
    visit("coref_chains", d.coref_chains, Kind::kNumbers);
}

template <class T, class U>
constexpr bool kIs = std::is_same_v<std::remove_cvref_t<T>, U>;

// Everything a document holds, by value: strings through the pool, trees in
// bracketed form, chains by their content. Documents built and annotated
// alike give the same text, whatever their pools' order and their objects'
// addresses.
std::string contents(const Document& document) {
    const lintara::DocumentStorage& d = *document.storage();
    std::ostringstream out;
    const auto string = [&](lintara::StringId id) { return d.pool.optional(id).value_or("\x1b"); };
    const auto show = [&](const auto& value, Kind kind) {
        if constexpr (kIs<decltype(value), lintara::TreeNode::Ptr>) {
            out << (value ? lintara::ConstituencyTree(value).to_string() : "\x1b");
        } else if constexpr (kIs<decltype(value), std::vector<lintara::CorefLink>>) {
            for (const lintara::CorefLink& link : value) {
                out << link.chain() << link.is_start() << link.is_end() << link.is_representative() << ',';
            }
        } else if constexpr (kIs<decltype(value), std::shared_ptr<const lintara::CorefChain>>) {
            out << value->index() << ' ' << value->representative_text() << ' '
                << value->representative_index().value_or(-1) << ':';
            for (const lintara::CorefMention& mention : value->mentions()) {
                for (const lintara::CorefWordPosition& at : {mention.start_word(), mention.end_word()}) {
                    out << mention.sentence() << '/' << at.word << '.' << at.empty_index.value_or(-1) << ',';
                }
            }
        } else if constexpr (kIs<decltype(value), std::vector<std::uint32_t>>) {
            for (const std::uint32_t item : value) {
                if (kind == Kind::kTexts) {
                    out << string(item) << '\x1e';
                } else {
                    out << item << ',';
                }
            }
        } else if (kind == Kind::kText) {
            out << string(static_cast<lintara::StringId>(value));
        } else {
            out << +value;
        }
    };
    out << "text:" << d.text.bytes() << "\nlang:" << string(d.lang) << '\n';
    for_each_column(d, [&](const char* name, const auto& column, Kind kind) {
        out << name << ':';
        for (const auto& value : column) {
            show(value, kind);
            out << '\x1f';
        }
        out << '\n';
    });
    out << "num_words:" << d.num_words << "\ninput_word_rows:" << d.input_word_rows << '\n';
    return out.str();
}

// A hash of a document's raw values (pool ids, object addresses) and of its
// pool's size: whatever is written into the document changes it.
std::uint64_t fingerprint(const Document& document) {
    const lintara::DocumentStorage& d = *document.storage();
    std::uint64_t hash = 14695981039346656037u;
    const auto mix = [&](std::uint64_t value) { hash = (hash ^ value) * 1099511628211u; };
    const auto mix_value = [&](const auto& value) {
        if constexpr (kIs<decltype(value), std::vector<lintara::CorefLink>>) {
            mix(value.size());
            for (const lintara::CorefLink& link : value) {
                mix(std::uint64_t{link.chain()} << 3 | std::uint64_t{link.is_start()} |
                    std::uint64_t{link.is_end()} << 1 | std::uint64_t{link.is_representative()} << 2);
            }
        } else if constexpr (kIs<decltype(value), std::vector<std::uint32_t>>) {
            mix(value.size());
            for (const std::uint32_t item : value) mix(item);
        } else {  // a tree or a chain: its object
            mix(reinterpret_cast<std::uintptr_t>(value.get()));
        }
    };
    mix(d.text.bytes().size());
    mix(d.lang);
    mix(d.pool.size());
    for_each_column(d, [&](const char*, const auto& column, Kind) {
        mix(column.size());
        using Value = typename std::remove_cvref_t<decltype(column)>::value_type;
        if constexpr (std::is_integral_v<Value>) {
            mix(std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(column.data()),
                                                                column.size() * sizeof(Value))));
        } else {
            for (const auto& value : column) mix_value(value);
        }
    });
    mix(d.num_words);
    mix(d.input_word_rows);
    return hash;
}

std::vector<std::string> contents(const std::vector<Document>& documents) {
    std::vector<std::string> result;
    for (const Document& document : documents) result.push_back(contents(document));
    return result;
}

// New documents rebuilt from the records, language and all, of `documents`
// (which hold no trees, chains or empty words of coreference).
std::vector<Document> copies(const std::vector<Document>& documents) {
    std::vector<Document> result;
    for (const Document& document : documents) {
        Document& copy =
            result.emplace_back(document.text(), lintara::detail::sentence_inputs_from_document(document));
        copy.set_lang(document.lang());
    }
    return result;
}

// Pairs of sentences numbered from `first`.
std::string text(int pairs, int first) {
    std::string result;
    for (int k = first; k < first + pairs; ++k) {
        const std::string n = std::to_string(k);
        result += "Ada" + n + " Lovelace wrote the first program" + n + ". She worked with Charles" + n +
                  " Babbage in London" + n + ". ";
    }
    return result;
}

// What a processor needs before it, done on documents of the texts.
enum class Input { kText, kTokens, kMarkedTokens, kTags };

std::vector<Document> prepared(Input input, const std::vector<std::string>& texts) {
    std::vector<Document> documents;
    for (const std::string& t : texts) documents.emplace_back(t);
    if (input == Input::kText) return documents;
    documents = processor("tokenize").process_bulk(std::move(documents));
    if (input == Input::kMarkedTokens) {
        // Every third token marked for the expander, every other one of them
        // a word its dictionary splits.
        for (const Document& document : documents) {
            const lintara::TokenSequence tokens = document.tokens();
            for (std::uint64_t i = 0; i < tokens.size(); i += 3) {
                lintara::Token token = tokens.at(static_cast<std::int64_t>(i));
                token.set_misc("MWT=Yes");
                if (i % 2 == 0) token.set_text(i % 4 == 0 ? "can't" : "won't");
            }
        }
    }
    if (input == Input::kTags) {
        documents = processor("lemma").process_bulk(processor("pos").process_bulk(std::move(documents)));
    }
    return copies(documents);
}

// Which documents a stopped bulk run may have finished: none (a run that
// writes after its last batch), or the first ones (a run that finishes
// documents one after another, or a pipeline of runs).
enum class Finished { kNone, kFirst };

struct Row {
    std::string name;
    Input input;
    std::function<Document(Document)> one;
    std::function<std::vector<Document>(std::vector<Document>)> many;
    Finished bulk;
    // False when a whole run leaves the documents given as they were.
    bool writes = true;
    // How many of the short documents it is stopped in.
    std::size_t short_documents = 3;
};

Row row(const std::string& name, Input input, Finished bulk, bool writes = true) {
    const Processor& p = processor(name);
    return {name, input, [&p](Document d) { return p.process(std::move(d)); },
            [&p](std::vector<Document> d) { return p.process_bulk(std::move(d)); }, bulk, writes};
}

std::vector<Row> rows() {
    const Pipeline& pipeline = everything();
    return {
        row("langid", Input::kText, Finished::kNone),
        row("tokenize", Input::kText, Finished::kNone, /*writes=*/false),
        row("mwt", Input::kMarkedTokens, Finished::kFirst),
        row("pos", Input::kTokens, Finished::kNone),
        row("lemma", Input::kTokens, Finished::kNone),
        row("depparse", Input::kTags, Finished::kNone),
        row("ner", Input::kTokens, Finished::kFirst),
        row("sentiment", Input::kTokens, Finished::kNone),
        row("constituency", Input::kTags, Finished::kFirst),
        row("coref", Input::kTokens, Finished::kFirst),
        row("morphseg", Input::kTokens, Finished::kNone),
        // Only the language identifier writes into the documents given: the
        // tokenizer's documents, which the rest annotate, are new ones.
        // Its runs take the longest: two documents are enough.
        {.name = "pipeline",
         .input = Input::kText,
         .one = [&pipeline](Document d) { return pipeline.process(std::move(d)); },
         .many = [&pipeline](std::vector<Document> d) { return pipeline.process_bulk(std::move(d)); },
         .bulk = Finished::kFirst,
         .short_documents = 2},
    };
}

enum class Mode { kOneByOne, kBulk };

// Runs the row over the documents: process() on each in turn, or
// process_bulk() on all.
void run(const Row& row, Mode mode, const std::vector<Document>& documents) {
    if (mode == Mode::kBulk) {
        row.many(documents);
        return;
    }
    for (const Document& document : documents) row.one(document);
}

// The contents of copies of the inputs before and after a whole run, and
// the interruption points it passed. Unless the row leaves them alone, the
// run must change every document: a stop could not show otherwise what it
// left unwritten.
struct WholeRun {
    std::vector<std::string> before;
    std::vector<std::string> after;
    int points = 0;
};

WholeRun whole_run(const Row& row, Mode mode, const std::vector<Document>& inputs) {
    WholeRun whole;
    const std::vector<Document> documents = copies(inputs);
    whole.before = contents(documents);
    {
        const lintara::InterruptionCheck counting([&] { ++whole.points; });
        run(row, mode, documents);
    }
    whole.after = contents(documents);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        EXPECT_EQ(whole.after[i] != whole.before[i], row.writes) << "document " << i;
    }
    EXPECT_GT(whole.points, 0);
    return whole;
}

struct Stopped {};

// A few short documents.
const std::vector<std::string> kShort = {text(1, 0), text(1, 10), text(1, 30)};

TEST(StoppedRuns, LeaveEachDocumentUnchangedOrWhole) {
    for (const Row& r : rows()) {
        const std::vector<Document> inputs =
            prepared(r.input, {kShort.begin(), kShort.begin() + static_cast<std::ptrdiff_t>(r.short_documents)});
        for (const Mode mode : {Mode::kOneByOne, Mode::kBulk}) {
            SCOPED_TRACE(r.name + (mode == Mode::kBulk ? " process_bulk" : " process"));
            const WholeRun whole = whole_run(r, mode, inputs);
            const std::vector<std::string>& before = whole.before;
            const std::vector<std::string>& after = whole.after;
            for (int stop = 1; stop <= whole.points; ++stop) {
                SCOPED_TRACE("stopped at point " + std::to_string(stop) + " of " + std::to_string(whole.points));
                const std::vector<Document> documents = copies(inputs);
                int seen = 0;
                {
                    const lintara::InterruptionCheck stopping([&] {
                        if (++seen == stop) throw Stopped{};
                    });
                    EXPECT_THROW(run(r, mode, documents), Stopped);
                }
                std::vector<bool> finished;
                for (std::size_t i = 0; i < documents.size(); ++i) {
                    const std::string now = contents(documents[i]);
                    EXPECT_TRUE(now == before[i] || now == after[i]) << "document " << i << " is half-written";
                    finished.push_back(now == after[i] && after[i] != before[i]);
                }
                // One call after another finishes documents in order; one
                // bulk run finishes them in order or writes at its end.
                const bool none = mode == Mode::kBulk && r.bulk == Finished::kNone;
                for (std::size_t i = 0; i < finished.size(); ++i) {
                    if (none) {
                        EXPECT_FALSE(finished[i]) << "document " << i << " was written";
                    }
                    if (i > 0) {
                        EXPECT_LE(finished[i], finished[i - 1]) << "document " << i << " out of order";
                    }
                }
            }
        }
    }
}

// Long enough that the loops paced by words reach their points (one looks
// every 4,096 words; the first document has 4,200): a run looks at every
// point whether a stop there would leave a document half-written.
const std::vector<std::string> kLong = {text(280, 100), text(1, 0)};

TEST(StoppedRuns, NoPointOfALongRunFindsADocumentHalfWritten) {
    for (const Row& r : rows()) {
        const std::vector<Document> inputs = prepared(r.input, kLong);
        for (const Mode mode : {Mode::kOneByOne, Mode::kBulk}) {
            SCOPED_TRACE(r.name + (mode == Mode::kBulk ? " process_bulk" : " process"));
            const WholeRun whole = whole_run(r, mode, inputs);
            const std::vector<std::string>& before = whole.before;
            const std::vector<std::string>& after = whole.after;

            // A document is read in full only at the points where its
            // fingerprint has changed since the last one.
            const std::vector<Document> documents = copies(inputs);
            std::vector<std::uint64_t> seen;
            for (const Document& document : documents) seen.push_back(fingerprint(document));
            int points = 0;
            std::vector<std::pair<int, std::size_t>> half_written;  // (point, document)
            {
                const lintara::InterruptionCheck watching([&] {
                    ++points;
                    for (std::size_t i = 0; i < documents.size(); ++i) {
                        const std::uint64_t now = fingerprint(documents[i]);
                        if (now == seen[i]) continue;
                        seen[i] = now;
                        const std::string state = contents(documents[i]);
                        if (state != before[i] && state != after[i]) half_written.emplace_back(points, i);
                    }
                });
                run(r, mode, documents);
            }
            EXPECT_EQ(contents(documents), after);
            EXPECT_TRUE(half_written.empty()) << "document " << half_written.front().second
                                              << " half-written at point " << half_written.front().first
                                              << " of " << points;
        }
    }
}

}  // namespace
