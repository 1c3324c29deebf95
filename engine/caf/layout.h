// The CAF container as the metadata module sees it: a bounded walk over the
// chunk headers that reads only the "desc", "pakt" and "info" bodies, the
// information chunk's byte format in both directions, and the conditions
// that leave the metadata readable but not editable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stream/caller_stream.h"

namespace fernlock::caf {

using Bytes = std::vector<std::uint8_t>;
using FourCc = std::array<std::uint8_t, 4>;

inline constexpr std::uint64_t kFileHeaderLength = 8;
inline constexpr std::uint64_t kChunkHeaderLength = 12;
// The header, a 32-byte description chunk and a 4-byte data chunk.
inline constexpr std::uint64_t kMinFileLength = 68;
inline constexpr std::uint64_t kMaxFileLength = 4294967296;
inline constexpr std::size_t kMaxChunks = 65536;
inline constexpr std::size_t kMaxInfoEntries = 65536;
// Information bodies of a file together, and one chunk with its header.
inline constexpr std::uint64_t kMaxInfoBytes = 16777216;
inline constexpr std::uint64_t kDescriptionLength = 32;
inline constexpr std::uint64_t kPacketTableHeadLength = 24;
inline constexpr std::uint64_t kMinDataLength = 4;
inline constexpr double kMaxSampleRate = 768000.0;
inline constexpr std::uint32_t kMaxChannels = 64;

inline constexpr const char* kInvalidUtf8Message = "Invalid CAF UTF-8 retained read only";

inline constexpr const char* kFlagsWarning = "Unknown CAF file flags; metadata read only";
inline constexpr const char* kMultipleInfoWarning = "Multiple CAF Information chunks retained read only";
inline constexpr const char* kFaultyEntriesWarning = "Duplicate/invalid UTF-8 CAF entries retained read only";
inline constexpr const char* kMidiWarning = "MIDI takes precedence over CAF key/tempo text; those fields are read only";
inline constexpr const char* kPictureWarning =
    "CAF has no standard embedded-picture field; other chunks are preserved";

constexpr FourCc fourcc(const char (&text)[5]) {
    return {static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]), static_cast<std::uint8_t>(text[2]),
            static_cast<std::uint8_t>(text[3])};
}

// One key/value pair of an information chunk, as stored, without the 0
// terminators. The key is never empty.
struct CafInfoEntry {
    std::string key;
    std::string value;

    bool operator==(const CafInfoEntry&) const = default;
};

struct CafInformation {
    std::vector<CafInfoEntry> entries;
    Bytes trailing;  // the bytes behind the last value, kept as they are

    bool operator==(const CafInformation&) const = default;
};

struct CafChunkRecord {
    std::uint64_t offset = 0;  // of the chunk header
    std::uint64_t size = 0;    // of the body; a "data" chunk stored with -1 runs to the end of the file
    FourCc type{};
};

struct CafLayout {
    bool information_present = false;
    std::size_t information_index = 0;  // in `chunks`, when present
    std::vector<CafChunkRecord> chunks;
    CafInformation information;
    std::vector<std::string> warnings;
    bool read_only = false;
    bool midi_present = false;
};

// Walks the file through the stream and decodes the first information chunk.
Result<CafLayout> read_caf_layout(CallerStream& stream);

// Exactly `length` bytes from `offset`.
Result<Bytes> read_caf_range(CallerStream& stream, std::uint64_t offset, std::uint64_t length);

// One 0-terminated string of `body` from `position`; moves `position` past
// the 0 byte.
Result<std::string> read_caf_cstring(std::span<const std::uint8_t> body, std::size_t& position);

// Strict UTF-8: the text itself, or "Invalid CAF UTF-8 retained read only".
Result<std::string> decode_caf_utf8(std::string_view bytes);
bool is_caf_utf8(std::string_view bytes);

// The entries and trailing bytes of one information body.
Result<CafInformation> decode_caf_information(std::span<const std::uint8_t> body);

// The whole chunk, header included, as the module writes it.
Result<Bytes> encode_caf_information(const CafInformation& information);

}  // namespace fernlock::caf
