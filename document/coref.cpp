/*
 * Checks coreference chains against a document's words and stores them as one shared list of
 * chains, plus a list of links for each word row that names chains by their position.
 * prepare_coref does all checking and allocation first. A counting pass sizes each row's link list
 * exactly, then a second pass over the same chains in the same order fills the lists, so zero
 * mentions line up with the rows the first pass recorded. set_coref and
 * replace_added_words_and_coref only swap the prepared vectors in afterwards, so a refused call
 * leaves the old chains in place, and the data swapped out is released between interruption
 * points. Word::coref_chains turns a row's links back into attachments that share the stored
 * chains.
 */
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "document/columns.hpp"
#include "lintara/coref.hpp"
#include "lintara/document.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/storage.hpp"

namespace lintara {

// ---------------------------------------------------------------------------
// Values

CorefMention::CorefMention(std::int32_t sentence, CorefWordPosition start_word,
                           CorefWordPosition end_word)
    : sentence_(sentence), start_word_(start_word), end_word_(end_word) {
    // Only the sentence index is checked here; word positions are checked against the document
    // when the chains are stored, in prepare_coref.
    if (sentence < 0) {
        throw std::invalid_argument("a coreference mention sentence index cannot be negative");
    }
}

CorefChain::CorefChain(std::int32_t index, std::vector<CorefMention> mentions,
                       std::string representative_text,
                       std::optional<std::int32_t> representative_index)
    : index_(index),
      mentions_(std::move(mentions)),
      representative_text_(std::move(representative_text)),
      representative_index_(representative_index) {
    if (index < 0) throw std::invalid_argument("a coreference chain index cannot be negative");
    // The representative must be one of this chain's own mentions: with 3 mentions only 0, 1 or 2
    // pass. A negative value is refused before the unsigned cast, which would otherwise turn -1
    // into a huge number.
    if (representative_index &&
        (*representative_index < 0 ||
         static_cast<std::uint64_t>(*representative_index) >= mentions_.size())) {
        throw std::invalid_argument("the representative coreference mention index is invalid");
    }
}

CorefAttachment::CorefAttachment(std::shared_ptr<const CorefChain> chain, bool is_start,
                                 bool is_end, bool is_representative)
    : chain_(std::move(chain)),
      is_start_(is_start),
      is_end_(is_end),
      is_representative_(is_representative) {}

// ---------------------------------------------------------------------------
// Storing chains

namespace {

// Chains ready to be stored: the chains themselves and every word row's
// attachments.
struct PreparedCoref {
    // Copies of the given chains, kept in order; each link names its chain by position in this
    // list.
    std::vector<std::shared_ptr<const CorefChain>> chains;
    // One link list per word row, indexed by row.
    std::vector<std::vector<CorefLink>> links;
};

// Checks `chains` against the document's words and makes the attachments of
// `rows` word rows, without changing the document (so it looks for signals
// as it goes). `empty_row(sentence, id, empty_index)` finds the row of an
// empty word (nullopt for none).
template <class EmptyRow>
PreparedCoref prepare_coref(const DocumentStorage& d, const std::vector<CorefChain>& chains,
                            std::size_t rows, EmptyRow&& empty_row) {
    // Chain positions are stored in links, so a count above CorefLink::kChainLimit is refused
    // before anything is built.
    if (chains.size() > CorefLink::kChainLimit) {
        throw std::overflow_error("too many coreference chains for one document");
    }
    PreparedCoref prepared;
    prepared.chains.reserve(chains.size());
    // counts[row] is how many links that row will receive; the first pass fills it so the second
    // can reserve exact sizes.
    std::vector<std::size_t> counts(rows, 0);
    // Consumed in the same order by zero_row in the second pass.
    std::vector<std::uint32_t> zero_rows;  // the empty word of each zero mention, in order
    // sentence_word_offsets has one entry more than there are sentences, the last one ending the
    // last sentence's words.
    const std::int64_t sentence_count = static_cast<std::int64_t>(d.sentence_word_offsets.size()) - 1;

    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (const CorefChain& given : chains) {
        pace.add(1);
        auto chain = std::make_shared<const CorefChain>(given);
        for (const CorefMention& mention : chain->mentions()) {
            pace.add(1);
            const std::int64_t sentence = mention.sentence();
            if (sentence < 0 || sentence >= sentence_count) {
                throw std::out_of_range("a coreference mention has an invalid sentence index");
            }
            const CorefWordPosition start = mention.start_word();
            const CorefWordPosition end = mention.end_word();
            const auto s = static_cast<std::uint32_t>(sentence);

            // A zero mention must start and end at the same empty word, for example 3.1 to 3.1;
            // its link goes on that empty word's row, which empty_row finds.
            if (start.empty_index) {
                if (!end.empty_index || end.word != start.word ||
                    *end.empty_index != *start.empty_index) {
                    throw std::out_of_range("a zero coreference mention must name one empty word");
                }
                const std::optional<std::uint32_t> found = empty_row(s, start.word, *start.empty_index);
                if (!found) {
                    throw std::out_of_range("a zero coreference mention has no matching empty word");
                }
                zero_rows.push_back(*found);
                ++counts[*found];
                continue;
            }
            // An empty word may end a mention only if the mention also starts at it.
            if (end.empty_index) {
                throw std::out_of_range("a zero coreference mention must name one empty word");
            }

            // Word positions are relative to the sentence and half-open: with first_row 10 and
            // words [2, 5), rows 12, 13 and 14 each get a link. start == end passes the check and
            // links nothing.
            const std::int64_t first_row = d.sentence_word_offsets[s];
            const std::int64_t word_count = std::int64_t{d.sentence_word_offsets[s + 1]} - first_row;
            if (start.word < 0 || start.word > end.word || end.word > word_count) {
                throw std::out_of_range("a coreference mention has an invalid word range");
            }
            for (std::int64_t w = start.word; w < end.word; ++w) {
                ++counts[static_cast<std::size_t>(first_row + w)];
            }
        }
        prepared.chains.push_back(std::move(chain));
    }

    // Each word's attachments in a list of its exact size.
    prepared.links.resize(rows);
    // After these exact reservations, the emplace_back calls below never reallocate.
    for (std::size_t row = 0; row < rows; ++row) {
        pace.add(1);
        prepared.links[row].reserve(counts[row]);
    }
    // Zero mentions come up in the same order as in the first pass, so each one takes the next
    // recorded row.
    auto zero_row = zero_rows.begin();
    for (std::size_t c = 0; c < prepared.chains.size(); ++c) {
        pace.add(1);
        const auto chain = static_cast<std::uint32_t>(c);
        const std::vector<CorefMention>& mentions = prepared.chains[c]->mentions();
        const std::optional<std::int32_t> representative = prepared.chains[c]->representative_index();
        for (std::size_t k = 0; k < mentions.size(); ++k) {
            const CorefMention& mention = mentions[k];
            if (mention.start_word().empty_index) {
                // A zero mention never marks its word as representative.
                prepared.links[*zero_row++].emplace_back(chain, true, true, false);
                continue;
            }
            const std::int64_t first_row =
                d.sentence_word_offsets[static_cast<std::size_t>(mention.sentence())];
            const std::int64_t begin = mention.start_word().word;
            const std::int64_t stop = mention.end_word().word;
            // Every word of the representative mention is marked, not only its first word.
            const bool is_representative =
                representative && static_cast<std::uint64_t>(*representative) == k;
            // Advances by the word count plus one, so a zero-length mention still counts toward
            // the next interruption point.
            pace.add(stop - begin + 1);
            for (std::int64_t w = begin; w < stop; ++w) {
                prepared.links[static_cast<std::size_t>(first_row + w)].emplace_back(
                    chain, w == begin, w + 1 == stop, is_representative);
            }
        }
    }
    return prepared;
}

}  // namespace

void DocumentStorage::set_coref(const std::vector<CorefChain>& chains) {
    // Every mention is checked and every attachment made before the document
    // is touched, so a refused call leaves the old chains in place.
    PreparedCoref prepared = prepare_coref(
        *this, chains, word_coref.size(),
        [this](std::uint32_t s, std::int32_t id, std::int32_t index) -> std::optional<std::uint32_t> {
            // Only the sentence's listed empty words are searched, matching both word id and empty
            // index; the first match is returned.
            for (const std::uint32_t row : sentence_empty_words[s]) {
                if (word_id[row] == id && word_empty_index[row] == index) return row;
            }
            return std::nullopt;
        });
    // After these swaps, prepared holds the previous attachments and chains.
    word_coref.swap(prepared.links);
    coref_chains.swap(prepared.chains);
    // The old attachments go between interruption points.
    detail::release_in_steps(prepared.links);
}

void DocumentStorage::replace_added_words_and_coref(const std::vector<AddedEmptyWord>& added,
                                                    const std::vector<CorefChain>& chains) {
    // The words as they will be: the rows before input_word_rows, then the
    // added words in order. Everything is checked, pooled and made first;
    // the columns then change without allocating.
    const auto kept = static_cast<std::uint32_t>(input_word_rows);
    // Only empty words among the kept rows stay in the lists; rows at or past input_word_rows are
    // dropped and replaced by the words in added.
    std::vector<std::vector<std::uint32_t>> empty_words(sentence_empty_words.size());
    for (std::size_t s = 0; s < empty_words.size(); ++s) {
        detail::sparse_interruption_point(s + 1, detail::kWordsPerInterruptionPoint);
        for (const std::uint32_t row : sentence_empty_words[s]) {
            if (row < kept) empty_words[s].push_back(row);
        }
    }
    // A kept row is read from the columns, and a future row kept + k is read from added[k], so
    // lookups see the words as they will be before any column changes.
    const auto id_of = [&](std::uint32_t row) {
        return row < kept ? std::pair{word_id[row], word_empty_index[row]}
                          : std::pair{added[row - kept].word.id, *added[row - kept].word.empty_index};
    };
    std::vector<detail::PooledWord> pooled;
    pooled.reserve(added.size());
    for (std::size_t k = 0; k < added.size(); ++k) {
        detail::sparse_interruption_point(k + 1, detail::kWordsPerInterruptionPoint);
        const std::uint32_t s = added[k].sentence;
        const WordInput& word = added[k].word;
        // The sentence and the word are checked before the word's empty index is read and
        // compared.
        if (s >= empty_words.size()) throw std::out_of_range("an empty word has an invalid sentence");
        detail::check_empty_word(word);
        // Duplicates are looked for among the kept empty words and among words added earlier in
        // this call, since each accepted word is listed at once.
        for (const std::uint32_t r : empty_words[s]) {
            if (id_of(r) == std::pair{word.id, *word.empty_index}) {
                throw std::invalid_argument("an empty word ID is duplicated within a sentence");
            }
        }
        empty_words[s].push_back(kept + static_cast<std::uint32_t>(k));
        // Pooling only adds strings to the pool; if a later check throws, those strings stay but
        // the columns are as before.
        pooled.push_back(detail::pool_word(pool, word));
    }
    const std::size_t rows = kept + added.size();
    PreparedCoref prepared = prepare_coref(
        *this, chains, rows,
        [&](std::uint32_t s, std::int32_t id, std::int32_t index) -> std::optional<std::uint32_t> {
            for (const std::uint32_t row : empty_words[s]) {
                if (id_of(row) == std::pair{id, index}) return row;
            }
            return std::nullopt;
        });
    // Reserving is the last step that can throw; after it, the columns are cut back and refilled
    // within their capacity.
    detail::reserve_word_rows(*this, rows);

    // Nothing below allocates.
    detail::truncate_word_rows(*this, kept);
    for (std::size_t k = 0; k < added.size(); ++k) {
        const WordInput& word = added[k].word;
        // Added empty words belong to no token (kNoIndex), and absent character offsets go into
        // the columns as -1.
        detail::push_word_row(*this, added[k].sentence, kNoIndex, *word.empty_index, word,
                              word.start_char.value_or(-1), word.end_char.value_or(-1), pooled[k]);
    }
    // empty_words now holds the previous lists, which are released below with the old attachments.
    sentence_empty_words.swap(empty_words);
    word_coref.swap(prepared.links);
    coref_chains.swap(prepared.chains);
    // The document is whole: its old attachments go between interruption
    // points.
    detail::release_in_steps(prepared.links);
    detail::release_in_steps(empty_words);
}

// ---------------------------------------------------------------------------
// Handles

void Document::set_coref(const std::vector<CorefChain>& chains) { storage_->set_coref(chains); }

// Returns the stored list itself, whose contents set_coref replaces by swapping.
const std::vector<std::shared_ptr<const CorefChain>>& Document::coref() const noexcept {
    return storage_->coref_chains;
}

// ROOT has no row and so no chains. Each link becomes an attachment that shares the stored chain
// it names by position.
std::vector<CorefAttachment> Word::coref_chains() const {
    if (is_root()) return {};
    const std::vector<CorefLink>& links = storage_->word_coref[row()];
    std::vector<CorefAttachment> attachments;
    attachments.reserve(links.size());
    for (const CorefLink& link : links) {
        attachments.emplace_back(storage_->coref_chains[link.chain()], link.is_start(),
                                 link.is_end(), link.is_representative());
    }
    return attachments;
}

}  // namespace lintara
