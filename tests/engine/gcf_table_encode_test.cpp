// Tables and keyed maps as the GCF writer lays them out.
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/structured_output.h"
#include "gcf/gcf.h"
#include "json/json.h"

namespace fernlock::gcf::gcf_table_encode_test {
namespace {

// Expected first line of each encoded text, kept out of the case table and put in front of every
// body by the test.
constexpr std::string_view kHeader = "GCF profile=generic\n";

// ASSERT macros return from a void function and cannot be used here, so bad JSON is recorded as a
// failure and a default value is passed on.
Json parse_json(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? parsed.value() : Json();
}

struct TableCase {
    // Becomes the last part of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Member order matters: in inline_schema_needs_same_order a second object with y before x is
    // enough to prevent the inline schema.
    const char* json;
    // Later rows may lean on earlier ones. inline_schema declares ^{x,y,z} in the first row and
    // writes just ^ in the second. remembered_schema leaves out {a,b} the second time, and {"b":6}
    // becomes ~|6 in the remembered order.
    const char* body;  // everything after the header line
};

// Brackets hold the row count and braces the columns; [2:] marks a keyed map, whose first column
// is the key. In a cell, - is null, ~ a missing member and ^ a value written below the row. A
// table row gets its index only when such lines follow: object_attachment writes "@0 1|^" but then
// plain "2|-". A column becomes a constant when at least two rows all hold the same scalar, and
// one column always stays bare, as b does in {a=x,b}.
const TableCase kTableCases[] = {
    // Constant columns: declared once, dropped from the rows.
    {"constant_column", R"({"items":[{"id":1,"kind":"book","name":"a"},{"id":2,"kind":"book","name":"b"}]})",
     "## items [2]{id,kind=book,name}\n1|a\n2|b\n"},
    {"null_constant", R"({"t":[{"a":1,"c":null},{"a":2,"c":null}]})", "## t [2]{a,c=-}\n1\n2\n"},
    {"only_column_stays_bare", R"({"t":[{"k":1},{"k":1}]})", "## t [2]{k}\n1\n1\n"},
    {"all_constant_keeps_last_bare", R"([{"a":"x","b":true},{"a":"x","b":true}])", "## [2]{a=x,b}\ntrue\ntrue\n"},
    {"one_row_has_no_constant", R"({"t":[{"k":1,"v":"x"}]})", "## t [1]{k,v}\n1|x\n"},
    {"number_and_string_differ", R"({"t":[{"a":1,"b":1},{"a":2,"b":"1"}]})", "## t [2]{a,b}\n1|1\n2|\"1\"\n"},
    {"constant_needs_every_row", R"([{"a":1,"b":5},{"a":2}])", "## [2]{a,b}\n1|5\n2|~\n"},
    {"quoted_constants", R"([{"k":"a}b","s":"-","n":1},{"k":"a}b","s":"-","n":2}])",
     "## [2]{k=\"a}b\",s=\"-\",n}\n1\n2\n"},

    // Keyed maps.
    {"keyed_map", R"({"a":{"x":1,"y":2},"b":{"x":3}})", "## [2:]{key,x,y}\na|1|2\nb|3|~\n"},
    {"key_column_moves_aside", R"({"a":{"key":1,"x":2},"b":{"key":3}})", "## [2:]{_key,key,x}\na|1|2\nb|3|~\n"},
    {"key_column_twice_aside", R"({"a":{"_key":1},"b":{"key":2}})", "## [2:]{__key,_key,key}\na|1|~\nb|~|2\n"},
    {"keyed_map_has_no_constant", R"({"m":{"a":{"v":1},"b":{"v":1}}})", "## m [2:]{key,v}\na|1\nb|1\n"},
    {"keyed_keys_quoted", R"({"1":{"v":"~"},"a|b":{"v":"^"}})", "## [2:]{key,v}\n\"1\"|\"~\"\n\"a|b\"|\"^\"\n"},
    {"path_names_only_no_keyed_map", R"({"a":{"x>y":1},"b":{"x>y":2}})", "## a\n  \"x>y\"=1\n## b\n  \"x>y\"=2\n"},
    {"keyed_map_detaches_path_names", R"({"a":{"x>y":1,"z":5},"b":{"x>y":2}})",
     "## [2:]{key,z}\n@0 a|5\n.\"x>y\" =1\n@1 b|~\n.\"x>y\" =2\n"},
    {"keyed_map_in_item_list", R"([{"a":{"x":1},"b":{"x":2}},1])", "## [2]\n@0 [2:]{key,x}\n  a|1\n  b|2\n@1 =1\n"},

    // Attachments.
    {"scalar_list_and_empty", R"([{"id":1,"tags":["x","y"]},{"id":2,"tags":[]}])",
     "## [2]{id,tags}\n@0 1|^\n.tags [2]: x,y\n@1 2|^\n.tags [0]\n"},
    {"object_attachment", R"([{"id":1,"m":{"p":1}},{"id":2,"m":null}])", "## [2]{id,m}\n@0 1|^\n.m {}\n    p=1\n2|-\n"},
    {"keyed_map_attachment", R"([{"id":1,"m":{"a":{"x":1},"b":{"x":2}}}])",
     "## [1]{id,m}\n@0 1|^\n.m [2:]{key,x}\n    a|1\n    b|2\n"},
    {"path_columns_detached", R"([{"a>b":1,"c":2},{"a>b":3,"c":4}])",
     "## [2]{c}\n@0 2\n.\"a>b\" =1\n@1 4\n.\"a>b\" =3\n"},
    {"detached_in_column_order", R"([{"y>":[],"c":1,"x>":null}])", "## [1]{c}\n@0 1\n.\"y>\" [0]\n.\"x>\" =-\n"},
    {"path_names_only_item_list", R"([{"a>b":1},{"c>d":2}])", "## [2]\n@0 {}\n  \"a>b\"=1\n@1 {}\n  \"c>d\"=2\n"},
    {"empty_and_missing_cells", R"([{"a":1,"b":2},{},{"a":null}])", "## [3]{a,b}\n1|2\n~|~\n-|~\n"},
    {"rows_in_any_member_order", R"([{"a":1,"b":2},{"b":3,"a":4}])", "## [2]{a,b}\n1|2\n4|3\n"},
    {"cells_that_need_quotes", R"([{"s":"a|b"},{"s":"~"},{"s":"@0 x"},{"s":"^{a}"},{"s":""}])",
     "## [5]{s}\n\"a|b\"\n\"~\"\n\"@0 x\"\n\"^{a}\"\n\"\"\n"},
    {"quoted_column_names", R"([{"my key":1,"":2}])", "## [1]{\"my key\",\"\"}\n1|2\n"},

    // Inline schemas.
    {"inline_schema", R"({"rows":[{"id":1,"pos":{"x":1,"y":2,"z":3}},{"id":2,"pos":{"x":4,"y":5,"z":6}}]})",
     "## rows [2]{id,pos}\n@0 1|^{x,y,z}\n1|2|3\n@1 2|^\n4|5|6\n"},
    {"inline_schema_skips_null", R"([{"p":{"a b":"|","y":null,"z":"~"}},{"p":null},{},{"p":{"a b":1,"y":2,"z":3}}])",
     "## [4]{p}\n@0 ^{\"a b\",y,z}\n\"|\"|-|\"~\"\n-\n~\n@3 ^\n1|2|3\n"},
    {"two_members_no_inline_schema", R"([{"p":{"x":1,"y":2}},{"p":{"x":3,"y":4}}])",
     "## [2]{p}\n@0 ^\n.p {}\n    x=1\n    y=2\n@1 ^\n.p {}\n    x=3\n    y=4\n"},
    {"inline_schema_needs_first_row", R"([{"id":1},{"id":2,"p":{"x":1,"y":2,"z":3}}])",
     "## [2]{id,p}\n1|~\n@1 2|^\n.p {}\n    x=1\n    y=2\n    z=3\n"},
    {"inline_schema_needs_same_order", R"([{"p":{"x":1,"y":2,"z":3}},{"p":{"y":1,"x":2,"z":3}}])",
     "## [2]{p}\n@0 ^\n.p {}\n    x=1\n    y=2\n    z=3\n@1 ^\n.p {}\n    y=1\n    x=2\n    z=3\n"},

    // Remembered schemas.
    {"remembered_schema", R"({"rows":[{"id":1,"parts":[{"a":1,"b":2}]},{"id":2,"parts":[{"a":3,"b":4},{"b":6}]}]})",
     "## rows [2]{id,parts}\n@0 1|^\n.parts [1]{a,b}\n    1|2\n@1 2|^\n.parts [2]\n    3|4\n    ~|6\n"},
    {"remembered_needs_same_columns", R"([{"p":[{"a":1}]},{"p":[{"b":2}]}])",
     "## [2]{p}\n@0 ^\n.p [1]{a}\n    1\n@1 ^\n.p [1]{b}\n    2\n"},
    {"remembered_not_for_path_names", R"([{"p":[{"a>b":1,"c":2}]},{"p":[{"a>b":3,"c":4}]}])",
     "## [2]{p}\n@0 ^\n.p [1]{c}\n    @0 2\n    .\"a>b\" =1\n@1 ^\n.p [1]{c}\n    @0 4\n    .\"a>b\" =3\n"},
    {"nested_tables_have_no_constants", R"([[{"a":1},{"a":1}],[{"b":[{"c":1},{"c":1}]}]])",
     "## [2]\n@0 [2]{a}\n  1\n  1\n@1 [1]{b}\n  @0 ^\n  .b [2]{c}\n      1\n      1\n"},
};

class GcfTableEncodeCases : public ::testing::TestWithParam<TableCase> {};

// Compares the complete text, so a change in spacing, indentation or the final newline fails as
// surely as a wrong value.
TEST_P(GcfTableEncodeCases, WritesExactText) {
    const TableCase& c = GetParam();
    auto text = encode_gcf_generic(parse_json(c.json));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.value(), std::string(kHeader) + c.body);
}

// Without the lambda the cases would carry numbers instead of names, and a filter for one of them
// would shift whenever a case is inserted.
INSTANTIATE_TEST_SUITE_P(GcfTableEncode, GcfTableEncodeCases, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Objects without a key in common write a cell for every row and column. A
// text that passes the output limit stops growing soon after, since no
// caller keeps it, instead of growing with rows times columns.
TEST(GcfTableEncode, SparseTablesStopAtTheOutputLimit) {
    // Each object has a key of its own, k0 to k29999, so the full table would be 30000 by 30000,
    // or 900 million cells, nearly all of them "~".
    Json value = Json::array();
    for (int i = 0; i < 30000; ++i) value.push_back(Json::object({{"k" + std::to_string(i), i}}));
    // A steady clock, because a wall clock may be adjusted during the run and spoil the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    auto text = encode_gcf_generic(value);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Reaching the limit is no error at this level: the encoder returns a shortened text as a
    // success, and its size is the sign that it is not complete.
    ASSERT_TRUE(text.ok());
    EXPECT_GT(text.value().size(), kStructuredLimit);
    // Allows less than 1 MiB (1 << 20) beyond the limit, so the encoder has to check while it
    // writes, not once at the end.
    EXPECT_LT(text.value().size(), kStructuredLimit + (std::size_t{1} << 20));
    // Generous on purpose: quadratic work would take minutes, a loaded machine only seconds.
    EXPECT_LT(elapsed, std::chrono::seconds(20));

    // With 1 as the last argument the oversized table is an error for the caller.
    auto requested = encode_structured_output(value, 1);
    ASSERT_FALSE(requested.ok());
    EXPECT_EQ(requested.error(), "GCF output cannot round-trip exactly");
    // With 2 the same value falls back to plain JSON, identical to json::dump, so no data is lost.
    // Both calls encode the large table again, so they too depend on the early stop to finish
    // quickly.
    auto automatic = encode_structured_output(value, 2);
    ASSERT_TRUE(automatic.ok());
    EXPECT_EQ(automatic.value(), json::dump(value));
}

}  // namespace
}  // namespace fernlock::gcf::gcf_table_encode_test
