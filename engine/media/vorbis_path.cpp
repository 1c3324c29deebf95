/*
 * Reads, edits, rewrites and reports the Vorbis comments and pictures of FLAC, Vorbis, Opus and
 * Speex streams. A read turns the container's blocks or header packets into a VorbisState, which
 * every later step works on. Edits are made on a generic copy of that state; the difference
 * between the copy before and after is carried back, custom names are applied next, and the result
 * is checked against a size limit before the stream is written. After a write the stream is probed
 * and read again, so the report shows what the stream now holds rather than what was asked for.
 * Reads and writes start by rewinding the stream.
 */
#include "media/vorbis_path.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "core/value_checks.h"
#include "media/flac_blocks.h"
#include "media/generic_edits.h"
#include "media/ogg_pages.h"
#include "media/recognition.h"
#include "media/taglib_stream.h"
#include "stream/span.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace fernlock::media {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using G = GenericItem;

constexpr const char* kTruncatedCommentsMessage = "Vorbis comment list is truncated";
constexpr const char* kMissingSeparatorMessage = "Vorbis comment has no '=' separator";
constexpr const char* kInvalidNameMessage = "Invalid Vorbis comment name";
constexpr const char* kInvalidCommentHeaderMessage = "Invalid Vorbis comment header";
constexpr const char* kInvalidPictureMessage = "Invalid FLAC picture block";
constexpr const char* kInvalidPictureCommentMessage = "Invalid METADATA_BLOCK_PICTURE comment";
constexpr const char* kInvalidCoverArtMessage = "Invalid COVERART comment";
constexpr const char* kNotAPictureMessage = "Picture: Encountered invalid data";
constexpr const char* kCustomNameMessage =
    "Custom names must contain 1–128 characters without surrounding spaces or control characters";

// Comments with these three names carry artwork and do not reach the state's comments: the first
// two become pictures and the third gives the MIME type of the second. Pictures go back to an Ogg
// stream under the first name alone.
constexpr std::string_view kPictureCommentName = "METADATA_BLOCK_PICTURE";
constexpr std::string_view kCoverArtName = "COVERART";
constexpr std::string_view kCoverArtMimeName = "COVERARTMIME";

// ---------------------------------------------------------------------------
// Names

struct NameRow {
    // Must be upper case, because a name looked up is folded to upper case before it is compared
    // with the rows.
    std::string_view name;
    GenericItem item;
};

// The first row of each item gives the name its new comments are written
// with; the aliases follow at the end. The first 78 rows, in order, are also
// the head of the reserved custom names.
constexpr std::array<NameRow, 90> kNameRows = {{
    {"ALBUM", G::AlbumTitle},
    {"DISCSUBTITLE", G::SetSubtitle},
    {"GROUPING", G::ContentGroup},
    {"TITLE", G::TrackTitle},
    {"SUBTITLE", G::TrackSubtitle},
    {"ALBUMSORT", G::AlbumTitleSortOrder},
    {"ALBUMARTISTSORT", G::AlbumArtistSortOrder},
    {"TITLESORT", G::TrackTitleSortOrder},
    {"ARTISTSORT", G::TrackArtistSortOrder},
    {"ALBUMARTIST", G::AlbumArtist},
    {"ALBUMARTISTS", G::AlbumArtists},
    {"ARTIST", G::TrackArtist},
    {"ARTISTS", G::TrackArtists},
    {"ARRANGER", G::Arranger},
    {"AUTHOR", G::Writer},
    {"COMPOSER", G::Composer},
    {"CONDUCTOR", G::Conductor},
    {"DIRECTOR", G::Director},
    {"ENGINEER", G::Engineer},
    {"LYRICIST", G::Lyricist},
    {"DJMIXER", G::MixDj},
    {"MIXER", G::MixEngineer},
    {"PERFORMER", G::Performer},
    {"PRODUCER", G::Producer},
    {"PUBLISHER", G::Publisher},
    {"LABEL", G::Label},
    {"REMIXER", G::Remixer},
    {"DISCNUMBER", G::DiscNumber},
    {"DISCTOTAL", G::DiscTotal},
    {"TRACKNUMBER", G::TrackNumber},
    {"TRACKTOTAL", G::TrackTotal},
    {"RATING", G::Popularimeter},
    {"DATE", G::RecordingDate},
    {"YEAR", G::Year},
    {"RELEASEDATE", G::ReleaseDate},
    {"ORIGINALDATE", G::OriginalReleaseDate},
    {"ISRC", G::Isrc},
    {"BARCODE", G::Barcode},
    {"ACOUSTID_ID", G::AcoustId},
    {"ACOUSTID_FINGERPRINT", G::AcoustIdFingerprint},
    {"CATALOGNUMBER", G::CatalogNumber},
    {"WORK", G::Work},
    {"MOVEMENTNAME", G::Movement},
    {"MOVEMENT", G::MovementNumber},
    {"MOVEMENTTOTAL", G::MovementTotal},
    {"RELEASECOUNTRY", G::ReleaseCountry},
    {"MUSICBRAINZ_TRACKID", G::MusicBrainzRecordingId},
    {"MUSICBRAINZ_RELEASETRACKID", G::MusicBrainzTrackId},
    {"MUSICBRAINZ_ALBUMID", G::MusicBrainzReleaseId},
    {"MUSICBRAINZ_RELEASEGROUPID", G::MusicBrainzReleaseGroupId},
    {"MUSICBRAINZ_ARTISTID", G::MusicBrainzArtistId},
    {"MUSICBRAINZ_ALBUMARTISTID", G::MusicBrainzReleaseArtistId},
    {"MUSICBRAINZ_WORKID", G::MusicBrainzWorkId},
    {"RELEASETYPE", G::MusicBrainzReleaseType},
    {"COMPILATION", G::FlagCompilation},
    {"MEDIA", G::OriginalMediaType},
    {"ENCODEDBY", G::EncodedBy},
    {"ENCODER", G::EncoderSoftware},
    {"ENCODING", G::EncoderSettings},
    {"REPLAYGAIN_ALBUM_GAIN", G::ReplayGainAlbumGain},
    {"REPLAYGAIN_ALBUM_PEAK", G::ReplayGainAlbumPeak},
    {"REPLAYGAIN_TRACK_GAIN", G::ReplayGainTrackGain},
    {"REPLAYGAIN_TRACK_PEAK", G::ReplayGainTrackPeak},
    {"R128_TRACK_GAIN", G::R128TrackGain},
    {"R128_ALBUM_GAIN", G::R128AlbumGain},
    {"GENRE", G::Genre},
    {"INITIALKEY", G::InitialKey},
    {"COLOR", G::Color},
    {"MOOD", G::Mood},
    {"BPM", G::Bpm},
    {"COPYRIGHT", G::CopyrightMessage},
    {"LICENSE", G::License},
    {"COMMENT", G::Comment},
    {"DESCRIPTION", G::Description},
    {"LANGUAGE", G::Language},
    {"SCRIPT", G::Script},
    {"LYRICS", G::Lyrics},
    {"UNSYNCEDLYRICS", G::UnsyncLyrics},
    // Aliases: recognised, never written.
    {"ALBUM ARTIST", G::AlbumArtist},
    {"ALBUM ARTISTS", G::AlbumArtists},
    {"WRITER", G::Writer},
    {"ORGANIZATION", G::Label},
    {"MIXARTIST", G::Remixer},
    {"TOTALDISCS", G::DiscTotal},
    {"TOTALTRACKS", G::TrackTotal},
    {"ORIGINALYEAR", G::OriginalReleaseDate},
    {"ENCODED-BY", G::EncodedBy},
    {"ENCODED_BY", G::EncodedBy},
    {"ENCODERSETTINGS", G::EncoderSettings},
    {"KEY", G::InitialKey},
}};
// Splits the table: rows 0 to 77 hold the names that may be written, the 12 rows from 78 on are
// aliases. A new written name must go before the split, and this count and the array sizes must
// grow with it.
constexpr std::size_t kPrimaryNameCount = 78;

// The 78 written names fill indexes 0 to 77 and the three picture names 78 to 80. Aliases are not
// listed here, yet check_vorbis_custom_name refuses them as well, through its table lookup.
constexpr std::array<std::string_view, kPrimaryNameCount + 3> kReservedNames = [] {
    std::array<std::string_view, kPrimaryNameCount + 3> names{};
    for (std::size_t i = 0; i < kPrimaryNameCount; ++i) names[i] = kNameRows[i].name;
    names[kPrimaryNameCount] = kPictureCommentName;
    names[kPrimaryNameCount + 1] = kCoverArtName;
    names[kPrimaryNameCount + 2] = kCoverArtMimeName;
    return names;
}();

// The rows sorted by name for binary search; all names are upper case.
constexpr std::array<NameRow, 90> kSortedNameRows = [] {
    // The sort works on a copy because the order of kNameRows carries meaning: the first row of an
    // item is its written name, and the head of the table is the reserved list.
    auto rows = kNameRows;
    std::sort(rows.begin(), rows.end(), [](const NameRow& a, const NameRow& b) { return a.name < b.name; });
    return rows;
}();

// Folds the 26 ASCII letters alone and ignores the locale, so bytes of a multi-byte UTF-8
// character pass through unchanged.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_picture_comment_name(std::string_view name) {
    return vorbis_names_equal(name, kPictureCommentName) || vorbis_names_equal(name, kCoverArtName) ||
           vorbis_names_equal(name, kCoverArtMimeName);
}

// The Vorbis comment name alphabet: 0x20 to 0x7D without "=".
bool valid_name_bytes(std::string_view name) {
    // An empty name passes, so an entry such as "=x" is read with an empty name. Bytes from 0x7E
    // up are refused, which keeps accepted names within ASCII.
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b <= 0x7D && b != '=';
    });
}

// ---------------------------------------------------------------------------
// Byte helpers

std::uint32_t read_le32(ByteView bytes, std::size_t at) {
    // There is no bounds check: the caller must know that four bytes exist at `at`. Each byte is
    // widened before its shift, so 01 02 00 00 gives 1 + 512 = 513 on any machine.
    return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
           (std::uint32_t{bytes[at + 3]} << 24);
}

// Has the same precondition as read_le32 but takes the highest byte first: 00 00 01 02 gives 256 +
// 2 = 258. Picture blocks, PNG chunks and FLAC picture lengths use this order, comment lists the
// other.
std::uint32_t read_be32(ByteView bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The cast keeps the low eight bits of each shifted value, so 513 is appended as 01 02 00 00, the
// form read_le32 reads.
void append_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The size test comes first so that the comparison cannot run past short input. An empty prefix
// matches any bytes, which the Speex comment packet relies on.
bool has_prefix(ByteView bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char p, std::uint8_t b) { return static_cast<std::uint8_t>(p) == b; });
}

// Copies the bytes without looking at their encoding. Picture texts are validated by their reader
// afterwards; the vendor string is kept as it is and written back byte for byte.
std::string as_text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// A length-prefixed field of a byte form, checked against what is left.
class Cursor {
public:
    explicit Cursor(ByteView bytes) : bytes_(bytes) {}
    // Cannot wrap below zero, because the position moves only after a check that the bytes it
    // passes over exist.
    std::size_t left() const { return bytes_.size() - at_; }
    std::size_t position() const { return at_; }
    // On failure neither `out` nor the position changes. The same holds for the other reading
    // methods.
    bool u32_le(std::uint32_t& out) {
        if (left() < 4) return false;
        out = read_le32(bytes_, at_);
        at_ += 4;
        return true;
    }
    bool u32_be(std::uint32_t& out) {
        if (left() < 4) return false;
        out = read_be32(bytes_, at_);
        at_ += 4;
        return true;
    }
    // The length is compared with what is left instead of being added to the position, so a huge
    // declared length cannot overflow the test. A length of zero succeeds with an empty view. The
    // view points into the cursor's bytes and copies nothing.
    bool take(std::uint64_t length, ByteView& out) {
        if (length > left()) return false;
        out = bytes_.subspan(at_, static_cast<std::size_t>(length));
        at_ += static_cast<std::size_t>(length);
        return true;
    }

private:
    // Not owned: the bytes must outlive the cursor and the views that `take` hands out.
    ByteView bytes_;
    std::size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// Pictures

// The fields of a FLAC picture block before its image, and where the image
// lies in the body.
struct PictureHead {
    VorbisPicture picture;  // without its image
    // Counted from the start of the block body, not of the stream; read_picture_block adds the
    // body's offset to find the image.
    std::size_t data_offset = 0;
    std::uint32_t data_length = 0;
};

// Reads the head of a picture block of `body_length` bytes from its first
// bytes `bytes` (all of the body, or a part of it). Nothing when the part
// ends before the head does; a head that cannot be the start of that body
// fails as the whole block does.
Result<std::optional<PictureHead>> read_picture_head(ByteView bytes, std::uint64_t body_length) {
    Cursor cursor(bytes);
    PictureHead head;
    VorbisPicture& picture = head.picture;
    std::uint32_t length = 0;
    ByteView mime;
    ByteView description;
    // The conditions run from left to right and stop at the first failure, so `length` can serve
    // for both texts: each `take` uses it before the next field overwrites it. The order is the
    // stored field order and must match encode_picture_block.
    if (!cursor.u32_be(picture.type_code) || !cursor.u32_be(length) || !cursor.take(length, mime) ||
        !cursor.u32_be(length) || !cursor.take(length, description) || !cursor.u32_be(picture.info.width) ||
        !cursor.u32_be(picture.info.height) || !cursor.u32_be(picture.info.color_depth) ||
        !cursor.u32_be(picture.info.num_colors) || !cursor.u32_be(head.data_length)) {
        // Running out of bytes is an error only when the whole body was given. With 200 bytes of a
        // 5000-byte body and a description of 300 bytes, the answer is nothing, and the caller
        // reads the full body instead.
        if (bytes.size() < body_length) return std::optional<PictureHead>();
        return fail(kInvalidPictureMessage);
    }
    head.data_offset = cursor.position();
    // The offset cannot exceed the body as long as `bytes` is a part of it, so the subtraction
    // does not wrap. With the MIME type "image/jpeg" and no description the head takes 32 + 10 =
    // 42 bytes, so a body of 1042 bytes allows an image of at most 1000. A shorter image is
    // accepted.
    if (head.data_length > body_length - head.data_offset) return fail(kInvalidPictureMessage);
    picture.mime = as_text(mime);
    picture.description = as_text(description);
    // validate_utf8 answers an error when the text is invalid and nothing when it is fine, so a
    // true value here means failure.
    if (text::validate_utf8(picture.mime) || text::validate_utf8(picture.description)) {
        return fail(kInvalidPictureMessage);
    }
    return std::optional<PictureHead>(std::move(head));
}

// Counts image bytes alone, without MIME types and descriptions; this is the sum that the state's
// picture limit is measured against.
std::uint64_t picture_bytes(const std::vector<VorbisPicture>& pictures) {
    std::uint64_t total = 0;
    for (const auto& picture : pictures) total += picture.data.size();
    return total;
}

// Icons (types 1 and 2) are unique: a new one replaces an earlier one of
// its type and goes to the end; every other picture is appended.
void insert_picture(std::vector<VorbisPicture>& pictures, VorbisPicture picture) {
    if (picture.type_code == 1 || picture.type_code == 2) {
        std::erase_if(pictures, [&](const VorbisPicture& p) { return p.type_code == picture.type_code; });
    }
    pictures.push_back(std::move(picture));
}

// Picture blocks follow the icon rule; pictures carried as comments are
// taken in the order they are stored.
enum class Insertion { IconRule, Append };

Status insert_read_picture(VorbisState& state, VorbisPicture picture, Insertion insertion) {
    if (insertion == Insertion::IconRule) {
        insert_picture(state.pictures, std::move(picture));
    } else {
        state.pictures.push_back(std::move(picture));
    }
    // The limits are checked after the insertion because an icon may replace an earlier one and
    // leave the count unchanged. Reaching a limit exactly is accepted. On failure the state
    // already holds the extra picture, so callers return the error and drop that state.
    if (state.pictures.size() > kMaxStatePictures || picture_bytes(state.pictures) > kMaxStatePictureBytes) {
        return fail(kArtworkInspectionBoundsMessage);
    }
    return {};
}

// Copies the bytes of a picture the state keeps, moves those of one it
// hands over.
template <class Picture>
MediaPicture to_media_picture(Picture&& picture) {
    MediaPicture out;
    out.type_code = picture.type_code;
    out.mime = PictureMime::from_text(picture.mime);
    // An empty stored description becomes an absent one. The same_picture overload for stored
    // pictures applies the same rule and has to stay in step.
    if (!picture.description.empty()) out.description = picture.description;
    // Forwarding the whole picture makes its `data` an rvalue only if the picture was passed as
    // one: vorbis_generic_tag passes a const picture and gets a copy, vorbis_report passes a moved
    // one and gives up the bytes.
    out.data = std::forward<Picture>(picture).data;
    return out;
}

// The items of the generic tag, without its pictures.
MediaTag generic_items(const VorbisState& state) {
    MediaTag tag;
    tag.type = MediaTagType::VorbisComments;
    for (const auto& comment : state.comments) {
        // Comments with unknown names are left out here and reported by vorbis_custom_entries. A
        // name that occurs several times gives one item per comment, in stored order, and aliases
        // give the same item as the written name.
        if (auto item = vorbis_name_item(comment.name)) tag.items.push_back({*item, comment.value});
    }
    return tag;
}

// The image bytes are compared last, so pictures that differ in a short field are told apart
// without going through their data.
bool same_picture(const MediaPicture& a, const MediaPicture& b) {
    return a.type_code == b.type_code && a.mime.kind == b.mime.kind && a.mime.other == b.mime.other &&
           a.description == b.description && a.data == b.data;
}

// The same comparison for a stored picture, without copying its bytes.
bool same_picture(const VorbisPicture& stored, const MediaPicture& picture) {
    // Converts the stored MIME type and description just as to_media_picture does. If the two
    // conversions drifted apart, sync_vorbis_state would no longer find an untouched picture and
    // would replace its stored dimensions with computed ones.
    const PictureMime mime = PictureMime::from_text(stored.mime);
    const std::optional<std::string> description =
        stored.description.empty() ? std::nullopt : std::optional<std::string>(stored.description);
    return stored.type_code == picture.type_code && mime.kind == picture.mime.kind &&
           mime.other == picture.mime.other && description == picture.description && stored.data == picture.data;
}

Result<std::vector<std::uint8_t>> decode_base64_picture(std::string_view text, const char* message) {
    const auto size = text::canonical_base64_size(text);
    if (!size) return fail(message);
    // The decoded size is checked before decoding, so an oversized text is refused before its
    // bytes are produced. The allowance of one FLAC block length is there because a picture
    // comment decodes to a whole block, with fields around the image; insert_read_picture applies
    // the limit on the image bytes themselves.
    if (*size > kMaxStatePictureBytes + flac::kMaxBlockLength) return fail(kArtworkInspectionBoundsMessage);
    auto bytes = text::base64_decode_canonical(text);
    if (!bytes) return fail(message);
    return std::move(*bytes);
}

// ---------------------------------------------------------------------------
// Comment lists

// Parses vendor and comments. Picture comments become pictures; a COVERART
// picture takes the MIME type of the COVERARTMIME comment at its position.
Status decode_comment_list(ByteView bytes, VorbisState& state) {
    Cursor cursor(bytes);
    std::uint32_t vendor_length = 0;
    ByteView vendor;
    // The list starts with the vendor length and text, then the number of comments, then each
    // comment with its own length. These lengths are little-endian, unlike those inside a picture
    // block.
    if (!cursor.u32_le(vendor_length) || !cursor.take(vendor_length, vendor)) return fail(kTruncatedCommentsMessage);
    state.vendor = as_text(vendor);
    std::uint32_t count = 0;
    if (!cursor.u32_le(count)) return fail(kTruncatedCommentsMessage);

    std::vector<std::string> cover_art;
    std::vector<std::string> cover_art_mime;
    // The count comes from the file and is not used to reserve memory. Every entry needs at least
    // its four length bytes, so a count larger than the list can hold ends in the truncation error
    // once the bytes run out.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        ByteView entry;
        if (!cursor.u32_le(length) || !cursor.take(length, entry)) return fail(kTruncatedCommentsMessage);
        // The first '=' separates name and value, so "TITLE=a=b" gives the name TITLE and the
        // value "a=b". An empty value is accepted.
        const auto separator = std::find(entry.begin(), entry.end(), std::uint8_t{'='});
        if (separator == entry.end()) return fail(kMissingSeparatorMessage);
        std::string name(entry.begin(), separator);
        std::string value(separator + 1, entry.end());
        if (!valid_name_bytes(name)) return fail(kInvalidNameMessage);
        if (auto invalid = text::validate_utf8(value)) return fail(std::move(*invalid));

        if (vorbis_names_equal(name, kPictureCommentName)) {
            auto block = decode_base64_picture(value, kInvalidPictureCommentMessage);
            if (!block) return fail(block.take_error());
            auto picture = decode_picture_block(*block);
            if (!picture) return fail(picture.take_error());
            if (auto added = insert_read_picture(state, std::move(picture).value(), Insertion::Append); !added) {
                return added;
            }
        } else if (vorbis_names_equal(name, kCoverArtName)) {
            // Kept as text until the loop ends, because the COVERARTMIME comment that belongs to
            // it may come later in the list.
            cover_art.push_back(std::move(value));
        } else if (vorbis_names_equal(name, kCoverArtMimeName)) {
            cover_art_mime.push_back(std::move(value));
        } else {
            state.comments.push_back({std::move(name), std::move(value)});
        }
    }
    // Pairs the two lists by index: with two COVERART comments and one COVERARTMIME, the first
    // picture takes that type and the second an empty one. Since this runs after the loop, these
    // pictures stand behind all METADATA_BLOCK_PICTURE ones, wherever their comments were.
    for (std::size_t i = 0; i < cover_art.size(); ++i) {
        auto data = decode_base64_picture(cover_art[i], kInvalidCoverArtMessage);
        if (!data) return fail(data.take_error());
        VorbisPicture picture;
        picture.mime = i < cover_art_mime.size() ? cover_art_mime[i] : std::string();
        // A COVERART comment holds the bare image without dimension fields, so they are worked out
        // from the image itself.
        auto info = compute_picture_info(*data);
        if (!info) return fail(info.take_error());
        picture.info = *info;
        picture.data = std::move(*data);
        if (auto added = insert_read_picture(state, std::move(picture), Insertion::Append); !added) return added;
    }
    ByteView rest;
    // Taking exactly what is left cannot fail, so the result is not tested. The bytes behind the
    // list are kept for the caller, which decides whether they mean anything in its container.
    cursor.take(cursor.left(), rest);
    state.trailing.assign(rest.begin(), rest.end());
    return {};
}

// The comments as written to an Ogg stream: pictures follow as
// METADATA_BLOCK_PICTURE comments.
Bytes encode_ogg_comments(const VorbisState& state) {
    // Works on a copy, so the state keeps pictures and comments apart. A picture read from a
    // COVERART comment is written in the newer form too, because the state does not record where a
    // picture came from.
    std::vector<VorbisComment> all = state.comments;
    for (const auto& picture : state.pictures) {
        all.push_back({std::string(kPictureCommentName), text::base64_encode(encode_picture_block(picture))});
    }
    return encode_comment_list(state.vendor, all);
}

// ---------------------------------------------------------------------------
// Reading

// A picture block of the layout. When the scan's window holds the fields
// before the image, the image is read straight into the picture; otherwise
// (and for fields that do not parse, so that the body's read answers first
// as it always did) the body is read whole and decoded.
Result<VorbisPicture> read_picture_block(CallerStream& stream, const flac::MetadataBlocks& blocks,
                                         const flac::BlockRef& block, Bytes& storage) {
    auto head = read_picture_head(blocks.held(block.body_offset(), block.length), block.length);
    if (head && head->has_value()) {
        VorbisPicture picture = std::move((*head)->picture);
        // The length was checked against the block's length when the head was read, so a false
        // length cannot make this allocation larger than the block.
        picture.data.resize((*head)->data_length);
        // The image offset is relative to the body: a body at 100 with a 42-byte head has its
        // image at 142.
        const std::uint64_t image = block.body_offset() + (*head)->data_offset;
        if (auto read = flac::read_block_bytes(stream, image, picture.data); !read) return fail(read.take_error());
        return picture;
    }
    auto body = blocks.body(stream, block, storage);
    if (!body) return fail(body.take_error());
    return decode_picture_block(*body);
}

Result<std::shared_ptr<VorbisState>> read_flac_state(CallerStream& stream) {
    auto blocks = flac::MetadataBlocks::scan(stream, true);
    if (!blocks) return fail(blocks.take_error());
    const flac::Layout& layout = blocks->layout();
    auto state = std::make_shared<VorbisState>();
    state->type = MediaFileType::Flac;
    bool have_comments = false;
    for (const auto& block : layout.blocks) {
        // Duplicates are looked for over the whole layout first, so a file with two comment blocks
        // is refused before any block is decoded.
        if (block.type == flac::kVorbisComment) {
            if (have_comments) return fail(kDuplicateVorbisCommentMessage);
            have_comments = true;
        }
    }
    // Comments first, pictures in block order, so that picture comments read
    // from the comment block come before the picture blocks.
    Bytes storage;
    for (const auto& block : layout.blocks) {
        // A file without a comment block is not an error: nothing is decoded here, and the state
        // keeps the vendor and comments it was constructed with.
        if (block.type != flac::kVorbisComment) continue;
        auto body = blocks->body(stream, block, storage);
        if (!body) return fail(body.take_error());
        if (auto decoded = decode_comment_list(*body, *state); !decoded) return fail(decoded.take_error());
        // A FLAC block is written back as the list alone, so bytes found behind the list are not
        // kept.
        state->trailing.clear();
    }
    for (const auto& block : layout.blocks) {
        if (block.type != flac::kPicture) continue;
        auto picture = read_picture_block(stream, *blocks, block, storage);
        if (!picture) return fail(picture.take_error());
        // Icon types follow the uniqueness rule against all pictures read so far, so an icon block
        // replaces an icon of the same type that came from a picture comment.
        if (auto added = insert_read_picture(*state, std::move(picture).value(), Insertion::IconRule); !added) {
            return fail(added.take_error());
        }
    }
    return state;
}

// The identification and comment packet prefixes of each Ogg codec.
struct OggCodec {
    std::string_view ident;
    std::string_view comment;
    bool framing;          // a framing byte ends the comment packet
    std::size_t packets;   // header packets behind the identification header
};

OggCodec ogg_codec(MediaFileType type) {
    using namespace std::string_view_literals;
    switch (type) {
    // The hex escapes end at the `v`, which is not a hex digit, so each prefix is seven bytes
    // long: one type byte and six letters.
    case MediaFileType::Vorbis: return {"\x01vorbis"sv, "\x03vorbis"sv, true, 2};
    case MediaFileType::Opus: return {"OpusHead"sv, "OpusTags"sv, false, 1};
    // Reached for Speex alone, since both callers are entered only for the three Ogg types. Its
    // comment packet starts directly with the list, hence the empty prefix.
    default: return {"Speex   "sv, ""sv, false, 1};
    }
}

Result<std::shared_ptr<VorbisState>> read_ogg_state(CallerStream& stream, MediaFileType type) {
    const OggCodec codec = ogg_codec(type);
    // Two packets are enough for a read: index 0 is the identification header, index 1 the comment
    // header. The Vorbis setup header is needed only for writing.
    auto packets = ogg::read_header_packets(stream, 2);
    if (!packets) return fail(packets.take_error());
    const Bytes& ident = packets->packets[0];
    const Bytes& comment = packets->packets[1];
    if (!has_prefix(ident, codec.ident) || !has_prefix(comment, codec.comment)) {
        return fail(kInvalidCommentHeaderMessage);
    }
    auto state = std::make_shared<VorbisState>();
    state->type = type;
    // A view into the packet, with the codec's prefix cut off. The decoder copies what it keeps,
    // so nothing in the state points into the packets after they are gone.
    const ByteView list = ByteView(comment).subspan(codec.comment.size());
    if (auto decoded = decode_comment_list(list, *state); !decoded) return fail(decoded.take_error());
    // Only Opus keeps what follows the list; Vorbis has its framing byte there.
    if (type != MediaFileType::Opus) state->trailing.clear();
    return state;
}

// ---------------------------------------------------------------------------
// Writing

Status write_flac_state(CallerStream& stream, const VorbisState& state) {
    std::vector<flac::NewBlock> blocks;
    blocks.reserve(1 + state.pictures.size());
    // Exactly one comment block is written, followed by a picture block for each picture in state
    // order. Pictures that were read from comments therefore become picture blocks, as their
    // comments are not in the state.
    blocks.push_back({flac::kVorbisComment, encode_comment_list(state.vendor, state.comments)});
    for (const auto& picture : state.pictures) blocks.push_back({flac::kPicture, encode_picture_block(picture)});
    return flac::rewrite_metadata(stream, blocks);
}

Status write_ogg_state(CallerStream& stream, const VorbisState& state) {
    const OggCodec codec = ogg_codec(state.type);
    Bytes comment;
    append_text(comment, codec.comment);
    const Bytes list = encode_ogg_comments(state);
    comment.insert(comment.end(), list.begin(), list.end());
    // The order is fixed: prefix, list, kept bytes, framing byte. For a state read by
    // read_ogg_state the kept bytes can be non-empty for Opus alone.
    comment.insert(comment.end(), state.trailing.begin(), state.trailing.end());
    if (codec.framing) comment.push_back(0x01);
    // Checked on the finished packet, with Base64 pictures included, and before anything is
    // written, so a comment header that is too large leaves the stream as it was.
    if (comment.size() > ogg::kMaxHeaderPacket) return fail(kVorbisTooLargeMessage);

    std::vector<Bytes> packets;
    packets.push_back(std::move(comment));
    // True for Vorbis alone. There 1 + 2 = 3 packets are read again: index 0 stays out, index 1 is
    // the old comment header that the new one replaces, and index 2, the setup header, is carried
    // over.
    if (codec.packets > 1) {
        // The setup header travels with the comment header on the same pages.
        auto headers = ogg::read_header_packets(stream, 1 + codec.packets);
        if (!headers) return fail(headers.take_error());
        for (std::size_t i = 2; i < headers->packets.size(); ++i) packets.push_back(std::move(headers->packets[i]));
    }
    return ogg::rewrite_header_packets(stream, packets);
}

// ---------------------------------------------------------------------------
// Value lists without JSON: the rule of read_value_list on plain texts.

bool acceptable_values(const std::vector<const std::string*>& values) {
    // An empty list is acceptable; a single empty, too long or NUL-holding value makes the whole
    // list unacceptable. Length is counted in characters rather than bytes.
    if (values.size() > kMaxValues) return false;
    return std::all_of(values.begin(), values.end(), [](const std::string* value) {
        if (value->empty() || value->find('\0') != std::string::npos) return false;
        return text::count_scalars(*value) <= kMaxValueCharacters;
    });
}

std::vector<std::string> item_texts(const MediaTag& tag, GenericItem item) {
    std::vector<std::string> texts;
    for (const auto& entry : tag.items) {
        // Items without text are skipped and the order is kept. Both matter because
        // sync_vorbis_state compares the resulting lists as a whole.
        if (entry.item == item && entry.text) texts.push_back(*entry.text);
    }
    return texts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::optional<GenericItem> vorbis_name_item(std::string_view name) {
    // Sizes a buffer on the stack, so that a lookup allocates nothing. The longest name in the
    // table has 26 characters; a row longer than 32 could never be found.
    constexpr std::size_t kLongest = 32;
    if (name.empty() || name.size() > kLongest) return std::nullopt;
    std::array<char, kLongest> upper{};
    for (std::size_t i = 0; i < name.size(); ++i) upper[i] = ascii_upper(name[i]);
    const std::string_view key(upper.data(), name.size());
    // The search stops at the first row that is not smaller than the key, which need not be a
    // match: "ARTISTX" lands on AUTHOR. The name is therefore compared once more before its item
    // is returned.
    const auto it = std::lower_bound(kSortedNameRows.begin(), kSortedNameRows.end(), key,
                                     [](const NameRow& row, std::string_view k) { return row.name < k; });
    if (it == kSortedNameRows.end() || it->name != key) return std::nullopt;
    return it->item;
}

std::string_view vorbis_written_name(GenericItem item) {
    // Looks at the written names alone, so aliases are never returned: the item read from WRITER
    // is written as AUTHOR. An empty answer means that the item has no Vorbis name, which
    // run_vorbis_library_path uses to tell the editor what can be stored.
    for (std::size_t i = 0; i < kPrimaryNameCount; ++i) {
        if (kNameRows[i].item == item) return kNameRows[i].name;
    }
    return {};
}

std::span<const std::string_view> reserved_vorbis_names() { return kReservedNames; }

bool vorbis_names_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

Status check_vorbis_custom_name(std::string_view name) {
    // The text rules come first because they have their own message; a name that passes them but
    // is taken or cannot be stored gets the reserved message.
    if (text::validate_utf8(name) || !validate_custom_name(name)) return fail(kCustomNameMessage);
    if (!valid_name_bytes(name) || vorbis_name_item(name) || is_picture_comment_name(name)) {
        return fail(kReservedVorbisNameMessage);
    }
    constexpr std::string_view kRating = "RATING:";
    // Refuses the whole family of names that start with this prefix in any case, such as
    // "rating:abc". Plain "RATING" has no colon and is caught by the table lookup above.
    if (name.size() >= kRating.size() && vorbis_names_equal(name.substr(0, kRating.size()), kRating)) {
        return fail(kReservedVorbisNameMessage);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Byte forms

std::vector<std::uint8_t> encode_comment_list(std::string_view vendor, std::span<const VorbisComment> comments) {
    // The 8 bytes are the vendor length and the count, the 5 per comment its length field and the
    // '='. With a 3-byte vendor and TITLE=Hi that is 8 + 3 + 5 + 5 + 2 = 23 bytes.
    std::size_t size = 8 + vendor.size();
    for (const auto& comment : comments) size += 5 + comment.name.size() + comment.value.size();
    Bytes out;
    out.reserve(size);
    append_le32(out, static_cast<std::uint32_t>(vendor.size()));
    append_text(out, vendor);
    append_le32(out, static_cast<std::uint32_t>(comments.size()));
    for (const auto& comment : comments) {
        // The stored length covers the name, the separator and the value, but not the length field
        // itself: TITLE=Hi has the length 8.
        append_le32(out, static_cast<std::uint32_t>(comment.name.size() + 1 + comment.value.size()));
        append_text(out, comment.name);
        out.push_back('=');
        append_text(out, comment.value);
    }
    return out;
}

std::vector<std::uint8_t> encode_picture_block(const VorbisPicture& picture) {
    Bytes out;
    // The eight 32-bit fields take 32 bytes; the two texts and the image make up the rest. The
    // order of the fields below is the one read_picture_head expects.
    out.reserve(32 + picture.mime.size() + picture.description.size() + picture.data.size());
    append_be32(out, picture.type_code);
    append_be32(out, static_cast<std::uint32_t>(picture.mime.size()));
    append_text(out, picture.mime);
    append_be32(out, static_cast<std::uint32_t>(picture.description.size()));
    append_text(out, picture.description);
    append_be32(out, picture.info.width);
    append_be32(out, picture.info.height);
    append_be32(out, picture.info.color_depth);
    append_be32(out, picture.info.num_colors);
    append_be32(out, static_cast<std::uint32_t>(picture.data.size()));
    out.insert(out.end(), picture.data.begin(), picture.data.end());
    return out;
}

Result<VorbisPicture> decode_picture_block(std::span<const std::uint8_t> body) {
    auto head = read_picture_head(body, body.size());
    if (!head) return fail(head.take_error());
    // The whole body was at hand, so the head is complete.
    VorbisPicture picture = std::move((*head)->picture);
    // Takes the declared image length and drops body bytes behind it. The range was checked
    // against the body when the head was read.
    const auto data = body.subspan((*head)->data_offset, (*head)->data_length);
    picture.data.assign(data.begin(), data.end());
    return picture;
}

Result<PictureInfo> compute_picture_info(std::span<const std::uint8_t> bytes) {
    // Fewer than four bytes is the one case that fails. Other content that is neither PNG nor JPEG
    // gives the default information, so unknown image formats can still be stored.
    if (bytes.size() < 4) return fail(kNotAPictureMessage);
    PictureInfo info;
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The 33 bytes are the 8-byte signature and the complete IHDR chunk: 4 for its length, 4 for
    // its type, 13 of data and 4 of checksum. With them present, the fixed offsets read below, up
    // to 25, are in range.
    if (bytes.size() >= 33 && std::equal(std::begin(kPng), std::end(kPng), bytes.begin()) &&
        has_prefix(bytes.subspan(12), "IHDR")) {
        info.width = read_be32(bytes, 16);
        info.height = read_be32(bytes, 20);
        const std::uint32_t depth = bytes[24];
        // The stored depth is per channel, while the result is per pixel: truecolour with 8 bits
        // gives 8 * 3 = 24, and with an alpha channel 8 * 4 = 32.
        switch (bytes[25]) {
        case 2: info.color_depth = depth * 3; break;   // truecolour
        case 3: info.color_depth = depth * 3; break;   // palette entries are RGB
        case 4: info.color_depth = depth * 2; break;   // grey with alpha
        case 6: info.color_depth = depth * 4; break;   // truecolour with alpha
        default: info.color_depth = depth; break;      // grey
        }
        if (bytes[25] == 3) {
            // The palette's entry count, from the PLTE chunk before the image data.
            std::size_t at = 33;
            // A chunk takes 12 bytes besides its data: length, type and checksum. The position
            // never passes the end, because a chunk longer than the remaining bytes stops the walk
            // below, so this subtraction cannot wrap.
            while (bytes.size() - at >= 12) {
                const std::uint32_t length = read_be32(bytes, at);
                const ByteView type = bytes.subspan(at + 4, 4);
                if (has_prefix(type, "PLTE")) {
                    // A palette entry is three bytes, so a chunk of 768 bytes holds 256 colours.
                    info.num_colors = length / 3;
                    break;
                }
                if (has_prefix(type, "IDAT") || length > bytes.size() - at - 12) break;
                // Moves to the next chunk's length field: a chunk at 33 with 4 bytes of data is
                // followed by one at 33 + 12 + 4 = 49.
                at += 12 + length;
            }
        }
        return info;
    }
    if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
        // Marker segments up to the first frame header.
        std::size_t at = 2;
        while (bytes.size() - at >= 4 && bytes[at] == 0xFF) {
            const std::uint8_t marker = bytes[at + 1];
            // A marker may be preceded by extra 0xFF fill bytes. Moving on by one byte keeps the
            // last of them as the start of the marker.
            if (marker == 0xFF) {
                ++at;
                continue;
            }
            // At the end of the image or the start of its scan data no frame header can be
            // expected any more, and the bytes that follow are not marker segments.
            if (marker == 0xD9 || marker == 0xDA) break;
            // These markers stand alone. Reading a length behind them would take the next marker
            // for a size.
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
                at += 2;
                continue;
            }
            // The segment length includes its own two bytes, so a value below 2 is invalid. The
            // check that follows keeps the whole segment, and so the next position, within the
            // input.
            const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
            if (length < 2 || length > bytes.size() - at - 2) break;
            // The markers 0xC4, 0xC8 and 0xCC lie in the range of the frame headers but do not
            // start a frame: they define Huffman tables, are reserved, and set arithmetic coding.
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            // A segment of at least 8 bytes reaches up to offset 9 from the marker, the last byte
            // read here. The depth is the sample precision times the number of components, for
            // example 8 * 3 = 24.
            if (frame && length >= 8) {
                const std::uint32_t precision = bytes[at + 4];
                info.height = (std::uint32_t{bytes[at + 5]} << 8) | bytes[at + 6];
                info.width = (std::uint32_t{bytes[at + 7]} << 8) | bytes[at + 8];
                info.color_depth = precision * bytes[at + 9];
                return info;
            }
            at += 2 + length;
        }
    }
    return info;
}

Status replace_stream_region(CallerStream& stream, std::uint64_t start, std::uint64_t old_length,
                             std::span<const std::uint8_t> new_bytes) {
    // The first piece replaces the whole old region, and the later ones are inserted behind it
    // with an old length of zero. If a piece could hold 4 bytes, 10 new bytes would go in as 4, 4
    // and 2. Empty new bytes give one call that just removes the region, and the loop does not
    // run.
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(new_bytes.size(), kMaxSpanReplacement));
    if (auto replaced = replace_stream_span(stream, start, old_length, new_bytes.first(first)); !replaced) {
        return replaced;
    }
    for (std::size_t at = first; at < new_bytes.size();) {
        const std::size_t part = std::min<std::size_t>(new_bytes.size() - at, kMaxSpanReplacement);
        if (auto inserted = replace_stream_span(stream, start + at, 0, new_bytes.subspan(at, part)); !inserted) {
            return inserted;
        }
        at += part;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Reading

Result<std::shared_ptr<VorbisState>> read_vorbis_comments(CallerStream& stream, MediaFileType type) {
    // Both readers expect the stream at its start, so callers need not care where an earlier probe
    // or read left it.
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    switch (type) {
    case MediaFileType::Flac: return read_flac_state(stream);
    case MediaFileType::Vorbis:
    case MediaFileType::Opus:
    case MediaFileType::Speex: return read_ogg_state(stream, type);
    default: return fail(kNotVorbisContainerMessage);
    }
}

MediaTag vorbis_generic_tag(const VorbisState& state) {
    // Copies the image bytes and leaves the state untouched, since an edit still needs the state
    // after this tag has been taken from it.
    MediaTag tag = generic_items(state);
    tag.pictures.reserve(state.pictures.size());
    for (const auto& picture : state.pictures) tag.pictures.push_back(to_media_picture(picture));
    return tag;
}

// ---------------------------------------------------------------------------
// Edits

Status sync_vorbis_state(VorbisState& state, const MediaTag& before, const MediaTag& after) {
    std::vector<GenericItem> items;
    for (const auto& row : standard_field_table()) {
        items.push_back(standard_field_item(row, MediaTagType::VorbisComments));
        // Some fields have a second item that belongs to them, and a change to it has to be
        // carried over too. Items outside this list are never written by this function.
        if (row.companion) items.push_back(*row.companion);
    }
    for (const GenericItem item : items) {
        std::vector<std::string> edited = item_texts(after, item);
        // An unchanged item is left alone, so its comments keep their position, their spelling and
        // any alias name.
        if (item_texts(before, item) == edited) continue;
        // Removes the item under all its names and then appends the new values under the written
        // one: changing TOTALTRACKS=10 to 12 drops that comment and adds TRACKTOTAL=12 at the end.
        // An empty list of values just removes the item.
        std::erase_if(state.comments, [item](const VorbisComment& c) { return vorbis_name_item(c.name) == item; });
        const std::string name(vorbis_written_name(item));
        for (auto& value : edited) state.comments.push_back({name, std::move(value)});
    }

    const bool pictures_unchanged =
        before.pictures.size() == after.pictures.size() &&
        std::equal(before.pictures.begin(), before.pictures.end(), after.pictures.begin(),
                   [](const MediaPicture& a, const MediaPicture& b) { return same_picture(a, b); });
    if (pictures_unchanged) return {};
    std::vector<VorbisPicture> pictures;
    for (const auto& picture : after.pictures) {
        const auto old = std::find_if(state.pictures.begin(), state.pictures.end(),
                                      [&](const VorbisPicture& p) { return same_picture(p, picture); });
        // A picture that was already there is taken from the state with its stored MIME text and
        // dimensions, not rebuilt from the generic form. It is copied, because the search for
        // later pictures still goes through the old list.
        if (old != state.pictures.end()) {
            insert_picture(pictures, *old);
            continue;
        }
        // New pictures bring no dimensions, so they are computed. A failure leaves the old picture
        // list in place, but the comments have been changed by then, so the caller must not write
        // this state.
        auto info = compute_picture_info(picture.data);
        if (!info) return fail(info.take_error());
        insert_picture(pictures, VorbisPicture{picture.type_code, picture.mime.text(),
                                               picture.description.value_or(std::string()), *info, picture.data});
    }
    state.pictures = std::move(pictures);
    return {};
}

Status apply_vorbis_custom_edits(VorbisState& state, const json::Json& custom) {
    if (!custom.is_object()) return fail("__custom must be an object");
    const auto& members = json::members(custom);
    if (members.size() > kMaxCustomEdits) return fail(kTooManyCustomEditsMessage);
    std::vector<std::string> seen;
    for (const auto& [name, value] : members) {
        if (auto checked = check_vorbis_custom_name(name); !checked) return checked;
        std::string lowered = ascii_lowered(name);
        // Names are compared without case, so "Mood2" and "MOOD2" in one request are duplicates.
        // Without this check the second would silently overwrite the first.
        if (std::find(seen.begin(), seen.end(), lowered) != seen.end()) return fail(kDuplicateCustomNamesMessage);
        seen.push_back(std::move(lowered));
        auto values = read_value_list(value);
        if (!values) return fail(values.take_error());

        std::vector<std::string> stored;
        for (const auto& comment : state.comments) {
            if (vorbis_names_equal(comment.name, name)) stored.push_back(comment.value);
        }
        // An identical list changes nothing, so those comments keep their place and spelling.
        // Otherwise all spellings of the name are removed and the new values are appended under
        // the spelling of the request.
        if (stored == *values) continue;
        std::erase_if(state.comments,
                      [&name = name](const VorbisComment& c) { return vorbis_names_equal(c.name, name); });
        for (auto& v : *values) state.comments.push_back({name, std::move(v)});
    }
    return {};
}

std::uint64_t estimate_vorbis_size(const VorbisState& state) {
    std::uint64_t total = state.vendor.size();
    // The 4 stands for the length field of a comment, the 128 below for the fields around an
    // image. A 10-byte vendor, TITLE=Hi and a 1000-byte picture without description give 10 + 11 +
    // 1128 = 1149. Base64 growth is not counted; write_ogg_state measures the real packet.
    for (const auto& comment : state.comments) total += comment.name.size() + comment.value.size() + 4;
    for (const auto& picture : state.pictures) total += picture.data.size() + picture.description.size() + 128;
    return total;
}

Status write_vorbis_state(CallerStream& stream, const VorbisState& state) {
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    // The container is chosen by the type recorded when the state was read, so a state must be
    // written to the stream it came from.
    switch (state.type) {
    case MediaFileType::Flac: return write_flac_state(stream, state);
    case MediaFileType::Vorbis:
    case MediaFileType::Opus:
    case MediaFileType::Speex: return write_ogg_state(stream, state);
    default: return fail(kNotVorbisContainerMessage);
    }
}

Result<VorbisReread> commit_vorbis_edits(CallerStream& stream, VorbisState& state, const MediaTag& before,
                                         const MediaTag& after, const json::Json* custom) {
    // Standard fields come before custom ones. The two cannot touch the same comments, because
    // check_vorbis_custom_name refuses each name that the table knows.
    if (auto synced = sync_vorbis_state(state, before, after); !synced) return fail(synced.take_error());
    if (custom != nullptr) {
        if (auto applied = apply_vorbis_custom_edits(state, *custom); !applied) return fail(applied.take_error());
    }
    // The last check before the write begins. A failure up to this point has changed the state in
    // memory but not the stream.
    if (estimate_vorbis_size(state) > kMaxVorbisEstimate) return fail(kVorbisTooLargeMessage);
    if (auto written = write_vorbis_state(stream, state); !written) return fail(written.take_error());

    // Read again from scratch: detection, the tag-library read, the state.
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    auto probed = probe_media_content(stream, *length);
    if (!probed) return fail(probed.take_error());
    if (!probed->has_value()) return fail(kUnknownContentMessage);
    VorbisReread reread;
    // The type is the one probed from the written bytes, not the one the edit started with, and
    // the remaining reads and the report follow it.
    reread.type = **probed;
    // Probing has moved the stream, so the library read gets it from the start again.
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    auto file = read_tag_library_file(stream, reread.type);
    if (!file) return fail(file.take_error());
    reread.file = std::move(file).value();
    auto vorbis = read_vorbis_comments(stream, reread.type);
    if (!vorbis) return fail(vorbis.take_error());
    reread.state = std::move(vorbis).value();
    return reread;
}

namespace {

// The report of a state that is not used afterwards: its pictures move into
// the shown tag instead of being copied.
MediaAnswer vorbis_report(MediaFileType type, VorbisState& state) {
    MediaTag shown = generic_items(state);
    shown.pictures.reserve(state.pictures.size());
    for (auto& picture : state.pictures) shown.pictures.push_back(to_media_picture(std::move(picture)));
    // The moved pictures are emptied shells and are dropped. The comments are still intact, and
    // vorbis_custom_entries below reads those.
    state.pictures.clear();
    const json::Json multiple = multiple_values_to_json(standard_field_table(), &shown);
    return build_tag_library_report(type, &shown, vorbis_custom_entries(state),
                                    multi_writable_fields(PrimaryTagType::VorbisComments, multiple, &shown));
}

}  // namespace

MediaAnswer run_vorbis_library_path(CallerStream& stream, MediaFileType type, VorbisState& state, EditsSpan edits) {
    // Without edits this is an inspection: the state is reported as it was read and the stream is
    // not written. The state's pictures are given away in doing so.
    if (edits.data == nullptr) return vorbis_report(type, state);

    auto decoded = decode_tag_library_edits(edits);
    if (!decoded) return fail(decoded.take_error());
    // Two copies are needed because sync_vorbis_state finds the changes by comparing them; editing
    // the state directly would lose the aliases and positions of untouched comments.
    const MediaTag before = vorbis_generic_tag(state);
    MediaTag after = before;
    MediaTagEditor editor(after, [](GenericItem item) { return !vorbis_written_name(item).empty(); });
    if (auto applied = apply_generic_edits(*decoded, editor, PrimaryTagType::VorbisComments,
                                           MediaTagType::VorbisComments);
        !applied) {
        return fail(applied.take_error());
    }
    auto custom = find_object_member(*decoded, "__custom");
    if (!custom) return fail(custom.take_error());
    // The custom member is a pointer that is null when the request has none. The report is built
    // from the state read back, while the edited one is left behind.
    auto reread = commit_vorbis_edits(stream, state, before, after, *custom);
    if (!reread) return fail(reread.take_error());
    return vorbis_report(reread->type, *reread->state);
}

// ---------------------------------------------------------------------------
// Report parts

json::Json vorbis_custom_entries(const VorbisState& state) {
    struct Entry {
        // Points into the state's comments, which do not change during this function, so no texts
        // are copied until the entries are built.
        const std::string* key;
        std::vector<const std::string*> values;  // every value, for the read-only check
    };
    std::vector<Entry> entries;
    // Maps a lower-case name to its place in `entries`. The vector keeps the order of first
    // appearance, which the map alone would lose.
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& comment : state.comments) {
        if (vorbis_name_item(comment.name)) continue;
        std::string lowered = ascii_lowered(comment.name);
        if (auto it = index.find(lowered); it != index.end()) {
            entries[it->second].values.push_back(&comment.value);
            continue;
        }
        // Continues instead of stopping: once the list is full, new names are passed over, but
        // later comments may still add values to a name already listed.
        if (entries.size() >= kMaxCustomEntries) continue;
        // The index is taken before the entry is appended, so it is the position the entry is
        // about to get.
        index.emplace(std::move(lowered), entries.size());
        entries.push_back({&comment.name, {&comment.value}});
    }
    json::Json out = json::Json::array();
    for (const auto& entry : entries) {
        MediaCustomEntry custom;
        custom.key = *entry.key;
        custom.value = *entry.values.front();
        // The shown list is cut at the limit, while the read-only check below sees all values. A
        // name with too many values is thus shown in part and marked read only, so that an edit
        // cannot drop the values that were not shown.
        const std::size_t listed = std::min(entry.values.size(), kMaxValues);
        for (std::size_t i = 0; i < listed; ++i) custom.values.push_back(*entry.values[i]);
        custom.read_only = !check_vorbis_custom_name(*entry.key) || !acceptable_values(entry.values);
        out.push_back(custom.to_json());
    }
    return out;
}

std::vector<std::string> multi_writable_fields(PrimaryTagType type, const json::Json& multiple, const MediaTag* shown) {
    std::vector<std::string> fields;
    if (type != PrimaryTagType::VorbisComments) return fields;
    for (const std::string_view field : multiple_value_fields()) {
        const auto listed = multiple.find(field);
        // Fields missing from the report, or whose listed values would not be accepted as an edit,
        // are not offered as writable.
        if (listed == multiple.end() || !read_value_list(*listed)) continue;
        // The tag holds the full texts of the item, so they are checked as well as the listed
        // ones. Without a tag the listed values decide alone.
        if (shown != nullptr) {
            const StandardFieldRow* row = find_standard_field(field);
            // Dereferenced without a test, so each name in multiple_value_fields must have a row
            // in the standard field table.
            const GenericItem item = standard_field_item(*row, shown->type);
            std::vector<const std::string*> values;
            for (const auto& entry : shown->items) {
                if (entry.item == item && entry.text) values.push_back(&*entry.text);
            }
            if (!acceptable_values(values)) continue;
        }
        fields.emplace_back(field);
    }
    return fields;
}

}  // namespace fernlock::media
