// The tag library reaches a file only through this stream: a TagLib::IOStream
// over the caller stream of one entry call.
//
// TagLib's stream interface cannot report failure (reads answer short, writes
// answer nothing), so the adapter keeps the first failure itself. Once a
// failure is recorded every later operation does nothing (reads answer empty,
// writes are dropped), so the tag library stops parsing or writing instead of
// working on garbage. Whoever hands the adapter to the tag library checks
// `status()` after every read or save: a recorded failure is the answer, even
// when the tag library claims success.
//
// Reads are bounded: a block the tag library asks for is first cut to what the
// stream still holds, and a block above the allocation limit is refused before
// anything is allocated. The tag library also inflates compressed ID3v2
// frames without any bound, so an ID3v2 tag body it reads (right after the
// tag's header) is checked first: its compressed frames may not inflate to
// more than the allocation limit together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/tfile.h>
#include <taglib/tiostream.h>
#include <taglib/wavfile.h>

#include "core/result.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::media {

// Largest single allocation the tag library may make for us: 16 MiB.
inline constexpr std::uint64_t kTagLibraryAllocationLimit = 16777216;
// Bytes moved per caller-stream call, whatever the tag library asks for.
inline constexpr std::size_t kTagLibraryTransferChunk = 1048576;

inline constexpr const char* kTagLibraryAllocationMessage = "Tag library allocation exceeds 16 MiB";

// Why the tags of a file read through the tag library are kept read only.
inline constexpr const char* kId3v2HeaderReadOnlyWarning =
    "ID3v2 header is not one the engine reads exactly; tags retained read only";
inline constexpr const char* kId3v2ExtentReadOnlyWarning = "ID3v2 tag extent is uncertain; tags retained read only";
inline constexpr const char* kDisplacedId3v2Message = "ID3v2 tag away from the start of the stream is read only";
inline constexpr const char* kUncoveredChunksWarning = "Chunks do not cover the whole file; tags retained read only";
inline constexpr const char* kDuplicateId3v2ChunksWarning = "More than one ID3v2 chunk; tags retained read only";
inline constexpr const char* kOpaqueId3v2FramesWarning =
    "ID3v2 tag holds encrypted or grouped frames; tags retained read only";

// The extent of an ID3v2 tag whose header starts `head` (its first ten
// bytes, fewer only at the end of the stream), as the engine's own header
// checks read it: the strict parser's, or for the versions and flags only
// the legacy probe accepts (v2.2, header flags, a real v2.4 footer) the
// legacy probe's. 0 when the bytes do not begin with "ID3". A header both
// refuse is the strict parser's message: such a tag has no extent the engine
// can trust, whatever the tag library makes of it.
Result<std::uint64_t> checked_id3v2_extent(std::span<const std::uint8_t> head);

class TagLibStream final : public TagLib::IOStream {
public:
    explicit TagLibStream(CallerStream& stream, std::uint64_t allocation_limit = kTagLibraryAllocationLimit) noexcept;

    TagLibStream(const TagLibStream&) = delete;
    TagLibStream& operator=(const TagLibStream&) = delete;

    CallerStream& caller_stream() noexcept { return stream_; }

    // The first failure since construction (or since `reset_status`).
    bool failed() const noexcept { return failed_; }
    const std::string& failure() const noexcept { return failure_; }
    Status status() const;
    // Forgets a recorded failure; only for a caller that deliberately starts
    // a new, independent operation on the same stream.
    void reset_status() noexcept;

    // TagLib::IOStream
    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override;
    bool isOpen() const override;
    void seek(long offset, Position p = Beginning) override;
    void clear() override;
    long tell() const override;
    long length() override;
    void truncate(long length) override;

private:
    void record(std::string message) const noexcept;
    // Records a failed status; true when the status was fine.
    bool check(Status status) noexcept;

    // The size, version and flags of an ID3v2 header just read, so that the
    // tag body read next can be checked before the tag library parses it.
    struct PendingId3v2 {
        std::uint32_t size = 0;
        std::uint8_t major = 0;
        std::uint8_t flags = 0;
    };

    CallerStream& stream_;
    std::uint64_t allocation_limit_;
    std::optional<PendingId3v2> pending_id3v2_;
    // Recorded from const operations too (tell).
    mutable bool failed_ = false;
    mutable std::string failure_;
};

// The first bytes of a file hold an ID3v2 tag whose extent the engine's own
// checks measured, none, or one it cannot measure.
struct LeadingId3v2 {
    std::uint64_t extent = 0;               // bytes the tag occupies from the start; 0: no tag
    std::optional<std::string> read_only;   // why the tag must not be rewritten
};

// The leading tag of a file the tag library has read, given whether the
// library found an ID3v2 tag. A tag the library found away from the start, a
// header the engine's checks refuse (the library reads any "ID3" as a tag and
// honours a footer flag on every version) and a tag longer than the stream
// keep the tag read only. The library parses the same header and body the
// extent covers; what it adds to its own extent (tags that follow, read as
// padding) is never written over.
LeadingId3v2 check_leading_id3v2(TagLib::File& file, bool library_found);

// Writes `tag` over the leading `extent` bytes of the file, or removes them
// when the tag is empty; every byte after them is kept. `extent` comes from
// `check_leading_id3v2`, never from the tag library. Answers the new extent.
std::uint64_t write_leading_id3v2(TagLib::File& file, const TagLib::ID3v2::Tag& tag, TagLib::ID3v2::Version version,
                                  std::uint64_t extent);

// An ADTS (AAC) stream, which the tag library has no file type for: an
// optional ID3v2 tag at the very start, the audio frames, and optional APE
// and ID3v1 tags at the end. Only the start is looked at for the ID3v2 tag:
// the tag library's MPEG reader would search the audio for one, and ADTS
// frames never stop that search, so a chance "ID3" inside the audio would be
// taken for a tag and written over. The tag's extent is the engine's own
// reading of its header; a header it refuses keeps the tag read only.
class AdtsFile final : public TagLib::File {
public:
    explicit AdtsFile(TagLib::IOStream* stream);
    ~AdtsFile() override;

    TagLib::Tag* tag() const override;
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    // Writes only the ID3v2 tag: in place of the old one, or at the start.
    // Refused (false) while the tag is read only.
    bool save() override;
    // Saves the ID3v2 tag in the given version.
    bool save(TagLib::ID3v2::Version version);

    bool hasID3v2Tag() const { return id3v2_present_; }
    TagLib::ID3v2::Tag* ID3v2Tag() const { return id3v2_.get(); }
    bool hasAPETag() const { return ape_ != nullptr; }
    TagLib::APE::Tag* APETag() const { return ape_.get(); }
    bool hasID3v1Tag() const { return id3v1_ != nullptr; }
    TagLib::ID3v1::Tag* ID3v1Tag() const { return id3v1_.get(); }
    const LeadingId3v2& leadingId3v2() const { return leading_; }

private:
    std::unique_ptr<TagLib::ID3v2::Tag> id3v2_;
    bool id3v2_present_ = false;
    LeadingId3v2 leading_;
    std::unique_ptr<TagLib::APE::Tag> ape_;
    std::unique_ptr<TagLib::ID3v1::Tag> id3v1_;
};

// A chunk as the tag library's RIFF and AIFF reader lists it.
struct ChunkSpan {
    std::string name;
    std::uint64_t offset = 0;  // of the chunk's data, after its 8-byte header
    std::uint64_t size = 0;    // of the data
    std::uint64_t padding = 0; // 0 or 1
};

// The tag library's WAV and AIFF files with the chunk list its writer works
// from. The writer appends new chunks behind the last listed one and drops
// whatever follows it, so that list must reach the end of the stream.
template <class Base>
class ChunkedFile final : public Base {
public:
    using Base::Base;

    std::vector<ChunkSpan> chunkSpans() const {
        std::vector<ChunkSpan> spans;
        spans.reserve(this->chunkCount());
        for (unsigned int i = 0; i < this->chunkCount(); ++i) {
            const TagLib::ByteVector name = this->chunkName(i);
            spans.push_back({std::string(name.data(), name.size()), this->chunkOffset(i), this->chunkDataSize(i),
                             this->chunkPadding(i)});
        }
        return spans;
    }

    // The data of chunk `i`, read through the stream like every other read.
    TagLib::ByteVector chunkBytes(unsigned int i) { return this->chunkData(i); }
    // Writes `data` as chunk `i` in place; the library keeps the chunk's size
    // and pad byte, the offsets of the chunks after it and the RIFF size right.
    void replaceChunkData(unsigned int i, const TagLib::ByteVector& data) { this->setChunkData(i, data); }
};
using WavFile = ChunkedFile<TagLib::RIFF::WAV::File>;
using AiffFile = ChunkedFile<TagLib::RIFF::AIFF::File>;

// Why the ID3v2 tag of a chunked file must not be rewritten, or nothing: the
// chunk list does not reach the end of the stream, several chunks hold an
// ID3v2 tag (the writer would drop all but one), or the one tag chunk has a
// header the engine's checks refuse or an extent that is not the library's
// or that leaves its chunk.
std::optional<std::string> chunked_id3v2_read_only(TagLib::File& file, const std::vector<ChunkSpan>& chunks,
                                                   const TagLib::ID3v2::Tag* tag);

// The tag library's read of a whole file over the caller stream. The stream
// adapter outlives the file that reads through it (members are destroyed in
// reverse order).
struct TagLibraryFile {
    MediaFileType type = MediaFileType::Wav;
    std::unique_ptr<TagLibStream> io;
    std::unique_ptr<TagLib::File> file;
    // Files whose primary tag is ID3v2: why their tags may not be rewritten
    // (nothing: they may), and for MPEG the extent of the leading tag.
    std::optional<std::string> read_only;
    std::uint64_t leading_id3v2_extent = 0;
};

// Reads the whole file from the start of the stream as the given type (any
// type but Mp4 and the APE-tagged ones), audio properties off, and for the
// ID3v2 types decides whether the tags may be rewritten. A stream failure or
// refused allocation is its message; content the tag library cannot parse as
// that type is "<Type> file could not be read".
Result<std::shared_ptr<TagLibraryFile>> open_tag_library_file(CallerStream& stream, MediaFileType type);

// The tag library's read of a file as the adapter routes it: files whose
// primary tag is ID3v2 are opened; the other types hold nothing yet (a null
// file), and the route that follows answers.
Result<std::shared_ptr<TagLibraryFile>> read_tag_library_file(CallerStream& stream, MediaFileType type);

}  // namespace fernlock::media
