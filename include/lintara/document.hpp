#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lintara/coref.hpp"
#include "lintara/storage.hpp"
#include "lintara/tree.hpp"

namespace lintara {

class SentenceSequence;
class TokenSequence;
class WordSequence;
class SpanSequence;

// Handles on one DocumentStorage. A handle holds shared ownership of the
// storage and row numbers; every getter reads the columns when called, so all
// handles of a document see every change. Handles compare by identity (same
// storage object, same rows), never by content. A handle made before the
// storage shrank throws the "invalid ... view" error of its constructor
// instead of reading a row that no longer exists.

class Sentence;
class Token;
class Word;
class Span;

class Document {
public:
    // A document of the text alone, without sentences.
    explicit Document(std::string text);
    // Builds a document from the text and the records; nothing results when
    // building fails.
    Document(std::string text, std::vector<SentenceInput> sentences);
    // Throws std::invalid_argument when the pointer is null.
    explicit Document(std::shared_ptr<DocumentStorage> storage);

    const std::string& text() const noexcept;
    std::size_t codepoint_count() const noexcept;
    std::size_t byte_offset(std::size_t codepoint) const;
    std::optional<std::string> lang() const;
    std::size_t num_tokens() const noexcept;
    // Regular words only; empty words are not counted.
    std::size_t num_words() const noexcept;
    const std::vector<std::shared_ptr<const CorefChain>>& coref() const noexcept;

    SentenceSequence sentences() const;
    TokenSequence tokens() const;
    // The regular words of the document, in order.
    WordSequence words() const;
    SpanSequence ents() const;

    void set_lang(const std::optional<std::string>& lang);
    void rebuild_entities();
    void set_coref(const std::vector<CorefChain>& chains);

    // CoNLL-U text, with an interruption point every thousand lines or so
    // (a stop changes nothing).
    std::string to_conll() const;

    const std::shared_ptr<DocumentStorage>& storage() const noexcept { return storage_; }
    bool same_storage(const Document& other) const noexcept {
        return storage_ == other.storage_;
    }

private:
    std::shared_ptr<DocumentStorage> storage_;
};

class Sentence {
public:
    // Throws std::out_of_range "invalid sentence view".
    Sentence(std::shared_ptr<DocumentStorage> storage, std::uint32_t index);

    std::uint32_t index() const noexcept { return index_; }
    // "" when the sentence has no text.
    std::string text() const;
    std::optional<std::string> sent_id() const;
    std::optional<std::string> speaker() const;
    std::optional<std::string> doc_id() const;
    std::optional<std::int32_t> sentiment() const;
    std::vector<std::string> comments() const;
    std::optional<ConstituencyTree> constituency() const;
    Document doc() const;

    TokenSequence tokens() const;
    // The regular words, in row order.
    WordSequence words() const;
    SpanSequence ents() const;
    // The empty words, in the order they were added.
    WordSequence empty_words() const;
    // Regular and empty words in CoNLL-U order.
    WordSequence all_words() const;

    // Throws std::invalid_argument "sentiment out of range: -2147483648" for
    // the one value that marks an absent sentiment.
    void set_sentiment(std::optional<std::int32_t> sentiment);
    void set_constituency(const std::optional<ConstituencyTree>& tree);

    // As Document::to_conll.
    std::string to_conll() const;

    const std::shared_ptr<DocumentStorage>& storage() const noexcept { return storage_; }
    bool same_view(const Sentence& other) const noexcept {
        return storage_ == other.storage_ && index_ == other.index_;
    }

private:
    std::uint32_t row() const;

    std::shared_ptr<DocumentStorage> storage_;
    std::uint32_t index_;
};

class Token {
public:
    // Throws std::out_of_range "invalid token view".
    Token(std::shared_ptr<DocumentStorage> storage, std::uint32_t index);

    std::uint32_t index() const noexcept { return index_; }
    // First and last word id covered by the token.
    std::pair<std::int32_t, std::int32_t> id_range() const;
    std::string text() const;
    std::string spaces_before() const;
    std::string spaces_after() const;
    std::optional<std::string> misc() const;
    std::optional<std::string> ner() const;
    std::vector<std::string> multi_ner() const;
    std::optional<std::int32_t> start_char() const;
    std::optional<std::int32_t> end_char() const;
    std::optional<bool> manual_expansion() const;
    // True when the token owns two or more words.
    bool is_mwt() const;
    Sentence sent() const;
    WordSequence words() const;

    // Throws std::invalid_argument "a token must have non-empty text".
    void set_text(std::string text);
    void set_misc(const std::optional<std::string>& misc);
    // Entity spans follow only after Document::rebuild_entities.
    void set_ner(const std::optional<std::string>& ner);
    void set_multi_ner(const std::vector<std::string>& tags);
    void set_spaces_before(std::string spaces);
    void set_spaces_after(std::string spaces);
    void set_manual_expansion(std::optional<bool> manual_expansion);

    const std::shared_ptr<DocumentStorage>& storage() const noexcept { return storage_; }
    bool same_view(const Token& other) const noexcept {
        return storage_ == other.storage_ && index_ == other.index_;
    }

private:
    std::uint32_t row() const;

    std::shared_ptr<DocumentStorage> storage_;
    std::uint32_t index_;
};

// A word row (regular or empty word), or with the word index kNoIndex the
// synthetic ROOT word of the given sentence: id 0, text "ROOT", nothing else,
// and immutable. For any other word the sentence index is not read.
class Word {
public:
    // Throws std::out_of_range "invalid word view".
    Word(std::shared_ptr<DocumentStorage> storage, std::uint32_t word, std::uint32_t sentence);

    bool is_root() const noexcept { return word_ == kNoIndex; }
    std::uint32_t index() const noexcept { return word_; }
    std::int32_t id() const;
    std::optional<std::int32_t> empty_index() const;
    std::string text() const;
    std::optional<std::string> lemma() const;
    std::optional<std::string> upos() const;
    std::optional<std::string> xpos() const;
    std::optional<std::string> feats() const;
    // A word id; 0 is the sentence's root.
    std::optional<std::int32_t> head() const;
    std::optional<std::string> deprel() const;
    std::optional<std::string> deps() const;
    std::optional<std::string> misc() const;
    std::optional<std::int32_t> start_char() const;
    std::optional<std::int32_t> end_char() const;
    std::optional<bool> manual_expansion() const;
    std::vector<std::string> morphemes() const;
    std::vector<CorefAttachment> coref_chains() const;
    // The owning token; absent for empty words and the ROOT word.
    std::optional<Token> parent() const;
    Sentence sent() const;

    // Every setter throws std::logic_error "the synthetic ROOT word is
    // immutable" on the ROOT word before it changes anything.
    // Throws std::invalid_argument "a word must have non-empty text".
    void set_text(std::string text);
    void set_lemma(const std::optional<std::string>& lemma);
    void set_upos(const std::optional<std::string>& upos);
    void set_xpos(const std::optional<std::string>& xpos);
    void set_feats(const std::optional<std::string>& feats);
    // Throws std::invalid_argument "head out of range: -2147483648" for the
    // one value that marks an absent head.
    void set_head(std::optional<std::int32_t> head);
    void set_deprel(const std::optional<std::string>& deprel);
    void set_deps(const std::optional<std::string>& deps);
    void set_misc(const std::optional<std::string>& misc);
    void set_morphemes(const std::vector<std::string>& morphemes);

    const std::shared_ptr<DocumentStorage>& storage() const noexcept { return storage_; }
    bool same_view(const Word& other) const noexcept {
        return storage_ == other.storage_ && word_ == other.word_ &&
               sentence_ == other.sentence_;
    }

private:
    std::uint32_t row() const;
    std::uint32_t mutable_row() const;
    std::optional<std::string> get_string(
        std::vector<StringId> DocumentStorage::*column) const;
    void set_string(std::vector<StringId> DocumentStorage::*column,
                    const std::optional<std::string>& value);

    std::shared_ptr<DocumentStorage> storage_;
    std::uint32_t word_;
    std::uint32_t sentence_;
};

// An entity span.
class Span {
public:
    // Throws std::out_of_range "invalid span view".
    Span(std::shared_ptr<DocumentStorage> storage, std::uint32_t index);

    std::uint32_t index() const noexcept { return index_; }
    std::string text() const;
    std::string type() const;
    std::optional<std::int32_t> start_char() const;
    std::optional<std::int32_t> end_char() const;
    Sentence sent() const;
    Document doc() const;
    TokenSequence tokens() const;
    WordSequence words() const;

    const std::shared_ptr<DocumentStorage>& storage() const noexcept { return storage_; }
    bool same_view(const Span& other) const noexcept {
        return storage_ == other.storage_ && index_ == other.index_;
    }

private:
    std::uint32_t row() const;

    std::shared_ptr<DocumentStorage> storage_;
    std::uint32_t index_;
};

// Throws std::logic_error "the synthetic ROOT word is immutable" for the ROOT
// word.
void require_mutable_word(const Word& word);

namespace detail {

// The annotations that a run writes to its documents, stored together.
// Staging a value checks it as its setter does, pools its strings in its
// document and makes its lists, and changes no annotation; store() then
// writes every staged value without allocating. A failure while staging
// (an invalid value, running out of memory) leaves every document as it
// was, apart from pooled strings that nothing names. Values staged for one
// place are stored in the order staged. The documents must live, and must
// not be rebuilt, until store().
class StagedAnnotations {
public:
    using StringColumn = std::vector<StringId> DocumentStorage::*;
    using IntColumn = std::vector<std::int32_t> DocumentStorage::*;
    using ListColumn = std::vector<std::vector<StringId>> DocumentStorage::*;

    // Room for this many more values of each kind, so that staging them
    // allocates for their strings and lists alone.
    void reserve(std::size_t strings, std::size_t ints = 0, std::size_t lists = 0);

    // A string or list of a word column (word_lemma, word_upos,
    // word_morphemes, ...), an int of word_head; `what` names the value in
    // an error, as the setter's does.
    void set(const Word& word, StringColumn column, const std::optional<std::string>& value);
    void set(const Word& word, IntColumn column, std::optional<std::int32_t> value, const char* what);
    void set(const Word& word, ListColumn column, std::span<const std::string> values);
    // A string or list of a token column (token_ner, token_multi_ner, ...).
    void set(const Token& token, StringColumn column, const std::optional<std::string>& value);
    void set(const Token& token, ListColumn column, std::span<const std::string> values);
    // The document's language.
    void set_lang(const Document& document, const std::optional<std::string>& lang);
    // The document's entity spans, rebuilt from its tokens' NER tags as the
    // values staged so far will leave them.
    void rebuild_entities(const Document& document);

    // Writes every staged value and forgets it.
    void store() noexcept;

private:
    void stage(DocumentStorage& storage, StringColumn column, std::uint32_t row,
               const std::optional<std::string>& value);
    void stage(DocumentStorage& storage, ListColumn column, std::uint32_t row,
               std::span<const std::string> values);

    template <class Value>
    struct Write {
        DocumentStorage* storage;
        std::vector<Value> DocumentStorage::*column;
        std::uint32_t row;
        Value value;
    };
    std::vector<Write<StringId>> strings_;
    std::vector<Write<std::int32_t>> ints_;
    std::vector<Write<std::vector<StringId>>> lists_;
    std::vector<std::pair<DocumentStorage*, StringId>> langs_;
    std::vector<std::pair<DocumentStorage*, EntitySpans>> entities_;
};

// The document as building records, one per sentence: every token with its
// words and every empty word given when the document was built (empty words
// added later, such as those of coreference, are left out). The language,
// trees, coreference and entity spans are not part of the records. Rebuilding
// a storage from them gives the document back.
std::vector<SentenceInput> sentence_inputs_from_document(const Document& document);

}  // namespace detail

}  // namespace lintara

#if __has_include("lintara/sequence.hpp")
#include "lintara/sequence.hpp"
#endif
