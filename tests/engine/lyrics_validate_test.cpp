/*
 * Checks the rules for editing lyrics held in ID3 tags, through the C++ functions and through the
 * C entry fernlock_lyrics_validate. Drafts are written as JSON text, parsed, and given to the
 * draft check with the inspected source records; the resulting plan of frames to drop and frames
 * to add is flattened to one line and compared with a table. Further tests compare the bytes of
 * new frames, apply a plan to a built tag and inspect the result, and send whole requests to the
 * entry. Rows that break several rules at once pin the order of the checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "chapters/lyrics.h"
#include "chapters/lyrics_edit.h"
#include "fernlock.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "reply_capture.h"

namespace lyrics_validate_test {

namespace {

using namespace id3test;
using fernlock::chapters::check_lyrics_edit;
using fernlock::chapters::inspect_lyrics;
using fernlock::chapters::LyricsEditPlan;
using fernlock::chapters::validate_lyrics_draft;
using fernlock::json::Json;

// ADD_FAILURE records the error without stopping the test, so after a typo in a test's own JSON
// the caller goes on with a default Json. A mismatch reported right after such a failure is a
// consequence of it.
Json parse_json(const std::string& text) {
    auto value = fernlock::json::parse(text);
    if (!value) ADD_FAILURE() << text << ": " << value.error();
    return value ? value.value() : Json();
}

// Two digits, a space and the terminating NUL fill the 4-byte buffer exactly. The bytes 01 and FF
// give "01 FF " in the loop, and the last space is then cut so that the expected strings need
// none.
std::string hex(const std::vector<std::uint8_t>& data) {
    std::string out;
    char buffer[4];
    for (std::uint8_t byte : data) {
        std::snprintf(buffer, sizeof buffer, "%02X ", byte);
        out += buffer;
    }
    // An empty payload leaves nothing to cut, and pop_back on an empty string is undefined.
    if (!out.empty()) out.pop_back();
    return out;
}

// "drop 0 2 | USLT SYLT", or the refusal.
std::string describe(const fernlock::Result<LyricsEditPlan>& plan) {
    // A refused plan yields its message, so one text column in a table can hold either outcome. An
    // accepted plan that changes nothing reads "drop |", with no index before the bar and no frame
    // id after it.
    if (!plan) return plan.error();
    std::string out = "drop";
    for (std::size_t index : plan->drop) out += " " + std::to_string(index);
    out += " |";
    for (const auto& frame : plan->add) out += " " + frame.id;
    return out;
}

using Reply = enginetest::ReplyCapture;

// Sends one request through the C entry. Besides returning the reply text it checks the contract
// shared by these calls: the callback runs exactly once, also for a refusal, and no byte payload
// comes with the JSON.
std::string call_validate(const char* data, std::uint64_t length) {
    Reply reply;
    fernlock_lyrics_validate(data, length, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.bytes_length, 0u);
    return reply.json;
}

// Passes the string's own size instead of measuring up to a NUL, so the entry sees exactly the
// span the test built.
std::string call_validate(const std::string& request) { return call_validate(request.data(), request.size()); }

// The message is put into JSON by the library's writer, so quotes or other special characters in
// it need no escaping in the tables. Replies are compared as whole strings, which makes the order
// of the two members part of the check.
std::string refusal(const std::string& message) {
    return fernlock::json::dump(Json{{"ok", false}, {"error", message}});
}

// One wording serves two limits: the tables use 1024 for a description and 65536 for a text. It
// also answers a text that is short enough but holds a NUL, which is why that row expects the size
// message.
std::string text_limit(int limit) {
    return "Lyrics text must be at most " + std::to_string(limit) + " UTF-8 bytes with no NUL";
}

// Editable plain record at frame 0 and a read-only MPEG-frame SYLT at frame 2.
const std::string kPlain =
    R"({"kind":"plain","language":"eng","description":"","sourceIndex":0,"readOnly":false,"text":"la"})";
// The reason member comes with the inspected record. A draft must hand it back unchanged: the row
// that alters one cue time from 5 to 6 is refused as an edit of a protected record.
const std::string kMpeg =
    R"({"kind":"synchronized","language":"eng","description":"","sourceIndex":2,"readOnly":true,)"
    R"("timestampFormat":1,"contentType":1,"cues":[{"time":5,"text":"x"}],)"
    R"("reason":"MPEG-frame timestamps require explicit time conversion"})";
// Namespace-scope strings in one source file are initialised in the order they are defined, so
// both parts must stay above this line. The indexes 0 and 2 are frame positions in the tag, not
// positions in this array; that is why a draft naming index 1 is unknown although the array has
// two records.
const std::string kSource = "[" + kPlain + "," + kMpeg + "]";
// Carries no language, description or text, so its identity cannot be compared with that of
// another record. The rows built on it show the result: texts of other records may change, but
// records may not be added or renamed.
const std::string kOpaque =
    R"({"sourceIndex":0,"kind":"plain","readOnly":true,"reason":"Flagged lyrics are preserved without decoding"})";
// Holds the same content as kPlain at frame 1, because frame 0 belongs to the opaque record. It
// must end in "la"} with the text as its last member: one row cuts these five characters off and
// appends another text.
const std::string kPlainAt1 =
    R"({"kind":"plain","language":"eng","description":"","sourceIndex":1,"readOnly":false,"text":"la"})";
const std::string kOpaqueSource = "[" + kOpaque + "," + kPlainAt1 + "]";

// Arguments are pasted in without escaping, so they must already be valid inside a JSON string.
// The tail goes in before the closing brace: the tail ,"cues":[] gives a plain record that also
// has cues. Without a sourceIndex the record counts as new.
std::string plain(const std::string& language, const std::string& description, const std::string& tail = "") {
    return R"({"kind":"plain","language":")" + language + R"(","description":")" + description +
           R"(","text":"t")" + tail + "}";
}

// Both arguments are raw JSON. The cues may therefore have the wrong type, such as {}, and the
// timing text may leave a member out or change its number format, such as 2.0 for 2.
std::string synced(const std::string& cues, const std::string& timing = R"("timestampFormat":2,"contentType":1)") {
    return R"({"kind":"synchronized","language":"deu","description":"s",)" + timing + R"(,"cues":)" + cues + "}";
}

}  // namespace

TEST(LyricsDraft, RulesInOrder) {
    // The source is what inspection reported, and writable set to false stands for a tag whose
    // lyrics were only partly taken in, called limited in the row names. The expected column holds
    // the output of describe.
    struct Case {
        const char* name;
        std::string source;
        bool writable;
        int version;
        std::string draft;
        std::string expected;
    };
    // Builds 65 records, one above the limit of 64. Their descriptions run from d0 to d64, so no
    // two share an identity and the count is the one rule they break.
    std::string many = "[";
    for (int i = 0; i < 65; ++i) many += (i ? "," : "") + plain("eng", "d" + std::to_string(i));
    many += "]";
    // One cue above the limit of 4096. The times are all 1, which is allowed because equal times
    // count as chronological, and the texts add up to far less than the byte limit.
    std::string cues4097 = "[";
    // The explicit std::string is needed here: the separator and the raw literal are both
    // character pointers, and two pointers cannot be added.
    for (int i = 0; i < 4097; ++i) cues4097 += std::string(i ? "," : "") + R"({"time":1,"text":"a"})";
    cues4097 += "]";
    // One such text fits the limit of 65536 bytes, but two cues with it hold 65538. The row built
    // from it therefore reaches the limit on the sum of the cue texts and not the limit on a
    // single text.
    const std::string half(32769, 'a');
    // Differs from kPlain in its text alone. It keeps sourceIndex 0, so the draft check takes it
    // as an edit of that record, which drops frame 0 and adds a new USLT frame.
    const std::string edited_plain =
        R"({"kind":"plain","language":"eng","description":"","sourceIndex":0,"readOnly":false,"text":"new"})";
    // The two records share language and an empty description and differ in index and text. Being
    // read-only, they may stay in the draft although a new pair with one identity is refused; the
    // row also swaps them to show that their order is free.
    const std::string dup_a =
        R"({"kind":"plain","language":"eng","description":"","sourceIndex":0,"readOnly":true,)"
        R"("text":"a","reason":"Duplicate language/description records require explicit resolution"})";
    const std::string dup_b =
        R"({"kind":"plain","language":"eng","description":"","sourceIndex":1,"readOnly":true,)"
        R"("text":"b","reason":"Duplicate language/description records require explicit resolution"})";

    // The draft [{"sourceIndex":-1}] also leaves out the protected frame 2, yet the index message
    // is expected, so indexes are checked before removals. An unchanged draft passes even when not
    // writable, while the same records in another order do not. Identity includes the kind:
    // kSource holds a plain and a synchronized record with the same language and description.
    // Identities of protected records count wherever they stand, so a new record is refused even
    // if its read-only twin follows it.
    const Case cases[] = {
        {"untouched draft passes although limited", kSource, false, 4, kSource, "drop |"},
        {"reordered draft under limited", kSource, false, 4, "[" + kMpeg + "," + kPlain + "]",
         "At most 64 lyrics records may be edited; original preserved"},
        {"reordered draft when writable", kSource, true, 4, "[" + kMpeg + "," + kPlain + "]", "drop |"},
        {"any other draft under limited", kSource, false, 4, "[" + kPlain + "]",
         "At most 64 lyrics records may be edited; original preserved"},
        {"65 new records", "[]", true, 4, many, "At most 64 lyrics records may be edited; original preserved"},
        {"draft not an array", kSource, true, 4, "{}", "__lyrics must be an array"},
        {"removing an editable record", kSource, true, 4, "[" + kMpeg + "]", "drop 0 |"},
        {"removing a read-only record", kSource, true, 4, "[" + kPlain + "]", "Protected lyric record cannot be removed"},
        {"empty draft with a read-only source", kSource, true, 4, "[]", "Protected lyric record cannot be removed"},
        {"negative source index", kSource, true, 4, R"([{"sourceIndex":-1}])", "Invalid lyric source index"},
        {"fractional source index", kSource, true, 4, R"([{"sourceIndex":0.0}])", "Invalid lyric source index"},
        {"repeated source index", kSource, true, 4, "[" + kPlain + "," + edited_plain + "]",
         "Repeated lyric source index"},
        {"unknown source index", kSource, true, 4, R"([{"sourceIndex":1}])", "Unknown lyric source index"},
        {"editing a read-only record", kSource, true, 4,
         "[" + kPlain + "," +
             R"({"kind":"synchronized","language":"eng","description":"","sourceIndex":2,"readOnly":true,)"
             R"("timestampFormat":1,"contentType":1,"cues":[{"time":6,"text":"x"}],)"
             R"("reason":"MPEG-frame timestamps require explicit time conversion"})" + "]",
         "Protected lyric record cannot be edited"},
        {"edited text", kSource, true, 4, "[" + edited_plain + "," + kMpeg + "]", "drop 0 | USLT"},
        {"edit carrying a reason", kSource, true, 4,
         "[" + edited_plain.substr(0, edited_plain.size() - 1) + R"(,"reason":"r"})" + "," + kMpeg + "]",
         "Unknown or protected lyrics record properties"},
        {"edit marked read-only", kSource, true, 4,
         R"([{"kind":"plain","language":"eng","description":"","sourceIndex":0,"readOnly":true,"text":"new"},)" +
             kMpeg + "]",
         "Unknown or protected lyrics record properties"},
        {"not an object", "[]", true, 4, "[5]", "Lyrics records must be objects"},
        {"kind missing", "[]", true, 4, R"([{"language":"eng"}])", "Lyrics kind must be a string"},
        {"unknown kind", "[]", true, 4, R"([{"kind":"karaoke"}])", "Unknown lyrics kind"},
        {"plain record with cues", "[]", true, 4, "[" + plain("eng", "", R"(,"cues":[])") + "]",
         "Unknown or protected lyrics record properties"},
        {"language with a digit", "[]", true, 4, "[" + plain("en1", "") + "]",
         "Use a three-letter language code, or XXX for unknown"},
        {"language missing", "[]", true, 4, R"([{"kind":"plain"}])", "Lyrics language must be a string"},
        {"description of 1025 bytes", "[]", true, 4, "[" + plain("eng", std::string(1025, 'd')) + "]",
         text_limit(1024)},
        {"text missing", "[]", true, 4, R"([{"kind":"plain","language":"eng","description":""}])",
         "Lyrics text must be a string"},
        {"NUL in the text", "[]", true, 4,
         R"([{"kind":"plain","language":"eng","description":"","text":"a\u0000b"}])", text_limit(65536)},
        {"MPEG-frame timing", "[]", true, 4, "[" + synced("[]", R"("timestampFormat":1,"contentType":1)") + "]",
         "New or edited lyrics require millisecond timestamps"},
        {"fractional timing", "[]", true, 4, "[" + synced("[]", R"("timestampFormat":2.0,"contentType":1)") + "]",
         "New or edited lyrics require millisecond timestamps"},
        {"content type 7 in v2.4", "[]", true, 4, "[" + synced("[]", R"("timestampFormat":2,"contentType":7)") + "]",
         "drop | SYLT"},
        {"content type 7 in v2.3", "[]", true, 3, "[" + synced("[]", R"("timestampFormat":2,"contentType":7)") + "]",
         "Invalid lyrics content type"},
        {"content type missing", "[]", true, 4, "[" + synced("[]", R"("timestampFormat":2)") + "]",
         "Invalid lyrics content type"},
        {"cues not an array", "[]", true, 4, "[" + synced("{}") + "]", "Lyrics cues must be an array"},
        {"4097 cues", "[]", true, 4, "[" + synced(cues4097) + "]", "At most 4096 lyrics cues are supported"},
        {"cue with a third member", "[]", true, 4, "[" + synced(R"([{"time":1,"text":"a","x":1}])") + "]",
         "Each cue requires only time and text"},
        {"cue without text", "[]", true, 4, "[" + synced(R"([{"time":1}])") + "]",
         "Each cue requires only time and text"},
        {"time of 2^32", "[]", true, 4, "[" + synced(R"([{"time":4294967296,"text":"a"}])") + "]",
         "Lyrics time must be a 32-bit unsigned integer"},
        {"negative time", "[]", true, 4, "[" + synced(R"([{"time":-1,"text":"a"}])") + "]",
         "Lyrics time must be a 32-bit unsigned integer"},
        {"fractional time", "[]", true, 4, "[" + synced(R"([{"time":1.5,"text":"a"}])") + "]",
         "Lyrics time must be a 32-bit unsigned integer"},
        {"equal times", "[]", true, 4,
         "[" + synced(R"([{"time":1000,"text":"a"},{"time":1000,"text":"b"},{"time":2000,"text":"c"}])") + "]",
         "drop | SYLT"},
        {"decreasing times", "[]", true, 4, "[" + synced(R"([{"time":2000,"text":"a"},{"time":1000,"text":"b"}])") + "]",
         "Lyrics cues must be chronological"},
        {"cue text not a string", "[]", true, 4, "[" + synced(R"([{"time":1,"text":5}])") + "]",
         "Lyrics text must be a string"},
        {"cue texts above 65536 bytes", "[]", true, 4,
         "[" + synced(R"([{"time":1,"text":")" + half + R"("},{"time":2,"text":")" + half + R"("}])") + "]",
         "Lyrics exceed 65536 text bytes"},
        {"new record beside an identical identity", kSource, true, 4, "[" + kPlain + "," + kMpeg + "," +
             plain("eng", "") + "]", "Duplicate lyric language/description"},
        {"two new records with one identity", "[]", true, 4, "[" + plain("eng", "") + "," + plain("eng", "") + "]",
         "Duplicate lyric language/description"},
        {"language case makes another identity", "[]", true, 4, "[" + plain("eng", "") + "," + plain("ENG", "") + "]",
         "drop | USLT USLT"},
        {"new record before a read-only copy of its identity", kSource, true, 4,
         "[" + kPlain + "," +
             R"({"kind":"synchronized","language":"eng","description":"","timestampFormat":2,"contentType":1,"cues":[]})" +
             "," + kMpeg + "]",
         "Duplicate lyric language/description"},
        {"read-only duplicates kept in another order", "[" + dup_a + "," + dup_b + "]", true, 4,
         "[" + dup_b + "," + dup_a + "]", "drop |"},
        {"opaque source: text edit", kOpaqueSource, true, 4,
         "[" + kOpaque + "," + kPlainAt1.substr(0, kPlainAt1.size() - 5) + R"("new"})" + "]", "drop 1 | USLT"},
        {"opaque source: renamed record", kOpaqueSource, true, 4,
         "[" + kOpaque + "," +
             R"({"kind":"plain","language":"eng","description":"d","sourceIndex":1,"readOnly":false,"text":"la"})" +
             "]",
         "Opaque lyric records prevent adding or renaming records; their identities cannot be verified"},
        {"opaque source: new record", kOpaqueSource, true, 4,
         "[" + kOpaque + "," + kPlainAt1 + "," + plain("deu", "") + "]",
         "Opaque lyric records prevent adding or renaming records; their identities cannot be verified"},
        {"opaque source: removed", kOpaqueSource, true, 4, "[" + kPlainAt1 + "]",
         "Protected lyric record cannot be removed"},
    };
    // The trace puts the row name on failures raised inside parse_json too, where the offending
    // text alone would not tell which row it came from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = validate_lyrics_draft(static_cast<std::uint8_t>(c.version), parse_json(c.source), c.writable,
                                                parse_json(c.draft));
        EXPECT_EQ(describe(plan), c.expected);
    }
}

TEST(LyricsDraft, NewFrameBodiesPerVersion) {
    // The body is the whole frame payload as printed by hex, without a frame header.
    struct Case {
        int version;
        std::string record;
        const char* id;
        const char* body;
    };
    const std::string plain_record = R"({"kind":"plain","language":"eng","description":"d","text":"H\u00e9"})";
    // Chosen for its edges: an empty description, the largest 32-bit time, and a character outside
    // the 16-bit range that needs the surrogate pair 3D D8 00 DE in the version 3 body.
    const std::string synced_record =
        R"({"kind":"synchronized","language":"XXX","description":"","timestampFormat":2,"contentType":1,)"
        R"("cues":[{"time":1000,"text":"A"},{"time":4294967295,"text":"\ud83d\ude00"}]})";
    // Version 3 bodies start with encoding byte 01 and give each string its own FF FE mark;
    // version 4 bodies start with 03 and use UTF-8. A description ends in two zero bytes in the
    // first case and one in the second, while the USLT text runs to the end without a terminator.
    // In SYLT the time follows the terminated cue text as four big-endian bytes, so 1000 reads 00
    // 00 03 E8.
    const Case cases[] = {
        {3, plain_record, "USLT", "01 65 6E 67 FF FE 64 00 00 00 FF FE 48 00 E9 00"},
        {4, plain_record, "USLT", "03 65 6E 67 64 00 48 C3 A9"},
        {3, synced_record, "SYLT",
         "01 58 58 58 02 01 FF FE 00 00 FF FE 41 00 00 00 00 00 03 E8 FF FE 3D D8 00 DE 00 00 FF FF FF FF"},
        {4, synced_record, "SYLT", "03 58 58 58 02 01 00 41 00 00 00 03 E8 F0 9F 98 80 00 FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record + " v2." + std::to_string(c.version));
        const auto plan =
            validate_lyrics_draft(static_cast<std::uint8_t>(c.version), Json::array(), true, parse_json("[" + c.record + "]"));
        // Must be an ASSERT, since the lines below read the plan's value, and the size check after
        // it guards the access to the first added frame.
        ASSERT_TRUE(plan.ok()) << plan.error();
        ASSERT_EQ(plan->add.size(), 1u);
        EXPECT_EQ(plan->add[0].id, c.id);
        EXPECT_EQ(hex(plan->add[0].payload), c.body);
        // With an empty source there is no frame that a new record could replace.
        EXPECT_TRUE(plan->drop.empty());
    }
}

// The plan applied to a real tag (kept frames, then the new ones) inspects
// back as the draft, for both versions.
TEST(LyricsDraft, PlanAppliedToTagInspectsAsDraft) {
    for (const int version : {3, 4}) {
        SCOPED_TRACE(version);
        // TIT2 takes frame index 0, which moves the lyrics to frames 1 and 2. Record positions and
        // frame indexes therefore differ in this test, and mixing them up would show.
        const Bytes tit2 = text_payload(version == 4 ? 3 : 1, version == 4 ? ascii("Song") : utf16le(u"Song"));
        const Bytes uslt = cat({bytes({1}), ascii("eng"), utf16le(u"d"), bytes({0, 0}), utf16le(u"old", false)});
        const Bytes sylt = cat({bytes({0}), ascii("eng"), bytes({2, 1}), ascii("s"), bytes({0}), ascii("a"),
                                bytes({0}), be32(10)});
        auto tag = fernlock::id3::parse_id3_tag(
            TagBuilder(version).frame("TIT2", tit2).frame("USLT", uslt).frame("SYLT", sylt).build());
        ASSERT_TRUE(tag.ok()) << tag.error();
        // Record 0 is the USLT frame with sourceIndex 1, and record 1 is the SYLT frame with
        // sourceIndex 2. TIT2 gives no record.
        const Json source = inspect_lyrics(*tag)["records"];
        ASSERT_EQ(source.size(), 2u);

        Json draft = source;
        // The note sign lies outside the 16-bit range, so the round trip covers a surrogate pair
        // in version 3 and a four-byte UTF-8 sequence in version 4.
        draft[0]["text"] = "new \xF0\x9F\x8E\xB5 text";
        draft.push_back(parse_json(
            R"({"kind":"synchronized","language":"deu","description":"Zeilen","timestampFormat":2,"contentType":8,)"
            R"("cues":[{"time":0,"text":""},{"time":70000,"text":"Zwei"}]})"));
        // The first table shows that version 3 refuses content type 7 where version 4 accepts it.
        // The draft's type 8 is likewise replaced by a lower one that passes for version 3.
        if (version == 3) draft[2]["contentType"] = 6;

        const auto plan = check_lyrics_edit(*tag, draft);
        ASSERT_TRUE(plan.ok()) << plan.error();
        // Frame 1 is dropped because its text changed. The unchanged SYLT appears on neither side
        // of the bar, since its frame stays as it is.
        EXPECT_EQ(describe(plan), "drop 1 | USLT SYLT");

        TagBuilder rebuilt(version);
        // Copies the frames that the plan keeps. The literal 1 is the dropped index from the check
        // above and has to change together with it.
        for (std::size_t i = 0; i < tag->frames.size(); ++i) {
            if (i != 1) rebuilt.frame(tag->frames[i].id, tag->frames[i].payload);
        }
        for (const auto& frame : plan->add) rebuilt.frame(frame.id, frame.payload);
        auto written = fernlock::id3::parse_id3_tag(rebuilt.build());
        ASSERT_TRUE(written.ok()) << written.error();
        const Json records = inspect_lyrics(*written)["records"];

        // Frames now stand as TIT2, the kept SYLT, the edited USLT, the new SYLT.
        Json expected = Json::array({draft[1], draft[0], draft[2]});
        // Inspection numbers records by their place in the new tag. The kept SYLT moves from 2 to
        // 1 because the frame before it is gone, and the rewritten USLT goes from 1 to 2.
        expected[0]["sourceIndex"] = 1;
        expected[1]["sourceIndex"] = 2;
        expected[2]["sourceIndex"] = 3;
        // The added record was written without readOnly, but inspection reports it. The other two
        // drafts came from an inspection and have the member already.
        expected[2]["readOnly"] = false;
        ASSERT_EQ(records.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(fernlock::json::equal(records[i], expected[i]))
                << fernlock::json::dump(records[i]) << " vs " << fernlock::json::dump(expected[i]);
        }
    }
}

TEST(LyricsEntry, RequestChecksInOrder) {
    const std::string ok = R"({"ok":true})";
    // Closes off requests that vary the version alone; the row supplies the opening brace, the
    // version and the final brace.
    const std::string empty_source = R"("source":[],"limited":false,"records":[])";
    struct Case {
        std::string request;
        std::string reply;
    };
    // Shows the order of the request checks. A fifth member or a missing records member gets the
    // general message, while a request with four members but no version gets the version message.
    // A limited source with the draft [5] answers with the record limit and not with "must be
    // objects", so the limit is checked first. In the last GCF row readOnly is true beside a
    // changed text, which the draft check refuses just as it does for JSON.
    const Case cases[] = {
        {R"({"version":3,"source":[],"limited":false,"records":[]})", ok},
        {"[]", refusal("Lyrics request must be an object")},
        {R"({"version":3,"source":[],"limited":false,"records":[],"x":1})",
         refusal("Use version/source/limited/records for lyric draft validation")},
        {R"({"version":3,"source":[],"limited":false,"draft":[]})",
         refusal("Use version/source/limited/records for lyric draft validation")},
        {R"({"v":3,"source":[],"limited":false,"records":[]})", refusal("Lyrics ID3 version must be 3 or 4")},
        {R"({"version":2,)" + empty_source + "}", refusal("Lyrics ID3 version must be 3 or 4")},
        {R"({"version":4.0,)" + empty_source + "}", refusal("Lyrics ID3 version must be 3 or 4")},
        {R"({"version":4,"source":{},"limited":false,"records":[]})", refusal("Invalid inspected lyric source")},
        {R"({"version":4,"source":[],"limited":0,"records":[]})", refusal("Lyrics limited must be a boolean")},
        {R"({"version":4,"source":[{"sourceIndex":65536,"readOnly":false}],"limited":false,"records":[]})",
         refusal("Invalid inspected lyric source index")},
        {R"({"version":4,"source":[5],"limited":false,"records":[]})", refusal("Invalid inspected lyric source index")},
        {R"({"version":4,"source":[{"sourceIndex":1,"readOnly":true},{"sourceIndex":1,"readOnly":true}],)"
         R"("limited":false,"records":[]})",
         refusal("Invalid or duplicated inspected lyric source")},
        {R"({"version":4,"source":[{"sourceIndex":1}],"limited":false,"records":[]})",
         refusal("Invalid or duplicated inspected lyric source")},
        {R"({"version":4,"source":[],"limited":false,"records":{}})", refusal("__lyrics must be an array")},
        {R"({"version":4,"source":[],"limited":true,"records":[]})", ok},
        {R"({"version":4,"source":[],"limited":true,"records":[5]})",
         refusal("At most 64 lyrics records may be edited; original preserved")},
        {"GCF profile=delta\n", refusal("Expected a complete generic GCF snapshot")},
        // The same draft checks, reached through a GCF request.
        {"GCF profile=generic\nversion=4\nlimited=false\n## source [1]\n@0 {}\n  kind=plain\n  language=eng\n"
         "  description=\n  sourceIndex=0\n  readOnly=false\n  text=la\n## records [1]\n@0 {}\n  kind=plain\n"
         "  language=eng\n  description=\n  sourceIndex=0\n  readOnly=false\n  text=new\n",
         ok},
        {"GCF profile=generic\nversion=4\nlimited=false\n## source [1]\n@0 {}\n  kind=plain\n  language=eng\n"
         "  description=\n  sourceIndex=0\n  readOnly=false\n  text=la\n## records [1]\n@0 {}\n  kind=plain\n"
         "  language=eng\n  description=\n  sourceIndex=0\n  readOnly=true\n  text=new\n",
         refusal("Unknown or protected lyrics record properties")},
    };
    for (const auto& c : cases) EXPECT_EQ(call_validate(c.request), c.reply) << c.request;
}

TEST(LyricsEntry, SpansAndCallback) {
    EXPECT_EQ(call_validate(nullptr, 0), refusal("Invalid lyrics validation span"));
    // One byte above the limit is refused before anything is read.
    const std::string over(33554433, ' ');
    EXPECT_EQ(call_validate(over), refusal("Invalid lyrics validation span"));
    // Exactly the limit reaches the decoder.
    const std::string padded = R"({"version":3,"source":[],"limited":false,"records":[]})";
    // The limit is 32 MiB, or 32 x 1024 x 1024 = 33554432 bytes. JSON allows white space after a
    // value, so the spaces bring the request to exactly that size without changing its meaning.
    EXPECT_EQ(call_validate(padded + std::string(33554432 - padded.size(), ' ')), R"({"ok":true})");
    // Broken JSON answers the reader's message, still once.
    EXPECT_EQ(fernlock::json::parse(call_validate("{"))->at("ok"), false);
    // Without a callback nothing happens, whatever the span.
    fernlock_lyrics_validate(nullptr, 5, nullptr, nullptr);
}

}  // namespace lyrics_validate_test
