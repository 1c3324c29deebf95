/*
 * Checks how the lyric frames of an ID3 tag become JSON records. Helpers assemble raw USLT and
 * SYLT bodies, TagBuilder puts them in a tag, and the parsed tag goes to inspect_lyrics, whose
 * records are compared member by member or as dumped text. A frame that cannot be decoded still
 * gives a record, read-only and with a reason. Further tests cover text encodings, size limits,
 * duplicates, the cap on records and the identity read back from a record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chapters/lyrics.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"

namespace lyrics_inspect_test {

namespace {

using namespace id3test;
using fernlock::chapters::inspect_lyrics;
using fernlock::chapters::read_lyric_identity;
using fernlock::id3::Id3Tag;
using fernlock::json::Json;

// Encodings 1 and 2 are UTF-16, whose terminator is a full two-byte unit. Other values get a
// single zero byte, including invalid ones such as 4 that some tests build on purpose.
Bytes terminator(int encoding) { return encoding == 1 || encoding == 2 ? bytes({0, 0}) : bytes({0}); }

// Body layout: encoding byte, language, description, terminator, then the lyrics up to the end of
// the frame. Nothing is validated, so callers can pass bad languages or encodings. The text gets
// no terminator of its own.
Bytes uslt(int encoding, std::string_view language, const Bytes& description, const Bytes& text) {
    return cat({bytes({encoding}), ascii(language), description, terminator(encoding), text});
}

// The text is already encoded, so a test can give each cue its own byte order mark or none.
struct Cue {
    Bytes text;
    std::uint32_t time;
};

// Builds a synchronized body: a six-byte header when the language has three letters, the
// terminated description, then the cues. With no cues the result ends right after the description,
// which lets tests append a broken cue by hand.
Bytes sylt(int encoding, std::string_view language, int format, int type, const Bytes& description,
           const std::vector<Cue>& cues) {
    Bytes out = cat({bytes({encoding}), ascii(language), bytes({format, type}), description, terminator(encoding)});
    for (const Cue& cue : cues) {
        // Each cue is its text, a terminator in the frame's encoding, and a four-byte big-endian
        // time. Times are written in the order given, so unsorted input is possible.
        out.insert(out.end(), cue.text.begin(), cue.text.end());
        const Bytes t = terminator(encoding);
        out.insert(out.end(), t.begin(), t.end());
        const Bytes time = be32(cue.time);
        out.insert(out.end(), time.begin(), time.end());
    }
    return out;
}

// On failure the test is marked as failed and an empty tag is returned, so the caller does not
// touch a missing value. On success the tag is moved out of the result.
Id3Tag parse(const TagBuilder& builder) {
    auto tag = fernlock::id3::parse_id3_tag(builder.build());
    if (!tag) {
        ADD_FAILURE() << tag.error();
        return {};
    }
    return std::move(tag).value();
}

// The frame is alone in its tag, so its record is records[0] with sourceIndex 0. The status
// argument sets frame flags; zero means none.
Json inspect_one(int version, std::string_view id, const Bytes& payload, int status = 0) {
    return inspect_lyrics(parse(TagBuilder(version).frame(id, payload, status)));
}

// Builds the expected message from the limit, because descriptions are held to 1024 bytes and
// lyrics to 65536 with the same wording.
std::string text_limit(int limit) {
    return "Lyrics text must be at most " + std::to_string(limit) + " UTF-8 bytes with no NUL";
}

// One frame that must not decode, with the exact reason expected for it.
struct ReasonCase {
    const char* name;
    int version;
    const char* id;
    Bytes payload;
    int status;
    std::string reason;
};

TEST(LyricInspect, UndecodableFramesBecomeOpaqueRecords) {
    // One byte above the 65536-byte text limit, yet far below the largest frame body, so the text
    // check is the one that answers.
    const std::string big(65537, 'a');
    // One cue too many, all with the same time so that the order check has nothing to object to.
    std::vector<Cue> many(4097, Cue{ascii("x"), 1});
    // 279,553 bytes: one above the largest body that is decoded.
    const Bytes longest = uslt(0, "eng", {}, Bytes(279548, 'a'));
    // Some rows break several rules to fix which is reported: a flagged frame is refused before
    // its bad encoding byte 9 is looked at, and a missing terminator wins over timestamp format 0.
    // In the odd-offset row the zeros are bytes 3 and 4 after the language, across two UTF-16
    // units, so they end nothing. In the 3-byte row the first zero ends "b" and leaves three bytes
    // for the time. The total row reaches 40000 + 26000 = 66000 at its second cue.
    const ReasonCase cases[] = {
        {"flagged", 4, "USLT", uslt(0, "eng", {}, ascii("la")), 0x40, "Flagged lyrics are preserved without decoding"},
        {"flags checked first", 4, "USLT", bytes({9}), 0x40, "Flagged lyrics are preserved without decoding"},
        {"USLT below its header", 4, "USLT", bytes({0, 'e', 'n'}), 0, "Truncated or over-limit lyrics frame"},
        {"SYLT below its header", 4, "SYLT", bytes({0, 'e', 'n', 'g', 2}), 0, "Truncated or over-limit lyrics frame"},
        {"body above 279552 bytes", 4, "USLT", longest, 0, "Truncated or over-limit lyrics frame"},
        {"UTF-8 in v2.3", 3, "USLT", uslt(3, "eng", {}, ascii("la")), 0,
         "Lyrics encoding is not valid for this ID3 version"},
        {"UTF-16BE in v2.3", 3, "USLT", uslt(2, "eng", {}, {}), 0, "Lyrics encoding is not valid for this ID3 version"},
        {"encoding 4", 4, "SYLT", sylt(4, "eng", 2, 0, {}, {}), 0, "Lyrics encoding is not valid for this ID3 version"},
        {"language not UTF-8", 4, "USLT", cat({bytes({0, 0xC3, 'n', 'g'}), bytes({0})}), 0, "Invalid lyric language"},
        {"language with digit", 4, "USLT", uslt(0, "en1", {}, {}), 0,
         "Use a three-letter language code, or XXX for unknown"},
        {"language with space", 4, "USLT", uslt(0, "e n", {}, {}), 0,
         "Use a three-letter language code, or XXX for unknown"},
        {"no descriptor terminator", 4, "USLT", cat({bytes({0}), ascii("engabc")}), 0, "Missing text terminator"},
        {"UTF-16 terminator at odd offset only", 4, "USLT",
         cat({bytes({1}), ascii("eng"), bytes({0xFF, 0xFE, 'a', 0, 0})}), 0, "Missing text terminator"},
        {"UTF-16 descriptor without mark", 4, "USLT", uslt(1, "eng", utf16le(u"d", false), {}), 0,
         "UTF-16 ID3 text requires a BOM"},
        {"descriptor not UTF-8", 4, "USLT", uslt(3, "eng", bytes({0xC3, 0x28}), {}), 0, "Invalid UTF-8 ID3 text"},
        {"descriptor of 1025 bytes", 4, "USLT", uslt(0, "eng", Bytes(1025, 'd'), {}), 0, text_limit(1024)},
        {"lyrics of 65537 bytes", 4, "USLT", uslt(3, "eng", {}, ascii(big)), 0, text_limit(65536)},
        {"NUL inside the lyrics", 4, "USLT", uslt(0, "eng", {}, bytes({'a', 0, 'b'})), 0, text_limit(65536)},
        {"odd UTF-16 lyrics", 4, "USLT", uslt(1, "eng", utf16le(u"d"), bytes({0xFF, 0xFE, 'a'})), 0,
         "Odd-length UTF-16 ID3 text"},
        {"timestamp format 0", 4, "SYLT", sylt(0, "eng", 0, 0, {}, {}), 0,
         "Unknown lyric timestamp format or content type"},
        {"timestamp format 3", 4, "SYLT", sylt(0, "eng", 3, 0, {}, {}), 0,
         "Unknown lyric timestamp format or content type"},
        {"content type 7 in v2.3", 3, "SYLT", sylt(0, "eng", 2, 7, {}, {}), 0,
         "Unknown lyric timestamp format or content type"},
        {"content type 9 in v2.4", 4, "SYLT", sylt(0, "eng", 2, 9, {}, {}), 0,
         "Unknown lyric timestamp format or content type"},
        {"descriptor checked before timing", 4, "SYLT", cat({bytes({0}), ascii("eng"), bytes({0, 0}), ascii("d")}), 0,
         "Missing text terminator"},
        {"4097 cues", 4, "SYLT", sylt(0, "eng", 2, 1, {}, many), 0, "Lyrics exceed 4096 cues"},
        {"cue without terminator", 4, "SYLT", cat({sylt(0, "eng", 2, 1, {}, {}), ascii("abc")}), 0,
         "Missing text terminator"},
        {"3 bytes of time", 4, "SYLT",
         cat({sylt(0, "eng", 2, 1, {}, {{ascii("a"), 5}}), ascii("b"), bytes({0, 0, 0, 1})}), 0,
         "Truncated lyrics timestamp"},
        {"cue text of 65537 bytes", 4, "SYLT", sylt(3, "eng", 2, 1, {}, {{ascii(big), 0}}), 0, text_limit(65536)},
        {"cue texts above 65536 in total", 4, "SYLT",
         sylt(3, "eng", 2, 1, {}, {{Bytes(40000, 'a'), 0}, {Bytes(26000, 'b'), 1}, {Bytes(1000, 'c'), 2}}), 0,
         "Lyrics exceed 65536 text bytes"},
        {"decreasing cue times", 4, "SYLT", sylt(0, "eng", 2, 1, {}, {{ascii("a"), 10}, {ascii("b"), 9}}), 0,
         "Unsorted lyrics timestamps are preserved without editing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json inspection = inspect_one(c.version, c.id, c.payload, c.status);
        // The whole opaque record is these four members in this order. The kind comes from the
        // frame id alone, so it is known even when the body is unreadable.
        const Json expected = {{"sourceIndex", 0u},
                               {"kind", std::string(c.id) == "USLT" ? "plain" : "synchronized"},
                               {"readOnly", true},
                               {"reason", c.reason}};
        ASSERT_EQ(inspection["records"].size(), 1u);
        EXPECT_EQ(fernlock::json::dump(inspection["records"][0]), fernlock::json::dump(expected));
        // Without language and description an opaque record has no identity, which keeps it out of
        // duplicate matching.
        EXPECT_FALSE(read_lyric_identity(inspection["records"][0]).has_value());
    }
}

TEST(LyricInspect, DecodedRecordsKeepMemberOrder) {
    // Two text frames come first so that the lyric frames sit at 2, 3 and 4: sourceIndex counts
    // all frames of the tag, not just lyrics. The MPEG-frame timestamps (format 1) are decoded in
    // full but make the record read-only. Content types 7 and 8 are accepted here because the tag
    // is version 2.4.
    const Id3Tag tag =
        parse(TagBuilder(4)
                  .frame("TIT2", text_payload(3, ascii("t")))
                  .frame("TPE1", text_payload(3, ascii("a")))
                  .frame("USLT", uslt(3, "eng", ascii("verse"), ascii("la la\n\xC3\xA9")))
                  .frame("SYLT", sylt(0, "XXX", 1, 7, ascii("k"), {{ascii("one"), 5}, {ascii("two"), 5}}))
                  .frame("SYLT", sylt(3, "Deu", 2, 8, {}, {})));
    const Json inspection = inspect_lyrics(tag);
    EXPECT_EQ(fernlock::json::dump(inspection),
              "{\"records\":["
              "{\"kind\":\"plain\",\"language\":\"eng\",\"description\":\"verse\",\"sourceIndex\":2,"
              "\"readOnly\":false,\"text\":\"la la\\n\xC3\xA9\"},"
              "{\"kind\":\"synchronized\",\"language\":\"XXX\",\"description\":\"k\",\"sourceIndex\":3,"
              "\"readOnly\":true,\"timestampFormat\":1,\"contentType\":7,"
              "\"cues\":[{\"time\":5,\"text\":\"one\"},{\"time\":5,\"text\":\"two\"}],"
              "\"reason\":\"MPEG-frame timestamps require explicit time conversion\"},"
              "{\"kind\":\"synchronized\",\"language\":\"Deu\",\"description\":\"\",\"sourceIndex\":4,"
              "\"readOnly\":false,\"timestampFormat\":2,\"contentType\":8,\"cues\":[]}"
              "],\"writable\":true,\"limited\":false,\"recordCount\":3}");
    // The dumped text cannot show whether a number is stored as signed or unsigned, so the type is
    // checked separately.
    EXPECT_TRUE(inspection["records"][0]["sourceIndex"].is_number_unsigned());
}

// Output is UTF-8 whatever the frame used, so expected values are written as UTF-8 bytes.
TEST(LyricInspect, TextsDecodeInEveryAllowedEncoding) {
    struct Case {
        const char* name;
        int version;
        Bytes payload;
        std::string description;
        std::string text;
    };
    // Latin-1 byte 0xE9 becomes C3 A9 and 0xFF becomes C3 BF. In UTF-16 with marks, a text without
    // its own mark uses the byte order of the description. An empty description needs no mark,
    // though a non-empty one does. A single NUL at the end of the lyrics is dropped, while one in
    // the middle is refused. The last two rows sit exactly on the limits.
    const Case cases[] = {
        {"Latin-1", 3, uslt(0, "eng", bytes({0xE9}), bytes({'a', 0xFF})), "\xC3\xA9", "a\xC3\xBF"},
        {"UTF-16 with marks", 3, uslt(1, "eng", utf16le(u"d"), utf16le(u"\u00E9t\u00E9")), "d", "\xC3\xA9t\xC3\xA9"},
        {"text takes the descriptor's big-endian mark", 4, uslt(1, "eng", utf16be(u"d", true), utf16be(u"hi")), "d",
         "hi"},
        {"empty UTF-16 descriptor", 3, uslt(1, "eng", {}, utf16le(u"x")), "", "x"},
        {"UTF-16BE", 4, uslt(2, "eng", utf16be(u"d"), utf16be(u"\u20AC")), "d", "\xE2\x82\xAC"},
        {"trailing NUL dropped", 4, uslt(3, "eng", {}, bytes({'a', 0})), "", "a"},
        {"descriptor of 1024 bytes", 4, uslt(0, "eng", Bytes(1024, 'd'), {}), std::string(1024, 'd'), ""},
        {"lyrics of 65536 bytes", 4, uslt(3, "eng", {}, Bytes(65536, 'l')), "", std::string(65536, 'l')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json record = inspect_one(c.version, "USLT", c.payload)["records"][0];
        // The streamed reason is read only when the check fails, which is when the member exists.
        // Stopping here avoids reading text from an opaque record.
        ASSERT_FALSE(record.contains("reason")) << record["reason"];
        EXPECT_EQ(record["description"], c.description);
        EXPECT_EQ(record["text"], c.text);
    }
}

TEST(LyricInspect, SynchronizedCueBounds) {
    std::vector<Cue> cues;
    // Halving the index gives times 0, 0, 1, 1 and so on up to 4095 / 2 = 2047, so equal
    // neighbours are shown to count as sorted.
    for (std::uint32_t i = 0; i < 4096; ++i) cues.push_back({ascii("x"), i / 2});
    const Json full = inspect_one(4, "SYLT", sylt(0, "eng", 2, 1, {}, cues))["records"][0];
    EXPECT_EQ(full["readOnly"], false);
    EXPECT_EQ(full["cues"].size(), 4096u);
    EXPECT_EQ(full["cues"][4095]["time"], 2047u);

    // UTF-16 cue texts without a mark of their own read with the descriptor's.
    const Json utf16 = inspect_one(
        3, "SYLT",
        sylt(1, "eng", 2, 6, utf16be(u"d", true), {{utf16be(u"a"), 0}, {utf16le(u"b"), 0xFFFFFFFF}}))["records"][0];
    // The first cue has no mark and follows the big-endian description; the second has its own
    // little-endian mark, which takes precedence. The time 0xFFFFFFFF must come out as 4294967295,
    // not as a negative number.
    EXPECT_EQ(fernlock::json::dump(utf16["cues"]), R"([{"time":0,"text":"a"},{"time":4294967295,"text":"b"}])");

    // The running total counts decoded bytes: exactly 65536 passes.
    const Json total = inspect_one(
        4, "SYLT", sylt(3, "eng", 2, 1, {}, {{Bytes(40000, 'a'), 0}, {Bytes(25536, 'b'), 0}}))["records"][0];
    EXPECT_EQ(total["readOnly"], false);
}

// Records clash when kind, language and description all match. Every member of a clashing group is
// marked, not just the later ones.
TEST(LyricInspect, DuplicateIdentitiesAreMarkedReadOnly) {
    // Frames 0 and 2 clash although their encodings differ. Frame 1 has the same language and
    // description but is synchronized, and frame 3 differs by the case of ENG, so both stay
    // editable. Frames 4 and 5 clash in spite of different timestamp formats. Frame 6 is flagged
    // and never decoded, so it keeps its own reason.
    const Id3Tag tag = parse(TagBuilder(4)
                                 .frame("USLT", uslt(0, "eng", {}, ascii("a")))
                                 .frame("SYLT", sylt(0, "eng", 2, 1, {}, {}))
                                 .frame("USLT", uslt(3, "eng", {}, ascii("b")))
                                 .frame("USLT", uslt(0, "ENG", {}, ascii("c")))
                                 .frame("SYLT", sylt(0, "fra", 1, 1, ascii("x"), {}))
                                 .frame("SYLT", sylt(0, "fra", 2, 1, ascii("x"), {}))
                                 .frame("USLT", uslt(0, "eng", {}, ascii("d")), 0x40));
    const Json records = inspect_lyrics(tag)["records"];
    const std::string duplicate = "Duplicate language/description records require explicit resolution";
    // The reasons point into the string above, which outlives the table. A null pointer means the
    // record must have no reason member at all.
    const struct {
        bool read_only;
        const char* reason;
    } expected[] = {{true, duplicate.c_str()},
                    {false, nullptr},
                    {true, duplicate.c_str()},
                    {false, nullptr},
                    {true, duplicate.c_str()},
                    {true, duplicate.c_str()},
                    {true, "Flagged lyrics are preserved without decoding"}};
    // The loop indexes both lists together, so a different length has to stop the test first.
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]["readOnly"], expected[i].read_only);
        if (expected[i].reason == nullptr) {
            EXPECT_FALSE(records[i].contains("reason"));
        } else {
            // The default is an empty string, so a missing reason gives a readable mismatch
            // instead of an exception.
            EXPECT_EQ(records[i].value("reason", std::string()), expected[i].reason);
        }
    }
    // The MPEG-frame reason is replaced where it stood; a new reason is last.
    EXPECT_EQ(fernlock::json::dump(records[4]),
              "{\"kind\":\"synchronized\",\"language\":\"fra\",\"description\":\"x\",\"sourceIndex\":4,"
              "\"readOnly\":true,\"timestampFormat\":1,\"contentType\":1,\"cues\":[],\"reason\":\"" +
                  duplicate + "\"}");
    EXPECT_EQ(records[0].items().begin().key(), "kind");
    EXPECT_EQ(std::prev(records[0].end()).key(), "reason");
}

TEST(LyricInspect, RecordCountBeyondSixtyFour) {
    // The 64th frame is still fully accepted. With 65, the list stops at 64 records, writable
    // turns false and limited turns true, while recordCount still reports 65.
    const struct {
        int frames;
        std::size_t records;
        bool writable;
    } cases[] = {{0, 0, true}, {64, 64, true}, {65, 64, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        TagBuilder builder(4);
        // This frame takes index 0, which shifts the lyrics to start at 1.
        builder.frame("TIT2", text_payload(3, ascii("t")));
        // Each description is the loop number, so no two frames share an identity and the
        // duplicate rule stays out of this test.
        for (int i = 0; i < c.frames; ++i) builder.frame("USLT", uslt(0, "eng", ascii(std::to_string(i)), {}));
        const Json inspection = inspect_lyrics(parse(builder));
        EXPECT_EQ(inspection["records"].size(), c.records);
        EXPECT_EQ(inspection["writable"], c.writable);
        EXPECT_EQ(inspection["limited"], !c.writable);
        EXPECT_EQ(inspection["recordCount"], static_cast<std::uint64_t>(c.frames));
        if (c.records != 0) {
            // Holds for 64 and 65 frames alike: the records kept are the first ones, so the last
            // has index 64 and the extra frame is the one left out. The empty case is skipped
            // because it has no last record.
            EXPECT_EQ(inspection["records"].back()["sourceIndex"], 64u);
        }
    }
}

TEST(LyricInspect, IdentityNeedsThreeStrings) {
    // The text member plays no part in the identity; it is here to show that extra members do no
    // harm.
    const Json full = {{"kind", "plain"}, {"language", "eng"}, {"description", "d"}, {"text", "t"}};
    const auto identity = read_lyric_identity(full);
    // The lines below dereference the optional, so the test must end here if it is empty.
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->kind, "plain");
    EXPECT_EQ(identity->language, "eng");
    EXPECT_EQ(identity->description, "d");

    // A missing member, a number, a null and a plain array: each gives no identity instead of an
    // error or a partly filled one.
    const Json lacking[] = {
        {{"kind", "plain"}, {"language", "eng"}},
        {{"kind", "plain"}, {"language", "eng"}, {"description", 1}},
        {{"kind", nullptr}, {"language", "eng"}, {"description", ""}},
        Json::array({"plain", "eng", ""}),
    };
    for (const Json& record : lacking) EXPECT_FALSE(read_lyric_identity(record).has_value()) << record;
}

TEST(LyricInspect, TextLimitMessage) {
    using fernlock::chapters::check_lyric_text;
    // The limit itself is allowed; one more byte is refused.
    EXPECT_TRUE(check_lyric_text(std::string(1024, 'a'), 1024).ok());
    const auto over = check_lyric_text(std::string(1025, 'a'), 1024);
    EXPECT_EQ(over.error(), "Lyrics text must be at most 1024 UTF-8 bytes with no NUL");
    // The explicit length of 3 keeps the NUL in the string. At three bytes the size is far under
    // the limit, so the NUL alone causes the refusal.
    EXPECT_EQ(check_lyric_text(std::string("a\0b", 3), 65536).error(), text_limit(65536));
}

}  // namespace

}  // namespace lyrics_inspect_test
