// The caller stream: the only way the engine reaches a file's bytes. The
// application passes a callback and its user data; the engine wraps them in
// a `CallerStream` for one entry call and builds its byte operations on it.
//
// Every operation answers its result or one message text. A negative
// callback result (failure or cancellation) is never retried, counts above
// what was asked are refused rather than trusted, and an operation does not
// roll back the bytes it already moved. A whole edit is undone above the
// operations, by the media adapter's journal (stream/journal.h); beyond
// that, the application works on a staged copy it can discard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "fernlock.h"

namespace fernlock {

inline constexpr const char* kStreamFailedMessage = "Caller stream operation failed or was cancelled";
inline constexpr const char* kInvalidReadCountMessage = "Invalid read count";
inline constexpr const char* kInvalidWriteCountMessage = "Invalid write count";
inline constexpr const char* kReadOnlyStreamMessage = "Read-only stream";
inline constexpr const char* kFillBufferMessage = "failed to fill whole buffer";
inline constexpr const char* kWriteBufferMessage = "failed to write whole buffer";
inline constexpr const char* kNumberTooLargeMessage = "number too large to fit in target type";
inline constexpr const char* kStreamNotUtf8Message = "stream did not contain valid UTF-8";

// The origin of a Seek, as the callback receives it in its last argument.
enum class CallerStreamWhence : std::uint32_t { Start = 0, End = 1, Current = 2 };

// A seek target: an unsigned offset from the start, or a signed one from the
// end or the current position.
struct SeekFrom {
    CallerStreamWhence whence = CallerStreamWhence::Start;
    std::uint64_t from_start = 0;  // used with Start
    std::int64_t relative = 0;     // used with End and Current

    static SeekFrom start(std::uint64_t offset) { return {CallerStreamWhence::Start, offset, 0}; }
    static SeekFrom end(std::int64_t offset) { return {CallerStreamWhence::End, 0, offset}; }
    static SeekFrom current(std::int64_t offset) { return {CallerStreamWhence::Current, 0, offset}; }
};

// The application's callback, its user data and whether the entry was given
// edits. Owns nothing and lives for one entry call; the position lives on
// the application's side only.
class CallerStream {
public:
    CallerStream(CallerStreamCallback callback, void* user_data, bool writable) noexcept
        : callback_(callback), user_data_(user_data), writable_(writable) {}

    bool writable() const noexcept { return writable_; }

    // One callback call. A negative answer (or a missing callback) becomes
    // "Caller stream operation failed or was cancelled"; anything else is
    // handed back unchecked for the operation to judge.
    Result<std::int64_t> invoke(CallerStreamOp op, std::int64_t offset, std::uint8_t* buffer,
                                std::int64_t count_or_origin) const;

private:
    CallerStreamCallback callback_;
    void* user_data_;
    bool writable_;
};

// One Read of at most buffer.size() bytes: the count read, 0 at the end.
Result<std::size_t> caller_stream_read(CallerStream& stream, std::span<std::uint8_t> buffer);
// Reads until the buffer is full; a Read answering 0 first gives
// "failed to fill whole buffer".
Status caller_stream_read_exact(CallerStream& stream, std::span<std::uint8_t> buffer);
// Everything up to the end of the stream, but never more than `limit` bytes:
// reading stops once the limit is used up, as if the stream ended there. A
// caller that must refuse longer content asks for limit + 1 and checks.
Result<std::vector<std::uint8_t>> caller_stream_read_to_end(CallerStream& stream, std::uint64_t limit);
// One Read of 1 byte: the byte, or nothing at the end.
Result<std::optional<std::uint8_t>> caller_stream_read_byte(CallerStream& stream);
// Read to end (bounded as above), then the whole must be UTF-8.
Result<std::string> caller_stream_read_text(CallerStream& stream, std::uint64_t limit);

// One Seek; answers the new position from the start.
Result<std::uint64_t> caller_stream_seek(CallerStream& stream, SeekFrom target);
Result<std::uint64_t> caller_stream_position(CallerStream& stream);
Status caller_stream_rewind(CallerStream& stream);
Status caller_stream_seek_relative(CallerStream& stream, std::int64_t offset);

// One Length call.
Result<std::uint64_t> caller_stream_length(CallerStream& stream);
// The length learned by seeking to the end and back; the position survives.
Result<std::uint64_t> caller_stream_length_by_seeking(CallerStream& stream);

// Writes and length changes; both refuse a stream without edits before the
// callback is asked.
Status caller_stream_set_length(CallerStream& stream, std::uint64_t length);
Status caller_stream_write_all(CallerStream& stream, std::span<const std::uint8_t> bytes);
Status caller_stream_flush(CallerStream& stream);

// Reads through a stream but never past `limit` more bytes; an exhausted
// limit reads like the end of the stream.
class BoundedReader {
public:
    BoundedReader(CallerStream& stream, std::uint64_t limit) noexcept : stream_(stream), left_(limit) {}

    std::uint64_t remaining() const noexcept { return left_; }

    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    Status read_exact(std::span<std::uint8_t> buffer);
    Result<std::vector<std::uint8_t>> read_to_end();
    Result<std::optional<std::uint8_t>> read_byte();

private:
    CallerStream& stream_;
    std::uint64_t left_;
};

}  // namespace fernlock
