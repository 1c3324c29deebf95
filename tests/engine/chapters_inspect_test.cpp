/*
 * Exercises how ID3 chapter and table-of-contents frames become JSON records, and the rules those
 * records must meet as a graph. The inspection tests build raw frame bodies with small byte
 * helpers, wrap them in a tag, parse it and compare the JSON that comes back. The graph tests skip
 * the tag and hand JSON records straight to the checker, so they can hold shapes a real frame
 * could not. The remaining tests cover turning an element ID into Latin-1 bytes and the base64
 * text used for kept subframes. Messages are compared exactly, so a change of wording in the
 * engine shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chapters/chapter_graph.h"
#include "chapters/chapters.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "text/base64.h"

namespace chapters_inspect_test {

namespace {

using namespace id3test;
using fernlock::chapters::check_chapter_graph;
using fernlock::chapters::check_chapter_id;
using fernlock::chapters::inspect_chapters;
using fernlock::id3::Id3Tag;
using fernlock::json::Json;

// Expected from three places: decoding a frame, checking a graph and converting a single ID. The
// dash is a non-ASCII character, so the comparison covers its encoded bytes too.
const std::string kIdBounds = "Chapter IDs need 1\u2013255 non-NUL bytes";
// Serves both as the reason on a list that holds a protected record and as the graph checker's
// answer for a record it cannot use, such as one without a string ID.
const std::string kOpaque = "Opaque chapter identities prevent graph editing";

// Writes a 10-byte header (ID, size, two flag bytes) and then the content. The size form must suit
// the tag version: below 128 both forms give the same bytes, but 128 is 00 00 01 00 in syncsafe
// form and 00 00 00 80 as a plain integer.
Bytes subframe(std::string_view id, const Bytes& content, int version = 4, int status = 0, int format = 0) {
    const auto n = static_cast<std::uint32_t>(content.size());
    return cat({ascii(id), version == 4 ? syncsafe(n) : be32(n), bytes({status, format}), content});
}

// The encoding byte is written as given and the text is neither converted nor terminated, so a
// test can pair an encoding with bytes that do not fit it. The version affects the size field
// alone.
Bytes title(int encoding, const Bytes& text, int version = 4) {
    return subframe("TIT2", cat({bytes({encoding}), text}), version);
}

// Lays out the ID, its zero terminator, four big-endian 32-bit numbers and the subframes, so 16
// bytes of timing and offsets follow the terminator. Nothing is checked, which lets tests build an
// end before the start. The default offset 0xFFFFFFFF is the value that inspection reports as
// null.
Bytes chap(std::string_view id, std::uint32_t start, std::uint32_t end, std::uint32_t start_offset = 0xFFFFFFFF,
           std::uint32_t end_offset = 0xFFFFFFFF, const Bytes& subframes = {}) {
    return cat({ascii(id), bytes({0}), be32(start), be32(end), be32(start_offset), be32(end_offset), subframes});
}

// The count byte comes from the list size, so it agrees with the children written; bodies with a
// wrong count are assembled by hand in the tests. In the flags, 2 marks a top-level TOC, and 3
// gives one that is both top-level and ordered.
Bytes ctoc(std::string_view id, int flags, const std::vector<std::string>& children, const Bytes& subframes = {}) {
    Bytes out = cat({ascii(id), bytes({0, flags, static_cast<int>(children.size())})});
    for (const auto& child : children) out = cat({out, ascii(child), bytes({0})});
    return cat({out, subframes});
}

// A fatal gtest assertion cannot be used in a function that returns a value, so a failed parse is
// recorded with ADD_FAILURE and an empty tag is returned for the caller to go on with.
Id3Tag parse(const TagBuilder& builder) {
    auto tag = fernlock::id3::parse_id3_tag(builder.build());
    if (!tag) {
        ADD_FAILURE() << tag.error();
        return {};
    }
    return std::move(tag).value();
}

Bytes repeated(const Bytes& part, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One damaged frame and the reason expected for it. The payload is the whole frame body. The two
// flag bytes belong to the outer frame, not to a subframe, and stand last so that rows without
// flags can leave them out.
struct ReasonCase {
    const char* name;
    int version;
    const char* id;
    Bytes payload;
    std::string reason;
    int status = 0;
    int format = 0;
};

// A frame that cannot be decoded must not make the tag or the inspection fail. It stays in the
// list as a read-only record with its reason, and that one record is enough to make the whole list
// unwritable.
TEST(ChapterInspect, UndecodableFramesBecomeProtectedRecords) {
    // Encoding byte, one character and its terminator: 13 bytes with the header. Repeating it 257
    // times passes the subframe limit by one, while 256 copies are accepted in SubframesAndTitles.
    const Bytes small = subframe("TXXX", bytes({0, 'k', 0}));
    // Most rows break one rule by the smallest step. In "15 bytes of timing" the 16 zeros are the
    // ID's terminator plus 15 bytes, one too few; "TXXX12345" is one byte short of a subframe
    // header. "flags before the ID" also lacks a terminator, so its reason shows that flags are
    // judged first. In the high-bit row 128 content bytes do follow, so the size would fit if read
    // as a plain integer; the form of the size is what fails.
    const ReasonCase cases[] = {
        {"flagged CHAP", 4, "CHAP", chap("c", 0, 1), "Flagged chapter frames remain protected", 0x40},
        {"flagged CTOC", 4, "CTOC", ctoc("t", 0, {"c"}), "Flagged chapter frames remain protected", 0, 0x02},
        {"flags before the ID", 4, "CHAP", ascii("c"), "Flagged chapter frames remain protected", 0, 0x01},
        {"no zero byte", 4, "CHAP", ascii("chap"), "Unterminated chapter ID"},
        {"empty element ID", 4, "CHAP", cat({bytes({0}), Bytes(16, 0)}), kIdBounds},
        {"256-byte element ID", 4, "CHAP", chap(std::string(256, 'c'), 0, 1), kIdBounds},
        {"15 bytes of timing", 4, "CHAP", cat({ascii("c"), Bytes(16, 0)}), "Truncated chapter timing/offsets"},
        {"end before start", 4, "CHAP", chap("c", 1000, 999), "Chapter end precedes its start"},
        {"TOC without count", 4, "CTOC", cat({ascii("t"), bytes({0, 1})}), "Invalid TOC flags or child count"},
        {"TOC flags 4", 4, "CTOC", ctoc("t", 4, {"c"}), "Invalid TOC flags or child count"},
        {"TOC count 0", 4, "CTOC", ctoc("t", 0, {}), "Invalid TOC flags or child count"},
        {"TOC body ends after the second of 3 children", 4, "CTOC",
         cat({ascii("t"), bytes({0, 0, 3}), ascii("a"), bytes({0}), ascii("b"), bytes({0})}),
         "Unterminated chapter ID"},
        {"empty child ID", 4, "CTOC", cat({ascii("t"), bytes({0, 0, 2}), ascii("a"), bytes({0, 0})}), kIdBounds},
        {"zero byte before a subframe", 4, "CHAP", chap("c", 0, 1, 0, 0, cat({bytes({0}), title(3, ascii("x"))})),
         "Invalid chapter subframe ID"},
        {"lower-case subframe ID", 4, "CHAP", chap("c", 0, 1, 0, 0, subframe("tit2", bytes({3}))),
         "Invalid chapter subframe ID"},
        {"9 bytes of subframe", 4, "CHAP", chap("c", 0, 1, 0, 0, ascii("TXXX12345")),
         "Truncated/over-limit chapter subframes"},
        {"257 subframes", 4, "CHAP", chap("c", 0, 1, 0, 0, repeated(small, 257)),
         "Truncated/over-limit chapter subframes"},
        {"syncsafe size with high bit", 4, "CHAP",
         chap("c", 0, 1, 0, 0, cat({ascii("TXXX"), bytes({0, 0, 0, 0x80, 0, 0}), Bytes(128, 1)})),
         "Invalid ID3 syncsafe size"},
        {"subframe size 0", 4, "CHAP", chap("c", 0, 1, 0, 0, cat({ascii("TXXX"), Bytes(6, 0), ascii("x")})),
         "Invalid chapter subframe extent"},
        {"subframe beyond the body", 3, "CHAP",
         chap("c", 0, 1, 0, 0, cat({ascii("TXXX"), be32(3), bytes({0, 0}), ascii("ab")})),
         "Invalid chapter subframe extent"},
        {"nested CHAP", 4, "CTOC", ctoc("t", 0, {"t"}, subframe("CHAP", chap("c", 0, 1))),
         "Nested chapter frames require explicit structural review"},
        {"nested CTOC", 4, "CHAP", chap("c", 0, 1, 0, 0, subframe("CTOC", ctoc("t", 0, {"c"}))),
         "Nested chapter frames require explicit structural review"},
        {"two titles", 4, "CHAP", chap("c", 0, 1, 0, 0, cat({title(3, ascii("a")), title(3, ascii("b"))})),
         "Multiple/flagged chapter titles require explicit resolution"},
        {"flagged title", 4, "CHAP", chap("c", 0, 1, 0, 0, subframe("TIT2", bytes({3, 'a'}), 4, 0, 0x01)),
         "Multiple/flagged chapter titles require explicit resolution"},
        {"UTF-8 title in v2.3", 3, "CHAP", chap("c", 0, 1, 0, 0, title(3, ascii("a"), 3)),
         "Invalid chapter title encoding"},
        {"title encoding 4", 4, "CHAP", chap("c", 0, 1, 0, 0, title(4, ascii("a"))), "Invalid chapter title encoding"},
        {"title not UTF-8", 4, "CHAP", chap("c", 0, 1, 0, 0, title(3, bytes({0xFF}))), "Invalid UTF-8 ID3 text"},
        {"UTF-16 title without mark", 4, "CHAP", chap("c", 0, 1, 0, 0, title(1, utf16le(u"a", false))),
         "UTF-16 ID3 text requires a BOM"},
        {"title with inner NUL", 4, "CHAP", chap("c", 0, 1, 0, 0, title(0, bytes({'a', 0, 'b'}))),
         "Chapter title exceeds text bounds"},
        {"title of 65537 bytes", 4, "CHAP", chap("c", 0, 1, 0, 0, title(3, Bytes(65537, 'a'))),
         "Chapter title exceeds text bounds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text frame in front puts the chapter frame at index 1, which shows that sourceIndex
        // counts all frames of the tag and not just the chapter ones.
        const Json inspection = inspect_chapters(parse(TagBuilder(c.version)
                                                           .frame("TIT2", text_payload(0, ascii("x")))
                                                           .frame(c.id, c.payload, c.status, c.format)));
        // A protected record has these four members and nothing decoded from the body. The kind is
        // still known because it comes from the frame ID. Comparing dumped text also catches an
        // added member or a changed order.
        const Json expected = {{"sourceIndex", 1u},
                               {"kind", std::string(c.id) == "CHAP" ? "chapter" : "toc"},
                               {"readOnly", true},
                               {"reason", c.reason}};
        // Fatal, because the next line reads the first record and needs it to exist.
        ASSERT_EQ(inspection["records"].size(), 1u);
        EXPECT_EQ(fernlock::json::dump(inspection["records"][0]), fernlock::json::dump(expected));
        EXPECT_EQ(inspection["writable"], false);
        EXPECT_EQ(inspection["reason"], kOpaque);
    }
}

TEST(ChapterInspect, DecodedRecordsKeepMemberOrder) {
    // Takes 14 bytes with its header. With the six padding bytes placed after it below, that makes
    // the 20 bytes behind the 28-character extraFrames text.
    const Bytes extra = subframe("TXXX", bytes({3, 'k', 0, 'v'}));
    // Two text frames come first, so the records start at sourceIndex 2. The byte 0xE9 is an ID in
    // Latin-1 and must come out as the UTF-8 pair C3 A9, both as a child and as an element ID.
    // Offset 0xFFFFFFFF becomes null while 0xFFFFFFFE stays a number. The last chapter starts and
    // ends at 5, since an equal end is allowed.
    const Id3Tag tag = parse(TagBuilder(4)
                                 .frame("TIT2", text_payload(3, ascii("t")))
                                 .frame("TPE1", text_payload(3, ascii("a")))
                                 .frame("CTOC", ctoc("toc", 3, {"ch1", "\xE9"}))
                                 .frame("CHAP", chap("ch1", 1000, 2000, 0xFFFFFFFF, 0xFFFFFFFE,
                                                     cat({title(3, ascii("Intro")), extra, Bytes(6, 0)})))
                                 .frame("CHAP", cat({bytes({0xE9, 0}), be32(5), be32(5), be32(0), be32(0)})));
    const Json inspection = inspect_chapters(tag);
    // The title subframe is lifted out into its own member, and what remains, padding included, is
    // kept in order as base64. Absent titles and extras appear as empty strings, so the set of
    // members depends on the kind alone.
    EXPECT_EQ(fernlock::json::dump(inspection),
              "{\"records\":["
              "{\"sourceIndex\":2,\"readOnly\":false,\"elementId\":\"toc\",\"kind\":\"toc\",\"topLevel\":true,"
              "\"ordered\":true,\"children\":[\"ch1\",\"\xC3\xA9\"],\"title\":\"\",\"titlePresent\":false,"
              "\"extraFrames\":\"\"},"
              "{\"sourceIndex\":3,\"readOnly\":false,\"elementId\":\"ch1\",\"kind\":\"chapter\",\"startTime\":1000,"
              "\"endTime\":2000,\"startOffset\":null,\"endOffset\":4294967294,\"title\":\"Intro\","
              "\"titlePresent\":true,\"extraFrames\":\"VFhYWAAAAAQAAANrAHYAAAAAAAA=\"},"
              "{\"sourceIndex\":4,\"readOnly\":false,\"elementId\":\"\xC3\xA9\",\"kind\":\"chapter\",\"startTime\":5,"
              "\"endTime\":5,\"startOffset\":0,\"endOffset\":0,\"title\":\"\",\"titlePresent\":false,"
              "\"extraFrames\":\"\"}"
              "],\"writable\":true,\"limited\":false,\"recordCount\":3,\"reason\":\"\"}");
}

// The accepting side of the limits tested above: 256 subframes and a title of 65536 bytes pass,
// where one more is refused.
TEST(ChapterInspect, SubframesAndTitles) {
    struct Case {
        const char* name;
        int version;
        Bytes subframes;
        std::string title;
        bool present;
        Bytes extra;
    };
    const Bytes small = subframe("TXXX", bytes({0, 'k', 0}));
    // The size bytes 00 00 00 80 mean 128 in v2.3. The same four bytes in a v2.4 tag are refused
    // as an invalid syncsafe size.
    const Bytes v3_wide = cat({ascii("PRIV"), bytes({0, 0, 0, 0x80, 0, 0}), Bytes(128, 7)});
    // A title holding just its encoding byte is empty but present, which is why titlePresent
    // exists beside the text. Padding counts as extra bytes and is kept. Flags on a subframe other
    // than the title do no harm: it is carried along unread, header included.
    const Case cases[] = {
        {"nothing after the timing", 4, {}, "", false, {}},
        {"padding alone", 4, Bytes(6, 0), "", false, Bytes(6, 0)},
        {"encoding byte only", 4, title(3, {}), "", true, {}},
        {"trailing NUL dropped", 4, title(3, bytes({'a', 0})), "a", true, {}},
        {"UTF-16 title in v2.3", 3, title(1, utf16le(u"\u00E9"), 3), "\xC3\xA9", true, {}},
        {"Latin-1 title", 4, title(0, bytes({0xE9})), "\xC3\xA9", true, {}},
        {"title of 65536 bytes", 4, title(3, Bytes(65536, 'a')), std::string(65536, 'a'), true, {}},
        {"256 subframes", 4, repeated(small, 256), "", false, repeated(small, 256)},
        {"plain 32-bit size in v2.3", 3, v3_wide, "", false, v3_wide},
        {"flagged other subframe kept", 4, subframe("TXXX", bytes({0, 0}), 4, 0x40, 0x01), "", false,
         subframe("TXXX", bytes({0, 0}), 4, 0x40, 0x01)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is copied out of the temporary inspection result, so it stays valid after
        // this statement.
        const Json record = inspect_chapters(
            parse(TagBuilder(c.version).frame("CHAP", chap("c", 0, 0, 0, 0, c.subframes))))["records"][0];
        // The reason is looked up when the assertion fails and not otherwise; a decoded record has
        // no such member.
        ASSERT_EQ(record["readOnly"], false) << record["reason"];
        EXPECT_EQ(record["title"], c.title);
        EXPECT_EQ(record["titlePresent"], c.present);
        EXPECT_EQ(record["extraFrames"], fernlock::text::base64_encode(c.extra));
    }
}

// The list stops at 512 records, but recordCount goes on counting. A cut list is not writable and
// its reason stays empty, so a caller has to look at "limited" to learn why.
TEST(ChapterInspect, RecordCountBeyondFiveHundredTwelve) {
    const struct {
        int frames;
        std::size_t records;
        bool limited;
    } cases[] = {{0, 0, false}, {512, 512, false}, {513, 512, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        TagBuilder builder(4);
        builder.frame("TIT2", text_payload(3, ascii("t")));
        // Numbered IDs keep the graph check from failing on duplicates, which would hide the
        // effect of the limit.
        for (int i = 0; i < c.frames; ++i) builder.frame("CHAP", chap("c" + std::to_string(i), 0, 1));
        const Json inspection = inspect_chapters(parse(builder));
        EXPECT_EQ(inspection["records"].size(), c.records);
        EXPECT_EQ(inspection["writable"], !c.limited);
        EXPECT_EQ(inspection["limited"], c.limited);
        EXPECT_EQ(inspection["recordCount"], static_cast<std::uint64_t>(c.frames));
        EXPECT_EQ(inspection["reason"], "");
        // An empty list has no last record. Otherwise the last one listed has source index 512 in
        // both remaining rows, because the text frame holds index 0 and the chapters start at 1.
        if (c.records != 0) {
            EXPECT_EQ(inspection["records"].back()["sourceIndex"], 512u);
        }
    }
}

// Here the frames decode well and the fault lies between them: flag value 2 makes both TOCs
// top-level. The list turns unwritable with the graph's message, yet the single records stay
// unprotected, unlike in the case of an undecodable frame.
TEST(ChapterInspect, GraphFailureMakesListReadOnly) {
    const Json inspection = inspect_chapters(parse(TagBuilder(3)
                                                       .frame("CTOC", ctoc("a", 2, {"c"}))
                                                       .frame("CTOC", ctoc("b", 2, {"c"}))
                                                       .frame("CHAP", chap("c", 0, 1))));
    EXPECT_EQ(inspection["writable"], false);
    EXPECT_EQ(inspection["limited"], false);
    EXPECT_EQ(inspection["reason"], "Only one top-level TOC is allowed");
    for (const Json& record : inspection["records"]) EXPECT_EQ(record["readOnly"], false);
}

// Graph records carry only what the graph check reads.
Json leaf(const std::string& id) { return {{"elementId", id}, {"kind", "chapter"}}; }
// The children are taken as they are, so a test can pass a string or a list of numbers where IDs
// in an array are expected.
Json toc(const std::string& id, bool top, Json children) {
    return {{"elementId", id}, {"kind", "toc"}, {"topLevel", top}, {"children", std::move(children)}};
}

TEST(ChapterGraph, Rules) {
    // All 256 entries are the same ID, so the row using them also shows that the child count is
    // judged before repeated children.
    Json many = Json::array();
    for (int i = 0; i < 256; ++i) many.push_back("c");
    Json distinct = Json::array();
    Json leaves = Json::array();
    // 255 different IDs with a chapter for each, the largest child list that is accepted.
    for (int i = 0; i < 255; ++i) {
        distinct.push_back("c" + std::to_string(i));
        leaves.push_back(leaf("c" + std::to_string(i)));
    }
    // The TOC stands after its children here and before them in other accepted rows, so record
    // order does not matter to the check.
    Json with_255 = leaves;
    with_255.push_back(toc("t", true, distinct));

    // A braced list holding a single Json is that Json itself under some
    // compilers, so one-record lists are spelled out with Json::array.
    const struct {
        const char* name;
        Json records;
        std::string message;  // empty: accepted
    } cases[] = {
        {"empty list", Json::array(), ""},
        {"chapters only", {leaf("a"), leaf("b")}, ""},
        {"protected record", {leaf("a"), {{"sourceIndex", 1}, {"kind", "toc"}, {"readOnly", true}}}, kOpaque},
        {"record that is not an object", {leaf("a"), "b"}, kOpaque},
        {"numeric ID", Json::array({{{"elementId", 7}}}), kOpaque},
        {"ID above Latin-1", Json::array({leaf("\xE2\x82\xAC")}), "Chapter IDs must use Latin-1 bytes"},
        {"empty ID", Json::array({leaf("")}), kIdBounds},
        {"IDs differing in case", {leaf("a"), leaf("A")}, ""},
        {"duplicate ID", {leaf("a"), toc("a", false, {"b"}), leaf("b")}, "Chapter and TOC IDs must be unique"},
        {"duplicate ID reported before a missing child",
         {toc("t", false, {"nope"}), leaf("a"), leaf("a")},
         "Chapter and TOC IDs must be unique"},
        {"two top-level TOCs",
         {toc("t", true, {"c"}), toc("u", true, {"c"}), leaf("c")},
         "Only one top-level TOC is allowed"},
        {"no top-level TOC", {toc("t", false, {"c"}), toc("u", false, {"c"}), leaf("c")}, ""},
        {"chapter with TOC members is a leaf",
         {{{"elementId", "c"}, {"kind", "chapter"}, {"topLevel", true}, {"children", {"c", "c"}}},
          toc("t", true, {"c"})},
         ""},
        {"topLevel must be exactly true",
         {{{"elementId", "t"}, {"kind", "toc"}, {"topLevel", 1}, {"children", {"c"}}},
          toc("u", true, {"c"}),
          leaf("c")},
         ""},
        {"children missing", Json::array({{{"elementId", "t"}, {"kind", "toc"}}}), "TOC children must be an array"},
        {"children not an array", {toc("t", false, "c"), leaf("c")}, "TOC children must be an array"},
        {"no children", Json::array({toc("t", false, Json::array())}), "Each TOC needs 1\u2013255 children"},
        {"256 children", {toc("t", false, many), leaf("c")}, "Each TOC needs 1\u2013255 children"},
        {"255 children", with_255, ""},
        {"child not a string", {toc("t", false, {1}), leaf("c")}, "TOC children must be IDs"},
        {"child listed twice",
         {toc("t", false, {"c", "c"}), leaf("c")},
         "Repeated child or top-level TOC used as a child"},
        {"child shared by two TOCs", {toc("t", true, {"u", "c"}), toc("u", false, {"c"}), leaf("c")}, ""},
        {"top-level TOC as a child",
         {toc("t", true, {"u"}), toc("u", false, {"t"})},
         "Repeated child or top-level TOC used as a child"},
        {"top-level TOC lists itself", Json::array({toc("t", true, {"t"})}),
         "Repeated child or top-level TOC used as a child"},
        {"missing child", {toc("t", false, {"c", "d"}), leaf("c")}, "TOC references a missing chapter/TOC"},
        {"TOC lists itself", Json::array({toc("t", false, {"t"})}), "TOC graph contains a cycle"},
        {"two TOCs list each other", {toc("a", false, {"b"}), toc("b", false, {"a"})}, "TOC graph contains a cycle"},
        {"cycle below the top level",
         {toc("top", true, {"a"}), toc("a", false, {"b", "c"}), toc("b", false, {"c"}), toc("c", false, {"a"})},
         "TOC graph contains a cycle"},
        {"diamond", {toc("top", true, {"a", "b"}), toc("a", false, {"c"}), toc("b", false, {"c"}), leaf("c")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // get_ptr yields null for a JSON value that is not an array, and the result is
        // dereferenced at once, so the records in a row must form an array.
        const auto status = check_chapter_graph(*c.records.get_ptr<const fernlock::json::Array*>());
        EXPECT_EQ(status.ok() ? std::string() : status.error(), c.message);
    }
}

// With 10,000 TOCs in a line, a checker that called itself for each child would go 10,000 calls
// deep. Both the accepted chain and the loop have to be walked in full.
TEST(ChapterGraph, LongChainsNeedNoCallStack) {
    constexpr int kDepth = 10000;
    Json chain = Json::array();
    for (int i = 0; i < kDepth; ++i)
        chain.push_back(toc("t" + std::to_string(i), i == 0, {"t" + std::to_string(i + 1)}));
    // The last TOC lists t10000, so this chapter must exist or the chain would fail for a missing
    // child.
    chain.push_back(leaf("t" + std::to_string(kDepth)));
    EXPECT_TRUE(check_chapter_graph(*chain.get_ptr<const fernlock::json::Array*>()).ok());

    // Close the chain into a loop below the top-level TOC.
    chain.back() = toc("t" + std::to_string(kDepth), false, {"t1"});
    // The loop returns to t1 and not to t0, because naming the top-level TOC as a child is refused
    // with a different message.
    const auto looped = check_chapter_graph(*chain.get_ptr<const fernlock::json::Array*>());
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error(), "TOC graph contains a cycle");
}

// An ID arrives as UTF-8 and leaves as one Latin-1 byte per character. Characters above U+00FF are
// refused, and the 255 limit counts converted bytes.
TEST(ChapterGraph, ElementIdToLatin1) {
    std::string longest;
    std::vector<std::uint8_t> longest_bytes;
    // Alternates a two-byte character with a one-byte one: 128 and 127 of them make 383 bytes of
    // UTF-8 but 255 bytes of Latin-1. Counting the input bytes would wrongly refuse it.
    for (int i = 0; i < 255; ++i) {
        longest += (i % 2 == 0) ? "\xC3\xBF" : "a";
        longest_bytes.push_back(i % 2 == 0 ? 0xFF : 'a');
    }
    // U+0100 is the first character past the Latin-1 range. The string with an inner zero passes
    // its length, since a plain literal would end at the zero. The row of 300 letters breaks both
    // rules and shows which message comes first.
    const struct {
        const char* name;
        std::string id;
        std::vector<std::uint8_t> bytes;
        std::string message;  // empty: accepted
    } cases[] = {
        {"U+00E9", "\xC3\xA9", {0xE9}, ""},
        {"U+0080", "\xC2\x80", {0x80}, ""},
        {"255 characters", longest, longest_bytes, ""},
        {"256 characters", longest + "a", {}, kIdBounds},
        {"empty", "", {}, kIdBounds},
        {"inner U+0000", std::string("a\0b", 3), {}, kIdBounds},
        {"U+20AC", "ab\xE2\x82\xAC", {}, "Chapter IDs must use Latin-1 bytes"},
        {"Latin-1 message wins over length",
         std::string(300, 'a') + "\xE2\x82\xAC",
         {},
         "Chapter IDs must use Latin-1 bytes"},
        {"U+0100", "\xC4\x80", {}, "Chapter IDs must use Latin-1 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = check_chapter_id(c.id);
        if (!c.message.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.message);
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), c.bytes);
    }
}

// Input lengths from 0 to 6 go through all three remainders of a division by three, and so through
// two, one and no padding characters.
TEST(ChapterBase64, Rfc4648Vectors) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) EXPECT_EQ(fernlock::text::base64_encode(ascii(c.in)), c.out) << c.in;
    // These 24 bits split into the values 62, 63, 62, 63, which pins the last two characters of
    // the alphabet to + and /, not the URL-safe pair.
    EXPECT_EQ(fernlock::text::base64_encode(bytes({0xFB, 0xFF, 0xBF})), "+/+/");
}

}  // namespace

}  // namespace chapters_inspect_test
