/*
 * Tests the JSON reader. parse_json turns a byte string into a JsonValue tree, or throws a
 * JsonError whose message names the problem and the byte offset where it was found. Typed
 * accessors, at and find read the tree and name a caller-given path on a mismatch, while
 * load_text_file and load_json first read a file's raw bytes. The cases pin down each error
 * message and offset, exact 64-bit integers versus doubles, string decoding, key order, the
 * nesting bound, locale independence and file errors. The public JSON parsing suite is then
 * replayed against the reader's own rules for implementation-defined files.
 */
#include "lintara/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../bundle_writer.hpp"

namespace {

using lintara::detail::JsonError;
using lintara::detail::JsonValue;
using lintara::detail::load_json;
using lintara::detail::load_text_file;
using lintara::detail::parse_json;
using namespace std::string_literals;
using namespace std::string_view_literals;

// The message of the JsonError that fn throws; fails the test when it throws
// nothing.
template <typename Fn>
std::string json_error(Fn&& fn) {
    // Any exception other than JsonError propagates and fails the test. A normal return records a
    // failure and yields an empty string.
    try {
        fn();
    } catch (const JsonError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no JsonError thrown";
    return {};
}

// The message parse_json throws for text.
std::string parse_error(std::string_view text) {
    return json_error([&] { parse_json(text); });
}

struct ErrorCase {
    std::string_view text;
    std::string_view message;
};

TEST(JsonParse, ReportsEveryParseErrorAtItsByteOffset) {
    // Offsets count bytes from the start of the text. A structural error points at the offending
    // byte, such as the ']' at byte 3 in [1,]. A number out of double range is reported after the
    // whole number: in [-1.5e99999999999999999999] the twenty nines end at byte 25, so the error
    // is at 26. A duplicate key is caught only after its value is parsed, at the next byte, which
    // in {"a":1,"a":2} is the closing brace at byte 12. A leading UTF-8 byte-order mark is not
    // skipped.
    const ErrorCase cases[] = {
        {""sv, "unexpected end of JSON at JSON byte 0"},
        {"  "sv, "unexpected end of JSON at JSON byte 2"},
        {"["sv, "unexpected end of JSON at JSON byte 1"},
        {"[1, "sv, "unexpected end of JSON at JSON byte 4"},
        {"{\"a\":"sv, "unexpected end of JSON at JSON byte 5"},
        {"\xEF\xBB\xBF{}"sv, "unexpected JSON token at JSON byte 0"},
        {"[1,]"sv, "unexpected JSON token at JSON byte 3"},
        {"+1"sv, "unexpected JSON token at JSON byte 0"},
        {".5"sv, "unexpected JSON token at JSON byte 0"},
        {"]"sv, "unexpected JSON token at JSON byte 0"},
        {"[1,}"sv, "unexpected JSON token at JSON byte 3"},
        {"'a'"sv, "unexpected JSON token at JSON byte 0"},
        {"\f1"sv, "unexpected JSON token at JSON byte 0"},
        {"\0"sv, "unexpected JSON token at JSON byte 0"},
        {"tru"sv, "invalid JSON literal at JSON byte 0"},
        {"[fals]"sv, "invalid JSON literal at JSON byte 1"},
        {"nul"sv, "invalid JSON literal at JSON byte 0"},
        {"True"sv, "unexpected JSON token at JSON byte 0"},
        {"nullx"sv, "unexpected trailing data at JSON byte 4"},
        {"1 2"sv, "unexpected trailing data at JSON byte 2"},
        {"{} \n}"sv, "unexpected trailing data at JSON byte 4"},
        {"1\f"sv, "unexpected trailing data at JSON byte 1"},
        {"1\0"sv, "unexpected trailing data at JSON byte 1"},
        {"-"sv, "truncated number at JSON byte 1"},
        {"-a"sv, "invalid number at JSON byte 1"},
        {"-.5"sv, "invalid number at JSON byte 1"},
        {"01"sv, "leading zero in number at JSON byte 1"},
        {"-012"sv, "leading zero in number at JSON byte 2"},
        {"1."sv, "missing fractional digits at JSON byte 2"},
        {"[2.e3]"sv, "missing fractional digits at JSON byte 3"},
        {"1e"sv, "missing exponent digits at JSON byte 2"},
        {"1E+"sv, "missing exponent digits at JSON byte 3"},
        {"[1.5e-x]"sv, "missing exponent digits at JSON byte 6"},
        {"1e400"sv, "invalid floating-point number at JSON byte 5"},
        {"[-1.5e99999999999999999999]"sv, "invalid floating-point number at JSON byte 26"},
        {"\"abc"sv, "unterminated string at JSON byte 4"},
        {"\""sv, "unterminated string at JSON byte 1"},
        {"\"a\tb\""sv, "unescaped control character in string at JSON byte 3"},
        {"\"\n\""sv, "unescaped control character in string at JSON byte 2"},
        {"\"\\"sv, "truncated string escape at JSON byte 2"},
        {"\"\\x\""sv, "invalid string escape at JSON byte 3"},
        {"\"\\\xE9\""sv, "invalid string escape at JSON byte 3"},
        {"\"\\U0041\""sv, "invalid string escape at JSON byte 3"},
        {"\"\\u12"sv, "truncated Unicode escape at JSON byte 3"},
        {"\"\\u12g4\""sv, "invalid Unicode escape at JSON byte 6"},
        {"\"\\ud83d\""sv, "missing low surrogate at JSON byte 7"},
        {"\"\\ud83d\\n1234\""sv, "missing low surrogate at JSON byte 7"},
        {"\"\\ud83d\\uzzzz\""sv, "invalid Unicode escape at JSON byte 10"},
        {"\"\\ud83d\\u0041\""sv, "invalid low surrogate at JSON byte 13"},
        {"\"\\ud83d\\ud83d\""sv, "invalid low surrogate at JSON byte 13"},
        {"\"\\ude00\""sv, "unpaired low surrogate at JSON byte 7"},
        {"{\"a\":1,}"sv, "expected object key at JSON byte 7"},
        {"{"sv, "expected object key at JSON byte 1"},
        {"{1:2}"sv, "expected object key at JSON byte 1"},
        {"{\"a\":1,\"a\":2}"sv, "duplicate object key at JSON byte 12"},
        {"{\"k\":[1],\"j\":0,\"k\":{}}"sv, "duplicate object key at JSON byte 21"},
        {"{\"a\" 1}"sv, "expected ':' at JSON byte 5"},
        {"{\"a\""sv, "expected ':' at JSON byte 4"},
        {"[1 2]"sv, "expected ',' at JSON byte 3"},
        {"[1"sv, "expected ',' at JSON byte 2"},
        {"{\"a\":1 \"b\":2}"sv, "expected ',' at JSON byte 7"},
        {"{\"a\":1"sv, "expected ',' at JSON byte 6"},
    };
    // Each text must fail with exactly this message; a text that parses is reported by json_error.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.message) << "text: " << c.text;
    }
}

TEST(JsonParse, SkipsExactlyTheFourWhitespaceBytes) {
    // Space, tab, CR and LF are skipped between tokens, including before the first token and after
    // the last. Vertical tab and form feed are not whitespace.
    const JsonValue value = parse_json(" \t\r\n[ 1 ,\t2\r\n]\n ");
    ASSERT_EQ(value.as_array().size(), 2u);
    EXPECT_EQ(value.as_array()[1].as_integer(), 2);
    EXPECT_EQ(parse_error("[1,\v2]"), "unexpected JSON token at JSON byte 3");
}

TEST(JsonParse, ParsesValuesOfEveryKind) {
    // One member of each kind, giving an object of 8 members.
    const JsonValue value = parse_json(
        R"({"n": null, "t": true, "f": false, "i": -42, "d": 2.5, "s": "x", "a": [1, [], {}], "o": {"k": "v"}})");
    const auto& object = value.as_object();
    EXPECT_EQ(object.size(), 8u);
    EXPECT_TRUE(value.at("n").is_null());
    EXPECT_TRUE(value.at("t").as_bool());
    EXPECT_FALSE(value.at("f").as_bool());
    EXPECT_EQ(value.at("i").as_integer(), -42);
    EXPECT_EQ(value.at("d").as_number(), 2.5);
    EXPECT_EQ(value.at("s").as_string(), "x");
    const auto& array = value.at("a").as_array();
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[0].as_integer(), 1);
    EXPECT_TRUE(array[1].as_array().empty());
    EXPECT_TRUE(array[2].as_object().empty());
    EXPECT_EQ(value.at("o").at("k").as_string(), "v");
}

TEST(JsonParse, ConvertsIntegersExactlyAndOtherNumbersToTheNearestDouble) {
    // Integer texts within int64 range, both extremes included, stay exact integers, and -0
    // becomes integer 0.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::string_view text;
        std::int64_t value;
    } integers[] = {
        {"0", 0},
        {"-0", 0},
        {"7", 7},
        {"-13", -13},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775806", kMax - 1},
        {"-9223372036854775807", kMin + 1},
    };
    for (const auto& c : integers) {
        const JsonValue value = parse_json(c.text);
        ASSERT_TRUE(value.is_integer()) << c.text;
        EXPECT_EQ(value.as_integer(), c.value) << c.text;
    }

    // A 1 followed by 308 zeros is 1e308, which is still below the largest double.
    const std::string digits309 = "1" + std::string(308, '0');
    // Integer texts outside int64 range, and any text with a fraction or exponent, become doubles
    // rounded to nearest. For example, -9223372036854775809 becomes -2^63, 1e-400 underflows to 0
    // and -1e-400 to negative zero. An integral result such as 1.0 or 1e2 is still not an integer.
    const struct {
        std::string text;
        double value;
        bool negative_zero;
    } doubles[] = {
        {"9223372036854775808", 9223372036854775808.0, false},
        {"-9223372036854775809", -9223372036854775808.0, false},
        {"18446744073709551616", 18446744073709551616.0, false},
        {"123456789012345678901234567890", 1.2345678901234568e29, false},
        {"1.0", 1.0, false},
        {"1e2", 100.0, false},
        {"1E+2", 100.0, false},
        {"25e-1", 2.5, false},
        {"0.1", 0.1, false},
        {"-0.0", 0.0, true},
        {"1e-400", 0.0, false},
        {"-1e-400", 0.0, true},
        {"123e-10000000", 0.0, false},
        {"0.000001e-99999999999999999999", 0.0, false},
        {"0e99999999999999999999", 0.0, false},
        {"4.9e-324", std::numeric_limits<double>::denorm_min(), false},
        {"1.7976931348623157e308", std::numeric_limits<double>::max(), false},
        {"-1.7976931348623157e308", -std::numeric_limits<double>::max(), false},
        {digits309, 1e308, false},
    };
    for (const auto& c : doubles) {
        const JsonValue value = parse_json(c.text);
        ASSERT_TRUE(value.is_number() && !value.is_integer()) << c.text;
        EXPECT_EQ(value.as_number(), c.value) << c.text;
        // The sign bit tells -0.0 from 0.0, which compare equal.
        EXPECT_EQ(std::signbit(value.as_number()), c.negative_zero || c.value < 0) << c.text;
        // as_integer refuses every double, even integral ones such as 100.0.
        EXPECT_EQ(json_error([&] { value.as_integer("v"); }), "expected JSON integer at v") << c.text;
    }

    // A 1 followed by 309 zeros is 1e309, past the largest double, so it fails at byte 310, the
    // end of the number; a leading minus moves that to 311.
    const std::string digits310 = "1" + std::string(309, '0');
    EXPECT_EQ(parse_error(digits310), "invalid floating-point number at JSON byte 310");
    EXPECT_EQ(parse_error("-" + digits310), "invalid floating-point number at JSON byte 311");
    // This value lies past the midpoint between the largest double and the next step, so it rounds
    // to overflow instead of down. The offset 22 is the text's length.
    EXPECT_EQ(parse_error("1.7976931348623159e308"), "invalid floating-point number at JSON byte 22");
    EXPECT_EQ(parse_error("[0.4e0066999999999999999999999999999]"),
              "invalid floating-point number at JSON byte 36");
}

// A global C++ locale whose decimal separator is a comma, as a host process
// may install one.
struct CommaDecimal : std::numpunct<char> {
    // A comma as the decimal separator and a dot grouping thousands by three, the opposite of what
    // JSON numbers use.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(JsonParse, NumberConversionIgnoresTheGlobalLocale) {
    // std::locale::global returns the locale it replaced, and this destructor puts it back when
    // the test ends.
    struct Restore {
        std::locale previous;
        ~Restore() { std::locale::global(previous); }
    } restore{std::locale::global(std::locale(std::locale::classic(), std::make_unique<CommaDecimal>().release()))};
    // The parsed values must match those under the classic locale.
    const JsonValue value = parse_json("[1.5, 1234567, 2.5e3]");
    const auto& items = value.as_array();
    EXPECT_EQ(items[0].as_number(), 1.5);
    EXPECT_EQ(items[1].as_integer(), 1234567);
    EXPECT_EQ(items[2].as_number(), 2500.0);
}

TEST(JsonParse, DecodesStrings) {
    const struct {
        std::string_view text;
        std::string_view bytes;
    } cases[] = {
        {R"("")", ""},
        {R"("plain text")", "plain text"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u007f")", "A\x7F"},
        {R"("\u0080\u00e9\u07FF")", "\xC2\x80\xC3\xA9\xDF\xBF"},
        {R"("\u0800\u20AC\uFFFF")", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD800\uDC00\uDBFF\uDFFF")", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {R"("\u0000")", "\0"sv},
        {R"("a\u0000b")", "a\0b"sv},
        // Bytes 0x20 and above pass unchanged, whether or not they are valid UTF-8.
        {"\"\xE9\x7F\xC3\xA9\xFF\"", "\xE9\x7F\xC3\xA9\xFF"},
    };
    for (const auto& c : cases) {
        const JsonValue value = parse_json(c.text);
        EXPECT_EQ(value.as_string(), c.bytes) << c.text;
    }
}

TEST(JsonParse, ObjectMembersAreOrderedByBytes) {
    // Members iterate in byte order of their keys, not input order. The empty key comes first,
    // then B (0x42) before a (0x61), then ab after a since it extends it. é (C3 A9) comes last
    // because its first byte is above z.
    const JsonValue value = parse_json(R"({"b": 1, "a": 2, "B": 3, "\u00e9": 4, "z": 5, "": 6, "ab": 7})");
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "z", "\xC3\xA9"}));
    EXPECT_EQ(value.at("B").as_integer(), 3);
    // Keys may hold escapes and NUL bytes; a decoded duplicate is a duplicate.
    const JsonValue nul = parse_json(R"({"a\u0000b": 1, "a": 2})");
    EXPECT_EQ(nul.at("a\0b"sv).as_integer(), 1);
    EXPECT_EQ(parse_error(R"({"a": 1, "\u0061": 2})"), "duplicate object key at JSON byte 20");
}

TEST(JsonParse, BoundsNestingDepth) {
    // Wraps 0 in depth arrays, as [[0]], or depth objects, as {"k":{"k":0}}.
    const auto nested = [](std::size_t depth, char open, char close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"k\":";
        text += "0";
        text.append(depth, close);
        return text;
    };
    for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
        // 512 levels are accepted and can be walked down to the inner 0.
        const JsonValue deep = parse_json(nested(512, open, close));
        const JsonValue* inner = &deep;
        for (int i = 0; i < 512; ++i) inner = open == '[' ? &inner->as_array()[0] : &inner->at("k");
        EXPECT_EQ(inner->as_integer(), 0);

        // The 513th opener is refused at its own offset. Arrays spend one byte per level and
        // objects five, for {"k":, so the offset is 512 or 2560.
        const std::size_t step = open == '[' ? 1 : 5;
        EXPECT_EQ(parse_error(nested(513, open, close)),
                  "JSON nesting too deep at JSON byte " + std::to_string(512 * step));
        // Far deeper texts fail the same way instead of exhausting the stack.
        EXPECT_EQ(parse_error(nested(1'000'000, open, close)),
                  "JSON nesting too deep at JSON byte " + std::to_string(512 * step));
    }
}

TEST(JsonValue, PredicatesTellTheSevenKindsApart) {
    // One value of each kind, built without parsing, in the same order as the predicates.
    const JsonValue values[] = {
        JsonValue(), JsonValue(true), JsonValue(std::int64_t{3}), JsonValue(3.0), JsonValue(std::string("s")),
        JsonValue(JsonValue::Array{}), JsonValue(JsonValue::Object{}),
    };
    using Predicate = bool (JsonValue::*)() const noexcept;
    const Predicate predicates[] = {
        &JsonValue::is_null,   &JsonValue::is_bool,  &JsonValue::is_integer, &JsonValue::is_number,
        &JsonValue::is_string, &JsonValue::is_array, &JsonValue::is_object,
    };
    for (std::size_t v = 0; v < std::size(values); ++v) {
        for (std::size_t p = 0; p < std::size(predicates); ++p) {
            // is_number (index 3) also holds for the integer (index 2).
            const bool expected = v == p || (p == 3 && v == 2);
            EXPECT_EQ((values[v].*predicates[p])(), expected) << "value " << v << ", predicate " << p;
        }
    }
}

TEST(JsonValue, TypedAccessorsRefuseOtherKindsNamingThePath) {
    // Items 0 to 6 hold one value of each kind: null, boolean, integer, double, string, array and
    // object.
    const JsonValue value = parse_json(R"([null, true, 3, 3.5, "s", [], {}])");
    const auto& items = value.as_array();
    const struct {
        std::string_view type;
        std::function<void(const JsonValue&, std::string_view)> read;
        std::set<std::size_t> accepts;  // indices into items
    } accessors[] = {
        {"boolean", [](const JsonValue& v, std::string_view p) { v.as_bool(p); }, {1}},
        {"integer", [](const JsonValue& v, std::string_view p) { v.as_integer(p); }, {2}},
        {"number", [](const JsonValue& v, std::string_view p) { v.as_number(p); }, {2, 3}},
        {"string", [](const JsonValue& v, std::string_view p) { v.as_string(p); }, {4}},
        {"array", [](const JsonValue& v, std::string_view p) { v.as_array(p); }, {5}},
        {"object", [](const JsonValue& v, std::string_view p) { v.as_object(p); }, {6}},
    };
    for (const auto& accessor : accessors) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            // An accessor accepts only its listed indices, and as_number takes the integer as
            // well.
            if (accessor.accepts.count(i) != 0) {
                EXPECT_NO_THROW(accessor.read(items[i], "assets.config.x"));
                continue;
            }
            // The message is "expected JSON" plus the type, with " at" and the path appended only
            // for a non-empty path.
            const std::string expected = "expected JSON " + std::string(accessor.type);
            EXPECT_EQ(json_error([&] { accessor.read(items[i], "assets.config.x"); }),
                      expected + " at assets.config.x");
            EXPECT_EQ(json_error([&] { accessor.read(items[i], ""); }), expected);
        }
    }
    EXPECT_EQ(items[2].as_number(), 3.0);
    // throw_type builds the same message directly from a type name and a path.
    EXPECT_EQ(json_error([] { JsonValue::throw_type("array", "index.bundles[]"); }),
              "expected JSON array at index.bundles[]");
}

TEST(JsonValue, AtAndFindLookUpMembers) {
    const JsonValue root = parse_json(R"({"config": {"hidden_dim": "x", "none": null}, "list": [1], "n": 1})");
    // at returns a reference to the member, the same object that find points to.
    const JsonValue& config = root.at("config", "assets");
    EXPECT_EQ(&config, root.find("config"));

    const JsonValue* none = config.find("none");
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->is_null());
    EXPECT_EQ(config.find("absent"), nullptr);
    // find yields nullptr both for a missing key and on a value that is not an object, such as an
    // array, an integer or null.
    EXPECT_EQ(root.at("list").find("0"), nullptr);
    EXPECT_EQ(root.at("n").find("n"), nullptr);
    EXPECT_EQ(JsonValue().find(""), nullptr);

    // A missing key is named, and the path is appended only when it is non-empty.
    EXPECT_EQ(json_error([&] { config.at("embed_dim", "assets.config"); }),
              "missing JSON key 'embed_dim' at assets.config");
    EXPECT_EQ(json_error([&] { config.at("embed_dim", ""); }), "missing JSON key 'embed_dim'");
    EXPECT_EQ(json_error([&] { config.at("hidden_dim", "assets.config").as_integer("assets.config.hidden_dim"); }),
              "expected JSON integer at assets.config.hidden_dim");
    // On a non-object, at reports the type mismatch against the path it was given, not a missing
    // key.
    EXPECT_EQ(json_error([&] { root.at("list").at("0", "assets.list"); }), "expected JSON object at assets.list");
    EXPECT_EQ(json_error([&] { root.at("n").at("x", ""); }), "expected JSON object");
}

// A fresh directory for one test's files, removed afterwards.
class JsonFiles : public ::testing::Test {
protected:
    // Writes bytes to name inside the temporary directory and returns the full path.
    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        const auto path = dir_ / name;
        lintara::testing::write_file(path, bytes);
        return path;
    }

    lintara::testing::TempDir dir_;
};

TEST_F(JsonFiles, LoadsFilesAsRawBytes) {
    // A BOM, CRLF line ends, a NUL and 0x1A must all come back byte for byte; the s suffix keeps
    // the NUL and tail in the string.
    const std::string bytes = "\xEF\xBB\xBF{\r\n\"a\": [1,\r\n 2]\r\n}\0\x1A tail"s;
    EXPECT_EQ(load_text_file(write("raw.bin", bytes)), bytes);

    // A 300,000-byte file and an empty file both read back whole.
    const std::string large(300'000, 'x');
    EXPECT_EQ(load_text_file(write("large.txt", large)), large);
    EXPECT_EQ(load_text_file(write("empty.json", "")), "");

    const JsonValue value = load_json(write("ok.json", "{\r\n\"a\": [1,\r\n 2]\r\n}\r\n"));
    EXPECT_EQ(value.at("a").as_array()[1].as_integer(), 2);
    // load_json does not strip a BOM either, so it fails at byte 0 like parse_json.
    EXPECT_EQ(json_error([&] { load_json(write("bom.json", "\xEF\xBB\xBF{}")); }),
              "unexpected JSON token at JSON byte 0");
}

TEST_F(JsonFiles, ReportsFilesThatCannotBeOpenedOrRead) {
    const auto missing = dir_ / "missing.json";
    // A path that does not exist gives the open message with no reason appended.
    EXPECT_EQ(json_error([&] { load_text_file(missing); }), "cannot open JSON file: " + missing.string());
    EXPECT_EQ(json_error([&] { load_json(missing); }), "cannot open JSON file: " + missing.string());
    // A directory is reported with the read message, not the open message.
    EXPECT_EQ(json_error([&] { load_json(dir_.path()); }),
              "cannot read JSON file: " + dir_.path().string());
    // Nothing there (also below a file) is told by the path alone; what the
    // system refuses to resolve gets its reason.
    const auto below_file = write("plain.json", "{}") / "inner.json";
    // A path below a regular file is also reported without a reason.
    EXPECT_EQ(json_error([&] { load_json(below_file); }), "cannot open JSON file: " + below_file.string());
    const auto loop = dir_ / "loop.json";
    // A symlink that points to itself makes the open fail, with the system's loop reason appended.
    std::filesystem::create_symlink("loop.json", loop);
    EXPECT_EQ(json_error([&] { load_json(loop); }),
              "cannot open JSON file: " + loop.string() + ": Too many levels of symbolic links");
    // A 300-byte file name exceeds the length limit for one name, and that reason is appended.
    const auto long_name = dir_ / std::string(300, 'j');
    EXPECT_EQ(json_error([&] { load_text_file(long_name); }),
              "cannot open JSON file: " + long_name.string() + ": File name too long");
}

// The public conformance suite. Every y_ file parses and every n_ file is
// rejected. The i_ files are implementation-defined; this reader's rules
// decide each of them, as listed below.
TEST(JsonConformance, ParsingSuite) {
    // The suite's test_parsing directory must exist under the source root, or the test stops here.
    const std::filesystem::path dir = lintara::testing::source_root() / "tests/data/json-test-suite/test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;

    // y_ files this reader refuses: an object never holds a key twice.
    const std::set<std::string> refused_y = {
        "y_object_duplicated_key.json",
        "y_object_duplicated_key_and_value.json",
    };
    // i_ files this reader accepts: raw string bytes are not validated as
    // UTF-8, integers beyond 64 bits become doubles, underflow gives zero,
    // and 500 levels of nesting stay within the depth bound. Every other i_
    // file is refused (lone or broken surrogate escapes, overflowing doubles,
    // byte-order marks, UTF-16 text).
    const std::set<std::string> accepted_i = {
        "i_number_double_huge_neg_exp.json",
        "i_number_real_underflow.json",
        "i_number_too_big_neg_int.json",
        "i_number_too_big_pos_int.json",
        "i_number_very_big_negative_int.json",
        "i_string_UTF-8_invalid_sequence.json",
        "i_string_UTF8_surrogate_U+D800.json",
        "i_string_invalid_utf-8.json",
        "i_string_iso_latin_1.json",
        "i_string_lone_utf8_continuation_byte.json",
        "i_string_not_in_unicode_range.json",
        "i_string_overlong_sequence_2_bytes.json",
        "i_string_overlong_sequence_6_bytes.json",
        "i_string_overlong_sequence_6_bytes_null.json",
        "i_string_truncated-utf-8.json",
        "i_structure_500_nested_arrays.json",
    };

    // Records which name prefixes occurred, so a wrong or empty directory cannot pass with no file
    // checked.
    std::set<char> kinds_seen;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const std::string text = load_text_file(entry.path());
        bool accepted = true;
        std::string message;
        // A file counts as accepted when parse_json returns. A JsonError marks it refused and
        // keeps its message.
        try {
            parse_json(text);
        } catch (const JsonError& error) {
            accepted = false;
            message = error.what();
        }
        kinds_seen.insert(name[0]);
        if (name[0] == 'y') {
            if (refused_y.count(name) != 0) {
                // rfind at position 0 checks that the message starts with the duplicate-key text.
                EXPECT_EQ(message.rfind("duplicate object key at JSON byte ", 0), 0u) << name << ": " << message;
            } else {
                EXPECT_TRUE(accepted) << name << ": " << message;
            }
        } else if (name[0] == 'n') {
            EXPECT_FALSE(accepted) << name;
        } else if (name[0] == 'i') {
            EXPECT_EQ(accepted, accepted_i.count(name) != 0) << name << ": " << message;
        }
        // Every refusal, whatever the file's prefix, must carry a byte offset.
        if (!accepted) {
            EXPECT_NE(message.find(" at JSON byte "), std::string::npos) << name << ": " << message;
        }
    }
    EXPECT_EQ(kinds_seen, (std::set<char>{'i', 'n', 'y'}));
}

}  // namespace
