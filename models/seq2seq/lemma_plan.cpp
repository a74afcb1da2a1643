// The lemmatiser: loading, the dictionary rules, the model's edit classes
// and the document runs.

#include <utility>

#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"
#include "models/seq2seq/lemma_impl.hpp"

namespace lintara {
namespace {

// An empty lemma is written as "_". For example, a dictionary entry mapping a form to "" yields
// "_".
std::string or_placeholder(std::string lemma) {
    if (lemma.empty()) return "_";
    return lemma;
}

}  // namespace

LemmaPlan::Impl::Impl(std::filesystem::path bundle_dir, bool verify_checksums) {
    OpenedBundle opened = check_bundle_kind(kLemmaFamily, bundle_dir, verify_checksums);
    bundle = std::move(opened.bundle);
    const detail::JsonValue& assets = opened.assets;
    const detail::JsonValue& config = assets.at("config", "assets");

    dict_only = config_bool(config, "dict_only");
    ensemble_dict = config_bool(config, "ensemble_dict");
    pos = config_bool(config, "pos");
    // A "caseless" at the top level of the assets that is present and not null overrides the
    // config's "caseless". Otherwise the config's value is used.
    const detail::JsonValue* top_caseless = assets.find("caseless");
    caseless = top_caseless != nullptr && !top_caseless->is_null()
                   ? top_caseless->as_bool("assets.caseless")
                   : config_bool(config, "caseless");

    const auto& tags = assets.at("pos_dict", "assets").as_object("assets.pos_dict");
    dictionary.reserve(tags.size());
    for (const auto& [tag, table] : tags) {
        const std::string path = "assets.pos_dict." + tag;
        const auto& forms = table.as_object(path);
        FormTable& entries = dictionary[tag];
        entries.reserve(forms.size());
        for (const auto& [form, lemma] : forms) {
            // Forms whose lemma is null get no entry, so they fall through to the model or to the
            // fallback.
            if (lemma.is_null()) continue;
            entries.try_emplace(form, lemma.as_string(path));
        }
    }

    // With dict_only set, the model stays null, and decide_without_model then settles every word.
    if (dict_only) return;
    // bundle_dir was passed to check_bundle_kind without std::move, so the seq2seq model opens
    // from the same directory.
    model = std::make_unique<Seq2SeqPlan>(std::move(bundle_dir), verify_checksums);
    // The lemma config's pos flag must match the model's, since every query carries a tag.
    if (model->uses_pos() != pos) {
        throw LemmaModelError("lemma config and seq2seq POS settings disagree");
    }
}

std::optional<std::string> LemmaPlan::Impl::decide_without_model(
    const std::string& word, const std::optional<std::string>& tag, Query& query) const {
    // A missing tag is sent as "_".
    query.key = caseless ? detail::unicode_lower(word) : word;
    query.tag = tag.value_or("_");
    if (dict_only || ensemble_dict) {
        // The word's own tag table is searched first, then the "*" table, and the first hit wins.
        // For example, with tag NOUN and key "mice", a miss in NOUN but "mice" -> "mouse" in "*"
        // gives "mouse". The dictionary is consulted only under dict_only or ensemble_dict.
        for (std::string_view table_tag : {std::string_view(query.tag), std::string_view("*")}) {
            const auto table = dictionary.find(table_tag);
            if (table == dictionary.end()) continue;
            const auto entry = table->second.find(query.key);
            if (entry != table->second.end()) return or_placeholder(entry->second);
        }
    }
    // A dictionary miss without a model returns the key itself, so with caseless set, "Dogs"
    // becomes "dogs". Otherwise the filled query goes to the model.
    if (dict_only || !model) return or_placeholder(query.key);
    return std::nullopt;
}

std::string LemmaPlan::Impl::from_prediction(const Query& query,
                                             const Seq2SeqPrediction& prediction) const {
    std::string lemma;
    // A missing edit class counts as class 0, the model's generated text. Class 1 keeps the key
    // and class 2 lowercases it.
    switch (prediction.edit_class.value_or(0)) {
        case 0:
            lemma = prediction.text;
            break;
        case 1:
            lemma = query.key;
            break;
        case 2:
            lemma = detail::unicode_lower(query.key);
            break;
        default:
            throw LemmaModelError("seq2seq returned an unknown lemma edit class");
    }
    // An empty lemma, or one containing "<UNK>", falls back to the key. The key in turn becomes
    // "_" if it is empty.
    if (lemma.empty() || lemma.find("<UNK>") != std::string::npos) lemma = query.key;
    return or_placeholder(std::move(lemma));
}

std::string LemmaPlan::Impl::lemmatize_one(const std::string& word,
                                           const std::optional<std::string>& tag) const {
    Query query;
    if (auto lemma = decide_without_model(word, tag, query)) return std::move(*lemma);
    // The model is non-null here, because decide_without_model returns a lemma whenever there is
    // none.
    return from_prediction(query, model->predict(query.key, query.tag, std::nullopt, false));
}

std::vector<std::string> LemmaPlan::Impl::lemmatize_many(
    const std::vector<std::string>& words,
    const std::vector<std::optional<std::string>>& tags) const {
    // Each word needs its own tag entry, which may be nullopt.
    if (words.size() != tags.size()) {
        throw LemmaModelError("lemma word and POS batches must have equal lengths");
    }
    std::vector<std::string> lemmas(words.size());
    // positions[j] is the index in words of queries[j], so each prediction returns to its own
    // word.
    std::vector<std::size_t> positions;
    std::vector<Query> queries;
    for (std::size_t i = 0; i < words.size(); ++i) {
        detail::sparse_interruption_point(i, detail::kWordsPerInterruptionPoint);
        Query query;
        if (auto lemma = decide_without_model(words[i], tags[i], query)) {
            lemmas[i] = std::move(*lemma);
        } else {
            positions.push_back(i);
            queries.push_back(std::move(query));
        }
    }
    // When every word is settled without the model, the model is never called.
    if (queries.empty()) return lemmas;

    std::vector<std::string> keys;
    std::vector<std::optional<std::string>> query_tags;
    keys.reserve(queries.size());
    query_tags.reserve(queries.size());
    for (const Query& query : queries) {
        detail::sparse_interruption_point(keys.size() + 1, detail::kWordsPerInterruptionPoint);
        keys.push_back(query.key);
        query_tags.emplace_back(query.tag);
    }
    // All unsettled words go to the model in one call. at(j) throws if fewer predictions come back
    // than queries were sent.
    std::vector<Seq2SeqPrediction> predictions = model->predict_many(keys, query_tags, std::nullopt, false);
    for (std::size_t j = 0; j < queries.size(); ++j) {
        detail::sparse_interruption_point(j + 1, detail::kWordsPerInterruptionPoint);
        lemmas[positions[j]] = from_prediction(queries[j], predictions.at(j));
    }
    // The lemmas are already in place, so the batch's working vectors are let go between
    // interruption points.
    detail::release_in_steps(predictions);
    detail::release_in_steps(queries);
    detail::release_in_steps(keys);
    detail::release_in_steps(query_tags);
    return lemmas;
}

LemmaPlan::LemmaPlan(std::filesystem::path bundle_dir, bool verify_checksums)
    : impl_(load_with_family_errors(kLemmaFamily, [&] {
          return std::make_unique<Impl>(std::move(bundle_dir), verify_checksums);
      })) {}
LemmaPlan::LemmaPlan(LemmaPlan&& other) noexcept = default;
LemmaPlan& LemmaPlan::operator=(LemmaPlan&& other) noexcept = default;
LemmaPlan::~LemmaPlan() = default;

const ModelBundle& LemmaPlan::bundle() const { return *impl_->bundle; }

bool LemmaPlan::uses_pos() const { return impl_->pos; }

std::string LemmaPlan::lemmatize(const std::string& word,
                                 const std::optional<std::string>& pos) const {
    // A single word goes through the same rules as a batch, and the model is called only if the
    // dictionary and the fallback leave it unsettled.
    return impl_->lemmatize_one(word, pos);
}

// One document runs as a batch of one: its dictionary misses share the
// model's batches, and nothing is written unless every lemma is known.
Document LemmaPlan::process(Document document) const {
    std::vector<Document> one;
    one.push_back(std::move(document));
    return std::move(process_bulk(std::move(one)).front());
}

// Every lemma is decided before any is written, so a failure or a stop
// leaves the documents as they were.
std::vector<Document> LemmaPlan::process_bulk(std::vector<Document> documents) const {
    std::vector<std::string> texts;
    std::vector<std::optional<std::string>> tags;
    for (const Document& document : documents) {
        const WordSequence words = document.words();
        const std::size_t count = words.size();
        for (std::size_t i = 0; i < count; ++i) {
            detail::sparse_interruption_point(texts.size() + 1, detail::kWordsPerInterruptionPoint);
            const Word word = words.at(static_cast<std::int64_t>(i));
            texts.push_back(word.text());
            // The word's upos is its tag, and nullopt is sent as "_".
            tags.push_back(word.upos());
        }
    }
    // Every lemma of every document is decided here, before anything is staged.
    std::vector<std::string> lemmas = impl_->lemmatize_many(texts, tags);
    // Written together once all are pooled: running out of memory leaves
    // the documents as they were. Staging interns the strings in the
    // documents' pools and changes no annotation: a stop there leaves the
    // documents as they were.
    detail::StagedAnnotations staged;
    staged.reserve(lemmas.size());
    std::size_t next = 0;
    for (const Document& document : documents) {
        const WordSequence words = document.words();
        const std::size_t count = words.size();
        for (std::size_t i = 0; i < count; ++i) {
            // next runs across all documents in the same order as the collection loop, so
            // lemmas[next] belongs to this word.
            detail::sparse_interruption_point(next + 1, detail::kWordsPerInterruptionPoint);
            staged.set(words.at(static_cast<std::int64_t>(i)), &DocumentStorage::word_lemma, lemmas[next++]);
        }
    }
    // Nothing is written to the documents before this single store.
    staged.store();
    // The documents are whole: what is left goes between interruption points.
    detail::release_in_steps(lemmas);
    detail::release_in_steps(texts);
    detail::release_in_steps(tags);
    return documents;
}

}  // namespace lintara
