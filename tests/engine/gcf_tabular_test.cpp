#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "gcf/gcf.h"
#include "gcf/tabular.h"
#include "json/json.h"

namespace gcf_tabular_test {

namespace gcf = fernlock::gcf;
namespace json = fernlock::json;

namespace {

constexpr const char* kHeader = "GCF profile=generic\n";

struct ValueCase {
    std::string body;  // the lines after the header
    std::string expected;
};

struct FailureCase {
    std::string body;
    std::string message;
};

std::string doc(const std::string& body) { return kHeader + body; }

std::string decoded(const std::string& body) {
    auto result = gcf::decode_gcf(doc(body));
    return result.ok() ? json::dump(result.value()) : "error: " + result.error();
}

std::string decode_error(const std::string& body) {
    auto result = gcf::decode_gcf(doc(body));
    return result.ok() ? "decoded: " + json::dump(result.value()) : result.error();
}

std::string spaces(std::size_t depth) { return std::string(2 * depth, ' '); }

// A root table whose row attaches a table whose row attaches a table, and so
// on: `tables` tables in all (body lines only). The innermost table holds
// one row given by `innermost`, whose lines are indented by the caller's
// depth through `spaces`.
std::string nested_attached_tables(std::size_t tables, const std::string& innermost = "7") {
    std::string text = "## [1]{a}\n";
    for (std::size_t k = 0; k + 1 < tables; ++k) {
        text += spaces(2 * k) + "@0 ^\n";
        text += spaces(2 * k + 1) + ".a [1]{a}\n";
    }
    std::string row = innermost;
    const std::string indent = spaces(2 * (tables - 1));
    for (std::size_t at = 0; (at = row.find('\n', at)) != std::string::npos; at += 1 + indent.size()) {
        row.insert(at + 1, indent);
    }
    return text + indent + row + "\n";
}

}  // namespace

TEST(GcfTabular, DocumentsDecodeToValues) {
    const ValueCase cases[] = {
        // Attachments of every kind, an inline schema reused by a later row
        // and a nested table whose field list the second row remembers.
        {"## tracks [2]{title,tags,meta,parts}\n"
         "@0 Intro|^|^{bpm,key}|^\n"
         "  .tags [2]: live,demo\n"
         "  120|C\n"
         "  .parts [2]{start,end}\n"
         "    0|10\n"
         "    10|20\n"
         "@1 Outro|~|^|^\n"
         "  .meta 96|~\n"
         "  .parts [1]\n"
         "    20|30",
         R"({"tracks":[{"title":"Intro","tags":["live","demo"],"meta":{"bpm":120,"key":"C"},)"
         R"("parts":[{"start":0,"end":10},{"start":10,"end":20}]},)"
         R"({"title":"Outro","meta":{"bpm":96},"parts":[{"start":20,"end":30}]}]})"},
        // Path columns: values, all missing, all null.
        {"## places [3]{id,\"geo>lat\",\"geo>lon\"}\n1|52.5|13.4\n2|~|~\n3|-|-",
         R"({"places":[{"id":1,"geo":{"lat":52.5,"lon":13.4}},{"id":2},{"id":3,"geo":null}]})"},
        {"## [2]{\"a>x\",\"a>y\"}\n~|-\n-|1", R"([{"a":{"y":null}},{"a":{"x":null,"y":1}}])"},
        // Member order of the nested objects follows placement in the row.
        {"## [2]{\"g>x>p\",\"g>y\",\"g>x>q\"}\n1|2|3\n~|2|3", R"([{"g":{"x":{"p":1,"q":3},"y":2}},{"g":{"y":2,"x":{"q":3}}}])"},
        // A name with an empty segment is an ordinary field and stands last;
        // a path column replaces the plain member of its first segment.
        {"## [1]{\"a>\",b}\nx|y", R"([{"b":"y","a>":"x"}])"},
        {"## [1]{a,\"a>b\"}\n1|2", R"([{"a":{"b":2}}])"},
        {"## [1]{\"a>b\",c,a}\n1|2|3", R"([{"a":{"b":1},"c":2}])"},
        // Keyed maps: key texts from strings, integers, booleans and null.
        {"## accounts [2:]{id,name,admin}\nu1|Ada|true\n7|Bob|-",
         R"({"accounts":{"u1":{"name":"Ada","admin":true},"7":{"name":"Bob","admin":null}}})"},
        {"## [3:]{k,v}\ntrue|1\n-|2\n\"x y\"|3", R"({"true":{"v":1},"null":{"v":2},"x y":{"v":3}})"},
        {"## [?:]{k,v}\na|~", R"({"a":{}})"},
        // Counts: zero rows, deferred counts ending at heads and shallower lines.
        {"## t [0]{a,b}\nx=1", R"({"t":[],"x":1})"},
        {"## t [?]{a,b}\n1|2\n3|4\n## u [?]{a}\n5\n## v", R"({"t":[{"a":1,"b":2},{"a":3,"b":4}],"u":[{"a":5}],"v":{}})"},
        {"## s\n  ## t [?]{a}\n  x\n  y\nz=1", R"({"s":{"t":[{"a":"x"},{"a":"y"}]},"z":1})"},
        {"## [?]{a}\nx\n\ny", R"([{"a":"x"},{"a":""},{"a":"y"}])"},
        // Cells.
        {"## [2]{a,b}\n\"a|b\"|c\n@3 \"q\"|-", R"([{"a":"a|b","b":"c"},{"a":"q","b":null}])"},
        {"## [1]{a,b,c}\na||c", R"([{"a":"a","b":"","c":"c"}])"},
        {"## [3]{a,b}\n@7 x|y\n@x a|b\n@ a|b", R"([{"a":"x","b":"y"},{"a":"@x a","b":"b"},{"a":"@ a","b":"b"}])"},
        {"## [1]{a}\n@0 ", R"([{"a":""}])"},
        // An untagged row gives attachment fields no member and reads no line.
        {"## [2]{a,b}\n1|^\n2|^{x}", R"([{"a":1},{"a":2}])"},
        // Scalar attachments, literal ">" names, leading white space skipped.
        {"## [1]{a,b,c}\n@0 ^|^|1\n  .a =~\n  .b = 5\n  .x>y =1", R"([{"a":null,"b":" 5","c":1,"x>y":1}])"},
        // An attachment replaces the value of a field with an empty segment.
        {"## [1]{k,\"a>\"}\n@0 1|2\n  .a> =3", R"([{"k":1,"a>":3}])"},
        // Object attachments, keyed maps and item lists on attachment lines.
        {"## [1]{id,info,m,l}\n@0 1|^|^|^\n  .info {}\n    lang=en\n    ## deep\n      x=1\n"
         "  .m [1:]{k,v}\n    a|b\n  .l [2]\n    @0 =x\n    @1 {}\n      y=2",
         R"([{"id":1,"info":{"lang":"en","deep":{"x":1}},"m":{"a":{"v":"b"}},"l":["x",{"y":2}]}])"},
        {"## [1]{o}\n@0 ^\n  .o {}\n    ## t [1]{o}\n    5\n    x=1", R"([{"o":{"t":[{"o":5}],"x":1}}])"},
        // Remembered schemas: a zero count, item lines instead of rows, and a
        // deferred count.
        {"## [3]{p}\n@0 ^\n  .p [1]{s,e}\n    0|1\n@1 ^\n  .p [0]\n@2 ^\n  .p [?]\n    2|3\n    4|5",
         R"([{"p":[{"s":0,"e":1}]},{"p":[]},{"p":[{"s":2,"e":3},{"s":4,"e":5}]}])"},
        {"## [2]{p}\n@0 ^\n  .p [1]{s}\n    0\n@1 ^\n  .p [1]\n    @0 =z", R"([{"p":[{"s":0}]},{"p":["z"]}])"},
        // A schema learnt by a later row is not remembered; nested tables
        // remember their own schemas without changing the enclosing ones.
        {"## [2]{p}\n@0 ^\n  .p [0]\n@1 ^\n  .p [1]{s}\n    0", R"([{"p":[]},{"p":[{"s":0}]}])"},
        {"## [2]{p,q}\n@0 ^|^\n  .p [1]{q}\n    5\n  .q [1]{z}\n    1\n@1 ^|~\n  .p [2]\n    ^\n    @1 ^\n      .q [1]\n        9",
         R"([{"p":[{"q":5}],"q":[{"z":1}]},{"p":[{},{"q":[{"z":9}]}]}])"},
        // Inline rows at the row's own indentation, and in schema order.
        {"## [1]{m,n}\n@0 ^{a}|^{b,c}\n1\n2|3", R"([{"m":{"a":1},"n":{"b":2,"c":3}}])"},
        {"## [2]{m}\n@0 ^{a}\n  1\n@1 ^{b}\n  .m 2", R"([{"m":{"a":1}},{"m":{"b":2}}])"},
        // The quoted empty name.
        {"## [1]{\"\",b}\n@0 ^|1\n  .\"\"=5", R"([{"":5,"b":1}])"},
        // Tables on item lines and at the root.
        {"## [1]\n@0 [2]{a,b}\n  1|2\n  3|4", R"([[{"a":1,"b":2},{"a":3,"b":4}]])"},
        {"## [2]{name,age}\nAda|36\nBob|~", R"([{"name":"Ada","age":36},{"name":"Bob"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.expected) << c.body;
}

TEST(GcfTabular, FailuresAnswerExactMessages) {
    const FailureCase cases[] = {
        // Heads.
        {"## m [2:] {k,v}", "keyed_map: missing field declaration"},
        {"## m [0:]{k,v}", "keyed_map: zero count [0:] is invalid (an empty object uses Section 7.7)"},
        {"## t [2]{a,b} x", "malformed_header_field: unexpected content after field declaration: x"},
        {"## t [1]{a,a}\nx|y", "duplicate_field_name: a"},
        // Counts and widths.
        {"## t [3]{a,b}\n1|2\n3|4", "count_mismatch: declared 3, got 2"},
        {"## t [3]{a,b}\n1|2\n## u", "count_mismatch: declared 3, got 1"},
        {"## t [2]{a,b}\n1|2\nx=1", "row_width_mismatch: expected 2 fields, got 1"},
        {"## t [1]{a,b,c}\na|b", "row_width_mismatch: expected 3 fields, got 2"},
        {"## [1]{a,b}\n1|2\n3|4", "count_mismatch: declared count is fewer than the rows present"},
        // Cells.
        {"## t [1]{a}\n\"abc", "unterminated_quote"},
        {"## t [1]{a}\n^{a,a}", "duplicate_field_name: a"},
        {"## t [1]{\"g>x\"}\n^", "invalid_attachment_marker: ^ in non-tabular context"},
        {"## t [1]{a}\n9223372036854775808",
         "out_of_range: integer 9223372036854775808 is outside the canonical int64 domain "
         "[-9223372036854775808, 9223372036854775807]; model larger values as strings (SPEC 2.3.2)"},
        // Attachments.
        {"## t [1]{a,tags}\n@0 1|^", "missing_attachment: tags"},
        {"## t [1]{tags,b}\n@0 ^|^\n  .b =1", "missing_attachment: tags"},
        {"## t [1]{tags}\n@0 ^\n  .tags =1\n  .tags =2", "duplicate_attachment: tags"},
        {"## t [1]{tags,other}\n@0 ^|1\n  .other =1", "orphan_attachment: other"},
        {"## t [1]{tags}\n@0 ^\n  .tags=1", "orphan_attachment: tags=1"},
        {"## t [1]{tags}\n@0 ^\n  .", "orphan_attachment: "},
        {"## t [1]{tags}\n@0 ^\n  .tags", "invalid attachment form: "},
        {"## t [1]{tags}\n@0 ^\n  .tags x", "invalid attachment form: x"},
        {"## t [1]{tags}\n@0 ^\n  .tags =^", "invalid_attachment_marker: ^ in non-tabular context"},
        {"## t [1]{tags}\n@0 ^\n  .tags [2", "invalid_count: missing ]"},
        {"## t [1]{tags}\n@0 ^\n  .tags [2]: a", "count_mismatch: declared 2, got 1"},
        {"## t [1]{tags}\n@0 ^\n  .tags {}\n    a=1\n    a=2", "duplicate_key: a"},
        {"## t [1]{\"\",b}\n@0 ^|1\n  .\"\"", "invalid attachment"},
        {"## t [1]{\"\",b}\n@0 ^|1\n  .\"x", "invalid attachment"},
        {"## t [2]{p}\n@0 ^\n  .p [1]{s}\n    0\n@1 ^\n  .p [2]\n    1", "count_mismatch: declared 2, got 1"},
        {"## t [2]{p}\n@0 ^\n  .p [1]{s}\n    0\n@1 ^\n  .p [x]", "invalid_count: x"},
        {"## t [3]{p}\n@0 ^\n  .p [0]\n@1 ^\n  .p [1]{s}\n    0\n@2 ^\n  .p [1]\n    5", "count_mismatch: declared 1, got 0"},
        // Inline rows.
        {"## t [1]{meta}\n@0 ^{bpm,key}\n  96|~|x", "inline_width_mismatch: meta expected 2, got 3"},
        {"## t [1]{meta}\n@0 ^{bpm,key}\n  .meta 96", "inline_width_mismatch: meta expected 2, got 1"},
        {"## t [1]{meta}\n@0 ^{bpm}\n  ^", "invalid_attachment_marker: ^ in non-tabular context"},
        // Keyed maps, after their rows were read.
        {"## m [1:]{k}\nx", "keyed_map: header must declare at least two fields"},
        {"## m [1:]{k}\n\"x", "unterminated_quote"},
        {"## m [2:]{k,v}\n1|a\n\"1\"|b", "keyed_map: duplicate member key 1"},
        {"## m [1:]{k,v}\n~|a", "keyed_map: row missing key column k"},
        {"## m [1:]{\"g>k\",v}\n1|a", "keyed_map: row missing key column g>k"},
        // Path columns that meet one another.
        {"## t [1]{\"a>b\",\"a>b>c\"}\n1|2", "path_conflict: column a>b>c collides with a non-object member"},
        {"## t [1]{\"a>b>c\",\"a>b\"}\n1|2", "path_conflict: column a>b collides with an object member"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.body), c.message) << c.body;
}

TEST(GcfTabular, PathCollisionsDependOnTheCells) {
    // Only the columns that carry a value are placed.
    EXPECT_EQ(decoded("## [2]{\"a>b\",\"a>b>c\"}\n1|~\n~|2"), R"([{"a":{"b":1}},{"a":{"b":{"c":2}}}])");
}

TEST(GcfTabular, AttachmentNames) {
    struct Case {
        std::string text;
        std::string name;
        std::string rest;
        bool quoted;
    };
    const Case cases[] = {
        {"tags [2]: a", "tags", " [2]: a", false},
        {"tags[2]: a", "tags[2]:", " a", false},
        {"\"a b\"=1", "a b", "=1", true},
        {"\"a\\\"b\" =1", "a\"b", " =1", true},
        {"\"open", "", "\"open", false},
        {"\"bad\\q\" =1", "", "\"bad\\q\" =1", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        const auto got = gcf::read_attachment_name(c.text);
        EXPECT_EQ(got.name, c.name) << c.text;
        EXPECT_EQ(got.rest, c.rest) << c.text;
        EXPECT_EQ(got.quoted, c.quoted) << c.text;
    }
}

TEST(GcfTabular, RowMembersFollowDeclaredOrder) {
    const auto row = json::parse(R"({"z":0,"geo":1,"b":2,"a>":3,"a":4})").value();
    EXPECT_EQ(json::dump(gcf::order_row_members(row, {"a", "a>", "geo>lat", "b", "geo>lon"})),
              R"({"a":4,"geo":1,"b":2,"z":0,"a>":3})");
}

TEST(GcfTabular, KeyedMapRefusesRowsThatAreNotObjects) {
    json::Array rows{json::Json(1)};
    auto map = gcf::build_keyed_map(std::move(rows), {"k", "v"});
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error(), "keyed_map: row is not an object");
}

TEST(GcfTabular, NestingThroughAttachmentsIsBounded) {
    // Each attached table adds an array and its row object.
    constexpr std::size_t kDeepest = gcf::kMaxNesting / 2;
    auto deepest = gcf::decode_gcf(doc(nested_attached_tables(kDeepest)));
    ASSERT_TRUE(deepest.ok()) << deepest.error();
    const json::Json* inner = &deepest.value();
    for (std::size_t k = 0; k + 1 < kDeepest; ++k) inner = &(*inner)[0]["a"];
    EXPECT_EQ(json::dump(*inner), R"([{"a":7}])");
    EXPECT_EQ(decode_error(nested_attached_tables(kDeepest + 1)), gcf::kNestingMessage);
    EXPECT_EQ(decode_error(nested_attached_tables(1500)), gcf::kNestingMessage);

    // Objects made below a row at the limit: inline schemas, path columns,
    // object attachments.
    EXPECT_EQ(decode_error(nested_attached_tables(kDeepest, "@0 ^{x}\n  1")), gcf::kNestingMessage);
    EXPECT_EQ(decode_error(nested_attached_tables(kDeepest - 1, "@0 ^{x}\n  1")).substr(0, 9), "decoded: ");
    EXPECT_EQ(decode_error(nested_attached_tables(kDeepest, "@0 ^\n  .a {}")), gcf::kNestingMessage);
    std::string path = "\"a";
    for (std::size_t k = 0; k < 600; ++k) path += ">a";
    EXPECT_EQ(decode_error("## [1]{" + path + "\"}\n1"), gcf::kNestingMessage);

    // Objects attached to rows with tables inside their bodies.
    std::string objects = "## [1]{o}\n";
    for (std::size_t k = 0; k < 400; ++k) {
        objects += spaces(2 * k) + "@0 ^\n" + spaces(2 * k + 1) + ".o {}\n" + spaces(2 * k + 2) + "## t [1]{o}\n";
    }
    EXPECT_EQ(decode_error(objects + spaces(800) + "1"), gcf::kNestingMessage);
}

TEST(GcfTabular, WideSectionsDecodeQuickly) {
    constexpr std::size_t kRows = 100000;
    std::string table = doc("## [" + std::to_string(kRows) + "]{id,title,artist,\"geo>lat\",\"geo>lon\",tags}\n");
    std::string keyed_rows;
    for (std::size_t k = 0; k < kRows; ++k) {
        const std::string n = std::to_string(k);
        table += n + "|Title number " + n + "|\"Artist, the " + n + "\"|52.5|13.4|~\n";
        keyed_rows += "k" + n + "|name " + n + "|" + n + "\n";
    }
    const std::string keyed = doc("## [" + std::to_string(kRows) + ":]{key,name,size}\n") + keyed_rows;
    const std::string repeated = doc("## [?:]{key,name,size}\n") + keyed_rows + "k0|again|1\n";

    const auto start = std::chrono::steady_clock::now();
    auto rows = gcf::decode_gcf(table);
    auto map = gcf::decode_gcf(keyed);
    auto refused = gcf::decode_gcf(repeated);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), kRows);
    EXPECT_EQ(json::dump(rows->back()),
              R"({"id":99999,"title":"Title number 99999","artist":"Artist, the 99999","geo":{"lat":52.5,"lon":13.4}})");
    ASSERT_TRUE(map.ok()) << map.error();
    ASSERT_EQ(map->size(), kRows);
    EXPECT_EQ(json::dump(json::members(map.value()).back().second), R"({"name":"name 99999","size":99999})");
    EXPECT_EQ(refused.ok() ? std::string() : refused.error(), "keyed_map: duplicate member key k0");
    // Generous on purpose: quadratic work would take minutes, a loaded machine only seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 20000);
}

}  // namespace gcf_tabular_test
