#include "media/flac_blocks.h"

#include <array>
#include <string>

#include "media/vorbis_path.h"

namespace fernlock::media::flac {

namespace {

constexpr const char* kMissingMarkerMessage = "FLAC stream marker not found";
constexpr const char* kMissingStreamInfoMessage = "FLAC file missing mandatory STREAMINFO block";
constexpr const char* kReservedBlockMessage = "Invalid FLAC metadata block type";
constexpr const char* kBlockBeyondFileMessage = "FLAC metadata block extends past the end of the file";
constexpr const char* kTooManyBlocksMessage = "Too many FLAC metadata blocks";
constexpr const char* kBlockTooLargeMessage = "FLAC metadata block exceeds 16 MiB";
constexpr const char* kKeptBlocksTooLargeMessage = "Kept FLAC metadata blocks exceed 16 MiB";
constexpr std::uint8_t kReservedType = 127;
constexpr std::uint8_t kLastFlag = 0x80;
constexpr std::uint64_t kMaxKeptBytes = 16777216;

Failure truncated_or(std::string message) {
    if (message == kFillBufferMessage) return fail(kBlockBeyondFileMessage);
    return fail(std::move(message));
}

// The size of an ID3v2 tag starting `head`, footer included, or 0.
std::uint64_t id3v2_extent(const std::array<std::uint8_t, 10>& head) {
    if (head[0] != 'I' || head[1] != 'D' || head[2] != '3' || head[3] == 0xFF || head[4] == 0xFF) return 0;
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if (head[i] & 0x80) return 0;
        size = (size << 7) | head[i];
    }
    return 10 + size + (head[3] >= 4 && (head[5] & 0x10) != 0 ? 10 : 0);
}

bool owned_type(std::uint8_t type) { return type == kVorbisComment || type == kPicture || type == kPadding; }

void append_block(Bytes& out, std::uint8_t type, bool last, std::span<const std::uint8_t> body) {
    out.push_back(static_cast<std::uint8_t>((last ? kLastFlag : 0) | type));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 16));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

Result<Layout> scan_layout(CallerStream& stream) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    Layout layout;
    std::uint64_t at = 0;
    for (std::size_t tags = 0;; ++tags) {
        if (auto moved = caller_stream_seek(stream, SeekFrom::start(at)); !moved) return fail(moved.take_error());
        std::array<std::uint8_t, 10> head{};
        if (*length - at < head.size()) break;
        if (auto read = caller_stream_read_exact(stream, head); !read) return fail(read.take_error());
        const std::uint64_t extent = tags < kMaxLeadingId3Tags ? id3v2_extent(head) : 0;
        if (extent == 0) break;
        at += extent;
    }
    std::array<std::uint8_t, 4> marker{};
    if (auto moved = caller_stream_seek(stream, SeekFrom::start(at)); !moved) return fail(moved.take_error());
    if (auto read = caller_stream_read_exact(stream, marker); !read) {
        if (read.error() == kFillBufferMessage) return fail(kMissingMarkerMessage);
        return fail(read.take_error());
    }
    if (marker != std::array<std::uint8_t, 4>{'f', 'L', 'a', 'C'}) return fail(kMissingMarkerMessage);
    layout.marker = at;
    at += marker.size();

    for (bool last = false; !last;) {
        if (layout.blocks.size() >= kMaxBlocks) return fail(kTooManyBlocksMessage);
        std::array<std::uint8_t, kBlockHeaderLength> head{};
        if (auto moved = caller_stream_seek(stream, SeekFrom::start(at)); !moved) return fail(moved.take_error());
        if (auto read = caller_stream_read_exact(stream, head); !read) return truncated_or(read.take_error());
        BlockRef block;
        block.type = head[0] & 0x7F;
        block.offset = at;
        block.length = (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
        last = (head[0] & kLastFlag) != 0;
        if (layout.blocks.empty() && block.type != kStreamInfo) return fail(kMissingStreamInfoMessage);
        if (block.type == kReservedType) return fail(kReservedBlockMessage);
        if (block.end() > *length) return fail(kBlockBeyondFileMessage);
        layout.blocks.push_back(block);
        at = block.end();
    }
    layout.end = at;
    return layout;
}

Result<Bytes> read_block_body(CallerStream& stream, const BlockRef& block) {
    if (auto moved = caller_stream_seek(stream, SeekFrom::start(block.body_offset())); !moved) {
        return fail(moved.take_error());
    }
    Bytes body(block.length);
    if (auto read = caller_stream_read_exact(stream, body); !read) return truncated_or(read.take_error());
    return body;
}

Status rewrite_metadata(CallerStream& stream, std::span<const NewBlock> blocks) {
    for (const auto& block : blocks) {
        if (block.body.size() > kMaxBlockLength) return fail(kBlockTooLargeMessage);
    }
    auto layout = scan_layout(stream);
    if (!layout) return fail(layout.take_error());
    const auto& old = layout->blocks;

    // Kept blocks in front of the first replaced one stay where they are. The
    // last block is always rewritten: its successor changes its last flag.
    std::size_t first = 0;
    while (first + 1 < old.size() && !owned_type(old[first].type)) ++first;
    const std::uint64_t start = old[first].offset;
    const std::uint64_t old_length = layout->end - start;

    Bytes region;
    std::uint64_t kept_bytes = 0;
    std::vector<const BlockRef*> kept;
    for (std::size_t i = first; i < old.size(); ++i) {
        if (owned_type(old[i].type)) continue;
        kept_bytes += kBlockHeaderLength + old[i].length;
        if (kept_bytes > kMaxKeptBytes) return fail(kKeptBlocksTooLargeMessage);
        kept.push_back(&old[i]);
    }
    std::uint64_t content = kept_bytes;
    for (const auto& block : blocks) content += kBlockHeaderLength + block.body.size();

    std::optional<std::uint64_t> padding;
    if (content + kBlockHeaderLength <= old_length && old_length - content - kBlockHeaderLength <= kMaxReusedPadding) {
        padding = old_length - content - kBlockHeaderLength;  // same size: nothing behind moves
    } else if (content != old_length) {
        padding = kNewPadding;
    }
    const std::size_t total_blocks = kept.size() + blocks.size() + (padding ? 1 : 0);
    if (total_blocks == 0) return fail(kMissingStreamInfoMessage);

    region.reserve(static_cast<std::size_t>(content + (padding ? kBlockHeaderLength + *padding : 0)));
    std::size_t written = 0;
    for (const BlockRef* block : kept) {
        auto body = read_block_body(stream, *block);
        if (!body) return fail(body.take_error());
        append_block(region, block->type, ++written == total_blocks, *body);
    }
    for (const auto& block : blocks) append_block(region, block.type, ++written == total_blocks, block.body);
    if (padding) {
        const Bytes zeros(static_cast<std::size_t>(*padding), 0);
        append_block(region, kPadding, true, zeros);
    }
    return replace_stream_region(stream, start, old_length, region);
}

}  // namespace fernlock::media::flac
