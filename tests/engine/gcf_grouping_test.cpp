/*
 * Checks how the GCF reader handles fields that carry a constant in the header, written
 * name=value, and sections whose records are grouped under subheaders by one column. The first
 * three tests run whole documents through the decode helper and compare one string per case,
 * either the compact JSON or the exact failure message. The last two go below whole documents: one
 * writes constants and reads them back, alone and inside a declaration list, and the other looks
 * at the declaration parser's result before constants become JSON values.
 */
#include <gtest/gtest.h>

#include <string>

#include "gcf/gcf.h"
#include "gcf/tabular.h"
#include "json/json.h"

namespace gcf_grouping_test {

namespace gcf = fernlock::gcf;
namespace json = fernlock::json;

namespace {

// One string holds either outcome, so a table can mix inputs that decode with inputs that must
// fail, and nothing else marks which is expected.
struct Case {
    std::string body;      // the lines after the header
    std::string expected;  // compact JSON, or the failure message
};

// A failure comes back as text instead of stopping the test, so a wrong message shows up as an
// ordinary string mismatch beside its input.
std::string decode(const std::string& body) {
    // The profile line brings its own newline, so a body starts directly with its first "##" line.
    auto result = gcf::decode_gcf("GCF profile=generic\n" + body);
    return result.ok() ? json::dump(result.value()) : result.error();
}

}  // namespace

// A constant takes no cell in the rows. With {id,kind=track}, the row "1" is complete and yields
// id 1 and kind "track". The constant still appears at its declared place, so {kind=track,id} puts
// kind first, and comparing dumped text catches a change of member order.
TEST(GcfGrouping, ConstantColumns) {
    // Cells are matched to the bare columns alone, in order. In the geo case the row "1|52.5|13.4"
    // fills lat and lon although src=gps is declared between them. In "2|~|~" both path columns
    // are absent, so no geo object is made, yet src is still added.
    const Case cases[] = {
        {"## [2]{id,kind=track}\n1\n2", R"([{"id":1,"kind":"track"},{"id":2,"kind":"track"}])"},
        {"## [2]{kind=track,id}\n1\n2", R"([{"kind":"track","id":1},{"kind":"track","id":2}])"},
        {"## [1]{a,b=\"\",c=-,d=1e999,e= 1,f=true,g=-2.5,h=\"x,}\"}\n1",
         R"([{"a":1,"b":"","c":null,"d":0,"e":" 1","f":true,"g":-2.5,"h":"x,}"}])"},
        {"## [1]{\"q r\"=1, @x=2 ,k}\nv", "invalid field name: @x (an @ key column is valid only in a grouped section)"},
        {"## [1]{\"q r\"=1 , k}\nv", R"([{"q r":1,"k":"v"}])"},
        // An "=" inside a quoted name leaves a plain table.
        {"## [1]{\"a=b\",c}\n1|2", R"([{"a=b":1,"c":2}])"},
        // Bare columns keep every table feature: path columns, attachments,
        // absent cells, deferred counts.
        {"## [2]{id,\"geo>lat\",src=gps,\"geo>lon\"}\n1|52.5|13.4\n2|~|~",
         R"([{"id":1,"geo":{"lat":52.5,"lon":13.4},"src":"gps"},{"id":2,"src":"gps"}])"},
        {"## t [?]{id,tags,v=0}\n@0 1|^\n  .tags [1]: a\n2|~\n## x", R"({"t":[{"id":1,"tags":["a"],"v":0},{"id":2,"v":0}],"x":{}})"},
        {"## [1]{k,\"a>\",c=1}\n@0 1|2\n  .x>y =3", R"([{"k":1,"a>":2,"c":1,"x>y":3}])"},
        {"## [1]{a,k=1,b}\n@0 ^|2\n  .a =5", R"([{"a":5,"k":1,"b":2}])"},
        // A constant keeps its value against an attachment of its name.
        {"## [1]{a,\"x>y\"=1}\n@0 2\n  .x>y =3", R"([{"a":2,"x>y":1}])"},
        // Keyed maps read their lists without constants.
        {"## [1:]{k,v=1}\na|b", "invalid field name: v=1"},
    };
    // The body is streamed as the failure text because all cases share this one line, and EXPECT
    // lets the rest of the table run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(decode(c.body), c.expected) << c.body;
}

// The group column's value comes from the subheader and is left out of the rows. In the first case
// "disc=1 [2]" covers the next two rows and "disc=2 [1]" the one after, which together make the
// declared 3. Each record gets disc at its declared position, and the "@" of the key column is not
// part of the member name.
TEST(GcfGrouping, GroupedSections) {
    // Group values are typed: g="1" and g=1 open two separate groups, one holding a string and the
    // other a number. In a nested section the subheaders and rows share its indentation, and the
    // line z=1 at the margin ends it.
    const Case cases[] = {
        {"## [3]{@id,title,disc} group=disc\ndisc=1 [2]\n1|Intro\n2|Song\ndisc=2 [1]\n3|Outro",
         R"([{"id":1,"title":"Intro","disc":1},{"id":2,"title":"Song","disc":1},{"id":3,"title":"Outro","disc":2}])"},
        {"## tracks [2]{@id,name,disc} group=disc\ndisc=1 [2]\n1|A\n2|B\n## other\n  x=1",
         R"({"tracks":[{"id":1,"name":"A","disc":1},{"id":2,"name":"B","disc":1}],"other":{"x":1}})"},
        {"## s\n  ## t [?]{@id,g} group= g\n  g=\"a [b\" [1]\n  1\n  g=\"1\" [1]\n  2\n  g=1 [1]\n  3\nz=1",
         R"({"s":{"t":[{"id":1,"g":"a [b"},{"id":2,"g":"1"},{"id":3,"g":1}]},"z":1})"},
        // Constants, absent cells, declared order and literal ">" names.
        {"## [2]{g,@id,c=x,v,\"p>q\"} group=g\ng=- [2]\n1|~|5\n2|3|~",
         R"([{"g":null,"id":1,"c":"x","p>q":5},{"g":null,"id":2,"c":"x","v":3}])"},
        {"## [1]{@id,\"g\"} group=\"g\"\n\"g\"=a [1]\n1", R"([{"id":1,"g":"a"}])"},
        {"## [1]{@id=7,name,g} group=g\ng=a [1]\nx", R"([{"id":7,"name":"x","g":"a"}])"},
        // No subheader at all.
        {"## t [?]{@id,g} group=g\n## x", R"({"t":[],"x":{}})"},
        {"## t [0]{@id,g} group=g", R"({"t":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.body), c.expected) << c.body;
}

// The full message is compared, so these cases also fix which check answers first when an input
// breaks several rules. For example, {a,b,,} with "group=" reports the empty field entry, not the
// empty group key, and {a,a,=1} reports the empty field name before the repeated a.
TEST(GcfGrouping, FailuresAnswerExactMessages) {
    // A group's row count decides how a line is read, not what the line looks like. With "disc=1
    // [2]" and one row so far, "disc=2 [1]" is taken as a row and fails on its width. Once a group
    // is full, a plain "2" is taken as a subheader and fails for its missing count bracket.
    const Case cases[] = {
        // Declaration lists.
        {"## [1]{a=1,b=2}\nx", "no_bare_column: every field is constant; a row must carry at least one per-record column"},
        {"## [1]{@id,name}\nx", "invalid field name: @id (an @ key column is valid only in a grouped section)"},
        {"## [1]{a=}\nx", "invalid_const_value: empty constant value (the empty string is always quoted)"},
        {"## [1]{x,a=~}\n1", "invalid_const_value: absent marker ~ is not valid in a field declaration"},
        {"## [1]{x,a=^}\n1", "invalid_const_value: attachment marker is not a scalar"},
        {"## [1]{x,a=^{b}}\n1", "malformed_header_field: unexpected content after field declaration: }"},
        {"## [1]{x,a=\"q}\n1", "invalid field declaration"},
        {"## [1]{x,a=\"q\\x\"}\n1", "invalid_escape: unknown \\x"},
        {"## [1]{a, b = 1}\nx", "invalid field name: b "},
        {"## [1]{a,,b=1}\nx", "malformed_header_field: empty field entry"},
        {"## [1]{a,@,b=1}\nx", "malformed_header_field: empty field entry"},
        {"## [1]{a,a=1}\nx", "duplicate_field_name: a"},
        {"## [1]{a,a,=1}\nx", "malformed_header_field: empty field name"},
        {"## [1]{a,\"b\"x=1}\nx", "malformed_header_field: unexpected characters after quoted field name"},
        {"## [1]{a,\"b\\\"=1}\nx", "invalid field declaration"},
        {"## [1]{a,\"b\\q\"=1}\nx", "invalid_escape: unknown \\q"},
        {"## [1]{a,b-c=1}\nx", "invalid field name: b-c"},
        {"## [1]{a,1b}\nx", "invalid field name: 1b"},
        {"## [1]{a,b=1} group = disc", "malformed_header_field: unexpected content after field declaration: group = disc"},
        {"## [1]{a,\"geo>x\",geo=1}\n1|2", "path_conflict: column geo>x collides with a non-object member"},
        {"## [1]{a,geo=1,\"geo>x\"}\n1|2", "path_conflict: column geo>x collides with a non-object member"},
        {"## [2]{id,kind=track}\n1", "count_mismatch: declared 2, got 1"},
        {"## [1]{id,tags,v=0}\n@0 1|^", "missing_attachment: tags"},
        // Group clauses.
        {"## [1]{@a,b} group=", "invalid_group_header: empty key"},
        {"## [1]{@a,b} group=b c", "invalid_group_header: invalid key: b c"},
        {"## [1]{@a,b} group=\"b\"x", "invalid_group_header: malformed quoted key: \"b\"x"},
        {"## [1]{@a,b} group=\"b", "invalid_group_header: malformed quoted key: \"b"},
        {"## [1]{@a,b} group=\"\\q\"", "invalid_group_header: invalid_escape: unknown \\q"},
        {"## [1]{a,b,,} group=", "malformed_header_field: empty field entry"},
        {"## [1]{a,b} group=b", "invalid_group_header: a grouped section requires exactly one @ key column"},
        {"## [1]{@a,@b,c} group=c", "invalid_group_header: a grouped section requires exactly one @ key column"},
        {"## [0]{} group=c", "invalid_group_header: a grouped section requires exactly one @ key column"},
        {"## [1]{@a,b} group=c", "invalid_group_header: group column c is not a declared field"},
        {"## [1]{@a,b} group=a", "invalid_group_header: group column a is the key column"},
        {"## [1]{@a,b=1,c} group=b", "invalid_group_header: group column b is a constant column"},
        {"## [1]{@a,b,c=~} group=b", "invalid_const_value: absent marker ~ is not valid in a field declaration"},
        // Subheaders.
        {"## [1]{@id,disc} group=disc\ndisc=1[2]", "invalid_group_header: subheader missing count bracket"},
        {"## [1]{@id,disc} group=disc\ndisc=1 [2", "invalid_group_header: subheader missing count bracket"},
        {"## [1]{@id,disc} group=disc\n", "count_mismatch: declared 1, got 0"},
        {"## [1]{@id,disc} group=disc\ndisc=1 [0]", "invalid_count: a group names at least one record"},
        {"## [1]{@id,disc} group=disc\ndisc=1 [03]", "invalid_count: 03"},
        {"## [1]{@id,disc} group=disc\ndisc 1 [1]", "invalid_group_header: subheader missing '='"},
        {"## [1]{@id,disc} group=disc\n\"a=b\" [1]", "invalid_group_header: subheader missing '='"},
        {"## [1]{@id,disc} group=disc\ndisc = 1 [2]", "invalid_group_header: invalid key: disc "},
        {"## [1]{@id,disc} group=disc\n=1 [2]", "invalid_group_header: empty key"},
        {"## [1]{@id,disc} group=disc\ndisc=~ [1]", "invalid_const_value: absent marker ~ is not valid in a field declaration"},
        {"## [1]{@id,disc} group=disc\ndisc=^{x} [1]", "invalid_const_value: attachment marker is not a scalar"},
        {"## [1]{@id,disc} group=disc\ndisc= [1]", "invalid_const_value: empty constant value (the empty string is always quoted)"},
        {"## [1]{@id,disc} group=disc\ndisc=\"x [1]", "unterminated_quote"},
        {"## [1]{@id,disc,cd} group=disc\ncd=1 [1]", "invalid_group_header: subheader column cd does not match group column disc"},
        {"## [2]{@id,disc} group=disc\ndisc=1 [1]\n1\ndisc=2 [1]\n2\ndisc=1 [1]\n3", "duplicate_group: 1"},
        {"## [2]{@id,disc} group=disc\ndisc=\"a,b\" [1]\n1\ndisc=\"a,b\" [1]\n2", "duplicate_group: \"a,b\""},
        // Rows of a group.
        {"## [3]{@id,disc} group=disc\ndisc=1 [3]\n1\n2", "count_mismatch: group 1 declared 3 rows, found fewer"},
        {"## s\n  ## t [3]{@id,disc} group=disc\n  disc=1 [3]\n  1\nx=1", "count_mismatch: group 1 declared 3 rows, found fewer"},
        {"## [2]{@id,disc} group=disc\ndisc=x [2]\n1\n## y", "count_mismatch: group x declared 2 rows, found fewer"},
        {"## [2]{@id,a,disc} group=disc\ndisc=1 [2]\n1|a\ndisc=2 [1]", "row_width_mismatch: expected 2 fields, got 1"},
        {"## [2]{@id,disc} group=disc\ndisc=1 [1]\n1\n2", "invalid_group_header: subheader missing count bracket"},
        {"## [1]{@id,a,disc} group=disc\ndisc=1 [1]\n1|^", "invalid_group_header: grouped records must not carry attachments"},
        {"## [1]{@id,a,disc} group=disc\ndisc=1 [1]\n1|^{a}", "invalid_group_header: grouped records must not carry attachments"},
        {"## [1]{@id,a,disc} group=disc\ndisc=1 [1]\n1|\"abc", "unterminated_quote"},
        {"## [1]{@id,a,disc} group=disc\ndisc=1 [1]\n~|x", "invalid_group_header: record missing key column id"},
        {"## [2]{@id,a,disc} group=disc\ndisc=1 [1]\n1|x\ndisc=2 [1]\n1|y", "duplicate_key: 1"},
        {"## [2]{@id=7,name,g} group=g\ng=a [2]\nx\ny", "duplicate_key: 7"},
        {"## [2]{@id,a,disc} group=disc\ndisc=1 [1]\n1|x\ndisc=2 [2]\n2|y\n3|z", "count_mismatch: declared 2, got 3"},
        {"## [2]{@id,disc} group=disc\ndisc=1 [2]\n1\n2\nx=1", "invalid_group_header: subheader missing count bracket"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.body), c.expected) << c.body;
}

// The writer has to quote a string that would otherwise read back as something else: "12" would
// become a number and "-" would become null. An "=" needs no quotes, since the first one has
// already separated name from value, as in c=a=b.
TEST(GcfGrouping, ConstantTextsReadBack) {
    struct Written {
        json::Json value;
        std::string text;
    };
    const Written cases[] = {
        {json::Json(nullptr), "-"},
        {json::Json("a}b"), "\"a}b\""},
        {json::Json("track"), "track"},
        {json::Json("-"), "\"-\""},
        {json::Json(true), "true"},
        {json::Json(-12), "-12"},
        {json::Json("12"), "\"12\""},
        {json::Json(""), "\"\""},
        {json::Json("~"), "\"~\""},
        {json::Json("^{x}"), "\"^{x}\""},
        {json::Json("a,b"), "\"a,b\""},
        {json::Json("a=b"), "a=b"},
        {json::Json(" x"), "\" x\""},
        {json::Json("caf\xC3\xA9"), "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const std::string text = gcf::format_constant_value(c.value);
        EXPECT_EQ(text, c.text);
        auto back = gcf::parse_constant_value(text);
        // ASSERT is needed because the next line uses the value, which exists only on success. It
        // also ends the whole test, so later cases are not run.
        ASSERT_TRUE(back.ok()) << text << " -> " << back.error();
        EXPECT_TRUE(json::equal(back.value(), c.value)) << text;
        // And through a whole declaration list.
        auto table = gcf::decode_gcf("GCF profile=generic\n## [1]{id,c=" + text + "}\n1");
        // The list gives commas and braces a meaning that the lone value does not show. In
        // {id,c="a}b"} the quotes keep the brace from closing the list. The row is just "1", since
        // c takes no cell.
        ASSERT_TRUE(table.ok()) << text << " -> " << table.error();
        EXPECT_TRUE(json::equal(table.value()[0]["c"], c.value)) << text;
    }
}

// At this level a constant is still the text from the header, with no JSON type.
TEST(GcfGrouping, DeclaredFieldsKeepTheirRawConstants) {
    auto fields = gcf::parse_declared_fields(R"({@id, "a b"=x y ,c=,d})");
    ASSERT_TRUE(fields.ok()) << fields.error();
    // The size must be right before the indexing below, so a mismatch stops the test here.
    ASSERT_EQ(fields->size(), 4u);
    // The "@" is turned into the key flag and dropped from the name.
    EXPECT_TRUE((*fields)[0].key);
    EXPECT_EQ((*fields)[0].name, "id");
    EXPECT_FALSE((*fields)[0].constant.has_value());
    EXPECT_EQ((*fields)[1].name, "a b");
    // The space before the comma is trimmed while the one inside the value stays.
    EXPECT_EQ((*fields)[1].constant.value(), "x y");
    // An empty constant is present but empty, unlike d, which has none. The parser lets it
    // through, while decoding a section with {a=} fails with invalid_const_value.
    EXPECT_EQ((*fields)[2].constant.value(), "");
    EXPECT_FALSE((*fields)[3].constant.has_value());
    // Empty braces declare zero fields, not one empty entry.
    EXPECT_TRUE(gcf::parse_declared_fields("{}")->empty());
}

}  // namespace gcf_grouping_test
