/*
 * Turns JSON text into a JsonValue tree and reads JSON files from disk. A recursive-descent
 * JsonParser walks the bytes once, keeping a byte position and a nesting depth. It builds integers
 * as int64 where they fit and as double otherwise, and it rejects duplicate keys, trailing data
 * and nesting deeper than 512. The typed accessors check which alternative the value holds and
 * throw JsonError with an optional path suffix. load_json reads a regular file whole through a
 * file descriptor, capped at kMaxJsonFileBytes, then hands the text to parse_json.
 */
#include "lintara/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "bundle/text_files.hpp"
#include "lintara/allocation_failure.hpp"
#include "lintara/unicode.hpp"

namespace lintara::detail {

// Builds the location tail of error messages, so path "model.dim" gives " at model.dim". An empty
// path gives an empty suffix, so the message simply ends without a location.
std::string json_path_suffix(std::string_view path) {
    std::string suffix;
    if (!path.empty()) {
        suffix.reserve(path.size() + 4);
        suffix.append(" at ").append(path);
    }
    return suffix;
}

// Throws JsonError naming the expected type, for example "expected JSON integer at a.b". The
// accessors below end with this call and have no return after it.
void JsonValue::throw_type(std::string_view type, std::string_view path) {
    std::string message = "expected JSON ";
    message.append(type).append(json_path_suffix(path));
    throw JsonError(message);
}

bool JsonValue::as_bool(std::string_view path) const {
    if (const auto* value = std::get_if<bool>(&value_)) return *value;
    throw_type("boolean", path);
}

// Only a stored int64 is accepted, so 3.0 or 3e0 fail here: parse_number stores any token with a
// fraction or an exponent as a double.
std::int64_t JsonValue::as_integer(std::string_view path) const {
    if (const auto* value = std::get_if<std::int64_t>(&value_)) return *value;
    throw_type("integer", path);
}

// Accepts both numeric alternatives. An integer is converted to double, which rounds magnitudes
// above 2^53.
double JsonValue::as_number(std::string_view path) const {
    if (const auto* value = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*value);
    if (const auto* value = std::get_if<double>(&value_)) return *value;
    throw_type("number", path);
}

const std::string& JsonValue::as_string(std::string_view path) const {
    if (const auto* value = std::get_if<std::string>(&value_)) return *value;
    throw_type("string", path);
}

const JsonValue::Array& JsonValue::as_array(std::string_view path) const {
    if (const auto* value = std::get_if<Array>(&value_)) return *value;
    throw_type("array", path);
}

const JsonValue::Object& JsonValue::as_object(std::string_view path) const {
    if (const auto* value = std::get_if<Object>(&value_)) return *value;
    throw_type("object", path);
}

// Returns null both for a non-object value and for an absent key, so the caller cannot tell these
// apart. The pointer refers into this value's object.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    const auto* object = std::get_if<Object>(&value_);
    if (object == nullptr) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

// Unlike find, this throws: a non-object gives the type error, and a missing key gives "missing
// JSON key 'k'" plus the path suffix.
const JsonValue& JsonValue::at(std::string_view key, std::string_view path) const {
    const Object& object = as_object(path);
    const auto it = object.find(key);
    if (it == object.end()) {
        std::string message = "missing JSON key '";
        message.append(key).append("'").append(json_path_suffix(path));
        throw JsonError(message);
    }
    return it->second;
}

namespace {

// Arrays and objects nest by recursion; this bound keeps a hostile or broken
// text from exhausting the stack (and bounds the recursion of destroying the
// tree). Real documents nest a handful of levels.
constexpr int kMaxNesting = 512;

bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hexadecimal digit; parse_hex4 turns that into an error.
int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number token that the double conversion reported out of range is
// too large (true) or too small (false, an underflow towards zero). The token
// has already been validated against the JSON number grammar and holds at
// least one non-zero digit (zero is never out of range).
bool magnitude_overflows(std::string_view token) {
    std::size_t i = 0;
    if (token[i] == '-') ++i;
    // Decimal exponent of the leading non-zero digit, before the explicit
    // exponent is added: counts integer digits after it, or leading
    // fractional zeros before it.
    std::int64_t lead = 0;
    // Trace for "123.4e306": the integer digits give lead 2 and the fraction is skipped, so 2 +
    // 306 >= 0 means overflow. For "0.0001e-320" the fraction gives lead -4, and -4 - 320 < 0
    // means underflow.
    bool seen_nonzero = false;
    for (; i < token.size() && is_digit(token[i]); ++i) {
        if (seen_nonzero) ++lead;
        else if (token[i] != '0') seen_nonzero = true;
    }
    if (i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && is_digit(token[i]); ++i) {
            if (seen_nonzero) continue;
            --lead;
            if (token[i] != '0') seen_nonzero = true;
        }
    }
    std::int64_t exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        // The grammar check in parse_number guarantees that at least one digit follows the
        // optional sign.
        if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
        // Clamping keeps an arbitrarily long run of exponent digits from overflowing int64 while
        // still dwarfing any lead.
        constexpr std::int64_t kSaturate = std::int64_t{1} << 40;
        for (; i < token.size(); ++i) {
            exponent = std::min(exponent * 10 + (token[i] - '0'), kSaturate);
        }
        if (negative) exponent = -exponent;
    }
    // Token lengths are far below the saturation bound, so this cannot wrap.
    return lead + exponent >= 0;
}

// Holds only a pointer and a size into the caller's text, so the text must outlive the parse. pos_
// is the byte offset reported in every error, and depth_ counts the containers currently open.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) noexcept : data_(text.data()), size_(text.size()) {}

    // The whole text must be one value with only whitespace around it, so "1 2" fails with
    // trailing data at byte 2.
    JsonValue parse_document() {
        skip_whitespace();
        JsonValue value = parse_value();
        skip_whitespace();
        if (pos_ != size_) fail("unexpected trailing data");
        return value;
    }

private:
    // Every parse error carries the byte offset where parsing stopped.
    [[noreturn]] void fail(std::string_view message) const {
        std::string text(message);
        text.append(" at JSON byte ").append(std::to_string(pos_));
        throw JsonError(text);
    }

    bool at_end() const noexcept { return pos_ >= size_; }
    // peek does no bounds check; each caller tests at_end or pos_ < size_ before it.
    unsigned char peek() const noexcept { return static_cast<unsigned char>(data_[pos_]); }

    // Only these four bytes count as whitespace. Any other byte ends the skip and then fails as a
    // token.
    void skip_whitespace() noexcept {
        while (pos_ < size_) {
            const unsigned char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    void expect(char c) {
        if (at_end() || data_[pos_] != c) {
            std::string message = "expected '";
            message.push_back(c);
            message.push_back('\'');
            fail(message);
        }
        ++pos_;
    }

    // Matches bytes only, so "trueX" takes "true" here and then fails on the X at the caller's
    // next step.
    bool take_literal(std::string_view word) noexcept {
        if (size_ - pos_ < word.size() || std::memcmp(data_ + pos_, word.data(), word.size()) != 0) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    // The first byte picks the kind of value. Containers recurse back into this method, bounded by
    // enter_container.
    JsonValue parse_value() {
        if (at_end()) fail("unexpected end of JSON");
        switch (peek()) {
            case '"': return JsonValue(parse_string());
            case '[': return parse_array();
            case '{': return parse_object();
            case 't':
                if (!take_literal("true")) fail("invalid JSON literal");
                return JsonValue(true);
            case 'f':
                if (!take_literal("false")) fail("invalid JSON literal");
                return JsonValue(false);
            case 'n':
                if (!take_literal("null")) fail("invalid JSON literal");
                return JsonValue();
            default:
                if (peek() == '-' || is_digit(peek())) return parse_number();
                fail("unexpected JSON token");
        }
    }

    void skip_digits() noexcept {
        while (pos_ < size_ && is_digit(peek())) ++pos_;
    }

    // Validates the whole token against the JSON number grammar first, then converts it from the
    // recorded start.
    JsonValue parse_number() {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) {
            ++pos_;
            if (at_end()) fail("truncated number");
        }
        // A lone zero may not be followed by a digit, so "012" fails, while "0.5" and "0e1" pass.
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) fail("leading zero in number");
        } else if (is_digit(peek())) {
            skip_digits();
        } else {
            fail("invalid number");
        }
        // Marks where the integer part ends, for the exact conversion below.
        const std::size_t int_end = pos_;
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++pos_;
            if (at_end() || !is_digit(peek())) fail("missing fractional digits");
            skip_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end() || !is_digit(peek())) fail("missing exponent digits");
            skip_digits();
        }

        if (integral) {
            // Exact conversion digit by digit; a magnitude beyond 64 signed
            // bits falls through to the double conversion.
            constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
            // The limit is 2^63 for negative tokens and 2^63 - 1 otherwise, matching the int64
            // range.
            const std::uint64_t limit = negative ? kMaxMagnitude : kMaxMagnitude - 1;
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (std::size_t i = negative ? start + 1 : start; i < int_end; ++i) {
                const auto digit = static_cast<std::uint64_t>(data_[i] - '0');
                // This tests magnitude * 10 + digit > limit without overflowing. For example,
                // 9223372036854775807 fits, while 9223372036854775808 stops on its last digit and
                // becomes a double.
                if (magnitude > (limit - digit) / 10) {
                    fits = false;
                    break;
                }
                magnitude = magnitude * 10 + digit;
            }
            if (fits) {
                // "-0" has magnitude 0 and comes back as integer 0, not as -0.0.
                if (!negative) return JsonValue(static_cast<std::int64_t>(magnitude));
                // Two's complement negation, exact for 2^63 as well.
                return JsonValue(static_cast<std::int64_t>(~magnitude + 1));
            }
        }

        // Locale-independent, correctly rounded conversion.
        const char* first = data_ + start;
        const char* last = data_ + pos_;
        double value = 0.0;
        // from_chars is not affected by the locale and rounds correctly; the general format
        // accepts both fixed and exponent forms.
        const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
        // Overflow is an error, while underflow becomes a zero of the token's sign: "1e400" fails
        // and "-1e-400" gives -0.0.
        if (ec == std::errc::result_out_of_range) {
            if (magnitude_overflows(std::string_view(first, static_cast<std::size_t>(last - first)))) {
                fail("invalid floating-point number");
            }
            return JsonValue(negative ? -0.0 : 0.0);
        }
        // Rejects any other conversion failure, a partial parse of the token, or a non-finite
        // result.
        if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
            fail("invalid floating-point number");
        }
        return JsonValue(value);
    }

    // Reads four hexadecimal digits after "\u"; pos_ is just after the 'u'.
    std::uint32_t parse_hex4() {
        // Checks that all four bytes exist. pos_ moves past each digit before it is checked, so
        // the error offset lies just after the bad byte.
        if (size_ - pos_ < 4) fail("truncated Unicode escape");
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(peek());
            ++pos_;
            if (digit < 0) fail("invalid Unicode escape");
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        return unit;
    }

    void parse_unicode_escape(std::string& out) {
        const std::uint32_t unit = parse_hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail("unpaired low surrogate");
        if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(unit, out);
            return;
        }
        if (size_ - pos_ < 6 || data_[pos_] != '\\' || data_[pos_ + 1] != 'u') {
            fail("missing low surrogate");
        }
        pos_ += 2;
        const std::uint32_t low = parse_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("invalid low surrogate");
        append_utf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
    }

    // Bytes at or above 0x20, other than the quotation mark and backslash, are copied exactly as
    // they are. Only escapes are decoded.
    std::string parse_string() {
        ++pos_;  // opening quotation mark
        std::string out;
        while (true) {
            // Copy the run of plain bytes in one go.
            const std::size_t run = pos_;
            while (pos_ < size_) {
                const unsigned char c = peek();
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            out.append(data_ + run, pos_ - run);
            if (at_end()) fail("unterminated string");
            const unsigned char c = peek();
            ++pos_;
            if (c == '"') return out;
            if (c < 0x20) fail("unescaped control character in string");
            // Backslash.
            if (at_end()) fail("truncated string escape");
            const char escape = data_[pos_++];
            switch (escape) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': parse_unicode_escape(out); break;
                default: fail("invalid string escape");
            }
        }
    }

    // Checks before incrementing, so 512 nested containers are accepted and the 513th fails.
    void enter_container() {
        if (depth_ == kMaxNesting) fail("JSON nesting too deep");
        ++depth_;
        ++pos_;  // opening bracket or brace
        skip_whitespace();
    }

    JsonValue parse_array() {
        enter_container();
        JsonValue::Array items;
        // Whitespace was already skipped, so "[ ]" is empty. "[1,]" fails because ']' reaches
        // parse_value as an unexpected token.
        if (!at_end() && peek() == ']') {
            ++pos_;
        } else {
            while (true) {
                skip_whitespace();
                items.push_back(parse_value());
                skip_whitespace();
                if (!at_end() && peek() == ']') {
                    ++pos_;
                    break;
                }
                expect(',');
            }
        }
        --depth_;
        return JsonValue(std::move(items));
    }

    JsonValue parse_object() {
        enter_container();
        JsonValue::Object members;
        if (!at_end() && peek() == '}') {
            ++pos_;
        } else {
            while (true) {
                skip_whitespace();
                if (at_end() || peek() != '"') fail("expected object key");
                std::string key = parse_string();
                skip_whitespace();
                expect(':');
                skip_whitespace();
                JsonValue value = parse_value();
                if (!members.try_emplace(std::move(key), std::move(value)).second) {
                    fail("duplicate object key");
                }
                skip_whitespace();
                if (!at_end() && peek() == '}') {
                    ++pos_;
                    break;
                }
                expect(',');
            }
        }
        --depth_;
        return JsonValue(std::move(members));
    }

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

// Builds a fresh parser for each call, so each call starts again from position 0 and depth 0.
JsonValue parse_json(std::string_view text) {
    return JsonParser(text).parse_document();
}

// For ENOMEM, throws through throw_system_error with the error code; any other error gives a plain
// JsonError of the message and path.
void throw_json_file_error(const char* what, const std::filesystem::path& path, int error) {
    if (error == ENOMEM) throw_system_error<JsonError>(what + path.string(), error);
    throw JsonError(what + path.string());
}

FileDescriptor::~FileDescriptor() { reset(-1); }

// Closes the descriptor it holds, if any, before taking the new one. The destructor passes -1,
// which closes the descriptor and leaves it empty.
void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Reads by offset with pread, so the descriptor's own file position is left as it was. It retries
// on EINTR and returns errno on failure, kFileEndedEarly when the file ends short of count, and 0
// on success.
int read_exactly_at(int fd, std::uint64_t offset, void* into, std::size_t count) noexcept {
    auto* out = static_cast<char*>(into);
    while (count > 0) {
        const ::ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return kFileEndedEarly;
        out += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return 0;
}

// st_size only sizes the reserve and allows an early rejection. The cap is checked again on every
// chunk, because the bytes actually read can differ from st_size.
WholeFileRead read_whole_file(int fd, std::string& text) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return WholeFileRead::failed;
    if (info.st_size > 0) {
        if (static_cast<std::uint64_t>(info.st_size) > kMaxJsonFileBytes) {
            return WholeFileRead::too_large;
        }
        text.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        const ::ssize_t count = ::read(fd, buffer, sizeof buffer);
        // A zero-byte read is end of file, and the text collected so far is the result.
        if (count == 0) return WholeFileRead::done;
        if (count < 0) {
            if (errno == EINTR) continue;
            return WholeFileRead::failed;
        }
        if (text.size() + static_cast<std::size_t>(count) > kMaxJsonFileBytes) {
            return WholeFileRead::too_large;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// A missing file or a non-directory path component gives a plain JsonError; other open errors keep
// their errno through throw_system_error.
void throw_json_open_error(const std::filesystem::path& file, int error) {
    std::string what = "cannot open JSON file: " + file.string();
    if (error == ENOENT || error == ENOTDIR) throw JsonError(std::move(what));
    throw_system_error<JsonError>(what, error);
}

std::string load_text_file(const std::filesystem::path& path) {
    // Without blocking: a FIFO opens at once instead of waiting for a writer,
    // and then cannot be read, like every other file that is not a regular
    // one (a directory, a device).
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) throw_json_open_error(path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_json_file_error("cannot read JSON file: ", path, errno);
    // Anything but a regular file is refused before any read, including the FIFO opened without
    // blocking above.
    if (!S_ISREG(info.st_mode)) throw JsonError("cannot read JSON file: " + path.string());
    std::string text;
    // Reads through the descriptor opened and checked above; fd closes it when this function
    // returns or throws.
    switch (read_whole_file(fd.get(), text)) {
        case WholeFileRead::done:
            return text;
        case WholeFileRead::too_large:
            throw JsonError("JSON file is too large: " + path.string());
        case WholeFileRead::failed:
            break;
    }
    throw JsonError("cannot read JSON file: " + path.string());
}

// File errors and parse errors both reach the caller as JsonError or a type derived from it; the
// text lives only for the duration of the parse.
JsonValue load_json(const std::filesystem::path& path) {
    return parse_json(load_text_file(path));
}

}  // namespace lintara::detail
