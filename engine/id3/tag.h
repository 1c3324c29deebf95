// ID3v2 tag model and the strict parser shared by every path that touches a
// leading ID3v2.3/2.4 tag.
//
// Byte convention for the whole id3 module: inputs are read through
// `ByteView` (std::span<const std::uint8_t>, never owning), owned bytes are
// `Bytes` (std::vector<std::uint8_t>). Text is UTF-8 in std::string.
// Failures are `Result`/`Failure` values carrying the user-visible message.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace fernlock::id3 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Largest value of the header's size field (frames and padding): 16 MiB.
inline constexpr std::uint64_t kMaxTagBodySize = 16777216;
inline constexpr std::uint64_t kHeaderSize = 10;
inline constexpr std::uint64_t kFrameHeaderSize = 10;
inline constexpr std::size_t kMaxFrames = 65536;

struct Id3Frame {
    std::string id;                      // four characters, A-Z or 0-9
    Bytes payload;                       // content after the 10-byte frame header
    Bytes raw;                           // header followed by payload, as stored
    std::array<std::uint8_t, 2> flags{}; // status flags, then format flags
    // Only in a tag from parse_id3_tag_for_reading: an APIC frame's payload
    // where it lies in the parsed bytes (`payload` then stays empty).
    ByteView borrowed_payload;
};

// The payload of a frame, copied or borrowed.
inline ByteView frame_payload(const Id3Frame& frame) {
    return frame.borrowed_payload.empty() ? ByteView(frame.payload) : frame.borrowed_payload;
}

// Standard fields in the order of their first frame; at most the seven keys
// title, artist, album, year, track, genre, comment.
using Id3Fields = std::vector<std::pair<std::string, std::string>>;

struct Id3Tag {
    std::vector<Id3Frame> frames;  // tag order
    Id3Fields fields;
    std::uint64_t size = 0;        // 10 + header size field; 0 when there is no tag
    std::uint8_t version = 4;      // major version: 3 or 4 (4 when there is no tag)

    // The value stored under `key`, or nullptr.
    const std::string* field(std::string_view key) const;
};

// Still-encoded parts of a COMM payload (encoding byte and language are at
// payload[0..3] and are read by the caller).
struct Id3Comment {
    Bytes description;  // without its terminator
    Bytes text;         // everything after the terminator
};

// Whole tag size (10 + size field) or 0 when the bytes do not begin with "ID3".
Result<std::uint64_t> parse_id3_header(ByteView bytes);

// Exactly four bytes, each below 0x80: the 28-bit value.
Result<std::uint32_t> read_syncsafe_u32(ByteView bytes);

// Parses the tag at the start of `bytes`; bytes after the tag are ignored.
Result<Id3Tag> parse_id3_tag(ByteView bytes);

// parse_id3_tag for a tag that is only read, and only while `bytes` lives:
// the same frames, fields and messages, but no frame keeps its `raw` bytes
// and APIC payloads are not copied (read them through frame_payload), so a
// picture's bytes go from the caller's buffer straight to where they are
// shown. Such a tag cannot be written back.
Result<Id3Tag> parse_id3_tag_for_reading(ByteView bytes);

Result<Id3Comment> parse_comment_frame(ByteView payload);

// The field key fed by a standard-field frame ("TIT2" -> "title", ...), or
// an empty view for any other identifier.
std::string_view standard_field_key(std::string_view frame_id);

}  // namespace fernlock::id3
