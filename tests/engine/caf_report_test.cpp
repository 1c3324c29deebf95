// The CAF media report: member order, fields and lists, what is writable,
// the custom and raw views and the warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "caf/caf.h"
#include "caf/layout.h"
#include "caf/report.h"
#include "caf_builder.h"
#include "fake_stream.h"
#include "json/json.h"
#include "media/report.h"

namespace caf_report_test {

namespace caf = fernlock::caf;
namespace json = fernlock::json;
using fernlock::testing::FakeStream;
using namespace caftest;
using Strings = std::vector<std::string>;

namespace {

// The null second argument asks for a report without an edit. A fatal assertion cannot be used in
// a function that returns a value, so a failure is recorded and an empty Json goes back to the
// caller.
json::Json inspect(const Bytes& file) {
    FakeStream fake(file);
    fake.writable = false;
    auto stream = fake.stream();
    auto report = caf::inspect_or_edit_caf(stream, nullptr);
    EXPECT_TRUE(report) << (report ? "" : report.error());
    return report ? report.value() : json::Json();
}

// Keeps the members in their stored order, which lets the tests check the order and not just the
// presence of keys.
Strings keys_of(const json::Json& object) {
    Strings out;
    for (const auto& [key, value] : json::members(object)) out.push_back(key);
    return out;
}

Strings strings(const json::Json& array) { return array.get<Strings>(); }

// Taken from the shared field table, so the expectations follow when a field is added or moved
// there.
Strings all_fields() {
    Strings out;
    for (const auto& row : fernlock::media::standard_field_table()) out.emplace_back(row.key);
    return out;
}

const std::string kPicture = caf::kPictureWarning;

}  // namespace

TEST(CafReport, FileWithoutInformation) {
    const json::Json report = inspect(caff({desc(), data()}));
    EXPECT_EQ(keys_of(report),
              (Strings{"ok", "format", "tagType", "fields", "multiple", "writableFields", "multiWritableFields",
                       "customNameStyle", "reservedCustomNames", "custom", "customWritable", "customMultiple",
                       "artwork", "artworkWritable", "artworkWarning", "raw", "warnings", "sourceReadOnly",
                       "valueSeparator"}));
    EXPECT_EQ(report["format"], "Caf");
    EXPECT_EQ(report["tagType"], "CafInfo");
    // Both objects list every standard field in table order, even when the file stores nothing. An
    // absent value is "" in one and an empty array in the other, never a missing member.
    EXPECT_EQ(keys_of(report["fields"]), all_fields());
    EXPECT_EQ(keys_of(report["multiple"]), all_fields());
    for (const auto& [key, value] : json::members(report["fields"])) EXPECT_EQ(value, "") << key;
    for (const auto& [key, value] : json::members(report["multiple"])) EXPECT_EQ(value, json::Json::array()) << key;
    EXPECT_EQ(strings(report["writableFields"]), all_fields());
    // Only fields whose text is split at commas can take several values. The year is writable but
    // missing here because a comma in it is plain text.
    EXPECT_EQ(strings(report["multiWritableFields"]),
              (Strings{"title", "artist", "album", "genre", "albumArtist", "composer", "conductor", "lyricist",
                       "publisher", "language", "grouping", "subtitle"}));
    EXPECT_EQ(report["customNameStyle"], "caf");
    // The names come from the reserved list of the key table, so a new alias changes this count as
    // well as the positions.
    EXPECT_EQ(report["reservedCustomNames"].size(), 26u);
    EXPECT_EQ(report["reservedCustomNames"][4], "date");
    EXPECT_EQ(report["custom"], json::Json::array());
    EXPECT_EQ(report["customWritable"], true);
    EXPECT_EQ(report["customMultiple"], true);
    EXPECT_EQ(report["artwork"], json::Json::array());
    // Artwork stays unwritable even though this file is otherwise fully editable, so the flag does
    // not follow sourceReadOnly.
    EXPECT_EQ(report["artworkWritable"], false);
    EXPECT_EQ(report["artworkWarning"], caf::kArtworkWarning);
    EXPECT_EQ(report["raw"], json::Json::array());
    EXPECT_EQ(strings(report["warnings"]), Strings{kPicture});
    EXPECT_EQ(report["sourceReadOnly"], false);
    EXPECT_EQ(report["valueSeparator"], ",");
}

TEST(CafReport, FieldsListsAndCommaWarnings) {
    // Each entry targets one rule: a proper list, an alias, a comma in a field that is no list, a
    // value over the length limits and a list with a gap.
    const json::Json report = inspect(simple_file({{"artist", "Ann,Bob"},
                                                   {"date", "2021"},
                                                   {"track", "3"},
                                                   {"comments", "Hi, there"},
                                                   {"title", std::string(70000, 't')},
                                                   {"genre", "Rock,,Pop"}}));
    // The single-value view shows only the first piece of a list; the full list is in the multiple
    // view.
    EXPECT_EQ(report["fields"]["artist"], "Ann");
    EXPECT_EQ(report["multiple"]["artist"], json::Json({"Ann", "Bob"}));
    EXPECT_EQ(report["fields"]["year"], "2021");
    EXPECT_EQ(report["fields"]["track"], "3");
    // A comment is no list field, so the comma stays in its one value, and no comma warning is
    // expected for it below.
    EXPECT_EQ(report["fields"]["comment"], "Hi, there");
    EXPECT_EQ(report["multiple"]["comment"], json::Json({"Hi, there"}));
    // The two views cut at different lengths: of 70,000 characters the field shows 65,536 and each
    // list value 4,096.
    EXPECT_EQ(report["fields"]["title"].get<std::string>().size(), 65536u);
    EXPECT_EQ(report["multiple"]["title"][0].get<std::string>().size(), 4096u);
    // A stored list with an empty piece is shown but not writable.
    EXPECT_EQ(report["multiple"]["genre"], json::Json({"Rock", "", "Pop"}));
    const Strings writable = strings(report["writableFields"]);
    EXPECT_EQ(std::count(writable.begin(), writable.end(), "genre"), 0);
    EXPECT_EQ(std::count(writable.begin(), writable.end(), "title"), 0);  // over 4,096 characters
    // The counterpart to the two checks above: commas alone do not make a field read only.
    EXPECT_EQ(std::count(writable.begin(), writable.end(), "artist"), 1);
    // Warnings about the file come first, then those of the fields in table order and not in the
    // order of the entries. Where a field has both, read only stands before the comma notice, as
    // with genre.
    EXPECT_EQ(strings(report["warnings"]),
              (Strings{kPicture, "title: native CAF values are read only",
                       "artist: comma-separated values; use Values to keep every entry",
                       "genre: native CAF values are read only",
                       "genre: comma-separated values; use Values to keep every entry"}));
}

TEST(CafReport, ReadOnlySourceAndMidi) {
    // Mood would be an editable custom entry in a plain file, so it shows that the flags override
    // the rule for single names.
    const json::Json flagged = inspect(simple_file({{"artist", "Ann,Bob"}, {"Mood", "Calm"}}, 1));
    EXPECT_EQ(flagged["sourceReadOnly"], true);
    EXPECT_EQ(flagged["customWritable"], false);
    EXPECT_EQ(flagged["writableFields"], json::Json::array());
    EXPECT_EQ(flagged["multiWritableFields"], json::Json::array());
    for (const auto& raw : flagged["raw"]) EXPECT_EQ(raw["readOnly"], true);
    EXPECT_EQ(flagged["custom"][0]["readOnly"], true);
    // Every field gets its read-only line, even those with nothing stored. The comma notice for
    // artist must follow directly after its own line, so the list is built in the same loop.
    Strings expected = {caf::kFlagsWarning, kPicture};
    for (const auto& field : all_fields()) {
        expected.push_back(field + ": native CAF values are read only");
        if (field == "artist") expected.push_back("artist: comma-separated values; use Values to keep every entry");
    }
    EXPECT_EQ(strings(flagged["warnings"]), expected);

    const json::Json midi = inspect(caff({desc(), chunk("midi", Bytes(2, 0)), info({{"tempo", "120"}}), data()}));
    // The tempo is still shown although midi data blocks editing it.
    EXPECT_EQ(midi["fields"]["bpm"], "120");
    Strings writable = all_fields();
    // Removing by value keeps the order of the rest, so this also checks that midi takes away only
    // key and bpm.
    std::erase(writable, "key");
    std::erase(writable, "bpm");
    EXPECT_EQ(strings(midi["writableFields"]), writable);
    EXPECT_EQ(strings(midi["warnings"]), (Strings{caf::kMidiWarning, kPicture, "key: native CAF values are read only",
                                                  "bpm: native CAF values are read only"}));
}

TEST(CafReport, CustomAndRawEntries) {
    // Seven entries in file order; the checks below address them by position, so a new entry
    // belongs at the end.
    const json::Json report = inspect(simple_file({{".apple private", "secret"},
                                                   {"Mood", "calm,warm,dark"},
                                                   {"mood", "x"},
                                                   {"title", "T"},
                                                   {"Long", std::string(1100, 'l') + ",b"},
                                                   {"Empty", ""},
                                                   {"Gaps", "a,,b"}}));
    const json::Json& raw = report["raw"];
    // Stops the test before the indexing below could go past the end.
    ASSERT_EQ(raw.size(), 7u);
    EXPECT_EQ(keys_of(raw[0]), (Strings{"key", "value", "size", "readOnly"}));
    EXPECT_EQ(raw[0]["value"], caf::kPrivateValue);
    // The size is that of the stored text: "secret" has 6 bytes, even though a placeholder is
    // shown in its place.
    EXPECT_EQ(raw[0]["size"], 6u);
    EXPECT_EQ(raw[0]["readOnly"], true);
    EXPECT_EQ(raw[1]["value"], "calm,warm,dark");
    EXPECT_EQ(raw[1]["readOnly"], false);
    EXPECT_EQ(raw[3]["key"], "title");
    EXPECT_EQ(raw[3]["readOnly"], true);  // a standard key is no custom name
    // The stored value has 1100 + 2 = 1102 bytes. The text is cut to 1024, and the size still
    // tells the full length.
    EXPECT_EQ(raw[4]["value"].get<std::string>().size(), 1024u);
    EXPECT_EQ(raw[4]["size"], 1102u);

    // Private entries and standard keys are not custom entries.
    const json::Json& custom = report["custom"];
    // Seven stored entries less the private one and the standard title leave five, so the
    // positions here differ from those in raw.
    ASSERT_EQ(custom.size(), 5u);
    EXPECT_EQ(keys_of(custom[0]), (Strings{"key", "value", "values", "readOnly"}));
    EXPECT_EQ(custom[0]["key"], "Mood");
    EXPECT_EQ(custom[0]["values"], json::Json({"calm", "warm", "dark"}));
    EXPECT_EQ(custom[0]["readOnly"], false);
    EXPECT_EQ(custom[1]["key"], "mood");
    // Without a capital letter "mood" is no valid custom name, so it is listed but cannot be
    // edited. It also stays separate from "Mood".
    EXPECT_EQ(custom[1]["readOnly"], true);
    // The cut at 1024 applies to the joined text only. The first list value keeps all of its 1100
    // characters.
    EXPECT_EQ(custom[2]["values"][0].get<std::string>().size(), 1100u);
    EXPECT_EQ(custom[2]["value"].get<std::string>().size(), 1024u);
    // An empty value gives no values and stays editable, unlike the gap in "a,,b".
    EXPECT_EQ(custom[3]["values"], json::Json::array());
    EXPECT_EQ(custom[3]["readOnly"], false);
    EXPECT_EQ(custom[4]["readOnly"], true);  // an empty piece

    // Invalid text is shown with placeholders (and makes the source read only).
    const json::Json invalid = inspect(simple_file({{"K\xFF", "v"}, {"Name", "\xFE"}}));
    EXPECT_EQ(invalid["raw"][0]["key"], caf::kInvalidKeyText);
    EXPECT_EQ(invalid["raw"][1]["value"], caf::kInvalidValueText);
    // Counts the one stored byte, not the length of the placeholder.
    EXPECT_EQ(invalid["raw"][1]["size"], 1u);
}

TEST(CafReport, EntriesAreCappedAt512) {
    caftest::Pairs pairs;
    // The numbers make every key unique and the capital K makes it a valid custom name, so all 600
    // entries would qualify for both lists.
    for (int i = 0; i < 600; ++i) pairs.emplace_back("Key" + std::to_string(i), "v");
    const json::Json report = inspect(simple_file(pairs));
    EXPECT_EQ(report["raw"].size(), 512u);
    EXPECT_EQ(report["custom"].size(), 512u);
    // The first 512 entries are kept, numbers 0 to 511, and the later ones are dropped.
    EXPECT_EQ(report["raw"][511]["key"], "Key511");
}

}  // namespace caf_report_test
