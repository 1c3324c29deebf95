/*
 * Holds the fixed key tables of the APE family and answers lookups on them. Two tables are
 * addressed by position: the field keys by their row in media::standard_field_table, the cover
 * keys by picture type. The membership test scans four tables ignoring ASCII case, while the
 * reserved names are joined from their sources at compile time. Nothing here changes at run time,
 * so the returned views stay valid for the whole program.
 */
#include "ape/keys.h"

#include <algorithm>
#include <array>

#include "media/report.h"
#include "text/utf8.h"

namespace fernlock::ape {

namespace {

// In the order of the standard fields.
constexpr std::array<std::string_view, media::kStandardFieldCount> kFieldKeys = {
    "Title",     "Artist",    "Album",     "Year",     "Track",     "Genre",         "Comment",    "Album Artist",
    "Composer",  "Conductor", "Lyricist",  "Publisher", "Copyright", "language",     "Disc",       "ISRC",
    "INITIALKEY", "BPM",      "Grouping",  "Subtitle", "CatalogNumber", "Barcode",
};

// The index is the picture type, so the order is part of the lookup: position 3 is "Cover Art
// (Front)", and moving an entry would change the type reported for existing covers.
constexpr std::array<std::string_view, kApeCoverKeyCount> kCoverKeys = {
    "Cover Art (Other)",          "Cover Art (Png Icon)",          "Cover Art (Icon)",
    "Cover Art (Front)",          "Cover Art (Back)",              "Cover Art (Leaflet)",
    "Cover Art (Media)",          "Cover Art (Lead Artist)",       "Cover Art (Artist)",
    "Cover Art (Conductor)",      "Cover Art (Band)",              "Cover Art (Composer)",
    "Cover Art (Lyricist)",       "Cover Art (Recording Location)", "Cover Art (During Recording)",
    "Cover Art (During Performance)", "Cover Art (Video Capture)", "Cover Art (Fish)",
    "Cover Art (Illustration)",   "Cover Art (Band Logotype)",     "Cover Art (Publisher Logotype)",
};

// Keys that name items with a meaning of their own, whatever their case.
constexpr std::array<std::string_view, 67> kMappedKeys = {
    "Album", "DiscSubtitle", "Grouping", "Title", "Subtitle", "WORKTITLE", "MOVEMENTNAME", "MOVEMENT",
    "MOVEMENTTOTAL", "RELEASECOUNTRY", "ALBUMSORT", "ALBUMARTISTSORT", "TITLESORT", "ARTISTSORT", "Album Artist",
    "ALBUMARTIST", "ALBUMARTISTS", "ALBUM ARTISTS", "Artist", "Artists", "Arranger", "Writer", "Composer",
    "Conductor", "Director", "Engineer", "Lyricist", "DjMixer", "Mixer", "Performer", "Producer", "Label",
    "MixArtist", "Disc", "Track", "Year", "ORIGINALYEAR", "RELEASEDATE", "ISRC", "Barcode", "ACOUSTID_ID",
    "ACOUSTID_FINGERPRINT", "CatalogNumber", "Compilation", "Media", "EncodedBy", "REPLAYGAIN_ALBUM_GAIN",
    "REPLAYGAIN_ALBUM_PEAK", "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "Genre", "Color", "Mood",
    "Copyright", "Comment", "language", "Script", "Lyrics", "UnsyncedLyrics", "MUSICBRAINZ_TRACKID",
    "MUSICBRAINZ_RELEASETRACKID", "MUSICBRAINZ_ALBUMID", "MUSICBRAINZ_RELEASEGROUPID", "MUSICBRAINZ_ARTISTID",
    "MUSICBRAINZ_ALBUMARTISTID", "MUSICBRAINZ_WORKID", "MUSICBRAINZ_ALBUMTYPE",
};

// build_reserved spells the same four words again, so a change here has to be made there too.
constexpr std::array<std::string_view, 4> kFormatWords = {"ID3", "TAG", "OGGS", "MP+"};

// The keys the generic item kinds are written under, in the order of the
// item kinds (some kinds share a key, so repeats are kept).
constexpr std::array<std::string_view, 68> kGenericKeys = {
    "Album", "DiscSubtitle", "Grouping", "Title", "Subtitle", "ALBUMSORT", "ALBUMARTISTSORT", "TITLESORT",
    "ARTISTSORT", "Album Artist", "ALBUMARTISTS", "Artist", "Artists", "Arranger", "Writer", "Composer",
    "Conductor", "Director", "Engineer", "Lyricist", "DjMixer", "Mixer", "Performer", "Producer", "Label",
    "MixArtist", "Disc", "Disc", "Track", "Track", "Year", "Year", "RELEASEDATE", "ORIGINALYEAR", "ISRC",
    "Barcode", "ACOUSTID_ID", "ACOUSTID_FINGERPRINT", "CatalogNumber", "WORKTITLE", "MOVEMENTNAME", "MOVEMENT",
    "MOVEMENTTOTAL", "RELEASECOUNTRY", "MUSICBRAINZ_TRACKID", "MUSICBRAINZ_RELEASETRACKID", "MUSICBRAINZ_ALBUMID",
    "MUSICBRAINZ_RELEASEGROUPID", "MUSICBRAINZ_ARTISTID", "MUSICBRAINZ_ALBUMARTISTID", "MUSICBRAINZ_WORKID",
    "MUSICBRAINZ_ALBUMTYPE", "Compilation", "Media", "EncodedBy", "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK",
    "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "Genre", "Color", "Mood", "Copyright", "Comment", "language",
    "Script", "Lyrics", "UnsyncedLyrics",
};

// Joins the sources in a fixed order: 68 generic keys, 22 field keys, 21 cover keys and 4 format
// words make 115. One name too many would index past the array, which stops the compile because
// this runs in a constant expression. A name found in two tables, such as "Album", stays in twice.
constexpr std::array<std::string_view, kReservedCustomNameCount> build_reserved() {
    std::array<std::string_view, kReservedCustomNameCount> out{};
    std::size_t at = 0;
    for (auto key : kGenericKeys) out[at++] = key;
    for (auto key : kFieldKeys) out[at++] = key;
    for (auto key : kCoverKeys) out[at++] = key;
    for (auto key : {"ID3", "TAG", "OGGS", "MP+"}) out[at++] = key;
    return out;
}

constexpr auto kReservedNames = build_reserved();
// A std::array with fewer initializers than its size is filled up with empty views, so these
// checks catch a key that was removed without lowering the count.
static_assert(std::none_of(kGenericKeys.begin(), kGenericKeys.end(), [](std::string_view k) { return k.empty(); }));
static_assert(std::none_of(kMappedKeys.begin(), kMappedKeys.end(), [](std::string_view k) { return k.empty(); }));

template <std::size_t N>
bool contains_ignoring_case(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::any_of(keys.begin(), keys.end(),
                       [key](std::string_view k) { return text::equals_ignoring_ascii_case(k, key); });
}

}  // namespace

// Compares the name exactly, case included, and uses the row number as the index into kFieldKeys,
// so both tables must keep the same order.
std::string_view ape_key_for_field(std::string_view field) {
    const auto rows = media::standard_field_table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].key == field) return kFieldKeys[i];
    }
    return {};
}

std::optional<std::string_view> ape_cover_key(unsigned type) {
    if (type >= kCoverKeys.size()) return std::nullopt;
    return kCoverKeys[type];
}

// The reverse of ape_cover_key: "COVER ART (FRONT)" gives 3, the position of the matching key.
std::optional<unsigned> ape_cover_type(std::string_view key) {
    for (unsigned type = 0; type < kCoverKeys.size(); ++type) {
        if (text::equals_ignoring_ascii_case(kCoverKeys[type], key)) return type;
    }
    return std::nullopt;
}

// The mapped keys alone are not enough: "BPM" and "Publisher" stand in the field table but not
// among them, and without that second scan the report would list them as custom items.
bool is_dedicated_ape_key(std::string_view key) {
    return contains_ignoring_case(kMappedKeys, key) || contains_ignoring_case(kFieldKeys, key) ||
           contains_ignoring_case(kCoverKeys, key) || contains_ignoring_case(kFormatWords, key);
}

std::span<const std::string_view, kReservedCustomNameCount> ape_reserved_custom_names() { return kReservedNames; }

}  // namespace fernlock::ape
