/*
 * Drives fernlock_secondary_tag_review, which takes a leading ID3v2 tag, the trailing tag bytes
 * and a plan, and answers with a JSON report plus the trailing tag to be written. The plan carries
 * ordinary edits beside a "__id3v1" object; the engine applies the edits to the leading tag first,
 * and this draft feeds the ID3v1 fields. Most tests compare whole reply strings, so the order of
 * keys in the report is part of what they pin down. The SecondaryTagSync tests skip the entry
 * point and hand frames built in memory to secondary_sync_fields, which allows exact control over
 * flags and payloads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "compat/secondary_review.h"
#include "core/request.h"
#include "fernlock.h"
#include "gcf/gcf.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "reply_capture.h"

namespace secondary_review_test {

namespace {

using namespace id3test;
namespace json = fernlock::json;
namespace id3 = fernlock::id3;
using json::Json;

// The largest spans the entry accepts: SpanChecks sends exactly this many bytes and then one more.
constexpr std::uint64_t kMaxLeading = 16777226;
constexpr std::uint64_t kMaxPlan = 33554432;
// As a chapter byte offset this value means "not set", so relocation must neither move it nor
// produce it.
constexpr std::uint32_t kIgnore = 0xFFFFFFFF;

using Reply = enginetest::ReplyCapture;

// Sends one request and insists on exactly one answer. An empty `tail` may come over as a null
// pointer with length 0, which the entry takes as no trailing tag. An empty `leading` must not be
// passed here, because its pointer may be null as well, and a null leading tag is refused even at
// length 0.
Reply call(const Bytes& leading, const Bytes& tail, const std::string& plan) {
    Reply reply;
    fernlock_secondary_tag_review(leading.data(), leading.size(), tail.data(), tail.size(), plan.data(), plan.size(),
                                  enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    return reply;
}

// Builds the expected refusal through the engine's own dump, so that a message holding quotes or
// non-ASCII text is escaped in the same way on both sides of the string comparison.
std::string error_reply(const std::string& message) {
    return json::dump(Json::object({{"ok", false}, {"error", message}}));
}

// On a reply that is not JSON this records a failure with the raw text and goes on with a null
// value, so it never calls value() on a failed parse.
Json parsed(const Reply& reply) {
    auto value = json::parse(reply.json);
    EXPECT_TRUE(value.ok()) << reply.json;
    return value.ok() ? std::move(value).value() : Json();
}

// A Latin-1 area of `width` bytes, zero-filled after the text.
Bytes area(std::string_view text, std::size_t width) {
    // The resize cuts as well as fills: a text longer than `width` loses its end, and one of
    // exactly `width` bytes gets no zero after it. A year of "2020" fills its 4 bytes; "hi" in a
    // 28-byte comment is followed by 26 zeros.
    Bytes out = ascii(text);
    out.resize(width, 0);
    return out;
}

// A version 1.1 tail written byte by byte.
Bytes v11_tail(std::string_view title, std::string_view artist, std::string_view album, std::string_view year,
               std::string_view comment, int track, int genre) {
    // The parts add up to the fixed size of the tag: 3 + 30 + 30 + 30 + 4 + 28 + 3 = 128 bytes. In
    // version 1.1 the comment gives up its last two bytes, a zero as marker and then the track
    // number. A blank track is written as 0 and a missing genre as 255.
    return cat({ascii("TAG"), area(title, 30), area(artist, 30), area(album, 30), area(year, 4), area(comment, 28),
                bytes({0, track, genre})});
}

// The current leading tag of most tests, with room to grow in its padding.
const Bytes kLeading = TagBuilder(4)
                           .frame("TIT2", text_payload(3, ascii("Old")))
                           .frame("TPE1", text_payload(3, ascii("Band")))
                           .frame("TALB", text_payload(3, ascii("Album")))
                           .frame("TDRC", text_payload(3, ascii("2020")))
                           .frame("TRCK", text_payload(3, ascii("3")))
                           .frame("TCON", text_payload(3, ascii("(17)")))
                           .frame("COMM", comm_payload(3, "eng", {}, ascii("hi")))
                           .padding(20)
                           .build();

// The report on v11_tail("New", "Band", "Album", "2020", "hi", 3, 17). It serves as the target
// when a sync creates that tail and as the original when preserve or remove is given it, so it has
// to change together with those bytes.
const std::string kNewTailReview =
    R"({"ok":true,"present":true,"version":"1.1","encoding":"Latin-1","bytes":128,"genreCode":17,)"
    R"("fields":{"title":"New","artist":"Band","album":"Album","year":"2020","comment":"hi","track":"3",)"
    R"("genre":"Rock"},"warnings":[]})";
// The report for no trailing tag, both before a sync without a tail and after a removal. It has no
// version, encoding or genreCode keys at all, rather than null ones.
const std::string kAbsentReview = R"({"ok":true,"present":false,"bytes":0,"fields":{},"warnings":[]})";

// One entry of the reply's "changes" list for a field with neither an override nor a resolution.
// `source` is pasted in as raw JSON, so the caller supplies the quotes, and could supply several
// values separated by commas.
std::string change(const std::string& field, const std::string& source) {
    return R"({"field":")" + field + R"(","source":[)" + source + R"(],"override":null,"choices":[]})";
}

// Makes a frame without going through the parser. The two flag bytes are stored as status first,
// then format.
id3::Id3Frame frame(std::string id, Bytes payload, std::uint8_t status = 0, std::uint8_t format = 0) {
    id3::Id3Frame f;
    f.id = std::move(id);
    f.payload = std::move(payload);
    f.flags = {status, format};
    return f;
}

}  // namespace

// Each of the three spans would earn a refusal by itself, but without a callback there is nowhere
// to send one. The callback therefore has to be checked before the spans, and the test passes
// simply by returning.
TEST(SecondaryTagEntry, NullCallbackDoesNothing) {
    // Nothing may be read: every pointer here is null or out of bounds.
    fernlock_secondary_tag_review(nullptr, kMaxLeading + 1, nullptr, 500, nullptr, 7, nullptr, nullptr);
}

// Tests each limit at its last accepted and first refused length, and null pointers with and
// without a length. The three inputs differ: a null tail of length 0 means no tail, while a null
// leading tag or a null plan is refused even at length 0.
TEST(SecondaryTagEntry, SpanChecks) {
    const std::string span = error_reply("Invalid secondary-tag span");
    // The buffer holds exactly kMaxLeading bytes, so the case with one byte more claims a byte
    // that does not exist. The refusal must come from the length alone, before the data is read.
    const Bytes largest_leading(kMaxLeading, 'x');  // no "ID3": an empty tag
    const Bytes tail(129, 0);
    // Spaces after the closing brace are legal JSON, so the padded text is still the same small
    // plan. One byte is allocated beyond the limit for the refused case; the accepted case passes
    // only the first kMaxPlan bytes.
    std::string largest_plan = R"({"__id3v1":{}})";
    largest_plan.resize(kMaxPlan + 1, ' ');
    // No action is given: the accepted cases expect "preserve", which pins the default.
    const std::string plan = R"({"__id3v1":{}})";

    // The pointers borrow from the buffers above, which must outlive the loop over the cases.
    struct Case {
        std::string name;
        const std::uint8_t* leading;
        std::uint64_t leading_length;
        const std::uint8_t* tail;
        std::uint64_t tail_length;
        const char* plan;
        std::uint64_t plan_length;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"null leading tag", nullptr, 0, tail.data(), 0, plan.data(), plan.size(), false},
        {"leading tag one byte over", largest_leading.data(), kMaxLeading + 1, nullptr, 0, plan.data(), plan.size(),
         false},
        {"largest leading tag", largest_leading.data(), kMaxLeading, nullptr, 0, plan.data(), plan.size(), true},
        {"empty leading tag", kLeading.data(), 0, nullptr, 0, plan.data(), plan.size(), true},
        {"tail one byte over", kLeading.data(), kLeading.size(), tail.data(), 129, plan.data(), plan.size(), false},
        {"largest tail", kLeading.data(), kLeading.size(), tail.data(), 128, plan.data(), plan.size(), true},
        {"null tail with a length", kLeading.data(), kLeading.size(), nullptr, 1, plan.data(), plan.size(), false},
        {"null plan", kLeading.data(), kLeading.size(), nullptr, 0, nullptr, 0, false},
        {"plan one byte over", kLeading.data(), kLeading.size(), nullptr, 0, largest_plan.data(), kMaxPlan + 1, false},
        {"largest plan", kLeading.data(), kLeading.size(), nullptr, 0, largest_plan.data(), kMaxPlan, true},
    };
    for (const Case& c : cases) {
        Reply reply;
        fernlock_secondary_tag_review(c.leading, c.leading_length, c.tail, c.tail_length, c.plan, c.plan_length,
                                      enginetest::capture_reply, &reply);
        EXPECT_EQ(reply.calls, 1) << c.name;
        if (c.accepted) {
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            // The rest of the reply is left open because it depends on the tail, and a mismatch
            // prints just the first 200 bytes.
            EXPECT_EQ(reply.json.rfind(R"({"ok":true,"ready":true,"action":"preserve",)", 0), 0u)
                << c.name << ": " << reply.json.substr(0, 200);
        } else {
            EXPECT_EQ(reply.json, span) << c.name;
            EXPECT_EQ(reply.bytes_length, 0u) << c.name;
        }
    }
}

// Many cases carry two faults, and the message shows which check came first. A tag that cannot be
// parsed, sent with "__id3v1":"sync", must answer with the parser's text, so parsing precedes the
// check that the ID3v1 plan is an object. Reordering checks in the engine changes these answers
// even though every input would still be refused.
TEST(SecondaryTagEntry, RefusalsInCheckOrder) {
    // The expected texts are fetched from the decoder and the parser themselves. The cases thus
    // pin that the entry passes such messages on unchanged, not how they are worded.
    const std::string decode_empty = fernlock::decode_structured_object("", 0, kMaxPlan).error();
    const std::string decode_array = fernlock::decode_structured_object("[]", 2, kMaxPlan).error();
    // The byte 0xFF can occur nowhere in UTF-8, so the text is refused although its JSON structure
    // is complete.
    const std::string not_utf8 = "{\"title\":\"\xFF\"}";
    const std::string decode_not_utf8 =
        fernlock::decode_structured_object(not_utf8.data(), not_utf8.size(), kMaxPlan).error();
    // A complete ten-byte header with major version 5 and size 0: the "ID3" mark is recognised, so
    // this is not taken for an empty tag.
    const Bytes unparsable = cat({ascii("ID3"), bytes({5, 0, 0, 0, 0, 0, 0})});
    const std::string parser_text = id3::parse_id3_tag(unparsable).error();

    struct Case {
        std::string name;
        Bytes leading;
        std::string plan;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty plan text", kLeading, "", decode_empty},
        {"plan an array", kLeading, "[]", decode_array},
        {"plan not UTF-8", kLeading, not_utf8, decode_not_utf8},
        {"no ID3v1 plan, valid edits", kLeading, R"({"title":"New"})", "Secondary-tag plan required"},
        {"pending conversion, before the tag is parsed", unparsable, R"({"__id3":{},"__id3v1":{"action":"sync"}})",
         "Save or clear ID3v2 conversion before secondary-tag review"},
        {"unparsable tag before a malformed ID3v1 plan", unparsable, R"({"__id3v1":"sync"})", parser_text},
        {"edits refused before a malformed ID3v1 plan", kLeading, R"({"rating":"5","__id3v1":"sync"})",
         "Unknown metadata field: rating"},
        {"ID3v1 plan a string", kLeading, R"({"title":"New","__id3v1":"sync"})",
         "Secondary-tag plan must be an object"},
        {"sync with fields", kLeading, R"({"__id3v1":{"action":"sync","fields":{}}})",
         "Draft review obtains fields from the actual leading tag"},
        {"preserve with fields", kLeading, R"({"__id3v1":{"action":"preserve","fields":{}}})",
         "Draft review obtains fields from the actual leading tag"},
        {"ID3v1 plan refused", kLeading, R"({"__id3v1":{"action":"sync","version":"2.0"}})",
         "ID3v1 version must be 1.0 or 1.1"},
        {"preserve with a second key", kLeading, R"({"__id3v1":{"action":"preserve","version":"1.1"}})",
         "Preserve/remove accepts only its action"},
    };
    // The tail is a well-formed version 1.1 tag in each case, so the refusal has to come from the
    // plan or the leading tag.
    for (const Case& c : cases) {
        const Reply reply = call(c.leading, v11_tail("Old", "", "", "", "", 1, 255), c.plan);
        EXPECT_EQ(reply.json, error_reply(c.message)) << c.name;
        EXPECT_EQ(reply.bytes_length, 0u) << c.name;
    }
}

TEST(SecondaryTagEntry, SyncReplyFromTheDraft) {
    // The title comes from the draft, every other field from the current tag;
    // the genre is handed over as stored ("(17)") and looked up by the plan.
    const std::string plan = R"({"title":"New","__id3v1":{"action":"sync"}})";
    const Reply reply = call(kLeading, {}, plan);
    // The entries of "changes" run title, artist, album, year, track, genre, comment, while the
    // "fields" of a report put the comment before the track. The comparison is on the whole
    // string, so both orders matter. The genre needs the j delimiter because its text contains a
    // parenthesis followed by a quote, which would end a plain raw string.
    const std::string expected =
        R"({"ok":true,"ready":true,"action":"sync","requestedVersion":"1.1","original":)" + kAbsentReview +
        R"(,"target":)" + kNewTailReview + R"(,"removedBytes":0,"issues":[],"unresolved":0,"changes":[)" +
        change("title", R"("New")") + "," + change("artist", R"("Band")") + "," + change("album", R"("Album")") +
        "," + change("year", R"("2020")") + "," + change("track", R"("3")") + "," + change("genre", R"j("(17)")j") +
        "," + change("comment", R"("hi")") + "]}";
    EXPECT_EQ(reply.json, expected);
    EXPECT_EQ(reply.bytes, v11_tail("New", "Band", "Album", "2020", "hi", 3, 17));

    // The same plan as a GCF snapshot answers the same.
    auto gcf = fernlock::gcf::encode_gcf_generic(json::parse(plan).value());
    ASSERT_TRUE(gcf.ok()) << gcf.error();
    const Reply from_gcf = call(kLeading, {}, gcf.value());
    EXPECT_EQ(from_gcf.json, expected);
    EXPECT_EQ(from_gcf.bytes, reply.bytes);
}

TEST(SecondaryTagEntry, PreserveAndRemoveStillApplyTheEdits) {
    const Bytes tail = v11_tail("New", "Band", "Album", "2020", "hi", 3, 17);

    // The edited title "Other" must not reach the tail: preserve returns the 128 bytes as given.
    // Replies for preserve and remove also leave out the "requestedVersion" and "issues" keys that
    // a sync reply has.
    const Reply preserved = call(kLeading, tail, R"({"title":"Other","__id3v1":{"action":"preserve"}})");
    EXPECT_EQ(preserved.json, R"({"ok":true,"ready":true,"action":"preserve","original":)" + kNewTailReview +
                                  R"(,"target":)" + kNewTailReview +
                                  R"(,"removedBytes":0,"unresolved":0,"changes":[]})");
    EXPECT_EQ(preserved.bytes, tail);

    const Reply removed = call(kLeading, tail, R"({"__id3v1":{"action":"remove"}})");
    EXPECT_EQ(removed.json, R"({"ok":true,"ready":true,"action":"remove","original":)" + kNewTailReview +
                                R"(,"target":)" + kAbsentReview + R"(,"removedBytes":128,"unresolved":0,"changes":[]})");
    // A successful removal carries no bytes, just like a refusal, so a caller has to tell the two
    // apart by the JSON and not by the length.
    EXPECT_EQ(removed.bytes_length, 0u);

    // Edits that a write would refuse refuse the review too, whatever the action.
    const Reply refused = call(kLeading, tail, R"({"rating":"5","__id3v1":{"action":"preserve"}})");
    EXPECT_EQ(refused.json, error_reply("Unknown metadata field: rating"));
}

TEST(SecondaryTagEntry, CaughtFailureAnswersTheFixedText) {
    Reply state;
    const EngineReplyCallback throwing = enginetest::capture_reply_throwing_first;
    const std::string plan = R"({"__id3v1":{}})";
    fernlock_secondary_tag_review(kLeading.data(), kLeading.size(), nullptr, 0, plan.data(), plan.size(), throwing,
                                  &state);
    // The first call is the one that threw and the second brings the fixed text, so a callback
    // must be prepared to be called again after it has failed.
    EXPECT_EQ(state.calls, 2);
    EXPECT_EQ(state.json, error_reply("Fernlock internal failure"));
}

// Shows how frames become lists of values: each field gets a list in tag order, and a field
// without a frame gets an empty list instead of being left out.
TEST(SecondaryTagSync, FieldsFromTheDraftFrames) {
    id3::Id3Tag draft;
    draft.frames = {
        frame("TIT2", text_payload(0, ascii("T"))),
        // UTF-16 values: the second borrows the first one's byte order.
        frame("TPE1", text_payload(1, cat({utf16le(u"X"), bytes({0, 0}), utf16le(u"Y", false)}))),
        // Year: TYER and TDRC both count, in tag order.
        frame("TYER", text_payload(0, ascii("1999"))),
        frame("TDRC", text_payload(3, ascii("2000"))),
        frame("TCON", text_payload(0, ascii("(17)"))),
        // A described comment is skipped.
        frame("COMM", comm_payload(0, "eng", ascii("notes"), ascii("skip"))),
        // An undescribed one counts whole, terminators and all.
        frame("COMM", comm_payload(3, "eng", {}, cat({ascii("one"), bytes({0}), ascii("piece")}))),
        // A UTF-16 description of just its mark is empty; the text takes the mark.
        frame("COMM", comm_payload(1, "deu", bytes({0xFF, 0xFE}), utf16le(u"zwei", false))),
        // Flagged frames that feed no field do not matter.
        frame("TPE2", text_payload(0, ascii("ignored")), 0x40, 0x04),
        frame("PRIV", ascii("x"), 0, 0x02),
    };
    auto fields = fernlock::compat::secondary_sync_fields(draft);
    ASSERT_TRUE(fields.ok()) << fields.error();
    // A zero byte separates values in a text frame, so TPE1 gives "X" and "Y", but it stays inside
    // a comment, where "one" and "piece" remain a single value.
    EXPECT_EQ(json::dump(*fields),
              R"({"title":["T"],"artist":["X","Y"],"album":[],"year":["1999","2000"],"track":[],)"
              R"j("genre":["(17)"],"comment":["one\u0000piece","zwei"]})j");

    // Decoding failures end the derivation with the decoder's text.
    id3::Id3Tag broken;
    // Encoding byte 1 promises UTF-16 with a byte order mark. The first value has no earlier one
    // to borrow from, so decoding must fail.
    broken.frames = {frame("TALB", text_payload(1, ascii("no mark")))};
    EXPECT_EQ(fernlock::compat::secondary_sync_fields(broken).error(), "UTF-16 ID3 text requires a BOM");
    // The payload ends after two of the three language bytes that follow the encoding byte in a
    // comment.
    broken.frames = {frame("COMM", bytes({0, 'e', 'n'}))};
    EXPECT_EQ(fernlock::compat::secondary_sync_fields(broken).error(), "Truncated ID3 comment");
}

TEST(SecondaryTagSync, FlaggedPrimaryFramesAreRefused) {
    // A flagged frame may hold compressed or encrypted bytes: copying it into
    // the trailing tag would publish garbage.
    for (const char* id : {"TIT2", "TPE1", "TALB", "TDRC", "TYER", "TRCK", "TCON", "COMM"}) {
        // The two flag bytes are tried one at a time, so a nonzero value in either is enough for
        // the refusal. With eight frame ids this makes 16 drafts.
        for (const auto& [status, format] : {std::pair<int, int>{0x40, 0}, std::pair<int, int>{0, 0x08}}) {
            id3::Id3Tag draft;
            // A comment has its own payload layout. Its description is left empty because a
            // described comment feeds no field.
            const Bytes payload = std::string(id) == "COMM" ? comm_payload(0, "eng", {}, ascii("c"))
                                                           : text_payload(0, ascii("v"));
            // The sound title in front shows that one flagged frame refuses the whole derivation
            // instead of just dropping its own field.
            draft.frames = {frame("TIT2", text_payload(0, ascii("fine"))),
                            frame(id, payload, static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(format))};
            auto fields = fernlock::compat::secondary_sync_fields(draft);
            ASSERT_FALSE(fields.ok()) << id;
            EXPECT_EQ(fields.error(), "Flagged primary fields cannot be synchronized") << id;
        }
    }
}

TEST(SecondaryTagReview, DraftValuesMeetThePlanReasons) {
    const auto tag_with = [](std::initializer_list<std::pair<std::string, Bytes>> frames) {
        TagBuilder builder(4);
        for (const auto& [id, payload] : frames) builder.frame(id, payload);
        return builder.build();
    };
    const Bytes two_artists = tag_with({{"TPE1", text_payload(3, cat({ascii("A"), bytes({0}), ascii("B")}))}});
    // Both years are 1999 and still count as two values: equal values are not merged before the
    // check for multiple values.
    const Bytes two_years =
        tag_with({{"TYER", text_payload(3, ascii("1999"))}, {"TDRC", text_payload(3, ascii("1999"))}});
    const Bytes track_five = tag_with({{"TRCK", text_payload(3, ascii("5"))}});
    // Writes "a" and a zero 64 times. The last zero only ends the 64th value and does not start
    // another, so this payload has 64 values, and appending one more "a" makes 65. The first
    // number raises an issue that the user can resolve, the second refuses the request.
    const Bytes many = [] {
        Bytes values;
        for (int i = 0; i < 64; ++i) values = cat({values, ascii("a"), bytes({0})});
        return values;
    }();
    const Bytes artists_64 = tag_with({{"TPE1", text_payload(3, many)}});
    const Bytes artists_65 = tag_with({{"TPE1", text_payload(3, cat({many, ascii("a")}))}});
    const std::string multiple = "Multiple values require First Value or an explicit replacement";

    struct Case {
        std::string name;
        Bytes leading;
        std::string id3v1;
        std::string issues;  // the reply's issues, or the refusal text
        bool refused = false;
    };
    const std::vector<Case> cases = {
        {"two artists", two_artists, R"({"action":"sync"})",
         R"([{"field":"artist","reasons":[")" + multiple + R"("]}])"},
        {"two artists, first chosen", two_artists, R"({"action":"sync","resolutions":{"artist":["first"]}})", "[]"},
        {"TYER and TDRC", two_years, R"({"action":"sync"})", R"([{"field":"year","reasons":[")" + multiple + R"("]}])"},
        {"track in version 1.0", track_five, R"({"action":"sync","version":"1.0"})",
         R"([{"field":"track","reasons":["Track must be blank or 1–255 in v1.1; choose Number Only or an explicit replacement"]}])"},
        {"track blanked by override", track_five, R"({"action":"sync","version":"1.0","overrides":{"track":""}})",
         "[]"},
        {"64 artists are an issue", artists_64, R"({"action":"sync"})",
         R"([{"field":"artist","reasons":[")" + multiple + R"("]}])"},
        {"65 artists are refused", artists_65, R"({"action":"sync"})",
         "Fields must be strings or lists of at most 64 strings", true},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.leading, {}, R"({"__id3v1":)" + c.id3v1 + "}");
        if (c.refused) {
            EXPECT_EQ(reply.json, error_reply(c.issues)) << c.name;
            continue;
        }
        const Json result = parsed(reply);
        // If the key were missing, the default would dump as "null", so a reply without "issues"
        // cannot pass for one with an empty list.
        EXPECT_EQ(json::dump(result.value("issues", Json())), c.issues) << c.name;
        // The tail is handed out only when nothing is left to resolve; with an open issue the
        // reply has a report but no bytes.
        EXPECT_EQ(reply.bytes_length, c.issues == "[]" ? 128u : 0u) << c.name;
    }

    // The draft, not the current tag: edits that add a second artist raise the
    // issue, and a draft without TCON writes no genre (255).
    const Reply edited = call(kLeading, {}, R"({"__values":{"artist":["A","B"]},"__id3v1":{"action":"sync"}})");
    EXPECT_EQ(json::dump(parsed(edited).value("issues", Json())),
              R"([{"field":"artist","reasons":[")" + multiple + R"("]}])");
    const Reply no_genre = call(tag_with({{"TIT2", text_payload(3, ascii("x"))}}), {}, R"({"__id3v1":{"action":"sync"}})");
    EXPECT_EQ(no_genre.bytes, v11_tail("x", "", "", "", "", 0, 255));
}

TEST(SecondaryTagReview, ChapterOffsetsAreRelocatedInTheDraft) {
    // A chapter whose start offset is under test and whose end is unset.
    const auto tag_with = [](std::uint32_t start, std::size_t padding) {
        const Bytes chap = cat({ascii("c1"), bytes({0}), be32(0), be32(1000), be32(start), be32(kIgnore)});
        return TagBuilder(4).frame("CHAP", chap).frame("TIT2", text_payload(3, ascii("T"))).padding(padding).build();
    };
    ASSERT_EQ(tag_with(0, 4).size(), 55u);  // 10 + CHAP 29 + TIT2 12 + padding 4
    // The title grows from 1 to 21 characters. Of the 20 extra bytes 4 come out of the padding, so
    // the tag goes from 55 to 71 bytes and every set offset moves by 16.
    const std::string grow = R"({"title":"TTTTTTTTTTTTTTTTTTTTT","__id3v1":{"action":"sync"}})";  // 16 bytes more
    // A tag with chapters keeps its size while its frames fit: nothing moves then.
    const std::string same = R"({"__id3v1":{"action":"sync"}})";

    struct Case {
        std::string name;
        Bytes leading;
        std::string plan;
        std::string error;  // empty: the review succeeds
    };
    // An offset of 20 lies inside the 55-byte tag and is refused only when something has to move.
    // For the last two cases, 0xFFFFFFEF + 16 gives exactly the ignore value, and 0xFFFFFFFE + 16
    // gives 0x10000000E, which no longer fits in 32 bits.
    const std::vector<Case> cases = {
        {"offset after the tag moves", tag_with(155, 4), grow, ""},
        {"offset inside the old tag", tag_with(20, 4), grow, "Chapter byte offset points inside original metadata"},
        {"same size: nothing moves", tag_with(20, 4), same, ""},
        {"moved onto the ignore value", tag_with(kIgnore - 16, 4), grow,
         "Relocated chapter offset collides with ignore sentinel"},
        {"moved past 32 bits", tag_with(kIgnore - 1, 4), grow, "Relocated chapter byte offset overflows"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.leading, {}, c.plan);
        if (c.error.empty()) {
            EXPECT_EQ(parsed(reply).value("ready", false), true) << c.name << ": " << reply.json;
            EXPECT_EQ(reply.bytes_length, 128u) << c.name;
        } else {
            EXPECT_EQ(reply.json, error_reply(c.error)) << c.name;
        }
    }
}

}  // namespace secondary_review_test
