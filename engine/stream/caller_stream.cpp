#include "stream/caller_stream.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "text/utf8.h"

namespace fernlock {

namespace {

constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// First room of a read to end; it doubles from there, so a small region
// costs one small buffer and a large one stays linear.
constexpr std::size_t kReadToEndProbe = 8192;

std::int64_t clamp_count(std::size_t count) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(count, kMaxSigned));
}

}  // namespace

Result<std::int64_t> CallerStream::invoke(CallerStreamOp op, std::int64_t offset, std::uint8_t* buffer,
                                          std::int64_t count_or_origin) const {
    if (callback_ == nullptr) return fail(kStreamFailedMessage);
    const std::int64_t answer = callback_(user_data_, op, offset, buffer, count_or_origin);
    if (answer < 0) return fail(kStreamFailedMessage);
    return answer;
}

Result<std::size_t> caller_stream_read(CallerStream& stream, std::span<std::uint8_t> buffer) {
    const std::int64_t wanted = clamp_count(buffer.size());
    auto answer = stream.invoke(FERNLOCK_STREAM_READ, 0, buffer.data(), wanted);
    if (!answer) return fail(answer.take_error());
    if (*answer > wanted) return fail(kInvalidReadCountMessage);
    return static_cast<std::size_t>(*answer);
}

Status caller_stream_read_exact(CallerStream& stream, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto got = caller_stream_read(stream, buffer);
        if (!got) return fail(got.take_error());
        if (*got == 0) return fail(kFillBufferMessage);
        buffer = buffer.subspan(*got);
    }
    return {};
}

Result<std::vector<std::uint8_t>> caller_stream_read_to_end(CallerStream& stream, std::uint64_t limit) {
    BoundedReader reader(stream, limit);
    return reader.read_to_end();
}

Result<std::optional<std::uint8_t>> caller_stream_read_byte(CallerStream& stream) {
    std::uint8_t byte = 0;
    auto got = caller_stream_read(stream, std::span<std::uint8_t>(&byte, 1));
    if (!got) return fail(got.take_error());
    if (*got == 0) return std::optional<std::uint8_t>();
    return std::optional<std::uint8_t>(byte);
}

Result<std::string> caller_stream_read_text(CallerStream& stream, std::uint64_t limit) {
    auto bytes = caller_stream_read_to_end(stream, limit);
    if (!bytes) return fail(bytes.take_error());
    std::string text(bytes->begin(), bytes->end());
    if (text::validate_utf8(text)) return fail(kStreamNotUtf8Message);
    return text;
}

Result<std::uint64_t> caller_stream_seek(CallerStream& stream, SeekFrom target) {
    std::int64_t offset = target.relative;
    if (target.whence == CallerStreamWhence::Start) {
        if (target.from_start > kMaxSigned) return fail(kNumberTooLargeMessage);
        offset = static_cast<std::int64_t>(target.from_start);
    }
    auto answer = stream.invoke(FERNLOCK_STREAM_SEEK, offset, nullptr, static_cast<std::int64_t>(target.whence));
    if (!answer) return fail(answer.take_error());
    return static_cast<std::uint64_t>(*answer);
}

Result<std::uint64_t> caller_stream_position(CallerStream& stream) {
    return caller_stream_seek(stream, SeekFrom::current(0));
}

Status caller_stream_rewind(CallerStream& stream) {
    auto moved = caller_stream_seek(stream, SeekFrom::start(0));
    if (!moved) return fail(moved.take_error());
    return {};
}

Status caller_stream_seek_relative(CallerStream& stream, std::int64_t offset) {
    auto moved = caller_stream_seek(stream, SeekFrom::current(offset));
    if (!moved) return fail(moved.take_error());
    return {};
}

Result<std::uint64_t> caller_stream_length(CallerStream& stream) {
    auto answer = stream.invoke(FERNLOCK_STREAM_LENGTH, 0, nullptr, 0);
    if (!answer) return fail(answer.take_error());
    return static_cast<std::uint64_t>(*answer);
}

Result<std::uint64_t> caller_stream_length_by_seeking(CallerStream& stream) {
    auto saved = caller_stream_position(stream);
    if (!saved) return saved;
    auto length = caller_stream_seek(stream, SeekFrom::end(0));
    if (!length) return length;
    auto back = caller_stream_seek(stream, SeekFrom::start(*saved));
    if (!back) return back;
    return length;
}

Status caller_stream_set_length(CallerStream& stream, std::uint64_t length) {
    if (!stream.writable()) return fail(kReadOnlyStreamMessage);
    if (length > kMaxSigned) return fail(kNumberTooLargeMessage);
    auto answer = stream.invoke(FERNLOCK_STREAM_SET_LENGTH, static_cast<std::int64_t>(length), nullptr, 0);
    if (!answer) return fail(answer.take_error());
    return {};
}

Status caller_stream_write_all(CallerStream& stream, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (!stream.writable()) return fail(kReadOnlyStreamMessage);
        const std::int64_t offered = clamp_count(bytes.size());
        // The callback only reads a Write's buffer; the C signature has one
        // buffer type for both directions.
        auto answer = stream.invoke(FERNLOCK_STREAM_WRITE, 0, const_cast<std::uint8_t*>(bytes.data()), offered);
        if (!answer) return fail(answer.take_error());
        if (*answer > offered) return fail(kInvalidWriteCountMessage);
        if (*answer == 0) return fail(kWriteBufferMessage);
        bytes = bytes.subspan(static_cast<std::size_t>(*answer));
    }
    return {};
}

Status caller_stream_flush(CallerStream& stream) {
    auto answer = stream.invoke(FERNLOCK_STREAM_FLUSH, 0, nullptr, 0);
    if (!answer) return fail(answer.take_error());
    return {};
}

Result<std::size_t> BoundedReader::read(std::span<std::uint8_t> buffer) {
    if (left_ == 0) return std::size_t{0};
    if (buffer.size() > left_) buffer = buffer.first(static_cast<std::size_t>(left_));
    auto got = caller_stream_read(stream_, buffer);
    if (!got) return got;
    left_ -= *got;
    return got;
}

Status BoundedReader::read_exact(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto got = read(buffer);
        if (!got) return fail(got.take_error());
        if (*got == 0) return fail(kFillBufferMessage);
        buffer = buffer.subspan(*got);
    }
    return {};
}

Result<std::vector<std::uint8_t>> BoundedReader::read_to_end() {
    std::vector<std::uint8_t> out;
    std::size_t filled = 0;
    while (left_ > 0) {
        if (filled == out.size()) {
            // Room grows with what has arrived, never past what the limit
            // still allows, so a short stream never costs its limit.
            const std::uint64_t room = std::min<std::uint64_t>(std::max(kReadToEndProbe, out.size()), left_);
            out.resize(filled + static_cast<std::size_t>(room));
        }
        auto got = read(std::span<std::uint8_t>(out).subspan(filled));
        if (!got) return fail(got.take_error());
        if (*got == 0) break;
        filled += *got;
    }
    out.resize(filled);
    return out;
}

Result<std::optional<std::uint8_t>> BoundedReader::read_byte() {
    if (left_ == 0) return std::optional<std::uint8_t>();
    auto byte = caller_stream_read_byte(stream_);
    if (byte && byte->has_value()) --left_;
    return byte;
}

}  // namespace fernlock
