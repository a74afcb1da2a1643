// CorefPlan over documents: the regular words of every sentence resolved
// together, the clusters written as chains and zero mentions as empty words.

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "lintara/interrupt.hpp"
#include "models/coref/coref_impl.hpp"

namespace lintara {

CorefWrites coref_writes(const DocumentStorage& d, const CorefPrediction& prediction) {
    CorefWrites writes;
    const std::uint64_t words = d.num_words;
    // Empty indexes after (sentence, word id): 1 + the largest one in use,
    // counting the input's empty words (earlier runs' are replaced).
    std::map<std::pair<std::uint32_t, std::int32_t>, std::int32_t> last_empty_index;
    // Only the input's own empty words (rows below input_word_rows) seed the numbering. Rows past
    // that bound were added by an earlier run and are replaced, so they never raise an index. For
    // example, input empty words 3.1 and 3.2 in sentence 0 leave 2 under (0, 3), so the next zero
    // mention there gets 3.
    for (std::uint32_t s = 0; s < d.sentence_empty_words.size(); ++s) {
        for (const std::uint32_t row : d.sentence_empty_words[s]) {
            if (row >= d.input_word_rows) continue;
            // A new key starts at 0 through operator[], and max keeps the largest empty index seen
            // at that place.
            std::int32_t& last = last_empty_index[{s, d.word_id[row]}];
            last = std::max(last, d.word_empty_index[row]);
        }
    }

    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    // The three prediction lists are read in parallel by the cluster index c: spans[w] is the span
    // of the head cluster[w], and zeros lists that cluster's zero-mention heads. The same c
    // becomes the chain's id.
    for (std::size_t c = 0; c < prediction.word_clusters.size(); ++c) {
        pace.add(1);
        const std::vector<std::uint64_t>& cluster = prediction.word_clusters[c];
        const auto& spans = prediction.span_clusters[c];
        const std::vector<std::uint64_t>& zeros = prediction.zero_words[c];
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> mentions;
        mentions.reserve(cluster.size());
        for (std::size_t w = 0; w < cluster.size(); ++w) {
            mentions.emplace_back(spans[w].first, spans[w].second, cluster[w]);
        }
        // Sorting the (start, end, head) tuples puts the mentions in text order, so chain mentions
        // and the empty indexes they take follow the document.
        std::ranges::sort(mentions);

        std::vector<CorefMention> chain_mentions;
        std::optional<std::size_t> representative;
        std::uint64_t representative_length = 0;
        std::size_t representative_proper = 0;
        std::pair<std::uint64_t, std::uint64_t> representative_span;
        for (const auto& [start, end, head] : mentions) {
            pace.add(1);
            // The span must be non-empty and end within the regular words, with its first and last
            // word in one sentence. The sentence of end - 1 is only read after end <= words has
            // held.
            if (start >= end || end > words || d.word_sentence[start] != d.word_sentence[end - 1]) {
                kCorefFamily.fail("coref span crossed a sentence boundary");
            }
            const std::uint32_t s = d.word_sentence[start];
            const std::uint64_t first = d.sentence_word_offsets[s];
            const auto sentence = static_cast<std::int32_t>(s);
            // zeros is searched by binary search, so it must be sorted ascending. A zero mention
            // becomes one new empty word whose start and end are the same position, and it never
            // competes for the representative.
            if (std::ranges::binary_search(zeros, head)) {
                // The head's position within its sentence, from 0: head row 12 in a sentence whose
                // first row is 10 gives 2.
                const auto id = static_cast<std::int32_t>(head - first);
                // Pre-increment, so each zero mention at the same place takes the next index: 2
                // becomes 3, and a second mention there gets 4.
                const std::int32_t empty_index = ++last_empty_index[{s, id}];
                writes.empty_words.push_back({s, id, empty_index});
                const CorefWordPosition position{id, empty_index};
                chain_mentions.emplace_back(sentence, position, position);
                continue;
            }
            // Regular mentions keep sentence-relative positions with no empty index; end stays
            // exclusive, one past the last word.
            chain_mentions.emplace_back(sentence, CorefWordPosition{static_cast<std::int32_t>(start - first), {}},
                                        CorefWordPosition{static_cast<std::int32_t>(end - first), {}});
            const std::uint64_t length = end - start;
            std::size_t proper = 0;
            // Pacing counts every word the PROPN scan below reads, so long spans reach
            // interruption points as often as many short ones.
            pace.add(static_cast<std::int64_t>(end - start));
            for (std::uint64_t p = start; p < end; ++p) {
                const StringId upos = d.word_upos[p];
                // Words without a UPOS tag do not count as proper nouns.
                if (upos != kNoIndex && d.pool.get(upos) == "PROPN") ++proper;
            }
            // The longest mention wins; between equal lengths, the one with more PROPN words wins.
            // With strict comparisons, a full tie keeps the earlier mention in sorted order. For
            // example, two 2-word spans with 0 and 1 PROPN words pick the second.
            if (!representative || length > representative_length ||
                (length == representative_length && proper > representative_proper)) {
                representative = chain_mentions.size() - 1;
                representative_length = length;
                representative_proper = proper;
                representative_span = {start, end};
            }
        }

        std::string text;
        // The representative's words are joined by single spaces; a cluster made only of zero
        // mentions has none and gets "_".
        if (representative) {
            for (std::uint64_t p = representative_span.first; p < representative_span.second; ++p) {
                if (!text.empty()) text += ' ';
                text += d.pool.get(d.word_text[p]);
            }
        } else {
            text = "_";
        }
        // The representative is an index into chain_mentions, so zero mentions placed before it
        // shift it.
        writes.chains.emplace_back(static_cast<std::int32_t>(c), std::move(chain_mentions), std::move(text),
                                   representative ? std::optional<std::int32_t>(static_cast<std::int32_t>(*representative))
                                                  : std::nullopt);
    }
    return writes;
}

void apply_coref_writes(Document& document, const CorefWrites& writes) {
    // One WordInput is reused: text and lemma stay "_" for every added word, and only id and
    // empty_index change per entry.
    WordInput empty;
    empty.text = "_";
    empty.lemma = "_";
    std::vector<AddedEmptyWord> added;
    added.reserve(writes.empty_words.size());
    for (const CorefEmptyWord& word : writes.empty_words) {
        empty.id = word.id;
        empty.empty_index = word.empty_index;
        added.push_back({word.sentence, empty});
    }
    // The earlier run's empty words, the new ones and the chains change
    // together: a failure leaves the document as it was.
    document.storage()->replace_added_words_and_coref(added, writes.chains);
}

Document CorefPlan::process(Document document) const {
    const DocumentStorage& d = *document.storage();

    // The regular words of all sentences in order. Sentence ids are dense:
    // a sentence's rank among the sentences that have words.
    const std::size_t sentences = d.sentence_word_offsets.size() - 1;
    std::vector<std::string> words;
    std::vector<std::uint64_t> sentence_ids;
    std::vector<std::string> speakers;
    words.reserve(d.num_words);
    sentence_ids.reserve(d.num_words);
    speakers.reserve(d.num_words);
    std::uint64_t dense = 0;
    // Sentences without regular words are skipped and take no dense id: sentences of 3, 0 and 2
    // words give ids 0, 0, 0, 1, 1.
    for (std::size_t s = 0; s < sentences; ++s) {
        const std::uint32_t begin = d.sentence_word_offsets[s];
        const std::uint32_t end = d.sentence_word_offsets[s + 1];
        if (begin == end) continue;
        const StringId speaker_id = d.sentence_speaker[s];
        // A sentence without a speaker gets "_", the same value resolve fills in when no speakers
        // are given.
        const std::string speaker = speaker_id == kNoIndex ? std::string("_") : d.pool.get(speaker_id);
        for (std::uint32_t row = begin; row < end; ++row) {
            detail::sparse_interruption_point(words.size() + 1, detail::kWordsPerInterruptionPoint);
            words.push_back(d.pool.get(d.word_text[row]));
            sentence_ids.push_back(dense);
            speakers.push_back(speaker);
        }
        ++dense;
    }

    // Everything is computed before the document is written; the writing
    // reaches no interruption point. What is left goes between points.
    CorefPrediction prediction = resolve(words, sentence_ids, speakers);
    detail::release_in_steps(words);
    detail::release_in_steps(speakers);
    // d still refers to the document's storage, which nothing changes until apply_coref_writes.
    CorefWrites writes = coref_writes(d, prediction);
    detail::release_in_steps(prediction.word_clusters);
    detail::release_in_steps(prediction.span_clusters);
    detail::release_in_steps(prediction.zero_words);
    apply_coref_writes(document, writes);
    detail::release_in_steps(writes.chains);
    return document;
}

std::vector<Document> CorefPlan::process_bulk(std::vector<Document> documents) const {
    // Documents are resolved one after another, each moved in and its result moved back into the
    // same slot.
    for (Document& document : documents) document = process(std::move(document));
    return documents;
}

}  // namespace lintara
