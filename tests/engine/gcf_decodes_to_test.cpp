// The round-trip check of the GCF writer's output: decodes_to must answer
// exactly what decoding the text whole and comparing it would, for every
// form of root whose parts it compares as they are read.
#include <gtest/gtest.h>

#include <string>

#include "gcf/gcf.h"
#include "json/json.h"

namespace fernlock::gcf_decodes_to_test {
namespace {

using json::Json;

struct Case {
    const char* name;
    const char* body;      // the document after its header line
    const char* expected;  // JSON text of the value it is compared with
    bool equal;
};

const Case kCases[] = {
    // A root object: its members are compared one by one.
    {"members_in_order", "a=1\nb=x\n", R"({"a":1,"b":"x"})", true},
    {"members_in_other_order", "a=1\nb=x\n", R"({"b":"x","a":1})", true},
    {"integer_against_double", "a=2\n", R"({"a":2.0})", false},
    {"double_against_integer", "a=2.5\n", R"({"a":2})", false},
    {"zero_against_negative_zero", "a=0\n", R"({"a":-0.0})", false},
    {"minus_zero_reads_as_zero", "a=-0\n", R"({"a":0})", true},
    {"negative_against_unsigned", "a=-1\n", R"({"a":1})", false},
    {"largest_integer", "a=9223372036854775807\n", R"({"a":9223372036854775807})", true},
    {"integer_over_the_range", "a=9223372036854775808\n", R"({"a":9223372036854775808})", false},
    {"shortest_double_digits", "a=0.1\n", R"({"a":0.1})", true},
    {"double_one_ulp_off", "a=0.1\n", R"({"a":0.10000000000000002})", false},
    {"string_against_number", "a=\"1\"\n", R"({"a":1})", false},
    {"repeated_key", "a=1\na=1\n", R"({"a":1})", false},
    {"repeated_key_out_of_order", "a=1\na=1\n", R"({"a":1,"b":1})", false},
    {"member_missing", "a=1\n", R"({"a":1,"b":2})", false},
    {"member_extra", "a=1\nb=2\n", R"({"a":1})", false},
    {"other_key", "a=1\n", R"({"b":1})", false},
    {"object_against_array", "a=1\n", R"([1])", false},
    {"nested_section", "## m\n  x=1\n  y=true\n", R"({"m":{"y":true,"x":1}})", true},
    {"nested_section_differs", "## m\n  x=1\n", R"({"m":{"x":1.0}})", false},
    {"undecodable_member", "a=1\nb=\"open\n", R"({"a":1,"b":"open"})", false},
    // A root table: its rows are compared one by one.
    {"table_rows", "## [2]{a,b}\n1|x\n2|y\n", R"([{"a":1,"b":"x"},{"a":2,"b":"y"}])", true},
    {"table_row_members_in_other_order", "## [2]{a,b}\n1|x\n2|y\n", R"([{"b":"x","a":1},{"a":2,"b":"y"}])", true},
    {"table_rows_in_other_order", "## [2]{a,b}\n1|x\n2|y\n", R"([{"a":2,"b":"y"},{"a":1,"b":"x"}])", false},
    {"table_row_missing", "## [2]{a,b}\n1|x\n2|y\n", R"([{"a":1,"b":"x"},{"a":2,"b":"y"},{"a":3,"b":"z"}])", false},
    {"table_row_extra", "## [2]{a,b}\n1|x\n2|y\n", R"([{"a":1,"b":"x"}])", false},
    {"table_count_mismatch", "## [3]{a}\n1\n2\n", R"([{"a":1},{"a":2}])", false},
    {"constant_table_count_mismatch", "## [3]{k=t,a}\n1\n2\n", R"([{"k":"t","a":1},{"k":"t","a":2}])", false},
    {"item_list_count_mismatch", "## [3]\n@0 =1\n@1 =2\n", R"([1,2])", false},
    {"table_cell_kind", "## [1]{a}\n2\n", R"([{"a":2.0}])", false},
    {"table_missing_cell", "## [2]{a,b}\n1|~\n2|y\n", R"([{"a":1},{"a":2,"b":"y"}])", true},
    {"table_against_object", "## [1]{a}\n1\n", R"({"a":1})", false},
    {"constant_column", "## [2]{k=t,a}\n1\n2\n", R"([{"k":"t","a":1},{"k":"t","a":2}])", true},
    {"constant_column_differs", "## [2]{k=t,a}\n1\n2\n", R"([{"k":"t","a":1},{"k":"u","a":2}])", false},
    {"attachment_below_row", "## [1]{a,b}\n@0 1|^\n  .b [2]: x,y\n", R"([{"a":1,"b":["x","y"]}])", true},
    // Only the first row's nested table teaches later rows its field list.
    {"remembered_schema_from_first_row",
     "## [3]{a,b}\n@0 1|^\n  .b [1]{x}\n    5\n@1 2|^\n  .b [1]{y}\n    6\n@2 3|^\n  .b [1]\n    7\n",
     R"([{"a":1,"b":[{"x":5}]},{"a":2,"b":[{"y":6}]},{"a":3,"b":[{"x":7}]}])", true},
    // A root keyed map: its rows are compared as members.
    {"keyed_rows", "## [2:]{key,v}\nx|1\ny|2\n", R"({"x":{"v":1},"y":{"v":2}})", true},
    {"keyed_rows_in_other_order", "## [2:]{key,v}\nx|1\ny|2\n", R"({"y":{"v":2},"x":{"v":1}})", true},
    {"keyed_repeated_key", "## [2:]{key,v}\nx|1\nx|2\n", R"({"x":{"v":1},"y":{"v":2}})", false},
    {"keyed_repeated_key_same_row", "## [2:]{key,v}\nx|1\nx|1\n", R"({"x":{"v":1}})", false},
    {"keyed_number_key", "## [1:]{key,v}\n7|1\n", R"({"7":{"v":1}})", true},
    {"keyed_value_differs", "## [2:]{key,v}\nx|1\ny|2\n", R"({"x":{"v":1},"y":{"v":-2}})", false},
    {"keyed_against_array", "## [1:]{key,v}\nx|1\n", R"([{"key":"x","v":1}])", false},
    {"keyed_one_field", "## [1:]{key}\nx\n", R"({"x":{}})", false},
    {"keyed_count_above_rows", "## [3:]{key,v}\nx|1\ny|2\n", R"({"x":{"v":1},"y":{"v":2}})", false},
    // A root inline list: its items are compared one by one.
    {"inline_items", "## [3]: 1,2.5,x\n", R"([1,2.5,"x"])", true},
    {"inline_item_kind", "## [2]: 1,2\n", R"([1.0,2])", false},
    {"inline_count_mismatch", "## [2]: 1,2,3\n", R"([1,2])", false},
    {"inline_count_above_items", "## [3]: 1,2\n", R"([1,2])", false},
    {"inline_item_missing", "## [2]: 1,2\n", R"([1,2,3])", false},
    {"inline_quoted_comma", "## [2]: \"a,b\",c\n", R"(["a,b","c"])", true},
    {"inline_bad_item", "## [2]: 1,\"x\n", R"([1,"x"])", false},
    // A root item list: its items are compared one by one.
    {"item_list", "## [2]\n@0 =1\n@1 [2]: a,b\n", R"([1,["a","b"]])", true},
    {"item_list_differs", "## [2]\n@0 =1\n@1 [2]: a,b\n", R"([1,["a","c"]])", false},
    {"item_list_wrong_id", "## [2]\n@0 =1\n@2 =2\n", R"([1,2])", false},
    // Roots compared whole.
    {"root_scalar", "=5\n", "5", true},
    {"root_scalar_kind", "=5\n", "5.0", false},
    {"empty_document", "", "{}", true},
    {"empty_array", "## [0]\n", "[]", true},
    {"empty_array_against_object", "## [0]\n", "{}", false},
    {"empty_table", "## [0]{a}\n", "[]", true},
};

TEST(GcfDecodesTo, AnswersAsTheWholeDecodeAndComparison) {
    for (const Case& c : kCases) {
        const std::string text = std::string("GCF profile=generic\n") + c.body;
        auto expected = json::parse(c.expected);
        ASSERT_TRUE(expected.ok()) << c.name;
        auto whole = gcf::decode_gcf(text);
        const bool reference = whole.ok() && json::equal(whole.value(), expected.value());
        EXPECT_EQ(reference, c.equal) << c.name << (whole.ok() ? "" : ": " + whole.error());
        EXPECT_EQ(gcf::decodes_to(text, expected.value()), c.equal) << c.name;
    }
}

}  // namespace
}  // namespace fernlock::gcf_decodes_to_test
