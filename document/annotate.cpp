/*
 * Adds and validates empty words in a DocumentStorage, builds entity spans from per-token tags,
 * and provides the setters of Document, Token and Word, each of which interns its strings in the
 * storage's pool and stores the resulting id in a column row. StagedAnnotations checks the row and
 * interns the value when a write is staged, but only records the write as a (storage, column, row,
 * id) entry. Its noexcept store() later applies every recorded write in one pass. Generated empty
 * words sit above input_word_rows, which lets reset_generated_empty_words drop them while keeping
 * the input rows.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "document/columns.hpp"
#include "lintara/document.hpp"
#include "lintara/interrupt.hpp"

namespace lintara {

// ---------------------------------------------------------------------------
// Empty words

void detail::check_empty_word(const WordInput& word) {
    // All four conditions are checked before the message is built. A word with empty_index 0, an
    // id below zero or empty text is refused, and a missing empty_index appears in the message as
    // "none".
    if (word.id < 0 || !word.empty_index || *word.empty_index < 1 || word.text.empty()) {
        throw std::invalid_argument(
            "an empty word requires a nonnegative ID, positive empty index, and non-empty text; "
            "got id=" + std::to_string(word.id) + ", empty_index=" +
            (word.empty_index ? std::to_string(*word.empty_index) : std::string("none")) +
            ", text_size=" + std::to_string(word.text.size()));
    }
}

// The sentence index is checked before the word, and duplicates are found by scanning only this
// sentence's empty-word rows for the same (id, empty_index) pair. Missing offsets are stored as
// -1, and kNoIndex is passed in place of a token row.
std::uint32_t DocumentStorage::add_empty_word(std::uint32_t sentence, WordInput word) {
    if (sentence >= sentence_empty_words.size()) {
        throw std::out_of_range("an empty word has an invalid sentence");
    }
    detail::check_empty_word(word);
    auto& rows = sentence_empty_words[sentence];
    for (const std::uint32_t r : rows) {
        if (word_id[r] == word.id && word_empty_index[r] == *word.empty_index) {
            throw std::invalid_argument("an empty word ID is duplicated within a sentence");
        }
    }
    const std::uint32_t row =
        detail::append_word_row(*this, sentence, kNoIndex, *word.empty_index, word,
                                word.start_char.value_or(-1), word.end_char.value_or(-1));
    // The row already sits in the columns. If recording it in the sentence list fails, the columns
    // are cut back to where they were, so no row exists without its entry.
    try {
        rows.push_back(row);
    } catch (...) {
        detail::truncate_word_rows(*this, row);
        throw;
    }
    return row;
}

// Every row at or past input_word_rows was added after input. Those rows are truncated and their
// indices are erased from each sentence's list, so no list keeps a dangling row. When there are no
// such rows, nothing is touched.
void DocumentStorage::reset_generated_empty_words() {
    if (word_text.size() <= input_word_rows) return;
    detail::truncate_word_rows(*this, input_word_rows);
    for (auto& rows : sentence_empty_words) {
        std::erase_if(rows, [this](std::uint32_t r) { return r >= input_word_rows; });
    }
}

// ---------------------------------------------------------------------------
// Entity spans

namespace {

struct Tag {
    char prefix;
    std::string_view type;
};

// A tag of the form prefix letter, hyphen, type; absent for anything else.
// The view lives until the pool next grows.
std::optional<Tag> entity_tag(const StringPool& pool, StringId id) {
    // kNoIndex stands for a token without a tag and is treated like an "O" tag.
    if (id == kNoIndex) return std::nullopt;
    const std::string& tag = pool.get(id);
    // At least three characters are needed, so "B-" and a bare "O" give nothing, while "B-X" gives
    // the prefix 'B' and the type "X".
    if (tag.size() <= 2 || tag[1] != '-') return std::nullopt;
    return Tag{tag[0], std::string_view(tag).substr(2)};
}

// Covers tokens [begin, end). Its text is the document slice between the first token's start and
// the last token's end when those code point offsets lie inside the text. Otherwise it joins the
// token texts with the spaces after every token but the last, so "New", " ", "York" gives "New
// York".
void append_span(DocumentStorage& d, EntitySpans& spans, std::uint32_t sentence,
                 std::uint32_t begin, std::uint32_t end, std::string type) {
    const std::int32_t start_char = d.token_start_char[begin];
    const std::int32_t end_char = d.token_end_char[end - 1];
    std::string text;
    if (detail::offsets_inside(start_char, end_char, d.text.codepoint_count())) {
        text = d.text.slice(static_cast<std::uint32_t>(start_char),
                            static_cast<std::uint32_t>(end_char));
    } else {
        for (std::uint32_t t = begin; t < end; ++t) {
            text += d.pool.get(d.token_text[t]);
            if (t + 1 < end) text += d.pool.get(d.token_spaces_after[t]);
        }
    }
    // Both strings are interned only after the text is complete, and every span column then gets
    // exactly one value, which keeps them the same length.
    const StringId text_id = d.pool.intern(text);
    const StringId type_id = d.pool.intern(type);
    spans.sentence.push_back(sentence);
    spans.token_begin.push_back(begin);
    spans.token_end.push_back(end);
    spans.word_begin.push_back(d.token_word_begin[begin]);
    spans.word_end.push_back(d.token_word_end[end - 1]);
    spans.text.push_back(text_id);
    spans.type.push_back(type_id);
    spans.start_char.push_back(start_char);
    spans.end_char.push_back(end_char);
}

}  // namespace

// Each sentence's tokens are walked once. After each sentence, sentence_offsets receives the
// number of spans made so far, so sentence s owns the spans between the values pushed for
// sentences s-1 and s.
EntitySpans DocumentStorage::entities_from_tags(const std::vector<StringId>& token_tags) {
    if (token_tags.size() != token_text.size()) {
        throw std::invalid_argument("entity spans need one tag per token");
    }
    EntitySpans spans;
    spans.sentence_offsets.reserve(sentence_text.size() + 1);
    // Only spans are made here (and their strings interned): a stop leaves
    // the document's annotations as they were.
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (std::uint32_t s = 0; s < sentence_text.size(); ++s) {
        const std::uint32_t last = sentence_token_offsets[s + 1];
        std::uint32_t t = sentence_token_offsets[s];
        // The pacer counts each sentence and each token visited, so long documents reach
        // interruption points at a steady rate.
        pace.add(1);
        while (t < last) {
            pace.add(1);
            const auto tag = entity_tag(pool, token_tags[t]);
            // Untagged, malformed and "O" tokens start no span. Any other prefix starts a span of
            // one token.
            if (!tag || tag->prefix == 'O') {
                ++t;
                continue;
            }
            std::uint32_t end = t + 1;
            // Only a 'B' span grows. It takes every following 'I' of the same type and then at
            // most one closing 'E' or 'L' of that type. So B-PER I-PER E-PER O yields tokens [0,
            // 3), while B-PER B-PER yields two one-token spans.
            if (tag->prefix == 'B') {
                while (end < last) {
                    const auto next = entity_tag(pool, token_tags[end]);
                    if (!next || next->type != tag->type) break;
                    if (next->prefix == 'I') {
                        ++end;
                    } else {
                        if (next->prefix == 'E' || next->prefix == 'L') ++end;
                        break;
                    }
                }
            }
            // Copied before interning, which may move the pooled tag.
            append_span(*this, spans, s, t, end, std::string(tag->type));
            t = end;
        }
        // This runs even for a sentence with no spans, so there is always one offset per sentence.
        spans.sentence_offsets.push_back(static_cast<std::uint32_t>(spans.text.size()));
    }
    return spans;
}

// The spans that were replaced end up in the caller's object.
void DocumentStorage::swap_entities(EntitySpans& spans) noexcept { std::swap(entity_spans, spans); }

// The new spans are complete before the swap, so a failure or a stop while building them keeps the
// old spans.
void DocumentStorage::rebuild_entities() {
    EntitySpans spans = entities_from_tags(token_ner);
    swap_entities(spans);
}

// ---------------------------------------------------------------------------
// Setters

void Document::set_lang(const std::optional<std::string>& lang) {
    storage_->lang = storage_->pool.intern_optional(lang);
}

void Document::rebuild_entities() { storage_->rebuild_entities(); }

void Token::set_text(std::string text) {
    const std::uint32_t t = row();
    // Empty text is refused after the row check and before interning, so a refused call leaves the
    // pool unchanged.
    if (text.empty()) throw std::invalid_argument("a token must have non-empty text");
    storage_->token_text[t] = storage_->pool.intern(text);
}

void Token::set_misc(const std::optional<std::string>& misc) {
    const std::uint32_t t = row();
    storage_->token_misc[t] = storage_->pool.intern_optional(misc);
}

void Token::set_ner(const std::optional<std::string>& ner) {
    const std::uint32_t t = row();
    storage_->token_ner[t] = storage_->pool.intern_optional(ner);
}

void Token::set_multi_ner(const std::vector<std::string>& tags) {
    const std::uint32_t t = row();
    storage_->token_multi_ner[t] = storage_->pool.intern_all(tags);
}

void Token::set_spaces_before(std::string spaces) {
    const std::uint32_t t = row();
    storage_->token_spaces_before[t] = storage_->pool.intern(spaces);
}

void Token::set_spaces_after(std::string spaces) {
    const std::uint32_t t = row();
    storage_->token_spaces_after[t] = storage_->pool.intern(spaces);
}

// The pointer to member lets one body serve every optional string column of a word, with the same
// row check for each.
void Word::set_string(std::vector<StringId> DocumentStorage::*column,
                      const std::optional<std::string>& value) {
    const std::uint32_t w = mutable_row();
    ((*storage_).*column)[w] = storage_->pool.intern_optional(value);
}

void Word::set_text(std::string text) {
    const std::uint32_t w = mutable_row();
    if (text.empty()) throw std::invalid_argument("a word must have non-empty text");
    storage_->word_text[w] = storage_->pool.intern(text);
}

void Word::set_lemma(const std::optional<std::string>& lemma) {
    set_string(&DocumentStorage::word_lemma, lemma);
}

void Word::set_upos(const std::optional<std::string>& upos) {
    set_string(&DocumentStorage::word_upos, upos);
}

void Word::set_xpos(const std::optional<std::string>& xpos) {
    set_string(&DocumentStorage::word_xpos, xpos);
}

void Word::set_feats(const std::optional<std::string>& feats) {
    set_string(&DocumentStorage::word_feats, feats);
}

void Word::set_deprel(const std::optional<std::string>& deprel) {
    set_string(&DocumentStorage::word_deprel, deprel);
}

void Word::set_deps(const std::optional<std::string>& deps) {
    set_string(&DocumentStorage::word_deps, deps);
}

void Word::set_misc(const std::optional<std::string>& misc) {
    set_string(&DocumentStorage::word_misc, misc);
}

void Word::set_morphemes(const std::vector<std::string>& morphemes) {
    const std::uint32_t w = mutable_row();
    storage_->word_morphemes[w] = storage_->pool.intern_all(morphemes);
}

// ---------------------------------------------------------------------------
// Staged annotations

namespace detail {

namespace {

// The row of a word that may be written, checked as its setters check it.
std::uint32_t writable_row(const Word& word) {
    // Applies the same mutability check and bound against the word rows that Word's setters apply,
    // so a staged write cannot name a row that store() would overrun.
    require_mutable_word(word);
    if (word.index() >= word.storage()->word_text.size()) throw std::out_of_range("invalid word view");
    return word.index();
}

std::uint32_t writable_row(const Token& token) {
    if (token.index() >= token.storage()->token_text.size()) {
        throw std::out_of_range("invalid token view");
    }
    return token.index();
}

// Room for `more` values after those `values` holds, growing the room at
// least twofold, so that reserving for each of many sentences in turn stays
// linear in all that is staged.
template <class Values>
void reserve_more(Values& values, std::size_t more) {
    // For example, with size 90, capacity 100 and 20 more values, the 110 needed is less than 200,
    // so 200 is reserved.
    const std::size_t needed = values.size() + more;
    if (needed > values.capacity()) values.reserve(std::max(needed, 2 * values.capacity()));
}

}  // namespace

void StagedAnnotations::reserve(std::size_t strings, std::size_t ints, std::size_t lists) {
    reserve_more(strings_, strings);
    reserve_more(ints_, ints);
    reserve_more(lists_, lists);
}

// The value is interned now, so the pool grows even if store() never runs. Only the id and the
// place are recorded.
void StagedAnnotations::stage(DocumentStorage& d, StringColumn column, std::uint32_t row,
                              const std::optional<std::string>& value) {
    const StringId id = d.pool.intern_optional(value);
    strings_.push_back({&d, column, row, id});
}

void StagedAnnotations::stage(DocumentStorage& d, ListColumn column, std::uint32_t row,
                              std::span<const std::string> values) {
    std::vector<StringId> ids = d.pool.intern_all(values);
    lists_.push_back({&d, column, row, std::move(ids)});
}

void StagedAnnotations::set(const Word& word, StringColumn column,
                            const std::optional<std::string>& value) {
    stage(*word.storage(), column, writable_row(word), value);
}

void StagedAnnotations::set(const Word& word, IntColumn column, std::optional<std::int32_t> value,
                            const char* what) {
    const std::uint32_t row = writable_row(word);
    // kNoInt is the stored form of "no value", so an explicit value equal to it is refused.
    // Because the comparison is true only for an engaged optional, the dereference in the message
    // is valid.
    if (value == kNoInt) {
        throw std::invalid_argument(std::string(what) + " out of range: " + std::to_string(*value));
    }
    ints_.push_back({word.storage().get(), column, row, value.value_or(kNoInt)});
}

void StagedAnnotations::set(const Word& word, ListColumn column, std::span<const std::string> values) {
    stage(*word.storage(), column, writable_row(word), values);
}

void StagedAnnotations::set(const Token& token, StringColumn column,
                            const std::optional<std::string>& value) {
    stage(*token.storage(), column, writable_row(token), value);
}

void StagedAnnotations::set(const Token& token, ListColumn column, std::span<const std::string> values) {
    stage(*token.storage(), column, writable_row(token), values);
}

void StagedAnnotations::set_lang(const Document& document, const std::optional<std::string>& lang) {
    DocumentStorage& d = *document.storage();
    const StringId id = d.pool.intern_optional(lang);
    langs_.emplace_back(&d, id);
}

// Starts from the document's current tags and overlays the token_ner writes staged so far for this
// document, in staging order, so the last write to a row wins. The spans are built now, and
// store() later swaps them in.
void StagedAnnotations::rebuild_entities(const Document& document) {
    DocumentStorage& d = *document.storage();
    std::vector<StringId> tags = d.token_ner;
    for (std::size_t i = 0; i < strings_.size(); ++i) {
        // Checks for interruption once every eight times the per-word interval of writes scanned.
        sparse_interruption_point(i + 1, kWordsPerInterruptionPoint * 8);
        const Write<StringId>& write = strings_[i];
        if (write.storage == &d && write.column == &DocumentStorage::token_ner) {
            tags[write.row] = write.value;
        }
    }
    EntitySpans spans = d.entities_from_tags(tags);
    entities_.emplace_back(&d, std::move(spans));
}

// Applies the writes one kind at a time, first strings, then integers, lists, languages and
// entities, each in staging order. Only assignments and swaps are used, which is what makes the
// noexcept hold.
void StagedAnnotations::store() noexcept {
    for (const Write<StringId>& write : strings_) ((*write.storage).*write.column)[write.row] = write.value;
    for (const Write<std::int32_t>& write : ints_) ((*write.storage).*write.column)[write.row] = write.value;
    // Swapping leaves the row's old list in the staged entry, and the clear below frees it.
    for (Write<std::vector<StringId>>& write : lists_) {
        ((*write.storage).*write.column)[write.row].swap(write.value);
    }
    for (const auto& [storage, lang] : langs_) storage->lang = lang;
    for (auto& [storage, spans] : entities_) storage->swap_entities(spans);
    // What the places held before goes with the staged values.
    strings_.clear();
    ints_.clear();
    lists_.clear();
    langs_.clear();
    entities_.clear();
}

}  // namespace detail

}  // namespace lintara
