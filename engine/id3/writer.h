// Byte writers for ID3v2.3/2.4 frames and tags.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "id3/tag.h"

namespace fernlock::id3 {

// Four syncsafe bytes (7 bits each, most significant first) of the low 28
// bits of `value`.
std::array<std::uint8_t, 4> encode_syncsafe_u32(std::uint32_t value);

// One complete frame: identifier, size (syncsafe for version 4, plain
// big-endian otherwise), the two flag bytes as given, payload. Checks
// nothing: payloads must stay below 2^28 bytes for version 4.
Bytes encode_id3_frame(std::string_view id, ByteView payload, std::array<std::uint8_t, 2> flags,
                       std::uint8_t version);

// A flagless tag header followed by `frames`, without padding; fails when the
// frame area is above 16 MiB.
Result<Bytes> build_id3_tag(std::uint8_t version, ByteView frames);

}  // namespace fernlock::id3
