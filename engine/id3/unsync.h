// Layers a legacy ID3v2 tag carries around its frames: unsynchronisation,
// the v2.3/v2.4 extended header, and the CRC-32 the extended header checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "id3/tag.h"

namespace fernlock::id3 {

struct LegacyExtendedHeader {
    std::optional<std::uint32_t> declared_padding;  // v2.3 only
    std::vector<std::string> notes;
    std::optional<std::uint32_t> crc;
    std::uint64_t frames_start = 0;  // offset of the first frame in the body
};

// Removes the FF 00 escapes; refuses data whose escapes are ambiguous or
// that still holds a synchronisation pattern.
Result<Bytes> decode_unsynchronization(ByteView bytes);

// Reads the extended header at the start of `body` when `present`; versions
// 3 and 4 have different layouts.
Result<LegacyExtendedHeader> read_extended_header(ByteView body, std::uint8_t source_version, bool present);

// Standard CRC-32 (reflected 0xEDB88320, initial and final complement).
std::uint32_t legacy_crc32(ByteView bytes);

}  // namespace fernlock::id3
