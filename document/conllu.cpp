#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/misc.hpp"
#include "lintara/document.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/storage.hpp"
#include "lintara/unicode.hpp"

namespace lintara {

namespace {

// Appends `text` as part of one line: tabs, NUL and every line-breaking
// character become one space each, a CR LF pair one space.
void append_one_line(std::string& out, std::string_view text) {
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!detail::kMayBreakLine[static_cast<unsigned char>(text[at])]) continue;
        const std::size_t size = detail::line_breaking_size(text, at);
        if (size == 0) continue;
        out.append(text, from, at - from);
        out += ' ';
        from = at + size;
        at = from - 1;
    }
    out.append(text, from);
}

// The length of `text` without its trailing whitespace (unicode_is_space).
// Bytes that are not valid UTF-8 end the trim, as any other text does.
std::size_t trimmed_size(std::string_view text) {
    const auto continuation = [&](std::size_t at) {
        return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::size_t end = text.size();
    while (end != 0) {
        // The code point that ends at `end`: its lead byte lies at most three
        // continuation bytes back.
        std::size_t begin = end - 1;
        while (begin != 0 && end - begin < 4 && continuation(begin)) --begin;
        const detail::DecodedCodePoint decoded = detail::decode_code_point(text.substr(0, end), begin);
        if (decoded.length == 0 || begin + decoded.length != end ||
            !detail::unicode_is_space(decoded.value)) {
            break;
        }
        end = begin;
    }
    return end;
}

// An optional string column: "_" when absent or empty.
void conll_field(std::string& out, const StringPool& pool, StringId id) {
    if (id != kNoIndex) {
        const std::string& value = pool.get(id);
        if (!value.empty()) {
            append_one_line(out, value);
            return;
        }
    }
    out += '_';
}

std::optional<std::string_view> optional_view(const StringPool& pool, StringId id) {
    if (id == kNoIndex) return std::nullopt;
    return std::string_view(pool.get(id));
}

// The spacing a word's MISC is composed with: a token's own, absent for an
// empty word (whose MISC is written as stored).
struct Spacing {
    std::string_view before;
    std::string_view after;
};

// The ten tab-separated columns of one word row, regular or empty.
void conll_word_line(std::string& out, const DocumentStorage& st, std::uint32_t row,
                     const std::optional<Spacing>& spacing) {
    const StringPool& pool = st.pool;
    out += std::to_string(st.word_id[row]);
    if (st.word_empty_index[row] != detail::kNoInt) {
        out += '.';
        out += std::to_string(st.word_empty_index[row]);
    }
    out += '\t';
    append_one_line(out, pool.get(st.word_text[row]));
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
    const std::optional<std::string_view> stored = optional_view(pool, st.word_misc[row]);
    // Where composing leaves nothing (MISC of separators only), the stored
    // text stands, as in the dictionary export.
    const std::optional<std::string> composed =
        spacing ? detail::compose_misc(stored, spacing->before, spacing->after) : std::nullopt;
    if (composed) {
        append_one_line(out, *composed);
    } else if (stored) {
        append_one_line(out, *stored);
    }
    const auto& morphemes = st.word_morphemes[row];
    if (!morphemes.empty()) {
        if (out.size() != misc_start) out += '|';
        out += "Morphemes=";
        for (std::size_t k = 0; k < morphemes.size(); ++k) {
            if (k != 0) out += ',';
            append_one_line(out, pool.get(morphemes[k]));
        }
    }
    if (out.size() == misc_start) out += '_';
}

// Writes sentence `i`, with an interruption point every
// kWordsPerInterruptionPoint lines of the document (`pace`, which goes on
// from sentence to sentence): the text being written is the only thing that
// changes.
void write_sentence(std::string& out, const DocumentStorage& st, std::uint32_t i,
                    detail::InterruptionPacer& pace) {
    const StringPool& pool = st.pool;
    bool has_sent_id = false;
    bool has_text = false;
    for (StringId id : st.sentence_comments[i]) {
        const std::string& comment = pool.get(id);
        append_one_line(out, comment);
        out += '\n';
        has_sent_id = has_sent_id || comment.starts_with("# sent_id");
        has_text = has_text || comment.starts_with("# text");
    }
    if (!has_sent_id) {
        out += "# sent_id = ";
        const StringId sent_id = st.sentence_sent_id[i];
        append_one_line(out, sent_id != kNoIndex ? pool.get(sent_id) : std::to_string(i));
        out += '\n';
    }
    if (!has_text && st.sentence_text[i] != kNoIndex) {
        // One line, without the spacing that ends the sentence's last token.
        const std::size_t start = out.size();
        out += "# text = ";
        const std::size_t text_start = out.size();
        append_one_line(out, pool.get(st.sentence_text[i]));
        out.resize(text_start + trimmed_size(std::string_view(out).substr(text_start)));
        if (out.size() == text_start) {
            out.resize(start);
        } else {
            out += '\n';
        }
    }

    // Token and word lines, separated by "\n" with none after the last.
    bool first_line = true;
    auto start_line = [&] {
        pace.add(1);
        if (!first_line) out += '\n';
        first_line = false;
    };
    // Empty words go out in CoNLL-U order (word id, then empty index),
    // whatever order they were added in: x.y right after word x and the
    // earlier empty words of x, also inside a multi-word token.
    std::vector<std::uint32_t> empties = st.sentence_empty_words[i];
    std::stable_sort(empties.begin(), empties.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::pair(st.word_id[a], st.word_empty_index[a]) <
               std::pair(st.word_id[b], st.word_empty_index[b]);
    });
    std::size_t cursor = 0;
    auto write_empties_before = [&](std::int64_t limit) {
        for (; cursor < empties.size() && st.word_id[empties[cursor]] < limit; ++cursor) {
            start_line();
            conll_word_line(out, st, empties[cursor], std::nullopt);
        }
    };
    for (std::uint32_t t = st.sentence_token_offsets[i]; t < st.sentence_token_offsets[i + 1];
         ++t) {
        write_empties_before(st.token_id_start[t]);
        const std::string_view before = pool.get(st.token_spaces_before[t]);
        const std::string_view after = detail::spacing_after_text(st, t);
        const bool multi = st.token_id_start[t] != st.token_id_end[t];
        if (multi) {
            start_line();
            out += std::to_string(st.token_id_start[t]);
            out += '-';
            out += std::to_string(st.token_id_end[t]);
            out += '\t';
            append_one_line(out, pool.get(st.token_text[t]));
            out += "\t_\t_\t_\t_\t_\t_\t_\t";
            const std::optional<std::string> misc =
                detail::compose_misc(optional_view(pool, st.token_misc[t]), before, after);
            if (misc) {
                append_one_line(out, *misc);
            } else {
                out += '_';
            }
        }
        // The spacing belongs to the multi-word token line; its words have
        // none of their own.
        const Spacing spacing = multi ? Spacing{"", " "} : Spacing{before, after};
        for (std::uint32_t w = st.token_word_begin[t]; w < st.token_word_end[t]; ++w) {
            write_empties_before(st.word_id[w]);
            start_line();
            conll_word_line(out, st, w, spacing);
        }
    }
    write_empties_before(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

std::string Sentence::to_conll() const {
    std::string out;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    write_sentence(out, *storage_, row(), pace);
    return out;
}

std::string Document::to_conll() const {
    const DocumentStorage& st = *storage_;
    std::string out;
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    const auto sentence_count = static_cast<std::uint32_t>(st.sentence_text.size());
    for (std::uint32_t i = 0; i < sentence_count; ++i) {
        pace.add(1);
        if (i != 0) out += "\n\n";
        write_sentence(out, st, i, pace);
    }
    return out;
}

}  // namespace lintara
