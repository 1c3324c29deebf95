// Pictures at the engine boundary. A caller asks for a new picture with a
// `PictureRecord` (JSON: mime, type, description, base64 data); the engine
// shows a stored picture as an `ArtworkEntry` (JSON: mime, type, description,
// data, sourceIndex, readOnly). Both directions share one image check, so a
// picture the engine would refuse to write is shown read-only.
//
// The APIC payload helpers here are the ID3v2 form of a picture: the reader
// used when a tag is inspected and the writer used when a new picture is
// added to a tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::rich {

using id3::ByteView;
using id3::Bytes;

// Largest picture the engine accepts or offers for re-use: 8 MiB.
inline constexpr std::size_t kMaxPictureBytes = 8388608;
// Longest base64 text a record may carry (checked before decoding).
inline constexpr std::size_t kMaxPictureDataCharacters = 12582912;
inline constexpr std::size_t kMaxPictureDescriptionBytes = 4096;
// Picture types 0 to 20 (3 is the front cover).
inline constexpr std::uint8_t kMaxPictureType = 20;
inline constexpr std::uint32_t kMaxPictureSide = 4096;
inline constexpr std::uint64_t kMaxPicturePixels = 16000000;

// A new picture read from a caller's `PictureRecord`.
struct PictureRecord {
    std::string mime;         // as given
    std::string description;  // UTF-8, at most 4,096 bytes, no NUL
    std::uint8_t type = 0;    // 0 to 20
    Bytes data;               // decoded picture bytes, checked by check_picture_image
};

// Reads and checks one `PictureRecord`; members other than mime, type,
// description and data are ignored. The first failing check gives the
// message.
Result<PictureRecord> read_picture_record(const json::Json& item);

// True when `bytes` is a PNG (mime exactly "image/png") or a JPEG (exactly
// "image/jpeg") whose dimensions are 1 to 4,096 pixels per side and at most
// 16,000,000 pixels. Reads only the PNG header or the JPEG marker segments
// up to the first frame header; malformed data is simply false.
bool check_picture_image(ByteView bytes, std::string_view mime);

// Whether a stored picture can be shown and re-used as it is.
bool is_usable_picture(ByteView bytes, std::string_view mime);

// The `ArtworkEntry` of a stored picture. `mime` and `description` must be
// valid UTF-8 (the reply writer refuses anything else). It cannot fail.
// "data" holds a copy of `bytes` that the reply writer shows as base64 text
// (json::base64_bytes); with `deferred` it is a placeholder for `bytes`
// themselves (json::defer_bytes).
json::Json picture_to_json(std::string_view mime, std::uint8_t type, std::string_view description,
                           ByteView bytes, std::uint64_t source_index, json::DeferredBytes* deferred = nullptr);
// The same entry holding `bytes` themselves, moved in instead of copied.
json::Json picture_to_json(std::string_view mime, std::uint8_t type, std::string_view description,
                           std::vector<std::uint8_t>&& bytes, std::uint64_t source_index);


// ---------------------------------------------------------------------------
// ID3v2 APIC payloads

// The parts of a stored APIC frame. `data` points into the payload it was
// read from.
struct ApicPicture {
    std::uint8_t encoding = 0;
    std::string mime;         // the bytes before the first zero byte, valid UTF-8
    std::uint8_t type = 0;
    std::string description;  // decoded in the frame's encoding and trimmed
    ByteView data;            // everything after the description's terminator
};

// Splits an APIC payload: encoding byte, MIME type up to the first zero byte
// (whatever the encoding), picture type, description up to its terminator in
// the frame's encoding, then the picture bytes. Messages: "Empty picture",
// "Missing text terminator", "Invalid picture MIME", "Missing picture type",
// or the text decoder's message for the description.
Result<ApicPicture> read_apic_payload(ByteView payload);
// The result would point into a temporary.
Result<ApicPicture> read_apic_payload(Bytes&& payload) = delete;

// read_apic_payload of a frame, refusing first a frame with a flag bit set:
// "Flagged picture preserved without preview".
Result<ApicPicture> read_apic_frame(const id3::Id3Frame& frame);

// The APIC payload of a new picture for a tag of major version `version`:
// version 4 writes encoding 3 and a UTF-8 description, any other version
// encoding 1 with FF FE and UTF-16 little-endian; then the description's
// terminator and the picture bytes.
Bytes encode_apic_payload(const PictureRecord& picture, std::uint8_t version);

}  // namespace fernlock::rich
