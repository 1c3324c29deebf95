// The MP4 module's media report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_stream.h"
#include "json/json.h"
#include "mp4/ilst.h"
#include "mp4/mp4.h"
#include "mp4/report.h"
#include "mp4_builder.h"
#include "text/base64.h"

namespace mp4_report_test {

namespace json = fernlock::json;
namespace mp4 = fernlock::mp4;
using fernlock::testing::FakeStream;
using namespace mp4test;

namespace {

// A 2x3 PNG as far as the engine's image check reads it.
const Bytes kPng = cat({Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}, be(13, 4), ascii("IHDR"), be(2, 4), be(3, 4),
                        Bytes{8, 2, 0, 0, 0}});

// Goes straight from item bytes to the report, without a file or stream around them. The joined
// items are what an ilst box would hold as payload, which is the form the decoder takes. On
// failure the result is a null value after the expectation has recorded the error.
json::Json report_of(const std::vector<Bytes>& items) {
    auto atoms = mp4::decode_ilst(cat(items));
    EXPECT_TRUE(atoms.ok());
    auto report = mp4::report_mp4_ilst(*atoms);
    EXPECT_TRUE(report.ok()) << report.error();
    return report.ok() ? *report : json::Json();
}

// Keeps the order of the members, so comparing the result with a list also fixes the order in
// which a report gives them.
std::vector<std::string> keys(const json::Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : json::members(object)) out.push_back(key);
    return out;
}

// Returns a copy of the first entry with this key, or null when there is none; tests use the null
// to prove that an entry is absent.
json::Json find_raw(const json::Json& report, const std::string& key) {
    for (const auto& entry : report["raw"]) {
        if (entry["key"] == key) return entry;
    }
    return {};
}

}  // namespace

// Runs the full path through a file and stream, unlike the tests below that start from decoded
// atoms. CONDUCTOR and initialkey are stored as freeform atoms but belong to fields, so they must
// appear under fields and leave the custom list empty.
TEST(Mp4Report, KeysFieldsAndReservedNames) {
    FileSpec spec;
    // The disk value is only six bytes with a total of 0, and is shown as 1, not 1/0. "\xA9" and
    // "day" are split because d and a are hex digits and would extend the escape.
    spec.udta_meta_children = ilst({text_item("\xA9nam", "Song"), item("trkn", {data(0, Bytes{0, 0, 0, 3, 0, 12, 0, 0})}),
                                    item("disk", {data(0, Bytes{0, 0, 0, 1, 0, 0})}),
                                    item("tmpo", {data(21, be(128, 2))}), text_item("\xA9" "day", "1999-05-01"),
                                    freeform("com.apple.iTunes", "CONDUCTOR", {utf8_data("Karajan")}),
                                    freeform("com.apple.iTunes", "initialkey", {utf8_data("Am")})});
    FakeStream fake(build_file(spec));
    // The stream refuses writes, yet the report still lists writable fields: they depend on the
    // tags, not on the stream.
    fake.writable = false;
    auto stream = fake.stream();
    auto answer = mp4::inspect_or_edit_mp4(stream, nullptr);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const json::Json& report = *answer;

    // sourceReadOnly is not among the keys, since this source can be edited.
    EXPECT_EQ(keys(report), (std::vector<std::string>{"ok", "format", "tagType", "fields", "multiple", "writableFields",
                                                      "multiWritableFields", "customNameStyle", "customNameHint",
                                                      "reservedCustomNames", "custom", "customWritable",
                                                      "customMultiple", "artwork", "artworkWritable", "raw",
                                                      "warnings"}));
    EXPECT_EQ(report["format"], "Mp4");
    EXPECT_EQ(report["tagType"], "Mp4Ilst");
    EXPECT_EQ(report["customNameHint"], "Name or ----:namespace:name (case sensitive)");
    const json::Json& fields = report["fields"];
    EXPECT_EQ(fields["title"], "Song");
    EXPECT_EQ(fields["track"], "3/12");
    EXPECT_EQ(fields["disc"], "1");
    EXPECT_EQ(fields["bpm"], "128");
    // The date is passed on whole and not cut down to its year.
    EXPECT_EQ(fields["year"], "1999-05-01");
    EXPECT_EQ(fields["conductor"], "Karajan");
    EXPECT_EQ(fields["key"], "Am");
    EXPECT_EQ(fields["publisher"], "");
    // The total is left out here: the list holds 3 where the plain field shows 3/12.
    EXPECT_EQ(report["multiple"]["track"], json::Json::array({"3"}));
    // publisher never appears among the writable fields.
    EXPECT_EQ(report["writableFields"].size(), 21u);
    EXPECT_EQ(report["multiWritableFields"].size(), 11u);
    EXPECT_TRUE(report["custom"].empty());
    EXPECT_TRUE(report["warnings"].empty());

    const json::Json& reserved = report["reservedCustomNames"];
    // The 80 entries are 40 names in two spellings, the full identity at an even index and the
    // short name right after it. Indexes 0 and 1 are the first pair, 78 and 79 the last.
    ASSERT_EQ(reserved.size(), 80u);
    EXPECT_EQ(reserved[0], "----:com.apple.iTunes:DISCSUBTITLE");
    EXPECT_EQ(reserved[1], "DISCSUBTITLE");
    EXPECT_EQ(reserved[78], "----:com.apple.iTunes:SCRIPT");
    EXPECT_EQ(reserved[79], "SCRIPT");
    // Every reserved name is refused as a custom name.
    for (const auto& name : reserved) {
        // Both spellings have to be refused, otherwise a custom edit could reach the atom of a
        // dedicated field by its other name.
        auto parsed = mp4::parse_mp4_custom_name(name.get<std::string>());
        EXPECT_FALSE(parsed.ok()) << name;
    }
}

// The raw list shows all atoms, while the custom list leaves out those that belong to a field or
// to artwork. The lower-case mood atom is therefore found in raw but has no row among the expected
// custom entries.
TEST(Mp4Report, RawAndCustomEntries) {
    const json::Json report = report_of({
        freeform("com.apple.iTunes", "mood", {utf8_data("calm")}),
        freeform("com.apple.iTunes", "Energy", {utf8_data("high"), utf8_data("very")}),
        freeform("org.example", "Energy", {utf8_data("x")}),
        freeform("com.apple.iTunes", "a:b", {utf8_data("y")}),
        freeform("com.apple.iTunes", "", {utf8_data("z")}),
        freeform("com.apple.iTunes", "Mixed", {data(2, Bytes{0, 'h', 0, 'i'}), data(21, be(7, 4))}),
        item("covr", {data(14, kPng)}),
    });

    // Data type 2 is UTF-16, so the bytes 0 h 0 i read as hi. The integer beside it gives no text
    // but still counts in dataTypes and nativeValueCount, and it makes the whole entry read only.
    const json::Json mixed = find_raw(report, "----:com.apple.iTunes:Mixed");
    EXPECT_EQ(keys(mixed), (std::vector<std::string>{"key", "values", "value", "dataTypes", "nativeValueCount", "readOnly"}));
    EXPECT_EQ(mixed["values"], json::Json::array({"hi"}));
    EXPECT_EQ(mixed["value"], "hi");
    EXPECT_EQ(mixed["dataTypes"], json::Json::array({"2", "21"}));
    EXPECT_EQ(mixed["nativeValueCount"], 2);
    EXPECT_EQ(mixed["readOnly"], true);

    // Read only applies to the raw entry, which has no text to edit; the same picture is editable
    // through the artwork list, as checked at the end of this test.
    const json::Json cover = find_raw(report, "covr");
    EXPECT_EQ(cover["value"], "[non-text]");
    EXPECT_TRUE(cover["values"].empty());
    EXPECT_EQ(cover["dataTypes"], json::Json::array({"14"}));
    EXPECT_EQ(cover["readOnly"], true);
    EXPECT_FALSE(find_raw(report, "----:com.apple.iTunes:mood").is_null());

    struct Expected {
        std::string key;
        std::string native_key;
        bool read_only;
    };
    // Rows follow file order. The short name is used only where it leads back to the same atom:
    // another namespace or a colon inside the name keeps the full key. An entry with an empty name
    // is listed but read only.
    const Expected expected[] = {
        {"Energy", "----:com.apple.iTunes:Energy", false},
        {"----:org.example:Energy", "----:org.example:Energy", false},
        {"----:com.apple.iTunes:a:b", "----:com.apple.iTunes:a:b", false},
        {"", "----:com.apple.iTunes:", true},
        {"Mixed", "----:com.apple.iTunes:Mixed", true},
    };
    const json::Json& custom = report["custom"];
    ASSERT_EQ(custom.size(), std::size(expected));
    for (std::size_t i = 0; i < custom.size(); ++i) {
        EXPECT_EQ(keys(custom[i]), (std::vector<std::string>{"key", "nativeKey", "value", "values", "readOnly"}));
        EXPECT_EQ(custom[i]["key"], expected[i].key) << i;
        EXPECT_EQ(custom[i]["nativeKey"], expected[i].native_key) << i;
        EXPECT_EQ(custom[i]["readOnly"], expected[i].read_only) << i;
    }
    EXPECT_EQ(custom[0]["values"], json::Json::array({"high", "very"}));

    const json::Json& artwork = report["artwork"];
    ASSERT_EQ(artwork.size(), 1u);
    EXPECT_EQ(artwork[0]["mime"], "image/png");
    EXPECT_EQ(artwork[0]["type"], 0);
    EXPECT_EQ(artwork[0]["description"], "");
    EXPECT_TRUE(json::equal(artwork[0]["data"], fernlock::text::base64_encode(kPng)));
    EXPECT_EQ(artwork[0]["sourceIndex"], 0);
    EXPECT_EQ(artwork[0]["readOnly"], false);
}

// The list has 601 items: 512 that fill the listing, Late as number 513, 87 more, and the title
// last. Both listings stop at 512, but fields are still found beyond that point.
TEST(Mp4Report, ListingsAreBounded) {
    std::vector<Bytes> items;
    for (int i = 0; i < 512; ++i) items.push_back(freeform("org.x", "n" + std::to_string(i), {utf8_data("v")}));
    items.push_back(freeform("com.apple.iTunes", "Late", {utf8_data("v")}));
    for (int i = 0; i < 87; ++i) items.push_back(freeform("org.y", "m" + std::to_string(i), {utf8_data("v")}));
    items.push_back(item("\xA9nam", {utf8_data(std::string(5000, 'x'))}));
    const json::Json report = report_of(items);
    EXPECT_EQ(report["raw"].size(), 512u);
    EXPECT_EQ(report["custom"].size(), 512u);
    // Late is the first item past the limit, so its absence shows that the listing keeps the
    // earliest atoms and gives com.apple.iTunes no preference.
    EXPECT_TRUE(find_raw(report, "----:com.apple.iTunes:Late").is_null());
    // The title beyond the listing still shows, cut to 4,096 characters in `multiple`.
    EXPECT_EQ(report["fields"]["title"].get<std::string>().size(), 5000u);
    EXPECT_EQ(report["multiple"]["title"][0].get<std::string>().size(), 4096u);
}

TEST(Mp4Report, WarningsNameTheFields) {
    // The trkn value has six bytes instead of eight: enough to show 4/9, but not a form that may
    // be edited. The artist mixes an integer with two texts and so earns both warnings.
    const json::Json report = report_of({
        item("\xA9nam", {utf8_data("One"), utf8_data("Two")}),
        item("trkn", {data(0, Bytes{0, 0, 0, 4, 0, 9})}),
        item("\xA9" "ART", {data(21, be(1, 1)), utf8_data("A"), utf8_data("B")}),
    });
    // Warnings follow the order of the fields, not of the file, where the track comes before the
    // artist.
    EXPECT_EQ(report["warnings"], json::Json::array({
                                      "title: multiple values; use Values to retain every entry",
                                      "artist: unsupported/over-limit native data; read only",
                                      "artist: multiple values; use Values to retain every entry",
                                      "track: unsupported/over-limit native data; read only",
                                  }));
    const auto& writable = report["writableFields"];
    // Several text values alone do not block editing, so the title stays writable; the unsupported
    // data in track and artist does.
    EXPECT_NE(std::find(writable.begin(), writable.end(), "title"), writable.end());
    EXPECT_EQ(std::find(writable.begin(), writable.end(), "track"), writable.end());
    EXPECT_EQ(std::find(writable.begin(), writable.end(), "artist"), writable.end());
    // A non-text first value shows the field as empty.
    EXPECT_EQ(report["fields"]["artist"], "");
    EXPECT_EQ(report["fields"]["track"], "4/9");
}

// The decoder accepts 65 pictures and the report refuses them, so the limit is the report's own.
// Dropping one value from the decoded covr atom leaves exactly 64, which must still pass.
TEST(Mp4Report, TooManyPicturesFailTheReport) {
    // The parentheses matter: they ask for 65 copies of one picture, where braces could be taken
    // as a list of elements.
    std::vector<Bytes> pictures(65, data(14, kPng));
    Bytes cover = box("covr", cat(pictures));
    auto atoms = mp4::decode_ilst(cover);
    ASSERT_TRUE(atoms.ok());
    EXPECT_EQ(mp4::report_mp4_ilst(*atoms).error(), "Embedded artwork exceeds 64 pictures");
    atoms->front().values.pop_back();
    EXPECT_TRUE(mp4::report_mp4_ilst(*atoms).ok());
}

}  // namespace mp4_report_test
