/*
 * Builds and tears down DocumentStorage, which keeps one column per field of a document's
 * sentences, tokens and words, with strings interned in its pool and stored as StringIds. build
 * first counts rows so that every column can be reserved once. It then copies and checks each
 * sentence, appends empty words after all regular words, rewrites token spacing from the document
 * text where offsets allow, and rebuilds entities last. Word rows go through append_word_row,
 * which keeps every word column the same length even if a push fails. replace builds a fresh
 * storage from new input and swaps it in, then frees the old columns and the inputs in steps so
 * that interruption points can fire while they are released.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "document/columns.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/storage.hpp"

namespace lintara {

namespace detail {

// Every string field is interned before any word column grows, so a throw here leaves the word
// columns untouched.
PooledWord pool_word(StringPool& pool, const WordInput& word) {
    return {pool.intern(word.text),           pool.intern_optional(word.lemma),
            pool.intern_optional(word.upos),  pool.intern_optional(word.xpos),
            pool.intern_optional(word.feats), pool.intern_optional(word.deprel),
            pool.intern_optional(word.deps),  pool.intern_optional(word.misc),
            pool.intern_all(word.morphemes)};
}

// Pushes exactly one value onto each word column. Skipping one would shift every later row of that
// column out of line with the others. The morphemes are moved out of pooled, and each word starts
// with an empty coref entry.
void push_word_row(DocumentStorage& d, std::uint32_t sentence, std::uint32_t token,
                   std::int32_t empty_index, const WordInput& word, std::int32_t start_char,
                   std::int32_t end_char, PooledWord& pooled) {
    d.word_sentence.push_back(sentence);
    d.word_token.push_back(token);
    d.word_id.push_back(word.id);
    d.word_empty_index.push_back(empty_index);
    d.word_text.push_back(pooled.text);
    d.word_lemma.push_back(pooled.lemma);
    d.word_upos.push_back(pooled.upos);
    d.word_xpos.push_back(pooled.xpos);
    d.word_feats.push_back(pooled.feats);
    d.word_head.push_back(word.head.value_or(kNoInt));
    d.word_deprel.push_back(pooled.deprel);
    d.word_deps.push_back(pooled.deps);
    d.word_misc.push_back(pooled.misc);
    d.word_start_char.push_back(start_char);
    d.word_end_char.push_back(end_char);
    d.word_manual_expansion.push_back(flag_byte(word.manual_expansion));
    d.word_morphemes.push_back(std::move(pooled.morphemes));
    d.word_coref.emplace_back();
}

// The new row number is the row count before the push. If any push throws, truncate_word_rows cuts
// every column back to that count, undoing the columns that already grew, and the exception is
// rethrown.
std::uint32_t append_word_row(DocumentStorage& d, std::uint32_t sentence, std::uint32_t token,
                              std::int32_t empty_index, const WordInput& word,
                              std::int32_t start_char, std::int32_t end_char) {
    PooledWord pooled = pool_word(d.pool, word);
    const std::size_t row = d.word_text.size();
    try {
        push_word_row(d, sentence, token, empty_index, word, start_char, end_char, pooled);
    } catch (...) {
        truncate_word_rows(d, row);
        throw;
    }
    return static_cast<std::uint32_t>(row);
}

// Visits every word column once. Both reserve_word_rows and truncate_word_rows depend on this
// list, so a new word column belongs here as well as in push_word_row.
template <class Visit>
void for_each_word_column(DocumentStorage& d, Visit&& visit) {
    visit(d.word_sentence);
    visit(d.word_token);
    visit(d.word_id);
    visit(d.word_empty_index);
    visit(d.word_text);
    visit(d.word_lemma);
    visit(d.word_upos);
    visit(d.word_xpos);
    visit(d.word_feats);
    visit(d.word_head);
    visit(d.word_deprel);
    visit(d.word_deps);
    visit(d.word_misc);
    visit(d.word_start_char);
    visit(d.word_end_char);
    visit(d.word_manual_expansion);
    visit(d.word_morphemes);
    visit(d.word_coref);
}

void reserve_word_rows(DocumentStorage& d, std::size_t rows) {
    for_each_word_column(d, [rows](auto& column) { column.reserve(rows); });
}

// Columns are only ever shrunk. This matters after a partial push, when some columns already hold
// the new row and others do not.
void truncate_word_rows(DocumentStorage& d, std::size_t rows) {
    for_each_word_column(d, [rows](auto& column) {
        if (column.size() > rows) column.resize(rows);
    });
}

// Frees from the back, so pop_back never shifts the remaining sentences. The pacer is charged one
// unit per token plus one per sentence. The final swap gives up the outer vector's own buffer,
// which clear alone would keep.
void release_inputs_in_steps(std::vector<SentenceInput>& sentences) {
    InterruptionPacer pace(kWordsPerInterruptionPoint);
    while (!sentences.empty()) {
        std::vector<TokenInput>& tokens = sentences.back().tokens;
        pace.add(static_cast<std::int64_t>(tokens.size()) + 1);
        release_in_steps(tokens);
        sentences.pop_back();
    }
    std::vector<SentenceInput>().swap(sentences);
}

}  // namespace detail

DocumentStorage::DocumentStorage(std::string text) : text(std::move(text)) {}

// The storage built is one no one sees yet (a new document's, or the fresh
// one of replace), so the interruption points may stop anywhere in it.
void DocumentStorage::build(const std::vector<SentenceInput>& sentences) {
    // A second build would append to columns that are already filled, so it is refused.
    if (!sentence_text.empty()) throw std::logic_error("the document storage is already built");

    // The number of code points in the text is the bound that every character offset is checked
    // against.
    const std::size_t codepoints = text.codepoint_count();
    // Sized to the sentence count up front, so the later empty-word pass can index it by sentence
    // number.
    sentence_empty_words.resize(sentences.size());

    // The columns take their full size up front: growing one of a million
    // rows copies it whole.
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    // This first pass only counts. Words inside tokens and empty words are both word rows, so the
    // reservation covers both.
    std::size_t token_rows = 0;
    std::size_t word_rows = 0;
    for (const SentenceInput& sentence : sentences) {
        pace.add(1);
        token_rows += sentence.tokens.size();
        word_rows += sentence.empty_words.size();
        for (const TokenInput& token : sentence.tokens) word_rows += token.words.size();
    }
    for (auto* column : {&sentence_token_offsets, &sentence_word_offsets}) column->reserve(sentences.size() + 1);
    for (auto* column : {&sentence_text, &sentence_sent_id, &sentence_speaker, &sentence_doc_id}) {
        column->reserve(sentences.size());
    }
    sentence_sentiment.reserve(sentences.size());
    sentence_comments.reserve(sentences.size());
    sentence_constituency.reserve(sentences.size());
    for (auto* column : {&token_sentence, &token_word_begin, &token_word_end}) column->reserve(token_rows);
    for (auto* column : {&token_id_start, &token_id_end, &token_start_char, &token_end_char}) {
        column->reserve(token_rows);
    }
    for (auto* column : {&token_text, &token_misc, &token_ner, &token_spaces_before, &token_spaces_after}) {
        column->reserve(token_rows);
    }
    token_multi_ner.reserve(token_rows);
    token_manual_expansion.reserve(token_rows);
    detail::reserve_word_rows(*this, word_rows);

    for (std::size_t s = 0; s < sentences.size(); ++s) {
        pace.add(1);
        const SentenceInput& sentence = sentences[s];
        const auto sentence_index = static_cast<std::uint32_t>(s);
        const std::size_t first_token = token_text.size();
        const std::size_t first_row = word_text.size();

        for (const TokenInput& token : sentence.tokens) {
            pace.add(static_cast<std::int64_t>(token.words.size()) + 1);
            // A token ID range needs id_start >= 1 and id_end >= id_start. A multi-word token 3-4
            // passes, while 0-0 or 4-3 throws.
            if (token.id_start < 1 || token.id_end < token.id_start) {
                throw std::invalid_argument("a token has an invalid ID range");
            }
            if (token.text.empty()) throw std::invalid_argument("a token must have non-empty text");

            const auto t = static_cast<std::uint32_t>(token_text.size());
            const std::int32_t start = token.start_char.value_or(-1);
            const std::int32_t end = token.end_char.value_or(-1);
            token_sentence.push_back(sentence_index);
            token_id_start.push_back(token.id_start);
            token_id_end.push_back(token.id_end);
            // token_word_begin is taken before the token's words are appended and token_word_end
            // after, which gives the half-open row range.
            token_word_begin.push_back(static_cast<std::uint32_t>(word_text.size()));
            token_text.push_back(pool.intern(token.text));
            token_misc.push_back(pool.intern_optional(token.misc));
            token_ner.push_back(pool.intern_optional(token.ner));
            token_multi_ner.push_back(pool.intern_all(token.multi_ner));
            token_start_char.push_back(start);
            token_end_char.push_back(end);
            token_manual_expansion.push_back(detail::flag_byte(token.manual_expansion));
            token_spaces_before.push_back(pool.intern(token.spaces_before));
            token_spaces_after.push_back(pool.intern(token.spaces_after));

            // A token of one word lends that word the offsets it lacks.
            const bool one_word = token.words.size() == 1;
            for (const WordInput& word : token.words) {
                // A regular word must have no empty index; words that carry one belong in
                // empty_words.
                if (word.id < 1 || word.empty_index || word.text.empty()) {
                    throw std::invalid_argument("a word must have a positive ID and non-empty text");
                }
                // Example: a token spanning 10 to 13 whose only word has no offsets gives that
                // word 10 and 13. The words of a multi-word token keep -1.
                detail::append_word_row(*this, sentence_index, t, detail::kNoInt, word,
                                        word.start_char.value_or(one_word ? start : -1),
                                        word.end_char.value_or(one_word ? end : -1));
            }
            token_word_end.push_back(static_cast<std::uint32_t>(word_text.size()));
        }
        sentence_token_offsets.push_back(static_cast<std::uint32_t>(token_text.size()));
        sentence_word_offsets.push_back(static_cast<std::uint32_t>(word_text.size()));

        // Sentence text comes from one of three sources, in order: the given text; otherwise the
        // document text from the first token's start to the last token's end, when both lie inside
        // it; otherwise each token's text followed by its spaces_after. A sentence with no tokens
        // and no text keeps kNoIndex.
        StringId sentence_string = kNoIndex;
        if (sentence.text) {
            sentence_string = pool.intern(*sentence.text);
        } else if (token_text.size() > first_token) {
            const std::int32_t start = token_start_char[first_token];
            const std::int32_t end = token_end_char.back();
            if (detail::offsets_inside(start, end, codepoints)) {
                sentence_string = pool.intern(text.slice(static_cast<std::uint32_t>(start),
                                                         static_cast<std::uint32_t>(end)));
            } else {
                std::string joined;
                for (const TokenInput& token : sentence.tokens) {
                    joined += token.text;
                    joined += token.spaces_after;
                }
                sentence_string = pool.intern(joined);
            }
        }
        sentence_text.push_back(sentence_string);
        // A missing sent_id defaults to the sentence's position written in decimal, such as "0"
        // for the first sentence.
        sentence_sent_id.push_back(
            pool.intern(sentence.sent_id ? *sentence.sent_id : std::to_string(s)));
        sentence_speaker.push_back(pool.intern_optional(sentence.speaker));
        sentence_doc_id.push_back(pool.intern_optional(sentence.doc_id));
        sentence_sentiment.push_back(sentence.sentiment.value_or(detail::kNoInt));
        sentence_comments.push_back(pool.intern_all(sentence.comments));
        sentence_constituency.emplace_back();

        if (static_cast<std::uint32_t>(word_text.size()) < static_cast<std::uint32_t>(first_row)) {
            throw std::logic_error("invalid word offsets");
        }
    }
    // num_words is fixed before the empty words are appended, so rows [0, num_words) are regular
    // words and later rows are empty words.
    num_words = word_text.size();

    for (std::size_t s = 0; s < sentences.size(); ++s) {
        for (const WordInput& word : sentences[s].empty_words) {
            pace.add(static_cast<std::int64_t>(sentence_empty_words[s].size()) + 1);
            add_empty_word(static_cast<std::uint32_t>(s), word);
        }
    }
    // input_word_rows marks the end of the rows that came from the input.
    // sentence_inputs_from_document ignores empty-word rows at or past it.
    input_word_rows = word_text.size();

    // Whitespace between tokens comes from the text wherever the offsets
    // allow it. A token whose follower has no usable start keeps its given
    // spaces_after: the rest of the document would swallow the tokens after.
    const std::size_t tokens = token_text.size();
    // Example: in the text "Hi there." with tokens [0,2), [3,8) and [8,9), token 0's spaces_after
    // becomes " ", token 1's becomes "" and the last token's becomes the empty tail. The first
    // token's spaces_before takes the text before its start.
    if (codepoints > 0) {
        for (std::size_t i = 0; i < tokens; ++i) {
            pace.add(1);
            const std::int32_t start = token_start_char[i];
            const std::int32_t end = token_end_char[i];
            if (!detail::offsets_inside(start, end, codepoints)) continue;
            const auto s = static_cast<std::uint32_t>(start);
            const auto e = static_cast<std::uint32_t>(end);
            if (i == 0) token_spaces_before[0] = pool.intern(text.slice(0, s));
            std::size_t next = codepoints;
            if (i + 1 < tokens) {
                const std::int32_t following = token_start_char[i + 1];
                if (following < 0 || static_cast<std::size_t>(following) > codepoints) continue;
                next = static_cast<std::size_t>(following);
            }
            // Overlapping tokens, where the next start falls before this end, keep the spacing
            // they were given.
            if (next >= e) token_spaces_after[i] = pool.intern(text.slice(e, next));
        }
    }

    rebuild_entities();
}

void DocumentStorage::replace(std::vector<SentenceInput> sentences) {
    // lang is an id in the old pool, so it is read back as a string first and re-interned in the
    // fresh pool.
    const std::optional<std::string> language = pool.optional(lang);
    DocumentStorage fresh{std::string()};
    fresh.text = text;
    // The old storage stays intact while build runs, so a throw from build leaves the document as
    // it was.
    fresh.build(sentences);
    fresh.lang = fresh.pool.intern_optional(language);
    // The old content moves aside (nothing is freed yet), and the new one in.
    DocumentStorage old{std::string()};
    // old is move-assigned first so that the previous columns survive the swap and can be freed
    // afterwards in steps.
    old = std::move(*this);
    *this = std::move(fresh);
    // The document is whole from here on.
    old.release_in_steps();
    // sentences was taken by value, so it belongs to this call and is released here in steps as
    // well.
    detail::release_inputs_in_steps(sentences);
}

// Releases the pool and then every column group in steps. A column left off these lists is still
// freed, but all at once when the storage is destroyed.
void DocumentStorage::release_in_steps() {
    detail::release_in_steps(pool.index_);
    detail::release_in_steps(pool.strings_);
    const auto each = [](auto&... columns) { (detail::release_in_steps(columns), ...); };
    each(sentence_token_offsets, sentence_word_offsets, sentence_empty_words, sentence_text, sentence_sent_id,
         sentence_speaker, sentence_doc_id, sentence_sentiment, sentence_comments, sentence_constituency);
    each(token_sentence, token_id_start, token_id_end, token_word_begin, token_word_end, token_text, token_misc,
         token_ner, token_multi_ner, token_start_char, token_end_char, token_manual_expansion,
         token_spaces_before, token_spaces_after);
    each(word_sentence, word_token, word_id, word_empty_index, word_text, word_lemma, word_upos, word_xpos,
         word_feats, word_head, word_deprel, word_deps, word_misc, word_start_char, word_end_char,
         word_manual_expansion, word_morphemes, word_coref);
    each(entity_spans.sentence_offsets, entity_spans.sentence, entity_spans.token_begin, entity_spans.token_end,
         entity_spans.word_begin, entity_spans.word_end, entity_spans.text, entity_spans.type,
         entity_spans.start_char, entity_spans.end_char, coref_chains);
}

}  // namespace lintara
