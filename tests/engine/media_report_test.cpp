/*
 * Checks how a media tag is turned into the JSON that describes it: standard fields, multiple
 * values, raw items, artwork and the assembled report. Tags are built in memory from text and
 * non-text items, passed through the media functions, and the results compared with literal values
 * or dumped JSON text. Because many comparisons are made on dumped text, key order counts as much
 * as content. Null tags are passed too, and must give empty listings rather than fail. The tests
 * share the small builders at the top and no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "media/report.h"
#include "text/utf8.h"
#include "text/base64.h"

namespace media_report_test {

namespace json = fernlock::json;
namespace media = fernlock::media;
using media::GenericItem;
using media::MediaItem;
using media::MediaPicture;
using media::MediaTag;
using media::MediaTagType;
using media::PictureMime;

namespace {

MediaItem text(GenericItem item, std::string value) { return MediaItem{item, std::move(value)}; }
// An item without a value stands for non-text content. Depending on the listing it is skipped,
// shown as a placeholder, or blanks the field.
MediaItem binary(GenericItem item) { return MediaItem{item, std::nullopt}; }

// The default type matters to the bpm cases: the same items give a different bpm under Id3v2 than
// under VorbisComments.
MediaTag tag_of(std::vector<MediaItem> items, MediaTagType type = MediaTagType::Id3v2) {
    MediaTag tag;
    tag.type = type;
    tag.items = std::move(items);
    return tag;
}

std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

}  // namespace

// Casting each index below kGenericItemCount relies on the enumerators being contiguous from zero.
// Every name must be non-empty and lead back to the same item, which also means that no two items
// can share a name.
TEST(MediaReport, GenericItemNamesRoundTrip) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < media::kGenericItemCount; ++i) {
        const auto item = static_cast<GenericItem>(i);
        const std::string name(media::generic_item_name(item));
        ASSERT_FALSE(name.empty()) << i;
        EXPECT_EQ(media::find_generic_item(name), item) << name;
        names.push_back(name);
    }
    // Spot checks at both ends and around the bpm pair.
    EXPECT_EQ(names.front(), "AlbumTitle");
    // The fixed indices pin enumerator positions, so an item inserted earlier in the enum shifts
    // them and fails here even though the round trip still passes.
    EXPECT_EQ(names[41], "RecordingDate");
    EXPECT_EQ(names[92], "Bpm");
    EXPECT_EQ(names[93], "IntegerBpm");
    EXPECT_EQ(names.back(), "AppleId3v2ContentGroup");
    // Lookup is case-sensitive, and a standard field key in capitals is not an item name.
    EXPECT_FALSE(media::find_generic_item("albumtitle").has_value());
    EXPECT_FALSE(media::find_generic_item("TITLE").has_value());
}

TEST(MediaReport, StandardFieldOrderAndMultipleValueFields) {
    const char* expected[] = {"title", "artist", "album", "year", "track", "genre", "comment", "albumArtist",
                              "composer", "conductor", "lyricist", "publisher", "copyright", "language",
                              "disc", "isrc", "key", "bpm", "grouping", "subtitle", "catalog", "barcode"};
    const auto table = media::standard_field_table();
    std::vector<std::string> multiple_from_table;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].key, expected[i]);
        // This compares addresses, not contents. Since table is a local variable, it has to be a
        // view of the same storage that find_standard_field searches; a table returned as a copy
        // would fail.
        EXPECT_EQ(media::find_standard_field(expected[i]), &table[i]);
        if (table[i].multiple_value) multiple_from_table.emplace_back(table[i].key);
    }
    // begin and end come from two separate calls, so both must refer to the same underlying
    // sequence.
    std::vector<std::string> listed(media::multiple_value_fields().begin(), media::multiple_value_fields().end());
    EXPECT_EQ(listed, multiple_from_table);
    // The literal list keeps the flags and the derived list from drifting together unnoticed.
    // Fields such as year, track, disc and bpm are absent from it.
    EXPECT_EQ(listed, (std::vector<std::string>{"title", "artist", "album", "genre", "albumArtist", "composer",
                                                "conductor", "lyricist", "publisher", "language", "grouping",
                                                "subtitle"}));
    EXPECT_EQ(media::find_standard_field("Title"), nullptr);
}

// Each case fills one field and names the text expected there; the loop then requires all other
// fields to be present as empty strings, so an item leaking into the wrong field fails too.
TEST(MediaReport, ShownValues) {
    using G = GenericItem;
    struct Case {
        const char* name;
        MediaTag tag;
        const char* field;
        const char* shown;
    };
    // A total is appended only to a non-empty number, whatever the storage order: 3 and 12 give
    // "3/12", 12 alone gives "". RecordingDate beats Year unless it is empty or non-text. Genre
    // has no such fallback: a non-text first item leaves it empty although "Rock" follows. In both
    // bpm cases the chosen item is stored second, which shows that the tag type decides and not
    // the position.
    const Case cases[] = {
        {"number and total", tag_of({text(G::TrackNumber, "3"), text(G::TrackTotal, "12")}), "track", "3/12"},
        {"total first in storage", tag_of({text(G::DiscTotal, "2"), text(G::DiscNumber, "1")}), "disc", "1/2"},
        {"total without number", tag_of({text(G::TrackTotal, "12")}), "track", ""},
        {"total with empty number", tag_of({text(G::TrackNumber, ""), text(G::TrackTotal, "12")}), "track", ""},
        {"number with non-text total", tag_of({text(G::TrackNumber, "3"), binary(G::TrackTotal)}), "track", "3"},
        {"year from Year", tag_of({text(G::Year, "1999")}), "year", "1999"},
        {"empty date falls back", tag_of({text(G::RecordingDate, ""), text(G::Year, "1999")}), "year", "1999"},
        {"date wins", tag_of({text(G::Year, "1999"), text(G::RecordingDate, "2001-02")}), "year", "2001-02"},
        {"non-text date falls back", tag_of({binary(G::RecordingDate), text(G::Year, "1999")}), "year", "1999"},
        {"first genre not text", tag_of({binary(G::Genre), text(G::Genre, "Rock")}), "genre", ""},
        {"first of several", tag_of({text(G::TrackArtist, "A"), text(G::TrackArtist, "B")}), "artist", "A"},
        {"bpm elsewhere", tag_of({text(G::Bpm, "90"), text(G::IntegerBpm, "120")}), "bpm", "120"},
        {"bpm in Vorbis comments",
         tag_of({text(G::IntegerBpm, "120"), text(G::Bpm, "90")}, MediaTagType::VorbisComments), "bpm", "90"},
        {"copyright item", tag_of({text(G::CopyrightMessage, "(c) me"), text(G::CopyrightUrl, "x")}), "copyright",
         "(c) me"},
    };
    for (const auto& c : cases) {
        const json::Json fields = media::standard_fields_to_json(c.tag);
        ASSERT_EQ(fields.size(), media::kStandardFieldCount) << c.name;
        // Steps through the table alongside the JSON members, which checks key order. The size
        // assertion above keeps the index within the table.
        std::size_t i = 0;
        for (const auto& [key, value] : json::members(fields)) {
            EXPECT_EQ(key, media::standard_field_table()[i++].key) << c.name;
            ASSERT_TRUE(value.is_string()) << c.name;
            EXPECT_EQ(value.get<std::string>(), key == c.field ? std::string(c.shown) : std::string()) << c.name << " " << key;
        }
    }
}

TEST(MediaReport, MultipleValues) {
    using G = GenericItem;
    std::vector<MediaItem> items;
    // Six more than the 64 values kept per field, so the checks below can show that the first ones
    // survive and the tail is dropped.
    for (int i = 0; i < 70; ++i) items.push_back(text(G::TrackArtist, "artist " + std::to_string(i)));
    // Two-byte characters: the cut counts characters, not bytes.
    const std::string long_value = repeat("\xC3\xA9", 5000);
    items.push_back(text(G::TrackTitle, long_value));
    // Unlike the single shown value, the multiple listing passes over a non-text genre and still
    // finds "Rock".
    items.push_back(binary(G::Genre));
    items.push_back(text(G::Genre, "Rock"));
    items.push_back(text(G::Year, "1999"));
    items.push_back(text(G::TrackNumber, "3"));
    items.push_back(text(G::TrackTotal, "12"));
    items.push_back(text(G::Bpm, "90"));
    const MediaTag tag = tag_of(items, MediaTagType::VorbisComments);

    // All standard fields get an array here, including those not flagged as multiple: track is
    // unflagged and still lists "3".
    const json::Json multiple = media::multiple_values_to_json(media::standard_field_table(), &tag);
    ASSERT_EQ(multiple.size(), media::kStandardFieldCount);
    EXPECT_EQ(multiple["artist"].size(), 64u);
    EXPECT_EQ(multiple["artist"][63], "artist 63");
    // 5000 two-byte characters are cut to 4096 characters, which is 8192 bytes. A cut at 4096
    // bytes would leave half as many.
    EXPECT_EQ(multiple["title"], json::Json::array({repeat("\xC3\xA9", 4096)}));
    EXPECT_EQ(multiple["genre"], json::Json::array({"Rock"}));
    EXPECT_EQ(multiple["year"], json::Json::array());  // Year items are never listed
    EXPECT_EQ(multiple["track"], json::Json::array({"3"}));  // the number alone
    EXPECT_EQ(multiple["bpm"], json::Json::array({"90"}));

    // A null tag still yields the full set of keys, each with an empty array, so readers of the
    // JSON need not test for missing fields.
    const json::Json none = media::multiple_values_to_json(media::standard_field_table(), nullptr);
    ASSERT_EQ(none.size(), media::kStandardFieldCount);
    for (const auto& [key, value] : json::members(none)) EXPECT_EQ(value, json::Json::array()) << key;

    // A limit counts the texts it keeps, not the items it passes.
    EXPECT_EQ(media::collect_item_texts(tag.items, G::Genre, 1), std::vector<std::string>{"Rock"});
}

TEST(MediaReport, RawListing) {
    using G = GenericItem;
    std::vector<MediaItem> items;
    items.push_back(text(G::TrackTitle, repeat("\xE2\x82\xAC", 5000)));
    items.push_back(binary(G::AudioFileUrl));
    // Together with the title and the URL this makes 600 items, more than the listing may hold.
    for (int i = 0; i < 598; ++i) items.push_back(text(G::Comment, std::to_string(i)));
    const MediaTag tag = tag_of(items);

    const json::Json raw = media::collect_raw_items(&tag, media::kMaxRawEntries);
    ASSERT_EQ(raw.size(), 512u);
    EXPECT_EQ(json::dump(raw[0]), R"({"key":"TrackTitle","value":")" + repeat("\xE2\x82\xAC", 1024) + "\"}");
    // A non-text item keeps its place in the raw listing with a placeholder, where the multiple
    // listing drops it.
    EXPECT_EQ(json::dump(raw[1]), R"({"key":"AudioFileUrl","value":"[non-text]"})");
    // Index 511 is the last entry kept. Two items precede the comments, so it holds number 511 - 2
    // = 509.
    EXPECT_EQ(json::dump(raw[511]), R"({"key":"Comment","value":"509"})");
    EXPECT_EQ(media::collect_raw_items(nullptr, media::kMaxRawEntries), json::Json::array());
}

TEST(MediaReport, FirstCharactersCountsScalarValues) {
    // The four-byte character counts as one, so three characters take six bytes. The literal is
    // split before "c" because c is a hex digit and would otherwise be read as part of the \xB5
    // escape.
    EXPECT_EQ(fernlock::text::first_characters("ab\xF0\x9F\x8E\xB5" "c", 3), "ab\xF0\x9F\x8E\xB5");
    EXPECT_EQ(fernlock::text::first_characters("abc", 3), "abc");
    EXPECT_EQ(fernlock::text::first_characters("abc", 0), "");
    EXPECT_EQ(fernlock::text::first_characters("", 5), "");
}

TEST(MediaReport, ArtworkListing) {
    // A PNG signature and header of 2x2 pixels: a usable picture.
    const std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                                           'I', 'H', 'D', 'R', 0, 0, 0, 2, 0, 0, 0, 2, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    // Three bytes that form no picture. Every case using them is expected to be read-only,
    // whatever its MIME text claims.
    const std::vector<std::uint8_t> other = {1, 2, 3};
    struct Case {
        const char* mime_text;
        std::optional<std::string> description;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
        const char* mime;
        const char* shown_description;
        bool read_only;
    };
    // "image/jpg" is normalised to "image/jpeg", while an empty MIME text stays empty. A missing
    // description and an empty one both come out as "". Type codes pass through unchanged, even
    // 70000, which would not fit in 16 bits.
    const Case cases[] = {
        {"image/png", std::string("Front"), 3, png, "image/png", "Front", false},
        {"", std::nullopt, 200, other, "", "", true},
        {"image/jpg", std::string(""), 0, other, "image/jpeg", "", true},
        {"image/webp", std::string("w"), 70000, other, "image/webp", "w", true},
        {"image/gif", std::nullopt, 20, other, "image/gif", "", true},
        {"image/tiff", std::nullopt, 21, other, "image/tiff", "", true},
        {"image/bmp", std::nullopt, 1, other, "image/bmp", "", true},
    };
    MediaTag tag;
    for (const auto& c : cases) {
        MediaPicture picture;
        picture.type_code = c.type;
        picture.mime = PictureMime::from_text(c.mime_text);
        picture.description = c.description;
        picture.data = c.data;
        tag.pictures.push_back(picture);
    }
    // The copying listing runs first, while the pictures are still untouched. Nothing reads
    // tag.pictures after take_artwork_entries, and the expected values are built from cases
    // instead, so the test does not depend on what taking leaves behind.
    const json::Json copied = media::source_artwork_entries(tag.pictures);
    const json::Json artwork = media::take_artwork_entries(&tag);
    ASSERT_EQ(artwork.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Keys are inserted in the order the entries must have, because the comparison is between
        // dumped texts. sourceIndex is the zero-based position in tag.pictures.
        json::Json expected = json::Json::object();
        expected["mime"] = c.mime;
        expected["type"] = c.type;
        expected["description"] = c.shown_description;
        expected["data"] = fernlock::text::base64_encode(c.data);
        expected["sourceIndex"] = i;
        expected["readOnly"] = c.read_only;
        EXPECT_EQ(json::dump(artwork[i]), json::dump(expected)) << i;
    }
    EXPECT_EQ(json::dump(copied), json::dump(artwork));
    EXPECT_EQ(media::take_artwork_entries(nullptr), json::Json::array());
}

TEST(MediaReport, EntriesAndKeyOrders) {
    media::MediaCustomEntry custom{"MOOD", "calm", {"calm", "warm"}, true};
    EXPECT_EQ(json::dump(custom.to_json()), R"({"key":"MOOD","value":"calm","values":["calm","warm"],"readOnly":true})");
    EXPECT_EQ(json::dump(media::MediaRawEntry{"Mood", "calm"}.to_json()), R"({"key":"Mood","value":"calm"})");

    // Builds a fresh report for each conversion, so the second cannot be affected by anything the
    // first did to its argument. Artwork is left unset and must appear as an empty array.
    // writable_fields and multi_writable_fields hold different names so that swapping them would
    // show.
    const auto make = [&] {
        media::MediaReport report;
        report.format = "Flac";
        report.tag_type = "VorbisComments";
        report.fields = json::Json::object({{"title", "T"}});
        report.multiple = json::Json::object({{"title", json::Json::array({"T"})}});
        report.writable_fields = {"title"};
        report.multi_writable_fields = {"artist"};
        report.custom_name_style = "vorbis";
        report.reserved_custom_names = {"TITLE"};
        report.custom = json::Json::array({custom.to_json()});
        report.custom_writable = true;
        report.custom_multiple = true;
        report.artwork_writable = true;
        report.raw = json::Json::array({media::MediaRawEntry{"TrackTitle", "T"}.to_json()});
        report.warnings = {"w"};
        return report;
    };
    const std::string custom_text = R"([{"key":"MOOD","value":"calm","values":["calm","warm"],"readOnly":true}])";
    EXPECT_EQ(json::dump(media::media_report_to_json(make(), media::kContainerReportOrder)),
              R"({"ok":true,"format":"Flac","tagType":"VorbisComments","fields":{"title":"T"},)"
              R"("multiple":{"title":["T"]},"writableFields":["title"],"multiWritableFields":["artist"],)"
              R"("customNameStyle":"vorbis","reservedCustomNames":["TITLE"],"custom":)" + custom_text +
                  R"(,"customWritable":true,"customMultiple":true,"artwork":[],"artworkWritable":true,)"
                  R"("raw":[{"key":"TrackTitle","value":"T"}],"warnings":["w"]})");
    // The same sixteen keys and values as above in another sequence: the order argument changes
    // only where keys stand, not which ones are written.
    EXPECT_EQ(json::dump(media::media_report_to_json(make(), media::kTagLibraryReportOrder)),
              R"({"customNameStyle":"vorbis","reservedCustomNames":["TITLE"],"custom":)" + custom_text +
                  R"(,"customWritable":true,"customMultiple":true,"multiWritableFields":["artist"],"ok":true,)"
                  R"("fields":{"title":"T"},"artwork":[],"raw":[{"key":"TrackTitle","value":"T"}],)"
                  R"("multiple":{"title":["T"]},"warnings":["w"],"format":"Flac","tagType":"VorbisComments",)"
                  R"("artworkWritable":true,"writableFields":["title"]})");
}

}  // namespace media_report_test
