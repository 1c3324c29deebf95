// The Vorbis-comment path: what FLAC, Ogg Vorbis, Opus and Speex files need
// beyond the shared tag-library steps.
//
// The comment list is read and written by our own code (FLAC metadata blocks,
// Ogg pages), never through a library's property map: those sort and
// upper-case names, and here every comment keeps its name as written, its
// case and its position unless an edit touches it. The generic tag the shared
// steps edit is a view of this state (`vorbis_generic_tag`); after those steps
// the changes are carried back one generic item at a time
// (`sync_vorbis_state`), custom edits are applied, the size is checked, the
// file is rewritten in place and read again (`commit_vorbis_edits`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"
#include "media/report.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::media {

// The tag library's read of a whole file (media/taglib_stream.h).
struct TagLibraryFile;

inline constexpr const char* kNotVorbisContainerMessage = "Not a Vorbis-tagged container";
inline constexpr const char* kDuplicateVorbisCommentMessage = "file contains multiple `VORBIS_COMMENT` blocks";
inline constexpr const char* kTooManyCustomEditsMessage = "At most 128 custom edits are supported";
inline constexpr const char* kReservedVorbisNameMessage = "Invalid/reserved Vorbis custom name; use its dedicated field";
inline constexpr const char* kDuplicateCustomNamesMessage = "Duplicate custom names";
inline constexpr const char* kVorbisTooLargeMessage = "Vorbis metadata exceeds 16 MiB";
inline constexpr const char* kArtworkInspectionBoundsMessage =
    "Embedded artwork exceeds 64 pictures/16 MiB inspection bounds";

// Largest estimated state a write accepts: 16 MiB less 64 bytes.
inline constexpr std::uint64_t kMaxVorbisEstimate = 16777152;
inline constexpr std::size_t kMaxCustomEdits = 128;
inline constexpr std::size_t kMaxCustomEntries = 512;
// Padding written behind new FLAC metadata when it cannot reuse the old room.
inline constexpr std::uint32_t kPreferredPadding = 1024;
// Pictures the reader keeps at most (count and image bytes): a state beyond
// these bounds could never be reported, so reading stops there.
inline constexpr std::size_t kMaxStatePictures = 64;
inline constexpr std::uint64_t kMaxStatePictureBytes = 16777216;

// ---------------------------------------------------------------------------
// The state

struct VorbisComment {
    std::string name;   // as stored, case kept
    std::string value;
};

// Width, height, colour depth and colour count as a FLAC picture block
// carries them.
struct PictureInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t color_depth = 0;
    std::uint32_t num_colors = 0;

    bool operator==(const PictureInfo&) const = default;
};

struct VorbisPicture {
    std::uint32_t type_code = 0;
    std::string mime;         // as stored
    std::string description;  // "" when there is none
    PictureInfo info;
    std::vector<std::uint8_t> data;
};

struct VorbisState {
    MediaFileType type = MediaFileType::Flac;
    std::string vendor;
    std::vector<VorbisComment> comments;  // picture comments are held as pictures
    std::vector<VorbisPicture> pictures;
    // Bytes after the comment list of an Opus comment header (extra data the
    // format allows there), written back unchanged.
    std::vector<std::uint8_t> trailing;
};

// ---------------------------------------------------------------------------
// Names

// The generic item a comment name belongs to (ASCII case ignored), or
// nothing for a name no standard mapping knows.
std::optional<GenericItem> vorbis_name_item(std::string_view name);
// The name new comments of a generic item get ("TITLE", "ALBUMARTIST", ...),
// or "" for an item without a Vorbis name.
std::string_view vorbis_written_name(GenericItem item);
// The 81 names of the report's `reservedCustomNames`, in their fixed order.
std::span<const std::string_view> reserved_vorbis_names();

bool vorbis_names_equal(std::string_view a, std::string_view b);

// Accepted: a valid custom name in the Vorbis name alphabet that no generic
// item, picture comment or rating claims.
Status check_vorbis_custom_name(std::string_view name);

// ---------------------------------------------------------------------------
// Reading

// The state of a FLAC, Ogg Vorbis, Opus or Speex stream, parsed strictly.
// Any other type: "Not a Vorbis-tagged container".
Result<std::shared_ptr<VorbisState>> read_vorbis_comments(CallerStream& stream, MediaFileType type);

// The generic tag the shared edit and report steps work on: one item per
// comment with a mapped name, in stored order, and the pictures.
MediaTag vorbis_generic_tag(const VorbisState& state);

// ---------------------------------------------------------------------------
// Edits

// Carries the changes between the generic tag as read and as edited into the
// state: the 25 generic items of the standard fields and their companions,
// then the pictures.
Status sync_vorbis_state(VorbisState& state, const MediaTag& before, const MediaTag& after);
// Applies a `__custom` object (custom name to value list).
Status apply_vorbis_custom_edits(VorbisState& state, const json::Json& custom);
// Vendor, names, values and 4 bytes per comment; bytes, description and 128
// per picture.
std::uint64_t estimate_vorbis_size(const VorbisState& state);
// Rewrites the file's comment header (Ogg) or metadata blocks (FLAC) in place
// from the state.
Status write_vorbis_state(CallerStream& stream, const VorbisState& state);

// The file as read again after a write.
struct VorbisReread {
    MediaFileType type = MediaFileType::Flac;
    std::shared_ptr<TagLibraryFile> file;
    std::shared_ptr<VorbisState> state;
};

// Everything after the shared edit steps: sync, custom edits (when `custom`
// is not null), the size check, the write, then detection, the tag-library
// read and the state read again. Nothing is written before the size check
// has passed.
Result<VorbisReread> commit_vorbis_edits(CallerStream& stream, VorbisState& state, const MediaTag& before,
                                         const MediaTag& after, const json::Json* custom);

// The tag-library path of a Vorbis-comment file, given its state as read:
// without edits the report; with edits the shared edit steps on the generic
// view, then commit_vorbis_edits, then the report of the file read again.
// The report takes over the pictures of the state it shows: `state` has
// none left after an inspection.
MediaAnswer run_vorbis_library_path(CallerStream& stream, MediaFileType type, VorbisState& state, EditsSpan edits);

// ---------------------------------------------------------------------------
// Report parts

// The `custom` list: one entry per unmapped name (first spelling, ASCII case
// ignored), at most 512.
json::Json vorbis_custom_entries(const VorbisState& state);
// The multiple-value fields whose `multiple` list and whose full list in the
// shown tag both pass the value-list rule; empty unless the primary tag is a
// Vorbis comment list.
std::vector<std::string> multi_writable_fields(PrimaryTagType type, const json::Json& multiple, const MediaTag* shown);

// ---------------------------------------------------------------------------
// Byte forms shared by FLAC and Ogg (exposed for the tests)

// vendor length, vendor, count, then length-prefixed name=value entries, all
// lengths little-endian; no framing.
std::vector<std::uint8_t> encode_comment_list(std::string_view vendor, std::span<const VorbisComment> comments);
// The FLAC PICTURE block body (big-endian fields).
std::vector<std::uint8_t> encode_picture_block(const VorbisPicture& picture);
Result<VorbisPicture> decode_picture_block(std::span<const std::uint8_t> body);
// From a PNG IHDR (and PLTE) or a JPEG frame header; zeros for anything else,
// a failure for data too short to be a picture.
Result<PictureInfo> compute_picture_info(std::span<const std::uint8_t> bytes);

// replace_stream_span for a replacement of any size: parts above the span
// limit go in as further insertions behind the first.
Status replace_stream_region(CallerStream& stream, std::uint64_t start, std::uint64_t old_length,
                             std::span<const std::uint8_t> new_bytes);

}  // namespace fernlock::media
