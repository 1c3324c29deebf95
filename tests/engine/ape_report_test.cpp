// The APE module's report over Monkey's Audio-like files built in memory:
// member order, fields and value lists, writability, custom and raw entries
// with their bounds, artwork entries and the reserved names.
#include <gtest/gtest.h>

#include <string>

#include "ape/ape.h"
#include "ape/keys.h"
#include "tak/tak.h"
#include "ape_builder.h"
#include "text/base64.h"

namespace ape_report_test {

namespace {

using namespace apetest;
using fernlock::json::Json;

// Puts the items in a tag, the tag in a test audio file, and returns the engine's report on it.
// The check is an EXPECT because ASSERT can't be used in a function that returns a value; after a
// failed run the caller goes on with whatever report came back.
Json report_of(const std::vector<Item>& items, const TagOptions& options = {}) {
    const ApeRun got = run(ape_file(tag_bytes(items, options)));
    EXPECT_TRUE(got.ok) << got.error;
    return got.report;
}

std::vector<std::string> strings(const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.get<std::string>());
    return out;
}

bool listed(const Json& list, const std::string& key) {
    for (const auto& s : list) {
        if (s == key) return true;
    }
    return false;
}

// The order matters: FileWithoutTag compares both lists with the report element by element, so a
// new engine field has to be added here at the same position.
const std::vector<std::string> kFields = {"title", "artist", "album", "year", "track", "genre", "comment",
                                          "albumArtist", "composer", "conductor", "lyricist", "publisher",
                                          "copyright", "language", "disc", "isrc", "key", "bpm", "grouping",
                                          "subtitle", "catalog", "barcode"};
const std::vector<std::string> kMultiFields = {"title", "artist", "album", "genre", "albumArtist", "composer",
                                               "conductor", "lyricist", "publisher", "language", "grouping",
                                               "subtitle"};

TEST(ApeReport, FileWithoutTag) {
    const ApeRun got = run(ape_file());
    ASSERT_TRUE(got.ok) << got.error;
    const Json& r = got.report;
    std::vector<std::string> keys;
    // Collects the member names in report order, so the comparison fails on a moved member as well
    // as on a missing or extra one.
    for (const auto& [key, value] : fernlock::json::members(r)) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"customNameStyle", "reservedCustomNames", "custom", "customWritable",
                                              "customMultiple", "multiWritableFields", "ok", "format", "tagType",
                                              "fields", "multiple", "raw", "warnings", "artwork", "writableFields",
                                              "artworkWritable"}));
    EXPECT_EQ(r["customNameStyle"], "ape");
    EXPECT_EQ(r["format"], "Ape");
    EXPECT_EQ(r["tagType"], "Ape");
    // Without a tag each field still has both forms: an empty string in fields and an empty array
    // in multiple.
    for (const auto& field : kFields) {
        EXPECT_EQ(r["fields"][field], "") << field;
        EXPECT_EQ(r["multiple"][field], Json::array()) << field;
    }
    EXPECT_EQ(strings(r["writableFields"]), kFields);
    EXPECT_EQ(strings(r["multiWritableFields"]), kMultiFields);
    EXPECT_TRUE(r["custom"].empty() && r["raw"].empty() && r["artwork"].empty() && r["warnings"].empty());
    EXPECT_EQ(r["customWritable"], true);
    EXPECT_EQ(r["artworkWritable"], true);
    EXPECT_EQ(r["customMultiple"], true);
    EXPECT_FALSE(r.contains("sourceReadOnly"));
}

TEST(ApeReport, ReservedNames) {
    const auto names = strings(report_of({})["reservedCustomNames"]);
    // 68 names, the 22 field keys (68 to 89), 21 cover keys (90 to 110) and 4 closing names make
    // 115. This is an ASSERT because the fixed indexes below would run past a shorter list.
    ASSERT_EQ(names.size(), 115u);
    EXPECT_EQ(names.front(), "Album");
    EXPECT_EQ(names[67], "UnsyncedLyrics");
    EXPECT_EQ(names[68], "Title");        // the field keys follow
    EXPECT_EQ(names[89], "Barcode");
    EXPECT_EQ(names[90], "Cover Art (Other)");
    EXPECT_EQ(names[110], "Cover Art (Publisher Logotype)");
    EXPECT_EQ((std::vector<std::string>(names.end() - 4, names.end())),
              (std::vector<std::string>{"ID3", "TAG", "OGGS", "MP+"}));
    // The list keeps duplicates: these three occur twice even before the field keys start at index
    // 68.
    for (const char* twice : {"Disc", "Track", "Year"}) {
        EXPECT_EQ(std::count(names.begin(), names.begin() + 68, twice), 2) << twice;
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "Title"), 2);
}

TEST(ApeReport, FieldsValuesWarningsAndWritability) {
    // Values with a NUL get an explicit length, since a plain literal would end at the first NUL.
    // The third member holds the item flags: bit 0 marks read-only and the next two bits give the
    // kind.
    const Json r = report_of({
        {"TITLE", "Upper"},
        {"Title", "Second"},
        {"Artist", std::string("A\0B", 3)},
        {"Album", std::string("A\0", 2)},
        {"Genre", ""},
        {"Composer", "x", 2},                         // binary
        {"Conductor", "http://c", 4},                 // locator
        {"Lyricist", "fixed", 1},                     // read-only text
        {"Publisher", [] {
             std::string v = "p";
             // The NUL is added as a string of length one, because appending a literal that starts
             // with NUL would add nothing. The result has one part more than the 64 that the
             // report keeps.
             for (int i = 0; i < 64; ++i) v += std::string(1, '\0') + "p";
             return v;
         }()},                                         // 65 parts
        {"Year", std::string("2001\0" "2002", 9)},
    });
    EXPECT_EQ(r["fields"]["title"], "Upper");  // the first item of the key, whatever its case
    // The second title item is ignored altogether: it adds no value and causes no warning.
    EXPECT_EQ(r["multiple"]["title"], Json::array({"Upper"}));
    EXPECT_EQ(r["fields"]["artist"], "A");
    EXPECT_EQ(r["multiple"]["artist"], Json::array({"A", "B"}));
    // A trailing NUL yields an empty last part, which stays in the list and keeps album out of
    // multiWritableFields below.
    EXPECT_EQ(r["multiple"]["album"], Json::array({"A", ""}));
    EXPECT_EQ(r["fields"]["genre"], "");
    // A present but empty item gives one empty value. That sets it apart from an absent or binary
    // item, whose array is empty, while fields shows an empty string in all three cases.
    EXPECT_EQ(r["multiple"]["genre"], Json::array({""}));
    EXPECT_EQ(r["fields"]["composer"], "");
    EXPECT_EQ(r["multiple"]["composer"], Json::array());
    EXPECT_EQ(r["fields"]["conductor"], "http://c");
    EXPECT_EQ(r["multiple"]["publisher"].size(), 64u);
    // The year item is written as two literals because a 2 right after the NUL escape would be
    // read as part of that octal escape.
    EXPECT_EQ(r["fields"]["year"], "2001");

    // Warnings follow the field order, not the item order: year is the last item of the tag but
    // comes before publisher.
    EXPECT_EQ(strings(r["warnings"]),
              (std::vector<std::string>{"artist: multiple values; changing this field replaces them",
                                        "album: multiple values; changing this field replaces them",
                                        "year: multiple values; changing this field replaces them",
                                        "publisher: multiple values; changing this field replaces them"}));

    struct Expect {
        const char* field;
        bool writable;
        bool multi;
    };
    // An empty part (album, genre) or more than 64 parts (publisher) rules out only writing a
    // list; the field can still be replaced. Binary, locator and read-only items rule out both.
    // Year has two ordinary parts but is not in kMultiFields, and subtitle has no item, so nothing
    // restricts it.
    const Expect expectations[] = {
        {"title", true, true},      {"artist", true, true},     {"album", true, false},
        {"genre", true, false},     {"composer", false, false}, {"conductor", false, false},
        {"lyricist", false, false}, {"publisher", true, false}, {"year", true, false},
        {"subtitle", true, true},
    };
    for (const auto& e : expectations) {
        EXPECT_EQ(listed(r["writableFields"], e.field), e.writable) << e.field;
        EXPECT_EQ(listed(r["multiWritableFields"], e.field), e.multi) << e.field;
    }
}

TEST(ApeReport, ReadOnlyTag) {
    // Bit 0 of the footer flags makes the whole tag read-only. Neither item has a flag of its own,
    // so a readOnly in the report can only come from the tag.
    const Json r = report_of({{"Title", "T"}, {"MyNote", "n"}}, {.footer_flags = 0x80000001});
    EXPECT_EQ(r["fields"]["title"], "T");
    EXPECT_TRUE(r["writableFields"].empty());
    EXPECT_TRUE(r["multiWritableFields"].empty());
    EXPECT_EQ(r["customWritable"], false);
    EXPECT_EQ(r["artworkWritable"], false);
    EXPECT_EQ(r["custom"][0]["readOnly"], true);
    EXPECT_EQ(r["raw"][0]["readOnly"], false);  // the item's own flag
}

TEST(ApeReport, CustomAndRawEntries) {
    const std::string long_value(2000, 'v');
    const Json r = report_of({
        {"TITLE", "t"},
        {"ALBUMARTIST", "aa"},
        {"Artists", "x"},
        {"Cover Art (front)", "text under a cover key"},
        {"Pair", std::string("a\0b", 3)},
        {"Trail", std::string("a\0", 2)},
        {"Many", [] {
             std::string v = "m";
             for (int i = 0; i < 64; ++i) v += std::string(1, '\0') + "m";
             return v;
         }()},
        {"Huge", std::string(5000, 'h')},
        {"Long", long_value},
        {"Blob", "b", 2},
        {"Link", std::string("u\0w", 3), 4},
        {" Lead", "s"},
    });
    std::vector<std::string> custom_keys;
    for (const auto& entry : r["custom"]) custom_keys.push_back(entry["key"].get<std::string>());
    EXPECT_EQ(custom_keys,
              (std::vector<std::string>{"Pair", "Trail", "Many", "Huge", "Long", "Blob", "Link", " Lead"}));
    const Json& c = r["custom"];
    // A custom value keeps the whole text with its NUL, unlike a field, which shows the first
    // part. Two non-empty parts leave the entry editable.
    EXPECT_EQ(c[0], Json::parse(R"({"key":"Pair","value":"a\u0000b","values":["a","b"],"readOnly":false})"));
    EXPECT_EQ(c[1]["values"], Json::array({"a", ""}));
    // The empty last part makes a custom entry read-only, whereas the album field with the same
    // shape stays writable.
    EXPECT_EQ(c[1]["readOnly"], true);
    EXPECT_EQ(c[2]["values"].size(), 64u);
    EXPECT_EQ(c[2]["readOnly"], true);
    // Listed values are cut at 4096 bytes and the display value at 1024. Of these 5000 bytes the
    // list lacks 904, so the entry is read-only.
    EXPECT_EQ(c[3]["values"][0].get<std::string>().size(), 4096u);
    EXPECT_EQ(c[3]["value"].get<std::string>().size(), 1024u);
    EXPECT_EQ(c[3]["readOnly"], true);
    EXPECT_EQ(c[4]["value"].get<std::string>().size(), 1024u);
    // At 2000 bytes only the display value is cut; the list has the full text, and the entry stays
    // editable.
    EXPECT_EQ(c[4]["values"], Json::array({long_value}));
    EXPECT_EQ(c[4]["readOnly"], false);
    EXPECT_EQ(c[5], Json::parse(R"({"key":"Blob","value":"[binary/locator]","values":[],"readOnly":true})"));
    EXPECT_EQ(c[6], Json::parse(R"({"key":"Link","value":"[binary/locator]","values":["u","w"],"readOnly":true})"));
    // The text is ordinary, so it is the leading space in the key that makes this entry read-only.
    EXPECT_EQ(c[7]["readOnly"], true);

    // Raw takes the first four items too, which custom leaves out because their keys belong to
    // fields, reserved names or covers: 4 + 8 = 12.
    ASSERT_EQ(r["raw"].size(), 12u);
    // The delimiter j is needed because the key ends in a bracket followed by a quote, which would
    // close a plain raw literal.
    EXPECT_EQ(r["raw"][3], Json::parse(R"j({"key":"Cover Art (front)","value":"text under a cover key","readOnly":false})j"));
    EXPECT_TRUE(r["artwork"].empty());
}

TEST(ApeReport, ValuesOfManyPiecesAreCheckedWithoutSplittingThemAll) {
    // 8 million NUL bytes in a custom item and under the title's key.
    const std::string nuls(8000000, '\0');
    // Each value would split into 8,000,001 empty pieces. Together the two take 16,000,000 bytes,
    // which still fits the 16,777,216 allowed for a tag.
    const Json r = report_of({{"Title", nuls}, {"Many", nuls}});
    EXPECT_EQ(r["multiple"]["title"].size(), 64u);
    EXPECT_TRUE(listed(r["writableFields"], "title"));
    EXPECT_FALSE(listed(r["multiWritableFields"], "title"));
    ASSERT_EQ(r["custom"].size(), 1u);
    EXPECT_EQ(r["custom"][0]["values"].size(), 64u);
    EXPECT_EQ(r["custom"][0]["readOnly"], true);
}

TEST(ApeReport, ListsAreCapped) {
    std::vector<Item> items;
    for (int i = 0; i < 600; ++i) items.push_back({"Note" + std::to_string(i), "v"});
    // Ten reserved items go in front of the notes. Raw then ends at Note501, while custom goes on
    // to Note511; if custom were built from the capped raw list, it would have 502 entries.
    for (int i = 0; i < 10; ++i) items.insert(items.begin(), Item{i % 2 ? "Mood" : "Label", "d"});
    const Json r = report_of(items);
    EXPECT_EQ(r["raw"].size(), 512u);
    EXPECT_EQ(r["custom"].size(), 512u);
    EXPECT_EQ(r["custom"][0]["key"], "Note0");
}

TEST(ApeReport, ArtworkEntries) {
    const std::string image = text(png());
    const std::string gif = "GIF89a" + std::string(10, 'g');
    const Json r = report_of({
        {"Note", "n"},
        {"Cover Art (Back)", std::string("back\0", 5) + image, 2},
        {"Other", "o"},
        {"cover art (front)", std::string("\0", 1) + image, 2},
        {"Cover Art (Front)", "text, no artwork"},
        {"Cover Art (Media)", "no zero byte", 2},
        {"Cover Art (Leaflet)", std::string("a\0", 2) + image.substr(0, 7), 2},
        {"Cover Art (Fish)", std::string("caf\xE9\0", 5) + image, 2},
        {"Cover Art (Band)", std::string("\0", 1) + gif, 2},
        {"Cover Art (Icon)", std::string("\0", 1) + image, 3},
    });
    const Json& a = r["artwork"];
    // Note, Other and the text item under a cover key give no artwork, which leaves 7 of the 10
    // items.
    ASSERT_EQ(a.size(), 7u);
    const auto b64 = [](const std::string& s) {
        return fernlock::text::base64_encode(
            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    // Entries are compared as written: the report holds the bytes, the reply their base64 text.
    const auto written = [](const Json& value) { return fernlock::json::dump(value); };
    // The bytes before the first NUL are the description, the rest is the image. sourceIndex
    // counts artwork entries, not tag items: this is the second item but has index 0.
    EXPECT_EQ(written(a[0]), written(Json{{"mime", "image/png"}, {"type", 4}, {"description", "back"},
                                          {"data", b64(image)}, {"sourceIndex", 0}, {"readOnly", false}}));
    EXPECT_EQ(a[1]["type"], 3);
    EXPECT_EQ(a[1]["sourceIndex"], 1);
    EXPECT_EQ(a[1]["readOnly"], false);
    // With no NUL to end a description, the whole value is reported as data and the entry is
    // read-only.
    EXPECT_EQ(written(a[2]), written(Json{{"mime", ""}, {"type", 6}, {"description", ""},
                                          {"data", b64("no zero byte")}, {"sourceIndex", 2}, {"readOnly", true}}));
    EXPECT_EQ(a[3]["mime"], "");
    // Seven bytes fall short of the eight-byte PNG signature, so no image type is found. The data
    // is then the whole value with description and NUL, 2 + 7 = 9 bytes.
    EXPECT_EQ(written(a[3]["data"]), written(b64(std::string("a\0", 2) + image.substr(0, 7))));
    EXPECT_EQ(a[4]["mime"], "image/png");
    // A lone 0xE9 is not valid UTF-8, so the description stays empty. The image is still split off
    // and recognised, but the entry becomes read-only.
    EXPECT_EQ(a[4]["description"], "");
    EXPECT_EQ(written(a[4]["data"]), written(b64(image)));
    EXPECT_EQ(a[4]["readOnly"], true);
    EXPECT_EQ(a[5]["mime"], "image/gif");
    EXPECT_EQ(a[5]["readOnly"], true);
    EXPECT_EQ(a[6]["readOnly"], true);  // the item is flagged read-only
    EXPECT_TRUE(r["custom"].size() == 2u);
}

TEST(ApeReport, CoverDataInspectionBound) {
    // No file tag can hold that much (a tag is at most 16 MiB with its
    // footer), so the bound is checked on a working tag that a reader hands
    // over.
    const std::size_t budget = 16777216;
    // Runs the inspection with a reader that ignores the stream and hands over the given items.
    // Success and failure both become a string, so each check is one comparison.
    const auto inspect = [](std::vector<fernlock::ape::ApeItem> items) {
        const fernlock::ape::ApeTagReader reader = [&items](fernlock::CallerStream&)
            -> fernlock::Result<fernlock::ape::ApeWorkingTag> {
            fernlock::ape::ApeWorkingTag tag;
            tag.items = items;
            return tag;
        };
        fernlock::testing::FakeStream fake(tak_file());
        auto stream = fake.stream();
        auto answer = fernlock::ape::inspect_or_edit_ape(stream, "Tak", nullptr, reader);
        return answer ? std::string("ok") : answer.error();
    };
    using fernlock::ape::ApeItemKind;
    // The binary covers add up to 16,777,116 + 100 = 16,777,216 bytes, exactly the limit, which
    // passes. The text cover or Blob would push the sum over it if counted.
    EXPECT_EQ(inspect({{"Cover Art (Front)", ApeItemKind::Binary, std::string(budget - 100, 'f'), false},
                       {"cover art (back)", ApeItemKind::Binary, std::string(100, 'b'), false},
                       {"Cover Art (Media)", ApeItemKind::Text, "text counts nothing", false},
                       {"Blob", ApeItemKind::Binary, "not a cover", false}}),
              "ok");
    // One byte more is refused. Each item alone is within the limit, so it is the sum that counts.
    EXPECT_EQ(inspect({{"Cover Art (Front)", ApeItemKind::Binary, std::string(budget - 100, 'f'), false},
                       {"Cover Art (Back)", ApeItemKind::Binary, std::string(101, 'b'), false}}),
              "Artwork exceeds 16 MiB inspection bounds");
    // Any other custom file type is no APE container.
    fernlock::testing::FakeStream fake(tak_file());
    auto stream = fake.stream();
    auto other = fernlock::ape::inspect_or_edit_ape(stream, "Takk", nullptr, fernlock::tak::read_tak_tag);
    EXPECT_EQ(other.error(), "Not an APE-tagged container");
}

}  // namespace

}  // namespace ape_report_test
