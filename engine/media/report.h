// The media report: the one JSON object every inspection or edit through the
// media adapter answers, and the vocabulary it is written in. The application
// keeps the report as the engine metadata of an opened file and fills its
// draft from it, so names, order and bounds here are a contract.
//
// Producers read their tags into `MediaTag`, our own format-independent model
// (generic item names, text or non-text values, pictures), and assemble a
// `MediaReport` with the shared builders below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace fernlock::media {

// ---------------------------------------------------------------------------
// Generic items: format-independent names of metadata items, in fixed order.
// Raw listings show an item by this name whatever format it came from.

#define FERNLOCK_GENERIC_ITEMS(X)                                                                        \
    X(AlbumTitle) X(SetSubtitle) X(ShowName) X(ContentGroup) X(TrackTitle) X(TrackSubtitle)              \
    X(OriginalAlbumTitle) X(OriginalArtist) X(OriginalLyricist) X(AlbumTitleSortOrder)                   \
    X(AlbumArtistSortOrder) X(TrackTitleSortOrder) X(TrackArtistSortOrder) X(ShowNameSortOrder)          \
    X(ComposerSortOrder) X(AlbumArtist) X(AlbumArtists) X(TrackArtist) X(TrackArtists) X(Arranger)       \
    X(Writer) X(Composer) X(Conductor) X(Director) X(Engineer) X(Lyricist) X(MixDj) X(MixEngineer)       \
    X(Performer) X(Producer) X(Publisher) X(Label) X(InternetRadioStationName)                          \
    X(InternetRadioStationOwner) X(Remixer) X(DiscNumber) X(DiscTotal) X(TrackNumber) X(TrackTotal)      \
    X(Popularimeter) X(ParentalAdvisory) X(RecordingDate) X(Year) X(ReleaseDate) X(OriginalReleaseDate)  \
    X(Isrc) X(Barcode) X(AcoustId) X(AcoustIdFingerprint) X(CatalogNumber) X(Work) X(Movement)           \
    X(MovementNumber) X(MovementTotal) X(ReleaseCountry) X(MusicBrainzRecordingId)                       \
    X(MusicBrainzTrackId) X(MusicBrainzReleaseId) X(MusicBrainzReleaseGroupId) X(MusicBrainzArtistId)    \
    X(MusicBrainzReleaseArtistId) X(MusicBrainzWorkId) X(MusicBrainzReleaseType) X(FlagCompilation)      \
    X(FlagPodcast) X(FileOwner) X(TaggingTime) X(Length) X(OriginalFileName) X(OriginalMediaType)        \
    X(EncodedBy) X(EncoderSoftware) X(EncoderSettings) X(EncodingTime) X(ReplayGainAlbumGain)            \
    X(ReplayGainAlbumPeak) X(ReplayGainTrackGain) X(ReplayGainTrackPeak) X(R128TrackGain)                \
    X(R128AlbumGain) X(AudioFileUrl) X(AudioSourceUrl) X(CommercialInformationUrl) X(CopyrightUrl)       \
    X(TrackArtistUrl) X(RadioStationUrl) X(PaymentUrl) X(PublisherUrl) X(Genre) X(InitialKey) X(Color)   \
    X(Mood) X(Bpm) X(IntegerBpm) X(CopyrightMessage) X(License) X(PodcastDescription)                    \
    X(PodcastSeriesCategory) X(PodcastUrl) X(PodcastGlobalUniqueId) X(PodcastKeywords) X(Comment)        \
    X(Description) X(Language) X(Script) X(Lyrics) X(UnsyncLyrics) X(AppleXid) X(AppleId3v2ContentGroup)

enum class GenericItem : std::uint8_t {
#define FERNLOCK_GENERIC_ITEM_ENUM(name) name,
    FERNLOCK_GENERIC_ITEMS(FERNLOCK_GENERIC_ITEM_ENUM)
#undef FERNLOCK_GENERIC_ITEM_ENUM
};

inline constexpr std::size_t kGenericItemCount = 109;

std::string_view generic_item_name(GenericItem item);
std::optional<GenericItem> find_generic_item(std::string_view name);

// ---------------------------------------------------------------------------
// The tag model the builders read.

// The kind of tag an item list came from; only the Vorbis comment list reads
// `bpm` from another item than the rest.
enum class MediaTagType { Id3v2, VorbisComments, Mp4, Ape, Asf, RiffInfo, AiffText, Other };

struct MediaItem {
    GenericItem item = GenericItem::AlbumTitle;
    std::optional<std::string> text;  // nothing: a value that is not text (a locator, binary data)
};

// A picture's MIME type: one of five known kinds, another stored text, or none.
struct PictureMime {
    enum class Kind { None, Png, Jpeg, Tiff, Bmp, Gif, Other };
    Kind kind = Kind::None;
    std::string other;  // the stored text of an Other kind

    // "image/png", "image/jpeg" (also "image/jpg"), "image/tiff", "image/bmp"
    // and "image/gif" are known kinds, "" is none, anything else is kept.
    static PictureMime from_text(std::string_view text);
    // The kind as shown in a report: "" for none.
    std::string text() const;
};

struct MediaPicture {
    std::uint32_t type_code = 0;  // 0 to 20 as defined; anything else is kept as stored
    PictureMime mime;
    std::optional<std::string> description;
    std::vector<std::uint8_t> data;
};

// One tag in stored order. Texts are UTF-8.
struct MediaTag {
    MediaTagType type = MediaTagType::Other;
    std::vector<MediaItem> items;
    std::vector<MediaPicture> pictures;
};

// ---------------------------------------------------------------------------
// Standard fields

inline constexpr std::size_t kStandardFieldCount = 22;
inline constexpr std::size_t kMultipleValueFieldCount = 12;

// How a field's shown value is made from its items.
enum class ShownValue {
    Plain,        // the first item's text
    YearFallback, // the first item's text, else the companion (Year) item's
    NumberTotal,  // number "/" total when both exist, the companion holding the total
};

struct StandardFieldRow {
    std::string_view key;
    GenericItem item;                      // read in every tag type but a Vorbis comment list
    GenericItem vorbis_item;               // read in a Vorbis comment list (differs for bpm only)
    std::optional<GenericItem> companion;  // Year for year, TrackTotal for track, DiscTotal for disc
    ShownValue shown;
    bool multiple_value;                   // may take several values through __values
};

// The 22 rows in their fixed order: title, artist, album, year, track, genre,
// comment, albumArtist, composer, conductor, lyricist, publisher, copyright,
// language, disc, isrc, key, bpm, grouping, subtitle, catalog, barcode.
std::span<const StandardFieldRow, kStandardFieldCount> standard_field_table();
// The 12 multiple-value fields in their fixed order.
std::span<const std::string_view, kMultipleValueFieldCount> multiple_value_fields();
// The row of a field key, or null.
const StandardFieldRow* find_standard_field(std::string_view key);
// The item a row reads in a tag of the given type.
GenericItem standard_field_item(const StandardFieldRow& row, MediaTagType type);

// ---------------------------------------------------------------------------
// Builders

// Bounds of the listings: values and characters per field in `multiple`,
// entries and characters per value in the raw listing.
inline constexpr std::size_t kMaxMultipleValues = 64;
inline constexpr std::size_t kMaxMultipleValueCharacters = 4096;
inline constexpr std::size_t kMaxRawEntries = 512;
inline constexpr std::size_t kMaxRawValueCharacters = 1024;
inline constexpr const char* kNonTextRawValue = "[non-text]";

// The 22 keys in order, each with its shown value ("" when it has none).
json::Json standard_fields_to_json(const MediaTag& tag);
// The texts of the items of one generic item in stored order, non-text items
// skipped, at most `limit` of them, each cut to 4,096 characters.
std::vector<std::string> collect_item_texts(std::span<const MediaItem> items, GenericItem item, std::size_t limit);
// Every row's key with its own item's texts (at most 64); without a tag every
// list is empty.
json::Json multiple_values_to_json(std::span<const StandardFieldRow> rows, const MediaTag* tag);
// The `raw` list: one {key, value} entry per item in stored order, at most
// `limit`, texts cut to 1,024 characters, non-text values "[non-text]".
json::Json collect_raw_items(const MediaTag* tag, std::size_t limit);
// The `artwork` list of a tag (empty without one). The pictures' bytes move
// into the entries: a report holds each picture once.
json::Json take_artwork_entries(MediaTag* tag);
// Artwork entries of a picture list, numbered from 0 in list order.
json::Json source_artwork_entries(std::span<const MediaPicture> pictures);

// ---------------------------------------------------------------------------
// Report entries and the report

// A native entry that belongs to no standard field. Producers with more
// members build their own objects; this is the common form.
struct MediaCustomEntry {
    std::string key;                  // the native name as first written
    std::string value;                // the first value
    std::vector<std::string> values;  // the values in stored order
    bool read_only = false;           // a __custom edit of it is refused

    json::Json to_json() const;       // key, value, values, readOnly
};

// One stored item of the raw listing in its common form.
struct MediaRawEntry {
    std::string key;
    std::string value;

    json::Json to_json() const;       // key, value
};

// The shared members of a report. The lists that producers shape themselves
// (custom entries, raw entries, artwork) are held as JSON arrays.
struct MediaReport {
    std::string format;
    std::string tag_type;
    json::Json fields = json::Json::object();
    json::Json multiple = json::Json::object();
    std::vector<std::string> writable_fields;
    std::vector<std::string> multi_writable_fields;
    std::string custom_name_style;
    std::vector<std::string> reserved_custom_names;
    json::Json custom = json::Json::array();
    bool custom_writable = false;
    bool custom_multiple = false;
    json::Json artwork = json::Json::array();
    bool artwork_writable = false;
    json::Json raw = json::Json::array();
    std::vector<std::string> warnings;
};

enum class MediaReportKey {
    Ok, Format, TagType, Fields, Multiple, WritableFields, MultiWritableFields, CustomNameStyle,
    ReservedCustomNames, Custom, CustomWritable, CustomMultiple, Artwork, ArtworkWritable, Raw, Warnings,
};

// The JSON name of a report key ("ok", "format", "tagType", ...).
std::string_view media_report_key_name(MediaReportKey key);

// The order of the engine's own container modules (MP4, CAF, ASF).
inline constexpr std::array<MediaReportKey, 16> kContainerReportOrder = {
    MediaReportKey::Ok, MediaReportKey::Format, MediaReportKey::TagType, MediaReportKey::Fields,
    MediaReportKey::Multiple, MediaReportKey::WritableFields, MediaReportKey::MultiWritableFields,
    MediaReportKey::CustomNameStyle, MediaReportKey::ReservedCustomNames, MediaReportKey::Custom,
    MediaReportKey::CustomWritable, MediaReportKey::CustomMultiple, MediaReportKey::Artwork,
    MediaReportKey::ArtworkWritable, MediaReportKey::Raw, MediaReportKey::Warnings,
};

// The order of the tag-library path.
inline constexpr std::array<MediaReportKey, 16> kTagLibraryReportOrder = {
    MediaReportKey::CustomNameStyle, MediaReportKey::ReservedCustomNames, MediaReportKey::Custom,
    MediaReportKey::CustomWritable, MediaReportKey::CustomMultiple, MediaReportKey::MultiWritableFields,
    MediaReportKey::Ok, MediaReportKey::Fields, MediaReportKey::Artwork, MediaReportKey::Raw,
    MediaReportKey::Multiple, MediaReportKey::Warnings, MediaReportKey::Format, MediaReportKey::TagType,
    MediaReportKey::ArtworkWritable, MediaReportKey::WritableFields,
};

// The report object with the given keys in the given order (`ok` is true).
// A producer with keys of its own inserts them at its places afterwards.
json::Json media_report_to_json(MediaReport report, std::span<const MediaReportKey> order);

// The read-only form of a finished report, for a source whose stored form a
// producer will not rewrite: `writableFields` and `multiWritableFields`
// empty, `customWritable` and `artworkWritable` false, `warning` appended to
// `warnings`, and `sourceReadOnly` true as the last key.
json::Json media_read_only_report(json::Json report, std::string_view warning);

}  // namespace fernlock::media
