/*
 * Gives read and write views over a shared DocumentStorage: Document holds only the storage
 * pointer, while Sentence, Token, Word and Span also hold a row index and read that row from the
 * storage's parallel columns and string pool. Absent values have marks in the columns: -1 for
 * character offsets, detail::kNoInt for other integers, kNoIndex for strings and links, and a
 * negative byte for flags. The helpers at the top turn these marks into empty optionals. Indexed
 * views check their index when built and again through row() on each access. ROOT word views
 * answer with fixed values and refuse changes.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "document/columns.hpp"
#include "lintara/document.hpp"

namespace lintara {

namespace {

// Character offsets mark absence with -1; any other value, including other negatives, is returned
// as stored.
std::optional<std::int32_t> offset(std::int32_t value) {
    if (value == -1) return std::nullopt;
    return value;
}

// Integer columns such as head and sentiment mark absence with detail::kNoInt.
std::optional<std::int32_t> optional_int(std::int32_t value) {
    if (value == detail::kNoInt) return std::nullopt;
    return value;
}

// The column value of an optional int. The column's absent mark itself is
// refused: stored, it would read back as no value.
std::int32_t column_int(std::optional<std::int32_t> value, const char* what) {
    // Comparing an optional with a value is false for nullopt, so only a present value equal to
    // the absent mark throws; nullopt is stored as kNoInt and reads back as no value.
    if (value == detail::kNoInt) {
        throw std::invalid_argument(std::string(what) + " out of range: " + std::to_string(*value));
    }
    return value.value_or(detail::kNoInt);
}

}  // namespace

// Setters call this first, so ROOT is refused with logic_error before any row is looked up.
void require_mutable_word(const Word& word) {
    if (word.is_root()) throw std::logic_error("the synthetic ROOT word is immutable");
}

// ---------------------------------------------------------------------------
// Document

Document::Document(std::string text)
    : storage_(std::make_shared<DocumentStorage>(std::move(text))) {}

// sentences is taken by value; once build returns, the input is released between interruption
// points.
Document::Document(std::string text, std::vector<SentenceInput> sentences)
    : storage_(std::make_shared<DocumentStorage>(std::move(text))) {
    storage_->build(sentences);
    detail::release_inputs_in_steps(sentences);
}

// Sentence::doc and Span::doc use this constructor, so the Document they return shares the same
// storage.
Document::Document(std::shared_ptr<DocumentStorage> storage) : storage_(std::move(storage)) {
    if (!storage_) throw std::invalid_argument("a document storage pointer cannot be null");
}

const std::string& Document::text() const noexcept { return storage_->text.bytes(); }

std::size_t Document::codepoint_count() const noexcept {
    return storage_->text.codepoint_count();
}

std::size_t Document::byte_offset(std::size_t codepoint) const {
    return storage_->text.byte_offset(codepoint);
}

std::optional<std::string> Document::lang() const {
    return storage_->pool.optional(storage_->lang);
}

// Counts token rows, while num_words reads a stored count.
std::size_t Document::num_tokens() const noexcept { return storage_->token_text.size(); }

std::size_t Document::num_words() const noexcept {
    return static_cast<std::size_t>(storage_->num_words);
}

// ---------------------------------------------------------------------------
// Sentence

Sentence::Sentence(std::shared_ptr<DocumentStorage> storage, std::uint32_t index)
    : storage_(std::move(storage)), index_(index) {
    // Checked here and again in row() on each access, since the view keeps only an index into
    // storage that other handles share.
    if (!storage_ || index_ >= storage_->sentence_text.size()) {
        throw std::out_of_range("invalid sentence view");
    }
}

std::uint32_t Sentence::row() const {
    if (index_ >= storage_->sentence_text.size()) throw std::out_of_range("invalid sentence view");
    return index_;
}

// A sentence without stored text gives an empty string rather than no value.
std::string Sentence::text() const {
    const StringId id = storage_->sentence_text[row()];
    return id == kNoIndex ? std::string() : storage_->pool.get(id);
}

std::optional<std::string> Sentence::sent_id() const {
    return storage_->pool.optional(storage_->sentence_sent_id[row()]);
}

std::optional<std::string> Sentence::speaker() const {
    return storage_->pool.optional(storage_->sentence_speaker[row()]);
}

std::optional<std::string> Sentence::doc_id() const {
    return storage_->pool.optional(storage_->sentence_doc_id[row()]);
}

std::optional<std::int32_t> Sentence::sentiment() const {
    return optional_int(storage_->sentence_sentiment[row()]);
}

std::vector<std::string> Sentence::comments() const {
    return storage_->pool.get_all(storage_->sentence_comments[row()]);
}

Document Sentence::doc() const { return Document(storage_); }

// column_int throws before the column is written, so a refused value leaves the old sentiment in
// place.
void Sentence::set_sentiment(std::optional<std::int32_t> sentiment) {
    const std::uint32_t s = row();
    storage_->sentence_sentiment[s] = column_int(sentiment, "sentiment");
}

// ---------------------------------------------------------------------------
// Token

Token::Token(std::shared_ptr<DocumentStorage> storage, std::uint32_t index)
    : storage_(std::move(storage)), index_(index) {
    if (!storage_ || index_ >= storage_->token_text.size()) {
        throw std::out_of_range("invalid token view");
    }
}

std::uint32_t Token::row() const {
    if (index_ >= storage_->token_text.size()) throw std::out_of_range("invalid token view");
    return index_;
}

std::pair<std::int32_t, std::int32_t> Token::id_range() const {
    const std::uint32_t t = row();
    return {storage_->token_id_start[t], storage_->token_id_end[t]};
}

std::string Token::text() const { return storage_->pool.get(storage_->token_text[row()]); }

std::string Token::spaces_before() const {
    return storage_->pool.get(storage_->token_spaces_before[row()]);
}

std::string Token::spaces_after() const {
    return storage_->pool.get(storage_->token_spaces_after[row()]);
}

std::optional<std::string> Token::misc() const {
    return storage_->pool.optional(storage_->token_misc[row()]);
}

std::optional<std::string> Token::ner() const {
    return storage_->pool.optional(storage_->token_ner[row()]);
}

std::vector<std::string> Token::multi_ner() const {
    return storage_->pool.get_all(storage_->token_multi_ner[row()]);
}

std::optional<std::int32_t> Token::start_char() const {
    return offset(storage_->token_start_char[row()]);
}

std::optional<std::int32_t> Token::end_char() const {
    return offset(storage_->token_end_char[row()]);
}

std::optional<bool> Token::manual_expansion() const {
    return detail::flag_value(storage_->token_manual_expansion[row()]);
}

// Counts the token's word rows: two or more make it multi-word.
bool Token::is_mwt() const {
    const std::uint32_t t = row();
    return storage_->token_word_end[t] - storage_->token_word_begin[t] >= 2;
}

Sentence Token::sent() const { return Sentence(storage_, storage_->token_sentence[row()]); }

// flag_byte stores true as 1, false as 0 and nullopt as -1; manual_expansion() reads any negative
// byte back as no value.
void Token::set_manual_expansion(std::optional<bool> manual_expansion) {
    storage_->token_manual_expansion[row()] = detail::flag_byte(manual_expansion);
}

// ---------------------------------------------------------------------------
// Word

Word::Word(std::shared_ptr<DocumentStorage> storage, std::uint32_t word, std::uint32_t sentence)
    : storage_(std::move(storage)), word_(word), sentence_(sentence) {
    // A kNoIndex word index is accepted only together with a sentence index; otherwise the word
    // index must name an existing row.
    if (!storage_ || (word_ == kNoIndex && sentence_ == kNoIndex) ||
        (word_ != kNoIndex && word_ >= storage_->word_text.size())) {
        throw std::out_of_range("invalid word view");
    }
}

std::uint32_t Word::row() const {
    if (word_ >= storage_->word_text.size()) throw std::out_of_range("invalid word view");
    return word_;
}

// Used by setters: the ROOT check comes before the row check.
std::uint32_t Word::mutable_row() const {
    require_mutable_word(*this);
    return row();
}

// ROOT gives id 0 and the text "ROOT"; the other getters give no value or an empty list for it.
std::int32_t Word::id() const { return is_root() ? 0 : storage_->word_id[row()]; }

std::optional<std::int32_t> Word::empty_index() const {
    if (is_root()) return std::nullopt;
    return optional_int(storage_->word_empty_index[row()]);
}

std::string Word::text() const {
    if (is_root()) return "ROOT";
    return storage_->pool.get(storage_->word_text[row()]);
}

// Shared by the seven string getters, each of which passes the column to read as a pointer to
// member.
std::optional<std::string> Word::get_string(
    std::vector<StringId> DocumentStorage::*column) const {
    if (is_root()) return std::nullopt;
    return storage_->pool.optional(((*storage_).*column)[row()]);
}

std::optional<std::string> Word::lemma() const { return get_string(&DocumentStorage::word_lemma); }
std::optional<std::string> Word::upos() const { return get_string(&DocumentStorage::word_upos); }
std::optional<std::string> Word::xpos() const { return get_string(&DocumentStorage::word_xpos); }
std::optional<std::string> Word::feats() const { return get_string(&DocumentStorage::word_feats); }
std::optional<std::string> Word::deprel() const { return get_string(&DocumentStorage::word_deprel); }
std::optional<std::string> Word::deps() const { return get_string(&DocumentStorage::word_deps); }
std::optional<std::string> Word::misc() const { return get_string(&DocumentStorage::word_misc); }

std::optional<std::int32_t> Word::head() const {
    if (is_root()) return std::nullopt;
    return optional_int(storage_->word_head[row()]);
}

std::optional<std::int32_t> Word::start_char() const {
    if (is_root()) return std::nullopt;
    return offset(storage_->word_start_char[row()]);
}

std::optional<std::int32_t> Word::end_char() const {
    if (is_root()) return std::nullopt;
    return offset(storage_->word_end_char[row()]);
}

std::optional<bool> Word::manual_expansion() const {
    if (is_root()) return std::nullopt;
    return detail::flag_value(storage_->word_manual_expansion[row()]);
}

std::vector<std::string> Word::morphemes() const {
    if (is_root()) return {};
    return storage_->pool.get_all(storage_->word_morphemes[row()]);
}

// A word whose token column holds kNoIndex, such as an empty word added through
// replace_added_words_and_coref, has no parent token.
std::optional<Token> Word::parent() const {
    if (is_root()) return std::nullopt;
    const std::uint32_t token = storage_->word_token[row()];
    if (token == kNoIndex) return std::nullopt;
    return Token(storage_, token);
}

// ROOT has no row, so its sentence comes from the index the view was built with.
Sentence Word::sent() const {
    if (is_root()) return Sentence(storage_, sentence_);
    return Sentence(storage_, storage_->word_sentence[row()]);
}

// Both checks throw before the write: ROOT with logic_error, and a value equal to kNoInt with
// invalid_argument.
void Word::set_head(std::optional<std::int32_t> head) {
    const std::uint32_t w = mutable_row();
    storage_->word_head[w] = column_int(head, "head");
}

// ---------------------------------------------------------------------------
// Span

Span::Span(std::shared_ptr<DocumentStorage> storage, std::uint32_t index)
    : storage_(std::move(storage)), index_(index) {
    // Spans are rows of entity_spans, and the size of its text column is taken as the span count.
    if (!storage_ || index_ >= storage_->entity_spans.text.size()) {
        throw std::out_of_range("invalid span view");
    }
}

std::uint32_t Span::row() const {
    if (index_ >= storage_->entity_spans.text.size()) throw std::out_of_range("invalid span view");
    return index_;
}

std::string Span::text() const { return storage_->pool.get(storage_->entity_spans.text[row()]); }

std::string Span::type() const { return storage_->pool.get(storage_->entity_spans.type[row()]); }

// Span offsets use the same -1 absent mark as token and word offsets.
std::optional<std::int32_t> Span::start_char() const {
    return offset(storage_->entity_spans.start_char[row()]);
}

std::optional<std::int32_t> Span::end_char() const {
    return offset(storage_->entity_spans.end_char[row()]);
}

Sentence Span::sent() const { return Sentence(storage_, storage_->entity_spans.sentence[row()]); }

Document Span::doc() const { return Document(storage_); }

}  // namespace lintara
