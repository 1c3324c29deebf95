/*
 * Checks conversion of an ID3 tag between v2.3 and v2.4, first through the converter itself and
 * then through the C entry point that wraps it. The converter tests build a tag, parse it, convert
 * it with options given as JSON text, and look at both the review JSON and the resulting bytes,
 * which they often parse again. A frame that cannot be converted without loss or doubt becomes an
 * issue, and the bytes are withheld until a resolution keyed by the frame's index settles it. The
 * entry tests add what happens around that: limits on the input spans, metadata edits applied
 * before conversion, and a reply delivered through a callback.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compat/converter.h"
#include "fernlock.h"
#include "gcf/gcf.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "rich/edits.h"
#include "rich/inspection.h"
#include "reply_capture.h"

namespace compat_converter_test {

namespace {

using namespace id3test;
namespace json = fernlock::json;
using fernlock::compat::CompatibilityConversion;
using fernlock::id3::Id3Frame;
using fernlock::id3::Id3Tag;
using json::Json;

Id3Tag parse(const Bytes& data) {
    auto tag = fernlock::id3::parse_id3_tag(data);
    EXPECT_TRUE(tag.ok()) << tag.error();
    return tag.ok() ? std::move(tag).value() : Id3Tag{};
}

// The options stay JSON text up to this point, so tests can tell apart forms such as 4 and 4.0, or
// a null member and a missing one.
fernlock::Result<CompatibilityConversion> convert(const Id3Tag& tag, std::string_view options) {
    auto parsed = json::parse(options);
    EXPECT_TRUE(parsed.ok()) << options;
    return fernlock::compat::convert_id3_tag(tag, *parsed);
}

// Success here means that the options were accepted and a review was made. The review may still
// say ready=false, with no tag bytes, so tests that need the bytes check that as well.
CompatibilityConversion convert_ok(const Id3Tag& tag, std::string_view options) {
    auto result = convert(tag, options);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? std::move(result).value() : CompatibilityConversion{};
}

// An unexpected success turns into a text that matches no expected message, so it fails in the
// same comparison as a wrong error.
std::string convert_error(const Id3Tag& tag, std::string_view options) {
    auto result = convert(tag, options);
    return result.ok() ? "(converted)" : result.error();
}

// The leading 0 declares Latin-1 and the text is copied as it is, embedded zero bytes included
// when the caller gives a length.
Bytes latin(std::string_view text) { return cat({bytes({0}), ascii(text)}); }
// Encoding 3 is UTF-8, which belongs to v2.4; v2.3 sources in these tests use latin() or UTF-16.
Bytes utf8(std::string_view text) { return cat({bytes({3}), ascii(text)}); }

// The identifiers of a tag's frames, in order.
std::vector<std::string> frame_ids(const Bytes& tag) {
    std::vector<std::string> ids;
    for (const auto& frame : parse(tag).frames) ids.push_back(frame.id);
    return ids;
}

// Returns a reference into the tag. Where the tag is a temporary, as in frame_at(parse(...),
// 0).payload, the reference is good until the end of that full expression and must not be stored.
// A missing index throws.
const Id3Frame& frame_at(const Id3Tag& tag, std::size_t i) { return tag.frames.at(i); }

const std::string kDuplicate = "Conversion would produce a duplicate text frame";
const std::string kNoRepresentation = "Frame has no supported representation in the target version";

// Four different frames, so nothing collides and the valid resolution keys are "0" to "3". The key
// "4" is then the first one out of range.
Bytes four_frame_tag() {
    return TagBuilder(4)
        .frame("TIT2", utf8("a"))
        .frame("TALB", utf8("b"))
        .frame("TPE1", utf8("c"))
        .frame("TPE2", utf8("d"))
        .build();
}

}  // namespace

// Rows with two faults show the order: unknown keys, version, type of the encoding, page, encoding
// word, resolutions. For example, "bad" with a null page reports the page, while "bad" with null
// resolutions reports the encoding.
TEST(CompatConverter, OptionsAreCheckedInOrder) {
    const Id3Tag tag = parse(four_frame_tag());
    struct Case {
        const char* options;
        const char* error;
    };
    // A resolution key must be the plain decimal index of an existing frame: "03", "+1", "1 " and
    // the empty key are refused, and twenty digits must not wrap round to a valid index. The words
    // are case-sensitive, and "auto" cannot be asked for, though rows report it for frames without
    // a resolution.
    const Case cases[] = {
        {R"({"version":4,"Page":1})", "Unknown compatibility option"},
        {R"({"Page":1})", "Unknown compatibility option"},
        {R"({})", "Choose ID3v2.3 or ID3v2.4"},
        {R"({"version":"4"})", "Choose ID3v2.3 or ID3v2.4"},
        {R"({"version":4.0})", "Choose ID3v2.3 or ID3v2.4"},
        {R"({"version":-4})", "Choose ID3v2.3 or ID3v2.4"},
        {R"({"version":2})", "Choose ID3v2.3 or ID3v2.4"},
        {R"({"version":null,"encoding":5})", "Choose ID3v2.3 or ID3v2.4"},
        {R"({"version":4,"encoding":null})", "Encoding must be a string"},
        {R"({"version":4,"encoding":"bad","page":null})", "Page must be an integer from 0 to 128"},
        {R"({"version":4,"page":129})", "Page must be an integer from 0 to 128"},
        {R"({"version":4,"page":-1})", "Page must be an integer from 0 to 128"},
        {R"({"version":4,"page":1.5})", "Page must be an integer from 0 to 128"},
        {R"({"version":4,"page":"1"})", "Page must be an integer from 0 to 128"},
        {R"({"version":3,"encoding":"utf8"})", "Choose UTF-16 or Latin-1 for v2.3; UTF-8 is available in v2.4"},
        {R"({"version":4,"encoding":"UTF16"})", "Choose UTF-16 or Latin-1 for v2.3; UTF-8 is available in v2.4"},
        {R"({"version":4,"encoding":"bad","resolutions":null})",
         "Choose UTF-16 or Latin-1 for v2.3; UTF-8 is available in v2.4"},
        {R"({"version":4,"resolutions":null})", "Resolutions must be an object"},
        {R"({"version":4,"resolutions":[]})", "Resolutions must be an object"},
        {R"({"version":4,"resolutions":{"3":"auto"}})", "Invalid frame resolution"},
        {R"({"version":4,"resolutions":{"03":"drop"}})", "Invalid frame resolution"},
        {R"({"version":4,"resolutions":{"3":"Drop"}})", "Invalid frame resolution"},
        {R"({"version":4,"resolutions":{"3":1}})", "Invalid frame resolution"},
        {R"({"version":4,"resolutions":{"+1":"drop"}})", "Invalid frame resolution"},
        {R"({"version":4,"resolutions":{"1 ":"drop"}})", "Invalid frame resolution"},
        {R"({"version":4,"resolutions":{"4":"drop"}})", "Invalid frame resolution"},
        {R"({"version":4,"resolutions":{"99999999999999999999":"drop"}})", "Invalid frame resolution"},
        {R"({"version":4,"resolutions":{"":"drop"}})", "Invalid frame resolution"},
    };
    for (const Case& c : cases) EXPECT_EQ(convert_error(tag, c.options), c.error) << c.options;

    // Accepted forms and the encoding word each defaults to.
    EXPECT_EQ(convert_ok(tag, R"({"version":4})").review["encoding"], "utf8");
    EXPECT_EQ(convert_ok(tag, R"({"version":3})").review["encoding"], "utf16");
    EXPECT_EQ(convert_ok(tag, R"({"version":3,"encoding":"latin1"})").review["encoding"], "latin1");
    // The first and last valid keys are used together. The archived frame is not counted as
    // discarded, so the count is 1.
    EXPECT_EQ(convert_ok(tag, R"({"version":4,"encoding":"utf16","page":0,"resolutions":{"0":"drop","3":"archive"}})")
                  .review["discarded"],
              1);
    // 128 is the highest page allowed. A page past the last frame is no error: its lists are
    // empty, while changeCount still covers the whole tag.
    const auto last_page = convert_ok(tag, R"({"version":4,"page":128})");
    EXPECT_EQ(last_page.review["page"], 128);
    EXPECT_EQ(last_page.review["changes"], Json::array());
    EXPECT_EQ(last_page.review["issues"], Json::array());
    EXPECT_EQ(last_page.review["changeCount"], 4);
}

// A default-constructed tag counts as v2.4 and has no frames. It is ready at once, as there is
// nothing to decide.
TEST(CompatConverter, EmptyTagGivesTheHeaderAlone) {
    const auto result = convert_ok(Id3Tag{}, R"({"version":4})");
    // The three letters, version 4.0, no flags and a size of zero: neither frames nor padding
    // follow.
    EXPECT_EQ(result.tag, bytes({0x49, 0x44, 0x33, 0x04, 0, 0, 0, 0, 0, 0}));
    const Json expected = Json::parse(R"({"ok":true,"ready":true,"sourceVersion":4,"targetVersion":4,)"
                                      R"("encoding":"utf8","encodingScope":"Converted text only; opaque and restored )"
                                      R"(frames retain their original bytes","frameCount":0,"unresolved":0,)"
                                      R"("limitedConversions":0,"archives":0,"discarded":0,"restored":0,)"
                                      R"("issueCount":0,"page":0,"pageSize":512,"issues":[],"changeCount":0,)"
                                      R"("changes":[],"target":null})");
    // Works on a copy, because the target is compared on its own and then blanked out.
    Json review = result.review;
    ASSERT_TRUE(review.contains("target"));
    EXPECT_EQ(json::dump(review["target"]), json::dump(fernlock::rich::inspect_rich_metadata(parse(result.tag))));
    // Assigning null keeps the member in its place, so the dump below can still check the order of
    // all members.
    review["target"] = nullptr;
    // Member order is part of the reply.
    EXPECT_EQ(json::dump(review), json::dump(expected));
}

TEST(CompatConverter, ReadyConversionCarriesRowsAndTarget) {
    // The picture body adds up to 1 + 9 + 3 + 287 = 300 bytes, the number that its review row must
    // show.
    const Bytes source = TagBuilder(3)
                             .frame("TIT2", latin("Song"))
                             .frame("TXXX", cat({bytes({0}), ascii("desc"), bytes({0}), ascii("v")}))
                             .frame("COMM", comm_payload(0, "eng", ascii("d"), ascii("t")))
                             .frame("APIC", cat({bytes({0}), ascii("image/png"), bytes({0, 3, 0}), Bytes(287, 7)}))
                             .build();
    const auto result = convert_ok(parse(source), R"({"version":4,"resolutions":{"0":"first"}})");
    EXPECT_EQ(result.review["ready"], true);
    EXPECT_EQ(result.review["sourceVersion"], 3);
    EXPECT_EQ(frame_ids(result.tag), (std::vector<std::string>{"TIT2", "TXXX", "COMM", "APIC"}));
    // The text was Latin-1 in the source. For v2.4 it is written again as UTF-8, so the encoding
    // byte changes from 0 to 3 while the letters stay the same.
    EXPECT_EQ(frame_at(parse(result.tag), 0).payload, utf8("Song"));
    const Json& changes = result.review["changes"];
    ASSERT_EQ(changes.size(), 4u);
    // "first" carries its note even where it changed nothing.
    EXPECT_EQ(json::dump(changes[0]),
              R"({"index":0,"frame":"TIT2","output":["TIT2"],"action":"first","note":"Only the first value is )"
              R"(retained; later values are discarded","text":"Song","reviewLimited":false,"bytes":5})");
    // Description and value are shown with a line break between them. The comment frame below
    // reads the same way and leaves its language code out of the text.
    EXPECT_EQ(changes[1]["text"], "desc\nv");
    EXPECT_EQ(changes[1]["note"], "");
    EXPECT_EQ(changes[2]["text"], "d\nt");
    // Binary content is not shown; the row gives its length instead and says that the frame is
    // carried over raw.
    EXPECT_EQ(changes[3]["text"], "300 encoded bytes; original raw frame");
    EXPECT_EQ(changes[3]["bytes"], 300);
    // The target must describe the converted bytes, not the source, so the expectation is made by
    // parsing the result again.
    EXPECT_EQ(json::dump(result.review["target"]), json::dump(fernlock::rich::inspect_rich_metadata(parse(result.tag))));
}

// The v2.3 year, day-month and time frames become a single v2.4 recording time. TDAT holds the day
// first, so "0503" with the year 2004 gives 2004-03-05.
TEST(CompatConverter, DateAndTimeMergeIntoRecordingTime) {
    struct Case {
        const char* name;
        const char* date;
        const char* time;  // nullptr: no TIME frame
        const char* resolutions;
        bool merged;
        const char* stamp;
    };
    // The merge happens as a whole or not at all. "3102" would be 31 February and "2460" is no
    // time of day, and either stops it. A resolution on TIME (index 3) or TYER (index 1) stops it
    // too, because that frame is then handled by itself.
    const Case cases[] = {
        {"date and time", "0503", "1422", "{}", true, "2004-03-05T14:22"},
        {"date alone", "0503", nullptr, "{}", true, "2004-03-05"},
        {"no such day", "3102", "1422", "{}", false, nullptr},
        {"no such time", "0503", "2460", "{}", false, nullptr},
        {"a word on TIME", "0503", "1422", R"({"3":"drop"})", false, nullptr},
        {"a word on TYER", "0503", "1422", R"({"1":"first"})", false, nullptr},
    };
    for (const Case& c : cases) {
        TagBuilder builder(3);
        // The title in front shifts the year to index 1 and the date to index 2, the positions
        // that the resolutions and the expected rows refer to.
        builder.frame("TIT2", latin("x")).frame("TYER", latin("2004")).frame("TDAT", latin(c.date));
        if (c.time) builder.frame("TIME", latin(c.time));
        const Id3Tag tag = parse(builder.build());
        const auto result = convert_ok(tag, std::string(R"({"version":4,"resolutions":)") + c.resolutions + "}");
        const Json& changes = result.review["changes"];
        if (c.merged) {
            // Fatal, because a conversion that is not ready has no bytes to parse.
            ASSERT_EQ(result.review["ready"], true) << c.name;
            const Id3Tag converted = parse(result.tag);
            ASSERT_EQ(converted.frames.size(), 2u) << c.name;
            EXPECT_EQ(converted.frames[1].id, "TDRC");
            EXPECT_EQ(converted.frames[1].payload, utf8(c.stamp)) << c.name;
            // The merged frame is credited to the year's row. The date's row has the action
            // "merge" and no output member, so adding up outputs does not count the new frame
            // twice.
            EXPECT_EQ(json::dump(changes[1]["output"]), R"(["TDRC"])");
            EXPECT_EQ(changes[1]["action"], "auto");
            EXPECT_EQ(changes[1]["note"], "");
            EXPECT_EQ(json::dump(changes[2]), R"({"index":2,"frame":"TDAT","action":"merge",)"
                                              R"("note":"Date/time combined into TDRC; content retained"})");
            // There is still one row per source frame, merged or not: four with TIME and three
            // without.
            EXPECT_EQ(changes.size(), c.time ? 4u : 3u);
        } else {
            // Each frame goes its own way: TYER becomes TDRC, TDAT has no v2.4 form.
            EXPECT_EQ(result.review["ready"], false) << c.name;
            EXPECT_EQ(changes[2]["action"], "auto") << c.name;
            ASSERT_GE(result.review["issues"].size(), 1u);
            EXPECT_EQ(result.review["issues"][0]["frame"], "TDAT");
            EXPECT_EQ(result.review["issues"][0]["reason"], kNoRepresentation);
        }
    }

    // Within v2.3 nothing merges.
    const Id3Tag legacy =
        parse(TagBuilder(3).frame("TYER", latin("2004")).frame("TDAT", latin("0503")).build());
    EXPECT_EQ(frame_ids(convert_ok(legacy, R"({"version":3,"encoding":"latin1"})").tag),
              (std::vector<std::string>{"TYER", "TDAT"}));
}

// The merge takes its parts from unflagged frames and needs exactly one of each kind. With two
// years there is no telling which the date belongs to.
TEST(CompatConverter, MergeNeedsExactlyOneUnflaggedFrameOfEachKind) {
    // Builds a parsed v2.3 frame directly. The raw bytes must agree with the ID, flags and payload
    // set beside them, since archiving stores the raw form and conversion reads the decoded one.
    const auto frame = [](const char* id, const Bytes& payload, int format = 0) {
        Id3Frame f;
        f.id = id;
        f.payload = payload;
        f.flags = {0, static_cast<std::uint8_t>(format)};
        f.raw = cat({ascii(id), be32(static_cast<std::uint32_t>(payload.size())), bytes({0, format}), payload});
        return f;
    };
    Id3Tag two_years;
    two_years.version = 3;
    two_years.frames = {frame("TYER", latin("2004")), frame("TYER", latin("2005")), frame("TDAT", latin("0503"))};
    // Both years turn into TDRC. The first takes the place and the second, at index 1, is reported
    // as the duplicate, while the date is left to convert by itself.
    auto result = convert_ok(two_years, R"({"version":4})");
    EXPECT_EQ(result.review["changes"][2]["action"], "auto");
    EXPECT_EQ(result.review["issues"][0]["index"], 1);  // the second TDRC collides
    EXPECT_EQ(result.review["issues"][0]["reason"], kDuplicate);

    // A flagged second TYER is not counted, so the merge happens; the flagged
    // frame itself needs a decision.
    Id3Tag flagged = two_years;
    // Replacing the second year with a flagged one leaves a single unflagged year, so the date can
    // merge with 2004.
    flagged.frames[1] = frame("TYER", latin("2005"), 0x40);
    result = convert_ok(flagged, R"({"version":4})");
    EXPECT_EQ(result.review["changes"][2]["action"], "merge");
    EXPECT_EQ(result.review["unresolved"], 1);
    EXPECT_EQ(result.review["issues"][0]["index"], 1);
    EXPECT_EQ(result.review["issues"][0]["reason"], "Frame flags require an explicit archive or discard decision");
    // Dropping the flagged frame settles the one open issue. The result holds the recording time
    // made from the first year and the date.
    result = convert_ok(flagged, R"({"version":4,"resolutions":{"1":"drop"}})");
    EXPECT_EQ(result.review["ready"], true);
    EXPECT_EQ(frame_at(parse(result.tag), 0).payload, utf8("2004-03-05"));
}

// An issue lists the words that would settle it: "archive" and "drop" come first, then those that
// suit the frame. A word whose result would collide with an earlier frame is left out.
TEST(CompatConverter, DuplicatesAndOfferedChoices) {
    const auto issues_of = [](const Bytes& source, const char* options) {
        return convert_ok(parse(source), options).review["issues"];
    };
    // The second TIT2 collides, and so would its "first" conversion.
    Json issues = issues_of(TagBuilder(4).frame("TIT2", utf8("a")).frame("TIT2", utf8("b")).build(),
                            R"({"version":4})");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(json::dump(issues[0]), R"({"index":1,"frame":"TIT2","reason":")" + kDuplicate +
                                         R"(","choices":["archive","drop"],"selected":"auto","text":"b",)"
                                         R"("reviewLimited":false,"bytes":2})");

    // User text frames collide by decoded description, whatever the source encoding.
    const Bytes same = TagBuilder(3)
                           .frame("TXXX", cat({bytes({0}), ascii("A"), bytes({0}), ascii("1")}))
                           .frame("TXXX", cat({bytes({1}), utf16le(u"A"), bytes({0, 0}), utf16le(u"2")}))
                           .frame("TXXX", cat({bytes({0}), ascii("a"), bytes({0}), ascii("3")}))
                           .build();
    issues = issues_of(same, R"({"version":4})");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0]["index"], 1);
    EXPECT_EQ(issues[0]["reason"], kDuplicate);

    // The choices are kept as JSON text, so their order is compared as well as their content.
    struct Case {
        const char* name;
        Bytes source;
        const char* options;
        const char* reason;
        const char* choices;
        const char* selected;
    };
    // A word that does not answer the question leaves the issue open: "first" on slash credits is
    // shown as selected but the frame stays unresolved. The timestamp with seconds is more precise
    // than the v2.3 frames can hold. In the row with two timestamps the literal is split after \0,
    // because "\02005" would be read as the octal escape \020 followed by "05".
    const Case cases[] = {
        {"album list to v2.3", TagBuilder(4).frame("TALB", utf8(std::string("A\0B", 3))).build(), R"({"version":3})",
         "ID3v2.3 cannot represent this ordered value list", R"(["archive","drop","first"])", "auto"},
        {"slash credits", TagBuilder(3).frame("TPE1", latin("A/B")).build(), R"({"version":4})",
         "Legacy slash-separated credits are ambiguous; choose literal text or separate entries",
         R"(["archive","drop","literal","split"])", "auto"},
        {"first does not settle slashes", TagBuilder(3).frame("TPE1", latin("A/B")).build(),
         R"({"version":4,"resolutions":{"0":"first"}})",
         "Legacy slash-separated credits are ambiguous; choose literal text or separate entries",
         R"(["archive","drop","literal","split"])", "first"},
        {"ambiguous genre", TagBuilder(3).frame("TCON", latin("(Rock)")).build(), R"({"version":4})",
         "Ambiguous legacy genre reference", R"(["archive","drop","literal"])", "auto"},
        {"precise timestamp", TagBuilder(4).frame("TDRC", utf8("2004-05-06T07:08:09")).build(), R"({"version":3})",
         "ID3v2.3 cannot retain this timestamp's complete precision", R"(["archive","drop","reduce"])", "auto"},
        {"two timestamps", TagBuilder(4).frame("TDRC", utf8(std::string("2004\0" "2005", 9))).build(),
         R"({"version":3})", "Multiple recording timestamps require an archive or first-value decision",
         R"(["archive","drop","first","reduce"])", "auto"},
        // "first" would give a TPE1 that the earlier frame already holds.
        {"first collides", TagBuilder(4).frame("TPE1", utf8("x")).frame("TPE1", utf8(std::string("A/B\0C", 5))).build(),
         R"({"version":3})", "ID3v2.3 cannot represent this ordered value list", R"(["archive","drop"])", "auto"},
        {"credit frame", TagBuilder(4).frame("TMCL", utf8(std::string("a\0b", 3))).build(), R"({"version":3})",
         "Musician credits have no distinct ID3v2.3 frame", R"(["archive","drop"])", "auto"},
    };
    for (const Case& c : cases) {
        const Json found = issues_of(c.source, c.options);
        // Fatal, as the first issue is read straight after.
        ASSERT_EQ(found.size(), 1u) << c.name;
        const Json& issue = found[0];
        EXPECT_EQ(issue["reason"], c.reason) << c.name;
        EXPECT_EQ(json::dump(issue["choices"]), c.choices) << c.name;
        EXPECT_EQ(issue["selected"], c.selected) << c.name;
    }
}

TEST(CompatConverter, ResolutionsSettleIssues) {
    // Every offered word leads to a ready conversion with its note.
    struct Case {
        Bytes source;
        const char* options;
        std::vector<std::string> frames;
        const char* note;
    };
    // One source frame may give several: the reduced timestamp is spread over the three v2.3 date
    // frames, losing its seconds. It may also give none, and a tag whose single frame was dropped
    // is still ready.
    const Case cases[] = {
        {TagBuilder(3).frame("TPE1", latin("A/B")).build(), R"({"version":4,"resolutions":{"0":"split"}})",
         {"TPE1"}, "Every legacy slash is interpreted as a value separator"},
        {TagBuilder(3).frame("TPE1", latin("A/B")).build(), R"({"version":4,"resolutions":{"0":"literal"}})",
         {"TPE1"}, "Legacy separators/references retained as literal text"},
        {TagBuilder(4).frame("TDRC", utf8("2004-05-06T07:08:09")).build(), R"({"version":3,"resolutions":{"0":"reduce"}})",
         {"TYER", "TDAT", "TIME"}, "Only the first timestamp is retained at the target version's supported precision"},
        {TagBuilder(4).frame("TALB", utf8("x")).build(), R"({"version":3,"resolutions":{"0":"drop"}})", {},
         "Explicitly discarded"},
        {TagBuilder(4).frame("TALB", utf8("x")).build(), R"({"version":3,"resolutions":{"0":"archive"}})", {"PRIV"},
         "Original bytes retained privately; other players cannot use this archived field"},
    };
    for (const Case& c : cases) {
        const auto result = convert_ok(parse(c.source), c.options);
        ASSERT_EQ(result.review["ready"], true) << c.options;
        EXPECT_EQ(frame_ids(result.tag), c.frames) << c.options;
        // These tags hold one frame, so row 0 describes the whole change, and its output list must
        // name the same frames that the converted tag contains.
        const Json& row = result.review["changes"][0];
        EXPECT_EQ(row["note"], c.note);
        Json expected_output = Json::array();
        for (const auto& id : c.frames) expected_output.push_back(id);
        EXPECT_EQ(row["output"], expected_output);
    }
    // Splitting gives one frame with two values separated by a zero byte, not two frames.
    const auto split = convert_ok(parse(cases[0].source), cases[0].options);
    EXPECT_EQ(frame_at(parse(split.tag), 0).payload, utf8(std::string("A\0B", 3)));

    // Frames 1 and 3 are dropped, frame 2 is archived and frame 0 converts by itself. The counters
    // follow the resolutions, and the archive stands in the output where its source frame stood.
    const auto counted = convert_ok(parse(four_frame_tag()), R"({"version":3,"resolutions":{"1":"drop","2":"archive","3":"drop"}})");
    EXPECT_EQ(counted.review["discarded"], 2);
    EXPECT_EQ(counted.review["archives"], 1);
    EXPECT_EQ(frame_ids(counted.tag), (std::vector<std::string>{"TIT2", "PRIV"}));
}

// Goes up to v2.4 with two frames archived, across a second v2.4 conversion, and back down. The
// last step has to give the starting bytes, so the archives must carry the frames whole, flags
// included.
TEST(CompatConverter, ArchiveAndRestoreRoundTripByteForByte) {
    // A v2.3 tag in Latin-1 with two frames v2.4 cannot take as they are.
    const Bytes source = TagBuilder(3)
                             .frame("TIT2", latin("Song"))
                             .frame("TDAT", latin("0503"))
                             .frame("TXXX", cat({bytes({0}), ascii("k"), bytes({0}), ascii("v")}), 0, 0x40)
                             .frame("PCNT", bytes({0, 0, 0, 9}))
                             .build();
    const Id3Tag original = parse(source);
    const auto up = convert_ok(original, R"({"version":4,"resolutions":{"1":"archive","2":"archive"}})");
    ASSERT_EQ(up.review["ready"], true);
    EXPECT_EQ(up.review["archives"], 2);
    const Id3Tag v4 = parse(up.tag);
    ASSERT_EQ(v4.frames.size(), 4u);
    // The archive holds the prefix, the source version and the frame as it stood.
    EXPECT_EQ(v4.frames[1].id, "PRIV");
    // The byte 3 after the marker records the version whose header layout the raw frame uses.
    // Converting to v2.4 leaves these archives packed, and converting to v2.3 opens them.
    EXPECT_EQ(v4.frames[1].payload,
              cat({ascii("org.hesk.sablecrest.id3.original"), bytes({0}), ascii("HKS1"), bytes({3}), original.frames[1].raw}));

    // Converting the v2.4 tag again to v2.4 keeps the archives.
    const auto again = convert_ok(v4, R"({"version":4})");
    EXPECT_EQ(again.tag, up.tag);
    EXPECT_EQ(again.review["restored"], 0);
    // "archive" on an archive keeps it as it is instead of nesting it.
    EXPECT_EQ(convert_ok(v4, R"({"version":4,"resolutions":{"1":"archive"}})").tag, up.tag);

    // Back to v2.3 in Latin-1: the original tag, byte for byte.
    const auto down = convert_ok(v4, R"({"version":3,"encoding":"latin1"})");
    ASSERT_EQ(down.review["ready"], true);
    EXPECT_EQ(down.tag, source);
    EXPECT_EQ(down.review["restored"], 2);
    const Json& restored_row = down.review["changes"][2];
    EXPECT_EQ(restored_row["output"], Json::array({"TXXX"}));
    EXPECT_EQ(restored_row["note"], "Original frame restored from private archive; original encoding retained");
}

TEST(CompatConverter, RestoredFramesThatNeedReview) {
    // Builds an archive payload in the same layout that the round-trip test checks, so a restore
    // can be tested with a frame that was not archived by the converter first.
    const auto archive_of = [](const Bytes& frame_bytes, int version) {
        return cat({ascii("org.hesk.sablecrest.id3.original"), bytes({0}), ascii("HKS1"), bytes({version}), frame_bytes});
    };
    // A restored text frame colliding with an earlier one is counted as restored
    // and still becomes an issue.
    const Bytes title_b = cat({ascii("TIT2"), be32(2), bytes({0, 0}), latin("B")});
    // The archive's version equals the target's, so it is opened even though the tag itself stays
    // at v2.3. The title inside then meets the title already placed from frame 0.
    auto result = convert_ok(parse(TagBuilder(3).frame("TIT2", latin("A")).frame("PRIV", archive_of(title_b, 3)).build()),
                             R"({"version":3})");
    EXPECT_EQ(result.review["restored"], 1);
    EXPECT_EQ(result.review["issues"][0]["reason"], kDuplicate);
    // The bytes are withheld although the restore was counted, so that count tells of frames
    // opened and not of frames written.
    EXPECT_EQ(result.tag, Bytes{});

    // A restored chapter is an issue and not counted.
    const Bytes chapter_payload = cat({ascii("c"), bytes({0}), be32(0), be32(10), be32(0xFFFFFFFF), be32(0xFFFFFFFF)});
    // This archive holds a v2.4 frame, whose header needs the syncsafe size, unlike the v2.3 title
    // above.
    const Bytes chap = cat({ascii("CHAP"), syncsafe(static_cast<std::uint32_t>(chapter_payload.size())), bytes({0, 0}),
                            chapter_payload});
    result = convert_ok(parse(TagBuilder(4).frame("PRIV", archive_of(chap, 4)).build()), R"({"version":4})");
    EXPECT_EQ(result.review["restored"], 0);
    EXPECT_EQ(result.review["issues"][0]["reason"],
              "Chapter archive restoration requires explicit timing, offset and TOC review");
    EXPECT_EQ(json::dump(result.review["issues"][0]["choices"]), R"(["archive","drop"])");
    // Keeping the archive closed is a valid answer to the issue. The tag is then ready and still
    // contains the private frame.
    result = convert_ok(parse(TagBuilder(4).frame("PRIV", archive_of(chap, 4)).build()),
                        R"({"version":4,"resolutions":{"0":"archive"}})");
    EXPECT_EQ(result.review["ready"], true);
    EXPECT_EQ(frame_ids(result.tag), (std::vector<std::string>{"PRIV"}));
}

TEST(CompatConverter, LongReviewTextsAreCut) {
    // 70,000 characters of two bytes each: cut at characters, not bytes.
    std::string text;
    // Makes 140,000 bytes of text, so a limit counted in bytes would cut at half the expected
    // number of characters.
    for (int i = 0; i < 70000; ++i) text += "\xC3\xA9";
    const Id3Tag tag = parse(TagBuilder(4).frame("TIT2", utf8(text)).build());
    auto result = convert_ok(tag, R"({"version":4})");
    const Json& row = result.review["changes"][0];
    EXPECT_EQ(row["reviewLimited"], true);
    // The cut falls after 65536 characters, which are 131072 bytes here. It concerns the review
    // text; the conversion itself is counted as limited so that a caller knows the text shown is
    // not complete.
    EXPECT_EQ(row["text"].get<std::string>(), text.substr(0, 2 * 65536));
    EXPECT_EQ(result.review["limitedConversions"], 1);
    // Dropped and archived frames are not counted, even with the same long text, since no
    // converted text has to be reviewed.
    EXPECT_EQ(convert_ok(tag, R"({"version":4,"resolutions":{"0":"drop"}})").review["limitedConversions"], 0);
    EXPECT_EQ(convert_ok(tag, R"({"version":4,"resolutions":{"0":"archive"}})").review["limitedConversions"], 0);

    // Exactly 65536 characters is still complete, so the flag is set from the first character
    // beyond.
    std::string exact;
    for (int i = 0; i < 65536; ++i) exact += "\xC3\xA9";
    result = convert_ok(parse(TagBuilder(4).frame("TIT2", utf8(exact)).build()), R"({"version":4})");
    EXPECT_EQ(result.review["changes"][0]["reviewLimited"], false);
    EXPECT_EQ(result.review["limitedConversions"], 0);
}

TEST(CompatConverter, RowsArePagedBy512Frames) {
    TagBuilder builder(3);
    // The number in the body makes these private frames differ, and their owner text is not that
    // of an archive, so they pass through as ordinary frames.
    for (int i = 0; i < 600; ++i) builder.frame("PRIV", cat({ascii("o"), bytes({0}), be32(static_cast<std::uint32_t>(i))}));
    builder.frame("TDAT", latin("0503"));  // index 600: no v2.4 form
    const Id3Tag tag = parse(builder.build());

    // The one issue lies at frame 600, on the next page. Page 0 therefore has an empty issue list
    // although the conversion is not ready: the counts cover the whole tag and the lists one page,
    // so a caller must go by "unresolved" or "ready".
    auto page0 = convert_ok(tag, R"({"version":4})");
    EXPECT_EQ(page0.review["ready"], false);
    EXPECT_EQ(page0.review["unresolved"], 1);
    EXPECT_EQ(page0.review["issueCount"], 1);
    EXPECT_EQ(page0.review["issues"], Json::array());
    EXPECT_EQ(page0.review["changes"].size(), 512u);
    EXPECT_EQ(page0.review["changes"][511]["index"], 511);
    EXPECT_EQ(page0.review["changeCount"], 601);
    EXPECT_EQ(page0.tag, Bytes{});
    EXPECT_TRUE(page0.review["target"].is_null());

    auto page1 = convert_ok(tag, R"({"version":4,"page":1})");
    // The 601 frames less the 512 on page 0 leave 89. Rows keep the index of their frame in the
    // tag and do not start again at zero.
    EXPECT_EQ(page1.review["changes"].size(), 89u);
    EXPECT_EQ(page1.review["changes"][0]["index"], 512);
    ASSERT_EQ(page1.review["issues"].size(), 1u);
    EXPECT_EQ(page1.review["issues"][0]["index"], 600);

    // One page past the end: the lists are empty, but the unresolved count still reports the open
    // frame.
    auto page2 = convert_ok(tag, R"({"version":4,"page":2})");
    EXPECT_EQ(page2.review["changes"], Json::array());
    EXPECT_EQ(page2.review["issues"], Json::array());
    EXPECT_EQ(page2.review["unresolved"], 1);
}

TEST(CompatConverter, ConvertedFramesAreBoundTo16MiB) {
    // Latin-1 text doubles in UTF-16: a TIT2 frame of 13 + 2n bytes plus a
    // kept PRIV frame of 10 + p bytes fill the frame area exactly.
    constexpr std::size_t n = 8000000;
    // The title takes 10 bytes of header, an encoding byte, a two-byte mark and 16,000,000 bytes
    // of text, 16,000,013 in all. Taking that and the private frame's own header from 16 MiB
    // leaves 777,193 bytes of payload.
    constexpr std::size_t exact_priv = 16777216 - (13 + 2 * n) - 10;
    // The owner text and its zero take two bytes of the requested payload, so the size passed in
    // must be at least 2.
    const auto tag_with = [&](std::size_t priv_payload) {
        return parse(TagBuilder(3)
                         .frame("TIT2", latin(std::string(n, 'A')))
                         .frame("PRIV", cat({ascii("o"), bytes({0}), Bytes(priv_payload - 2, 1)}))
                         .build());
    };
    // No encoding is given, so v2.3 defaults to UTF-16 and the title doubles. The source is far
    // below the limit; it is the converted size that is measured.
    const auto fits = convert_ok(tag_with(exact_priv), R"({"version":3})");
    EXPECT_EQ(fits.review["ready"], true);
    // The 16 MiB limit applies to the frames, and the 10-byte tag header comes on top: 16777216 +
    // 10.
    EXPECT_EQ(fits.tag.size(), 16777226u);
    // One byte more makes the whole call fail. It is not reported as an issue on a frame, so there
    // is no review to page through.
    EXPECT_EQ(convert_error(tag_with(exact_priv + 1), R"({"version":3})"),
              "Converted ID3 tag exceeds 16 MiB; choose a smaller representation or review individual archives");
}

namespace {

// 16 MiB of frames plus the 10-byte tag header, the size of the largest tag that the converter
// test above produces. The plan limit below is 32 MiB.
constexpr std::uint64_t kMaxEntryTag = 16777226;
constexpr std::uint64_t kMaxEntryPlan = 33554432;

using Reply = enginetest::ReplyCapture;

// The capture object is filled through the context pointer during the call. The callback must run
// exactly once, on failure as well as on success, and this is checked for all calls made through
// here.
Reply call_entry(const std::uint8_t* tag, std::uint64_t tag_length, const char* plan, std::uint64_t plan_length) {
    Reply reply;
    fernlock_compatibility_plan(tag, tag_length, plan, plan_length, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    return reply;
}

// For ordinary inputs. Tests that need a null pointer or a length of their own use the overload
// above.
Reply call_entry(const Bytes& tag, const std::string& plan) {
    return call_entry(tag.data(), tag.size(), plan.data(), plan.size());
}

// Rebuilds the reply from the message alone and compares the text, so an error reply may hold
// nothing but "ok" and "error", in that order, and must come without tag bytes.
std::string error_of(const Reply& reply) {
    const Json parsed = Json::parse(reply.json);
    EXPECT_EQ(reply.json, json::dump(Json::object({{"ok", false}, {"error", parsed.value("error", "")}})));
    EXPECT_TRUE(reply.bytes.empty());
    return parsed.value("error", "(no error)");
}

// A chapter without subframes, 18 bytes long, so the two offsets are the last eight bytes of the
// body.
Bytes chapter_payload(std::uint32_t start_offset, std::uint32_t end_offset) {
    return cat({ascii("c"), bytes({0}), be32(0), be32(1000), be32(start_offset), be32(end_offset)});
}

}  // namespace

// The other arguments are invalid as well, but without a callback there is nobody to tell. The
// test passes if the call simply returns.
TEST(CompatEntry, NullCallbackDoesNothing) {
    fernlock_compatibility_plan(nullptr, kMaxEntryTag + 1, nullptr, 7, nullptr, nullptr);
}

// A null pointer is refused for either span even with length 0. The size limits are inclusive,
// which is shown by growing an input one byte past its limit and then taking that byte away.
TEST(CompatEntry, SpansAreBounded) {
    const std::string plan = R"({"__id3":{"version":4}})";
    const Bytes tag = TagBuilder(4).build();
    EXPECT_EQ(error_of(call_entry(nullptr, 0, plan.data(), plan.size())), "Invalid compatibility span");
    EXPECT_EQ(error_of(call_entry(tag.data(), tag.size(), nullptr, 0)), "Invalid compatibility span");

    // At the bounds the span passes and the contents are judged.
    Bytes big_tag(kMaxEntryTag + 1, 0);
    EXPECT_EQ(error_of(call_entry(big_tag.data(), big_tag.size(), plan.data(), plan.size())),
              "Invalid compatibility span");
    big_tag.pop_back();
    // The input is all zeros and has no ID3 header, yet the reply is ok, so at this size the
    // outcome no longer depends on the length.
    const Reply at_tag_bound = call_entry(big_tag.data(), big_tag.size(), plan.data(), plan.size());
    EXPECT_NE(at_tag_bound.json.find(R"("ok":true)"), std::string::npos);

    std::string big_plan = plan;
    // Trailing spaces are allowed after a JSON value, so the plan keeps its meaning while it grows
    // to the wanted length.
    big_plan.resize(kMaxEntryPlan + 1, ' ');
    EXPECT_EQ(error_of(call_entry(tag, big_plan)), "Invalid compatibility span");
    big_plan.pop_back();
    EXPECT_NE(call_entry(tag, big_plan).json.find(R"("ready":true)"), std::string::npos);
}

TEST(CompatEntry, FailuresInTheirOrder) {
    const Bytes tag = TagBuilder(4).frame("TIT2", utf8("Old")).build();
    struct Case {
        Bytes tag;
        const char* plan;
        const char* error;
    };
    // Rows with two faults show which is found first. A plan without "__id3" is refused before its
    // numeric title is looked at; once the member is there, the field types are checked before the
    // plan's own type. A valid title does not hide a plan that is not an object.
    const Case cases[] = {
        {TagBuilder(2).build(), R"({"__id3":{"version":4}})", "Unsupported ID3 version"},
        {tag, R"({"__id3":)", nullptr},
        {tag, "GCF profile=generic delta=1\n", "Expected a complete generic GCF snapshot"},
        {tag, R"({"title":5})", "Compatibility plan required"},
        {tag, R"({"title":5,"__id3":4})", "Metadata fields must be strings"},
        {tag, R"({"title":"New","__id3":4})", "Compatibility plan must be an object"},
        {tag, R"({"__id3":null})", "Compatibility plan must be an object"},
        {tag, R"({"__id3":{"version":5}})", "Choose ID3v2.3 or ID3v2.4"},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(call_entry(c.tag, c.plan));
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.plan;
        } else {
            // The JSON reader's own text passes through.
            EXPECT_EQ(error, json::parse(c.plan).error()) << c.plan;
        }
    }
}

// The conversion must work on the edited tag: the new title appears in the converted frames and in
// the target, while the album, which was not edited, is merely re-encoded.
TEST(CompatEntry, EditsApplyBeforeTheConversion) {
    const Bytes tag = TagBuilder(4).frame("TIT2", utf8("Old")).frame("TALB", utf8("Album")).padding(20).build();
    const std::string plan = R"({"title":"New","__id3":{"version":3,"encoding":"latin1"}})";
    const Reply reply = call_entry(tag, plan);
    const Json review = Json::parse(reply.json);
    ASSERT_EQ(review["ok"], true) << reply.json;
    EXPECT_EQ(review["ready"], true);
    EXPECT_EQ(review["sourceVersion"], 4);
    const Id3Tag converted = parse(reply.bytes);
    EXPECT_EQ(converted.version, 3);
    ASSERT_EQ(converted.frames.size(), 2u);
    // Matches frames by ID, so the order in which an edit leaves them is not part of the test.
    for (const auto& frame : converted.frames) {
        EXPECT_EQ(frame.payload, frame.id == "TIT2" ? latin("New") : latin("Album")) << frame.id;
    }
    EXPECT_EQ(review["target"]["fields"]["title"], "New");

    // The same plan as a GCF text gives the same reply.
    auto gcf = fernlock::gcf::encode_gcf_generic(Json::parse(plan));
    ASSERT_TRUE(gcf.ok()) << gcf.error();
    const Reply from_gcf = call_entry(tag, *gcf);
    EXPECT_EQ(from_gcf.json, reply.json);
    EXPECT_EQ(from_gcf.bytes, reply.bytes);
}

// An open issue is not a failure: ok is true, ready is false, and neither a target nor any bytes
// are given. The caller sends the same tag again with a resolution.
TEST(CompatEntry, UnresolvedIssuesWithholdTheBytes) {
    const Bytes tag =
        TagBuilder(4).frame("TXXX", cat({bytes({3}), ascii("d"), bytes({0}), ascii("a"), bytes({0}), ascii("b")})).build();
    Reply reply = call_entry(tag, R"({"__id3":{"version":3}})");
    Json review = Json::parse(reply.json);
    EXPECT_EQ(review["ok"], true);
    EXPECT_EQ(review["ready"], false);
    EXPECT_EQ(review["issues"][0]["reason"], "ID3v2.3 custom text supports only one value");
    EXPECT_TRUE(review["target"].is_null());
    EXPECT_TRUE(reply.bytes.empty());

    reply = call_entry(tag, R"({"__id3":{"version":3,"resolutions":{"0":"first"}}})");
    review = Json::parse(reply.json);
    EXPECT_EQ(review["ready"], true);
    // The second value is gone. In UTF-16 the description and the value each have their own
    // byte-order mark, and the terminator between them is two zero bytes.
    EXPECT_EQ(parse(reply.bytes).frames.at(0).payload,
              cat({bytes({1}), utf16le(u"d"), bytes({0, 0}), utf16le(u"a")}));
}

// Chapter offsets count bytes in the file, so when an edit changes the tag's length they have to
// move by the same amount. The archive must hold the frame with its offsets already moved.
TEST(CompatEntry, ChapterOffsetsMoveWithTheEditedTag) {
    // The end offset is the unset value 0xFFFFFFFF, which must stay as it is while the start
    // offset moves.
    const auto tag_with_chapter = [](std::uint32_t start_offset) {
        return TagBuilder(4)
            .frame("TIT2", utf8("Old"))
            .frame("CHAP", chapter_payload(start_offset, 0xFFFFFFFF))
            .build();
    };
    const Bytes tag = tag_with_chapter(5000);
    const std::string edits = R"({"title":"A much longer title than before"})";
    auto rewritten = fernlock::rich::apply_rich_edits(parse(tag), Json::parse(edits));
    ASSERT_TRUE(rewritten.ok()) << rewritten.error();
    // Takes the shift from a real rewrite with the same edit instead of a fixed number. The sizes
    // are made signed first, so a tag that shrank would give a negative shift and not a huge one.
    const std::int64_t shift = static_cast<std::int64_t>(rewritten->size()) - static_cast<std::int64_t>(tag.size());
    // With a shift of zero the moved and the unmoved offset would be equal and the test would
    // prove nothing.
    ASSERT_NE(shift, 0);

    // Chapters have no converted form; the archive keeps the moved frame.
    const std::string plan = R"({"title":"A much longer title than before","__id3":{"version":4}})";
    Json review = Json::parse(call_entry(tag, plan).json);
    ASSERT_EQ(review["issues"].size(), 1u) << review;
    EXPECT_EQ(review["issues"][0]["frame"], "CHAP");
    // The index is read from the first review, because the edit may have changed the order of the
    // frames and resolutions refer to the edited tag.
    const std::string index = std::to_string(review["issues"][0]["index"].get<int>());
    const Reply reply = call_entry(
        tag, R"({"title":"A much longer title than before","__id3":{"version":4,"resolutions":{")" + index +
                 R"(":"archive"}}})");
    ASSERT_NE(reply.json.find(R"("ready":true)"), std::string::npos) << reply.json;
    // The pointer must not outlive the parsed tag, so the tag gets a name.
    const Id3Tag converted = parse(reply.bytes);
    const Id3Frame* archive = nullptr;
    for (const auto& frame : converted.frames) {
        if (frame.id == "PRIV") archive = &frame;
    }
    ASSERT_NE(archive, nullptr);
    const Bytes moved = chapter_payload(static_cast<std::uint32_t>(5000 + shift), 0xFFFFFFFF);
    ASSERT_GE(archive->payload.size(), moved.size());
    // The raw frame is the last part of an archive payload and the chapter body the last part of
    // that frame, so the final 18 bytes can be compared without decoding what comes before.
    EXPECT_EQ(Bytes(archive->payload.end() - static_cast<std::ptrdiff_t>(moved.size()), archive->payload.end()), moved);

    // An offset inside the tag as read cannot be moved.
    EXPECT_EQ(error_of(call_entry(tag_with_chapter(10), R"({"title":"Longer title","__id3":{"version":4}})")),
              "Chapter byte offset points inside original metadata");
}

}  // namespace compat_converter_test
