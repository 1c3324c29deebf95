/*
 * Checks the conversion between JSON and GCF text at three depths: encoding a parsed value,
 * transcoding text directly, and the C entry point that hands its bytes to a callback. Format 0
 * asks for JSON, 1 for GCF and 2 for whichever is shorter, with JSON as the fallback when GCF
 * cannot carry the value. Small helpers fold success and failure into one string or one counter,
 * so tables can list outputs and refusals side by side. The entry tests also demand that a refused
 * call leaves the callback untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/structured_output.h"
#include "fernlock.h"

namespace structured_output_test {

namespace json = fernlock::json;

namespace {

// A fixture that does not parse is reported here as its own failure; the test then goes on with a
// default value instead of reading a result that is not there.
json::Json value_of(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? parsed.value() : json::Json();
}

// Success gives the encoded bytes and failure gives "error: " plus the message, so one table
// column can expect either.
std::string output(std::string_view json_text, std::uint32_t format) {
    auto result = fernlock::encode_structured_output(value_of(json_text), format);
    return result.ok() ? result.value() : "error: " + result.error();
}

// The refusal tests rely on `calls` staying at zero; `bytes` holds only the latest delivery, since
// each call overwrites it.
struct Sink {
    int calls = 0;
    std::string bytes;
};

// `context` must be the address of a live Sink. The bytes are copied by length, so a NUL inside
// them is kept and the copy does not depend on `data` after the return.
void sink(const char* data, uint64_t length, void* context) {
    auto* s = static_cast<Sink*>(context);
    ++s->calls;
    s->bytes.assign(data, length);
}

}  // namespace

TEST(StructuredOutput, FormatsAndFallbacks) {
    // This is 2^64 - 1: it fits an unsigned 64-bit integer, so JSON can hold it, but not the
    // signed range of GCF. Format 1 therefore reports this error, while format 2 answers in JSON.
    const std::string out_of_range =
        "out_of_range: integer 18446744073709551615 is outside the canonical int64 domain "
        "[-9223372036854775808, 9223372036854775807]; model larger values as strings (SPEC 2.3.2)";
    struct Case {
        const char* value;
        std::uint32_t format;
        std::string expected;
    };
    // Two rows show the size choice of format 2. {"a":1} is 7 bytes as JSON and 24 as GCF, so JSON
    // wins; the twenty letters are 81 bytes as JSON and 69 as GCF, so GCF wins.
    const Case cases[] = {
        {R"({"a":1})", 0, R"({"a":1})"},
        {R"({"a":1})", 1, "GCF profile=generic\na=1\n"},
        {R"({"a":1})", 2, R"({"a":1})"},  // GCF is longer
        {R"({"title":"Night Drive","tags":["a","b","c"],"n":12345678})", 1,
         "GCF profile=generic\ntitle=Night Drive\ntags[3]: a,b,c\nn=12345678\n"},
        {R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t"])", 2,
         "GCF profile=generic\n## [20]: a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t\n"},
        {R"({"x":18446744073709551615})", 1, "error: " + out_of_range},
        {R"({"x":18446744073709551615})", 2, R"({"x":18446744073709551615})"},
        {R"({"x":2.0})", 1, "error: GCF output cannot round-trip exactly"},
        {R"({"x":2.0})", 2, R"({"x":2.0})"},
        {R"({"a":1})", 3, "error: Unknown structured format"},
        {"\"s\"", 1, "GCF profile=generic\n=s\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(output(c.value, c.format), c.expected) << c.value << " / " << c.format;
}

TEST(StructuredOutput, AutomaticPicksStrictlyShorterAndTiesGoToJson) {
    // Arrays of short strings: each item costs two bytes less in GCF than in
    // JSON, while GCF pays for its header line. Walk the sizes through the
    // point where the two forms are equally long.
    bool tie_seen = false;
    // Going by the root array form in the table above, JSON takes 4n + m + 4 bytes and GCF 2n + m
    // + 28 plus the digits of the item count. Both are equal at n = 13, for example 57 bytes each
    // with m = 1, and m shifts both sides alike.
    for (int n = 1; n < 40; ++n) {
        for (int m = 1; m < 4; ++m) {
            json::Json value = json::Json::array();
            value.push_back(std::string(static_cast<std::size_t>(m), 'x'));
            for (int i = 0; i < n; ++i) value.push_back("a");
            auto as_json = fernlock::encode_structured_output(value, 0);
            auto as_gcf = fernlock::encode_structured_output(value, 1);
            auto automatic = fernlock::encode_structured_output(value, 2);
            ASSERT_TRUE(as_json.ok() && as_gcf.ok() && automatic.ok());
            tie_seen |= as_gcf.value().size() == as_json.value().size();
            const bool gcf_shorter = as_gcf.value().size() < as_json.value().size();
            EXPECT_EQ(automatic.value(), gcf_shorter ? as_gcf.value() : as_json.value()) << n << "/" << m;
        }
    }
    // Without this check, a changed header length could move the tie out of the tested sizes, and
    // the loop would still pass without covering it.
    EXPECT_TRUE(tie_seen);
}

TEST(StructuredOutput, JsonLimitHoldsForEveryFormat) {
    // A string of exactly the limit as compact JSON (two quotes around it).
    json::Json value = std::string(fernlock::kStructuredLimit - 2, 'a');
    auto fits = fernlock::encode_structured_output(value, 0);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits.value().size(), fernlock::kStructuredLimit);
    // One letter more than before: the two quotes bring the compact JSON to the limit plus one
    // byte, which is the smallest size to be refused.
    value = std::string(fernlock::kStructuredLimit - 1, 'a');
    for (std::uint32_t format : {0u, 1u, 2u}) {
        auto refused = fernlock::encode_structured_output(value, format);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "Structured output exceeds byte limit");
    }
}

// Compares two routes to the same answer: parse and then encode, against transcoding the text in
// one step. Expected results are computed, not spelled out, so the rows can hold repeated keys,
// odd number spellings and malformed text.
TEST(StructuredOutput, TextIsTranscodedAsTheValueItReadsAs) {
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    struct Case {
        std::string text;
        std::uint32_t format;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", 0},
        {R"( [1, 2.50, "x\u00e9", -0, 1E2] )", 0},
        {R"({"b":{"x":1,"y":2,"x":3}})", 0},
        {R"({"a":1})", 1},
        {R"({"a":1,"a":2.5})", 1},
        {R"({"a":1})", 2},
        {R"({"a":1})", 3},
        {too_deep, 0},
        {"[1,]", 0},
    };
    for (const auto& c : cases) {
        auto read = json::parse(c.text);
        // A parse error is wrapped as a Result of the same type, so that the two routes must agree
        // on the error message as well as on the output.
        auto expected = read.ok() ? fernlock::encode_structured_output(read.value(), c.format)
                                  : fernlock::Result<std::string>(fernlock::fail(read.error()));
        auto got = fernlock::transcode_structured_text(c.text, c.format);
        ASSERT_EQ(got.ok(), expected.ok()) << c.text << " / " << c.format;
        EXPECT_EQ(got.ok() ? got.value() : got.error(), expected.ok() ? expected.value() : expected.error())
            << c.text << " / " << c.format;
    }
}

TEST(StructuredOutput, JsonWrittenWhileReadingKeepsTheLimit) {
    // White space around a string whose compact form is exactly the limit.
    std::string text = "  \"" + std::string(fernlock::kStructuredLimit - 2, 'a') + "\"  ";
    // The input is four bytes longer than the limit because of its outer spaces and still passes:
    // the limit applies to what is written, not to what is read.
    auto fits = fernlock::transcode_structured_text(text, 0);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits.value().size(), fernlock::kStructuredLimit);
    // Exponent notation grows when written out: 23 MiB of "1e9," gives 69 MiB.
    text = "[";
    for (std::size_t i = 0; i < (std::size_t{23} << 20) / 4; ++i) text += "1e9,";
    // The last item closes the list after the trailing comma. Without it the text would be
    // malformed and could be refused for that instead of for its size.
    text += "1]";
    auto refused = fernlock::transcode_structured_text(text, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Structured output exceeds byte limit");
}

TEST(TranscodeEntry, RefusesBeforeDecoding) {
    Sink s;
    const std::string input = "{\"a\":1}";
    EXPECT_FALSE(fernlock_structured_transcode(input.data(), input.size(), 0, nullptr, &s));
    EXPECT_FALSE(fernlock_structured_transcode(nullptr, 5, 0, sink, &s));
    EXPECT_FALSE(fernlock_structured_transcode(input.data(), 0, 0, sink, &s));
    // The stated length is far larger than the seven bytes behind the pointer, so this call has to
    // be refused on the length alone, before the data is read.
    EXPECT_FALSE(fernlock_structured_transcode(input.data(), FERNLOCK_STRUCTURED_LIMIT + 1ull, 0, sink, &s));
    EXPECT_FALSE(fernlock_structured_transcode(input.data(), input.size(), 3, sink, &s));
    EXPECT_FALSE(fernlock_structured_transcode("{", 1, 0, sink, &s));
    EXPECT_EQ(s.calls, 0);
}

TEST(TranscodeEntry, RefusesANulByteInEveryFormat) {
    using namespace std::string_literals;
    // The `s` suffix makes strings with their full length. Plain literals converted to std::string
    // would end at the first NUL, and the byte under test would be lost.
    const std::string inputs[] = {
        "\0{\"a\":1}"s, "{\"a\":\0 1}"s, "{\"a\":1}\0"s, "{\"a\":1}\0garbage]]]"s, "{\"a\":1} \0"s,
        "{\"a\":\"x\0\"}"s,
    };
    for (const auto& input : inputs) {
        for (const StructuredFormat format : {FERNLOCK_FORMAT_JSON, FERNLOCK_FORMAT_GCF, FERNLOCK_FORMAT_AUTO}) {
            Sink s;
            EXPECT_FALSE(fernlock_structured_transcode(input.data(), input.size(), format, sink, &s))
                << json::dump(json::Json(input)) << " / " << format;
            EXPECT_EQ(s.calls, 0);
            // The C entry only returns false, so the reason for the refusal is checked through the
            // C++ function on the same input.
            auto text = fernlock::transcode_structured_text(input, format);
            ASSERT_FALSE(text.ok()) << json::dump(json::Json(input)) << " / " << format;
            EXPECT_NE(text.error().find("a NUL byte is not allowed in JSON"), std::string::npos) << text.error();
        }
    }
}

// An integer that fits no 64-bit kind is refused by the reader in every
// format: it is never written as the nearest double.
TEST(TranscodeEntry, RefusesIntegersBeyond64BitsInEveryFormat) {
    // Two of the inputs sit one step outside a limit: -9223372036854775809 is one below the int64
    // minimum and 18446744073709551616 one above the uint64 maximum. The last input hides its
    // number in nested containers.
    const std::string inputs[] = {
        R"({"a":123456789012345678901234567890})",
        R"({"a":-9223372036854775809})",
        R"([18446744073709551616])",
        R"({"a":[1,{"b":[-123456789012345678901234567890]}]})",
    };
    for (const auto& input : inputs) {
        for (const StructuredFormat format : {FERNLOCK_FORMAT_JSON, FERNLOCK_FORMAT_GCF, FERNLOCK_FORMAT_AUTO}) {
            Sink s;
            EXPECT_FALSE(fernlock_structured_transcode(input.data(), input.size(), format, sink, &s))
                << input << " / " << format << " -> " << s.bytes;
            EXPECT_EQ(s.calls, 0);
            auto text = fernlock::transcode_structured_text(input, format);
            ASSERT_FALSE(text.ok()) << input << " / " << format;
            EXPECT_NE(text.error().find("is outside the 64-bit range"), std::string::npos) << text.error();
        }
    }
}

TEST(TranscodeEntry, ConvertsBothWaysAndScalars) {
    struct Case {
        std::string input;
        StructuredFormat format;
        std::string output;
    };
    // No argument says whether the input is JSON or GCF; the text itself decides. The long number
    // in the last row ends in ".0", so it is read as a double and rounded, where the same digits
    // without a fraction are refused.
    const Case cases[] = {
        {"{\"a\":1}", FERNLOCK_FORMAT_GCF, "GCF profile=generic\na=1\n"},
        {"GCF profile=generic\na=1\n", FERNLOCK_FORMAT_JSON, "{\"a\":1}"},
        {" 42 ", FERNLOCK_FORMAT_JSON, "42"},
        {"[18446744073709551615]", FERNLOCK_FORMAT_AUTO, "[18446744073709551615]"},
        {"[-9223372036854775808,9223372036854775807]", FERNLOCK_FORMAT_GCF,
         "GCF profile=generic\n## [2]: -9223372036854775808,9223372036854775807\n"},
        {"[1.5e300,123456789012345678901234567890.0]", FERNLOCK_FORMAT_JSON, "[1.5e+300,1.2345678901234568e+29]"},
    };
    for (const auto& c : cases) {
        Sink s;
        ASSERT_TRUE(fernlock_structured_transcode(c.input.data(), c.input.size(), c.format, sink, &s)) << c.input;
        EXPECT_EQ(s.calls, 1);
        EXPECT_EQ(s.bytes, c.output);
    }
    Sink s;
    const std::string big = "[18446744073709551615]";
    // With the automatic format this same text came back as JSON above. Asking for GCF by name
    // leaves no fallback, so the call fails.
    EXPECT_FALSE(fernlock_structured_transcode(big.data(), big.size(), FERNLOCK_FORMAT_GCF, sink, &s));
    EXPECT_EQ(s.calls, 0);
}

}  // namespace structured_output_test
