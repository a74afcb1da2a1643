#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lintara/coref.hpp"
#include "lintara/text.hpp"
#include "lintara/tree.hpp"

namespace lintara {

// One word, regular or empty. Regular words have id >= 1 and no empty index;
// an empty word has id >= 0 and empty index >= 1 (CoNLL-U "id.empty_index").
struct WordInput {
    std::int32_t id = 0;
    std::optional<std::int32_t> empty_index;
    std::string text;
    std::optional<std::string> lemma;
    std::optional<std::string> upos;
    std::optional<std::string> xpos;
    std::optional<std::string> feats;
    std::optional<std::int32_t> head;
    std::optional<std::string> deprel;
    std::optional<std::string> deps;
    std::optional<std::string> misc;
    std::optional<std::int32_t> start_char;
    std::optional<std::int32_t> end_char;
    std::optional<bool> manual_expansion;
    std::vector<std::string> morphemes;
};

// One token with its words; it covers the word ids [id_start, id_end].
struct TokenInput {
    std::int32_t id_start = 0;
    std::int32_t id_end = 0;
    std::string text;
    std::optional<std::string> misc;
    std::optional<std::string> ner;
    std::vector<std::string> multi_ner;
    std::optional<std::int32_t> start_char;
    std::optional<std::int32_t> end_char;
    std::optional<bool> manual_expansion;
    std::string spaces_before;
    std::string spaces_after;
    std::vector<WordInput> words;
};

struct SentenceInput {
    std::vector<TokenInput> tokens;
    std::vector<WordInput> empty_words;
    std::optional<std::string> text;
    std::optional<std::string> sent_id;
    std::optional<std::string> speaker;
    std::optional<std::string> doc_id;
    std::optional<std::int32_t> sentiment;
    std::vector<std::string> comments;
};

// Who uses a storage from another thread, for a caller that must keep the
// storage's other users away meanwhile (the Python module marks the documents
// of a call while it runs without the interpreter lock, and the document a
// Python read is turning into objects). The library itself never reads or
// writes it, and replacing a storage's content leaves it as it is, so the
// caller may read it while the call runs.
class StorageHolder {
public:
    StorageHolder() = default;
    StorageHolder(const StorageHolder&) = delete;
    StorageHolder& operator=(const StorageHolder&) = delete;
    StorageHolder& operator=(StorageHolder&&) noexcept { return *this; }

    // The holding call's own address, or null while no call holds the storage.
    const void* holder = nullptr;
    // Reads in progress.
    std::uint32_t readers = 0;
};

// A document's entity spans, a column per field; sentence s holds the
// spans [sentence_offsets[s], sentence_offsets[s + 1]).
struct EntitySpans {
    std::vector<std::uint32_t> sentence_offsets{0};
    std::vector<std::uint32_t> sentence;
    std::vector<std::uint32_t> token_begin;
    std::vector<std::uint32_t> token_end;
    std::vector<std::uint32_t> word_begin;
    std::vector<std::uint32_t> word_end;
    std::vector<StringId> text;
    std::vector<StringId> type;
    std::vector<std::int32_t> start_char;
    std::vector<std::int32_t> end_char;
};

// An empty word added to a sentence of a built document.
struct AddedEmptyWord {
    std::uint32_t sentence = 0;
    WordInput word;
};

// The whole content of one document, one column per attribute. Absent values
// are sentinels: kNoIndex for strings, -1 for offsets, INT_MIN for head, empty
// index and sentiment, -1 for the manual-expansion flags. Offsets count code
// points of the text; end offsets are exclusive.
//
// Word rows come in three bands: the regular words of all tokens in document
// order [0, num_words), the empty words of the input records
// [num_words, input_word_rows), and empty words added later.
//
// Always owned through a shared pointer and never copied.
class DocumentStorage {
public:
    // Throws std::invalid_argument when the text is not valid UTF-8.
    explicit DocumentStorage(std::string text);

    DocumentStorage(const DocumentStorage&) = delete;
    DocumentStorage& operator=(const DocumentStorage&) = delete;

    // Fills this freshly constructed storage from the records. On failure the
    // storage is left partly filled and must be discarded.
    void build(const std::vector<SentenceInput>& sentences);
    // Rebuilds the whole content from the records, keeping only the document
    // language. On failure nothing changes.
    void replace(std::vector<SentenceInput> sentences);

    // Appends an empty word to a sentence and returns its word row.
    std::uint32_t add_empty_word(std::uint32_t sentence, WordInput word);
    // Removes the empty words added after building.
    void reset_generated_empty_words();
    // Recomputes the entity spans from the tokens' NER tags.
    void rebuild_entities();
    // Replaces the coreference chains and every word's attachments.
    void set_coref(const std::vector<CorefChain>& chains);
    // Replaces the empty words added after building with `added` (each
    // appended to its sentence, in order) and the coreference chains with
    // `chains`, which may name them.
    void replace_added_words_and_coref(const std::vector<AddedEmptyWord>& added,
                                       const std::vector<CorefChain>& chains);

    // Each of these changes the document all or nothing: what it computes
    // and every allocation come before the first column changes (pooled
    // strings aside), so that a failure, running out of memory included,
    // leaves the document as it was.

    // The entity spans that the tokens' NER tags would give were they
    // `token_tags` (one per token); their texts and types are pooled.
    EntitySpans entities_from_tags(const std::vector<StringId>& token_tags);
    // Puts `spans` in place of the entity spans (and leaves the old ones in
    // `spans`).
    void swap_entities(EntitySpans& spans) noexcept;

    Utf8Text text;
    StringPool pool;
    StringId lang = kNoIndex;

    std::vector<std::uint32_t> sentence_token_offsets{0};
    std::vector<std::uint32_t> sentence_word_offsets{0};
    std::vector<std::vector<std::uint32_t>> sentence_empty_words;
    std::vector<StringId> sentence_text;
    std::vector<StringId> sentence_sent_id;
    std::vector<StringId> sentence_speaker;
    std::vector<StringId> sentence_doc_id;
    std::vector<std::int32_t> sentence_sentiment;
    std::vector<std::vector<StringId>> sentence_comments;
    std::vector<std::shared_ptr<const TreeNode>> sentence_constituency;

    std::vector<std::uint32_t> token_sentence;
    std::vector<std::int32_t> token_id_start;
    std::vector<std::int32_t> token_id_end;
    std::vector<std::uint32_t> token_word_begin;
    std::vector<std::uint32_t> token_word_end;
    std::vector<StringId> token_text;
    std::vector<StringId> token_misc;
    std::vector<StringId> token_ner;
    std::vector<std::vector<StringId>> token_multi_ner;
    std::vector<std::int32_t> token_start_char;
    std::vector<std::int32_t> token_end_char;
    std::vector<std::int8_t> token_manual_expansion;
    std::vector<StringId> token_spaces_before;
    std::vector<StringId> token_spaces_after;

    std::vector<std::uint32_t> word_sentence;
    std::vector<std::uint32_t> word_token;
    std::vector<std::int32_t> word_id;
    std::vector<std::int32_t> word_empty_index;
    std::vector<StringId> word_text;
    std::vector<StringId> word_lemma;
    std::vector<StringId> word_upos;
    std::vector<StringId> word_xpos;
    std::vector<StringId> word_feats;
    std::vector<std::int32_t> word_head;
    std::vector<StringId> word_deprel;
    std::vector<StringId> word_deps;
    std::vector<StringId> word_misc;
    std::vector<std::int32_t> word_start_char;
    std::vector<std::int32_t> word_end_char;
    std::vector<std::int8_t> word_manual_expansion;
    std::vector<std::vector<StringId>> word_morphemes;
    std::vector<std::vector<CorefLink>> word_coref;

    // The entity spans, by sentence (entity_spans.sentence_offsets).
    EntitySpans entity_spans;

    std::vector<std::shared_ptr<const CorefChain>> coref_chains;

    std::uint64_t num_words = 0;
    std::uint64_t input_word_rows = 0;

    StorageHolder held_by;

private:
    // Member-wise move in declaration order; used by replace only.
    DocumentStorage& operator=(DocumentStorage&&) = default;
    // Lets go of the whole content of a storage that no document uses any
    // more (the old content of replace), a step at a time, each after an
    // interruption point: a document of a million words holds millions of
    // strings and lists. Leaves the storage unusable, to be destroyed.
    void release_in_steps();
};

namespace detail {
// Absent value of the head, empty index and sentiment columns.
inline constexpr std::int32_t kNoInt = INT32_MIN;
// Lets go of a document's inputs a thousand or so tokens at a time, each
// step after an interruption point (see release_in_steps).
void release_inputs_in_steps(std::vector<SentenceInput>& sentences);

}  // namespace detail

}  // namespace lintara
