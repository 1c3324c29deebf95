/*
 * Checks the JSON reader, writer, rewriter, comparison and object builder through their public
 * functions. Tables of texts go through json::parse and json::dump and are compared with exact
 * bytes or messages, which fixes number formatting, member order and wording.
 * json::rewrite_compact is held to that pair: where it returns text, the bytes must be the same as
 * theirs. The length functions are measured against what dump writes. The tests share no state
 * beyond the helpers parsed() and nested().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"
#include "text/base64.h"

namespace json_test {

using fernlock::json::Json;
namespace json = fernlock::json;

namespace {

// A refusal is recorded as a non-fatal failure and null is returned, so the calling test runs on
// and can report further mismatches.
Json parsed(std::string_view text) {
    auto result = json::parse(text);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value() : Json();
}

// A depth of 3 gives [[[]]]. With braces the result is {{{}}}, which is not JSON because objects
// need keys; NestingLimit takes that form as a marker.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(JsonRead, KeepsMemberOrderAndNumberKinds) {
    const Json value = parsed(R"( {"z":1,"a":-2,"m":2.5,"big":18446744073709551615} )");
    // Comparing the dumped text pins the order too: a container sorted by key would write a, big,
    // m, z. The last value is 2^64-1, which neither a signed 64-bit integer nor a double holds
    // exactly.
    EXPECT_EQ(json::dump(value), R"({"z":1,"a":-2,"m":2.5,"big":18446744073709551615})");
    EXPECT_TRUE(value["z"].is_number_unsigned());
    // is_number_integer() is also true for unsigned values, so the second half is what shows that
    // -2 was stored as signed.
    EXPECT_TRUE(value["a"].is_number_integer() && !value["a"].is_number_unsigned());
    EXPECT_TRUE(value["m"].is_number_float());
}

// An integer literal is read as one of the two integer kinds or refused: it
// never turns into the nearest double. Fractions and exponents stay doubles.
TEST(JsonRead, IntegersBeyond64BitsAreRefusedWhereTheyStand) {
    enum class Kind { Negative, NonNegative, Double };
    struct Read {
        const char* text;
        Kind kind;
        const char* written;
    };
    // The first four stand on the limits: -2^63, 2^63-1, 2^63 and 2^64-1. A thirty-digit number
    // with .0 or e0 is a double by its spelling, so it may be rounded and comes back as
    // 1.2345678901234568e+29.
    const Read reads[] = {
        {"-9223372036854775808", Kind::Negative, "-9223372036854775808"},
        {"9223372036854775807", Kind::NonNegative, "9223372036854775807"},
        {"9223372036854775808", Kind::NonNegative, "9223372036854775808"},
        {"18446744073709551615", Kind::NonNegative, "18446744073709551615"},
        {"123456789012345678901234567890.0", Kind::Double, "1.2345678901234568e+29"},
        {"-123456789012345678901234567890e0", Kind::Double, "-1.2345678901234568e+29"},
        {"1E30", Kind::Double, "1e+30"},
    };
    for (const auto& r : reads) {
        const Json value = parsed(r.text);
        EXPECT_EQ(json::dump(value), r.written) << r.text;
        // Whatever is neither float nor unsigned falls through to Negative, even the null of a
        // failed parse; is_number() in the next expectation rules that out.
        const Kind kind = value.is_number_float()      ? Kind::Double
                          : value.is_number_unsigned() ? Kind::NonNegative
                                                       : Kind::Negative;
        EXPECT_TRUE(value.is_number() && kind == r.kind) << r.text;
        EXPECT_EQ(json::rewrite_compact(r.text), std::optional<std::string>(r.written)) << r.text;
    }

    struct Refused {
        const char* text;
        const char* where;
        const char* integer;
    };
    // The position is that of the integer's first character, its minus sign included: {"a": takes
    // five columns, so the value starts at column 6. In the fifth row two spaces follow the line
    // break, which gives column 3. The sixth row puts an accepted double, 1e300, before the
    // refused integer.
    const Refused refusals[] = {
        {R"({"a":123456789012345678901234567890})", "line 1, column 6", "123456789012345678901234567890"},
        {R"({"a":-9223372036854775809})", "line 1, column 6", "-9223372036854775809"},
        {R"({"a":18446744073709551616})", "line 1, column 6", "18446744073709551616"},
        {R"({"a":-123456789012345678901234567890})", "line 1, column 6", "-123456789012345678901234567890"},
        {"{\"a\":[1,{\"b\":[2.5,\n  99999999999999999999]}]}", "line 2, column 3", "99999999999999999999"},
        {"[1e300,\n 100000000000000000000]", "line 2, column 2", "100000000000000000000"},
    };
    for (const auto& r : refusals) {
        const std::string expected = std::string("parse error at ") + r.where + ": integer " + r.integer +
                                     " is outside the 64-bit range [-9223372036854775808, 18446744073709551615]";
        // The last row is an array, yet under ObjectValue it must still give the range message: an
        // error in the text comes before a mismatch of the top-level type.
        for (const auto expect : {json::Expect::AnyValue, json::Expect::ObjectValue}) {
            auto result = json::parse(r.text, expect);
            ASSERT_FALSE(result.ok()) << r.text;
            EXPECT_EQ(result.error(), expected) << r.text;
        }
        EXPECT_FALSE(json::rewrite_compact(r.text).has_value()) << r.text;
    }
}

TEST(JsonRead, RepeatedKeyKeepsFirstPositionAndLastValue) {
    EXPECT_EQ(json::dump(parsed(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(JsonRead, NestingLimit) {
    // 128 is the last accepted depth and 129 the first refused one. The input of 200000 levels
    // shows that the refusal must come before deep recursion could exhaust the stack.
    EXPECT_TRUE(json::parse(nested(128)).ok());
    for (const std::string& text : {nested(129), nested(129, '{', '}'), nested(200000)}) {
        // Objects need keys to nest; build them where asked.
        std::string input = text;
        if (text[0] == '{') {
            input.clear();
            for (int i = 0; i < 129; ++i) input += "{\"k\":";
            input += "1" + std::string(129, '}');
        }
        auto result = json::parse(input);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().find("nesting exceeds 128 levels"), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("line 1, column"), std::string::npos) << result.error();
    }
}

TEST(JsonRead, RefusalsNameLineAndColumn) {
    struct Case {
        std::string text;
        std::string fragment;
    };
    // 1e400 is beyond the range of a double; its fragment stops before the column number, so the
    // column is left open there. In {"a":} the closing brace at column 6 stands where a value was
    // due.
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "line 1, column 1"},
        {"{}\n x", "line 2, column 2"},
        {"[1,\n2,\n1e400]", "line 3, column"},
        {"", "line 1, column 1"},
        {"{\"a\":}", "line 1, column 6"},
    };
    for (const auto& c : cases) {
        auto result = json::parse(c.text);
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_NE(result.error().find(c.fragment), std::string::npos) << c.text << " -> " << result.error();
        EXPECT_EQ(result.error().find("json.exception"), std::string::npos) << result.error();
    }
}

// The whole text is the document: a NUL byte is refused wherever it stands,
// also after a complete value, and the message names where it stands.
TEST(JsonRead, NulByteAnywhereIsRefusedAtItsPosition) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* where;
    };
    // The s suffix keeps the full length of each literal; built from a plain char pointer, the
    // text would end at its first NUL. The space in the second row matters as well, since \0
    // followed directly by 1 would be one octal escape.
    const Case cases[] = {
        {"\0{\"a\":1}"s, "line 1, column 1:"},
        {"{\"a\":\0 1}"s, "line 1, column 6:"},
        {"{\"a\":1}\0"s, "line 1, column 8:"},
        {"{\"a\":1}\0garbage]]]"s, "line 1, column 8:"},
        {"{\"a\":1}\n \0 "s, "line 2, column 2:"},
        {"[1, 2]\0[3]"s, "line 1, column 7:"},
        {"42\0"s, "line 1, column 3:"},
        {"tr\0ue"s, "line 1, column 3:"},
        {"{\"a\":\"x\0y\"}"s, "line 1, column 8:"},
        {"{\"k\0\":1}"s, "line 1, column 4:"},
    };
    for (const auto& c : cases) {
        const std::string shown = json::dump(Json(c.text));
        for (const auto expect : {json::Expect::AnyValue, json::Expect::ObjectValue}) {
            auto result = json::parse(c.text, expect);
            ASSERT_FALSE(result.ok()) << shown;
            EXPECT_EQ(result.error(), std::string("parse error at ") + c.where + " a NUL byte is not allowed in JSON")
                << shown;
        }
        EXPECT_FALSE(json::rewrite_compact(c.text).has_value()) << shown;
    }
    // An error before the NUL is reported as it stands; an escaped NUL is text.
    auto early = json::parse("[1,,2]\0"s);
    ASSERT_FALSE(early.ok());
    EXPECT_NE(early.error().find("line 1, column 4"), std::string::npos) << early.error();
    EXPECT_EQ(json::parse(R"({"a":"x\u0000y"})").value()["a"].get<std::string>(), "x\0y"s);
}

TEST(JsonRead, ObjectExpectationGivesTypeMessage) {
    auto result = json::parse("  [1]", json::Expect::ObjectValue);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "type error at line 1, column 3: expected an object, found array");
    EXPECT_TRUE(json::parse("{}", json::Expect::ObjectValue).ok());
}

TEST(JsonRead, WideObjectIsLinear) {
    std::string text = "{";
    for (int i = 0; i < 300000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    // The repeated k7 comes last, when the most keys have to be searched: the object stays at
    // 300000 members and k7 is replaced. A scan of the earlier keys for each member would cost
    // about 4.5e10 comparisons.
    text += ",\"k7\":\"again\"}";
    const Json value = parsed(text);
    EXPECT_EQ(value.size(), 300000u);
    EXPECT_EQ(value.items().begin().key(), "k0");
    EXPECT_EQ(value["k7"], "again");
}

TEST(JsonWrite, CompactWithLowerCaseEscapes) {
    Json value = Json::object();
    value["s"] = std::string("a\"b\\c\x01\x1f\n\t/\x7f\xc3\xa9", 13);
    EXPECT_EQ(json::dump(value), "{\"s\":\"a\\\"b\\\\c\\u0001\\u001f\\n\\t/\x7f\xc3\xa9\"}");
}

TEST(JsonWrite, LongStringsMatchTheLibrarySerializerAtEveryPosition) {
    // The writer skips runs of plain characters in blocks; a character that
    // needs attention must be seen wherever it falls in or between blocks.
    const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xe6\x9d\xb1"};
    for (const std::string& special : specials) {
        for (std::size_t at = 0; at <= 40; ++at) {
            // With at = 10 the text is 10 plain characters, the special one, 8 more, the special
            // one again and 38 more. The gap of at / 2 + 3 grows at another pace than the start,
            // so the pair meets varied alignments.
            const std::string text =
                std::string(at, 'a') + special + std::string(at / 2 + 3, 'a') + special + std::string(48 - at, 'a');
            // The text is used as element, key and value, so keys go through the same check.
            const Json value = Json::array({text, Json::object({{text, text}})});
            EXPECT_EQ(json::dump(value), value.dump()) << at;
        }
    }
}

TEST(JsonWrite, SizeHintIsTheWrittenLengthWithoutEscapes) {
    const char* exact[] = {
        "null", "true", "false", "0", "9", "10", "-1", "-9", "-10", "-100", "99999",
        "18446744073709551615", "-9223372036854775808", "\"\"", "\"caf\u00e9 \u6771\"", "[]", "{}",
        R"([1,[2,[3,[]]],{"a":{"b":[true,null]}}])", R"({"key":"value","n":[1,-2,300],"o":{}})",
    };
    for (const char* text : exact) {
        const Json value = parsed(text);
        EXPECT_EQ(json::compact_size_hint(value), json::dump(value).size()) << text;
    }
    // Escapes make the text longer than the hint; a double is counted as 24
    // characters, its longest form.
    const Json escaped = parsed(R"(["a\"b\n\u0001"])");
    EXPECT_LT(json::compact_size_hint(escaped), json::dump(escaped).size());
    const Json doubles = parsed(R"([2.5,-1e300,0.1])");
    // Three doubles at 24, two commas and two brackets make 76, against 17 characters written.
    EXPECT_GE(json::compact_size_hint(doubles), json::dump(doubles).size());
}

TEST(JsonWrite, DeferredBytesAreWrittenAsBase64Strings) {
    const std::vector<std::uint8_t> a = {'f', 'o', 'o', 'b'};
    const std::vector<std::uint8_t> b(70000, 0xFB);
    // defer_bytes puts a placeholder into the value and an entry into this list; dump_to needs
    // both to write the base64 text. The calls below add a, b and then the empty one.
    json::DeferredBytes deferred;
    Json value = Json::object();
    value["first"] = json::defer_bytes(deferred, a);
    value["list"] = Json::array({json::defer_bytes(deferred, b), "x", json::defer_bytes(deferred, {})});
    Json plain = Json::object();
    plain["first"] = "Zm9vYg==";
    plain["list"] = Json::array({fernlock::text::base64_encode(b), "x", ""});
    std::string text;
    json::dump_to(value, text, deferred);
    EXPECT_EQ(text, json::dump(plain));
    EXPECT_EQ(json::compact_size_hint(value, deferred), text.size());
    // Without its list a placeholder is no JSON, like any binary value.
    EXPECT_THROW((void)json::dump(value), std::runtime_error);
    // The first two entries remain, so the third placeholder has no bytes behind it and dump_to
    // must throw rather than write an empty string.
    json::DeferredBytes shorter(deferred.begin(), deferred.begin() + 2);
    std::string partial;
    EXPECT_THROW(json::dump_to(value, partial, shorter), std::runtime_error);
}

TEST(JsonWrite, HeldBytesAreWrittenAndComparedAsTheirBase64String) {
    const std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 0x00, 0xFF, 0x10};
    const std::string text = fernlock::text::base64_encode(bytes);
    const Json value = Json::array({json::base64_bytes(bytes), "after"});
    const std::string written = json::dump(value);
    EXPECT_EQ(written, "[\"" + text + "\",\"after\"]");
    EXPECT_EQ(json::compact_length(value), written.size());
    EXPECT_EQ(json::compact_size_hint(value), written.size());
    ASSERT_NE(json::base64_bytes_of(value[0]), nullptr);
    EXPECT_EQ(*json::base64_bytes_of(value[0]), bytes);
    EXPECT_EQ(json::base64_bytes_of(Json(text)), nullptr);
    // Equal to the string it is written as, from either side, and to nothing else.
    EXPECT_TRUE(json::equal(value[0], Json(text)));
    EXPECT_TRUE(json::equal(Json(text), value[0]));
    EXPECT_TRUE(json::equal(value, parsed(written)));
    EXPECT_FALSE(json::equal(value[0], Json(text + "AA==")));
    EXPECT_FALSE(json::equal(value[0], Json::array()));
    EXPECT_TRUE(json::equal(json::base64_bytes({}), Json("")));
    // A held empty byte string is no placeholder of a deferred list.
    json::DeferredBytes deferred;
    const std::vector<std::uint8_t> other = {1, 2, 3};
    // The list has one entry. The second value must be written from its own bytes, as an empty
    // string, and must not be taken for a reference to that entry.
    const Json both = Json::array({json::defer_bytes(deferred, other), json::base64_bytes({})});
    std::string out;
    json::dump_to(both, out, deferred);
    EXPECT_EQ(out, "[\"AQID\",\"\"]");
}

TEST(JsonWrite, LengthIsTheWrittenLength) {
    const char* const texts[] = {
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":{},"g":[]})",
        R"([0,-1,18446744073709551615,-9223372036854775808,0.1,-2.5e-300,1e300,123456.789,5e-324])",
        R"(["\u0000\u001f\b\f\n\r\t\"\\/", "é→😀", "", "plain text that is longer than sixteen bytes"])",
        R"({"key with \"quote\"":{"\n":[[],[{}]]},"é":-0.0})",
    };
    for (const char* text : texts) {
        const Json value = parsed(text);
        EXPECT_EQ(json::compact_length(value), json::dump(value).size()) << text;
    }
    Json deep = Json::array();
    // Built in memory, the value bypasses the reader's limit of 128 levels. dump and
    // compact_length must throw alike, or a length would be given for a text that cannot be
    // written.
    for (int i = 0; i < 5000; ++i) deep = Json::array({std::move(deep)});
    EXPECT_THROW(json::dump(deep), std::runtime_error);
    EXPECT_THROW(json::compact_length(deep), std::runtime_error);
    const Json bad = Json::array({std::string("\xC3")});
    EXPECT_THROW(json::dump(bad), std::runtime_error);
    EXPECT_THROW(json::compact_length(bad), std::runtime_error);
}

TEST(JsonRewrite, WritesWhatTheReaderAndWriterWouldOrGivesWay) {
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    struct Case {
        std::string text;
        bool rewritten;  // otherwise the reader's answer stands: a refusal or a replaced value
    };
    const Case cases[] = {
        {R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":{},"g":[]})", true},
        {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", true},
        {R"([-0,-0.0,0.0,1e2,1E-7,-1.5e300,0.1,123456789012345678901234567890.0])", true},
        {R"([18446744073709551615,9223372036854775808,-9223372036854775808,9223372036854775807])", true},
        {R"(["\u00e9\/\b\f\n\r\t\u0001\u007f\"\\\ud83d\ude00", "é→😀"])", true},
        {R"({"a\"b":1,"\u0000":2,"a/b":3,"a\/c":4})", true},
        {R"("s")", true},
        {"42", true},
        {nested(128), true},
        {wide + "}", true},
        {R"({"a":1,"a":2})", false},
        {R"([{"x":1},{"x":1,"y":2,"x":3}])", false},
        {R"({"é":1,"\u00e9":2})", false},
        {R"({"a\/b":1,"a/b":2})", false},
        {wide + ",\"k39\":0}", false},
        {nested(129), false},
        {"\xEF\xBB\xBF{}", false},
        {R"({"a":1,})", false},
        {"[1 2]", false},
        {R"(["\ud800"])", false},
        {"[1e400]", false},
        {"[123456789012345678901234567890]", false},
        {"[18446744073709551616]", false},
        {"[-9223372036854775809]", false},
        {"{} x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto rewritten = json::rewrite_compact(c.text);
        ASSERT_EQ(rewritten.has_value(), c.rewritten) << c.text;
        if (!rewritten) continue;
        auto read = json::parse(c.text);
        ASSERT_TRUE(read.ok()) << c.text;
        EXPECT_EQ(*rewritten, json::dump(read.value())) << c.text;
    }
}

TEST(JsonEqual, KindsOrderAndSets) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The integer 1 differs from the double 1.0, but -0 without a fraction is still the integer 0.
    // -1 and 2^64-1 share one 64-bit pattern and must differ all the same. Order counts in arrays
    // and not in objects.
    const Case cases[] = {
        {"1", "1.0", false},
        {"-1", "-1", true},
        {"0", "-0", true},
        {"-1", "18446744073709551615", false},
        {"[1,2]", "[2,1]", false},
        {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
        {R"("x")", R"("x ")", false},
        {"{}", "[]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(JsonEqual, WideObjectsInOtherOrder) {
    Json a = Json::object(), b = Json::object();
    json::ObjectBuilder ab(a), bb(b);
    const int n = 200000;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ab.try_append("k" + std::to_string(i), i));
    // Filled in reverse, b has no member at the same position as a. Searching from the front for
    // each member would take about 2e10 key comparisons.
    for (int i = n - 1; i >= 0; --i) ASSERT_TRUE(bb.try_append("k" + std::to_string(i), i));
    EXPECT_TRUE(json::equal(a, b));
    b["k5"] = 6;
    EXPECT_FALSE(json::equal(a, b));
}

TEST(JsonObjectBuilder, RefusesRepeatedKeysAtEverySize) {
    Json target;
    json::ObjectBuilder builder(target);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(builder.try_append("m" + std::to_string(i), i));
    // Index and position are the same, as m0 to m999 were added in order, and a refused append
    // must leave the positions as they were.
    for (int i : {0, 15, 16, 17, 999}) {
        EXPECT_FALSE(builder.try_append("m" + std::to_string(i), -1)) << i;
        EXPECT_EQ(builder.find("m" + std::to_string(i)), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(builder.find("absent"), json::ObjectBuilder::npos);
    builder.append_or_assign("m3", "x");
    EXPECT_EQ(target["m3"], "x");
    EXPECT_EQ(target.size(), 1000u);
}

}  // namespace json_test
