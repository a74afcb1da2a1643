// Multi-word-token expansion of a document: the document becomes building
// records, marked tokens are expanded, the words of every sentence are
// renumbered from 1, and the storage is rebuilt in place from the records.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lintara/interrupt.hpp"
#include "models/seq2seq/mwt_impl.hpp"

namespace lintara {
namespace detail {
namespace {

constexpr std::string_view kMark = "MWT=Yes";

// The pieces of `text` between `separator`, in order, empty pieces included.
template <class Visit>
void for_each_piece(std::string_view text, char separator, Visit&& visit) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

bool is_marked(const std::optional<std::string>& misc) {
    if (!misc) return false;
    bool marked = false;
    for_each_piece(*misc, '|', [&](std::string_view piece) { marked = marked || piece == kMark; });
    return marked;
}

std::optional<std::string> without_mark(const std::string& misc) {
    std::string kept;
    for_each_piece(misc, '|', [&](std::string_view piece) {
        if (piece.empty() || piece == kMark) return;
        if (!kept.empty()) kept += '|';
        kept += piece;
    });
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::vector<std::string> words_of(const std::string& expansion, const std::string& token_text) {
    std::vector<std::string> pieces;
    for_each_piece(expansion, ' ', [&](std::string_view piece) {
        if (!piece.empty()) pieces.emplace_back(piece);
    });
    if (pieces.size() < 2) pieces.assign(1, token_text);
    return pieces;
}

// How the word ids of one sentence change. An old id maps cleanly when it
// named exactly one word and that word kept its identity under a new id; its
// anchor is where the empty words that followed it go.
class IdMap {
public:
    void add(std::int32_t old_id, std::int32_t new_id, bool kept) {
        Entry& entry = entries_[old_id];
        ++entry.count;
        entry.kept = (entry.count == 1) && kept;
        entry.new_id = new_id;
        entry.anchor = std::max(entry.anchor, new_id);
    }
    std::optional<std::int32_t> word(std::int32_t old_id) const {
        if (old_id == 0) return 0;
        const auto it = entries_.find(old_id);
        if (it == entries_.end() || !it->second.kept) return std::nullopt;
        return it->second.new_id;
    }
    // Where an empty word anchored after old_id goes; ids that named no word
    // stay as they are.
    std::int32_t anchor(std::int32_t old_id) const {
        const auto it = entries_.find(old_id);
        return it == entries_.end() || old_id == 0 ? old_id : it->second.anchor;
    }

    // Empty word ids, once they have been placed.
    void add_empty(std::int32_t old_id, std::int32_t old_index, std::int32_t new_id,
                   std::int32_t new_index) {
        empty_[key(old_id, old_index)] = key(new_id, new_index);
    }
    std::optional<std::pair<std::int32_t, std::int32_t>> empty(std::int32_t old_id,
                                                               std::int32_t old_index) const {
        const auto it = empty_.find(key(old_id, old_index));
        if (it == empty_.end()) return std::nullopt;
        return std::pair{static_cast<std::int32_t>(it->second >> 32),
                         static_cast<std::int32_t>(it->second & 0xFFFFFFFFu)};
    }

    // Lets go of the maps between interruption points (a long sentence's
    // hold a node per word).
    void release_in_steps() {
        detail::release_in_steps(entries_);
        detail::release_in_steps(empty_);
    }

private:
    struct Entry {
        std::int32_t new_id = 0;
        std::int32_t anchor = 0;
        int count = 0;
        bool kept = false;
    };
    static std::uint64_t key(std::int32_t id, std::int32_t index) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) << 32) |
               static_cast<std::uint32_t>(index);
    }
    std::unordered_map<std::int32_t, Entry> entries_;
    std::unordered_map<std::uint64_t, std::uint64_t> empty_;
};

std::optional<std::int32_t> parse_int(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Enhanced dependencies "head:relation|..." with every head ("n" or
// "n.k") renumbered; nullopt when one of them cannot be.
std::optional<std::string> remap_deps(const std::string& deps, const IdMap& ids) {
    if (deps == "_") return deps;
    std::string result;
    bool ok = true;
    for_each_piece(deps, '|', [&](std::string_view entry) {
        const std::size_t colon = entry.find(':');
        if (!ok || colon == std::string_view::npos) {
            ok = false;
            return;
        }
        const std::string_view head = entry.substr(0, colon);
        std::string renamed;
        if (const std::size_t dot = head.find('.'); dot != std::string_view::npos) {
            const auto id = parse_int(head.substr(0, dot));
            const auto index = parse_int(head.substr(dot + 1));
            const auto placed = id && index ? ids.empty(*id, *index) : std::nullopt;
            if (!placed) {
                ok = false;
                return;
            }
            renamed = std::to_string(placed->first) + "." + std::to_string(placed->second);
        } else {
            const auto id = parse_int(head);
            const auto placed = id ? ids.word(*id) : std::nullopt;
            if (!placed) {
                ok = false;
                return;
            }
            renamed = std::to_string(*placed);
        }
        if (!result.empty()) result += '|';
        result.append(renamed).append(entry.substr(colon));
    });
    if (!ok) return std::nullopt;
    return result;
}

// Renumbers a kept word's head and enhanced dependencies; what cannot be
// renumbered is dropped (a head together with its relation).
void remap_syntax(WordInput& word, const IdMap& ids) {
    if (word.head) {
        if (const auto head = ids.word(*word.head)) {
            word.head = *head;
        } else {
            word.head.reset();
            word.deprel.reset();
        }
    }
    if (word.deps) word.deps = remap_deps(*word.deps, ids);
}

// Rewrites one sentence's records; expansions holds the expansion of each of
// its marked tokens, in token order.
void renumber_sentence(SentenceInput& sentence,
                       std::vector<std::string>::const_iterator expansion) {
    IdMap ids;
    std::int32_t last = 0;
    std::vector<WordInput*> kept_syntax;
    // The records are the call's own (the document is rebuilt from them
    // later): a long sentence's renumbering looks for signals as it goes.
    InterruptionPacer pace(kWordsPerInterruptionPoint);
    for (TokenInput& token : sentence.tokens) {
        pace.add(static_cast<std::int64_t>(token.words.size()) + 1);
        if (is_marked(token.misc)) {
            const std::vector<std::string> pieces = words_of(*expansion++, token.text);
            token.misc = without_mark(*token.misc);
            const bool one_to_one = token.words.size() == pieces.size();
            std::vector<WordInput> words;
            words.reserve(pieces.size());
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                WordInput word;
                word.id = last + 1 + static_cast<std::int32_t>(i);
                word.text = pieces[i];
                if (pieces.size() == 1) {
                    word.start_char = token.start_char;
                    word.end_char = token.end_char;
                }
                if (one_to_one) ids.add(token.words[i].id, word.id, true);
                words.push_back(std::move(word));
            }
            token.id_start = last + 1;
            token.id_end = last + static_cast<std::int32_t>(pieces.size());
            if (!one_to_one) {
                for (const WordInput& old : token.words) ids.add(old.id, token.id_end, false);
            }
            token.words = std::move(words);
            last = token.id_end;
        } else if (token.manual_expansion.value_or(false)) {
            const std::int32_t span = token.id_end - token.id_start;
            token.id_start = last + 1;
            for (WordInput& word : token.words) {
                ids.add(word.id, ++last, true);
                word.id = last;
                kept_syntax.push_back(&word);
            }
            token.id_end = token.words.empty() ? token.id_start + span : last;
            token.manual_expansion.reset();
            last = token.id_end;
        } else {
            if (token.words.empty()) {
                WordInput word;
                word.text = token.text;
                word.start_char = token.start_char;
                word.end_char = token.end_char;
                token.words.push_back(std::move(word));
            }
            token.id_start = last + 1;
            for (WordInput& word : token.words) {
                ids.add(word.id, ++last, true);
                word.id = last;
                word.head.reset();
                word.deprel.reset();
                word.deps.reset();
            }
            token.id_end = last;
        }
    }

    // Empty words follow the word they were anchored after; two that land on
    // one place keep their order under increasing empty indices.
    std::unordered_map<std::int32_t, std::int32_t> top_index;
    for (const WordInput& empty : sentence.empty_words) {
        pace.add(1);
        const std::int32_t anchor = ids.anchor(empty.id);
        top_index[anchor] = std::max(top_index[anchor], empty.empty_index.value_or(0));
    }
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> placed;
    for (WordInput& empty : sentence.empty_words) {
        pace.add(1);
        const std::int32_t anchor = ids.anchor(empty.id);
        std::int32_t index = empty.empty_index.value_or(0);
        auto& used = placed[anchor];
        if (std::ranges::find(used, index) != used.end()) index = ++top_index[anchor];
        used.push_back(index);
        ids.add_empty(empty.id, empty.empty_index.value_or(0), anchor, index);
        empty.id = anchor;
        if (empty.empty_index) empty.empty_index = index;
    }
    for (WordInput* word : kept_syntax) {
        pace.add(1);
        remap_syntax(*word, ids);
    }
    for (WordInput& empty : sentence.empty_words) {
        pace.add(1);
        remap_syntax(empty, ids);
    }
    ids.release_in_steps();
}

}  // namespace
}  // namespace detail

Document MWTPlan::process(const Document& document) const {
    std::vector<SentenceInput> sentences = detail::sentence_inputs_from_document(document);
    // Every expansion is made before the storage is touched, so a failing
    // model leaves the document as it was.
    std::vector<std::vector<std::string>> expansions(sentences.size());
    detail::InterruptionPacer pace(detail::kWordsPerInterruptionPoint);
    for (std::size_t s = 0; s < sentences.size(); ++s) {
        for (const TokenInput& token : sentences[s].tokens) {
            pace.add(1);
            if (!detail::is_marked(token.misc)) continue;
            interruption_point();
            expansions[s].push_back(impl_->expand(token.text));
        }
    }
    for (std::size_t s = 0; s < sentences.size(); ++s) {
        pace.add(static_cast<std::int64_t>(sentences[s].tokens.size()) + 1);
        detail::renumber_sentence(sentences[s], expansions[s].cbegin());
    }
    Document result(document.storage());
    result.storage()->replace(std::move(sentences));
    // The document is whole: what is left goes between interruption points.
    detail::release_in_steps(expansions);
    return result;
}

}  // namespace lintara
