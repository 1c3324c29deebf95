// FLAC metadata blocks: where they lie in the stream and how the comment,
// picture and padding blocks are replaced in place. Blocks the Vorbis path
// does not own (stream information, seek table, cue sheet, application data)
// keep their bytes and order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "stream/caller_stream.h"

namespace fernlock::media::flac {

using Bytes = std::vector<std::uint8_t>;

enum BlockType : std::uint8_t {
    kStreamInfo = 0,
    kPadding = 1,
    kApplication = 2,
    kSeekTable = 3,
    kVorbisComment = 4,
    kCueSheet = 5,
    kPicture = 6,
};

inline constexpr std::uint32_t kMaxBlockLength = 0xFFFFFF;
inline constexpr std::size_t kBlockHeaderLength = 4;
inline constexpr std::size_t kMaxBlocks = 65536;
inline constexpr std::size_t kMaxLeadingId3Tags = 8;
// Room left over by smaller metadata is kept as padding up to this size;
// beyond it the file shrinks instead.
inline constexpr std::uint64_t kMaxReusedPadding = 1048576;
inline constexpr std::uint32_t kNewPadding = 1024;

struct BlockRef {
    std::uint8_t type = 0;
    std::uint64_t offset = 0;  // of the block header
    std::uint32_t length = 0;  // of the body

    std::uint64_t body_offset() const { return offset + kBlockHeaderLength; }
    std::uint64_t end() const { return body_offset() + length; }
};

struct Layout {
    std::uint64_t marker = 0;  // offset of "fLaC" (behind any ID3v2 tags)
    std::vector<BlockRef> blocks;
    std::uint64_t end = 0;     // first byte behind the last block
};

// The metadata blocks from the stream's start: leading ID3v2 tags skipped,
// "fLaC", a stream information block first, no block of the reserved type
// 127, every block within the stream.
Result<Layout> scan_layout(CallerStream& stream);
Result<Bytes> read_block_body(CallerStream& stream, const BlockRef& block);

// The layout scan reads the stream in windows: kScanWindow bytes where the
// next header is not at hand yet. When bodies are kept, the window is also
// widened over the comment block when it runs past it (up to
// kMaxWindowBytes), so that a usual file's blocks up to its first picture
// come in one read.
inline constexpr std::size_t kScanWindow = 32768;
inline constexpr std::uint64_t kMaxWindowBytes = 16777216;

// Bytes of the stream from `start` on.
struct Window {
    std::uint64_t start = 0;
    Bytes bytes;

    // The first of `length` bytes from `offset` held here: fewer at the
    // window's end, none when it does not hold `offset`.
    std::span<const std::uint8_t> held(std::uint64_t offset, std::uint64_t length) const;
};

// The layout of scan_layout, with the first and the last window it read
// kept: the bodies of comment blocks and the heads of picture blocks come
// from there when they hold them, else from reads of their own.
class MetadataBlocks {
public:
    static Result<MetadataBlocks> scan(CallerStream& stream, bool keep_bodies);

    const Layout& layout() const { return layout_; }
    // The body of one of the layout's blocks, as read_block_body answers it;
    // `storage` holds it when it had to be read.
    Result<std::span<const std::uint8_t>> body(CallerStream& stream, const BlockRef& block, Bytes& storage) const;
    // The most of `length` bytes from `offset` that a kept window holds.
    std::span<const std::uint8_t> held(std::uint64_t offset, std::uint64_t length) const;

private:
    Layout layout_;
    std::array<Window, 2> windows_;
};

// Reads bytes of a block that the layout placed within the stream; a stream
// that ends early gives the layout's message for a block beyond the file.
Status read_block_bytes(CallerStream& stream, std::uint64_t offset, std::span<std::uint8_t> out);

struct NewBlock {
    std::uint8_t type = 0;
    Bytes body;
};

// Replaces every comment, picture and padding block with `blocks` (in that
// order, behind the blocks kept), reusing the room of the old blocks when
// the new ones fit, else adding 1,024 bytes of padding.
Status rewrite_metadata(CallerStream& stream, std::span<const NewBlock> blocks);

}  // namespace fernlock::media::flac
