// A document back as the records it can be rebuilt from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/storage.hpp"

namespace lintara {
namespace detail {
namespace {

// The pool's optional lookup already returns a std::optional, so it is passed straight through for
// each optional string column.
std::optional<std::string> optional_string(const DocumentStorage& storage, StringId id) {
    return storage.pool.optional(id);
}

// Turns a stored sentinel back into an absent value: unless(-1, -1) is nullopt and unless(5, -1)
// is 5. The columns store kNoInt or -1 where the input left a value out.
template <class T>
std::optional<T> unless(T value, T absent) {
    return value == absent ? std::nullopt : std::optional<T>(value);
}

// Flag bytes have three states: any negative value is unset, 0 is false and any other value is
// true. So -1 gives nullopt and 2 gives true.
std::optional<bool> flag(std::int8_t value) {
    return value < 0 ? std::nullopt : std::optional<bool>(value != 0);
}

// Reads one word row back into a WordInput. Head and empty index use kNoInt as their absent
// marker, while character offsets use -1. text uses the plain get because build refuses words
// without text.
WordInput word_input(const DocumentStorage& storage, std::uint32_t row) {
    WordInput word;
    word.id = storage.word_id[row];
    word.empty_index = unless(storage.word_empty_index[row], kNoInt);
    word.text = storage.pool.get(storage.word_text[row]);
    word.lemma = optional_string(storage, storage.word_lemma[row]);
    word.upos = optional_string(storage, storage.word_upos[row]);
    word.xpos = optional_string(storage, storage.word_xpos[row]);
    word.feats = optional_string(storage, storage.word_feats[row]);
    word.head = unless(storage.word_head[row], kNoInt);
    word.deprel = optional_string(storage, storage.word_deprel[row]);
    word.deps = optional_string(storage, storage.word_deps[row]);
    word.misc = optional_string(storage, storage.word_misc[row]);
    word.start_char = unless(storage.word_start_char[row], -1);
    word.end_char = unless(storage.word_end_char[row], -1);
    word.manual_expansion = flag(storage.word_manual_expansion[row]);
    word.morphemes = storage.pool.get_all(storage.word_morphemes[row]);
    return word;
}

// A token's words are the contiguous rows [token_word_begin, token_word_end). With begin 7 and end
// 9, rows 7 and 8 are read in order.
TokenInput token_input(const DocumentStorage& storage, std::uint32_t token) {
    TokenInput record;
    record.id_start = storage.token_id_start[token];
    record.id_end = storage.token_id_end[token];
    record.text = storage.pool.get(storage.token_text[token]);
    record.misc = optional_string(storage, storage.token_misc[token]);
    record.ner = optional_string(storage, storage.token_ner[token]);
    record.multi_ner = storage.pool.get_all(storage.token_multi_ner[token]);
    record.start_char = unless(storage.token_start_char[token], -1);
    record.end_char = unless(storage.token_end_char[token], -1);
    record.manual_expansion = flag(storage.token_manual_expansion[token]);
    record.spaces_before = storage.pool.get(storage.token_spaces_before[token]);
    record.spaces_after = storage.pool.get(storage.token_spaces_after[token]);
    const std::uint32_t begin = storage.token_word_begin[token];
    const std::uint32_t end = storage.token_word_end[token];
    // The range is half-open, so end - begin is exactly the number of words pushed below.
    record.words.reserve(end - begin);
    for (std::uint32_t row = begin; row < end; ++row) {
        record.words.push_back(word_input(storage, row));
    }
    return record;
}

}  // namespace

// Inverts DocumentStorage::build. Sentence s covers tokens [sentence_token_offsets[s],
// sentence_token_offsets[s + 1]), so the offsets column is read one entry past count. The pacer is
// charged one unit per sentence and one per token.
std::vector<SentenceInput> sentence_inputs_from_document(const Document& document) {
    const DocumentStorage& storage = *document.storage();
    const std::size_t count = storage.sentence_text.size();
    std::vector<SentenceInput> sentences(count);
    InterruptionPacer pace(kWordsPerInterruptionPoint);
    for (std::size_t s = 0; s < count; ++s) {
        SentenceInput& sentence = sentences[s];
        const std::uint32_t first = storage.sentence_token_offsets[s];
        const std::uint32_t last = storage.sentence_token_offsets[s + 1];
        sentence.tokens.reserve(last - first);
        pace.add(1);
        for (std::uint32_t token = first; token < last; ++token) {
            pace.add(1);
            sentence.tokens.push_back(token_input(storage, token));
        }
        for (std::uint32_t row : storage.sentence_empty_words[s]) {
            // Only empty-word rows below input_word_rows are written back, so rows added after
            // build's input pass are left out of the rebuilt input.
            if (row < storage.input_word_rows) {
                sentence.empty_words.push_back(word_input(storage, row));
            }
        }
        sentence.text = optional_string(storage, storage.sentence_text[s]);
        sentence.sent_id = optional_string(storage, storage.sentence_sent_id[s]);
        sentence.speaker = optional_string(storage, storage.sentence_speaker[s]);
        sentence.doc_id = optional_string(storage, storage.sentence_doc_id[s]);
        sentence.sentiment = unless(storage.sentence_sentiment[s], kNoInt);
        sentence.comments = storage.pool.get_all(storage.sentence_comments[s]);
    }
    return sentences;
}

}  // namespace detail
}  // namespace lintara
