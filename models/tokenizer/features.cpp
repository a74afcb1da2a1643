// Per-unit features of a paragraph and the e-mail/URL label repair.
//
// The patterns are matched byte-wise over the UTF-8 paragraph text with PCRE2
// in its 8-bit mode without UTF or UCP, so character classes, \b and \s see
// ASCII only. They are compiled (and JIT-compiled) once per process; each
// matching call brings its own match data and JIT stack, so threads share the
// compiled code only. PCRE2 reports running out of memory by its error codes,
// which become AllocationFailure (a std::bad_alloc) with PCRE2's words; a
// compilation that fails so leaves nothing behind, and the next call
// compiles again.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "lintara/allocation_failure.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/unicode.hpp"
#include "models/tokenizer/tokenizer_impl.hpp"

namespace lintara::detail {
namespace {

// Unicode 15.0 general category Nd, as inclusive ranges.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 64> kDecimalDigits{{
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},
    {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
    {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},
    {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},
    {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},
    {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9},
    {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
}};

// The e-mail/URL pattern is one alternation of an e-mail part, a URL part and
// a bare-domain part. It is kept here split into those three parts, each
// compiled anchored, so that the search below can skip start positions at
// which a part provably cannot match (see EmailUrlSearch).
constexpr std::string_view kEmailPart =
    R"((?:(?:[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*|")"
    R"((?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21\x23-\x5b\x5d-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])*")"
    R"()@(?:(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?|\[(?:(?:(?:2(?:5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9]))\.){3}(?:(?:2(?:5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9])|[a-z0-9-]*[a-z0-9]:(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21-\x5a\x53-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])+)\])))";
constexpr std::string_view kUrlPart =
    R"((?:https?:\/\/(?:www\.|(?!www))[a-zA-Z0-9][a-zA-Z0-9-]+[a-zA-Z0-9]\.[^\s"]{2,}|)"
    R"(www\.[a-zA-Z0-9][a-zA-Z0-9-]+[a-zA-Z0-9]\.[^\s"]{2,}|)"
    R"(https?:\/\/(?:www\.|(?!www))[a-zA-Z0-9]+\.[^\s"]{2,}|)"
    R"(www\.[a-zA-Z0-9]+\.[^\s"]{2,}))";
constexpr std::string_view kBarePart =
    R"([a-zA-Z0-9]+\.(?:gov|org|edu|net|com|co)(?:\.[^\s"]{2,}))";

constexpr std::array<std::string_view, 4> kStructuralPatterns{
    R"(\b[A-Z][a-zA-Z]*(?:\s[A-Z][a-zA-Z]*){0,2}\s*:)",
    R"((?:\([0-9]{3}\)\s?[0-9]{3}-[0-9]{4})|(?:\b[0-9]{3}-[0-9]{3}-[0-9]{4}\b)|(?:\bx[0-9]{3,5}\b))",
    R"((?:\b[0-9]{1,2}/[0-9]{1,2}/[0-9]{2,4}\b)|(?:\b(?:January|February|March|April|May|June|July|August|September|October|November|December)\s+[0-9]{1,2},?\s+[0-9]{4}\b))",
    R"(\$\s?[0-9][0-9,]*(?:\.[0-9]+)?)",
};

constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 64 * 1024 * 1024;

struct CodeDeleter {
    void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

std::string pcre2_message(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    if (pcre2_get_error_message(code, buffer.data(), buffer.size()) < 0) {
        return "error " + std::to_string(code);
    }
    return reinterpret_cast<const char*>(buffer.data());
}

// A failure of PCRE2 with error code `code` while doing `what`: out of
// memory for the codes that say so, else the tokenizer's error.
[[noreturn]] void throw_pcre2_error(const std::string& what, int code) {
    std::string message = what + pcre2_message(code);
    if (code == PCRE2_ERROR_HEAP_FAILED || code == PCRE2_ERROR_NOMEMORY ||
        code == PCRE2_ERROR_HEAPLIMIT) {
        throw AllocationFailure(std::move(message));
    }
    throw TokenizerModelError(std::move(message));
}

CodePtr compile(std::string_view pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               options, &error, &offset, nullptr));
    if (!code) throw_pcre2_error("cannot compile a tokenizer pattern: ", error);
    // Without JIT support (or for a pattern the JIT cannot take) the
    // interpreter runs the same code; a JIT compilation that ran out of
    // memory fails, so that no pattern stays slower for the process's life.
    const int jit = pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    if (jit == PCRE2_ERROR_NOMEMORY) throw_pcre2_error("cannot compile a tokenizer pattern: ", jit);
    return code;
}

struct Patterns {
    std::array<CodePtr, 4> structural;
    CodePtr email;
    CodePtr url;
    CodePtr bare;
};

const Patterns& patterns() {
    static const Patterns instance = [] {
        Patterns p;
        for (std::size_t i = 0; i < kStructuralPatterns.size(); ++i) {
            p.structural[i] = compile(kStructuralPatterns[i], 0);
        }
        // Anchored, and without the search for a required byte ahead of the
        // start, which would scan the rest of the text at every start
        // position tried.
        constexpr std::uint32_t kAnchored = PCRE2_ANCHORED | PCRE2_NO_START_OPTIMIZE;
        p.email = compile(kEmailPart, kAnchored);
        p.url = compile(kUrlPart, kAnchored);
        p.bare = compile(kBarePart, kAnchored);
        return p;
    }();
    return instance;
}

// Per-call matching state: match data, a match context with the default
// limits and a JIT stack of its own.
class Matcher {
public:
    Matcher()
        : data_(pcre2_match_data_create(1, nullptr)),
          context_(pcre2_match_context_create(nullptr)),
          stack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
        if (!data_ || !context_ || !stack_) {
            throw AllocationFailure("cannot make tokenizer pattern matching state: " +
                                    pcre2_message(PCRE2_ERROR_NOMEMORY));
        }
        pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
    }

    // Searches from offset (anchored there when the code was compiled so);
    // true with the match range on success, false when nothing matches.
    bool match(const pcre2_code* code, std::string_view text, std::size_t offset,
               std::uint32_t options, std::size_t& begin, std::size_t& end) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   offset, options, data_.get(), context_.get());
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) throw_pcre2_error("tokenizer pattern matching failed: ", rc);
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
        begin = ovector[0];
        end = ovector[1];
        return true;
    }

private:
    struct DataDeleter {
        void operator()(pcre2_match_data* p) const noexcept { pcre2_match_data_free(p); }
    };
    struct ContextDeleter {
        void operator()(pcre2_match_context* p) const noexcept { pcre2_match_context_free(p); }
    };
    struct StackDeleter {
        void operator()(pcre2_jit_stack* p) const noexcept { pcre2_jit_stack_free(p); }
    };
    std::unique_ptr<pcre2_match_data, DataDeleter> data_;
    std::unique_ptr<pcre2_match_context, ContextDeleter> context_;
    std::unique_ptr<pcre2_jit_stack, StackDeleter> stack_;
};

// Unit number of every byte of text, plus n for the end.
std::vector<std::uint32_t> byte_to_unit(std::string_view text) {
    std::vector<std::uint32_t> map(text.size() + 1);
    std::uint32_t unit = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        sparse_interruption_point(unit + 1, kCharactersPerInterruptionPoint);
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if ((lead & 0xE0) == 0xC0) length = 2;
        else if ((lead & 0xF0) == 0xE0) length = 3;
        else if ((lead & 0xF8) == 0xF0) length = 4;
        length = std::min(length, text.size() - i);
        std::fill_n(map.begin() + static_cast<std::ptrdiff_t>(i), length, unit);
        i += length;
        ++unit;
    }
    map[text.size()] = unit;
    return map;
}

// Calls mark(begin, end) for each match, left to right and not overlapping,
// as a standard regular-expression iterator enumerates them.
template <typename Mark>
void for_each_match(Matcher& matcher, const pcre2_code* code, std::string_view text, Mark mark) {
    std::size_t offset = 0;
    std::size_t begin = 0, end = 0;
    for (std::uint64_t matches = 1; offset <= text.size() && matcher.match(code, text, offset, 0, begin, end);
         ++matches) {
        sparse_interruption_point(matches);
        mark(begin, end);
        if (end > begin) {
            offset = end;
            continue;
        }
        // After an empty match, a non-empty match at the same place, else
        // the search moves on by one byte.
        if (matcher.match(code, text, end, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, begin, end)) {
            mark(begin, end);
            offset = end;
        } else {
            offset = end + 1;
        }
    }
}

void mark_range(const std::vector<std::uint32_t>& map, std::size_t begin, std::size_t end,
                std::vector<float>& marks) {
    for (std::uint32_t u = map[begin]; u < map[end]; ++u) marks[u] = 1.0f;
}

bool is_alnum(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first class of the e-mail part's local part.
bool is_atom(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'*+/=?^_`{|}~-", c) != nullptr;
}

// Search for the e-mail/URL pattern. At each start position the three parts
// are tried in pattern order, which gives the same match as the whole
// alternation. A part is not tried where it cannot match: where its first
// byte cannot start it, or where a match would imply one of the same part at
// an earlier position of this search, which has already failed:
// - e-mail: the local part continues backwards over an atom byte, or over a
//   full stop after an atom byte;
// - bare domain: the letters and digits continue backwards.
// This keeps long runs of letters linear instead of quadratic.
template <typename Mark>
void for_each_email_url_match(Matcher& matcher, std::string_view text, Mark mark) {
    const Patterns& p = patterns();
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t search = 0;
    std::size_t s = 0;
    std::size_t begin = 0, end = 0;
    for (std::uint64_t tried = 1; s < text.size(); ++tried) {
        sparse_interruption_point(tried, kWordsPerInterruptionPoint);
        const unsigned char c = byte(s);
        bool matched = false;
        if (c == '"' ||
            (is_atom(c) && !(s > search && (is_atom(byte(s - 1)) ||
                                            (byte(s - 1) == '.' && s - 1 > search &&
                                             is_atom(byte(s - 2))))))) {
            matched = matcher.match(p.email.get(), text, s, 0, begin, end);
        }
        if (!matched && (c == 'h' || c == 'w')) {
            matched = matcher.match(p.url.get(), text, s, 0, begin, end);
        }
        if (!matched && is_alnum(c) && !(s > search && is_alnum(byte(s - 1)))) {
            matched = matcher.match(p.bare.get(), text, s, 0, begin, end);
        }
        if (matched) {
            // No part matches the empty string.
            mark(begin, end);
            search = s = end;
        } else {
            ++s;
        }
    }
}

// True for the code points of general category Nd (Unicode 15.0).
bool is_decimal_digit(std::uint32_t code_point) noexcept {
    const auto it = std::upper_bound(
        kDecimalDigits.begin(), kDecimalDigits.end(), code_point,
        [](std::uint32_t value, const auto& range) { return value < range.first; });
    return it != kDecimalDigits.begin() && code_point <= std::prev(it)->second;
}

void mark_structural(Matcher& matcher, const std::vector<std::uint32_t>& map,
                     std::string_view text, StructuralPattern pattern, std::vector<float>& marks) {
    const pcre2_code* code = patterns().structural[static_cast<std::size_t>(pattern)].get();
    for_each_match(matcher, code, text,
                   [&](std::size_t begin, std::size_t end) { mark_range(map, begin, end, marks); });
}

// Marks the units covered by e-mail addresses, URLs and domain names.
void mark_email_url_matches(std::string_view text, std::vector<float>& marks) {
    const std::vector<std::uint32_t> map = byte_to_unit(text);
    Matcher matcher;
    for_each_email_url_match(matcher, text, [&](std::size_t begin, std::size_t end) {
        mark_range(map, begin, end, marks);
    });
}

}  // namespace

void mark_regex_matches(std::string_view text, StructuralPattern pattern,
                        std::vector<float>& marks) {
    Matcher matcher;
    mark_structural(matcher, byte_to_unit(text), text, pattern, marks);
}

std::int64_t feature_columns(const TokenizerPlan::Impl& impl) {
    const auto listed = [&](std::string_view name) {
        return static_cast<std::int64_t>(std::ranges::count(impl.feat_funcs, name));
    };
    // A token feature gives a column each time it is listed, the others one
    // column however often they are.
    std::int64_t columns = listed("space_before") + listed("capitalized") + listed("numeric");
    for (std::string_view name : {"end_of_para", "start_of_para", "labeled_field", "phone_id",
                                  "date_pattern", "currency"}) {
        if (listed(name) > 0) ++columns;
    }
    if (impl.use_dictionary) columns += 2 * impl.num_dict_feat;
    return columns;
}

std::vector<float> compute_features(const TokenizerPlan::Impl& impl, const Paragraph& paragraph) {
    static constexpr std::array<std::string_view, 4> kStructuralNames{
        "labeled_field", "phone_id", "date_pattern", "currency"};
    const auto configured = [&](std::string_view name) {
        return std::find(impl.feat_funcs.begin(), impl.feat_funcs.end(), name) !=
               impl.feat_funcs.end();
    };
    const std::size_t n = paragraph.size();

    enum class TokenColumn { space_before, capitalized, numeric };
    std::vector<TokenColumn> token_columns;
    for (const std::string& name : impl.feat_funcs) {
        if (name == "space_before") token_columns.push_back(TokenColumn::space_before);
        else if (name == "capitalized") token_columns.push_back(TokenColumn::capitalized);
        else if (name == "numeric") token_columns.push_back(TokenColumn::numeric);
    }
    const bool end_of_para = configured("end_of_para");
    const bool start_of_para = configured("start_of_para");

    // One text, byte map and matcher serve all structural columns.
    std::vector<std::vector<float>> structural;
    std::string text;
    std::vector<std::uint32_t> map;
    std::optional<Matcher> matcher;
    for (std::size_t k = 0; k < kStructuralNames.size(); ++k) {
        if (!configured(kStructuralNames[k])) continue;
        if (!matcher) {
            text = paragraph_text(paragraph);
            map = byte_to_unit(text);
            matcher.emplace();
        }
        std::vector<float>& marks = structural.emplace_back(n, 0.0f);
        mark_structural(*matcher, map, text, static_cast<StructuralPattern>(k), marks);
    }

    // A loaded model's columns are feat_dim (checked at loading); a model
    // built by hand is checked here.
    if (feature_columns(impl) != impl.feat_dim) {
        throw TokenizerModelError("tokenizer feature dimension does not match feat_funcs");
    }
    const std::int64_t dict_columns = impl.use_dictionary ? 2 * impl.num_dict_feat : 0;

    const std::size_t width = static_cast<std::size_t>(impl.feat_dim);
    // Each row zeroed as it is reached: a long paragraph's table, zeroed at
    // once, takes as long as a stretch of the loop.
    std::vector<float> rows;
    rows.reserve(n * width);
    for (std::size_t t = 0; t < n; ++t) {
        sparse_interruption_point(t + 1, kCharactersPerInterruptionPoint);
        rows.insert(rows.end(), width, 0.0f);
        float* row = rows.data() + t * width;
        const TextUnit& unit = paragraph[t];
        for (TokenColumn column : token_columns) {
            bool on = false;
            switch (column) {
                case TokenColumn::space_before: on = unit.code_point == 0x20; break;
                case TokenColumn::capitalized: on = unicode_is_upper(unit.bytes); break;
                case TokenColumn::numeric: on = is_decimal_digit(unit.code_point); break;
            }
            *row++ = on ? 1.0f : 0.0f;
        }
        if (end_of_para) *row++ = t + 1 == n ? 1.0f : 0.0f;
        if (start_of_para) *row++ = t == 0 ? 1.0f : 0.0f;
        for (const std::vector<float>& marks : structural) *row++ = marks[t];
    }

    if (dict_columns > 0) {
        const std::size_t window = static_cast<std::size_t>(impl.num_dict_feat);
        const std::size_t dict_start = width - 2 * window;
        std::vector<std::string> lower;
        lower.reserve(n);
        for (std::size_t t = 0; t < n; ++t) {
            sparse_interruption_point(t + 1, kWordsPerInterruptionPoint);
            lower.push_back(unicode_lower(paragraph[t].bytes));
        }
        std::string forward, backward;
        for (std::size_t t = 0; t < n; ++t) {
            sparse_interruption_point(t + 1, kWordsPerInterruptionPoint);
            float* fwd = rows.data() + t * width + dict_start;
            float* bwd = fwd + window;
            forward = paragraph[t].bytes;
            backward = paragraph[t].bytes;
            bool forward_open = true, backward_open = true;
            for (std::size_t i = 1; i <= window && (forward_open || backward_open); ++i) {
                if (forward_open && t + i < n) {
                    forward += lower[t + i];
                    if (impl.lexicon_words.contains(forward)) fwd[i - 1] = 1.0f;
                    forward_open = impl.lexicon_prefixes.contains(forward);
                }
                if (backward_open && t >= i) {
                    backward.insert(0, lower[t - i]);
                    if (impl.lexicon_words.contains(backward)) bwd[i - 1] = 1.0f;
                    backward_open = impl.lexicon_suffixes.contains(backward);
                }
            }
        }
    }
    return rows;
}

void merge_email_tokens(const Paragraph& paragraph, std::vector<std::int64_t>& labels) {
    const std::string text = paragraph_text(paragraph);
    if (text.find_first_of("@.") == std::string::npos) return;
    std::vector<float> marks(paragraph.size(), 0.0f);
    mark_email_url_matches(text, marks);
    const std::size_t n = paragraph.size();
    InterruptionPacer pace(kCharactersPerInterruptionPoint);
    std::size_t i = 0;
    while (i < n) {
        pace.add(1);
        if (marks[i] == 0.0f) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && marks[j] != 0.0f) ++j;
        pace.add(static_cast<std::int64_t>(j - i));
        for (std::size_t k = i; k + 1 < j; ++k) labels[k] = 0;
        if (labels[j - 1] == 0) labels[j - 1] = 1;
        i = j;
    }
}

}  // namespace lintara::detail
