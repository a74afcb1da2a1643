/*
 * Builds the input records that Document is constructed from, and gives the document tests two
 * shared checks. word and empty_word make WordInput values; token, multiword_token and sentence
 * wrap them into TokenInput and SentenceInput records with ids, optional character offsets and
 * trailing spaces; plain_sentences numbers whole sentences from 1 without offsets. message_of runs
 * a callable and turns its outcome into one string, so a single equality checks both the exception
 * type and its text. dump renders a DocumentStorage as text, so two equal dumps show that no pool
 * string, column or count changed between them.
 */
#pragma once

// Small builders of input records and helpers shared by the document tests.

#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lintara/document.hpp"

namespace lintara::testing {

// Only the id and text are set; every other field keeps WordInput's default, which tests then
// override field by field.
inline WordInput word(std::int32_t id, std::string text) {
    WordInput w;
    w.id = id;
    w.text = std::move(text);
    return w;
}

// Same as word() plus the empty index; the builder itself checks nothing, so tests can pass a zero
// or negative index or an empty text to reach the storage's checks.
inline WordInput empty_word(std::int32_t id, std::int32_t empty_index, std::string text) {
    WordInput w = word(id, std::move(text));
    w.empty_index = empty_index;
    return w;
}

// A one-word token with id `id`.
inline TokenInput token(std::int32_t id, std::string text,
                        std::optional<std::int32_t> start = std::nullopt,
                        std::optional<std::int32_t> end = std::nullopt,
                        std::string spaces_after = "") {
    // The one word carries the token's id and text, so id_start and id_end are equal.
    TokenInput t;
    t.id_start = t.id_end = id;
    // The text is copied here before it is moved into the word below; swapping the two lines would
    // leave the token with a moved-from string.
    t.text = text;
    t.start_char = start;
    t.end_char = end;
    t.spaces_after = std::move(spaces_after);
    t.words.push_back(word(id, std::move(text)));
    return t;
}

// A multi-word token: one word per text, ids from `first` on.
inline TokenInput multiword_token(std::int32_t first, std::string text,
                                  const std::vector<std::string>& words,
                                  std::optional<std::int32_t> start = std::nullopt,
                                  std::optional<std::int32_t> end = std::nullopt) {
    TokenInput t;
    t.id_start = first;
    // The last id follows from the word count: first 2 with two words gives ids 2..3; an empty
    // list would give id_end = first - 1.
    t.id_end = first + static_cast<std::int32_t>(words.size()) - 1;
    t.text = std::move(text);
    t.start_char = start;
    t.end_char = end;
    // Each word text is copied from `words`, and the ids run from `first` in list order.
    for (std::size_t i = 0; i < words.size(); ++i) {
        t.words.push_back(word(first + static_cast<std::int32_t>(i), words[i]));
    }
    return t;
}

inline SentenceInput sentence(std::vector<TokenInput> tokens) {
    SentenceInput s;
    s.tokens = std::move(tokens);
    return s;
}

// One sentence per list of words, the words separated by single spaces, no
// offsets.
inline std::vector<SentenceInput> plain_sentences(
    const std::vector<std::vector<std::string>>& sentences) {
    std::vector<SentenceInput> records;
    for (const auto& words : sentences) {
        SentenceInput s;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // Ids start at 1, and every token, the last included, gets one trailing space.
            s.tokens.push_back(token(static_cast<std::int32_t>(i + 1), words[i], std::nullopt,
                                     std::nullopt, " "));
        }
        records.push_back(std::move(s));
    }
    return records;
}

// The message of the exception `f` throws, which must be exactly of type E.
template <class E, class F>
std::string message_of(F&& f) {
    // Only std::exception and its subclasses are caught; anything else leaves this function and
    // reaches the test.
    try {
        f();
    } catch (const std::exception& e) {
        // typeid of a reference to a polymorphic type gives the dynamic type, so a subclass of E
        // also counts as the wrong type.
        if (typeid(e) != typeid(E)) return std::string("wrong exception type: ") + e.what();
        return e.what();
    }
    // Reached only when f returns normally, so a test expecting a message fails with this text
    // instead.
    return "no exception";
}

// Every member of a storage in a comparable text form: the pool's strings,
// every column, the chains and trees by object identity (a word's coreference
// links by chain position).
inline std::string dump(const DocumentStorage& d) {
    std::ostringstream out;
    // Picks one of three forms per value at compile time: containers print as a bracketed list,
    // values with get() print through it, and anything else goes through unary plus.
    auto column = [&out](const char* name, const auto& values) {
        out << name << ':';
        for (const auto& v : values) {
            if constexpr (requires { v.size(); }) {
                out << '[';
                for (const auto& x : v) {
                    // Elements with chain() are coreference links: the chain position followed by
                    // the start, end and representative flags as 0 or 1.
                    if constexpr (requires { x.chain(); }) {
                        out << x.chain() << x.is_start() << x.is_end()
                            << x.is_representative() << ',';
                    } else {
                        out << x << ',';
                    }
                }
                out << ']';
            } else if constexpr (requires { v.get(); }) {
                out << v.get() << ',';
            } else {
                // Unary plus promotes char-sized integers to int, so such columns print as numbers
                // rather than raw characters.
                out << +v << ',';
            }
        }
        out << '\n';
    };
    out << "text:" << d.text.bytes() << '\n';
    // Every pool string is written in id order with the 0x1F byte after each, so a string added to
    // the pool shows up even if no column refers to it.
    for (std::size_t i = 0; i < d.pool.size(); ++i) out << d.pool.get(static_cast<StringId>(i)) << '\x1f';
    out << "\nlang:" << d.lang << '\n';
    column("sentence_token_offsets", d.sentence_token_offsets);
    column("sentence_word_offsets", d.sentence_word_offsets);
    column("sentence_empty_words", d.sentence_empty_words);
    column("entity_spans.sentence_offsets", d.entity_spans.sentence_offsets);
    column("sentence_text", d.sentence_text);
    column("sentence_sent_id", d.sentence_sent_id);
    column("sentence_speaker", d.sentence_speaker);
    column("sentence_doc_id", d.sentence_doc_id);
    column("sentence_sentiment", d.sentence_sentiment);
    column("sentence_comments", d.sentence_comments);
    column("sentence_constituency", d.sentence_constituency);
    column("token_sentence", d.token_sentence);
    column("token_id_start", d.token_id_start);
    column("token_id_end", d.token_id_end);
    column("token_word_begin", d.token_word_begin);
    column("token_word_end", d.token_word_end);
    column("token_text", d.token_text);
    column("token_misc", d.token_misc);
    column("token_ner", d.token_ner);
    column("token_multi_ner", d.token_multi_ner);
    column("token_start_char", d.token_start_char);
    column("token_end_char", d.token_end_char);
    column("token_manual_expansion", d.token_manual_expansion);
    column("token_spaces_before", d.token_spaces_before);
    column("token_spaces_after", d.token_spaces_after);
    column("word_sentence", d.word_sentence);
    column("word_token", d.word_token);
    column("word_id", d.word_id);
    column("word_empty_index", d.word_empty_index);
    column("word_text", d.word_text);
    column("word_lemma", d.word_lemma);
    column("word_upos", d.word_upos);
    column("word_xpos", d.word_xpos);
    column("word_feats", d.word_feats);
    column("word_head", d.word_head);
    column("word_deprel", d.word_deprel);
    column("word_deps", d.word_deps);
    column("word_misc", d.word_misc);
    column("word_start_char", d.word_start_char);
    column("word_end_char", d.word_end_char);
    column("word_manual_expansion", d.word_manual_expansion);
    column("word_morphemes", d.word_morphemes);
    column("word_coref", d.word_coref);
    column("entity_spans.sentence", d.entity_spans.sentence);
    column("entity_spans.token_begin", d.entity_spans.token_begin);
    column("entity_spans.token_end", d.entity_spans.token_end);
    column("entity_spans.word_begin", d.entity_spans.word_begin);
    column("entity_spans.word_end", d.entity_spans.word_end);
    column("entity_spans.text", d.entity_spans.text);
    column("entity_spans.type", d.entity_spans.type);
    column("entity_spans.start_char", d.entity_spans.start_char);
    column("entity_spans.end_char", d.entity_spans.end_char);
    column("coref_chains", d.coref_chains);
    // The counts are printed too, so a call that changes only num_words or input_word_rows still
    // alters the dump.
    out << "num_words:" << d.num_words << "\ninput_word_rows:" << d.input_word_rows << '\n';
    return out.str();
}

}  // namespace lintara::testing
