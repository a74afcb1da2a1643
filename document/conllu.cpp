#include <algorithm>
#include <string>
#include <string_view>

#include "lintara/document.hpp"
#include "lintara/storage.hpp"

namespace lintara {

namespace {

// An optional string column: "_" when absent or empty.
void conll_field(std::string& out, const StringPool& pool, StringId id) {
    if (id != kNoIndex) {
        const std::string& value = pool.get(id);
        if (!value.empty()) {
            out += value;
            return;
        }
    }
    out += '_';
}

// The ten tab-separated columns of one word row, regular or empty.
void conll_word_line(std::string& out, const DocumentStorage& st, std::uint32_t row) {
    const StringPool& pool = st.pool;
    out += std::to_string(st.word_id[row]);
    if (st.word_empty_index[row] != detail::kNoInt) {
        out += '.';
        out += std::to_string(st.word_empty_index[row]);
    }
    out += '\t';
    out += pool.get(st.word_text[row]);
    for (const auto* column : {&st.word_lemma, &st.word_upos, &st.word_xpos, &st.word_feats}) {
        out += '\t';
        conll_field(out, pool, (*column)[row]);
    }
    out += '\t';
    if (st.word_head[row] == detail::kNoInt) {
        out += '_';
    } else {
        out += std::to_string(st.word_head[row]);
    }
    out += '\t';
    conll_field(out, pool, st.word_deprel[row]);
    out += '\t';
    conll_field(out, pool, st.word_deps[row]);
    out += '\t';

    const std::size_t misc_start = out.size();
    if (st.word_misc[row] != kNoIndex) out += pool.get(st.word_misc[row]);
    const auto& morphemes = st.word_morphemes[row];
    if (!morphemes.empty()) {
        if (out.size() != misc_start) out += '|';
        out += "Morphemes=";
        for (std::size_t k = 0; k < morphemes.size(); ++k) {
            if (k != 0) out += ',';
            out += pool.get(morphemes[k]);
        }
    }
    if (out.size() == misc_start) out += '_';
}

void write_sentence(std::string& out, const DocumentStorage& st, std::uint32_t i) {
    const StringPool& pool = st.pool;
    bool has_sent_id = false;
    bool has_text = false;
    for (StringId id : st.sentence_comments[i]) {
        const std::string& comment = pool.get(id);
        out += comment;
        out += '\n';
        has_sent_id = has_sent_id || comment.starts_with("# sent_id");
        has_text = has_text || comment.starts_with("# text");
    }
    if (!has_sent_id) {
        out += "# sent_id = ";
        const StringId sent_id = st.sentence_sent_id[i];
        out += sent_id != kNoIndex ? pool.get(sent_id) : std::to_string(i);
        out += '\n';
    }
    if (!has_text && st.sentence_text[i] != kNoIndex) {
        const std::string& text = pool.get(st.sentence_text[i]);
        if (!text.empty()) {
            out += "# text = ";
            out += text;
            out += '\n';
        }
    }

    // Token and word lines, separated by "\n" with none after the last.
    bool first_line = true;
    auto start_line = [&] {
        if (!first_line) out += '\n';
        first_line = false;
    };
    // Empty words go out at token boundaries in CoNLL-U order (word id, then
    // empty index), whatever order they were added in.
    std::vector<std::uint32_t> empties = st.sentence_empty_words[i];
    std::stable_sort(empties.begin(), empties.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::pair(st.word_id[a], st.word_empty_index[a]) <
               std::pair(st.word_id[b], st.word_empty_index[b]);
    });
    std::size_t cursor = 0;
    for (std::uint32_t t = st.sentence_token_offsets[i]; t < st.sentence_token_offsets[i + 1];
         ++t) {
        while (cursor < empties.size() && st.word_id[empties[cursor]] < st.token_id_start[t]) {
            start_line();
            conll_word_line(out, st, empties[cursor++]);
        }
        if (st.token_id_start[t] != st.token_id_end[t]) {
            start_line();
            out += std::to_string(st.token_id_start[t]);
            out += '-';
            out += std::to_string(st.token_id_end[t]);
            out += '\t';
            out += pool.get(st.token_text[t]);
            out += "\t_\t_\t_\t_\t_\t_\t_\t";
            conll_field(out, pool, st.token_misc[t]);
        }
        for (std::uint32_t w = st.token_word_begin[t]; w < st.token_word_end[t]; ++w) {
            start_line();
            conll_word_line(out, st, w);
        }
    }
    for (; cursor < empties.size(); ++cursor) {
        start_line();
        conll_word_line(out, st, empties[cursor]);
    }
}

}  // namespace

std::string Sentence::to_conll() const {
    std::string out;
    write_sentence(out, *storage_, row());
    return out;
}

std::string Document::to_conll() const {
    const DocumentStorage& st = *storage_;
    std::string out;
    const auto sentence_count = static_cast<std::uint32_t>(st.sentence_text.size());
    for (std::uint32_t i = 0; i < sentence_count; ++i) {
        if (i != 0) out += "\n\n";
        write_sentence(out, st, i);
    }
    return out;
}

}  // namespace lintara
