/*
 * Tests how an edited list of ID3 chapter records is checked against the source records and turned
 * into a plan of frames to drop and add. A small tag is built byte by byte, parsed and inspected
 * into JSON records; the table cases then change a fresh copy and compare the whole plan or error
 * as text. Separate tests encode single records for v2.3 and v2.4, start from a parsed tag, or
 * send complete requests through the C entry point as JSON or GCF text. Since results are compared
 * as exact strings, frame order, hex case and message wording all matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chapters/chapter_edit.h"
#include "chapters/chapters.h"
#include "core/request.h"
#include "fernlock.h"
#include "gcf/gcf.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "reply_capture.h"

namespace chapter_validate_test {

namespace {

using namespace id3test;
using fernlock::chapters::ChapterEditPlan;
using fernlock::chapters::check_chapters_edit;
using fernlock::chapters::parse_chapter_record;
using fernlock::chapters::validate_chapter_draft;
using fernlock::json::Json;

// Writes two lowercase digits per byte, high half first, so 0x6b becomes "6b". The expected
// payloads in the tables below must use lowercase hex too, because they are compared as plain
// text.
std::string hex(const std::vector<std::uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// "drop=1,2 CHAP:<hex> CTOC:<hex>"
std::string describe(const ChapterEditPlan& plan) {
    // Both lists are written in the plan's own order, without sorting, so a case also pins the
    // order of dropped indexes and added frames. A plan with nothing in it comes out as "drop=".
    std::string out = "drop=";
    for (std::size_t i = 0; i < plan.drop.size(); ++i) out += (i ? "," : "") + std::to_string(plan.drop[i]);
    for (const auto& frame : plan.add) out += " " + frame.id + ":" + hex(frame.payload);
    return out;
}

// The size counts the content only, not the ten header bytes, and is written syncsafe (seven bits
// per byte) as v2.4 requires. The two zero bytes are the frame flags. A v2.3 fixture could not
// reuse this helper for content of 128 bytes or more, because its sizes are plain integers.
Bytes subframe(std::string_view id, const Bytes& content) {
    return cat({ascii(id), syncsafe(static_cast<std::uint32_t>(content.size())), bytes({0, 0}), content});
}

// Lays out a CHAP payload: the element ID, a zero byte that ends it, four big-endian 32-bit
// numbers, then any subframes. An offset of 0xFFFFFFFF means that no byte offset is given, which
// the JSON records show as null.
Bytes chap(std::string_view id, std::uint32_t start, std::uint32_t end, std::uint32_t start_offset,
           std::uint32_t end_offset, const Bytes& subframes = {}) {
    return cat({ascii(id), bytes({0}), be32(start), be32(end), be32(start_offset), be32(end_offset), subframes});
}

// TXXX "k" = "v", carried as an opaque subframe of c1.
const Bytes kOpaque = subframe("TXXX", bytes({0, 'k', 0, 'v'}));

// A v2.4 tag: TIT2, then c1 (0-1000 ms, offsets 5000/6000, title "One",
// opaque TXXX), c2 (1000-2000 ms, no offsets, no title), and a top-level
// ordered table "toc" listing both, titled "Contents".
fernlock::id3::Id3Tag fixture_tag() {
    const Bytes tag = TagBuilder(4)
                          .frame("TIT2", text_payload(3, ascii("x")))
                          .frame("CHAP", chap("c1", 0, 1000, 5000, 6000,
                                              cat({subframe("TIT2", text_payload(3, ascii("One"))), kOpaque})))
                          .frame("CHAP", chap("c2", 1000, 2000, 0xFFFFFFFF, 0xFFFFFFFF))
                          .frame("CTOC", cat({ascii("toc"), bytes({0, 3, 2}), ascii("c1"), bytes({0}), ascii("c2"),
                                              bytes({0}), subframe("TIT2", text_payload(3, ascii("Contents")))}))
                          .build();
    // The frames are numbered from 0 in the order they were added, so TIT2 is 0, c1 is 1, c2 is 2
    // and the table is 3. These are the numbers seen in "drop=" and in sourceIndex; adding a frame
    // earlier would shift them all. EXPECT is used here because ASSERT macros can only return from
    // a void function.
    auto parsed = fernlock::id3::parse_id3_tag(tag);
    EXPECT_TRUE(parsed.ok());
    return std::move(parsed).value();
}

// Yields c1, c2 and the table at array positions 0, 1 and 2. Each position is one less than the
// record's sourceIndex, which is easy to mix up when writing a case.
Json fixture_records() { return fernlock::chapters::inspect_chapters(fixture_tag())["records"]; }

// Builds the records anew on each call, so a change made by one case cannot leak into the next.
Json draft_with(const std::function<void(Json&)>& change) {
    Json draft = fixture_records();
    change(draft);
    return draft;
}

// Folds success and failure into one string, so that a table needs a single expected value per
// case. The source must hold a JSON array, since the pointer to it is dereferenced directly. The
// default version matches the v2.4 fixture.
std::string validate(const Json& source, bool writable, const Json& draft, std::uint8_t version = 4) {
    auto plan = validate_chapter_draft(version, *source.get_ptr<const fernlock::json::Array*>(), writable, draft);
    return plan ? describe(plan.value()) : "error: " + plan.error();
}

// The ID is pasted into the JSON text as it is, so it must not contain quotes or backslashes. The
// record has no sourceIndex, which is what makes it a new chapter. Its title is empty but present,
// so it still produces a TIT2 subframe holding just the encoding byte.
Json new_chapter(std::string id) {
    return Json::parse(R"({"kind":"chapter","elementId":")" + id +
                       R"(","startTime":1,"endTime":2,"startOffset":null,"endOffset":null,"title":"",)"
                       R"("titlePresent":true,"extraFrames":""})");
}

using Reply = enginetest::ReplyCapture;

// The reply object lives on this stack frame and is read straight after the call, so the callback
// has to run before the entry point returns. Each request must be answered exactly once, with JSON
// and no binary part.
std::string call_validate(const std::string& request) {
    Reply reply;
    fernlock_chapter_validate(request.data(), request.size(), enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.bytes_length, 0u);
    return reply.json;
}

// Going through the JSON writer keeps quoting and escaping right even when the message comes from
// the decoder and not from a literal in this test.
std::string error_reply(const std::string& message) {
    return fernlock::json::dump(Json{{"ok", false}, {"error", message}});
}

// c1's element ID, times and offsets; its opaque TXXX; the table's title.
const std::string kC1Fields = "633100" "00000000" "000003e8" "00001388" "00001770";
// The size 4 covers the encoding byte, "k", its closing zero and "v".
const std::string kOpaqueHex = "54585858" "00000004" "0000" "006b0076";
// The size 9 is one encoding byte, 03 for UTF-8, plus the eight letters of "Contents".
const std::string kTocTitleHex = "54495432" "00000009" "0000" "03" "436f6e74656e7473";

}  // namespace

// Only records that differ from the source cause frames to be written. A changed record is dropped
// by its source index and added again in full, so a new title on c1 gives "drop=1" and one
// complete CHAP frame. Member order and record order do not count as changes.
TEST(ChapterValidatePlan, EditsBecomeExactFrames) {
    const Json source = fixture_records();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string plan;
    };
    const Case cases[] = {
        {"unchanged draft", [](Json&) {}, "drop="},
        {"same records with members in another order",
         [](Json& d) {
             // The reversed copy is built aside and assigned last, because m may refer into d[0],
             // which the loop is still reading.
             Json reordered = Json::object();
             const auto& m = fernlock::json::members(d[0]);
             for (auto it = m.rbegin(); it != m.rend(); ++it) reordered[it->first] = it->second;
             d[0] = reordered;
         },
         "drop="},
        {"same records in another order", [](Json& d) { std::swap(d[0], d[2]); }, "drop="},
        // The title is encoded anew and moves in front of the opaque subframe.
        {"title changed", [](Json& d) { d[0]["title"] = "Uno"; },
         "drop=1 CHAP:" + kC1Fields + "54495432" "00000004" "0000" "03556e6f" + kOpaqueHex},
        {"lacking readOnly counts as changed", [](Json& d) { d[0].erase("readOnly"); },
         "drop=1 CHAP:" + kC1Fields + "54495432" "00000004" "0000" "034f6e65" + kOpaqueHex},
        {"time changed with its offset cleared",
         [](Json& d) {
             // Start and end are tied to their own offsets. Moving the start to 10 ms (0000000a)
             // needs only startOffset cleared to ffffffff; the end time is unchanged, so the end
             // offset 6000 (00001770) may stay.
             d[0]["startTime"] = 10;
             d[0]["startOffset"] = nullptr;
         },
         "drop=1 CHAP:633100" "0000000a" "000003e8" "ffffffff" "00001770" "54495432" "00000004" "0000" "034f6e65" +
             kOpaqueHex},
        {"end time of a chapter without offsets", [](Json& d) { d[1]["endTime"] = 2500; },
         "drop=2 CHAP:633200" "000003e8" "000009c4" "ffffffff" "ffffffff"},
        {"chapter removed with its table entry",
         [](Json& d) {
             // The table is edited before the erase, because removing position 1 moves the table
             // from position 2 to 1. The table must stop listing c2 as well, so both frames 2 and
             // 3 are dropped and only the table is written again.
             d[2]["children"] = Json::array({"c1"});
             d.erase(1);
         },
         "drop=2,3 CTOC:746f6300" "03" "01" "633100" + kTocTitleHex},
        {"new chapter listed by the table",
         [](Json& d) {
             // Clearing ordered turns the flag byte from 03 into 02: bit 1 stands for ordered and
             // bit 2 for top level. The child count grows to 3, and the rewritten table comes
             // before the new chapter, as it does in the draft.
             d[2]["children"].push_back("n");
             d[2]["ordered"] = false;
             d.push_back(new_chapter("n"));
         },
         "drop=3 CTOC:746f6300" "02" "03" "633100" "633200" "6e00" + kTocTitleHex +
             " CHAP:6e00" "00000001" "00000002" "ffffffff" "ffffffff" "54495432" "00000001" "0000" "03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate(source, true, draft_with(c.change)), c.plan);
    }
}

// Encodes single records without a source to compare with, which shows how the tag version alters
// the bytes. Titles are UTF-8 with prefix 03 in v2.4, and UTF-16 with prefix 01 and the byte order
// mark fffe in v2.3.
TEST(ChapterValidatePlan, RecordBodiesPerVersion) {
    // A title of 200 letters pushes the subframe size past 127, where the two size formats part.
    // In v2.4 the size is 1 + 200 = 201, or 1 * 128 + 73, written syncsafe as 00000149. In v2.3 it
    // is 3 + 400 = 403, written plainly as 00000193.
    std::string a200_hex;
    for (int i = 0; i < 200; ++i) a200_hex += "61";
    std::string a200_utf16;
    for (int i = 0; i < 200; ++i) a200_utf16 += "6100";
    struct Case {
        const char* name;
        std::string record;
        int version;
        std::string body;
    };
    const std::string times = "00000001" "00000002" "ffffffff" "ffffffff";
    // The title goes into the JSON text unescaped, so it has to be free of quotes and backslashes.
    // The present flag is passed separately because an empty title can be either a TIT2 subframe
    // without text or no subframe at all.
    const auto chapter = [](const std::string& title, bool present) {
        return R"({"kind":"chapter","elementId":"n","startTime":1,"endTime":2,"startOffset":null,)"
               R"("endOffset":null,"title":")" + title + R"(","titlePresent":)" + (present ? "true" : "false") +
               R"(,"extraFrames":""})";
    };
    const Case cases[] = {
        {"empty title, v2.4", chapter("", true), 4, "6e00" + times + "54495432" "00000001" "0000" "03"},
        {"empty title, v2.3", chapter("", true), 3, "6e00" + times + "54495432" "00000003" "0000" "01fffe"},
        {"no title", chapter("", false), 4, "6e00" + times},
        {"Latin-1 ID and UTF-16 title, v2.3",
         R"({"kind":"chapter","elementId":"\u00e9","startTime":1,"endTime":2,"startOffset":null,"endOffset":null,)"
         R"("title":"H\u00e9","titlePresent":true,"extraFrames":""})",
         3, "e900" + times + "54495432" "00000007" "0000" "01fffe4800e900"},
        {"syncsafe size above 127", chapter(std::string(200, 'a'), true), 4,
         "6e00" + times + "54495432" "00000149" "0000" "03" + a200_hex},
        {"plain size, v2.3", chapter(std::string(200, 'a'), true), 3,
         "6e00" + times + "54495432" "00000193" "0000" "01fffe" + a200_utf16},
        {"ordered table",
         R"({"kind":"toc","elementId":"t","topLevel":false,"ordered":true,"children":["a","b"],"title":"",)"
         R"("titlePresent":false,"extraFrames":""})",
         4, "7400" "01" "02" "6100" "6200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = parse_chapter_record(Json::parse(c.record), nullptr, static_cast<std::uint8_t>(c.version));
        ASSERT_TRUE(frame.ok()) << frame.error();
        // The expected frame type is found by searching the record text for "toc" in quotes, so a
        // chapter case must not use that exact word as its ID or title.
        EXPECT_EQ(frame->id, c.record.find("\"toc\"") != std::string::npos ? "CTOC" : "CHAP");
        EXPECT_EQ(hex(frame->payload), c.body);
    }
    EXPECT_EQ(parse_chapter_record(Json::array(), nullptr, 4).error(), "Chapter records must be objects");
}

// Each case expects one exact message, so it also fixes which rule answers when a change breaks
// several. Giving c2 the ID "c1", for example, also leaves the table listing a missing c2, yet the
// repeated ID is what gets reported.
TEST(ChapterValidateRules, FirstBrokenRuleAnswers) {
    const Json source = fixture_records();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string message;
        // Cases that leave this out run against a writable source.
        bool writable = true;
    };
    // An offset may stay exactly as it was or become null, and nothing else. So 5001 in place of
    // 5000 is refused, and so is an offset of 0 on a new chapter. A new chapter must also spell
    // out null; leaving the member out is not the same as clearing it.
    const std::string keep = "Keep chapter byte offsets or explicitly clear them to use timestamps";
    const std::string unknown = "Unknown/protected chapter properties";
    const std::string opaque = "Invalid opaque chapter subframe encoding";
    const std::string retained = "Original chapter kind and opaque subframes must be retained";
    const Case cases[] = {
        {"not an array", [](Json& d) { d = Json::object(); }, "__chapters must be an array"},
        {"changed while protected", [](Json& d) { d[0]["title"] = "x"; },
         "Chapter graph is protected or exceeds 512 records", false},
        {"513 entries",
         [](Json& d) {
             // The three fixture records plus 510 new ones make 513, one above the limit of 512.
             // Every added ID is different, so the repeated ID rule cannot answer instead.
             for (int i = 0; i < 510; ++i) d.push_back(new_chapter("n" + std::to_string(i)));
         },
         "Chapter graph is protected or exceeds 512 records"},
        {"graph broken", [](Json& d) { d[1]["elementId"] = "c1"; }, "Chapter and TOC IDs must be unique"},
        {"null source index", [](Json& d) { d[0]["sourceIndex"] = nullptr; }, "Invalid chapter source index"},
        {"negative source index", [](Json& d) { d[0]["sourceIndex"] = -1; }, "Invalid chapter source index"},
        {"fractional source index", [](Json& d) { d[0]["sourceIndex"] = 1.0; }, "Invalid chapter source index"},
        {"repeated source index", [](Json& d) { d[1]["sourceIndex"] = 1; }, "Repeated chapter source index"},
        {"unknown source index", [](Json& d) { d[1]["sourceIndex"] = 9; }, "Unknown chapter source index"},
        {"readOnly true", [](Json& d) { d[0]["readOnly"] = true; }, unknown},
        {"readOnly null", [](Json& d) { d[0]["readOnly"] = nullptr; }, unknown},
        {"reason", [](Json& d) { d[0]["reason"] = ""; }, unknown},
        {"table key on a chapter", [](Json& d) { d[0]["ordered"] = true; }, unknown},
        {"missing kind", [](Json& d) { d[0].erase("kind"); }, "Chapter kind must be a string"},
        {"unknown kind", [](Json& d) { d[0]["kind"] = "part"; }, "Unknown chapter kind"},
        {"opaque subframes changed", [](Json& d) { d[0]["extraFrames"] = ""; }, retained},
        {"kind changed",
         [](Json& d) {
             // The replacement is a complete table record that keeps source index 2, so no missing
             // or unknown member can be blamed and the change of kind itself is what gets refused.
             d[1] = {{"sourceIndex", 2}, {"readOnly", false}, {"elementId", "c2"}, {"kind", "toc"},
                     {"topLevel", false}, {"ordered", false}, {"children", {"c1"}}, {"title", ""},
                     {"titlePresent", false}, {"extraFrames", ""}};
         },
         retained},
        {"end before start", [](Json& d) { d[1]["endTime"] = 999; }, "Chapter end precedes its start"},
        {"start time text", [](Json& d) { d[1]["startTime"] = "5"; }, "Chapter startTime must be a uint32"},
        {"end time 2^32", [](Json& d) { d[1]["endTime"] = 4294967296u; }, "Chapter endTime must be a uint32"},
        {"ordered missing", [](Json& d) { d[2].erase("ordered"); }, "Chapter ordered must be boolean"},
        {"new chapter with start offset 0",
         [](Json& d) {
             // The new chapter is appended after the three fixture records, hence position 3 in
             // this and the following cases.
             d.push_back(new_chapter("n"));
             d[3]["startOffset"] = 0;
         },
         keep},
        {"new chapter without endOffset",
         [](Json& d) {
             d.push_back(new_chapter("n"));
             d[3].erase("endOffset");
         },
         keep},
        {"offset changed", [](Json& d) { d[0]["startOffset"] = 5001; }, keep},
        {"time changed under a kept offset", [](Json& d) { d[0]["startTime"] = 1; },
         "Changing an indexed chapter time requires explicitly clearing its byte offset"},
        {"end time changed under a kept offset", [](Json& d) { d[0]["endTime"] = 1001; },
         "Changing an indexed chapter time requires explicitly clearing its byte offset"},
        {"line break in opaque subframes",
         [](Json& d) {
             d.push_back(new_chapter("n"));
             d[3]["extraFrames"] = "AAAA\nAAAA";
         },
         opaque},
        {"padding missing",
         [](Json& d) {
             d.push_back(new_chapter("n"));
             d[3]["extraFrames"] = "AA";
         },
         opaque},
        {"new chapter with opaque subframes",
         [](Json& d) {
             // "AAAA" passes the encoding check that refuses "AA" and the text with a line break,
             // so this case reaches the later rule that new chapters may not bring opaque
             // subframes at all.
             d.push_back(new_chapter("n"));
             d[3]["extraFrames"] = "AAAA";
         },
         "New chapters cannot inject opaque subframes"},
        {"title of 65537 bytes", [](Json& d) { d[1]["title"] = std::string(65537, 'a'); },
         "Chapter title exceeds text bounds"},
        {"title with NUL", [](Json& d) { d[1]["title"] = std::string("a\0b", 3); },
         "Chapter title exceeds text bounds"},
        {"named without titlePresent", [](Json& d) { d[0]["titlePresent"] = false; },
         "A named chapter needs titlePresent"},
        {"titlePresent missing", [](Json& d) { d[1].erase("titlePresent"); }, "Chapter titlePresent must be boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate(source, c.writable, draft_with(c.change)), "error: " + c.message);
    }
    // Accepted at the bounds.
    EXPECT_EQ(validate(source, false, source), "drop=");
    // A title of exactly 65536 bytes is still accepted. With the encoding byte the subframe size
    // is 65537, or 4 * 16384 + 1, which is 00040001 in syncsafe form.
    const std::string longest = validate(source, true, draft_with([](Json& d) {
        d[1]["title"] = std::string(65536, 'a');
        d[1]["titlePresent"] = true;
    }));
    const std::string head = "drop=2 CHAP:633200000003e8000007d0ffffffffffffffff54495432000400010000";
    // The beginning and the total length are compared separately, so a failure does not print the
    // whole title. Each byte takes two hex digits, hence 2 * (1 + 65536) after the header.
    EXPECT_EQ(longest.substr(0, head.size()), head);
    EXPECT_EQ(longest.size(), head.size() + 2 * (1 + 65536));
}

// Source record 4 is protected and carries no element ID, while record 7 can be edited. The three
// drafts in turn change the protected record, leave it out, and keep it while removing the other
// one.
TEST(ChapterValidateRules, ProtectedSourceRecords) {
    const Json source = Json::parse(
        R"([{"sourceIndex":4,"kind":"chapter","readOnly":true,"reason":"Flagged chapter frames remain protected"},)"
        R"({"sourceIndex":7,"readOnly":false,"elementId":"c","kind":"chapter","startTime":0,"endTime":1,)"
        R"("startOffset":null,"endOffset":null,"title":"","titlePresent":false,"extraFrames":""}])");
    // This record leaves out readOnly and reason and is otherwise a well-formed chapter, so the
    // refusal has to come from the protected state stored in the source, not from anything the
    // draft says about itself.
    Json edited = Json::parse(R"([{"sourceIndex":4,"kind":"chapter","elementId":"p","startTime":0,"endTime":1,)"
                              R"("startOffset":null,"endOffset":null,"title":"","titlePresent":false,)"
                              R"("extraFrames":""}])");
    // Record 7 is copied over unchanged, which leaves record 4 as the only difference.
    edited.push_back(source[1]);
    EXPECT_EQ(validate(source, true, edited), "error: Protected chapter cannot be edited");
    EXPECT_EQ(validate(source, true, Json::array({source[1]})), "error: Protected chapter cannot be removed");
    // Record 4 is intact here, yet removing record 7 is still refused: with a protected record
    // whose ID is not known, the graph as a whole cannot be changed.
    EXPECT_EQ(validate(source, true, Json::array({source[0]})), "error: Opaque chapter identities prevent graph editing");
}

// Here the source records come from the tag itself and are not passed in. An empty array is a
// valid draft that removes all three chapter frames, while a JSON null is not an array and is
// refused.
TEST(ChapterValidateRules, RichEditPathInspectsTheTag) {
    const auto tag = fixture_tag();
    auto unchanged = check_chapters_edit(tag, fixture_records());
    ASSERT_TRUE(unchanged.ok());
    EXPECT_TRUE(unchanged->empty());
    auto removed = check_chapters_edit(tag, Json::array());
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(describe(removed.value()), "drop=1,2,3");
    EXPECT_EQ(check_chapters_edit(tag, Json()).error(), "__chapters must be an array");
}

TEST(ChapterValidateEntry, RequestChecksInOrder) {
    const Json records = fixture_records();
    // Starts from a request that passes, with source and records equal, so each change introduces
    // just the defect that its case names.
    const auto request = [&](const std::function<void(Json&)>& change) {
        Json r = {{"version", 4}, {"source", records}, {"writable", true}, {"records", records}};
        change(r);
        return fernlock::json::dump(r);
    };
    std::string big_source = "[";
    // Indexes run from 0 to 512 without repeats, and every record has readOnly, so the count of
    // 513 is the only thing wrong with this source.
    for (int i = 0; i < 513; ++i) big_source += (i ? "," : "") + std::string(R"({"sourceIndex":)") + std::to_string(i) + R"(,"readOnly":false})";
    big_source += "]";
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const std::string ok = R"({"ok":true})";
    // The member count is checked apart from the names. Swapping records for draft keeps four
    // members, so that request gets past the count and fails later because records is not an
    // array. Version 4.0 is refused although it equals 4, since an integer is required.
    const Case cases[] = {
        {"unchanged", request([](Json&) {}), ok},
        {"one title changed", request([](Json& r) { r["records"][0]["title"] = "Uno"; }), ok},
        {"array", "[1]", error_reply("Chapter validation needs an object")},
        {"fifth member", request([](Json& r) { r["extra"] = 1; }),
         error_reply("Use version/source/writable/records for chapter validation")},
        {"three members", request([](Json& r) { r.erase("records"); }),
         error_reply("Use version/source/writable/records for chapter validation")},
        {"version 2", request([](Json& r) { r["version"] = 2; }), error_reply("Chapter version must be 3 or 4")},
        {"version 4.0", request([](Json& r) { r["version"] = 4.0; }), error_reply("Chapter version must be 3 or 4")},
        {"version text", request([](Json& r) { r["version"] = "4"; }), error_reply("Chapter version must be 3 or 4")},
        {"source object", request([](Json& r) { r["source"] = Json::object(); }),
         error_reply("Invalid inspected chapter source")},
        {"513 source records",
         R"({"version":3,"source":)" + big_source + R"(,"writable":true,"records":[]})",
         error_reply("Invalid inspected chapter source")},
        {"ordinal 65536", request([](Json& r) { r["source"][0]["sourceIndex"] = 65536; }),
         error_reply("Invalid inspected chapter ordinal")},
        {"ordinal missing", request([](Json& r) { r["source"][0].erase("sourceIndex"); }),
         error_reply("Invalid inspected chapter ordinal")},
        {"ordinal repeated", request([](Json& r) { r["source"][1]["sourceIndex"] = 1; }),
         error_reply("Invalid inspected chapter source")},
        {"readOnly missing", request([](Json& r) { r["source"][2].erase("readOnly"); }),
         error_reply("Invalid inspected chapter source")},
        {"writable text", request([](Json& r) { r["writable"] = "yes"; }),
         error_reply("Chapter writable must be boolean")},
        {"records renamed", request([](Json& r) { r.erase("records"); r["draft"] = Json::array(); }),
         error_reply("__chapters must be an array")},
        {"draft rule", request([](Json& r) { r["records"][0]["startOffset"] = 1; }),
         error_reply("Keep chapter byte offsets or explicitly clear them to use timestamps")},
        // The draft is checked as given: a source that is not writable refuses
        // any change.
        {"not writable", request([](Json& r) {
             // Emptying the records is needed to provoke the refusal; with an unchanged draft, a
             // source that is not writable is still accepted.
             r["writable"] = false;
             r["records"] = Json::array();
         }),
         error_reply("Chapter graph is protected or exceeds 512 records")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_validate(c.request), c.reply);
    }
    // Ordinal 65535 is the highest accepted.
    EXPECT_EQ(call_validate(R"({"version":3,"source":[{"sourceIndex":65535,"readOnly":true}],"writable":false,)"
                            R"("records":[{"sourceIndex":65535,"readOnly":true}]})"),
              ok);
}

TEST(ChapterValidateEntry, DecodingAndSpans) {
    // Decoder messages pass through unchanged.
    for (const std::string& text : {std::string("{\"version\":"), std::string("\xFF{}"),
                                   std::string("GCF profile=other\nversion=4\n")}) {
        // The expected message is taken from the decoder itself, so rewording it there does not
        // break this test. What is checked is that the entry point reports that message and adds
        // nothing to it.
        auto decoded = fernlock::decode_structured_request(text.data(), text.size(), 50331648);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(call_validate(text), error_reply(decoded.error()));
    }

    // A GCF snapshot of a request is read like its JSON form.
    const Json records = fixture_records();
    Json request = {{"version", 4}, {"source", records}, {"writable", true}, {"records", records}};
    auto accepted = fernlock::gcf::encode_gcf_generic(request);
    ASSERT_TRUE(accepted.ok());
    // Confirms that the text really starts with the GCF header, so the calls below go through GCF
    // decoding and not through JSON.
    ASSERT_EQ(accepted->rfind("GCF profile=generic\n", 0), 0u);
    EXPECT_EQ(call_validate(accepted.value()), R"({"ok":true})");
    // Moves c1's start from 0 to 7 ms while its start offset 5000 stays, which shows that the
    // draft rules also apply to records that arrive as GCF.
    request["records"][0]["startTime"] = 7;
    auto refused = fernlock::gcf::encode_gcf_generic(request);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(call_validate(refused.value()),
              error_reply("Changing an indexed chapter time requires explicitly clearing its byte offset"));
    // This snapshot decodes without trouble but has only two members, so the answer comes from the
    // member count check and not from the decoder.
    EXPECT_EQ(call_validate("GCF profile=generic\nversion=3\nwritable=true\n"),
              error_reply("Use version/source/writable/records for chapter validation"));

    // Spans are refused before anything is read; a null callback does nothing.
    enginetest::expect_span_refusals(fernlock_chapter_validate, error_reply("Invalid chapter validation span"));
}

}  // namespace chapter_validate_test
