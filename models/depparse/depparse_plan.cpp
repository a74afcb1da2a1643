// DepparsePlan: the public plan, and the entries that read sentences from
// documents and write heads and relations back.

#include <utility>

#include "lintara/interrupt.hpp"
#include "models/depparse/depparse_impl.hpp"
#include "runtime/bundle_opening.hpp"

namespace lintara {

std::vector<DepparseWord> collect_depparse_words(const WordSequence& words) {
    std::vector<DepparseWord> records;
    records.reserve(words.size());
    for (std::uint64_t i = 0; i < words.size(); ++i) {
        detail::sparse_interruption_point(i + 1, detail::kWordsPerInterruptionPoint);
        const Word word = words.at(static_cast<std::int64_t>(i));
        std::optional<std::string> upos = word.upos();
        std::optional<std::string> xpos = word.xpos();
        if (!upos && !xpos) kDepparseFamily.fail("POS must run before depparse");
        records.push_back({word.text(), word.lemma(), std::move(upos), std::move(xpos), word.feats()});
    }
    return records;
}

void stage_dependency_predictions(detail::StagedAnnotations& staged, const WordSequence& words,
                                  const std::vector<DependencyPrediction>& predictions) {
    if (predictions.size() != words.size()) {
        kDepparseFamily.fail("depparse word and prediction counts disagree");
    }
    staged.reserve(predictions.size(), predictions.size());
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        // Staging interns the strings in the document's pool and changes no
        // annotation: a stop here leaves the document as it was.
        detail::sparse_interruption_point(i + 1, detail::kWordsPerInterruptionPoint);
        const Word word = words.at(static_cast<std::int64_t>(i));
        staged.set(word, &DocumentStorage::word_head, predictions[i].head, "head");
        staged.set(word, &DocumentStorage::word_deprel, predictions[i].deprel);
    }
}

namespace {

// Writes the predictions of every sentence together: running out of memory
// leaves the documents as they were.
void apply_all_predictions(const std::vector<WordSequence>& words,
                           std::vector<std::vector<DependencyPrediction>> predictions) {
    detail::StagedAnnotations staged;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (std::size_t k = 0; k < predictions.size(); ++k) {
        pace.add(static_cast<std::int64_t>(predictions[k].size()) + 1);
        stage_dependency_predictions(staged, words[k], predictions[k]);
    }
    staged.store();
    // The documents are whole: what is left goes between interruption points.
    detail::release_in_steps(predictions);
}

}  // namespace

DepparsePlan::DepparsePlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kDepparseFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}
DepparsePlan::DepparsePlan(DepparsePlan&& other) noexcept = default;
DepparsePlan& DepparsePlan::operator=(DepparsePlan&& other) noexcept = default;
DepparsePlan::~DepparsePlan() = default;

const ModelBundle& DepparsePlan::bundle() const { return *impl_->bundle; }

std::vector<DependencyPrediction> DepparsePlan::parse(const std::vector<DepparseWord>& words) const {
    if (words.empty()) return {};
    return std::move(impl_->parse_many({words}).front());
}

// A document's sentences run together through the batched path. Sentences are
// read one after another; a sentence without tags stops the reading, and the
// sentences before it are parsed and written before the error is raised, as a
// sentence-by-sentence run would leave them.
Document DepparsePlan::process(Document document) const {
    const SentenceSequence sentences = document.sentences();
    std::vector<WordSequence> words;
    std::vector<std::vector<DepparseWord>> records;
    words.reserve(sentences.size());
    records.reserve(sentences.size());
    auto parse_and_apply = [&] {
        apply_all_predictions(words, impl_->parse_many(records));
    };
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (std::uint64_t s = 0; s < sentences.size(); ++s) {
        WordSequence sentence_words = sentences.at(static_cast<std::int64_t>(s)).words();
        pace.add(static_cast<std::int64_t>(sentence_words.size()) + 1);
        try {
            records.push_back(collect_depparse_words(sentence_words));
        } catch (const DepparseModelError&) {
            parse_and_apply();
            throw;
        }
        words.push_back(std::move(sentence_words));
    }
    parse_and_apply();
    detail::release_in_steps(records);
    return document;
}

std::vector<Document> DepparsePlan::process_bulk(std::vector<Document> documents) const {
    // Every sentence is read (and checked for tags) before any is parsed, and
    // every sentence parsed before any is written.
    std::vector<WordSequence> words;
    std::vector<std::vector<DepparseWord>> records;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (const Document& document : documents) {
        const SentenceSequence sentences = document.sentences();
        for (std::uint64_t s = 0; s < sentences.size(); ++s) {
            words.push_back(sentences.at(static_cast<std::int64_t>(s)).words());
            pace.add(static_cast<std::int64_t>(words.back().size()) + 1);
            records.push_back(collect_depparse_words(words.back()));
        }
    }
    apply_all_predictions(words, impl_->parse_many(records));
    detail::release_in_steps(records);
    return documents;
}

}  // namespace lintara
