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
#include <string>

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/tfile.h>
#include <taglib/tiostream.h>

#include "core/result.h"
#include "media/adapter.h"
#include "stream/caller_stream.h"

namespace fernlock::media {

// Largest single allocation the tag library may make for us: 16 MiB.
inline constexpr std::uint64_t kTagLibraryAllocationLimit = 16777216;
// Bytes moved per caller-stream call, whatever the tag library asks for.
inline constexpr std::size_t kTagLibraryTransferChunk = 1048576;

inline constexpr const char* kTagLibraryAllocationMessage = "Tag library allocation exceeds 16 MiB";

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

// An ADTS (AAC) stream, which the tag library has no file type for: an
// optional ID3v2 tag at the very start, the audio frames, and optional APE
// and ID3v1 tags at the end. Only the start is looked at for the ID3v2 tag:
// the tag library's MPEG reader would search the audio for one, and ADTS
// frames never stop that search, so a chance "ID3" inside the audio would be
// taken for a tag and written over.
class AdtsFile final : public TagLib::File {
public:
    explicit AdtsFile(TagLib::IOStream* stream);
    ~AdtsFile() override;

    TagLib::Tag* tag() const override;
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    // Writes only the ID3v2 tag: in place of the old one, or at the start.
    bool save() override;
    // Saves the ID3v2 tag in the given version.
    bool save(TagLib::ID3v2::Version version);

    bool hasID3v2Tag() const { return id3v2_present_; }
    TagLib::ID3v2::Tag* ID3v2Tag() const { return id3v2_.get(); }
    bool hasAPETag() const { return ape_ != nullptr; }
    TagLib::APE::Tag* APETag() const { return ape_.get(); }
    bool hasID3v1Tag() const { return id3v1_ != nullptr; }
    TagLib::ID3v1::Tag* ID3v1Tag() const { return id3v1_.get(); }

private:
    std::unique_ptr<TagLib::ID3v2::Tag> id3v2_;
    bool id3v2_present_ = false;
    long id3v2_size_ = 0;  // the bytes the stored tag occupies
    std::unique_ptr<TagLib::APE::Tag> ape_;
    std::unique_ptr<TagLib::ID3v1::Tag> id3v1_;
};

// The tag library's read of a whole file over the caller stream. The stream
// adapter outlives the file that reads through it (members are destroyed in
// reverse order).
struct TagLibraryFile {
    MediaFileType type = MediaFileType::Wav;
    std::unique_ptr<TagLibStream> io;
    std::unique_ptr<TagLib::File> file;
};

// Reads the whole file from the start of the stream as the given type (any
// type but Mp4 and the APE-tagged ones), audio properties off. A stream
// failure or refused allocation is its message; content the tag library
// cannot parse as that type is "<Type> file could not be read".
Result<std::shared_ptr<TagLibraryFile>> open_tag_library_file(CallerStream& stream, MediaFileType type);

}  // namespace fernlock::media
