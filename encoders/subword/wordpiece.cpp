#include "lintara/wordpiece.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "encoders/subword/encoding.hpp"
#include "encoders/subword/unicode_tables.hpp"
#include "encoders/subword/word_cache.hpp"
#include "lintara/string_hash.hpp"
#include "lintara/unicode.hpp"
#include "lintara/utf8.hpp"

namespace lintara {

namespace {

using detail::in_ranges;

// What the pre-tokenizer does with one code point.
enum class CharAction : std::uint8_t {
    keep,   // part of the current piece
    drop,   // removed
    split,  // ends the current piece
    alone,  // ends the current piece and is a piece of its own
};

constexpr detail::CodePointRange kCjkRanges[] = {
    {0x4E00, 0x9FFF}, {0x3400, 0x4DBF}, {0x20000, 0x2A6DF}, {0x2A700, 0x2CEAF}, {0xF900, 0xFAFF}, {0x2F800, 0x2FA1F},
};

bool is_cjk(std::uint32_t c) {
    return std::any_of(std::begin(kCjkRanges), std::end(kCjkRanges),
                       [c](const detail::CodePointRange& r) { return c >= r.first && c <= r.last; });
}

// The first rule that applies decides: NUL and U+FFFD are dropped, then
// control, format, surrogate, private-use and unassigned code points other
// than tab, line feed and carriage return; whitespace splits; punctuation and
// CJK ideographs stand alone. Because the drop rule comes first, vertical tab,
// form feed, U+001C to U+001F and U+0085 are dropped, not split at.
CharAction classify(std::uint32_t c) {
    namespace t = detail::subword;
    if (c == 0 || c == 0xFFFD) return CharAction::drop;
    if (c != '\t' && c != '\n' && c != '\r' && in_ranges(t::kOtherRanges, c)) return CharAction::drop;
    if (in_ranges(t::kWhitespaceRanges, c)) return CharAction::split;
    if (in_ranges(t::kPunctuationRanges, c) || is_cjk(c)) return CharAction::alone;
    return CharAction::keep;
}

CharAction action_of(std::uint32_t c) {
    static const std::array<CharAction, 128> ascii = [] {
        std::array<CharAction, 128> table{};
        for (std::uint32_t b = 0; b < 128; ++b) table[b] = classify(b);
        return table;
    }();
    return c < 128 ? ascii[c] : classify(c);
}

const detail::subword::AccentStripping* find_accent_stripping(std::uint32_t c) {
    const auto table = detail::subword::kAccentStrippings;
    if (c < table.front().from) return nullptr;
    auto it = std::lower_bound(table.begin(), table.end(), c,
                               [](const detail::subword::AccentStripping& e, std::uint32_t v) { return e.from < v; });
    return it != table.end() && it->from == c ? &*it : nullptr;
}

}  // namespace

struct WordPieceTokenizer::Impl {
    std::unordered_map<std::string, std::int64_t, detail::StringHash, std::equal_to<>> vocabulary;
    bool lowercase = false;
    bool strip_accents = false;
    std::string continuing_subword_prefix;
    std::size_t max_input_characters_per_word = 0;
    std::int64_t unknown_id = 0;
    std::int64_t cls_id = 0;
    std::int64_t sep_id = 0;
    mutable detail::WordCache cache;
    // The byte length of the longest token: no longer candidate is looked up.
    std::size_t longest_token = 0;

    std::vector<std::int64_t> encode_word(const std::string& word) const {
        return cache.get(word, [this](const std::string& text) { return uncached(text); });
    }

    // A word that leaves no piece is read as a hyphen-minus, and if even that
    // gives nothing, as the unknown token: every word yields at least one id.
    std::vector<std::int64_t> uncached(const std::string& word) const {
        std::vector<std::int64_t> ids = basic_pretokenize(word);
        if (ids.empty()) ids = basic_pretokenize("-");
        if (ids.empty()) ids.push_back(unknown_id);
        return ids;
    }

    std::vector<std::int64_t> basic_pretokenize(const std::string& text) const;

    // Appends the ids of one piece: its UTF-8 bytes and the byte offset of
    // each code point, closed by the piece's length.
    void match_piece(std::string_view piece, const std::vector<std::size_t>& offsets,
                     std::vector<std::int64_t>& ids) const;

    const std::int64_t* find(std::string_view token) const {
        if (token.size() > longest_token) return nullptr;
        const auto it = vocabulary.find(token);
        return it == vocabulary.end() ? nullptr : &it->second;
    }
};

std::vector<std::int64_t> WordPieceTokenizer::Impl::basic_pretokenize(const std::string& text) const {
    std::string lowered;
    std::string_view view = text;
    if (lowercase) {
        if (detail::is_ascii(text)) {
            lowered = text;
            for (char& b : lowered) {
                if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            }
        } else {
            lowered = detail::unicode_lower(text);
        }
        view = lowered;
    }

    std::vector<std::int64_t> ids;
    std::string piece;
    std::vector<std::size_t> offsets;  // byte offset of each code point of the piece
    // A code point costs some nanoseconds; matching a piece some lookups
    // for each of its code points.
    detail::InterruptionPacer pace(detail::kCharactersPerInterruptionPoint);
    const auto close_piece = [&] {
        if (piece.empty()) return;
        pace.add(16 * static_cast<std::int64_t>(offsets.size()));
        offsets.push_back(piece.size());
        match_piece(piece, offsets, ids);
        piece.clear();
        offsets.clear();
    };
    const auto take = [&](std::uint32_t c) {
        switch (action_of(c)) {
            case CharAction::drop:
                break;
            case CharAction::split:
                close_piece();
                break;
            case CharAction::alone:
                close_piece();
                offsets.push_back(0);
                append_utf8(c, piece);
                close_piece();
                break;
            case CharAction::keep:
                offsets.push_back(piece.size());
                append_utf8(c, piece);
                break;
        }
    };
    for (std::size_t pos = 0; pos < view.size();) {
        pace.add(1);
        const std::uint32_t c = detail::next_code_point<WordPieceError>(view, pos);
        const detail::subword::AccentStripping* stripped = strip_accents ? find_accent_stripping(c) : nullptr;
        if (stripped == nullptr) {
            take(c);
        } else {
            for (std::uint32_t s : stripped->code_points()) take(s);
        }
    }
    close_piece();
    return ids;
}

void WordPieceTokenizer::Impl::match_piece(std::string_view piece, const std::vector<std::size_t>& offsets,
                                           std::vector<std::int64_t>& ids) const {
    const std::size_t length = offsets.size() - 1;
    if (length > max_input_characters_per_word) {
        ids.push_back(unknown_id);
        return;
    }
    const std::size_t first = ids.size();
    std::string candidate;  // the prefix and the rest of the piece from `start`
    for (std::size_t start = 0; start < length;) {
        const std::size_t lead = start > 0 ? continuing_subword_prefix.size() : 0;
        // No token is longer than longest_token bytes: the candidates start
        // at the longest run of code points that fits beside the lead, so
        // that a long piece is not read again from every start.
        const std::size_t room = longest_token > lead ? longest_token - lead : 0;
        const auto past = std::upper_bound(offsets.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                                           offsets.end(), offsets[start] + room);
        std::size_t end = static_cast<std::size_t>(past - offsets.begin()) - 1;
        std::string_view rest = piece.substr(offsets[start], offsets[end] - offsets[start]);
        if (start > 0) {
            candidate.assign(continuing_subword_prefix);
            candidate.append(rest);
            rest = candidate;
        }
        const std::int64_t* id = nullptr;
        for (; end > start; --end) {
            id = find(rest.substr(0, lead + offsets[end] - offsets[start]));
            if (id != nullptr) break;
        }
        if (id == nullptr) {
            ids.resize(first);
            ids.push_back(unknown_id);
            return;
        }
        ids.push_back(*id);
        start = end;
    }
}

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocabulary, bool lowercase, bool strip_accents,
                                       std::string unknown_token, std::string cls_token, std::string sep_token,
                                       std::string continuing_subword_prefix,
                                       std::size_t max_input_characters_per_word)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.lowercase = lowercase;
    impl.strip_accents = strip_accents;
    impl.continuing_subword_prefix = std::move(continuing_subword_prefix);
    impl.max_input_characters_per_word = max_input_characters_per_word;
    if (vocabulary.empty()) throw WordPieceError("WordPiece vocabulary cannot be empty");
    if (max_input_characters_per_word == 0) throw WordPieceError("max_input_characters_per_word must be positive");
    impl.vocabulary.reserve(vocabulary.size());
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        std::string& token = vocabulary[i];
        impl.longest_token = std::max(impl.longest_token, token.size());
        if (!impl.vocabulary.try_emplace(std::move(token), static_cast<std::int64_t>(i)).second) {
            throw WordPieceError("WordPiece vocabulary contains duplicate token: " + vocabulary[i]);
        }
    }
    const auto required = [&](const std::string& token) {
        const auto it = impl.vocabulary.find(token);
        if (it == impl.vocabulary.end()) throw WordPieceError("WordPiece vocabulary is missing required token: " + token);
        return it->second;
    };
    impl.unknown_id = required(unknown_token);
    impl.cls_id = required(cls_token);
    impl.sep_id = required(sep_token);
}

WordPieceTokenizer::WordPieceTokenizer(WordPieceTokenizer&& other) noexcept = default;
WordPieceTokenizer& WordPieceTokenizer::operator=(WordPieceTokenizer&& other) noexcept = default;
WordPieceTokenizer::~WordPieceTokenizer() = default;

WordPieceEncoding WordPieceTokenizer::encode(const std::vector<std::string>& words, bool add_special_tokens) const {
    return detail::layout_encoding(words, add_special_tokens, impl_->cls_id, impl_->sep_id,
                                   [this](const std::string& word) { return impl_->encode_word(word); });
}

std::size_t WordPieceTokenizer::vocabulary_size() const { return impl_->vocabulary.size(); }

std::size_t WordPieceTokenizer::cache_size() const { return impl_->cache.size(); }

}  // namespace lintara
