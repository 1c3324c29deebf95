/*
 * Locates the metadata blocks of a FLAC stream behind any leading ID3v2 tags, serves their bodies,
 * and swaps the comment, picture and padding blocks for new ones. The scan steps from header to
 * header through buffered windows and hands these to MetadataBlocks, so a body lying inside one
 * needs no further read. A rewrite scans afresh, picks the blocks to copy, sizes the padding,
 * builds the new region in memory and replaces the old one in a single call. Offsets are absolute
 * stream positions.
 */
#include "media/flac_blocks.h"

#include <algorithm>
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
// Counts the four header bytes of each kept block as well as its body.
constexpr std::uint64_t kMaxKeptBytes = 16777216;

Failure truncated_or(std::string message) {
    // Errors are told apart by their text. Just the short-read message is translated; other stream
    // errors reach the caller unchanged.
    if (message == kFillBufferMessage) return fail(kBlockBeyondFileMessage);
    return fail(std::move(message));
}

// The size of an ID3v2 tag starting `head`, footer included, or 0.
std::uint64_t id3v2_extent(const std::array<std::uint8_t, 10>& head) {
    // A real tag spans at least 10 bytes, so 0 can stand for "no tag here" and end the scan's
    // loop.
    if (head[0] != 'I' || head[1] != 'D' || head[2] != '3' || head[3] == 0xFF || head[4] == 0xFF) return 0;
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if (head[i] & 0x80) return 0;
        // Each size byte carries seven bits. Bytes 00 00 02 01 give 2 * 128 + 1 = 257, so the
        // extent is 267, or 277 when a v2.4 tag flags a footer.
        size = (size << 7) | head[i];
    }
    return 10 + size + (head[3] >= 4 && (head[5] & 0x10) != 0 ? 10 : 0);
}

// Blocks of these types are dropped from the rewritten region, old padding included; the other
// types are copied over.
bool owned_type(std::uint8_t type) { return type == kVorbisComment || type == kPicture || type == kPadding; }

void append_block(Bytes& out, std::uint8_t type, bool last, std::span<const std::uint8_t> body) {
    out.push_back(static_cast<std::uint8_t>((last ? kLastFlag : 0) | type));
    // The length field has 24 bits, so a longer body would get a header that disagrees with it.
    // rewrite_metadata checks the new blocks before calling this, and copied blocks had a 24-bit
    // length to begin with.
    out.push_back(static_cast<std::uint8_t>(body.size() >> 16));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

namespace {

// Reads the stream in windows for the layout scan: the first window read and
// the last one are kept. Every read first seeks where the byte-by-byte scan
// would have read, and a short stream answers "failed to fill whole buffer"
// exactly where that scan would have.
class WindowReader {
public:
    WindowReader(CallerStream& stream, std::uint64_t length) : stream_(stream), length_(length) {}

    // The `n` bytes at `offset`, from a kept window or from a new one there.
    Result<std::span<const std::uint8_t>> bytes_at(std::uint64_t offset, std::size_t n) {
        for (const Window& window : windows_) {
            if (auto at_hand = window.held(offset, n); at_hand.size() == n) return at_hand;
        }
        if (auto moved = caller_stream_seek(stream_, SeekFrom::start(offset)); !moved) return fail(moved.take_error());
        // The first window, once filled, is never replaced; later misses reuse the second. A span
        // returned from the second window is therefore invalid after the next miss, and widening
        // can move a window's bytes too, so callers must copy what they need first.
        Window& window = windows_[0].bytes.empty() ? windows_[0] : windows_[1];
        window.start = offset;
        window.bytes.clear();
        last_read_ = &window;
        const std::uint64_t left = offset < length_ ? length_ - offset : 0;
        // At least `n` bytes are requested even when fewer should remain. With 2 bytes left and
        // `n` = 4, four are asked for, two arrive, and the size test below reports the short read.
        if (auto read = append(window, std::max<std::uint64_t>(n, std::min<std::uint64_t>(kScanWindow, left))); !read) {
            return fail(read.take_error());
        }
        if (window.bytes.size() < n) return fail(kFillBufferMessage);
        return window.held(offset, n);
    }

    // Widens the window last read, which holds `from`, through `end` (and
    // `lookahead` bytes beyond), when it stays within kMaxWindowBytes. The
    // stream stands at that window's end: only this reader moves it.
    Status widen_to(std::uint64_t from, std::uint64_t end, std::uint64_t lookahead) {
        if (last_read_ == nullptr) return {};
        Window& window = *last_read_;
        const std::uint64_t window_end = window.start + window.bytes.size();
        if (from < window.start || from >= window_end || end <= window_end || end - window.start > kMaxWindowBytes) {
            return {};
        }
        // The subtraction below cannot wrap: `end` lies past the window's end, the scan has
        // already checked it against the stream length, and the test above keeps it within the
        // window limit.
        const std::uint64_t through = std::min({end + lookahead, length_, window.start + kMaxWindowBytes});
        return append(window, through - window_end);
    }

    // Leaves the reader without its bytes, so it has to be the last call made on it.
    std::array<Window, 2> take() { return std::move(windows_); }

private:
    // Reads up to `count` more bytes at the stream's position (fewer at its
    // end), with at least one Read.
    Status append(Window& window, std::uint64_t count) {
        Bytes& bytes = window.bytes;
        const std::size_t filled = bytes.size();
        bytes.resize(filled + static_cast<std::size_t>(count));
        std::size_t at = filled;
        do {
            // A read may deliver less than asked, so the loop goes on until the buffer is full or
            // a read returns 0. The resize afterwards cuts off the part that was never filled.
            auto got = caller_stream_read(stream_, std::span<std::uint8_t>(bytes).subspan(at));
            if (!got) return fail(got.take_error());
            if (*got == 0) break;
            at += *got;
        } while (at < bytes.size());
        bytes.resize(at);
        return {};
    }

    CallerStream& stream_;
    std::uint64_t length_;
    std::array<Window, 2> windows_;  // the first and the last read
    // Points into this object's own windows_, so a copy of the reader would still refer to the
    // original's window.
    Window* last_read_ = nullptr;
};

// Read beyond a widened block: the next block header and the start of what
// follows, often the next header too.
constexpr std::uint64_t kWidenLookahead = 4096;

}  // namespace

Result<MetadataBlocks> MetadataBlocks::scan(CallerStream& stream, bool keep_bodies) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    WindowReader reader(stream, *length);
    MetadataBlocks out;
    Layout& layout = out.layout_;
    std::uint64_t at = 0;
    for (std::size_t tags = 0;; ++tags) {
        if (*length - at < 10) break;
        auto head = reader.bytes_at(at, 10);
        if (!head) return fail(head.take_error());
        std::array<std::uint8_t, 10> bytes{};
        std::copy(head->begin(), head->end(), bytes.begin());
        // Once the limit of leading tags is reached, a further tag is not skipped. The marker
        // check then meets its "ID3" and fails.
        const std::uint64_t extent = tags < kMaxLeadingId3Tags ? id3v2_extent(bytes) : 0;
        if (extent == 0) break;
        at += extent;
    }
    auto marker = reader.bytes_at(at, 4);
    if (!marker) {
        if (marker.error() == kFillBufferMessage) return fail(kMissingMarkerMessage);
        return fail(marker.take_error());
    }
    if (!std::equal(marker->begin(), marker->end(), "fLaC")) return fail(kMissingMarkerMessage);
    layout.marker = at;
    at += 4;

    bool widened_comments = false;
    for (bool last = false; !last;) {
        if (layout.blocks.size() >= kMaxBlocks) return fail(kTooManyBlocksMessage);
        auto head = reader.bytes_at(at, kBlockHeaderLength);
        // When no block carries the last flag, the walk arrives at the end of the stream and the
        // short header read becomes the block-beyond-file message.
        if (!head) return truncated_or(head.take_error());
        const auto& h = *head;
        BlockRef block;
        block.type = h[0] & 0x7F;
        block.offset = at;
        // A big-endian 24-bit number: bytes 00 01 02 give 258.
        block.length = (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
        last = (h[0] & kLastFlag) != 0;
        if (layout.blocks.empty() && block.type != kStreamInfo) return fail(kMissingStreamInfoMessage);
        if (block.type == kReservedType) return fail(kReservedBlockMessage);
        // Checked before the block is recorded, so each BlockRef in the layout lies within the
        // stream length measured at the start.
        if (block.end() > *length) return fail(kBlockBeyondFileMessage);
        layout.blocks.push_back(block);
        at = block.end();
        // A second comment block fails the read anyway: only the first widens.
        if (keep_bodies && block.type == kVorbisComment && !widened_comments) {
            widened_comments = true;
            // No lookahead after the last block, since no further block header follows it.
            if (auto widened = reader.widen_to(block.offset, at, last ? 0 : kWidenLookahead); !widened) {
                return fail(widened.take_error());
            }
        }
    }
    layout.end = at;
    out.windows_ = reader.take();
    return out;
}

Result<std::span<const std::uint8_t>> MetadataBlocks::body(CallerStream& stream, const BlockRef& block,
                                                           Bytes& storage) const {
    // A block of length 0 matches here at once and needs no read. The returned span points either
    // into the kept windows or into `storage`, so both must outlive its use.
    if (auto at_hand = held(block.body_offset(), block.length); at_hand.size() == block.length) return at_hand;
    auto body = read_block_body(stream, block);
    if (!body) return fail(body.take_error());
    storage = std::move(body).value();
    return std::span<const std::uint8_t>(storage);
}

std::span<const std::uint8_t> Window::held(std::uint64_t offset, std::uint64_t length) const {
    // Testing offset < start first keeps the subtraction from wrapping. The result may be shorter
    // than asked: a window of 50 bytes starting at 100 answers held(140, 20) with 10 bytes, which
    // is why callers compare sizes.
    if (offset < start || offset - start > bytes.size()) return {};
    const auto from = static_cast<std::size_t>(offset - start);
    return std::span<const std::uint8_t>(bytes).subspan(
        from, static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size() - from)));
}

std::span<const std::uint8_t> MetadataBlocks::held(std::uint64_t offset, std::uint64_t length) const {
    std::span<const std::uint8_t> best;
    for (const Window& window : windows_) {
        if (auto at_hand = window.held(offset, length); at_hand.size() > best.size()) best = at_hand;
    }
    return best;
}

Status read_block_bytes(CallerStream& stream, std::uint64_t offset, std::span<std::uint8_t> out) {
    if (auto moved = caller_stream_seek(stream, SeekFrom::start(offset)); !moved) return fail(moved.take_error());
    if (auto read = caller_stream_read_exact(stream, out); !read) return truncated_or(read.take_error());
    return {};
}

Result<Layout> scan_layout(CallerStream& stream) {
    // Without keep_bodies the scan widens no window; the windows it did read are discarded with
    // `blocks`.
    auto blocks = MetadataBlocks::scan(stream, false);
    if (!blocks) return fail(blocks.take_error());
    return blocks->layout();
}

Result<Bytes> read_block_body(CallerStream& stream, const BlockRef& block) {
    Bytes body(block.length);
    if (auto read = read_block_bytes(stream, block.body_offset(), body); !read) return fail(read.take_error());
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
    // A successful scan holds at least one block, so old[first] exists. For STREAMINFO, SEEKTABLE,
    // VORBIS_COMMENT, PADDING the loop stops at index 2, and the first two blocks are left alone.
    // With STREAMINFO as the sole block it stops at 0, and that block is rewritten.
    const std::uint64_t start = old[first].offset;
    const std::uint64_t old_length = layout->end - start;

    Bytes region;
    std::uint64_t kept_bytes = 0;
    std::vector<const BlockRef*> kept;
    for (std::size_t i = first; i < old.size(); ++i) {
        if (owned_type(old[i].type)) continue;
        kept_bytes += kBlockHeaderLength + old[i].length;
        // Tested on the lengths from the layout, before any kept body is loaded into memory.
        if (kept_bytes > kMaxKeptBytes) return fail(kKeptBlocksTooLargeMessage);
        kept.push_back(&old[i]);
    }
    std::uint64_t content = kept_bytes;
    for (const auto& block : blocks) content += kBlockHeaderLength + block.body.size();

    std::optional<std::uint64_t> padding;
    // The padding block's own header must fit too. With 1000 old bytes and 900 of content, a
    // padding body of 96 fills the gap if kMaxReusedPadding allows it; 996 gives an empty padding
    // block. At 997 the 3 spare bytes cannot hold a header, so fresh padding is added and the size
    // changes. Exactly 1000 needs no padding at all.
    if (content + kBlockHeaderLength <= old_length && old_length - content - kBlockHeaderLength <= kMaxReusedPadding) {
        padding = old_length - content - kBlockHeaderLength;  // same size: nothing behind moves
    } else if (content != old_length) {
        padding = kNewPadding;
    }
    const std::size_t total_blocks = kept.size() + blocks.size() + (padding ? 1 : 0);
    if (total_blocks == 0) return fail(kMissingStreamInfoMessage);

    region.reserve(static_cast<std::size_t>(content + (padding ? kBlockHeaderLength + *padding : 0)));
    std::size_t written = 0;
    // Kept blocks go ahead of the new ones, so STREAMINFO stays first even when the region starts
    // with it. The bodies are all read before the stream is written, so a failed read here leaves
    // it as it was.
    for (const BlockRef* block : kept) {
        auto body = read_block_body(stream, *block);
        if (!body) return fail(body.take_error());
        // The last flag is worked out anew from the running count, and the flags of the old
        // headers are not carried over.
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
