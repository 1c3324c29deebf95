/*
 * Lets the tag library work on a caller's stream and decides whether an ID3v2 tag it found may be
 * rewritten. `open_tag_library_file` rewinds the stream, wraps it in a `TagLibStream` and builds
 * the file object for the type, whose constructor does the parsing through that wrapper. The
 * wrapper keeps the first stream failure and turns later reads, writes and seeks into no-ops, so
 * `status()` has to be asked after a run of library calls. For ID3v2 files the engine's own
 * measure of the tag is then compared with the library's, and a disagreement gives the file a
 * read-only reason.
 */
#include "media/taglib_stream.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include "id3/legacy_header.h"
#include "id3/tag.h"
#include "stream/span.h"

namespace fernlock::media {

namespace {

// The library's positions and lengths are `long`, which has 32 bits on some platforms; `tell` and
// `length` clamp to this value so that a larger stream cannot turn negative.
constexpr std::uint64_t kMaxLong = static_cast<std::uint64_t>(std::numeric_limits<long>::max());

using ByteSpan = std::span<const std::uint8_t>;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// ID3v2 sizes that keep the top bit of each byte clear carry 7 bits per byte: 00 00 02 01 is 2 *
// 128 + 1 = 257, where `be32` would give 513.
std::uint32_t syncsafe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0] & 0x7Fu} << 21) | (std::uint32_t{p[1] & 0x7Fu} << 14) | (std::uint32_t{p[2] & 0x7Fu} << 7) |
           (p[3] & 0x7Fu);
}

// FF 00 becomes FF, as the tag library reads unsynchronised data.
std::vector<std::uint8_t> resynchronise(ByteSpan bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out.push_back(bytes[i]);
        // Drops one zero per FF, so FF 00 00 becomes FF 00. An FF at the very end is kept, as the
        // bounds test comes before the look at the next byte.
        if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0x00) ++i;
    }
    return out;
}

// The bytes `compressed` inflates to, counted without keeping them; stops
// (answering more than `limit`) as soon as the limit is passed.
std::uint64_t inflated_size(ByteSpan compressed, std::uint64_t limit) {
    // Zeroed allocator fields make zlib use its default allocation functions.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 0;
    std::array<std::uint8_t, 65536> scratch{};
    std::uint64_t total = 0;
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    // Testing the total before each pass bounds the work to one scratch buffer beyond the limit.
    // With a limit of 100000, full passes bring the total to 65536 and then 131072, and the loop
    // ends there.
    while (total <= limit) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        total += scratch.size() - z.avail_out;
        // Output space left over means the input has run out or ended; a full buffer with `Z_OK`
        // means more may follow.
        if (result != Z_OK || z.avail_out != 0) break;
    }
    inflateEnd(&z);
    return total;
}

// Whether the compressed frames of an ID3v2.3/2.4 tag body inflate within
// `limit` bytes together. Frames are walked as the tag library walks them;
// anything it would not inflate (encrypted frames, v2.2 tags) is skipped.
bool id3v2_inflation_within(ByteSpan body, std::uint8_t major, std::uint8_t flags, std::uint64_t limit) {
    if (major != 3 && major != 4) return true;
    // Declared outside the branch because `body` may become a view into it and is read until the
    // last frame.
    std::vector<std::uint8_t> resynced;
    // In v2.3 unsynchronisation covers the whole tag body, so it is undone before any size is
    // read; in v2.4 it is handled frame by frame below.
    if (major == 3 && (flags & 0x80) != 0) {
        resynced = resynchronise(body);
        body = resynced;
    }
    std::size_t at = 0;
    if ((flags & 0x40) != 0 && body.size() >= 4) {
        // The extended header's size leaves out its own four bytes in v2.3 and includes them in
        // v2.4: a stored 6 puts the first frame at 10 in v2.3 and at 6 in v2.4.
        at = major == 3 ? std::size_t{4} + be32(body.data()) : syncsafe32(body.data());
    }
    std::uint64_t total = 0;
    // A zero byte where a frame identifier should start marks padding and ends the walk, as does a
    // rest too short for a ten-byte frame header.
    while (at < body.size() && body.size() - at >= 10 && body[at] != 0) {
        const std::uint8_t* header = body.data() + at;
        const std::uint64_t size = major == 3 ? be32(header + 4) : syncsafe32(header + 4);
        // Subtracting from the bytes that remain, which the loop condition keeps at ten or more,
        // avoids the overflow that adding an untested size to `at` could cause.
        if (size > body.size() - at - 10) break;
        const std::uint8_t format = header[9];
        const bool compressed = major == 3 ? (format & 0x80) != 0 : (format & 0x08) != 0;
        const bool encrypted = major == 3 ? (format & 0x40) != 0 : (format & 0x04) != 0;
        if (compressed && !encrypted) {
            ByteSpan data = body.subspan(at + 10, static_cast<std::size_t>(size));
            std::vector<std::uint8_t> frame_resynced;
            if (major == 4 && (format & 0x02) != 0) {
                frame_resynced = resynchronise(data);
                data = frame_resynced;
            }
            // The inflated size comes first (a data length indicator in v2.4).
            data = data.size() >= 4 ? data.subspan(4) : ByteSpan();
            // The limit is shared by all frames of the tag. The subtraction cannot wrap, since the
            // walk returns as soon as `total` passes `limit`.
            total += inflated_size(data, limit - total);
            if (total > limit) return false;
        }
        at += 10 + static_cast<std::size_t>(size);
    }
    return true;
}

// The result is a view: it is valid only while `bytes` lives and is not changed.
std::span<const std::uint8_t> byte_span(const TagLib::ByteVector& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Our checks of the ID3v2 header at `offset`, reading at most `available` of
// its ten bytes through the tag library's file (stream failures are kept by
// the stream adapter).
Result<std::uint64_t> checked_id3v2_extent_at(TagLib::File& file, std::uint64_t offset, std::uint64_t available) {
    file.seek(static_cast<long>(offset));
    // Asking for no more than `available` keeps bytes beyond a short chunk out of the header
    // check: a 6-byte chunk yields 6 bytes, not 6 plus the start of its neighbour.
    const auto wanted = static_cast<unsigned long>(std::min<std::uint64_t>(available, id3::kHeaderSize));
    return checked_id3v2_extent(byte_span(file.readBlock(wanted)));
}

bool is_id3v2_chunk(std::string_view name) { return name == "ID3 " || name == "id3 "; }

}  // namespace

// The strict parse decides first, and the legacy probe is tried only when it fails. If neither
// accepts the bytes, the strict parse's error is the one returned. An extent of zero is a success
// that callers take as no tag at this place.
Result<std::uint64_t> checked_id3v2_extent(std::span<const std::uint8_t> head) {
    auto strict = id3::parse_id3_header(head);
    if (strict) return strict;
    if (auto legacy = id3::probe_legacy_header(head)) return legacy;
    return strict;
}

// Compares the engine's reading of the file start with the library's. An extent is handed out only
// when both see a tag there and it fits in the file; a measured 2058 bytes in a file of 2000 makes
// it read only. No tag on either side leaves the file writable with `extent` untouched, so a first
// tag can be inserted at the start.
LeadingId3v2 check_leading_id3v2(TagLib::File& file, bool library_found) {
    LeadingId3v2 leading;
    const auto length = static_cast<std::uint64_t>(std::max(file.length(), 0L));
    auto ours = checked_id3v2_extent_at(file, 0, length);
    if (!ours) {
        leading.read_only = kId3v2HeaderReadOnlyWarning;
    } else if (*ours == 0) {
        // The library found its tag somewhere after the start.
        if (library_found) leading.read_only = kDisplacedId3v2Message;
    } else if (!library_found || *ours > length) {
        leading.read_only = kId3v2ExtentReadOnlyWarning;
    } else {
        leading.extent = *ours;
    }
    return leading;
}

// Replaces the first `extent` bytes with the rendered tag and returns the new extent. A caller
// that may save again must store that value, or the next write would replace the wrong number of
// bytes. An empty tag removes the old one and gives zero.
std::uint64_t write_leading_id3v2(TagLib::File& file, const TagLib::ID3v2::Tag& tag, TagLib::ID3v2::Version version,
                                  std::uint64_t extent) {
    if (!tag.isEmpty()) {
        const TagLib::ByteVector data = tag.render(version);
        file.insert(data, 0, static_cast<unsigned long>(extent));
        return data.size();
    }
    if (extent != 0) file.removeBlock(0, static_cast<unsigned long>(extent));
    return 0;
}

std::optional<std::string> chunked_id3v2_read_only(TagLib::File& file, const std::vector<ChunkSpan>& chunks,
                                                   const TagLib::ID3v2::Tag* tag) {
    const auto length = static_cast<std::uint64_t>(std::max(file.length(), 0L));
    // The chunk list must account for the file to its last byte. A last chunk at offset 1000 with
    // size 501 and padding 1 needs a length of 1502; trailing data or a cut-off chunk makes the
    // file read only.
    if (chunks.empty() || chunks.back().offset + chunks.back().size + chunks.back().padding != length) {
        return kUncoveredChunksWarning;
    }
    const ChunkSpan* holder = nullptr;
    for (const auto& chunk : chunks) {
        if (!is_id3v2_chunk(chunk.name)) continue;
        // With two tag chunks there is no single one that an edit could be said to replace, so the
        // second one found settles the answer.
        if (holder != nullptr) return kDuplicateId3v2ChunksWarning;
        holder = &chunk;
    }
    // Without a tag chunk there is nothing to lose in a rewrite, so the file stays writable.
    if (holder == nullptr) return std::nullopt;
    auto ours = checked_id3v2_extent_at(file, holder->offset, holder->size);
    if (!ours || *ours == 0) return kId3v2HeaderReadOnlyWarning;
    // The tag may be shorter than its chunk but not longer, and the library must have read a tag
    // of exactly the size measured here. A null `tag` means the library found none, which
    // contradicts the chunk.
    if (*ours > holder->size || tag == nullptr || tag->header()->completeTagSize() != *ours) {
        return kId3v2ExtentReadOnlyWarning;
    }
    return std::nullopt;
}

TagLibStream::TagLibStream(CallerStream& stream, std::uint64_t allocation_limit) noexcept
    : stream_(stream), allocation_limit_(allocation_limit) {}

Status TagLibStream::status() const {
    if (failed_) return fail(failure_);
    return {};
}

// Forgets the recorded failure so that calls reach the stream again; it does not touch the
// stream's position or content.
void TagLibStream::reset_status() noexcept {
    failed_ = false;
    failure_.clear();
}

// Keeps the first failure, since later ones tend to be its consequences. It is const so that
// `tell` can report through it too.
void TagLibStream::record(std::string message) const noexcept {
    if (failed_) return;
    failed_ = true;
    failure_ = std::move(message);
}

bool TagLibStream::check(Status status) noexcept {
    if (status) return true;
    record(status.take_error());
    return false;
}

TagLib::FileName TagLibStream::name() const {
    // The stream has no name: the tag library must go by the bytes alone.
    return "";
}

// Returns up to `length` bytes, fewer at the end of the stream and none after a failure. Besides
// copying, it watches the library's reads for an ID3v2 header followed by its body, so that
// compressed frames are measured before the library gets to inflate them.
TagLib::ByteVector TagLibStream::readBlock(unsigned long length) {
    if (failed_ || length == 0) return {};
    std::uint64_t wanted = length;
    if (wanted > kTagLibraryTransferChunk) {
        // Large requests come from sizes stored in the file; cut them to what
        // the stream holds before judging them, so only real content counts.
        auto total = caller_stream_length(stream_);
        if (!total) {
            record(total.take_error());
            return {};
        }
        auto at = caller_stream_position(stream_);
        if (!at) {
            record(at.take_error());
            return {};
        }
        wanted = *at >= *total ? 0 : std::min(wanted, *total - *at);
        if (wanted == 0) return {};
    }
    if (wanted > allocation_limit_) {
        record(kTagLibraryAllocationMessage);
        return {};
    }

    TagLib::ByteVector block(static_cast<unsigned int>(wanted), '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(block.data());
    std::size_t filled = 0;
    while (filled < wanted) {
        // The caller's stream may return less than asked, so the loop goes on until the block is
        // full or a read gives zero bytes, which is taken as the end.
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(kTagLibraryTransferChunk, wanted - filled));
        auto got = caller_stream_read(stream_, std::span<std::uint8_t>(bytes + filled, ask));
        if (!got) {
            record(got.take_error());
            return {};
        }
        if (*got == 0) break;
        filled += *got;
    }
    block.resize(static_cast<unsigned int>(filled));

    // Taking the pending header out here makes it count for one following read only. That read is
    // treated as the tag body when it asked for the announced size and got all of it; otherwise
    // the data is passed on unmeasured.
    const auto pending = std::exchange(pending_id3v2_, std::nullopt);
    const ByteSpan got(bytes, filled);
    if (pending && wanted == pending->size && filled == pending->size &&
        !id3v2_inflation_within(got, pending->major, pending->flags, allocation_limit_)) {
        record(kTagLibraryAllocationMessage);
        return {};
    }
    // Ten bytes starting with "ID3", version bytes below FF and size bytes below 80 form an ID3v2
    // header. Its size, version and flags are remembered for the next read: size bytes 00 00 02 01
    // announce a body of 257 bytes.
    if (filled == 10 && got[0] == 'I' && got[1] == 'D' && got[2] == '3' && got[3] < 0xFF && got[4] < 0xFF &&
        (got[6] | got[7] | got[8] | got[9]) < 0x80) {
        pending_id3v2_ = PendingId3v2{syncsafe32(got.data() + 6), got[3], got[5]};
    }
    return block;
}

void TagLibStream::writeBlock(const TagLib::ByteVector& data) {
    if (failed_) return;
    if (!stream_.writable()) {
        record(kReadOnlyStreamMessage);
        return;
    }
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    while (!bytes.empty()) {
        const std::size_t part = std::min(bytes.size(), kTagLibraryTransferChunk);
        if (!check(caller_stream_write_all(stream_, bytes.first(part)))) return;
        bytes = bytes.subspan(part);
    }
}

// Puts `data` in place of `replace` bytes at `start`; the lengths may differ, in which case the
// rest of the stream has to move.
void TagLibStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
    if (failed_) return;
    if (!stream_.writable()) {
        record(kReadOnlyStreamMessage);
        return;
    }
    check(replace_stream_span(stream_, start, replace,
                              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                            data.size())));
}

void TagLibStream::removeBlock(unsigned long start, unsigned long length) {
    if (failed_) return;
    if (!stream_.writable()) {
        record(kReadOnlyStreamMessage);
        return;
    }
    check(replace_stream_span(stream_, start, length, {}));
}

bool TagLibStream::readOnly() const { return !stream_.writable(); }

bool TagLibStream::isOpen() const { return true; }

void TagLibStream::seek(long offset, Position p) {
    if (failed_) return;
    // A target before the start leaves the position alone, as a file seek
    // would; the tag library probes file ends this way on very short files.
    if (p == Beginning) {
        if (offset < 0) return;
        auto moved = caller_stream_seek(stream_, SeekFrom::start(static_cast<std::uint64_t>(offset)));
        if (!moved) record(moved.take_error());
        return;
    }
    // Offsets of zero or more are left to the stream, while negative ones are worked out below,
    // where a target before the start can be noticed.
    if (offset >= 0) {
        auto moved = caller_stream_seek(stream_, p == End ? SeekFrom::end(offset) : SeekFrom::current(offset));
        if (!moved) record(moved.take_error());
        return;
    }
    auto base = p == End ? caller_stream_length(stream_) : caller_stream_position(stream_);
    if (!base) {
        record(base.take_error());
        return;
    }
    // Negating after adding one avoids overflow for the smallest `long`. For -128 this gives 127 +
    // 1 = 128: from the end of a 1000-byte stream the target is 872, while in a 100-byte stream
    // the position stays where it was.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > *base) return;
    auto moved = caller_stream_seek(stream_, SeekFrom::start(*base - back));
    if (!moved) record(moved.take_error());
}

// The library calls this to reset stream error flags. A recorded failure must outlive it, so only
// `reset_status` clears that.
void TagLibStream::clear() {}

long TagLibStream::tell() const {
    if (failed_) return 0;
    auto at = stream_.invoke(FERNLOCK_STREAM_SEEK, 0, nullptr, static_cast<std::int64_t>(CallerStreamWhence::Current));
    if (!at) {
        record(at.take_error());
        return 0;
    }
    return static_cast<long>(std::min<std::uint64_t>(static_cast<std::uint64_t>(*at), kMaxLong));
}

long TagLibStream::length() {
    if (failed_) return 0;
    auto total = caller_stream_length(stream_);
    if (!total) {
        record(total.take_error());
        return 0;
    }
    return static_cast<long>(std::min<std::uint64_t>(*total, kMaxLong));
}

void TagLibStream::truncate(long length) {
    if (failed_) return;
    if (length < 0) {
        record(kStreamFailedMessage);
        return;
    }
    check(caller_stream_set_length(stream_, static_cast<std::uint64_t>(length)));
}

// Reads the leading ID3v2 tag, then looks for an ID3v1 tag and an APE tag at the end. The tail is
// searched backwards, because an APE footer sits in front of an ID3v1 tag when both are there.
AdtsFile::AdtsFile(TagLib::IOStream* stream) : TagLib::File(stream) {
    const TagLib::ByteVector id3 = TagLib::ID3v2::Header::fileIdentifier();
    seek(0);
    // What the tag library reads as the tag bounds the search for tags at
    // the end; what may be rewritten is the engine's own measure.
    long shown_size = 0;
    if (readBlock(id3.size()) == id3) {
        id3v2_ = std::make_unique<TagLib::ID3v2::Tag>(this, 0);
        id3v2_present_ = true;
        shown_size = static_cast<long>(id3v2_->header()->completeTagSize());
    } else {
        // An empty tag stands in when the file has none, so `tag()` has an object to edit and
        // `save` one to render.
        id3v2_ = std::make_unique<TagLib::ID3v2::Tag>();
    }
    // Needs `id3v2_present_`, so it has to follow the library's own read of the tag.
    leading_ = check_leading_id3v2(*this, id3v2_present_);

    const long total = length();
    long end = total;
    // Subtracting the leading tag keeps its bytes from being taken for a tail tag. In a 10000-byte
    // file with a 1034-byte tag, ID3v1 is sought at 9872 and, if found, the APE footer at 9840
    // instead of 9968.
    if (end - shown_size >= 128) {
        seek(end - 128);
        if (readBlock(3) == TagLib::ID3v1::Tag::fileIdentifier()) {
            id3v1_ = std::make_unique<TagLib::ID3v1::Tag>(this, end - 128);
            end -= 128;
        }
    }
    if (end - shown_size >= 32) {
        seek(end - 32);
        if (readBlock(8) == TagLib::APE::Tag::fileIdentifier()) {
            ape_ = std::make_unique<TagLib::APE::Tag>(this, end - 32);
        }
    }
}

AdtsFile::~AdtsFile() = default;

TagLib::Tag* AdtsFile::tag() const { return id3v2_.get(); }

bool AdtsFile::save() { return save(TagLib::ID3v2::v4); }

// Writes only the leading ID3v2 tag and refuses when the stream or the tag is read only. The new
// extent is stored so that a second save replaces the tag just written: after 1034 bytes become
// 2058, the next call replaces 2058. Stream failures are reported by the stream's `status()`, not
// by the returned value.
bool AdtsFile::save(TagLib::ID3v2::Version version) {
    if (readOnly() || leading_.read_only) return false;
    leading_.extent = write_leading_id3v2(*this, *id3v2_, version, leading_.extent);
    id3v2_present_ = leading_.extent != 0;
    return true;
}

namespace {

// Whether a tag holds frames the tag library reads but cannot write back as
// they were: it keeps an encrypted frame's data and the group byte of a
// grouped frame as the frame's content, and writes every frame without its
// flags, so the rewritten frame would say something else.
struct FrameHeaderAccess : TagLib::ID3v2::Frame {
    // The library keeps a frame's header protected; its flags are what we need.
    static const Header* of(const TagLib::ID3v2::Frame* frame) { return (frame->*(&FrameHeaderAccess::header))(); }
};

// One encrypted or grouped frame is enough to answer true; a missing tag has none.
bool has_opaque_frames(const TagLib::ID3v2::Tag* tag) {
    if (tag == nullptr) return false;
    const auto& frames = tag->frameList();
    return std::any_of(frames.begin(), frames.end(), [](const TagLib::ID3v2::Frame* frame) {
        const auto* header = FrameHeaderAccess::of(frame);
        return header->encryption() || header->groupingIdentity();
    });
}

// Whether the ID3v2 tag of a file the tag library has just read may be
// rewritten, and where the leading tag of an MPEG stream ends.
void decide_id3v2_writability(TagLibraryFile& read) {
    // The casts below are unchecked: `read.type` must name the class that `open_tag_library_file`
    // built. For types outside the four ID3v2 ones `tag` stays null and nothing is decided.
    const TagLib::ID3v2::Tag* tag = nullptr;
    switch (read.type) {
    case MediaFileType::Wav: tag = static_cast<WavFile&>(*read.file).ID3v2Tag(); break;
    case MediaFileType::Aiff: tag = static_cast<AiffFile&>(*read.file).tag(); break;
    case MediaFileType::Aac: tag = static_cast<AdtsFile&>(*read.file).ID3v2Tag(); break;
    case MediaFileType::Mpeg: tag = static_cast<TagLib::MPEG::File&>(*read.file).ID3v2Tag(); break;
    default: break;
    }
    switch (read.type) {
    case MediaFileType::Wav: {
        auto& wav = static_cast<WavFile&>(*read.file);
        // Passing null when the library found no tag lets the check notice a tag chunk that the
        // library did not accept.
        read.read_only = chunked_id3v2_read_only(wav, wav.chunkSpans(), wav.hasID3v2Tag() ? wav.ID3v2Tag() : nullptr);
        break;
    }
    case MediaFileType::Aiff: {
        auto& aiff = static_cast<AiffFile&>(*read.file);
        read.read_only = chunked_id3v2_read_only(aiff, aiff.chunkSpans(), aiff.hasID3v2Tag() ? aiff.tag() : nullptr);
        break;
    }
    case MediaFileType::Aac: read.read_only = static_cast<AdtsFile&>(*read.file).leadingId3v2().read_only; break;
    case MediaFileType::Mpeg: {
        auto& mpeg = static_cast<TagLib::MPEG::File&>(*read.file);
        const LeadingId3v2 leading = check_leading_id3v2(mpeg, mpeg.hasID3v2Tag() && mpeg.ID3v2Tag() != nullptr);
        read.read_only = leading.read_only;
        // MPEG files are the library's own class, with no place for the measured extent, so it is
        // kept beside the file; `AdtsFile` holds its own.
        read.leading_id3v2_extent = leading.extent;
        break;
    }
    default: break;
    }
    // Comes last so that a reason found in the file's layout is not replaced by this one.
    if (!read.read_only && has_opaque_frames(tag)) read.read_only = kOpaqueId3v2FramesWarning;
}

}  // namespace

Result<std::shared_ptr<TagLibraryFile>> open_tag_library_file(CallerStream& stream, MediaFileType type) {
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    auto read = std::make_shared<TagLibraryFile>();
    read->type = type;
    // The file object works through a plain pointer to this adapter, so the two are kept together
    // in the shared `TagLibraryFile`.
    read->io = std::make_unique<TagLibStream>(stream);
    TagLibStream* io = read->io.get();
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    switch (type) {
    case MediaFileType::Wav: read->file = std::make_unique<WavFile>(io, false); break;
    case MediaFileType::Aiff: read->file = std::make_unique<AiffFile>(io, false); break;
    case MediaFileType::Aac: read->file = std::make_unique<AdtsFile>(io); break;
    // The `false` given to the library's own classes turns off the reading of audio properties,
    // which tag work does not need.
    case MediaFileType::Mpeg: read->file = std::make_unique<TagLib::MPEG::File>(io, frames, false); break;
    case MediaFileType::Flac: read->file = std::make_unique<TagLib::FLAC::File>(io, frames, false); break;
    case MediaFileType::Vorbis: read->file = std::make_unique<TagLib::Ogg::Vorbis::File>(io, false); break;
    case MediaFileType::Opus: read->file = std::make_unique<TagLib::Ogg::Opus::File>(io, false); break;
    case MediaFileType::Speex: read->file = std::make_unique<TagLib::Ogg::Speex::File>(io, false); break;
    // These types get no file object here and end in the "could not be read" failure below.
    case MediaFileType::Mp4:
    case MediaFileType::Ape:
    case MediaFileType::Mpc:
    case MediaFileType::WavPack: break;
    }
    // The writability checks read from the stream as well, so they run before its status is taken
    // and a failure in them fails the open.
    if (read->file && read->file->isValid()) decide_id3v2_writability(*read);
    // A stream failure explains an invalid read better than the read itself.
    if (auto status = io->status(); !status) return fail(status.take_error());
    if (!read->file || !read->file->isValid()) {
        return fail(std::string(media_file_type_name(type)) + " file could not be read");
    }
    return read;
}

// Types whose primary tag is not ID3v2 give a successful result holding a null pointer, so callers
// must test the pointer as well as the result.
Result<std::shared_ptr<TagLibraryFile>> read_tag_library_file(CallerStream& stream, MediaFileType type) {
    if (primary_tag_type(type) == PrimaryTagType::Id3v2) return open_tag_library_file(stream, type);
    return std::shared_ptr<TagLibraryFile>();
}

}  // namespace fernlock::media
