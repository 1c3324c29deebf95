/*
 * Checks the two steps of a chapter repair. The review takes inspected records, ordinals to remove
 * and a rebuild choice, and replies with the complete target plus the cause of each removal. The
 * edit check then takes the tag, that same request marked as reviewed and the target, and turns
 * them into frame indexes to drop and frames to add. It refuses when the tag, the request or the
 * target no longer match, so the edit tests first run the review to get a target. Review replies
 * are compared as whole JSON text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chapters/chapter_repair.h"
#include "chapters/chapters.h"
#include "fernlock.h"
#include "gcf/gcf.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "reply_capture.h"

namespace chapter_repair_test {

namespace {

using namespace id3test;
using fernlock::chapters::check_chapter_repair_edit;
using fernlock::json::Json;

const std::string kReconstruction =
    "Contents reconstruction replaces the complete old TOC, including its nested metadata";

// An editable chapter as the inspector would report it. The end is always start + 10 and the
// offsets are null, so a test picks only the ordinal, the ID and the start time, which decide
// removal, identity and sort order.
Json chapter(std::uint64_t ordinal, const std::string& id, std::uint64_t start, bool read_only = false) {
    return {{"sourceIndex", ordinal}, {"readOnly", read_only}, {"elementId", id},   {"kind", "chapter"},
            {"startTime", start},     {"endTime", start + 10}, {"startOffset", nullptr}, {"endOffset", nullptr},
            {"title", ""},            {"titlePresent", false}, {"extraFrames", ""}};
}

// Children are element IDs, not ordinals, so a table depends on the identity of the records it
// lists.
Json toc(std::uint64_t ordinal, const std::string& id, bool top, Json children) {
    return {{"sourceIndex", ordinal}, {"readOnly", false}, {"elementId", id}, {"kind", "toc"},
            {"topLevel", top},        {"ordered", true},   {"children", std::move(children)},
            {"title", ""},            {"titlePresent", false}, {"extraFrames", ""}};
}

// A protected record has an ordinal and a kind but no element ID or times. It can be removed by
// ordinal, but nothing in it can be used to check references or to sort.
Json protected_record(std::uint64_t ordinal, const std::string& kind) {
    return {{"sourceIndex", ordinal}, {"kind", kind}, {"readOnly", true}, {"reason", "Flagged chapter frames remain protected"}};
}

// An array of the given values (a braced list of one Json would copy it).
Json arr(std::initializer_list<Json> items) {
    Json out = Json::array();
    for (const Json& item : items) out.push_back(item);
    return out;
}

// The table a rebuild is expected to generate. It has no sourceIndex or readOnly member, as it
// does not come from the tag. Numbers start at 1 and skip IDs that a kept chapter already uses.
Json contents(int number, bool top, Json children) {
    return {{"kind", "toc"},        {"elementId", "sablecrest-contents-" + std::to_string(number)},
            {"title", "Contents"},  {"titlePresent", true},
            {"extraFrames", ""},    {"topLevel", top},
            {"ordered", true},      {"children", std::move(children)}};
}

// A row of the reply's removal list. It carries the full record next to its ordinal, so the reader
// of a reply sees what would be lost.
Json removed(const Json& record, const std::string& cause) {
    return {{"sourceIndex", record["sourceIndex"]}, {"record", record}, {"cause", cause}};
}

std::string request(const Json& source, const Json& remove, bool rebuild) {
    return fernlock::json::dump(Json{{"source", source}, {"remove", remove}, {"rebuildContents", rebuild}});
}

std::string success(const Json& records, const Json& removed_rows, bool rebuild) {
    return fernlock::json::dump(
        Json{{"records", records}, {"removed", removed_rows}, {"rebuildContents", rebuild}, {"ok", true}});
}

std::string error_reply(const std::string& message) {
    return fernlock::json::dump(Json{{"ok", false}, {"error", message}});
}

using Reply = enginetest::ReplyCapture;

// Goes through the C entry point with a pointer and a length. The reply must arrive in exactly one
// callback and carry JSON with no binary part, for errors as well as for successes.
std::string call_review(const std::string& text) {
    Reply reply;
    fernlock_chapter_repair_review(text.data(), text.size(), enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.bytes_length, 0u);
    return reply.json;
}

// n chapters "c0".."c<n-1>" with ordinals 0.. and start times 0..
Json chapters(std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(chapter(i, "c" + std::to_string(i), i));
    return list;
}

// Takes the half-open range from first to last, which matches how the expected groups are cut.
Json ids(const Json& records, std::size_t first, std::size_t last) {
    Json out = Json::array();
    for (std::size_t i = first; i < last; ++i) out.push_back(records[i]["elementId"]);
    return out;
}

std::string hex(const std::vector<std::uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

TEST(ChapterRepairReview, TargetsAndCauses) {
    // Chapter a comes before b in the source but starts later (500 against 100). Source order and
    // start order therefore give different results, and a test can tell which one was used.
    const Json a = chapter(1, "a", 500);
    const Json b = chapter(2, "b", 100);
    const Json t = toc(0, "toc", true, {"a", "b"});
    const Json source = arr({t, a, b});
    // Both start at 50, and the one listed first has the higher ordinal. The expected order x, y
    // shows that ties follow the position in the source, not the ordinal.
    const Json tie1 = chapter(4, "x", 50);
    const Json tie2 = chapter(3, "y", 50);
    const Json locked = protected_record(5, "chapter");
    const Json locked_toc = protected_record(6, "toc");
    // Uses the ID that the first generated table would get, so the rebuild has to move on to
    // number 2.
    const Json taken = chapter(7, "sablecrest-contents-1", 0);
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    // Without a rebuild the remaining records must be consistent on their own, so a table that
    // lists a removed chapter is an error. A rebuild drops all old tables, even protected ones,
    // but a protected chapter blocks it until removed. Removal rows follow the source order, not
    // the order of the request: {1, 0} gives the row for 0 first. A table that was also named in
    // remove is reported as an explicit removal. When no chapters are left, no new table is made.
    const Case cases[] = {
        {"empty source, rebuilt", request(Json::array(), Json::array(), true),
         success(Json::array(), Json::array(), true)},
        {"nothing removed", request(source, Json::array(), false), success(source, Json::array(), false)},
        // The kept records stay in source order without a rebuild.
        {"table and chapter removed", request(source, {1, 0}, false),
         success(arr({b}), arr({removed(t, "Explicit removal"), removed(a, "Explicit removal")}), false)},
        {"chapter listed by the table removed", request(source, {1}, false),
         error_reply("TOC references a missing chapter/TOC")},
        {"protected record kept without rebuild", request(arr({a, locked}), Json::array(), false),
         error_reply("Opaque chapter identities prevent graph editing")},
        {"rebuilt, sorted by start", request(source, Json::array(), true),
         success(arr({b, a, contents(1, true, {"b", "a"})}), arr({removed(t, kReconstruction)}), true)},
        {"rebuilt, table named in remove", request(source, {0}, true),
         success(arr({b, a, contents(1, true, {"b", "a"})}), arr({removed(t, "Explicit removal")}), true)},
        {"rebuilt, ties keep source order", request(arr({tie1, a, tie2}), Json::array(), true),
         success(arr({tie1, tie2, a, contents(1, true, {"x", "y", "a"})}), Json::array(), true)},
        {"rebuilt, protected chapter kept", request(arr({a, locked}), Json::array(), true),
         error_reply("Remove or resolve protected chapter records before rebuilding contents")},
        {"rebuilt, protected chapter removed", request(arr({a, locked, locked_toc}), {5}, true),
         success(arr({a, contents(1, true, {"a"})}),
                 arr({removed(locked, "Explicit removal"), removed(locked_toc, kReconstruction)}), true)},
        {"rebuilt, only tables left", request(arr({t}), Json::array(), true),
         success(Json::array(), arr({removed(t, kReconstruction)}), true)},
        {"rebuilt, duplicate IDs", request(arr({a, chapter(8, "a", 9)}), Json::array(), true),
         error_reply("Choose which duplicate chapter ID to retain before rebuilding contents")},
        {"rebuilt, duplicate removed", request(arr({a, chapter(8, "a", 9)}), {8}, true),
         success(arr({a, contents(1, true, {"a"})}), arr({removed(chapter(8, "a", 9), "Explicit removal")}), true)},
        {"rebuilt, generated ID taken", request(arr({a, taken}), Json::array(), true),
         success(arr({taken, a, contents(2, true, {"sablecrest-contents-1", "a"})}), Json::array(), true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_review(c.request), c.reply);
    }
}

TEST(ChapterRepairReview, RebuildReadsOnlyWhatItNeeds) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string message;
    };
    // Each change breaks one member of a record that would otherwise pass. The character in the
    // second row is U+20AC, which lies outside Latin-1, and 4294967296 is one above the largest
    // uint32.
    const Case cases[] = {
        {"element ID missing", [](Json& r) { r.erase("elementId"); }, "Chapter elementId must be a string"},
        {"element ID not Latin-1", [](Json& r) { r["elementId"] = "\xE2\x82\xAC"; },
         "Chapter IDs must use Latin-1 bytes"},
        {"start time missing", [](Json& r) { r.erase("startTime"); }, "Chapter startTime must be a uint32"},
        {"start time 2^32", [](Json& r) { r["startTime"] = 4294967296u; }, "Chapter startTime must be a uint32"},
        {"end time negative", [](Json& r) { r["endTime"] = -1; }, "Chapter endTime must be a uint32"},
        {"readOnly not false", [](Json& r) { r["readOnly"] = true; },
         "Remove or resolve protected chapter records before rebuilding contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = chapter(1, "a", 5);
        c.change(record);
        EXPECT_EQ(call_review(request(arr({record}), Json::array(), true)), error_reply(c.message));
    }
    // An end before the start is not this check's business.
    Json backwards = chapter(1, "a", 5);
    // The end is checked for its range only, so 1 passes with a start of 5 and is copied to the
    // target as it is.
    backwards["endTime"] = 1;
    EXPECT_EQ(call_review(request(arr({backwards}), Json::array(), true)),
              success(arr({backwards, contents(1, true, {"a"})}), Json::array(), true));
}

TEST(ChapterRepairReview, GroupsOfTwoHundredFiftyFive) {
    // A table holds at most 255 children, which is where one table stops being enough. 256
    // chapters need groups of 255 and 1 plus a parent. 509 need groups of 255 and 254 plus a
    // parent, which makes exactly 512 records.
    for (const std::size_t n : {255u, 256u, 300u, 509u}) {
        SCOPED_TRACE(n);
        const Json source = chapters(n);
        Json records = source;
        if (n <= 255) {
            records.push_back(contents(1, true, ids(source, 0, n)));
        } else {
            Json nested = Json::array();
            int number = 0;
            for (std::size_t first = 0; first < n; first += 255) {
                // The groups are not top level and take numbers 1 and up in chapter order. The
                // parent comes last with the next number and lists the groups instead of the
                // chapters.
                records.push_back(contents(++number, false, ids(source, first, std::min(n, first + 255))));
                nested.push_back("sablecrest-contents-" + std::to_string(number));
            }
            records.push_back(contents(++number, true, nested));
        }
        EXPECT_EQ(call_review(request(source, Json::array(), true)), success(records, Json::array(), true));
    }
    // 510 chapters plus two groups and a parent make 513 records. With one chapter removed it is
    // 509 + 3 = 512, so the limit applies to the finished target and not to the request.
    EXPECT_EQ(call_review(request(chapters(510), Json::array(), true)),
              error_reply("Rebuilt contents would exceed the 512-record limit"));
    // Removing one of them brings the target back within the limit.
    EXPECT_EQ(Json::parse(call_review(request(chapters(510), {0}, true)))["records"].size(), 512u);
}

TEST(ChapterRepairReview, RequestChecksInOrder) {
    const Json a = chapter(2, "a", 0);
    // The entries are strings, not records, so the count message can appear only if the length is
    // checked before the first record is looked at.
    Json source513 = Json::array();
    for (int i = 0; i < 513; ++i) source513.push_back("junk");
    // Holds mostly ordinals that the one-record source does not have. Getting the length message
    // shows that the size is tested before the ordinals are looked up.
    Json remove513 = Json::array();
    for (int i = 0; i < 513; ++i) remove513.push_back(i);
    struct Case {
        const char* name;
        std::string request;
        std::string message;
    };
    const std::string removals = "Repair removals must be an array of at most 512 source ordinals";
    const std::string ordinal = "Invalid inspected chapter ordinal";
    const std::string invalid_source = "Invalid inspected repair source";
    // Starts from a request that would be accepted and applies one change to it, so the message
    // belongs to that change. The source holds a single record with ordinal 2.
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json r = {{"source", arr({a})}, {"remove", Json::array()}, {"rebuildContents", false}};
        change(r);
        return fernlock::json::dump(r);
    };
    const Case cases[] = {
        {"array", "[]", "Chapter repair review must be an object"},
        {"fourth member", with([](Json& r) { r["reviewed"] = true; }),
         "Use source/remove/rebuildContents for repair review"},
        {"two members", with([](Json& r) { r.erase("remove"); }), "Use source/remove/rebuildContents for repair review"},
        {"source renamed", with([](Json& r) {
             // Renaming a member keeps the number of members at three. The request passes the
             // count check and fails at the check for the missing member itself.
             r.erase("source");
             r["records"] = Json::array();
         }),
         "Complete inspected source records are required"},
        {"source object", with([](Json& r) { r["source"] = Json::object(); }),
         "Complete inspected source records are required"},
        {"rebuild renamed", with([](Json& r) {
             r.erase("rebuildContents");
             r["rebuild"] = true;
         }),
         "Rebuild choice must be boolean"},
        {"rebuild text", with([](Json& r) { r["rebuildContents"] = "yes"; }), "Rebuild choice must be boolean"},
        {"remove renamed", with([](Json& r) {
             r["source"] = Json::array();
             r.erase("remove");
             r["drop"] = Json::array();
         }),
         removals},
        {"513 source records", with([&](Json& r) { r["source"] = source513; }),
         "Repair requires all chapter records within the 512-record limit"},
        {"ordinal 65536", with([](Json& r) { r["source"][0]["sourceIndex"] = 65536; }), ordinal},
        {"ordinal missing", with([](Json& r) { r["source"][0].erase("sourceIndex"); }), ordinal},
        {"ordinal negative", with([](Json& r) { r["source"][0]["sourceIndex"] = -2; }), ordinal},
        {"record not an object", with([](Json& r) { r["source"][0] = 2; }), ordinal},
        {"ordinal repeated", with([&](Json& r) { r["source"].push_back(a); }), invalid_source},
        {"readOnly missing", with([](Json& r) { r["source"][0].erase("readOnly"); }), invalid_source},
        {"readOnly text", with([](Json& r) { r["source"][0]["readOnly"] = "false"; }), invalid_source},
        {"remove null", with([](Json& r) { r["remove"] = nullptr; }), removals},
        {"remove of 513", with([&](Json& r) { r["remove"] = remove513; }), removals},
        {"remove -1", with([](Json& r) { r["remove"] = {-1}; }), "Repair removals must be source ordinals"},
        {"remove 1.5", with([](Json& r) { r["remove"] = {1.5}; }), "Repair removals must be source ordinals"},
        {"remove repeated", with([](Json& r) { r["remove"] = {2, 2}; }), "Unknown or repeated repair removal ordinal"},
        {"remove unknown", with([](Json& r) { r["remove"] = {3}; }), "Unknown or repeated repair removal ordinal"},
        {"remove against empty source", with([](Json& r) {
             // With no source records, even ordinal 0 is unknown.
             r["source"] = Json::array();
             r["remove"] = {0};
         }),
         "Unknown or repeated repair removal ordinal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_review(c.request), error_reply(c.message));
    }
    // 65535 is the highest accepted ordinal, next to the refused 65536 in the table.
    Json highest = chapter(65535, "a", 0);
    EXPECT_EQ(call_review(request(arr({highest}), Json::array(), false)), success(arr({highest}), Json::array(), false));
}

TEST(ChapterRepairReview, GcfRequestsAndSpans) {
    const Json a = chapter(1, "a", 0);
    const Json value = {{"source", arr({a})}, {"remove", Json::array()}, {"rebuildContents", true}};
    // The review also accepts a request in GCF and still answers in JSON. The header line is
    // checked first, because a text without it would not show that the GCF path was taken.
    auto text = fernlock::gcf::encode_gcf_generic(value);
    ASSERT_TRUE(text.ok());
    ASSERT_EQ(text->rfind("GCF profile=generic\n", 0), 0u);
    EXPECT_EQ(call_review(text.value()), success(arr({a, contents(1, true, {"a"})}), Json::array(), true));
    // A delta header is refused as such, before the members count. The next request has a proper
    // header but just one member, so it fails at the same check as a JSON request would.
    EXPECT_EQ(call_review("GCF profile=generic delta=1\nrebuildContents=true\n"),
              error_reply("Expected a complete generic GCF snapshot"));
    EXPECT_EQ(call_review("GCF profile=generic\nrebuildContents=true\n"),
              error_reply("Use source/remove/rebuildContents for repair review"));

    enginetest::expect_span_refusals(fernlock_chapter_repair_review, error_reply("Invalid chapter repair span"));
}

namespace {

// Both byte offsets are set to 0xFFFFFFFF, the value for an unused offset, so these chapters are
// defined by their times alone.
Bytes chap_frame(std::string_view id, std::uint32_t start, std::uint32_t end) {
    return cat({ascii(id), bytes({0}), be32(start), be32(end), be32(0xFFFFFFFF), be32(0xFFFFFFFF)});
}

// TIT2, a top-level table "toc" listing c1 and c2, then c2 (2000 ms) and c1
// (1000 ms), so a rebuild lists c1 first.
fernlock::id3::Id3Tag repair_tag(std::uint32_t c2_start = 2000) {
    // The frame order fixes the ordinals: TIT2 is 0, the table 1, c2 2 and c1 3. Ordinals count
    // all frames of the tag, not just the chapter ones. The parameter allows a second tag that
    // differs in one start time only.
    const Bytes data = TagBuilder(4)
                           .frame("TIT2", text_payload(3, ascii("x")))
                           .frame("CTOC", cat({ascii("toc"), bytes({0, 3, 2}), ascii("c1"), bytes({0}), ascii("c2"),
                                               bytes({0})}))
                           .frame("CHAP", chap_frame("c2", c2_start, 3000))
                           .frame("CHAP", chap_frame("c1", 1000, 2000))
                           .build();
    auto tag = fernlock::id3::parse_id3_tag(data);
    EXPECT_TRUE(tag.ok());
    return std::move(tag).value();
}

// The review the application would have shown for the tag.
Json reviewed_repair(const fernlock::id3::Id3Tag& tag, const Json& remove, bool rebuild) {
    // The source is taken from the inspector because the edit check compares it with what the tag
    // holds now.
    const Json source = fernlock::chapters::inspect_chapters(tag)["records"];
    return {{"source", source}, {"remove", remove}, {"rebuildContents", rebuild}, {"reviewed", true}};
}

Json approved_target(const Json& repair) {
    Json r = repair;
    // The review accepts exactly three members, so the approval mark has to go before the request
    // is sent to it.
    r.erase("reviewed");
    return Json::parse(call_review(fernlock::json::dump(r)))["records"];
}

std::string plan_of(const fernlock::id3::Id3Tag& tag, const Json& repair, const Json& target) {
    // Flattens the plan into one line, with the dropped frame indexes first and then each added
    // frame as its ID and hex payload. A refusal starts with "error: ", so it can't be mistaken
    // for a plan.
    auto plan = check_chapter_repair_edit(tag, repair, target);
    if (!plan) return "error: " + plan.error();
    std::string out = "drop=";
    for (std::size_t i = 0; i < plan->drop.size(); ++i) out += (i ? "," : "") + std::to_string(plan->drop[i]);
    for (const auto& frame : plan->add) out += " " + frame.id + ":" + hex(frame.payload);
    return out;
}

}  // namespace

TEST(ChapterRepairEdit, ApprovedRepairBecomesPlan) {
    const auto tag = repair_tag();
    const Json rebuild = reviewed_repair(tag, Json::array(), true);
    // The payload reads as the ID, its NUL, flags 03 for top level and ordered, and 02 children,
    // c1 and c2. Then comes a TIT2 subframe with size 9, which is one encoding byte (03, UTF-8)
    // and the eight letters of Contents. c1 is listed first because it starts at 1000 and c2 at
    // 2000. The chapters themselves are kept, so only frame 1 is dropped.
    EXPECT_EQ(plan_of(tag, rebuild, approved_target(rebuild)),
              "drop=1 CTOC:" + hex(ascii("sablecrest-contents-1")) + "00" "03" "02" "633100" "633200" "54495432" "00000009" "0000" "03" +
                  hex(ascii("Contents")));
    const Json drop_table = reviewed_repair(tag, {1}, false);
    EXPECT_EQ(plan_of(tag, drop_table, approved_target(drop_table)), "drop=1");
    const Json nothing = reviewed_repair(tag, Json::array(), false);
    EXPECT_EQ(plan_of(tag, nothing, approved_target(nothing)), "drop=");

    // The source may come back with its record members in another order.
    Json reordered = rebuild;
    // Rebuilds each record with its members in reverse. The plan must still be accepted, so the
    // source is compared by content and not as text.
    for (Json& record : reordered["source"]) {
        Json copy = Json::object();
        const auto& m = fernlock::json::members(record);
        for (auto it = m.rbegin(); it != m.rend(); ++it) copy[it->first] = it->second;
        record = copy;
    }
    // Twelve characters are just enough for the dropped index and the ID of the added frame. A
    // refusal would begin differently.
    EXPECT_EQ(plan_of(tag, reordered, approved_target(rebuild)).substr(0, 12), "drop=1 CTOC:");
}

TEST(ChapterRepairEdit, RefusedRepairs) {
    const auto tag = repair_tag();
    const Json repair = reviewed_repair(tag, Json::array(), true);
    const Json target = approved_target(repair);
    const std::string approval =
        "Chapter repair requires source/remove/rebuildContents and explicit reviewed approval";
    const std::string changed = "Chapter repair source is incomplete or changed; review again";
    struct Case {
        const char* name;
        std::function<void(Json& repair, Json& target)> change;
        std::string message;
    };
    // Approval needs a boolean true, so 1 is not enough, and a fifth member is refused with the
    // same message. The row that removes ordinal 9 gets the review's own message, which shows that
    // the edit check runs the review again. In the target, index 2 is the generated table, after
    // c1 and c2.
    const Case cases[] = {
        {"not an object", [](Json& r, Json&) { r = Json::array(); }, "Chapter repair must be an object"},
        {"reviewed false", [](Json& r, Json&) { r["reviewed"] = false; }, approval},
        {"reviewed missing", [](Json& r, Json&) { r.erase("reviewed"); }, approval},
        {"reviewed 1", [](Json& r, Json&) { r["reviewed"] = 1; }, approval},
        {"fifth member", [](Json& r, Json&) { r["note"] = ""; }, approval},
        {"source changed", [](Json& r, Json&) { r["source"][1]["title"] = "x"; }, changed},
        {"source renamed", [](Json& r, Json&) {
             r.erase("source");
             r["records"] = Json::array();
         },
         changed},
        {"rebuild text", [](Json& r, Json&) { r["rebuildContents"] = "true"; }, "Rebuild choice must be boolean"},
        {"review refuses", [](Json& r, Json&) { r["remove"] = {9}; }, "Unknown or repeated repair removal ordinal"},
        {"target title differs", [](Json&, Json& t) { t[2]["title"] = "Index"; },
         "Chapter repair differs from the approved complete target"},
        {"target missing", [](Json&, Json& t) { t = Json(); }, "Chapter repair differs from the approved complete target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on copies, so a row's change does not reach the next one.
        Json r = repair;
        Json t = target;
        c.change(r, t);
        EXPECT_EQ(plan_of(tag, r, t), "error: " + c.message);
    }

    // The tag changed since the review.
    EXPECT_EQ(plan_of(repair_tag(2500), repair, target), "error: " + changed);

    // More than 512 chapter frames can never be repaired, whatever the source says.
    TagBuilder many(4);
    // One chapter above the limit of 512. Nothing is removed or rebuilt and the source itself is
    // passed as the target, so neither a removal nor a new table can be the cause of the refusal.
    for (int i = 0; i < 513; ++i) many.frame("CHAP", chap_frame("c" + std::to_string(i), 0, 1));
    auto big = fernlock::id3::parse_id3_tag(many.build());
    ASSERT_TRUE(big.ok());
    Json big_repair = reviewed_repair(big.value(), Json::array(), false);
    EXPECT_EQ(plan_of(big.value(), big_repair, big_repair["source"]), "error: " + changed);
}

}  // namespace chapter_repair_test
