// ConstituencyPlan: the public entry points.

#include "lintara/constituency.hpp"

#include <utility>

#include "lintara/interrupt.hpp"
#include "models/constituency/constituency_impl.hpp"
#include "runtime/bundle_opening.hpp"

namespace lintara {

// Any failure while building Impl from the bundle is reported through load_with_family_errors
// under the constituency family, so callers see one kind of loading error.
ConstituencyPlan::ConstituencyPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kConstituencyFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}
ConstituencyPlan::ConstituencyPlan(ConstituencyPlan&& other) noexcept = default;
ConstituencyPlan& ConstituencyPlan::operator=(ConstituencyPlan&& other) noexcept = default;
ConstituencyPlan::~ConstituencyPlan() = default;

const ModelBundle& ConstituencyPlan::bundle() const { return *impl_->bundle; }

bool ConstituencyPlan::uses_xpos() const { return impl_->uses_xpos; }

ConstituencyTree ConstituencyPlan::parse(const std::vector<std::string>& words,
                                         const std::vector<std::string>& tags) const {
    // A single sentence is parsed as a batch of one, so front() is its only tree; an empty
    // sentence or a length mismatch fails inside parse_many before front() is reached.
    return impl_->parse_many({words}, {tags}).front();
}

std::vector<ConstituencyTree> ConstituencyPlan::parse_many(
    const std::vector<std::vector<std::string>>& words,
    const std::vector<std::vector<std::string>>& tags) const {
    return impl_->parse_many(words, tags);
}

Document ConstituencyPlan::process(Document document) const {
    // Every sentence's words and tags are read before any is parsed, and
    // trees are stored only once all are parsed.
    const SentenceSequence sentences = document.sentences();
    std::vector<std::vector<std::string>> words(sentences.size());
    std::vector<std::vector<std::string>> tags(sentences.size());
    const bool xpos = impl_->uses_xpos;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (std::uint64_t s = 0; s < sentences.size(); ++s) {
        const WordSequence sentence_words = sentences.at(static_cast<std::int64_t>(s)).words();
        // Each sentence counts one more than its words, so a long run of empty sentences still
        // advances the pacer toward its next interruption point.
        pace.add(static_cast<std::int64_t>(sentence_words.size()) + 1);
        for (std::uint64_t i = 0; i < sentence_words.size(); ++i) {
            const Word word = sentence_words.at(static_cast<std::int64_t>(i));
            // uses_xpos picks the tag set the network was trained on; one missing tag fails the
            // whole document before any parsing starts.
            std::optional<std::string> tag = xpos ? word.xpos() : word.upos();
            if (!tag) {
                kConstituencyFamily.fail(std::string("constituency requires ") +
                                         (xpos ? "XPOS" : "UPOS") + " on every word");
            }
            words[s].push_back(word.text());
            tags[s].push_back(std::move(*tag));
        }
    }
    // parse_many returns trees in input order, so trees[s] belongs to sentence s; a sentence
    // without words makes the call fail here and none is set.
    std::vector<ConstituencyTree> trees = impl_->parse_many(words, tags);
    for (std::uint64_t s = 0; s < sentences.size(); ++s) {
        sentences.at(static_cast<std::int64_t>(s)).set_constituency(trees[s]);
    }
    // The document is whole: what is left goes between interruption points.
    detail::release_in_steps(trees);
    detail::release_in_steps(tags);
    detail::release_in_steps(words);
    return document;
}

std::vector<Document> ConstituencyPlan::process_bulk(std::vector<Document> documents) const {
    // Documents are processed one at a time, each moved in and replaced; an exception from any of
    // them propagates out of the loop.
    for (Document& document : documents) document = process(std::move(document));
    return documents;
}

}  // namespace lintara
