#include <cstdint>
#include <stdexcept>
#include <utility>

#include "lintara/coref.hpp"
#include "lintara/document.hpp"
#include "lintara/storage.hpp"

namespace lintara {

// ---------------------------------------------------------------------------
// Values

CorefMention::CorefMention(std::int32_t sentence, CorefWordPosition start_word,
                           CorefWordPosition end_word)
    : sentence_(sentence), start_word_(start_word), end_word_(end_word) {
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

void DocumentStorage::set_coref(const std::vector<CorefChain>& chains) {
    // Every mention is checked, and each word's attachments counted, before
    // the document is touched, so a refused call leaves the old chains in
    // place; the attachments are then written once into lists of their exact
    // size.
    if (chains.size() > CorefLink::kChainLimit) {
        throw std::overflow_error("too many coreference chains for one document");
    }
    std::vector<std::shared_ptr<const CorefChain>> stored;
    stored.reserve(chains.size());
    std::vector<std::size_t> counts(word_coref.size(), 0);
    std::vector<std::uint32_t> zero_rows;  // the empty word of each zero mention, in order
    const std::int64_t sentence_count = static_cast<std::int64_t>(sentence_word_offsets.size()) - 1;

    for (const CorefChain& given : chains) {
        auto chain = std::make_shared<const CorefChain>(given);
        for (const CorefMention& mention : chain->mentions()) {
            const std::int64_t sentence = mention.sentence();
            if (sentence < 0 || sentence >= sentence_count) {
                throw std::out_of_range("a coreference mention has an invalid sentence index");
            }
            const CorefWordPosition start = mention.start_word();
            const CorefWordPosition end = mention.end_word();
            const auto s = static_cast<std::size_t>(sentence);

            if (start.empty_index) {
                if (!end.empty_index || end.word != start.word ||
                    *end.empty_index != *start.empty_index) {
                    throw std::out_of_range("a zero coreference mention must name one empty word");
                }
                const std::uint32_t* found = nullptr;
                for (const std::uint32_t& row : sentence_empty_words[s]) {
                    if (word_id[row] == start.word && word_empty_index[row] == *start.empty_index) {
                        found = &row;
                        break;
                    }
                }
                if (found == nullptr) {
                    throw std::out_of_range("a zero coreference mention has no matching empty word");
                }
                zero_rows.push_back(*found);
                ++counts[*found];
                continue;
            }
            if (end.empty_index) {
                throw std::out_of_range("a zero coreference mention must name one empty word");
            }

            const std::int64_t first_row = sentence_word_offsets[s];
            const std::int64_t word_count = std::int64_t{sentence_word_offsets[s + 1]} - first_row;
            if (start.word < 0 || start.word > end.word || end.word > word_count) {
                throw std::out_of_range("a coreference mention has an invalid word range");
            }
            for (std::int64_t w = start.word; w < end.word; ++w) {
                ++counts[static_cast<std::size_t>(first_row + w)];
            }
        }
        stored.push_back(std::move(chain));
    }

    for (std::size_t row = 0; row < word_coref.size(); ++row) {
        std::vector<CorefLink>& links = word_coref[row];
        if (counts[row] == 0) {
            std::vector<CorefLink>().swap(links);
        } else {
            links.clear();
            links.reserve(counts[row]);
        }
    }
    coref_chains = std::move(stored);

    auto zero_row = zero_rows.begin();
    for (std::size_t c = 0; c < coref_chains.size(); ++c) {
        const auto chain = static_cast<std::uint32_t>(c);
        const std::vector<CorefMention>& mentions = coref_chains[c]->mentions();
        const std::optional<std::int32_t> representative = coref_chains[c]->representative_index();
        for (std::size_t k = 0; k < mentions.size(); ++k) {
            const CorefMention& mention = mentions[k];
            if (mention.start_word().empty_index) {
                // A zero mention never marks its word as representative.
                word_coref[*zero_row++].emplace_back(chain, true, true, false);
                continue;
            }
            const std::int64_t first_row =
                sentence_word_offsets[static_cast<std::size_t>(mention.sentence())];
            const std::int64_t begin = mention.start_word().word;
            const std::int64_t stop = mention.end_word().word;
            const bool is_representative =
                representative && static_cast<std::uint64_t>(*representative) == k;
            for (std::int64_t w = begin; w < stop; ++w) {
                word_coref[static_cast<std::size_t>(first_row + w)].emplace_back(
                    chain, w == begin, w + 1 == stop, is_representative);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Handles

void Document::set_coref(const std::vector<CorefChain>& chains) { storage_->set_coref(chains); }

const std::vector<std::shared_ptr<const CorefChain>>& Document::coref() const noexcept {
    return storage_->coref_chains;
}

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
