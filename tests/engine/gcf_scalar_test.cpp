/*
 * Pins the scalar layer of the GCF text format from both sides: tokens are read into a kind and a
 * payload, values are written back as text, and helpers split lines, unquote strings and judge
 * keys. Most tests loop over a local table of cases under SCOPED_TRACE, so a failure shows which
 * input caused it. Results hold either a value or an error, and a test asserts ok() before it
 * looks inside. Error texts are compared whole, so their wording is part of the contract.
 * Round-trip tests feed the writer's output to the reader and tie the two halves together.
 */
#include "gcf/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gcf/document.h"
#include "json/json.h"

namespace fernlock::gcf::gcf_scalar_test {
namespace {

using Kind = ScalarToken::Kind;

// Shared ending of the integer range error. parse_scalar and format_number are both held to it,
// each with "out_of_range: integer" and the digits in front, so a change of wording has to reach
// reader and writer alike.
const std::string kOutOfRangeTail =
    " is outside the canonical int64 domain [-9223372036854775808, 9223372036854775807]; model larger values as "
    "strings (SPEC 2.3.2)";

// --- Reading tokens ------------------------------------------------------------

struct TokenCase {
    std::string token;
    Kind kind;
    std::string text = {};  // String payload
    // The defaults let a row fill in just the payload of its own kind, as in {"42", Kind::Integer,
    // {}, 42}. The loop compares only the field that the kind selects.
    std::int64_t integer = 0;
    double number = 0.0;
    bool boolean = false;
};

// Number-shaped text is an Integer without a fraction or exponent and a Float with either, so
// "1E2" gives Float 100.0. Near misses such as "+1", "007" and "1." are kept as strings rather
// than refused. Quotes force a string: a bare - is Null, the quoted one is the text "-".
TEST(GcfScalarParse, TokensReadAsTheirKinds) {
    // The number rows sit at the edges: both ends of int64, the smallest subnormal double 5e-324
    // and the largest finite one. "-0" drops its sign because it reads as an Integer, and "1e-400"
    // underflows to 0.0 but is still a Float.
    const TokenCase cases[] = {
        {"", Kind::String, ""},
        {"-", Kind::Null},
        {"true", Kind::Bool, {}, 0, 0.0, true},
        {"false", Kind::Bool, {}, 0, 0.0, false},
        {"0", Kind::Integer, {}, 0},
        {"-0", Kind::Integer, {}, 0},
        {"42", Kind::Integer, {}, 42},
        {"9223372036854775807", Kind::Integer, {}, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", Kind::Integer, {}, std::numeric_limits<std::int64_t>::min()},
        {"0.5", Kind::Float, {}, 0, 0.5},
        {"-2.25", Kind::Float, {}, 0, -2.25},
        {"1E2", Kind::Float, {}, 0, 100.0},
        {"1e+2", Kind::Float, {}, 0, 100.0},
        {"0.1", Kind::Float, {}, 0, 0.1},
        {"5e-324", Kind::Float, {}, 0, 5e-324},
        {"1e-400", Kind::Float, {}, 0, 0.0},
        {"1.7976931348623157e308", Kind::Float, {}, 0, 1.7976931348623157e308},
        {"\"a b\"", Kind::String, "a b"},
        {"\"-\"", Kind::String, "-"},
        // Unquoted tokens that are none of the above stay strings, byte for byte.
        {"+1", Kind::String, "+1"},
        {"007", Kind::String, "007"},
        {".5", Kind::String, ".5"},
        {"1.", Kind::String, "1."},
        {"1e", Kind::String, "1e"},
        {"0x1F", Kind::String, "0x1F"},
        {"null", Kind::String, "null"},
        {"True", Kind::String, "True"},
        {"-x", Kind::String, "-x"},
        {"~~", Kind::String, "~~"},
        {"~x", Kind::String, "~x"},
        {"^x", Kind::String, "^x"},
        {"a\"b", Kind::String, "a\"b"},
        {"^{a}", Kind::String, "^{a}"},
        {" 1", Kind::String, " 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        // The second argument tells whether the token stands in a table cell. With false, a lone
        // "~" or "^" is an error, so those two are absent from this table and appear in Refusals
        // and MarkersInTableCells.
        const auto token = parse_scalar(c.token, false);
        // The lines below dereference the result, so a failed parse has to end the test here,
        // which EXPECT_TRUE would not do.
        ASSERT_TRUE(token.ok()) << token.error();
        EXPECT_EQ(token->kind, c.kind);
        switch (c.kind) {
            case Kind::String: EXPECT_EQ(token->text, c.text); break;
            case Kind::Integer: EXPECT_EQ(token->integer, c.integer); break;
            // Compared without tolerance: "0.1" must read as the very double that the literal 0.1
            // gives.
            case Kind::Float: EXPECT_EQ(token->number, c.number); break;
            case Kind::Bool: EXPECT_EQ(token->boolean, c.boolean); break;
            // Null carries no payload, so the kind check above is all there is to test.
            default: break;
        }
    }
}

// Overflow and underflow are not errors. The token stays a Float and becomes infinity or zero with
// the sign as written. Digits and exponent count together: "0.00001e400" is 1e395 and still
// overflows, "1000e-330" is 1e-327 and falls to zero, and "2e-324" is less than half of the
// smallest subnormal, so it rounds down to zero.
TEST(GcfScalarParse, ExponentsBeyondTheDoubleRange) {
    // 1.7976931348623159e308 lies past the midpoint between the largest finite double and 2^1024,
    // so it rounds to infinity, while the same number ending in 157 stays finite in the test
    // above. The exponent in the last row is too large for a signed 64-bit integer, so code that
    // accumulates it must not wrap.
    const struct {
        const char* token;
        double expected;
    } cases[] = {
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"1.7976931348623159e308", std::numeric_limits<double>::infinity()},
        {"0.00001e400", std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"2e-324", 0.0},
        {"1000e-330", 0.0},
        {"1e99999999999999999999", std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto token = parse_scalar(c.token, false);
        ASSERT_TRUE(token.ok()) << token.error();
        EXPECT_EQ(token->kind, Kind::Float);
        EXPECT_EQ(token->number, c.expected);
        // -0.0 == 0.0 holds, so the comparison above cannot tell "-1e-400" from "1e-400"; the sign
        // bit can.
        EXPECT_EQ(std::signbit(token->number), std::signbit(c.expected));
    }
}

// The int64 limits are exact: 9223372036854775807 reads as an Integer in the first test and the
// next number up is refused, neither rounded to a Float nor kept as a string. The message repeats
// the digits as written, even the thirty that fit no integer type.
TEST(GcfScalarParse, Refusals) {
    const struct {
        const char* token;
        std::string message;
    } cases[] = {
        {"~", "invalid_missing: ~ outside tabular row cell"},
        {"^", "invalid_attachment_marker: ^ outside tabular row cell"},
        {"9223372036854775808", "out_of_range: integer 9223372036854775808" + kOutOfRangeTail},
        {"-9223372036854775809", "out_of_range: integer -9223372036854775809" + kOutOfRangeTail},
        {"123456789012345678901234567890", "out_of_range: integer 123456789012345678901234567890" + kOutOfRangeTail},
        {"\"abc", "unterminated_quote"},
        {"\"abc\"x", "trailing_characters: after closing quote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto token = parse_scalar(c.token, false);
        ASSERT_FALSE(token.ok());
        EXPECT_EQ(token.error(), c.message);
    }
}

// Passing true admits the two markers that Refusals sees rejected, and only as whole one-character
// tokens: "~x" and "^{a}" are strings here too. The table writer emits cells such as ^{x,y,z} for
// inline schemas, so whoever reads a table has to recognise those before calling parse_scalar.
TEST(GcfScalarParse, MarkersInTableCells) {
    const struct {
        const char* token;
        Kind kind;
    } cases[] = {
        {"~", Kind::Missing},
        {"^", Kind::AttachmentMarker},
        {"-", Kind::Null},
        {"~x", Kind::String},
        {"^{a}", Kind::String},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto token = parse_scalar(c.token, true);
        ASSERT_TRUE(token.ok()) << token.error();
        EXPECT_EQ(token->kind, c.kind);
    }
}

// Second step of reading, from token to Json. Integers from zero up are expected as uint64 and
// negative ones as int64, so "-0" ends up as unsigned 0. JSON has no infinity, and an infinite
// Float becomes the integer 0, whereas the underflow "1e-400" stays the double 0.0.
TEST(GcfScalarParse, TokensBecomeValuesOfTheRightKind) {
    const struct {
        const char* token;
        Json expected;
    } cases[] = {
        {"5", Json(std::uint64_t{5})},
        {"-0", Json(std::uint64_t{0})},
        {"-5", Json(std::int64_t{-5})},
        {"2.5", Json(2.5)},
        {"1e400", Json(std::uint64_t{0})},
        {"-1e400", Json(std::uint64_t{0})},
        {"1e-400", Json(0.0)},
        {"-", Json(nullptr)},
        {"", Json("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto token = parse_scalar(c.token, false);
        ASSERT_TRUE(token.ok()) << token.error();
        // The token is moved from, which is why it is not const above; nothing may read it after
        // this line.
        const auto value = scalar_to_value(std::move(token.value()));
        ASSERT_TRUE(value.ok()) << value.error();
        EXPECT_TRUE(json::equal(value.value(), c.expected)) << json::dump(value.value());
    }
}

// Splitting comes first and knows nothing of values, then each piece is parsed. Pieces keep their
// outer spaces and parse_scalar does not trim, since " 1" is a string to it, so parse_scalar_items
// has to: "  x y  " becomes "x y". The empty piece between two commas is an empty string, not
// null.
TEST(GcfScalarParse, InlineListItems) {
    const std::string text = R"(1, "a,b" ,-,, true ,-7,  x y  )";
    const auto items = parse_scalar_items(split_unquoted(text, ','));
    ASSERT_TRUE(items.ok()) << items.error();
    const std::vector<Json> expected = {Json(std::uint64_t{1}), Json("a,b"), Json(nullptr), Json(""),
                                        Json(true),             Json(std::int64_t{-7}), Json("x y")};
    // Asserted because the loop indexes items by the length of expected.
    ASSERT_EQ(items->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(json::equal(items.value()[i], expected[i])) << i << ": " << json::dump(items.value()[i]);
    }

    // The first failing item decides.
    const auto refused = parse_scalar_items(split_unquoted("1, ~ ,\"x,9223372036854775808", ','));
    // The pieces are "1", " ~ " and an unclosed quote that runs to the end, so its comma does not
    // split. The last piece is faulty as well, but the error belongs to the "~" before it.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "invalid_missing: ~ outside tabular row cell");
    // An inline list is not a table cell, so "^" is refused here just as "~" is.
    const auto marker = parse_scalar_items(split_unquoted("a,^", ','));
    ASSERT_FALSE(marker.ok());
    EXPECT_EQ(marker.error(), "invalid_attachment_marker: ^ outside tabular row cell");
}

// --- Quoted strings --------------------------------------------------------------

TEST(GcfScalarUnquote, EscapesAndRawCharacters) {
    const struct {
        std::string token;
        std::string text;
    } cases[] = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("\"\/\\\b\f\n\r\t")", std::string("\"/\\\b\f\n\r\t")},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF!")", "\xF4\x8F\xBF\xBF!"},
        {"\"\x7F\xC2\x85\xE2\x80\xA8\"", "\x7F\xC2\x85\xE2\x80\xA8"},
        {R"("x,y|z")", "x,y|z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto text = unquote_string(c.token);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.value(), c.text);
    }
}

// The last quote in "abc\" is escaped, so that string never closes. Raw characters below U+0020
// are refused. Messages about a bad escape repeat whole UTF-8 characters, both bytes of \xC3\xA9,
// so the error text is not cut in the middle of one.
TEST(GcfScalarUnquote, Refusals) {
    const struct {
        std::string token;
        std::string message;
    } cases[] = {
        {"", "unterminated_quote"},
        {"\"", "unterminated_quote"},
        {"abc", "unterminated_quote"},
        {"\"abc", "unterminated_quote"},
        {R"("abc\")", "unterminated_quote"},
        {R"("ab\)", "unterminated_quote"},
        {R"("abc"x)", "trailing_characters: after closing quote"},
        {R"("a""")", "trailing_characters: after closing quote"},
        {"\"a\nb\"", "invalid_escape: unescaped control U+000a"},
        {"\"\x1F\"", "invalid_escape: unescaped control U+001f"},
        {R"("\x")", R"(invalid_escape: unknown \x)"},
        {R"("\a")", R"(invalid_escape: unknown \a)"},
        {"\"\\\xC3\xA9\"", "invalid_escape: unknown \\\xC3\xA9"},
        {R"("\u12")", "invalid_escape: incomplete unicode"},
        {R"("\u123)", "invalid_escape: incomplete unicode"},
        {R"("\u12G4")", R"(invalid_escape: invalid unicode \u12G4)"},
        {"\"\\u00\xC3\xA9\"", "invalid_escape: invalid unicode \\u00\xC3\xA9"},
        {R"("\ud83d")", "invalid_surrogate: isolated high surrogate"},
        {R"("\ud83dx\ude00")", "invalid_surrogate: isolated high surrogate"},
        {R"("\ud83d\u12")", "invalid_surrogate: isolated high surrogate"},
        {R"("\ud83d\uzz00")", R"(invalid_surrogate: invalid low surrogate \uzz00)"},
        {R"("\ud83d\u0041")", "invalid_surrogate: expected low surrogate"},
        {R"("\ud83d\ud83d")", "invalid_surrogate: expected low surrogate"},
        {R"("\ude00")", "invalid_surrogate: isolated low surrogate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto text = unquote_string(c.token);
        ASSERT_FALSE(text.ok()) << text.value();
        EXPECT_EQ(text.error(), c.message);
    }
}

TEST(GcfScalarQuote, EscapesOnlyWhatMustBeEscaped) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x0B\x1F", 3), R"("\u0000\u000b\u001f")"},
        {"/\x7F\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9", "\"/\x7F\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quote_string(c.text), c.quoted);
        // The prefix proves that append_quoted adds to the string and does not replace it. The
        // append_scalar and append_key tests use the same trick.
        std::string out = "prefix:";
        append_quoted(out, c.text);
        EXPECT_EQ(out, "prefix:" + c.quoted);
    }
}

TEST(GcfScalarQuote, EveryOutputReadsBack) {
    std::string every;
    // Fills in the 128 ASCII characters, NUL included. The counter is an int because a signed char
    // can never reach 0x80 and the loop would not end.
    for (int c = 0; c < 0x80; ++c) every.push_back(static_cast<char>(c));
    const std::string texts[] = {
        every,
        every + "\xC2\x80\xC2\xA0\xE2\x80\xA8\xEF\xBB\xBF\xF0\x9F\x98\x80",
        "\\u0041",
        "\"\"\"",
        "trailing\\",
        "",
    };
    for (const auto& text : texts) {
        const auto back = unquote_string(quote_string(text));
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back.value(), text);
    }
}

// --- Writing ---------------------------------------------------------------------

TEST(GcfScalarNeedsQuotes, Decisions) {
    // A value is quoted when its bare form could be taken for something else. "null" stays bare
    // because null is written as "-". A bracket group matters only if nothing but white space
    // separates its "]" from a colon: "tags[2]: x" needs quotes, "tags[2]x:" and "[a] b:" do not.
    // Comma and pipe need quotes whatever the delimiter in use.
    const struct {
        std::string text;
        bool quoted;
    } cases[] = {
        {"", true},
        {"-", true},
        {"^", true},
        {"~", true},
        {"true", true},
        {"false", true},
        {"^{a}", true},
        {"^{}", true},
        {"12", true},
        {"-1.5e3", true},
        {"+1", true},
        {"01", true},
        {".5", true},
        {"-.5", true},
        {"+.5x", true},
        {" a", true},
        {"a ", true},
        {"#a", true},
        {".a", true},
        {"@a", true},
        {"tags[2]: x", true},
        {"a[b[c]  :", true},
        {"[x]\xC2\xA0:", true},  // any Unicode white space before the colon
        {"[a] b [c]:", true},
        {"a,b", true},
        {"a|b", true},
        {"a\\b", true},
        {"a\"b", true},
        {"a\tb", true},
        {"a\x1F", true},
        {"a\xC2\x85", true},          // U+0085
        {"a\xC2\x9F", true},          // U+009F
        {"a\xC2\xA0", true},          // U+00A0
        {"a\xE1\x9A\x80", true},      // U+1680
        {"a\xE2\x80\x80", true},      // U+2000
        {"a\xE2\x80\x8A", true},      // U+200A
        {"a\xE2\x80\xA8", true},      // U+2028
        {"a\xE2\x80\xA9", true},      // U+2029
        {"a\xE2\x80\xAF", true},      // U+202F
        {"a\xE2\x81\x9F", true},      // U+205F
        {"a\xE3\x80\x80", true},      // U+3000
        {"\xEF\xBB\xBF" "a", true},   // U+FEFF
        {"null", false},
        {"None", false},
        {"True", false},
        {"=", false},
        {":", false},
        {"[", false},
        {"]", false},
        {"{", false},
        {"a=b", false},
        {"x:y", false},
        {"[a]", false},
        {"tags[2]x:", false},
        {"[a] b:", false},
        {"-x", false},
        {"+", false},
        {"1.", false},
        {"1e", false},
        {"0x1F", false},
        {"a b", false},
        {"a#b", false},
        {"a.b", false},
        {"a@b", false},
        {"~x", false},
        {"^x", false},
        {"^{", false},
        {"^}", false},
        {"--", false},
        {"a\x7F", false},             // DEL
        {"a\xC2\xA1", false},         // U+00A1
        {"a\xE2\x80\x8B", false},     // U+200B
        {"a\xE2\x80\xAA", false},     // U+202A
        {"caf\xC3\xA9", false},
    };
    // The non-ASCII rows test ranges at their edges: U+2000 and U+200A need quotes and U+200B does
    // not, U+2029 does and U+202A does not. DEL stays bare although U+0085 and U+009F are quoted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(needs_quotes(c.text), c.quoted);
    }
}

// Doubles are written in plain decimals from 1e-6 up to 9007199254740991 and with an exponent
// outside that: 1e-6 gives "0.000001", 9.99e-7 keeps its exponent, and 2^53 gives
// "9.007199254740992e+15". Whole doubles lose their point, so 3.0 is written "3" and comes back as
// an Integer. Negative zero loses its sign.
TEST(GcfScalarFormat, Numbers) {
    const struct {
        Json number;
        const char* text;
    } cases[] = {
        {Json(std::uint64_t{0}), "0"},
        {Json(std::uint64_t{9223372036854775807ULL}), "9223372036854775807"},
        {Json(std::int64_t{-1}), "-1"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(0.0), "0"},
        {Json(-0.0), "0"},
        {Json(0.1), "0.1"},
        {Json(0.5), "0.5"},
        {Json(3.0), "3"},
        {Json(-2.25), "-2.25"},
        {Json(100000.0), "100000"},
        {Json(123.456), "123.456"},
        {Json(1e-6), "0.000001"},
        {Json(-1.5e-6), "-0.0000015"},
        {Json(9007199254740991.0), "9007199254740991"},
        {Json(2251799813685248.5), "2251799813685248.5"},
        {Json(1e-7), "1e-7"},
        {Json(9.99e-7), "9.99e-7"},
        {Json(9007199254740992.0), "9.007199254740992e+15"},
        {Json(1e21), "1e+21"},
        {Json(1.5e300), "1.5e+300"},
        {Json(-2.5e-10), "-2.5e-10"},
        {Json(5e-324), "5e-324"},
        {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto text = format_number(c.number);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.value(), c.text);
        // Within the int64 range format_scalar must agree with format_number; above it they part,
        // as IntegersAboveTheInt64RangeAreRefused shows.
        EXPECT_EQ(format_scalar(c.number), c.text);
    }
}

TEST(GcfScalarFormat, WrittenDoublesReadBack) {
    // Each of these is written with a point or an exponent, as the Float check below requires; 3.0
    // would fail it. 5e-324 is the smallest subnormal and 2.2250738585072014e-308 the smallest
    // normal double.
    const double values[] = {0.1, 1.0 / 3.0, -2.5e-10, 1e-6, 9.99e-7, 123456.789, 1e21, 5e-324, 2.2250738585072014e-308};
    for (const double x : values) {
        const std::string text = format_scalar(Json(x));
        SCOPED_TRACE(text);
        const auto token = parse_scalar(text, false);
        ASSERT_TRUE(token.ok()) << token.error();
        ASSERT_EQ(token->kind, Kind::Float);
        EXPECT_EQ(token->number, x);
    }
}

// format_number reports the range error, but format_scalar returns a plain string and writes the
// digits all the same. parse_scalar refuses such digits, so a caller that needs readable output
// has to check the range separately.
TEST(GcfScalarFormat, IntegersAboveTheInt64RangeAreRefused) {
    const Json big(std::uint64_t{9223372036854775808ULL});
    const auto text = format_number(big);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "out_of_range: integer 9223372036854775808" + kOutOfRangeTail);
    EXPECT_EQ(format_scalar(big), "9223372036854775808");
    EXPECT_EQ(format_scalar(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// Arrays and objects come out as "-", the same text as null, so a caller must deal with containers
// before it gets here or their content is lost without an error.
TEST(GcfScalarFormat, Scalars) {
    const struct {
        Json value;
        // One more character that forces quotes, or 0 for none: "a;b" is quoted under ';' and bare
        // under 0.
        char delimiter;
        std::string text;
    } cases[] = {
        {Json(nullptr), 0, "-"},
        {Json(true), 0, "true"},
        {Json(false), '|', "false"},
        {Json("-"), 0, R"("-")"},
        {Json(""), 0, R"("")"},
        {Json("true"), 0, R"("true")"},
        {Json("null"), 0, "null"},
        {Json("+1"), 0, R"("+1")"},
        {Json("1."), 0, "1."},
        {Json("a b"), ',', "a b"},
        {Json("a,b"), ',', R"("a,b")"},
        {Json("a|b"), '|', R"("a|b")"},
        {Json("a;b"), ';', R"("a;b")"},
        {Json("a;b"), 0, "a;b"},
        {Json("line\nbreak"), 0, R"("line\nbreak")"},
        {Json::array({1, 2}), 0, "-"},
        {Json::object(), '|', "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_scalar(c.value, c.delimiter), c.text);
        std::string out = "x=";
        append_scalar(out, c.value, c.delimiter);
        EXPECT_EQ(out, "x=" + c.text);
    }
}

// Reads back with the table cell flag on, where a bare "~" or "^" would turn into a marker, so
// missing quotes would show. "null" and "1." are written bare and must still come back as strings.
TEST(GcfScalarFormat, WrittenStringsReadBackAsThemselves) {
    const char* texts[] = {"-", "~", "^", "", "true", "12", "-1.5", "+1", "01", ".5", " a", "#x", "^{a}",
                           "tags[2]: x", "null", "1.", "a,b", "a|b", "\"q\"", "\xC2\xA0"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto token = parse_scalar(format_scalar(Json(text), '|'), true);
        ASSERT_TRUE(token.ok()) << token.error();
        EXPECT_EQ(token->kind, Kind::String);
        EXPECT_EQ(token->text, text);
    }
}

// A key is bare only as an ASCII identifier: a letter or underscore, then letters, digits or
// underscores. This differs from needs_quotes in both directions: "a b" is bare as a value but
// quoted as a key, and "true" is quoted as a value but bare as a key.
TEST(GcfScalarKeys, BareOrQuoted) {
    const struct {
        std::string key;
        std::string text;
        bool identifier;
    } cases[] = {
        {"a_1", "a_1", true},
        {"_x1", "_x1", true},
        {"true", "true", true},
        {"null", "null", true},
        {"Z", "Z", true},
        {"", R"("")", false},
        {"1a", R"("1a")", false},
        {"a b", R"("a b")", false},
        {"a-b", R"("a-b")", false},
        {"2nd", R"("2nd")", false},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\"", false},
        {"say \"hi\"", R"("say \"hi\"")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(is_identifier(c.key), c.identifier);
        EXPECT_EQ(format_key(c.key), c.text);
        std::string out = "## ";
        append_key(out, c.key);
        EXPECT_EQ(out, "## " + c.text);
    }
}

// The column list sets the order and number of cells, whatever the member order of the row. Null
// is "-", an absent member "~" and the string "~" is quoted, so the three stay apart. The array
// under d also comes out as "-", so this function alone does not preserve nested values.
TEST(GcfScalarRowCells, OneTokenPerColumn) {
    const Json row = Json::parse(R"({"b":null,"a":"x|y","c":1.5,"d":[1],"e":"~"})");
    const std::vector<std::string> columns = {"a", "b", "missing", "c", "d", "e"};
    const std::vector<std::string> expected = {R"("x|y")", "-", "~", "1.5", "-", R"("~")"};
    EXPECT_EQ(format_row_cells(row, columns), expected);
}

// --- Field lists, splitting ----------------------------------------------------

TEST(GcfScalarFieldList, Names) {
    // The list ends at the first brace outside quotes and what follows is ignored, so {"a,b",c}|x
    // has two names. Bare names are trimmed, U+00A0 included. {} is an empty list, and an empty
    // name is allowed only in quotes.
    const struct {
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"{}", {}},
        {"{} rest", {}},
        {"{a}", {"a"}},
        {R"({a, "b c" ,_d})", {"a", "b c", "_d"}},
        {R"({"x}",y})", {"x}", "y"}},
        {R"({"a,b",c}|x)", {"a,b", "c"}},
        {"{\xC2\xA0" "a\t,b}", {"a", "b"}},
        {R"({""})", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto names = parse_field_list(c.text);
        ASSERT_TRUE(names.ok()) << names.error();
        EXPECT_EQ(names.value(), c.names);
    }
}

TEST(GcfScalarFieldList, Refusals) {
    std::string many = "{";
    // Builds f0 to f39, each with a comma after it, so the quoted "f17" added next is item 41.
    // Duplicates must be found in long lists too, and by the unquoted name.
    for (int i = 0; i < 40; ++i) many += "f" + std::to_string(i) + ",";
    many += "\"f17\"}";
    // A missing brace is reported with the whole text, and an unclosed quote hides the brace, so
    // {"ab} falls in that group. Otherwise the piece decides: "ab"c does not end in a quote and
    // fails as a field name, while "a"b"c" starts and ends with one and fails in unquoting.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "invalid field declaration: "},
        {"{", "invalid field declaration: {"},
        {"{a", "invalid field declaration: {a"},
        {"a}", "invalid field declaration: a}"},
        {R"({"a}")", R"(invalid field declaration: {"a}")"},
        {"{a,a}", "duplicate_field_name: a"},
        {R"({a,"a"})", "duplicate_field_name: a"},
        {many, "duplicate_field_name: f17"},
        {"{a,}", "invalid field name: "},
        {"{a,,b}", "invalid field name: "},
        {"{ }", "invalid field name: "},
        {"{1a}", "invalid field name: 1a"},
        {"{a b}", "invalid field name: a b"},
        {R"({"ab})", R"(invalid field declaration: {"ab})"},
        {R"({"ab ,c})", R"(invalid field declaration: {"ab ,c})"},
        {R"({x,"ab}")", R"(invalid field declaration: {x,"ab}")"},
        {R"({x, "ab"c})", R"(invalid field name: "ab"c)"},
        {R"({"a"b"c",d})", "trailing_characters: after closing quote"},
        {R"({"\q"})", R"(invalid_escape: unknown \q)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto names = parse_field_list(c.text);
        ASSERT_FALSE(names.ok());
        EXPECT_EQ(names.error(), c.message);
    }
}

// A text with n delimiters outside quotes gives n + 1 pieces, so "" gives one empty piece and "a,"
// two. Pieces keep their spaces, quotes and escapes. A quote may open in the middle of a piece,
// and a backslash protects only inside quotes: a\|b is split, "a\"|b" is not. An unclosed quote
// runs to the end.
TEST(GcfScalarSplit, QuoteAwarePieces) {
    const struct {
        std::string text;
        char delimiter;
        // Views own no characters, so whoever keeps the pieces has to keep the split text alive.
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"", ',', {""}},
        {"a", ',', {"a"}},
        {"a,", ',', {"a", ""}},
        {",", ',', {"", ""}},
        {R"("x,y",z)", ',', {R"("x,y")", "z"}},
        {R"(a"b,c"d)", ',', {R"(a"b,c"d)"}},
        {R"( a , b )", ',', {" a ", " b "}},
        {R"(a|"b|c"|)", '|', {"a", R"("b|c")", ""}},
        {R"("a\"|b"|c)", '|', {R"("a\"|b")", "c"}},
        {R"(a\|b)", '|', {R"(a\)", "b"}},
        {R"("unterminated|x)", '|', {R"("unterminated|x)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_unquoted(c.text, c.delimiter), c.pieces);
    }
}

// Braces do not nest: {{a}} gives 3, the inner one. In {"\"}"} the quote at 3 is escaped, so the
// brace at 4 is still inside the string and the answer is 6. Outside quotes a backslash has no
// effect, and no opening brace is required.
TEST(GcfScalarSplit, ClosingBrace) {
    const struct {
        std::string text;
        std::optional<std::size_t> position;
    } cases[] = {
        {"{}", 1},
        {"{a}b}", 2},
        {R"({"}"})", 4},
        {R"({"\"}"})", 6},
        {"{{a}}", 3},
        {R"(\})", 1},
        {"{a", std::nullopt},
        {R"({"a})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(find_closing_brace(c.text), c.position);
    }
}

// A number has no leading plus, no extra leading zero and digits on both sides of a point.
// Look-alikes break the first two rules or start with the point, but negative zero matches both
// patterns. "1." and "1e" match neither, which fits their staying bare in the quoting test.
TEST(GcfScalarPatterns, Matchers) {
    const struct {
        const char* text;
        bool number;
        bool look_alike;
    } cases[] = {
        {"0", true, false},       {"-0", true, true},     {"10", true, false},   {"1.25", true, false},
        {"1e5", true, false},     {"1E-5", true, false},   {"-0.0e+0", true, true}, {"01", false, true},
        {"00", false, true},      {"-01", false, true},    {"+1", false, true},   {"-.5", false, true},
        {"+.5", false, true},     {".5", false, true},     {"1.", false, false},  {"1.e5", false, false},
        {"1e", false, false},     {"1e+", false, false},   {"-", false, false},   {"+.", false, false},
        {"", false, false},       {"0x1", false, false},   {"1 ", false, false},  {"-a", false, false},
        {"0.5.5", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(matches_number(c.text), c.number);
        EXPECT_EQ(matches_number_look_alike(c.text), c.look_alike);
    }
}

}  // namespace
}  // namespace fernlock::gcf::gcf_scalar_test
