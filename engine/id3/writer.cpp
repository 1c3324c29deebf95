/*
 * Serialises frames and wraps a finished frame area in a ten-byte tag header. Both builders return
 * a new buffer and share the syncsafe encoder for sizes.
 */
#include "id3/writer.h"

namespace fernlock::id3 {

// Bits above the low 28 are silently dropped, so callers must bound the value. 300 becomes 00 00
// 02 2C, since 2 * 128 + 44 = 300.
std::array<std::uint8_t, 4> encode_syncsafe_u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>((value >> 21) & 0x7F), static_cast<std::uint8_t>((value >> 14) & 0x7F),
            static_cast<std::uint8_t>((value >> 7) & 0x7F), static_cast<std::uint8_t>(value & 0x7F)};
}

Bytes encode_id3_frame(std::string_view id, ByteView payload, std::array<std::uint8_t, 2> flags,
                       std::uint8_t version) {
    Bytes out;
    out.reserve(id.size() + 6 + payload.size());
    out.insert(out.end(), id.begin(), id.end());
    // The size counts the payload only, not the identifier, size or flag bytes.
    const auto size = static_cast<std::uint32_t>(payload.size());
    if (version == 4) {
        const auto syncsafe = encode_syncsafe_u32(size);
        out.insert(out.end(), syncsafe.begin(), syncsafe.end());
    } else {
        out.push_back(static_cast<std::uint8_t>(size >> 24));
        out.push_back(static_cast<std::uint8_t>(size >> 16));
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    }
    out.push_back(flags[0]);
    out.push_back(flags[1]);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<Bytes> build_id3_tag(std::uint8_t version, ByteView frames) {
    // This bound also keeps the size within the 28 bits that the syncsafe field can hold.
    if (frames.size() > kMaxTagBodySize) return fail("Converted ID3 tag exceeds 16 MiB");
    Bytes out;
    out.reserve(kHeaderSize + frames.size());
    // The zeros are the revision and the header flags.
    out.insert(out.end(), {'I', 'D', '3', version, 0, 0});
    const auto size = encode_syncsafe_u32(static_cast<std::uint32_t>(frames.size()));
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), frames.begin(), frames.end());
    return out;
}

}  // namespace fernlock::id3
