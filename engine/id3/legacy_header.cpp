/*
 * Sorts a buffer's opening bytes into no tag (0), an unacceptable header (an error) or a byte
 * count computed from the header alone.
 */
#include "id3/legacy_header.h"

namespace fernlock::id3 {

Result<std::uint64_t> probe_legacy_header(ByteView bytes) {
    if (bytes.size() < 3 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return std::uint64_t{0};
    // Guards the fixed reads of bytes 3 to 9 below; a lone "ID3" fails here instead of giving 0.
    if (bytes.size() < kHeaderSize) return fail("Truncated ID3 header");
    const std::uint8_t version = bytes[3];
    const std::uint8_t flags = bytes[5];
    if (version < 2 || version > 4 || bytes[4] != 0) return fail("Unsupported ID3 version/revision");
    // Reserved bits are tested before the v2.2 compression bit, so a byte
    // carrying both reports the reserved bits.
    const std::uint8_t reserved = version == 2 ? 0x3F : version == 3 ? 0x1F : 0x0F;
    // Flag 0x20 fails for version 2 (mask 0x3F) but passes for 3 and 4.
    if ((flags & reserved) != 0) return fail("Reserved ID3 header flags");
    if (version == 2 && (flags & 0x40) != 0) return fail("ID3v2.2 compression has no standardized scheme");
    auto size = read_syncsafe_u32(bytes.subspan(6, 4));
    if (!size) return fail(size.take_error());
    if (*size > kMaxTagBodySize) return fail("ID3 tag exceeds 16 MiB");
    std::uint64_t extent = std::uint64_t{*size} + kHeaderSize;
    // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so 267 with the header and 277 with this
    // footer.
    if (version == 4 && (flags & 0x10) != 0) extent += 10;
    return extent;
}

}  // namespace fernlock::id3
