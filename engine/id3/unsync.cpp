/*
 * Turns the legacy layers in front of ID3 frames into plain data. Its three public functions don't
 * call each other: one strips escape bytes, one parses the extended header, one computes a
 * checksum. The header reader picks a layout by version and passes a single LegacyExtendedHeader
 * through, which the chosen layout fills in. A stored CRC is only recorded here, not compared.
 */
#include "id3/unsync.h"

#include <zlib.h>

namespace fernlock::id3 {

namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

Result<LegacyExtendedHeader> read_v23(ByteView body, LegacyExtendedHeader header) {
    // The v2.3 size leaves out its own four bytes, so size 10 means 14 bytes in all and frames
    // start at offset 14. This check must precede the reads at offsets 6 and 10.
    const std::uint32_t size = read_be32(body.data());
    if ((size != 6 && size != 10) || body.size() < std::uint64_t{size} + 4) {
        return fail("Invalid v2.3 extended header size");
    }
    const bool crc_flag = (body[4] & 0x80) != 0;
    // The CRC flag and the size must agree: 10 with a CRC, 6 without.
    if ((body[4] & 0x7F) != 0 || body[5] != 0 || crc_flag != (size == 10)) {
        return fail("Invalid v2.3 extended flags/CRC");
    }
    header.declared_padding = read_be32(body.data() + 6);
    if (crc_flag) header.crc = read_be32(body.data() + 10);
    header.frames_start = std::uint64_t{size} + 4;
    return header;
}

Result<LegacyExtendedHeader> read_v24(ByteView body, LegacyExtendedHeader header) {
    auto declared = read_syncsafe_u32(body.first(4));
    if (!declared) return fail(declared.take_error());
    // Unlike v2.3, this size counts its own four bytes, so it is used directly as the frame
    // offset.
    const std::uint64_t size = *declared;
    const std::uint8_t flags = body[5];
    if (size < 6 || size > body.size() || body[4] != 1 || (flags & 0x8F) != 0) {
        return fail("Invalid v2.4 extended header");
    }

    struct FlagData {
        std::uint8_t bit;
        std::uint8_t length;
    };
    static constexpr FlagData kOrder[] = {{0x40, 0}, {0x20, 5}, {0x10, 1}};
    // Flag data follows the size, the flag-byte count and the flag byte. With only the CRC flag
    // set, the length byte is at 6, data fills 7 to 11, and pos ends at 12, which size must equal.
    std::uint64_t pos = 6;
    for (const auto& item : kOrder) {
        if ((flags & item.bit) == 0) continue;
        if (pos >= body.size() || body[pos] != item.length || pos + 1 + item.length > size) {
            return fail("Invalid extended flag data");
        }
        const std::uint8_t* data = body.data() + pos + 1;
        if (item.bit == 0x20) {
            // Five 7-bit groups hold 35 bits, so the first may use only its low four to fit 32.
            if (data[0] > 0x0F || data[1] >= 0x80 || data[2] >= 0x80 || data[3] >= 0x80 || data[4] >= 0x80) {
                return fail("Invalid syncsafe CRC");
            }
            header.crc = (std::uint32_t{data[0]} << 28) | (std::uint32_t{data[1]} << 21) |
                         (std::uint32_t{data[2]} << 14) | (std::uint32_t{data[3]} << 7) | std::uint32_t{data[4]};
        } else if (item.bit == 0x10) {
            static constexpr char kHex[] = "0123456789abcdef";
            std::string note = "Target removes original tag restrictions 0x";
            note += kHex[data[0] >> 4];
            note += kHex[data[0] & 0x0F];
            header.notes.push_back(std::move(note));
        }
        pos += 1 + item.length;
    }
    if (pos != size) return fail("Unexpected extended-header data");
    if ((flags & 0x40) != 0) return fail("Update tags require complete multi-tag resolution before conversion");
    header.frames_start = size;
    return header;
}

}  // namespace

Result<Bytes> decode_unsynchronization(ByteView bytes) {
    Bytes out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = bytes[i];
        out.push_back(b);
        if (b != 0xFF || i + 1 == n) {
            ++i;
            continue;
        }
        const std::uint8_t next = bytes[i + 1];
        // An escape is accepted only at the end or before 00 or E0 to FF, where it was needed. FF
        // 00 00 41 becomes FF 00 41, while FF 00 41 is refused.
        if (next == 0x00) {
            // The escape byte is dropped; what follows it is examined as usual.
            if (i + 2 < n && bytes[i + 2] >= 0x01 && bytes[i + 2] <= 0xDF) {
                return fail("Ambiguous unsynchronization escape");
            }
            i += 2;
        } else if (next >= 0xE0) {
            return fail("Unescaped synchronization in flagged ID3 data");
        } else {
            ++i;
        }
    }
    return out;
}

Result<LegacyExtendedHeader> read_extended_header(ByteView body, std::uint8_t source_version, bool present) {
    LegacyExtendedHeader header;
    if (!present) return header;
    // Both layouts read bytes 0 to 5 before or while checking the size, so six bytes must exist.
    if (body.size() < 6) return fail("Truncated extended header");
    header.notes.push_back("Extended header is removed from the ordinary target");
    if (source_version == 3) return read_v23(body, std::move(header));
    if (source_version == 4) return read_v24(body, std::move(header));
    // Version 2.2 has no extended header (its 0x40 bit means compression).
    return fail("Unsupported ID3 version/revision");
}

std::uint32_t legacy_crc32(ByteView bytes) {
    // A null buffer makes zlib return its starting CRC value.
    uLong crc = crc32_z(0L, Z_NULL, 0);
    crc = crc32_z(crc, bytes.data(), bytes.size());
    return static_cast<std::uint32_t>(crc);
}

}  // namespace fernlock::id3
