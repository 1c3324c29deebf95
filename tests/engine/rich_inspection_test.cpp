#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "rich/inspection.h"
#include "text/utf8.h"

namespace rich_inspection_test {

namespace {

using namespace id3test;
using fernlock::id3::Id3Frame;
using fernlock::id3::Id3Tag;
using fernlock::json::Json;
using fernlock::rich::inspect_rich_metadata;

struct Frame {
    std::string id;
    Bytes payload;
    int status = 0;
    int format = 0;
};

Id3Tag parse(const Bytes& tag_bytes) {
    auto tag = fernlock::id3::parse_id3_tag(tag_bytes);
    if (!tag) {
        ADD_FAILURE() << tag.error();
        return {};
    }
    return std::move(tag).value();
}

Bytes build(int version, const std::vector<Frame>& frames) {
    TagBuilder builder(version);
    for (const auto& f : frames) builder.frame(f.id, f.payload, f.status, f.format);
    return builder.build();
}

Id3Tag parse_frames(int version, const std::vector<Frame>& frames) { return parse(build(version, frames)); }

// A frame the parser would refuse (empty payload, flagged standard frame),
// appended behind its back: the inspection must still describe it.
void append_unparsable(Id3Tag& tag, std::string id, Bytes payload, int status = 0) {
    Id3Frame frame;
    frame.id = std::move(id);
    frame.payload = std::move(payload);
    frame.flags = {static_cast<std::uint8_t>(status), 0};
    tag.frames.push_back(std::move(frame));
}

// Latin-1 text frame payload; U+0000 separators are written inline.
Bytes latin(std::string_view text) { return text_payload(0, ascii(text)); }
Bytes utf8(std::string_view text) { return text_payload(3, ascii(text)); }

Bytes txxx(std::string_view description, std::string_view value, int encoding = 0) {
    return cat({bytes({encoding}), ascii(description), bytes({0}), ascii(value)});
}

Bytes apic(int encoding, std::string_view mime, int type, const Bytes& description, const Bytes& data) {
    const Bytes terminator = encoding == 1 || encoding == 2 ? bytes({0, 0}) : bytes({0});
    return cat({bytes({encoding}), ascii(mime), bytes({0, type}), description, terminator, data});
}

Bytes uslt(std::string_view description, std::string_view text) {
    return cat({bytes({0}), ascii("eng"), ascii(description), bytes({0}), ascii(text)});
}

Bytes chap(std::string_view id, std::uint32_t start, std::uint32_t end) {
    return cat({ascii(id), bytes({0}), be32(start), be32(end), be32(0xFFFFFFFF), be32(0xFFFFFFFF)});
}

Bytes png_1x1() {
    return cat({bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), be32(13), ascii("IHDR"), be32(1), be32(1),
                bytes({8, 6, 0, 0, 0}), be32(0)});
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// `count` values "v0", "v1", ... separated by terminators.
std::string numbered_values(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back('\0');
        out += "v" + std::to_string(i);
    }
    return out;
}

std::vector<std::string> strings(const Json& array) { return array.get<std::vector<std::string>>(); }

bool contains(const Json& array, std::string_view text) {
    for (const auto& item : array) {
        if (item == text) return true;
    }
    return false;
}

const char* const kAllCandidates =
    R"(["title","artist","album","genre","albumArtist","composer","conductor","lyricist","publisher","language","grouping","subtitle"])";
const char* const kAllKeys =
    R"(["title","artist","album","year","track","genre","comment","albumArtist","composer","conductor","lyricist","publisher","copyright","language","disc","isrc","key","bpm","grouping","subtitle","catalog","barcode"])";

// ---------------------------------------------------------------------------

TEST(RichInspectShape, RepresentativeTagGivesExactJson) {
    struct Case {
        int version;
        Bytes title;  // TIT2 payload decoding to "Sóng"
        const char* year_frame;
        int raw_title_bytes;
        const char* multi_writable;
    };
    const Case cases[] = {
        {4, text_payload(3, ascii("S\xC3\xB3ng")), "TDRC", 6, kAllCandidates},
        {3, text_payload(1, utf16le(u"S\u00F3ng")), "TYER", 11, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const Bytes tag_bytes = build(c.version, {
                                                     {"TIT2", c.title},
                                                     {"TPE1", latin(std::string_view("A\0B", 3))},
                                                     {c.year_frame, latin("2024")},
                                                     {"COMM", comm_payload(0, "eng", {}, ascii("Nice"))},
                                                     {"TXXX", txxx("MOOD", "calm")},
                                                     {"TXXX", txxx("CATALOGNUMBER", "CAT-1")},
                                                     {"APIC", apic(0, "image/png", 3, ascii("Front"), png_1x1())},
                                                     {"USLT", uslt("", "la la")},
                                                 });
        const std::string v = std::to_string(c.version);
        const std::string expected =
            R"({"chaptersVersion":)" + v +
            R"(,"chapters":[],"chaptersWritable":true,"chaptersLimited":false,"chapterRecordCount":0,"chapterWarning":"",)"
            R"("lyricsVersion":)" + v +
            R"(,"lyrics":[{"kind":"plain","language":"eng","description":"","sourceIndex":7,"readOnly":false,"text":"la la"}],)"
            R"("lyricsWritable":true,"lyricsLimited":false,"lyricsRecordCount":1,"customNameStyle":"id3",)"
            R"("reservedCustomNames":["CATALOGNUMBER","BARCODE"],"multiWritableFields":)" + c.multi_writable +
            R"(,"customWritable":true,"customMultiple":)" + (c.version == 4 ? "true" : "false") +
            R"(,"ok":true,"audioOffset":)" + std::to_string(tag_bytes.size()) +
            R"(,"fields":{"title":"Sóng","artist":"A","album":"","year":"2024","track":"","genre":"","comment":"Nice",)"
            R"("albumArtist":"","composer":"","conductor":"","lyricist":"","publisher":"","copyright":"","language":"",)"
            R"("disc":"","isrc":"","key":"","bpm":"","grouping":"","subtitle":"","catalog":"CAT-1","barcode":""},)"
            R"("artwork":[{"mime":"image/png","type":3,"description":"Front",)"
            R"("data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAAAAAA","sourceIndex":6,"readOnly":false}],)"
            R"("multiple":{"title":["Sóng"],"artist":["A","B"],"album":[],"year":["2024"],"track":[],"genre":[],)"
            R"("comment":["Nice"],"albumArtist":[],"composer":[],"conductor":[],"lyricist":[],"publisher":[],)"
            R"("copyright":[],"language":[],"disc":[],"isrc":[],"key":[],"bpm":[],"grouping":[],"subtitle":[],)"
            R"("catalog":["CAT-1"],"barcode":[]},)"
            R"("raw":[{"key":"TIT2","bytes":)" + std::to_string(c.raw_title_bytes) +
            R"(,"flags":[0,0]},{"key":"TPE1","bytes":4,"flags":[0,0]},{"key":")" + c.year_frame +
            R"(","bytes":5,"flags":[0,0]},{"key":"COMM","bytes":9,"flags":[0,0]},{"key":"TXXX","bytes":10,"flags":[0,0]},)"
            R"({"key":"TXXX","bytes":20,"flags":[0,0]},{"key":"APIC","bytes":51,"flags":[0,0]},)"
            R"({"key":"USLT","bytes":10,"flags":[0,0]}],)"
            R"("custom":[{"key":"MOOD","value":"calm","values":["calm"],"readOnly":false},)"
            R"({"key":"CATALOGNUMBER","value":"CAT-1","values":["CAT-1"],"readOnly":true}],)"
            R"("warnings":["artist: 2 values; changing this field replaces them"],"writableFields":)" + kAllKeys + "}";
        EXPECT_EQ(fernlock::json::dump(inspect_rich_metadata(parse(tag_bytes))), expected);
    }
}

TEST(RichInspectShape, EmptyTagsDependOnlyOnVersion) {
    struct Case {
        const char* name;
        Id3Tag tag;
        int version;
        std::uint64_t offset;
        const char* multi_writable;
    };
    const Case cases[] = {
        {"no tag", Id3Tag{}, 4, 0, kAllCandidates},
        {"empty v2.4 tag with padding", parse(TagBuilder(4).padding(20).build()), 4, 30, kAllCandidates},
        {"empty v2.3 tag", parse(TagBuilder(3).build()), 3, 10, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json out = inspect_rich_metadata(c.tag);
        EXPECT_EQ(out["chaptersVersion"], c.version);
        EXPECT_EQ(out["lyricsVersion"], c.version);
        EXPECT_EQ(out["audioOffset"], c.offset);
        EXPECT_EQ(out["customMultiple"], c.version == 4);
        EXPECT_EQ(out["customWritable"], true);
        EXPECT_EQ(out["multiWritableFields"], Json::parse(c.multi_writable));
        EXPECT_EQ(out["writableFields"], Json::parse(kAllKeys));
        for (const auto& [key, value] : out["fields"].items()) EXPECT_EQ(value, "") << key;
        for (const auto& [key, value] : out["multiple"].items()) EXPECT_EQ(value, Json::array()) << key;
        EXPECT_EQ(out["fields"].size(), 22u);
        EXPECT_EQ(out["multiple"].size(), 22u);
        EXPECT_EQ(out["raw"], Json::array());
        EXPECT_EQ(out["artwork"], Json::array());
        EXPECT_EQ(out["custom"], Json::array());
        EXPECT_EQ(out["warnings"], Json::array());
    }
}

// ---------------------------------------------------------------------------
// Standard fields

TEST(RichInspectFields, ValuesAndWarningsPerField) {
    const std::string many_values = numbered_values(65538);
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        const char* key;
        std::vector<std::string> values;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"two values", {{"TPE1", latin(std::string_view("A\0B", 3))}}, "artist", {"A", "B"},
         {"artist: 2 values; changing this field replaces them"}},
        {"final terminator adds nothing", {{"TPE1", latin(std::string_view("A\0", 2))}}, "artist", {"A"}, {}},
        {"adjacent terminators give an empty value", {{"TPE1", latin(std::string_view("A\0\0B", 4))}}, "artist",
         {"A", "", "B"}, {"artist: 3 values; changing this field replaces them"}},
        {"encoding byte only", {{"TPE1", bytes({0})}}, "artist", {""}, {}},
        {"values are not trimmed", {{"TIT3", latin(" x ")}}, "subtitle", {" x "}, {}},
        {"genres as stored", {{"TCON", latin("(17)Rock")}}, "genre", {"(17)Rock"}, {}},
        {"values of several frames in frame order",
         {{"TCON", latin(std::string_view("A\0B", 3))}, {"TIT2", latin("t")}, {"TCON", latin("C")}}, "genre",
         {"A", "B", "C"}, {"genre: 3 values; changing this field replaces them"}},
        {"TDRC and TYER", {{"TDRC", latin("2020")}, {"TYER", latin("1999")}}, "year", {"2020", "1999"},
         {"year: 2 values; changing this field replaces them"}},
        {"lone TYER in a v2.4 tag", {{"TYER", latin("1999")}}, "year", {"1999"}, {}},
        {"first empty-description comment only",
         {{"COMM", comm_payload(0, "eng", ascii("d"), ascii("other"))},
          {"COMM", comm_payload(0, "eng", {}, ascii("  Nice "))},
          {"COMM", comm_payload(0, "eng", {}, ascii("Later"))}},
         "comment", {"Nice"}, {}},
        {"comments that all have descriptions",
         {{"COMM", comm_payload(0, "eng", ascii("a"), ascii("x"))},
          {"COMM", comm_payload(0, "eng", ascii("b"), ascii("y"))}},
         "comment", {}, {"COMM: Unavailable comment; preserved", "COMM: Unavailable comment; preserved"}},
        {"UTF-16 without mark", {{"TPE2", text_payload(1, utf16le(u"x", false))}, {"TPE2", latin("ok")}},
         "albumArtist", {"ok"}, {"TPE2: UTF-16 ID3 text requires a BOM; preserved"}},
        {"invalid UTF-8", {{"TCOM", text_payload(3, bytes({0xC3, 0x28}))}}, "composer", {},
         {"TCOM: Invalid UTF-8 ID3 text; preserved"}},
        {"too many values", {{"TPUB", latin(many_values)}}, "publisher", {},
         {"TPUB: Too many text values; preserved"}},
        {"flagged frame", {{"TPE2", latin("x"), 0x40}, {"TPE2", latin("y")}}, "albumArtist", {"y"},
         {"TPE2: flags prevent editing"}},
        {"flagged frame, format flags", {{"TKEY", latin("C"), 0, 0x01}}, "key", {}, {"TKEY: flags prevent editing"}},
        {"barcode in lower case", {{"TXXX", txxx("barcode", std::string_view("1\0002", 3))}}, "barcode", {"1", "2"},
         {"barcode: 2 values; changing this field replaces them"}},
        {"flagged catalogue number", {{"TXXX", txxx("CATALOGNUMBER", "C1"), 0, 0x40}}, "catalog", {},
         {"CATALOGNUMBER: flags prevent editing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json out = inspect_rich_metadata(parse_frames(4, c.frames));
        EXPECT_EQ(strings(out["multiple"][c.key]), c.values);
        EXPECT_EQ(out["fields"][c.key], c.values.empty() ? std::string() : c.values.front());
        EXPECT_EQ(strings(out["warnings"]), c.warnings);
    }
}

TEST(RichInspectFields, FramesThePreParserRefusesStillBecomeWarnings) {
    Id3Tag tag = parse_frames(4, {{"TIT2", latin("Song")}});
    append_unparsable(tag, "TIT2", {});
    append_unparsable(tag, "TYER", latin("1999"), 0x40);
    const Json out = inspect_rich_metadata(tag);
    EXPECT_EQ(strings(out["multiple"]["title"]), std::vector<std::string>{"Song"});
    EXPECT_EQ(out["multiple"]["year"], Json::array());
    // A flagged frame is named by its field's row identifier.
    EXPECT_EQ(strings(out["warnings"]),
              (std::vector<std::string>{"TIT2: Empty text; preserved", "TDRC: flags prevent editing"}));
}

TEST(RichInspectFields, MultiValueRuleAndCuts) {
    const std::string long_value = repeat("\xC3\xA9", 5000);  // 5,000 two-byte characters
    struct Case {
        const char* name;
        int version;
        std::vector<Frame> frames;
        const char* key;
        bool multi_writable;
        std::size_t shown_values;
        std::size_t first_value_characters;  // in "multiple"; "fields" is never cut
    };
    const Case cases[] = {
        {"two values in v2.4", 4, {{"TPE1", latin(std::string_view("A\0B", 3))}}, "artist", true, 2, 1},
        {"two values in v2.3", 3, {{"TPE1", latin(std::string_view("A\0B", 3))}}, "artist", false, 2, 1},
        {"64 values", 4, {{"TCON", latin(numbered_values(64))}}, "genre", true, 64, 2},
        {"65 values", 4, {{"TCON", latin(numbered_values(65))}}, "genre", false, 64, 2},
        {"an empty value", 4, {{"TIT2", latin(std::string_view("A\0\0B", 4))}}, "title", false, 3, 1},
        {"4,096 characters", 4, {{"TALB", utf8(repeat("\xC3\xA9", 4096))}}, "album", true, 1, 4096},
        {"longer than 4,096 characters", 4, {{"TALB", utf8(long_value)}}, "album", false, 1, 4096},
        {"flagged frame", 4, {{"TPE2", latin("x"), 0x20}}, "albumArtist", false, 0, 0},
        {"decoding problem only", 4, {{"TPE3", text_payload(3, bytes({0xFF}))}}, "conductor", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json out = inspect_rich_metadata(parse_frames(c.version, c.frames));
        EXPECT_EQ(contains(out["multiWritableFields"], c.key), c.multi_writable);
        const Json& shown = out["multiple"][c.key];
        ASSERT_EQ(shown.size(), c.shown_values);
        if (c.shown_values > 0) {
            EXPECT_EQ(fernlock::text::count_scalars(shown[0].get<std::string>()), c.first_value_characters);
        }
    }
    // "fields" shows the first value whole; the count warning counts every value.
    const Json out = inspect_rich_metadata(
        parse_frames(4, {{"TALB", utf8(long_value)}, {"TCON", latin(numbered_values(65))}}));
    EXPECT_TRUE(out["fields"]["album"] == long_value);
    EXPECT_EQ(out["multiple"]["genre"][63], "v63");
    EXPECT_TRUE(contains(out["warnings"], "genre: 65 values; changing this field replaces them"));
}

// ---------------------------------------------------------------------------
// Custom entries

TEST(RichInspectCustom, EntriesAndReadOnlyRule) {
    const std::string two_thousand = repeat("\xE2\x82\xAC", 2000);  // three-byte characters
    struct Case {
        const char* name;
        int version;
        Bytes payload;
        bool read_only;
        std::size_t values;
        std::size_t value_characters;  // of the joined "value"
    };
    const Case cases[] = {
        {"one value", 4, txxx("MOOD", "calm"), false, 1, 4},
        {"two values in v2.4", 4, txxx("MOOD", std::string_view("a\0b", 3)), false, 2, 3},
        {"two values in v2.3", 3, txxx("MOOD", std::string_view("a\0b", 3)), true, 2, 3},
        {"empty value", 4, txxx("MOOD", ""), true, 1, 0},
        {"empty value in v2.3", 3, txxx("MOOD", ""), true, 1, 0},
        {"leading space", 4, txxx(" MOOD", "calm"), true, 1, 4},
        {"leading space in v2.3", 3, txxx(" MOOD", "calm"), true, 1, 4},
        {"control character", 4, txxx("MO\x01OD", "calm"), true, 1, 4},
        {"empty description", 4, txxx("", "calm"), true, 1, 4},
        {"reserved name in lower case", 4, txxx("barcode", "123"), true, 1, 3},
        {"reserved name in mixed case", 4, txxx("CatalogNumber", "C1"), true, 1, 2},
        {"64 values", 4, txxx("MOOD", numbered_values(64)), false, 64, 245},
        {"65 values", 4, txxx("MOOD", numbered_values(65)), true, 64, 249},
        {"value of 2,000 characters", 4, txxx("MOOD", two_thousand, 3), false, 1, 1024},
        {"value of 4,097 characters", 4, txxx("MOOD", repeat("x", 4097)), true, 1, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json out = inspect_rich_metadata(parse_frames(c.version, {{"TXXX", c.payload}}));
        ASSERT_EQ(out["custom"].size(), 1u);
        const Json& entry = out["custom"][0];
        EXPECT_EQ(entry["readOnly"], c.read_only);
        EXPECT_EQ(entry["values"].size(), c.values);
        EXPECT_EQ(fernlock::text::count_scalars(entry["value"].get<std::string>()), c.value_characters);
        EXPECT_EQ(out["customWritable"], true);
        EXPECT_EQ(out["customMultiple"], c.version == 4);
    }
}

TEST(RichInspectCustom, ValuesAreJoinedAndCut) {
    const std::string two_thousand = repeat("\xE2\x82\xAC", 2000);
    const std::string five_thousand = repeat("y", 5000);
    const Json out = inspect_rich_metadata(parse_frames(
        4, {{"TXXX", txxx("A", std::string_view("x\0y", 3))},
            {"TXXX", txxx("B", two_thousand, 3)},
            {"TXXX", txxx("C", std::string("z\0", 2) + five_thousand)}}));
    const Json& custom = out["custom"];
    ASSERT_EQ(custom.size(), 3u);
    EXPECT_EQ(custom[0]["value"], std::string("x\0y", 3));
    EXPECT_EQ(strings(custom[0]["values"]), (std::vector<std::string>{"x", "y"}));
    // "value" is cut to 1,024 characters while the single value stays whole.
    EXPECT_TRUE(custom[1]["value"] == repeat("\xE2\x82\xAC", 1024));
    EXPECT_TRUE(custom[1]["values"][0] == two_thousand);
    EXPECT_TRUE(custom[2]["values"][1] == repeat("y", 4096));
    EXPECT_EQ(custom[2]["readOnly"], true);
}

TEST(RichInspectCustom, FlaggedOrUnreadableTxxxIsLeftOutAndBlocksCustomEdits) {
    struct Case {
        const char* name;
        Frame frame;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"flagged", {"TXXX", txxx("MOOD", "calm"), 0x40}, {}},
        {"flagged reserved name", {"TXXX", txxx("CATALOGNUMBER", "C1"), 0, 0x02},
         {"CATALOGNUMBER: flags prevent editing"}},
        {"description without terminator", {"TXXX", cat({bytes({0}), ascii("MOOD")})}, {}},
        {"UTF-16 description without mark", {"TXXX", cat({bytes({1}), utf16le(u"M", false), bytes({0, 0})})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json out = inspect_rich_metadata(parse_frames(4, {c.frame, {"TXXX", txxx("KEEP", "1")}}));
        ASSERT_EQ(out["custom"].size(), 1u);
        EXPECT_EQ(out["custom"][0]["key"], "KEEP");
        EXPECT_EQ(out["customWritable"], false);
        EXPECT_EQ(strings(out["warnings"]), c.warnings);
        EXPECT_EQ(out["raw"].size(), 2u);
    }
}

// ---------------------------------------------------------------------------
// Artwork

TEST(RichInspectArtwork, UnreadablePicturesBecomePlaceholders) {
    struct Case {
        const char* name;
        Bytes payload;
        int status;
        const char* warning;
    };
    const Case cases[] = {
        {"flagged", apic(0, "image/png", 3, {}, png_1x1()), 0x40, "Flagged picture preserved without preview"},
        {"no MIME terminator", cat({bytes({0}), ascii("image/png")}), 0, "Missing text terminator"},
        {"MIME not UTF-8", apic(0, "\xFF", 3, {}, {}), 0, "Invalid picture MIME"},
        {"ends after the MIME type", cat({bytes({0}), ascii("image/png"), bytes({0})}), 0, "Missing picture type"},
        {"no description terminator", cat({bytes({0}), ascii("image/png"), bytes({0, 3}), ascii("Front")}), 0,
         "Missing text terminator"},
        {"UTF-16 description without mark", apic(1, "image/png", 3, {}, png_1x1()), 0,
         "UTF-16 ID3 text requires a BOM"},
    };
    const Json placeholder = Json::parse(
        R"({"sourceIndex":1,"readOnly":true,"mime":"","type":0,"description":"Unsupported picture frame","data":""})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json out =
            inspect_rich_metadata(parse_frames(4, {{"TIT2", latin("t")}, {"APIC", c.payload, c.status}}));
        EXPECT_EQ(fernlock::json::dump(out["artwork"]), "[" + fernlock::json::dump(placeholder) + "]");
        EXPECT_EQ(strings(out["warnings"]), std::vector<std::string>{c.warning});
    }

    Id3Tag tag = parse_frames(4, {{"TIT2", latin("t")}});
    append_unparsable(tag, "APIC", {});
    const Json out = inspect_rich_metadata(tag);
    EXPECT_EQ(out["artwork"], Json::array({placeholder}));
    EXPECT_EQ(strings(out["warnings"]), std::vector<std::string>{"Empty picture"});
}

TEST(RichInspectArtwork, EntriesKeepFrameIndexAndAreNotCapped) {
    std::vector<Frame> frames;
    for (int i = 0; i < 70; ++i) {
        frames.push_back({"APIC", apic(3, "image/png", 3, ascii(" d" + std::to_string(i) + " "), ascii("abc"))});
        frames.push_back({"TXXX", txxx("K" + std::to_string(i), "v")});
    }
    const Json out = inspect_rich_metadata(parse_frames(4, frames));
    const Json& artwork = out["artwork"];
    ASSERT_EQ(artwork.size(), 70u);
    // Bytes that are no usable image are shown read-only; the description is kept as stored.
    EXPECT_EQ(fernlock::json::dump(artwork[69]),
              R"({"mime":"image/png","type":3,"description":" d69 ","data":"YWJj","sourceIndex":138,"readOnly":true})");
    EXPECT_EQ(out["warnings"], Json::array());
}

// ---------------------------------------------------------------------------
// Bounds and warnings

TEST(RichInspectBounds, RawAndCustomListsStopAt512) {
    std::vector<Frame> frames;
    frames.push_back({"TXXX", txxx("FLAGGED", "x"), 0x40});
    frames.push_back({"TXXX", cat({bytes({0}), ascii("UNTERMINATED")})});
    for (int i = 0; i < 598; ++i) frames.push_back({"TXXX", txxx("K" + std::to_string(i), "v")});
    const Json out = inspect_rich_metadata(parse_frames(4, frames));

    ASSERT_EQ(out["raw"].size(), 512u);
    EXPECT_EQ(fernlock::json::dump(out["raw"][0]), R"({"key":"TXXX","bytes":10,"flags":[64,0]})");
    ASSERT_EQ(out["custom"].size(), 512u);
    EXPECT_EQ(out["custom"][0]["key"], "K0");
    EXPECT_EQ(out["custom"][511]["key"], "K511");
    EXPECT_EQ(out["customWritable"], false);
    EXPECT_EQ(out["warnings"], Json::array());
}

TEST(RichInspectBounds, CustomWritableSeesTxxxBeyondTheListCap) {
    std::vector<Frame> frames;
    for (int i = 0; i < 520; ++i) frames.push_back({"TXXX", txxx("K" + std::to_string(i), "v")});
    frames.push_back({"TXXX", txxx("LATE", "v"), 0x40});
    const Json out = inspect_rich_metadata(parse_frames(4, frames));
    EXPECT_EQ(out["custom"].size(), 512u);
    EXPECT_EQ(out["customWritable"], false);
}

TEST(RichInspectWarnings, ChapterAndLyricWarnings) {
    std::vector<Frame> many_chapters;
    for (int i = 0; i < 513; ++i) many_chapters.push_back({"CHAP", chap("c" + std::to_string(i), 0, 10)});
    std::vector<Frame> many_lyrics;
    for (int i = 0; i < 65; ++i) many_lyrics.push_back({"USLT", uslt("d" + std::to_string(i), "la")});
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"duplicate chapter IDs", {{"CHAP", chap("a", 0, 10)}, {"CHAP", chap("a", 10, 20)}},
         {"Chapters protected: Chapter and TOC IDs must be unique"}},
        {"chapter record limit", many_chapters, {"Chapters protected: record limit"}},
        {"lyric record limit", many_lyrics, {"Lyrics inspection limited to 64 records; lyrics editing disabled"}},
        {"preserved lyric records", {{"USLT", uslt("a", "x"), 0x40}, {"USLT", uslt("b", "y")}, {"USLT", uslt("c", "z"), 0x40}},
         {"Lyrics: Flagged lyrics are preserved without decoding; preserved",
          "Lyrics: Flagged lyrics are preserved without decoding; preserved"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strings(inspect_rich_metadata(parse_frames(4, c.frames))["warnings"]), c.warnings);
    }
}

TEST(RichInspectWarnings, FieldsThenPicturesThenChaptersAndLyricsCappedAt128) {
    const std::vector<Frame> mixed = {
        {"USLT", uslt("", "x"), 0x40},
        {"APIC", apic(0, "image/png", 3, {}, png_1x1()), 0x40},
        {"TPE2", latin("x"), 0x40},
        {"TPE1", latin(std::string_view("A\0B", 3))},
        {"CHAP", chap("a", 0, 10)},
        {"CHAP", chap("a", 10, 20)},
    };
    EXPECT_EQ(strings(inspect_rich_metadata(parse_frames(4, mixed))["warnings"]),
              (std::vector<std::string>{
                  "artist: 2 values; changing this field replaces them",
                  "TPE2: flags prevent editing",
                  "Flagged picture preserved without preview",
                  "Chapters protected: Chapter and TOC IDs must be unique",
                  "Lyrics: Flagged lyrics are preserved without decoding; preserved",
              }));

    // 130 field warnings push out the late picture and lyric warnings.
    std::vector<Frame> frames;
    for (int i = 0; i < 130; ++i) frames.push_back({"TPE2", latin("x"), 0x40});
    frames.push_back({"APIC", bytes({0}), 0});
    frames.push_back({"USLT", uslt("", "x"), 0x40});
    const Json out = inspect_rich_metadata(parse_frames(4, frames));
    const auto warnings = strings(out["warnings"]);
    ASSERT_EQ(warnings.size(), 128u);
    EXPECT_EQ(warnings.back(), "TPE2: flags prevent editing");
    EXPECT_EQ(out["artwork"].size(), 1u);
    EXPECT_EQ(out["lyrics"].size(), 1u);
}

}  // namespace

}  // namespace rich_inspection_test
