#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "document/columns.hpp"
#include "lintara/document.hpp"

namespace lintara {

// ---------------------------------------------------------------------------
// Empty words

std::uint32_t DocumentStorage::add_empty_word(std::uint32_t sentence, WordInput word) {
    if (sentence >= sentence_empty_words.size()) {
        throw std::out_of_range("an empty word has an invalid sentence");
    }
    if (word.id < 0 || !word.empty_index || *word.empty_index < 1 || word.text.empty()) {
        throw std::invalid_argument(
            "an empty word requires a nonnegative ID, positive empty index, and non-empty text; "
            "got id=" + std::to_string(word.id) + ", empty_index=" +
            (word.empty_index ? std::to_string(*word.empty_index) : std::string("none")) +
            ", text_size=" + std::to_string(word.text.size()));
    }
    auto& rows = sentence_empty_words[sentence];
    for (const std::uint32_t r : rows) {
        if (word_id[r] == word.id && word_empty_index[r] == *word.empty_index) {
            throw std::invalid_argument("an empty word ID is duplicated within a sentence");
        }
    }
    const std::uint32_t row =
        detail::append_word_row(*this, sentence, kNoIndex, *word.empty_index, word,
                                word.start_char.value_or(-1), word.end_char.value_or(-1));
    try {
        rows.push_back(row);
    } catch (...) {
        detail::truncate_word_rows(*this, row);
        throw;
    }
    return row;
}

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
    if (id == kNoIndex) return std::nullopt;
    const std::string& tag = pool.get(id);
    if (tag.size() <= 2 || tag[1] != '-') return std::nullopt;
    return Tag{tag[0], std::string_view(tag).substr(2)};
}

void append_span(DocumentStorage& d, std::uint32_t sentence, std::uint32_t begin,
                 std::uint32_t end, std::string type) {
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
    const StringId text_id = d.pool.intern(text);
    const StringId type_id = d.pool.intern(type);
    d.span_sentence.push_back(sentence);
    d.span_token_begin.push_back(begin);
    d.span_token_end.push_back(end);
    d.span_word_begin.push_back(d.token_word_begin[begin]);
    d.span_word_end.push_back(d.token_word_end[end - 1]);
    d.span_text.push_back(text_id);
    d.span_type.push_back(type_id);
    d.span_start_char.push_back(start_char);
    d.span_end_char.push_back(end_char);
}

}  // namespace

void DocumentStorage::rebuild_entities() {
    span_sentence.clear();
    span_token_begin.clear();
    span_token_end.clear();
    span_word_begin.clear();
    span_word_end.clear();
    span_text.clear();
    span_type.clear();
    span_start_char.clear();
    span_end_char.clear();
    sentence_span_offsets.assign(1, 0);

    for (std::uint32_t s = 0; s < sentence_text.size(); ++s) {
        const std::uint32_t last = sentence_token_offsets[s + 1];
        std::uint32_t t = sentence_token_offsets[s];
        while (t < last) {
            const auto tag = entity_tag(pool, token_ner[t]);
            if (!tag || tag->prefix == 'O') {
                ++t;
                continue;
            }
            std::uint32_t end = t + 1;
            if (tag->prefix == 'B') {
                while (end < last) {
                    const auto next = entity_tag(pool, token_ner[end]);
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
            append_span(*this, s, t, end, std::string(tag->type));
            t = end;
        }
        sentence_span_offsets.push_back(static_cast<std::uint32_t>(span_text.size()));
    }
}

// ---------------------------------------------------------------------------
// Setters

void Document::set_lang(const std::optional<std::string>& lang) {
    storage_->lang = storage_->pool.intern_optional(lang);
}

void Document::rebuild_entities() { storage_->rebuild_entities(); }

void Token::set_text(std::string text) {
    const std::uint32_t t = row();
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

}  // namespace lintara
