// The TAK stream layout reader: checks the metadata blocks of a TAK stream
// (with their CRC-24), finds where the audio ends, and accepts an APEv2 tag
// only there, optionally followed by a 128-byte ID3v1 tail. It reads the
// magic, the blocks, the tail test, the footer, the header and the items,
// never the audio, and never writes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "media/apev2.h"
#include "stream/caller_stream.h"

namespace fernlock::tak {

inline constexpr std::uint64_t kMinTakStreamLength = 12;
inline constexpr std::uint64_t kMaxTakStreamLength = 4294967296;
inline constexpr std::uint32_t kMaxTakBlockHeaders = 65536;
inline constexpr std::uint64_t kMaxTakMetadataBytes = 16777216;
inline constexpr std::uint64_t kMaxTakRead = 16777216;

inline constexpr const char* kInvalidStreamMessage = "Invalid TAK stream";
inline constexpr const char* kTruncatedBlockMessage = "Truncated TAK metadata block";
inline constexpr const char* kNonemptyEndMessage = "Nonempty TAK end block";
inline constexpr const char* kBoundsMessage = "TAK metadata bounds exceeded";
inline constexpr const char* kCrcMessage = "TAK metadata CRC mismatch";
inline constexpr const char* kStreamInfoMessage = "Ambiguous TAK stream information";
inline constexpr const char* kLastFrameMessage = "Invalid TAK last-frame location";
inline constexpr const char* kEmptyLastFrameMessage = "Empty TAK last frame";
inline constexpr const char* kMissingMetadataMessage = "Missing TAK stream metadata/audio";
inline constexpr const char* kLastFrameBeyondMessage = "TAK last frame exceeds stream";
inline constexpr const char* kBoundaryMessage = "TAK audio/tag boundary mismatch";
inline constexpr const char* kReadTooLongMessage = "TAK metadata exceeds 16 MiB";

// The layout of one TAK stream.
struct TakLayout {
    std::vector<ape::ApeItem> items;      // the tag's items in tag order
    bool tag_read_only = false;           // bit 0 of the footer flags
    std::uint64_t ape_offset = 0;         // the tag's first byte, or the region end without a tag
    std::uint64_t ape_size = 0;           // the whole tag with header and footer
    std::uint64_t native_audio_end = 0;
    bool last_frame_present = false;
    bool secondary_id3v1_present = false;
};

// `length` bytes at `offset`: more than 16 MiB fails before the stream is
// touched.
Result<ape::Bytes> read_tak_range(CallerStream& stream, std::uint64_t offset, std::uint64_t length);

Result<TakLayout> read_tak_layout(CallerStream& stream);

// The layout's tag as the APE module works on it, its span the tag's.
Result<ape::ApeWorkingTag> read_tak_tag(CallerStream& stream);

}  // namespace fernlock::tak
