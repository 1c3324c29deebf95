/*
 * Checks what gcf::decode_gcf makes of a text: the exact JSON it returns, the exact message it
 * fails with, how deep a document may nest and how long very wide ones take. Tables of cases drive
 * the first two; each row is decoded on its own and compared as a string, through json::dump for
 * values and decode_error for failures. Small builders put the header in front and generate the
 * nested documents. The tests share only constants and helpers without state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gcf/document.h"
#include "gcf/gcf.h"
#include "json/json.h"

namespace gcf_decode_test {

namespace gcf = fernlock::gcf;
namespace json = fernlock::json;

namespace {

constexpr const char* kHeader = "GCF profile=generic\n";

struct ValueCase {
    std::string body;  // the lines after the header
    std::string expected;
};

// Holds the whole text, unlike ValueCase, because some rows need a bad header or none; the others
// call doc().
struct FailureCase {
    std::string text;  // the whole document
    std::string message;
};

std::string doc(const std::string& body) { return kHeader + body; }

// A chain of nested objects "## a", one level of indentation deeper each.
std::string nested_objects(std::size_t levels) {
    // The root object is a level of its own, so the document nests levels + 1 deep: levels = 2
    // gives {"a":{"a":{}}}.
    std::string text = kHeader;
    for (std::size_t k = 0; k < levels; ++k) text += std::string(2 * k, ' ') + "## a\n";
    return text;
}

// A root array whose only item is an array, and so on; the innermost holds 7.
std::string nested_arrays(std::size_t levels) {
    // The root is the first level here, so the nesting equals levels. At least 1 is required, as
    // the unsigned levels - 1 below would wrap at 0.
    std::string text = doc("## [1]\n");
    // Items of the root array stand at the depth of its head, so the first nested array is not
    // indented. For levels = 3 the lines after the head are "@0 [1]" with no spaces, "@0 [1]" with
    // two and "@0 =7" with four, which is [[[7]]].
    for (std::size_t k = 1; k < levels; ++k) text += std::string(2 * (k - 1), ' ') + "@0 [1]\n";
    text += std::string(2 * (levels - 1), ' ') + "@0 =7\n";
    return text;
}

// Turns either outcome into one string. A text that decodes against expectation gives "decoded: "
// and its value, which matches none of the expected messages, so the comparison fails and shows
// what was read.
std::string decode_error(const std::string& text) {
    auto result = gcf::decode_gcf(text);
    return result.ok() ? "decoded: " + json::dump(result.value()) : result.error();
}

}  // namespace

// Neighbouring rows often differ by one character that decides the reading. "@2=3" is a member
// named @2 because the space before "=" is lacking, and "@0 =1" below a [0] list is a member named
// @0, since an empty list takes no items. Ids are read as numbers where they are numbers, so @+01
// passes for item 1.
TEST(GcfDecode, DocumentsDecodeToValues) {
    // A "##! counts=" line is checked against the sections headed [?], in order; with no such
    // section, or an empty list of counts, nothing is compared. It counts lines, not items: in the
    // last row the 3 covers "@0 {}", "k=1" and "b=2", up to the next "##", although the list a has
    // one item. Of two such lines the later one holds, so counts=7 followed by counts=1 passes for
    // one item. An entry may have a sign and leading zeros, as +03 for 3.
    const ValueCase cases[] = {
        // Header and line ends.
        {"", "{}"},
        {"\n\r\n\n", "{}"},
        {"a=1\r\nb=x\r\n", R"({"a":1,"b":"x"})"},
        {"a=x\ry", R"({"a":"x\ry"})"},
        // Members, keys and scalars.
        {"title=Night Drive\ntrack=7\ntags[3]: jazz,live,\"a,b\"\n## album\n  name=Blue\n  ## disc\n"
         "## tracks [2]\n@0 =first\n@1 {}\n  len=300\n## empty [0]",
         R"({"title":"Night Drive","track":7,"tags":["jazz","live","a,b"],"album":{"name":"Blue","disc":{}},)"
         R"("tracks":["first",{"len":300}],"empty":[]})"},
        {"a=\nb= 1\nc=1 \nd=-\ne=true\nf=-2.5\ng=1e400\nh=\"q\\\"x\"", R"({"a":"","b":" 1","c":"1 ","d":null,"e":true,"f":-2.5,"g":0,"h":"q\"x"})"},
        {"x=a\tb", R"({"x":"a\tb"})"},
        {"a b=1\n\"k y\"=2\n\"a=b\"=3\n#note=4\n@0 =5\n##x=6", R"({"a b":1,"k y":2,"a=b":3,"#note":4,"@0":5,"##x":6})"},
        {"a\xC2\xA0=1", R"({"a":1})"},
        {"## a=1\n## \"q [r\" [1]\n@0 =1", R"({"a=1":{},"q [r":[1]})"},
        // Comments at any indentation; "#" alone is no comment.
        {"# top\n  # indented\na=1\n        # deep", R"({"a":1})"},
        // Nested objects end at a line of lower depth.
        {"## a\n  x=1\ny=2", R"({"a":{"x":1},"y":2})"},
        {"## a\n  ## b\n    c=1\n  d=2\ne=3", R"({"a":{"b":{"c":1},"d":2},"e":3})"},
        {"## a\n## b", R"({"a":{},"b":{}})"},
        // Inline lists.
        {"a [2]: x,y", R"({"a":["x","y"]})"},
        {"t[?]: 1, \"a,b\" ,-,", R"({"t":[1,"a,b",null,""]})"},
        {"a[0]:\nb[0]: \nc[?]:\nd[?]: \ne[+1]: z\nf[2]: ~x,^x", R"({"a":[],"b":[],"c":[],"d":[],"e":["z"],"f":["~x","^x"]})"},
        {"\"q\"[1]: v", R"({"q":["v"]})"},
        // Item lists: ids, depths, counts.
        {"## list [2]\n@0 {}\n  k=1\n@1 =2", R"({"list":[{"k":1},2]})"},
        {"## x [?]\n@0 =1\ny=2", R"({"x":[1],"y":2})"},
        {"## x [2]\n@a =1\n@b =2", R"({"x":[1,2]})"},
        {"## x [2]\n@0 =1\n@+01 =2", R"({"x":[1,2]})"},
        {"## x [0]\n@0 =1", R"({"x":[],"@0":1})"},
        {"## x [0]: \n## z [0] tail", R"({"x":[],"z":[]})"},
        {"## x [?]\n@0 {} ignored\n@1 =2\n@2=3\nz=1", R"({"x":[{},2],"@2":3,"z":1})"},
        // Root forms.
        {"=5", "5"},
        {"=", R"("")"},
        {"=1\n# comment", "1"},
        {"=\"a b\"", R"("a b")"},
        {"=~x", R"("~x")"},
        {"## [2]: 1,2", "[1,2]"},
        {"## [0]", "[]"},
        {"## [1]\n@0 [2]\n  @0 =a\n  @1 =b", R"([["a","b"]])"},
        {"## [1]\n@0 [1]\n  @0 {}\n    k=1", R"([[{"k":1}]])"},
        // Count summaries.
        {"##! counts=9\na=1", R"({"a":1})"},
        {"##! counts=2,+03\n## a [?]\n@0 =1\n@1 =2\n## b [?]\n@0 =1\n@1 =2\n@2 =3",
         R"({"a":[1,2],"b":[1,2,3]})"},
        {"##! counts=\n## a [?]\n@0 =1", R"({"a":[1]})"},
        {"##! note=1\n## a [?]\n@0 =1", R"({"a":[1]})"},
        {"##! counts=7\n## a [?]\n@0 =1\n##! counts=1", R"({"a":[1]})"},
        {"##! counts=3\n## a [?]\n@0 {}\n  k=1\nb=2\n## c\n  d=3", R"({"a":[{"k":1}],"b":2,"c":{"d":3}})"},
    };
    for (const auto& c : cases) {
        auto result = gcf::decode_gcf(doc(c.body));
        // ASSERT leaves the whole test here, because value() below needs a decoded result. A wrong
        // value is only an EXPECT, so later rows still run.
        ASSERT_TRUE(result.ok()) << c.body << "\n-> " << result.error();
        EXPECT_EQ(json::dump(result.value()), c.expected) << c.body;
    }
}

// A header alone is a complete document and reads as an empty object, with or without a line end.
// Extra white space between fields is skipped, unknown fields are ignored even when their value is
// empty, and profile need not come first.
TEST(GcfDecode, HeaderVariants) {
    for (const char* text : {"GCF profile=generic", "GCF profile=generic\r\n\r\n", "GCF  profile=generic \t extra=1",
                             "GCF profile=generic version=2 note=", "GCF a==b profile=generic"}) {
        auto result = gcf::decode_gcf(text);
        ASSERT_TRUE(result.ok()) << text << " -> " << result.error();
        EXPECT_EQ(json::dump(result.value()), "{}");
    }
}

// Looks at the kind of number stored, which the text from json::dump hides: 3 prints the same
// whether held signed or unsigned.
TEST(GcfDecode, NumberKinds) {
    auto value = gcf::decode_gcf(doc("a=1e400\nb=-3\nc=3\nd=2.0"));
    ASSERT_TRUE(value.ok()) << value.error();
    // 1e400 is beyond the range of a double and reads as 0, held as an unsigned integer and not as
    // a float.
    EXPECT_TRUE(value.value()["a"].is_number_unsigned());
    EXPECT_TRUE(value.value()["b"].is_number_integer() && !value.value()["b"].is_number_unsigned());
    EXPECT_TRUE(value.value()["c"].is_number_unsigned());
    EXPECT_TRUE(value.value()["d"].is_number_float());
}

// The rows also fix which failure wins when a text has several. The header is judged first, then
// tabs in the indentation of all lines, then the count summary, and only then the body, line by
// line. So an unknown profile hides a tab on the next line, a tab on the last line hides the "!!"
// above it, and a summary that declares 3 for one item hides "!!bad".
TEST(GcfDecode, FailuresAnswerExactMessages) {
    // The number is one more than the largest int64. The encoder tests expect the same wording.
    const std::string out_of_range =
        "out_of_range: integer 9223372036854775808 is outside the canonical int64 domain "
        "[-9223372036854775808, 9223372036854775807]; model larger values as strings (SPEC 2.3.2)";
    // In a summary the number of entries is compared before their values are read: "1,,2" has 3
    // entries, the empty one included, against 2 sections. Messages number the sections from 0.
    // Lines quoted by invalid_line have control characters, combining accents and invisible spaces
    // escaped, while orphan_inline_attachment repeats the line as it is.
    const FailureCase cases[] = {
        // Header.
        {"", "missing_header: empty input"},
        {"\r\n\n\r", "missing_header: empty input"},
        {"GCF", "missing_header: first line does not begin with GCF"},
        {"GCF\tprofile=generic", "missing_header: first line does not begin with GCF"},
        {" GCF profile=generic", "missing_header: first line does not begin with GCF"},
        {"\xEF\xBB\xBFGCF profile=generic", "missing_header: first line does not begin with GCF"},
        {"gcf profile=generic", "missing_header: first line does not begin with GCF"},
        {"GCF x", "malformed_header_field: x"},
        {"GCF x profile=graphx", "malformed_header_field: x"},
        {"GCF profile=generic profile=generic", "duplicate_header_field: profile"},
        {"GCF =1 =2 profile=generic", "duplicate_header_field: "},
        {"GCF profile=", "missing_profile"},
        {"GCF a=1", "missing_profile"},
        {"GCF ", "missing_profile"},
        {"GCF Profile=generic", "missing_profile"},
        {"GCF profile=Generic", "unknown_profile: Generic"},
        {"GCF profile=graph", "unknown_profile: graph"},
        {"GCF profile=graphx\n\tx\n!!!", "unknown_profile: graphx"},
        // Tabs in leading white space, on any line after the header.
        {doc("\tx=1"), "tab_indentation: tabs in leading whitespace"},
        {doc("  \tx=1"), "tab_indentation: tabs in leading whitespace"},
        {doc("\t# comment"), "tab_indentation: tabs in leading whitespace"},
        {doc("a=1\n!!\n \t##! counts=1"), "tab_indentation: tabs in leading whitespace"},
        // Count summaries, before any body failure.
        {doc("##! counts=2\n## a [?]\n## b [?]"), "count_mismatch: summary has 1 count entries but 2 deferred sections"},
        {doc("##! counts=1,,2\n## a [?]\n## b [?:]{k,v}"),
         "count_mismatch: summary has 3 count entries but 2 deferred sections"},
        {doc("##! counts=2,x\n## a [?]\n@0 =1\n@1 =2\n## b [?]"), "count_mismatch: invalid count value 'x'"},
        {doc("##! counts=1,-1\n## a [?]\n@0 =1\n## b [?]"), "count_mismatch: invalid count value '-1'"},
        {doc("##! counts=3\n!!bad\n## a [?]\n@0 =1"), "count_mismatch: section 0 declared 3 in summary, actual 1"},
        {doc("##! x counts=2,3\n## a [?]\n@0 {}\n  k=1\n.attached\n## b\n## c [?]\n\n@0 =1"),
         "count_mismatch: section 1 declared 3 in summary, actual 2"},
        // Root forms.
        {doc("=5\nx=2"), "trailing_characters: extra lines after root scalar"},
        {doc("=~"), "invalid_missing: ~ outside tabular row cell"},
        {doc("## [2]: 1,2\nx=1"), "count_mismatch: declared count is fewer than the rows present"},
        {doc("## [?]\n@0 =1\nx=1"), "count_mismatch: declared count is fewer than the rows present"},
        // Object bodies.
        {doc("#note"), "invalid_line: unexpected content in object body: \"#note\""},
        {doc("a=1\n\nb=2"), "invalid_line: unexpected content in object body: \"\""},
        {doc(" a=1"), "invalid_indent: indentation increases by more than one level"},
        {doc("## album\n   x=1"), "invalid_indent: indentation increases by more than one level"},
        {doc("## a\n    x=1"), "invalid_indent: indentation increases by more than one level"},
        {doc("## a\n  "), "invalid_line: unexpected content in object body: \"\""},
        {doc("a[2]:x"), "invalid_line: unexpected content in object body: \"a[2]:x\""},
        {doc("[1]: x"), "invalid_line: unexpected content in object body: \"[1]: x\""},
        {doc("@a[1]: x"), "invalid_line: unexpected content in object body: \"@a[1]: x\""},
        {doc("\"a\" =1"), "invalid_line: unexpected content in object body: \"\\\"a\\\" =1\""},
        {doc("x\x01y\\z\tw"), "invalid_line: unexpected content in object body: \"x\\u{1}y\\\\z\\tw\""},
        {doc("e\xCC\x81\xC2\xA0\xE2\x80\x8B\xC3\xA9 k"),
         "invalid_line: unexpected content in object body: \"e\\u{301}\\u{a0}\\u{200b}\xC3\xA9 k\""},
        {doc("a|b"), "orphan_inline_attachment: a|b"},
        {doc("x\x01|y"), "orphan_inline_attachment: x\x01|y"},
        {doc("a=~"), "invalid_missing: ~ outside tabular row cell"},
        {doc("a=^"), "invalid_attachment_marker: ^ outside tabular row cell"},
        {doc("a=9223372036854775808"), out_of_range},
        {doc("a=\"abc"), "unterminated_quote"},
        {doc("\"a\\x\"=1"), "invalid_escape: unknown \\x"},
        // Duplicate keys, reported before the value is read.
        {doc("a=1\na=2"), "duplicate_key: a"},
        {doc("a=1\n## a"), "duplicate_key: a"},
        {doc("a=1\n\"a\"=2"), "duplicate_key: a"},
        {doc("a=1\na=~"), "duplicate_key: a"},
        {doc("a=1\na [1]: ~"), "duplicate_key: a"},
        {doc("a=1\n## a [x"), "duplicate_key: a"},
        {doc("## s\n  a=1\n  a=2"), "duplicate_key: a"},
        // Inline lists and counts.
        {doc("tags[3]: a,b"), "count_mismatch: declared 3, got 2"},
        {doc("tags[2]:"), "count_mismatch: declared 2, got 0"},
        {doc("tags[01]: a"), "invalid_count: 01"},
        {doc("tags[-1]: a"), "invalid_count: -1"},
        {doc("tags[+]: a"), "invalid_count: +"},
        {doc("tags[ 1]: a"), "invalid_count:  1"},
        {doc("tags[3.0]: a"), "invalid_count: 3.0"},
        {doc("tags[18446744073709551616]: a"), "invalid_count: 18446744073709551616"},
        {doc("tags[1]: ~"), "invalid_missing: ~ outside tabular row cell"},
        {doc("tags[2:]: a"), "keyed_map: missing field declaration"},
        // Array heads.
        {doc("## x [2"), "invalid_count"},
        {doc("## x []"), "invalid_count: "},
        {doc("## x [2]\n@0 =1\ny=2"), "count_mismatch: declared 2, got 1"},
        {doc("## x [2]\n@0 =1\n@1 =2\n@2 =3"), "count_mismatch: declared 2, got 3"},
        {doc("## x [0]\n@0 {}"), "invalid_line: unexpected content in object body: \"@0 {}\""},
        {doc("## x [2:]: a"), "keyed_map: missing field declaration"},
        {doc("## x [01:]: a"), "keyed_map: missing field declaration"},
        {doc("## x [0:]{k,v}"), "keyed_map: zero count [0:] is invalid (an empty object uses Section 7.7)"},
        {doc("## x [y:]{k,v}"), "invalid_count: y"},
        {doc("## x [2]{a,b"), "invalid field declaration"},
        {doc("## x [2]{a,b} extra"), "malformed_header_field: unexpected content after field declaration: extra"},
        {doc("## x [2:]{k,v} group=k"), "malformed_header_field: unexpected content after field declaration: group=k"},
        {doc("## x [2]{a,b} group"), "malformed_header_field: unexpected content after field declaration: group"},
        {doc("## [1]\n@0 [2:]: x"), "keyed_map: missing field declaration"},
        // Item lists.
        {doc("## x [2]\n@0 =1\n@5 =2"), "invalid_item_id: expected @1, got @5"},
        {doc("## x [2]\n@0 =1\n@7 nonsense"), "invalid_item_id: expected @1, got @7"},
        {doc("## x [1]\n@0 =~"), "invalid_missing: ~ outside tabular row cell"},
        {doc("## x [1]\n@0 {}\n  a=1\n  a=2"), "duplicate_key: a"},
        // Table heads: trailing white space after the list, group clauses.
        {doc("## x [2]{a,b}"), "count_mismatch: declared 2, got 0"},
        {doc("## x [2:]{k,v} "), "count_mismatch: declared 2, got 0"},
        {doc("## x [?]{a,b} group=a"), "invalid_group_header: a grouped section requires exactly one @ key column"},
        // The first failing line in reading order decides.
        {doc("a=~\nb=^"), "invalid_missing: ~ outside tabular row cell"},
        {doc("## x [1]\n@0 =1\n!!\na=~"), "invalid_line: unexpected content in object body: \"!!\""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

// The limit counts containers from the root down, and the builders differ by one:
// nested_objects(n) is n + 1 deep because of its root object, nested_arrays(n) is n deep. Hence
// objects pass up to kMaxNesting - 1 and arrays up to kMaxNesting.
TEST(GcfDecode, NestingIsBounded) {
    // The root object plus 511 nested objects is the deepest accepted.
    ASSERT_TRUE(gcf::decode_gcf(nested_objects(gcf::kMaxNesting - 1)).ok());
    EXPECT_EQ(decode_error(nested_objects(gcf::kMaxNesting)), gcf::kNestingMessage);
    EXPECT_EQ(decode_error(nested_objects(3000)), gcf::kNestingMessage);

    auto deepest = gcf::decode_gcf(nested_arrays(gcf::kMaxNesting));
    ASSERT_TRUE(deepest.ok()) << deepest.error();
    const json::Json* inner = &deepest.value();
    // From the root array, kMaxNesting - 1 steps lead to the innermost one. With three levels,
    // [[[7]]], two steps reach [7] and a third would reach the number.
    for (std::size_t k = 1; k < gcf::kMaxNesting; ++k) inner = &(*inner)[0];
    EXPECT_EQ(json::dump(*inner), "[7]");
    EXPECT_EQ(decode_error(nested_arrays(gcf::kMaxNesting + 1)), gcf::kNestingMessage);
    EXPECT_EQ(decode_error(nested_arrays(3000)), gcf::kNestingMessage);
}

// Puts 200000 entries on one level, to catch work that grows with the square of the width, such as
// comparing a new key with each earlier one.
TEST(GcfDecode, WideDocumentsDecodeQuickly) {
    constexpr std::size_t kMembers = 200000;
    std::string object = kHeader;
    // The declared count must equal the number of items appended below, or decoding ends in
    // count_mismatch.
    std::string list = doc("## [" + std::to_string(kMembers) + "]\n");
    for (std::size_t k = 0; k < kMembers; ++k) {
        object += "key" + std::to_string(k) + "=" + std::to_string(k) + "\n";
        list += "@" + std::to_string(k) + " =v" + std::to_string(k) + "\n";
    }
    // The clock starts after the texts are built, so only decoding is measured.
    const auto start = std::chrono::steady_clock::now();
    auto members = gcf::decode_gcf(object);
    auto items = gcf::decode_gcf(list);
    // Repeats the first key at the very end, so the duplicate can be found only after 200000
    // distinct keys have been taken in.
    auto repeated = gcf::decode_gcf(object + "key0=1\n");
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(members.ok()) << members.error();
    ASSERT_EQ(members->size(), kMembers);
    EXPECT_EQ(members->back(), json::Json(kMembers - 1));
    ASSERT_TRUE(items.ok()) << items.error();
    ASSERT_EQ(items->size(), kMembers);
    EXPECT_EQ(items->back(), json::Json("v" + std::to_string(kMembers - 1)));
    // error() is read only when there is one; an unexpected success yields the empty string, which
    // fails the comparison.
    EXPECT_EQ(repeated.ok() ? std::string() : repeated.error(), "duplicate_key: key0");
    // Generous on purpose: quadratic work would take minutes, a loaded machine only seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 20000);
}

}  // namespace gcf_decode_test
