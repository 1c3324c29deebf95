/*
 * Checks a TAK stream from both ends and accepts it only if the parts meet. read_tak_layout walks
 * the metadata blocks forward to the end block, then sets aside an ID3v1 tail at the end of the
 * stream and looks for an APE tag that ends just before it. Where a last-frame block told the end
 * of the audio, the tag must begin exactly there. read_tak_tag runs the same checks and hands on
 * only the tag.
 */
#include "tak/tak.h"

#include <utility>

#include "core/byte_order.h"
#include "tak/crc24.h"

namespace fernlock::tak {

namespace {

constexpr std::uint8_t kEndBlock = 0;
constexpr std::uint8_t kStreamInfoBlock = 1;
constexpr std::uint8_t kLastFrameBlock = 7;
constexpr std::size_t kMinStreamInfoSize = 13;
constexpr std::size_t kLastFrameSize = 11;
constexpr std::uint64_t kId3v1Length = 128;

bool is_checksummed(std::uint8_t type) { return (type >= 1 && type <= 4) || type == 6 || type == 7; }

// The last three bytes, little-endian, hold the CRC of all bytes before them. A block too short to
// hold one counts as a mismatch.
bool checksum_matches(const ape::Bytes& data) {
    if (data.size() < 3) return false;
    const std::size_t body = data.size() - 3;
    return crc24(std::span(data.data(), body)) == read_le(data.data() + body, 3);
}

}  // namespace

Result<ape::Bytes> read_tak_range(CallerStream& stream, std::uint64_t offset, std::uint64_t length) {
    if (length > kMaxTakRead) return fail(kReadTooLongMessage);
    return ape::read_stream_range(stream, offset, length, kReadTooLongMessage);
}

Result<TakLayout> read_tak_layout(CallerStream& stream) {
    auto measured = caller_stream_length(stream);
    if (!measured) return fail(measured.take_error());
    const std::uint64_t length = *measured;
    if (length < kMinTakStreamLength || length > kMaxTakStreamLength) return fail(kInvalidStreamMessage);

    auto magic = read_tak_range(stream, 0, 4);
    if (!magic) return fail(magic.take_error());
    if (std::string_view(reinterpret_cast<const char*>(magic->data()), 4) != "tBaK") return fail(kInvalidStreamMessage);

    TakLayout layout;
    std::uint64_t at = 4;
    std::uint64_t total = 0;
    std::uint32_t headers = 0;
    bool stream_info = false;
    std::uint64_t last_frame_end = 0;
    std::uint64_t metadata_end = 0;
    for (;;) {
        // Empty blocks add only 4 bytes each to the metadata total, so this count stops a long run
        // of them well before the byte limit would.
        if (headers == kMaxTakBlockHeaders) return fail(kMissingMetadataMessage);
        // `at` never passes `length`: it starts at 4 in a stream of at least 12 bytes, and each
        // advance is checked first. The subtractions here and below therefore cannot wrap.
        if (length - at < 4) return fail(kTruncatedBlockMessage);
        auto header = read_tak_range(stream, at, 4);
        if (!header) return fail(header.take_error());
        ++headers;
        at += 4;
        // The top bit of the type byte is ignored, so 0x87 is read as type 7.
        const std::uint8_t type = (*header)[0] & 0x7F;
        const std::uint64_t size = read_le(header->data() + 1, 3);
        if (type == kEndBlock) {
            if (size != 0) return fail(kNonemptyEndMessage);
            metadata_end = at;
            break;
        }
        // The total includes the 4-byte headers: a first block of 16777212 bytes just reaches the
        // limit and passes.
        if (size > length - at || total + size + 4 > kMaxTakMetadataBytes) return fail(kBoundsMessage);
        total += size + 4;
        auto data = read_tak_range(stream, at, size);
        if (!data) return fail(data.take_error());
        if (is_checksummed(type) && !checksum_matches(*data)) return fail(kCrcMessage);
        if (type == kStreamInfoBlock) {
            // The minimum size includes the 3 CRC bytes, and a second stream information block is
            // refused.
            if (data->size() < kMinStreamInfoSize || stream_info) return fail(kStreamInfoMessage);
            stream_info = true;
        } else if (type == kLastFrameBlock) {
            if (layout.last_frame_present || data->size() != kLastFrameSize) return fail(kLastFrameMessage);
            // Five bytes of position, three of frame size and three of CRC make up the 11. The
            // position counts from the end of the metadata, which is not known yet, so that is
            // added after the loop: metadata ending at 100, position 5000 and size 300 give 5400.
            const std::uint64_t position = read_le(data->data(), 5);
            const std::uint64_t frame = read_le(data->data() + 5, 3);
            if (frame == 0) return fail(kEmptyLastFrameMessage);
            last_frame_end = position + frame;
            layout.last_frame_present = true;
        }
        at += size;
    }
    if (!stream_info || metadata_end >= length) return fail(kMissingMetadataMessage);

    // Both terms stay far below 2^64: the sum cannot wrap.
    layout.native_audio_end = metadata_end + last_frame_end;
    // Without a last-frame block native_audio_end is merely the end of the metadata, so it marks
    // the audio's end only when last_frame_present is set.
    if (layout.native_audio_end > length) return fail(kLastFrameBeyondMessage);

    std::uint64_t region_end = length;
    if (length >= kId3v1Length) {
        auto tail = read_tak_range(stream, length - kId3v1Length, 3);
        if (!tail) return fail(tail.take_error());
        const bool tagged = (*tail)[0] == 'T' && (*tail)[1] == 'A' && (*tail)[2] == 'G';
        // Audio may contain the letters "TAG" by chance. In a stream of 1000 bytes with audio up
        // to 900, the tail would start at 872, inside the audio, so it is not taken for a tag.
        const bool inside_audio = layout.last_frame_present && length - kId3v1Length < layout.native_audio_end;
        if (tagged && !inside_audio) {
            layout.secondary_id3v1_present = true;
            region_end = length - kId3v1Length;
        }
    }

    const ape::ApeRangeReader read = [&stream](std::uint64_t offset, std::uint64_t count) {
        return read_tak_range(stream, offset, count);
    };
    auto tag = ape::read_ape_tag_before(read, region_end, ape::RepeatedKeys::Refuse);
    if (!tag) return fail(tag.take_error());
    // Without a tag the span offset is region_end, so a known audio end must then reach region_end
    // itself. Stray bytes between audio and tag are refused; without a last-frame block the tag
    // need only start after the metadata.
    if (tag->span_offset < metadata_end ||
        (layout.last_frame_present && tag->span_offset != layout.native_audio_end)) {
        return fail(kBoundaryMessage);
    }
    layout.items = std::move(tag->items);
    layout.tag_read_only = tag->read_only;
    layout.ape_offset = tag->span_offset;
    // Zero without a tag; the ID3v1 tail is not counted.
    layout.ape_size = region_end - tag->span_offset;
    return layout;
}

Result<ape::ApeWorkingTag> read_tak_tag(CallerStream& stream) {
    auto layout = read_tak_layout(stream);
    if (!layout) return fail(layout.take_error());
    ape::ApeWorkingTag tag;
    // The items are moved out, as the layout is dropped on return.
    tag.items = std::move(layout->items);
    tag.read_only = layout->tag_read_only;
    tag.span_offset = layout->ape_offset;
    tag.span_size = layout->ape_size;
    return tag;
}

}  // namespace fernlock::tak
