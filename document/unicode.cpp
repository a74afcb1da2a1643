#include "lintara/unicode.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include <unicode/normalizer2.h>
#include <unicode/udata.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace lintara {

namespace {

using detail::CaseMapping;
using detail::CodePointRange;
using detail::in_ranges;
using detail::SpecialCaseMapping;

template <typename Entry>
const Entry* find_mapping(std::span<const Entry> table, std::uint32_t c) {
    auto it = std::lower_bound(table.begin(), table.end(), c,
                               [](const Entry& e, std::uint32_t v) { return e.from < v; });
    return it != table.end() && it->from == c ? &*it : nullptr;
}

// Whether every cased code point of `text` has the property of `ranges`, and
// at least one is cased. The whole text is validated even once the answer is
// known, so that invalid UTF-8 always throws.
bool all_cased_in(std::string_view text, std::span<const CodePointRange> ranges) {
    bool seen_cased = false;
    bool all_in = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::uint32_t c = detail::next_code_point(text, pos);
        if (!all_in || !in_ranges(detail::kCasedRanges, c)) continue;
        if (!in_ranges(ranges, c)) {
            all_in = false;
            continue;
        }
        seen_cased = true;
    }
    return all_in && seen_cased;
}

// ASCII letters from `ascii_from` to `ascii_from` + 25 change case by
// flipping bit 0x20, as the tables say; other ASCII maps to itself.
std::string map_case(std::string_view text, char ascii_from, std::span<const CaseMapping> single,
                     std::span<const SpecialCaseMapping> special) {
    std::string out;
    if (text.size() > 15) out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char b = text[pos];
        if (static_cast<unsigned char>(b) < 0x80) {
            out.push_back(b >= ascii_from && b <= ascii_from + 25 ? static_cast<char>(b ^ 0x20) : b);
            ++pos;
            continue;
        }
        const std::uint32_t c = detail::next_code_point(text, pos);
        if (const auto* m = find_mapping(single, c)) {
            append_utf8(m->to, out);
        } else if (const auto* s = find_mapping(special, c)) {
            for (std::uint32_t to : s->code_points()) append_utf8(to, out);
        } else {
            append_utf8(c, out);
        }
    }
    return out;
}

[[noreturn]] void throw_icu(const char* what, UErrorCode status) {
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    throw std::runtime_error(std::string(what) + u_errorName(status));
}

void check_icu(const char* what, UErrorCode status, const icu::UnicodeString& result) {
    if (U_FAILURE(status)) throw_icu(what, status);
    if (result.isBogus()) throw std::bad_alloc();
}

// ICU's NFKC normalizer, loaded from its data by name: ICU's own accessors
// (getNFKCInstance, getNFCInstance) build their instance once per process
// and keep a failure to build it, so that one allocation failing at the
// first use would fail every later normalization. ICU keeps an instance
// loaded by name once made (a look-up in its cache finds it again) and
// tries again after a failure.
const icu::Normalizer2& nfkc_normalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc =
        icu::Normalizer2::getInstance(U_ICUDATA_ALIAS, "nfkc", UNORM2_COMPOSE, status);
    if (U_FAILURE(status) || nfkc == nullptr) {
        throw_icu("ICU could not initialize the NFKC normalizer: ", status);
    }
    return *nfkc;
}

// UTF-8 of a valid UnicodeString, in a string allocated here (a failing
// allocation is std::bad_alloc of this code, not of ICU's frames).
std::string to_utf8(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8WithSub(nullptr, 0, &length, text.getBuffer(), text.length(), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw_icu("ICU UTF-8 conversion failed: ", status);
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), length, &length, text.getBuffer(), text.length(), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) throw_icu("ICU UTF-8 conversion failed: ", status);
    return out;
}

}  // namespace

std::vector<std::uint32_t> decode_utf8(std::string_view text) {
    std::vector<std::uint32_t> code_points;
    code_points.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) code_points.push_back(detail::next_code_point(text, pos));
    return code_points;
}

void append_utf8(std::uint32_t c, std::string& out) {
    if (c <= 0x7F) {
        out.push_back(static_cast<char>(c));
    } else if (c <= 0x7FF) {
        const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 2);
    } else if (c <= 0xFFFF) {
        const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | ((c >> 18) & 0x07)),
                              static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 4);
    }
}

std::vector<std::string> split_characters(std::string_view word) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < word.size(); ++count) detail::next_code_point(word, pos);
    std::vector<std::string> characters;
    characters.reserve(count);
    for (std::size_t pos = 0; pos < word.size();) {
        const std::size_t start = pos;
        detail::next_code_point(word, pos);
        characters.emplace_back(word.substr(start, pos - start));
    }
    return characters;
}

namespace detail {

bool unicode_is_upper(std::string_view text) { return all_cased_in(text, kUppercaseRanges); }

bool unicode_is_lower(std::string_view text) { return all_cased_in(text, kLowercaseRanges); }

std::string unicode_upper(std::string_view text) { return map_case(text, 'a', kUpperMappings, kUpperSpecialMappings); }

std::string unicode_lower(std::string_view text) { return map_case(text, 'A', kLowerMappings, kLowerSpecialMappings); }

std::string unicode_nfkc_casefold_nfc(std::string_view text) {
    const icu::Normalizer2& nfkc = nfkc_normalizer();

    // ICU takes the UTF-8 length as a 32-bit int; a longer text would be cut
    // or read as NUL-terminated, so it is refused.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw_icu("ICU NFKC normalization failed: ", U_INDEX_OUTOFBOUNDS_ERROR);
    }
    // ICU reports running out of memory by a status or by leaving a string
    // bogus (which the next step would take for an illegal argument).
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (source.isBogus()) throw std::bad_alloc();
    icu::UnicodeString folded = nfkc.normalize(source, status);
    check_icu("ICU NFKC normalization failed: ", status, folded);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    if (folded.isBogus()) throw std::bad_alloc();
    // NFC by the NFKC data: after NFKC and full case folding no character
    // has a compatibility decomposition (the Unicode data holds none among
    // the foldings' results), so the two forms agree here.
    const icu::UnicodeString composed = nfkc.normalize(folded, status);
    check_icu("ICU NFC normalization failed: ", status, composed);
    return to_utf8(composed);
}

}  // namespace detail
}  // namespace lintara
