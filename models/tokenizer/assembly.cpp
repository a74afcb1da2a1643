// The tokenizer's run operations and the assembly of labelled paragraphs into
// a document of sentences, tokens and words.

#include <algorithm>
#include <iterator>

#include "lintara/interrupt.hpp"

#include "models/tokenizer/tokenizer_impl.hpp"

namespace lintara {
namespace detail {
namespace {

// Tokens spanning more than this many units, counted from the first non-space unit to the closing
// unit, become "<UNK>".
constexpr std::size_t kLongestToken = 1000;
// Paragraphs longer than this many units are predicted one at a time rather than in a batch.
constexpr std::size_t kLongestBatchedParagraph = 1000;

// Only U+0020 counts as a space here, so tabs and other whitespace stay inside token text.
bool is_space(const TextUnit& unit) noexcept { return unit.code_point == 0x20; }

// True when spaces inside tokens are dropped for this language code (Chinese,
// Japanese, Korean), judged by its primary subtag, two-letter or three-letter.
bool drops_token_spaces(std::string_view lang) noexcept {
    // The primary subtag is the text before the first '-' or '_', or the whole code if there is
    // neither; for example "zh-Hant" gives "zh".
    const std::string_view primary = lang.substr(0, lang.find_first_of("-_"));
    for (const std::string_view code : {"zh", "ja", "ko", "zho", "jpn", "kor"}) {
        if (primary == code) return true;
    }
    return false;
}

}  // namespace

// Turns per-unit labels into sentences of single-word tokens, then fills each token's surrounding
// whitespace from the document text. A nonzero label closes the token accumulated since the last
// close. Labels 3 and 4 mark it MWT=Yes, and labels 2 and 4 also close the sentence.
Document assemble_document(const TokenizerPlan::Impl& impl, const Document& document,
                           const std::vector<Paragraph>& paragraphs,
                           const std::vector<std::vector<std::int64_t>>& labels) {
    if (labels.size() != paragraphs.size()) {
        throw TokenizerModelError("tokenizer paragraph and prediction counts disagree");
    }
    // For this model, ':' and ';' always take label 2, which ends both the token and the sentence,
    // whatever was predicted.
    const bool colon_rule = impl.shorthand == "la_ittb";
    const bool drop_spaces = drops_token_spaces(impl.lang);

    std::vector<SentenceInput> sentences;
    InterruptionPacer pace(kWordsPerInterruptionPoint);
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        const Paragraph& paragraph = paragraphs[p];
        const std::vector<std::int64_t>& paragraph_labels = labels[p];
        if (paragraph_labels.size() != paragraph.size()) {
            throw TokenizerModelError("tokenizer paragraph and prediction counts disagree");
        }
        SentenceInput sentence;
        // The 1-based id of the next token within the current sentence; it resets to 1 whenever a
        // sentence is pushed.
        std::int32_t n = 1;
        std::string acc;
        std::size_t first = 0;
        for (std::size_t t = 0; t < paragraph.size(); ++t) {
            pace.add(1);
            const TextUnit& unit = paragraph[t];
            if (acc.empty()) first = t;
            acc += unit.bytes;
            const std::int64_t label =
                colon_rule && (unit.code_point == ':' || unit.code_point == ';')
                    ? 2
                    : paragraph_labels[t];
            if (label == 0) continue;

            // Leading spaces are skipped; a run made only of spaces is dropped with no token.
            std::size_t c = first;
            while (c <= t && is_space(paragraph[c])) ++c;
            if (c > t) {
                acc.clear();
                continue;
            }
            // This loop stops at or before c, because unit c is known not to be a space.
            std::size_t d = t;
            while (is_space(paragraph[d])) --d;

            // The units before c are single space bytes.
            std::string text(acc.begin() + static_cast<std::ptrdiff_t>(c - first), acc.end());
            if (drop_spaces) std::erase(text, ' ');
            if (t - c + 1 > kLongestToken) text = "<UNK>";
            if (!text.empty()) {
                TokenInput token;
                token.id_start = token.id_end = n;
                token.text = std::move(text);
                if (label == 3 || label == 4) token.misc.emplace("MWT=Yes");
                // Offsets are the units' indices, with end_char one past the last non-space unit.
                token.start_char = static_cast<std::int32_t>(paragraph[c].index);
                token.end_char = static_cast<std::int32_t>(paragraph[d].index + 1);
                // This is a placeholder; the gap pass below overwrites it with the real text.
                token.spaces_after.assign(1, ' ');
                WordInput word;
                word.id = n;
                word.text = token.text;
                word.misc = token.misc;
                word.start_char = token.start_char;
                word.end_char = token.end_char;
                token.words.push_back(std::move(word));
                sentence.tokens.push_back(std::move(token));
                ++n;
            }
            acc.clear();
            // A sentence break on a sentence that has no tokens yet is ignored, so no empty
            // sentences are produced.
            if ((label == 2 || label == 4) && !sentence.tokens.empty()) {
                sentences.push_back(std::move(sentence));
                sentence = SentenceInput{};
                n = 1;
            }
        }
        // The last unit of every non-empty paragraph must carry a nonzero label, or its pending
        // text has no token.
        if (!acc.empty()) {
            throw TokenizerModelError("tokenizer prediction left an unfinished token");
        }
        // Sentences never span paragraphs; whatever is left open at a paragraph's end becomes its
        // own sentence.
        if (!sentence.tokens.empty()) sentences.push_back(std::move(sentence));
    }

    // The gaps between tokens, taken from the original text.
    const std::string& text = document.text();
    // Converts unit indices to byte offsets, so the gaps keep the original bytes, including
    // newlines between paragraphs.
    const auto slice = [&](std::size_t begin, std::size_t end) {
        const std::size_t from = document.byte_offset(begin);
        return text.substr(from, document.byte_offset(end) - from);
    };
    // This pointer runs across sentence and paragraph boundaries, so each gap belongs to the
    // spaces_after of the token before it.
    TokenInput* previous = nullptr;
    for (SentenceInput& sentence : sentences) {
        for (TokenInput& token : sentence.tokens) {
            pace.add(1);
            const auto start = static_cast<std::size_t>(*token.start_char);
            if (previous == nullptr) {
                // Only the document's first token gets spaces_before, which covers all text before
                // it.
                token.spaces_before = slice(0, start);
            } else {
                previous->spaces_after = slice(static_cast<std::size_t>(*previous->end_char), start);
            }
            previous = &token;
        }
    }
    // The last token's spaces_after runs to the document's end; a document without tokens gets no
    // gap text.
    if (previous != nullptr) {
        previous->spaces_after =
            slice(static_cast<std::size_t>(*previous->end_char), document.codepoint_count());
    }

    Document result(text, std::move(sentences));
    result.set_lang(impl.bundle->language());
    return result;
}

std::vector<std::vector<std::int64_t>> predict_paragraphs(
    const TokenizerPlan::Impl& impl, const std::vector<const Paragraph*>& paragraphs) {
    // Results are stored by input index, so batching never changes the output order.
    std::vector<std::vector<std::int64_t>> labels(paragraphs.size());
    std::vector<const Paragraph*> pending;
    std::vector<std::size_t> slots;
    // Sends the pending paragraphs as one batch and writes each result back to the input index
    // recorded in slots.
    const auto flush_batch = [&] {
        if (pending.empty()) return;
        std::vector<std::vector<std::int64_t>> results = predict_batch(impl, pending);
        for (std::size_t i = 0; i < results.size(); ++i) labels[slots[i]] = std::move(results[i]);
        pending.clear();
        slots.clear();
    };
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        const Paragraph& paragraph = *paragraphs[i];
        if (paragraph.size() <= kLongestBatchedParagraph) {
            pending.push_back(&paragraph);
            slots.push_back(i);
            // A batch is sent when it reaches exactly batch_size. If batch_size is 0 or less this
            // never happens, and batches are sent only before a long paragraph and at the end.
            if (static_cast<std::int64_t>(pending.size()) == impl.batch_size) flush_batch();
        } else {
            // Pending short paragraphs are sent before the long one is predicted alone.
            flush_batch();
            labels[i] = predict_paragraph(impl, paragraph);
        }
    }
    flush_batch();
    return labels;
}

}  // namespace detail

// Paragraphs from all documents are predicted in one pass, so a batch can span documents. Labels
// are then dealt back in order: document d takes the next paragraphs[d].size() entries.
std::vector<Document> TokenizerPlan::Impl::process_bulk(const std::vector<Document>& documents) const {
    std::vector<std::vector<detail::Paragraph>> paragraphs;
    // The reserve keeps the outer vector from reallocating while pointers to its paragraphs are
    // gathered in all.
    paragraphs.reserve(documents.size());
    std::vector<const detail::Paragraph*> all;
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    for (const Document& document : documents) {
        // The pacer is charged each document's byte count plus one, so empty documents still
        // count.
        pace.add(static_cast<std::int64_t>(document.text().size()) + 1);
        paragraphs.push_back(detail::split_paragraphs(document.text(), skip_newline));
        for (const detail::Paragraph& paragraph : paragraphs.back()) all.push_back(&paragraph);
    }
    std::vector<std::vector<std::int64_t>> all_labels = detail::predict_paragraphs(*this, all);
    std::vector<std::vector<std::vector<std::int64_t>>> labels(documents.size());
    auto next = all_labels.begin();
    for (std::size_t d = 0; d < documents.size(); ++d) {
        const auto count = static_cast<std::ptrdiff_t>(paragraphs[d].size());
        labels[d].assign(std::make_move_iterator(next), std::make_move_iterator(next + count));
        next += count;
    }

    // New documents: those passed in stay as they are.
    std::vector<Document> results;
    results.reserve(documents.size());
    for (std::size_t d = 0; d < documents.size(); ++d) {
        pace.add(static_cast<std::int64_t>(documents[d].text().size()) + 1);
        results.push_back(detail::assemble_document(*this, documents[d], paragraphs[d], labels[d]));
    }
    detail::release_in_steps(labels);
    detail::release_in_steps(paragraphs);
    return results;
}

// Predicts each paragraph alone, with no batching, then assembles the document the same way as the
// bulk path.
Document TokenizerPlan::process(const Document& document) const {
    std::vector<detail::Paragraph> paragraphs = detail::split_paragraphs(document.text(), impl_->skip_newline);
    std::vector<std::vector<std::int64_t>> labels;
    labels.reserve(paragraphs.size());
    for (const detail::Paragraph& paragraph : paragraphs) {
        labels.push_back(detail::predict_paragraph(*impl_, paragraph));
    }
    Document result = detail::assemble_document(*impl_, document, paragraphs, labels);
    detail::release_in_steps(labels);
    detail::release_in_steps(paragraphs);
    return result;
}

std::vector<Document> TokenizerPlan::process_bulk(const std::vector<Document>& documents) const {
    return impl_->process_bulk(documents);
}

std::vector<std::int64_t> TokenizerPlan::predict_labels(const std::string& text) const {
    std::vector<detail::Paragraph> paragraphs = detail::split_paragraphs(text, impl_->skip_newline);
    // Text that splits into more than one paragraph is rejected; text that yields no paragraphs
    // gives an empty label list.
    if (paragraphs.size() > 1) {
        throw TokenizerModelError("predict_labels expects text containing one tokenizer paragraph");
    }
    if (paragraphs.empty()) return {};
    std::vector<std::int64_t> labels = detail::predict_paragraph(*impl_, paragraphs.front());
    detail::release_in_steps(paragraphs);
    return labels;
}

}  // namespace lintara
