/*
 * Checks the text encode_gcf_generic writes for a JSON value, what it refuses, and that decode_gcf
 * reads the text back as an equal value. JSON literals pass through parse_json and the encoder,
 * and the result is compared whole with the header plus an expected body. Refusals cover integers
 * above int64 and nesting beyond kMaxNesting, both by exact message. Values too deep or too long
 * for a literal are built in loops.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gcf/gcf.h"
#include "json/json.h"

namespace fernlock::gcf::gcf_encode_test {
namespace {

constexpr std::string_view kHeader = "GCF profile=generic\n";

// ASSERT cannot be used in a function that returns a value, so a bad literal is recorded with
// EXPECT and a default Json is returned; the test goes on but is already marked as failed.
Json parse_json(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? parsed.value() : Json();
}

struct EncodeCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* json;
    const char* body;  // everything after the header line
};

// Strings get quotes where the bare text would read as something else: true, - and 75001 need
// them, null does not, since the null value is written as -. In these rows arrays take three
// forms: [0] when empty, an inline list when all items are scalars, and numbered @ lines as soon
// as one item is an array or object. The @ lines stand at the depth of their "##" head, the
// members of an object item one level deeper.
const EncodeCase kEncodeCases[] = {
    // Root scalars: one "=" line.
    {"null", "null", "=-\n"},
    {"true", "true", "=true\n"},
    {"false", "false", "=false\n"},
    {"integer", "5", "=5\n"},
    {"negative", "-3", "=-3\n"},
    {"int64_min", "-9223372036854775808", "=-9223372036854775808\n"},
    {"int64_max", "9223372036854775807", "=9223372036854775807\n"},
    {"fraction", "0.5", "=0.5\n"},
    {"integral_double", "2.0", "=2\n"},
    {"large_double", "1e21", "=1e+21\n"},
    {"string", "\"hello\"", "=hello\n"},
    {"string_true", "\"true\"", "=\"true\"\n"},
    {"string_dash", "\"-\"", "=\"-\"\n"},
    {"string_empty", "\"\"", "=\"\"\n"},
    {"string_number", "\"75001\"", "=\"75001\"\n"},
    {"string_null_word", "\"null\"", "=null\n"},
    {"string_inner_space", "\"a b\"", "=a b\n"},
    {"string_control", "\"a\\nb\\u001f\"", "=\"a\\nb\\u001f\"\n"},

    // Root arrays.
    {"empty_array", "[]", "## [0]\n"},
    {"scalar_list", "[1,\"a\",null,true]", "## [4]: 1,a,-,true\n"},
    {"scalar_list_quoting", "[\"a,b\",\"x|y\",\"\",\"~\",\"^{a}\",\"x y\",-2.25]",
     "## [7]: \"a,b\",\"x|y\",\"\",\"~\",\"^{a}\",x y,-2.25\n"},
    {"mixed_items", "[1,[2,3],{\"a\":1}]", "## [3]\n@0 =1\n@1 [2]: 2,3\n@2 {}\n  a=1\n"},
    {"empty_objects", "[{},{}]", "## [2]\n@0 {}\n@1 {}\n"},
    {"empty_items", "[[],{},\"\"]", "## [3]\n@0 [0]\n@1 {}\n@2 =\"\"\n"},
    {"nested_arrays", "[[[1],[]],[]]", "## [2]\n@0 [2]\n  @0 [1]: 1\n  @1 [0]\n@1 [0]\n"},
    {"objects_in_items", "[1,{\"o\":{\"p\":[{\"q\":1},0]}}]",
     "## [2]\n@0 =1\n@1 {}\n  ## o\n    ## p [2]\n    @0 {}\n      q=1\n    @1 =0\n"},
    {"object_item_with_arrays", "[{\"a\":[1,2],\"b\":[],\"c\":[[\"x\"],{}]},null]",
     "## [2]\n@0 {}\n  a[2]: 1,2\n  ## b [0]\n  ## c [2]\n  @0 [1]: x\n  @1 {}\n@1 =-\n"},

    // Objects.
    {"empty_object", "{}", ""},
    {"members",
     "{\"name\":\"x\",\"tags\":[\"a\",\"b\"],\"empty\":[],\"addr\":{\"city\":\"Paris\",\"zip\":\"75001\"},\"n\":5}",
     "name=x\ntags[2]: a,b\n## empty [0]\n## addr\n  city=Paris\n  zip=\"75001\"\nn=5\n"},
    {"one_member_chain", "{\"a\":{\"b\":{\"c\":1}}}", "## a\n  ## b\n    c=1\n"},
    {"empty_member_object", "{\"e\":{},\"f\":1}", "## e\nf=1\n"},
    {"nested_empty_array", "{\"o\":{\"e\":[],\"s\":[null]}}", "## o\n  ## e [0]\n  s[1]: -\n"},
    {"array_of_arrays", "{\"m\":[[1,2],[3]]}", "## m [2]\n@0 [2]: 1,2\n@1 [1]: 3\n"},
    {"nested_member_items", "{\"o\":{\"m\":[[],1]}}", "## o\n  ## m [2]\n  @0 [0]\n  @1 =1\n"},
    {"quoted_keys", "{\"my key\":1,\"\":2,\"2nd\":[1],\"a-b\":[],\"true\":\"true\",\"_x1\":null}",
     "\"my key\"=1\n\"\"=2\n\"2nd\"[1]: 1\n## \"a-b\" [0]\ntrue=\"true\"\n_x1=-\n"},
    {"quoted_section", "{\"my key\":{\"x\":1}}", "## \"my key\"\n  x=1\n"},
    {"member_order_kept", "{\"z\":1,\"a\":2,\"m\":3}", "z=1\na=2\nm=3\n"},
    {"doubles", "{\"d\":1e21,\"e\":1e-7,\"f\":-2.25,\"g\":-0.0,\"h\":100000.0}",
     "d=1e+21\ne=1e-7\nf=-2.25\ng=0\nh=100000\n"},
};

class GcfEncodeCases : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(GcfEncodeCases, WritesExactText) {
    const EncodeCase& c = GetParam();
    auto text = encode_gcf_generic(parse_json(c.json));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.value(), std::string(kHeader) + c.body);
}

// Names each test after its row instead of its index, as in
// GcfEncode/GcfEncodeCases.WritesExactText/null.
INSTANTIATE_TEST_SUITE_P(GcfEncode, GcfEncodeCases, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GcfEncode, EmptyObjectIsTheHeaderAlone) {
    auto text = encode_gcf_generic(Json::object());
    ASSERT_TRUE(text.ok());
    // 19 characters and the line end; an empty root object adds no line of its own.
    EXPECT_EQ(text.value().size(), 20u);
    EXPECT_EQ(text.value(), "GCF profile=generic\n");
}

std::string out_of_range(std::string_view integer) {
    return "out_of_range: integer " + std::string(integer) +
           " is outside the canonical int64 domain [-9223372036854775808, 9223372036854775807]; model larger "
           "values as strings (SPEC 2.3.2)";
}

TEST(GcfEncode, RefusesIntegersAboveInt64NamingTheFirst) {
    struct Case {
        const char* json;
        const char* named;
    };
    // The first in document order is named, going down before going on: in the fourth row the
    // number inside a comes before the larger c. The last row shows that the smallest int64 and
    // the double 1e300 are accepted.
    const Case cases[] = {
        {"18446744073709551615", "18446744073709551615"},
        {"9223372036854775808", "9223372036854775808"},
        {"[1,[2,{\"a\":[\"x\",18446744073709551615]}]]", "18446744073709551615"},
        {"{\"a\":{\"b\":9223372036854775808},\"c\":18446744073709551615}", "9223372036854775808"},
        {"[[18446744073709551615],9223372036854775808]", "18446744073709551615"},
        {"{\"x\":1e300,\"y\":-9223372036854775808,\"z\":[{\"w\":18446744073709551614}]}", "18446744073709551614"},
    };
    for (const Case& c : cases) {
        auto text = encode_gcf_generic(parse_json(c.json));
        ASSERT_FALSE(text.ok()) << c.json;
        EXPECT_EQ(text.error(), out_of_range(c.named)) << c.json;
    }
}

// Builds `levels` arrays nested inside one another without recursion.
Json nested_arrays(std::size_t levels, Json innermost) {
    Json value = std::move(innermost);
    for (std::size_t i = 0; i < levels; ++i) {
        Json outer = Json::array();
        // Moving keeps each turn cheap; a copy would repeat all the nesting built so far.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

TEST(GcfEncode, NestingIsBounded) {
    auto at_limit = encode_gcf_generic(nested_arrays(kMaxNesting, 7));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    // The innermost array holds a scalar and so is written inline on an item line. The root has no
    // item line and the first nested array no indentation, hence kMaxNesting - 2 steps of two
    // spaces; with two levels the line would stand at the margin.
    EXPECT_NE(at_limit.value().find(std::string(2 * (kMaxNesting - 2), ' ') + "@0 [1]: 7\n"), std::string::npos);

    auto beyond = encode_gcf_generic(nested_arrays(kMaxNesting + 1, 7));
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error(), kNestingMessage);

    // Far too deep for a recursive walk: refused, not a crash.
    Json deep = Json::object();
    for (int i = 0; i < 200000; ++i) {
        Json outer = Json::object();
        outer["k"] = std::move(deep);
        deep = std::move(outer);
    }
    auto refused = encode_gcf_generic(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kNestingMessage);
}

// What the encoder writes, the decoder reads back as the same value (doubles
// with an integral value aside, which come back as integers by design).
TEST(GcfEncode, RoundTripsThroughTheDecoder) {
    // The double 2.0 would be written as 2 and come back as an integer, which json::equal does not
    // accept, so no such double is listed. 1e21 keeps its exponent in the text.
    const char* values[] = {
        "null",
        "\"-\"",
        "-9223372036854775808",
        "[]",
        "{}",
        "[1,\"a,b\",null,true,-0.5,\"\",\"~\",\"x y\"]",
        "{\"name\":\"x\",\"tags\":[\"a\",\"b\"],\"empty\":[],\"addr\":{\"city\":\"Paris\",\"zip\":\"75001\"},\"n\":5}",
        "[1,[2,3],{\"a\":1},[],{},[[[]]],[[1],[{\"b\":[]}]]]",
        "[{\"id\":1,\"tags\":[\"x\"]},{\"id\":2,\"sub\":{\"p\":null}},{},{\"k\":[{\"z\":1e-7}]}]",
        "{\"my key\":{\"\":1,\"2nd\":[\"true\",\"null\",\"^{a}\"]},\"e\":{},\"a\\nb\":\"q\\\"t|\\u0001\"}",
        "{\"m\":[[1,2],[3]],\"d\":[1e21,-2.25,9007199254740993e10],\"u\":\"\\u00e9\\u2028\"}",
    };
    for (const char* text : values) {
        const Json value = parse_json(text);
        auto encoded = encode_gcf_generic(value);
        ASSERT_TRUE(encoded.ok()) << text << ": " << encoded.error();
        auto decoded = decode_gcf(encoded.value());
        ASSERT_TRUE(decoded.ok()) << text << "\n" << encoded.value() << decoded.error();
        EXPECT_TRUE(json::equal(decoded.value(), value))
            << text << "\n" << encoded.value() << "read back as " << json::dump(decoded.value());
    }
    // The deepest value the encoder accepts also reads back.
    const Json deep = nested_arrays(kMaxNesting, "x");
    auto encoded = encode_gcf_generic(deep);
    ASSERT_TRUE(encoded.ok());
    auto decoded = decode_gcf(encoded.value());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_TRUE(json::equal(decoded.value(), deep));
}

TEST(GcfEncode, LongItemListsNumberEveryItem) {
    Json value = Json::object();
    Json& items = value["items"] = Json::array();
    for (int i = 0; i < 20000; ++i) {
        // Even numbers become objects and odd ones scalars. The mixture forces numbered @ lines,
        // as scalars alone would be written inline.
        items.push_back(i % 2 == 0 ? Json{{"id", i}} : Json(i));
    }
    auto text = encode_gcf_generic(value);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text.value().find("\n## items [20000]\n@0 {}\n  id=0\n@1 =1\n"), std::string::npos);
    // 19998 is even and so an object, 19999 a scalar; the ids must still match the positions at
    // the end of the list.
    EXPECT_NE(text.value().find("\n@19998 {}\n  id=19998\n@19999 =19999\n"), std::string::npos);
}

}  // namespace
}  // namespace fernlock::gcf::gcf_encode_test
