// The DFF report: the embedded tag's inspection with the native title and
// artist, the chunk listing, the tag's place and the read-only overrides.

#include <gtest/gtest.h>

#include <string>

#include "dff/dff.h"
#include "dsd_builder.h"
#include "embedded_tag_checks.h"
#include "fake_stream.h"
#include "id3_builder.h"
#include "json/json.h"

namespace dff_report_test {

namespace {

using namespace dsdtest;
using fernlock::json::Json;
using fernlock::testing::FakeStream;
using id3test::TagBuilder;

using embeddedtest::utf8;

// The null second argument asks for the report without an edit. If the call fails, the expectation
// records the error and an empty value comes back, so later checks in the same test fail as well.
Json report_of(const Bytes& file) {
    FakeStream fake(file);
    auto stream = fake.stream();
    auto answer = fernlock::dff::inspect_or_edit_dff(stream, nullptr);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer.value() : Json();
}

// Matches a whole warning, not a part of one, so the tests spell out the full sentence.
bool has_warning(const Json& report, std::string_view text) {
    for (const auto& w : report["warnings"]) {
        if (w == text) return true;
    }
    return false;
}

}  // namespace

// With no ID3 chunk in the file, the title and artist of the report come from DIIN, and the file
// stays editable.
TEST(DffReport, NativeTextWithoutTag) {
    const Json r = report_of(dsd_file(diin("Native", std::nullopt)));
    EXPECT_EQ(r["tagType"], "DffNative");
    EXPECT_EQ(r["fields"]["title"], "Native");
    EXPECT_EQ(r["multiple"]["title"], Json::array({"Native"}));
    // Only a title was written, so no artist member appears. The location reads "root" even though
    // there is no tag yet.
    EXPECT_EQ(r["nativeDff"], Json::parse(R"({"fields":{"title":"Native"},"present":true,"hasId3":false,)"
                                          R"("id3Location":"root","policies":["sync","preserve","remove"]})"));
    EXPECT_EQ(r["sourceReadOnly"], false);
    // A difference needs a tag to compare with, so no such warning may appear here.
    for (const auto& w : r["warnings"]) EXPECT_EQ(std::string(w).find("differs"), std::string::npos) << w;

    // A title that is present but empty differs from a missing one: it stays in the fields as an
    // empty string, while its list of multiple values is empty.
    const Json empty = report_of(dsd_file(diin("", "Artist")));
    EXPECT_EQ(empty["fields"]["title"], "");
    EXPECT_EQ(empty["multiple"]["title"], Json::array());
    EXPECT_EQ(empty["fields"]["artist"], "Artist");
    EXPECT_EQ(empty["nativeDff"]["fields"], Json::parse(R"({"title":"","artist":"Artist"})"));
}

// The tag and the native text disagree on purpose, which shows in one report which of them wins,
// what is listed and what is merely noted.
TEST(DffReport, MemberOrderAndChunkListing) {
    const Bytes tag = TagBuilder(4).frame("TIT2", utf8("Tag Title")).build();
    const Json r = report_of(dsd_file(join({diin("Other Title", "Artist"), chunk("COMT", text("c1")),
                                            chunk("COMT", text("c2")), chunk("ID3 ", tag)})));
    std::vector<std::string> keys;
    // Names are collected in the order the report yields them and compared as a list, so moving a
    // member fails the test even if its value is unchanged.
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    const std::vector<std::string> expected = {
        "chaptersVersion", "chapters", "chaptersWritable", "chaptersLimited", "chapterRecordCount", "chapterWarning",
        "lyricsVersion", "lyrics", "lyricsWritable", "lyricsLimited", "lyricsRecordCount", "customNameStyle",
        "reservedCustomNames", "multiWritableFields", "customWritable", "customMultiple", "ok", "nativeDff", "fields",
        "artwork", "multiple", "raw", "custom", "warnings", "writableFields", "format", "tagType",
        "requiresConversion", "sourceReadOnly", "artworkWritable"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(r["format"], "Dff");
    EXPECT_EQ(r["tagType"], "Id3v2");
    // The tag's title wins over "Other Title" from DIIN, which is still reported among the raw
    // entries.
    EXPECT_EQ(r["fields"]["title"], "Tag Title");
    EXPECT_EQ(r["nativeDff"]["hasId3"], true);

    // Native entries first, then every top-level chunk but the ID3 one.
    Json tail = Json::array();
    for (const auto& entry : r["raw"]) {
        // Selects by the presence of the member and not by its value, since native entries carry
        // it as false. Entries for the tag's frames do not have it here and drop out.
        if (entry.contains("readOnly")) tail.push_back(entry);
    }
    // Sizes are payload sizes, hence the 12 header bytes taken off. Neither chunk has a pad to
    // subtract: the payloads are 74 bytes for PROP and 50 for DIIN.
    EXPECT_EQ(tail, Json::parse(R"([{"key":"DIIN/title","values":["Other Title"],"readOnly":false},)"
                                R"({"key":"DIIN/artist","values":["Artist"],"readOnly":false},)"
                                R"({"key":"FVER","bytes":4,"readOnly":true},{"key":"PROP","bytes":)" +
                                std::to_string(prop().size() - 12) +
                                R"(,"readOnly":true},{"key":"DSD ","bytes":8192,"readOnly":true},)"
                                R"({"key":"DIIN","bytes":)" + std::to_string(diin("Other Title", "Artist").size() - 12) +
                                R"(,"readOnly":true},{"key":"COMT","bytes":2,"readOnly":true},)"
                                R"({"key":"COMT","bytes":2,"readOnly":true}])"));

    // The comments note once; differences per field, the file stays writable.
    const std::string note = "Native dated/scoped DFF comments remain preserved; comment editing targets ID3";
    // The file has two COMT chunks, so a note written per chunk would count 2.
    int notes = 0;
    for (const auto& w : r["warnings"]) notes += w == note;
    EXPECT_EQ(notes, 1);
    EXPECT_TRUE(has_warning(r, "Native DFF title differs from primary ID3; retained for explicit review"));
    // The tag has no artist at all, and that counts as a difference too.
    EXPECT_TRUE(has_warning(r, "Native DFF artist differs from primary ID3; retained for explicit review"));
    // These notes do not lock the file, in contrast to warnings that come from the layout.
    EXPECT_EQ(r["sourceReadOnly"], false);
    EXPECT_FALSE(r.contains("audioOffset"));
}

// There would be 606 entries: two native ones, FVER, PROP, DSD, DIIN and 600 MARK. The cut falls
// on the end of the list, so the native entries at the front survive.
TEST(DffReport, RawListingStopsAt512) {
    Bytes many;
    for (int i = 0; i < 600; ++i) append(many, chunk("MARK", Bytes(2, 0)));
    const Json r = report_of(dsd_file(join({diin("T", "A"), many})));
    EXPECT_EQ(r["raw"].size(), 512u);
    EXPECT_EQ(r["raw"][0]["key"], "DIIN/title");
}

// The second argument of dsd_file puts the tag inside PROP instead of at the top level.
TEST(DffReport, TagInsideProp) {
    const Bytes tag = TagBuilder(4).frame("TIT2", utf8("In Prop")).build();
    const Json r = report_of(dsd_file({}, chunk("ID3 ", tag)));
    EXPECT_EQ(r["nativeDff"]["id3Location"], "PROP");
    EXPECT_EQ(r["fields"]["title"], "In Prop");
}

TEST(DffReport, ReadOnlyLayoutWithdrawsEveryEdit) {
    // A nonzero pad byte is a layout warning. Custom entries are marked
    // readOnly as well as pictures.
    const Bytes tag = embeddedtest::song_with_picture_and_custom();
    // The three-byte comment is followed by a pad of 9. The tag itself is well formed, so the loss
    // of editing comes from the layout alone.
    const Json r = report_of(dsd_file(join({chunk("COMT", text("odd"), 9), chunk("ID3 ", tag)})));
    embeddedtest::expect_nothing_writable(r);
    EXPECT_TRUE(has_warning(r, "Nonzero DFF alignment padding retained read only"));
}

TEST(DffReport, LegacyTagIsReadOnly) {
    // Version 2.2 tags use three-letter frame ids, so TT2 is the title.
    const Bytes v22 = TagBuilder(2).frame("TT2", id3test::text_payload(0, id3test::ascii("Old"))).build();
    const Json r = report_of(dsd_file(chunk("ID3 ", v22)));
    EXPECT_EQ(r["fields"]["title"], "Old");
    EXPECT_EQ(r["sourceReadOnly"], true);
    // The title is still shown, but the file is read only and no conversion is offered.
    EXPECT_EQ(r["requiresConversion"], false);
    EXPECT_TRUE(has_warning(r, "Older/special DFF ID3 retained read only; container conversion review remains pending"));
}

}  // namespace dff_report_test
