// The DFF (DSDIFF) layout reader: the whole chunk structure of a file read
// through the caller stream into one `DffLayout` (where the sound data, the
// property chunk, the native text container, the DST frame index and the
// ID3 chunk lie, the native title and artist, the ID3 tag bytes) and the
// warnings about structures the module describes but will not rewrite. The
// sound data itself is never read: only chunk headers, the small metadata
// payloads and the headers of the frame chunks inside DST sound data.
//
// All numbers of the file are big-endian; offsets are absolute positions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "stream/caller_stream.h"

namespace fernlock::dff {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kDffChunkHeaderLength = 12;
inline constexpr std::uint64_t kMaxDffLength = 4294967296;
inline constexpr std::uint64_t kMaxDffMetadata = 16777216;
inline constexpr std::size_t kMaxDffChunksPerContainer = 65536;
inline constexpr std::size_t kMaxDstLocalChunks = 2000000;
inline constexpr std::uint32_t kMaxDstFrames = 1000000;
inline constexpr std::size_t kMaxDffWarnings = 128;

inline constexpr const char* kDffMetadataTooLargeMessage = "DFF metadata exceeds 16 MiB";

struct DffChunkRecord {
    std::uint64_t offset = 0;  // of the 12-byte header
    std::uint64_t size = 0;    // payload size as stored (pad byte not counted)
    std::string id;            // the four ID bytes as stored

    // Header, payload and pad byte.
    std::uint64_t extent() const { return kDffChunkHeaderLength + size + (size & 1); }
    bool operator==(const DffChunkRecord&) const = default;
};

struct DstFrameRecord {
    std::uint64_t offset = 0;  // of the frame's payload
    std::uint64_t size = 0;
};

// Warnings in the order found, each text once, at most 128.
class DffWarnings {
public:
    void add(std::string text);
    const std::vector<std::string>& list() const { return list_; }
    bool empty() const { return list_.empty(); }

private:
    std::vector<std::string> list_;
};

using DffNativeText = std::vector<std::pair<std::string, std::string>>;  // title, then artist

struct DffLayout {
    std::optional<DffChunkRecord> native;      // the first DIIN
    std::optional<DffChunkRecord> id3;         // the chosen ID3 chunk
    std::optional<DffChunkRecord> dst_index;   // the first DSTI
    std::vector<DffChunkRecord> chunks;        // top level, file order
    DffNativeText native_text;                 // only texts that decoded cleanly
    Bytes id3_payload;                         // empty without an ID3 chunk
    std::vector<DstFrameRecord> dst_frames;    // empty for DSD sound data
    std::vector<std::string> warnings;
    std::uint64_t length = 0;
    DffChunkRecord prop;
    bool id3_in_prop = false;
    bool read_only = false;                    // warnings is not empty

    // The native text of `name`, or null.
    const std::string* native_value(std::string_view name) const;
};

// Bounded byte access over the stream with a remembered position, so that
// reads that follow each other need no seek in between.
class DffReader {
public:
    explicit DffReader(CallerStream& stream) : stream_(stream) {}

    // Exactly `length` bytes from `position`.
    Result<Bytes> read(std::uint64_t position, std::uint64_t length);
    CallerStream& stream() { return stream_; }

private:
    CallerStream& stream_;
    std::optional<std::uint64_t> position_;
};

Result<Bytes> read_dff_range(DffReader& reader, std::uint64_t position, std::uint64_t length);
// The payload of the chunk at `offset`; more than 16 MiB is refused.
Result<Bytes> read_dff_payload(DffReader& reader, std::uint64_t offset, std::uint64_t size);
Result<DffChunkRecord> read_dff_chunk_header(DffReader& reader, std::uint64_t position, std::uint64_t end,
                                             DffWarnings& warnings);
Result<std::vector<DffChunkRecord>> walk_dff_chunks(DffReader& reader, std::uint64_t start, std::uint64_t end,
                                                    DffWarnings& warnings);
Result<std::vector<DstFrameRecord>> check_dff_dst_frames(DffReader& reader, std::uint64_t offset, std::uint64_t size,
                                                         DffWarnings& warnings);
// A DITI or DIAR payload: length, then that many printable ASCII bytes.
Result<std::string> read_dff_native_text(std::span<const std::uint8_t> payload);

Result<DffLayout> read_dff_layout(CallerStream& stream);

}  // namespace fernlock::dff
