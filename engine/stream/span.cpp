#include "stream/span.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace fernlock {

namespace {

// Moves [from, end) to [from + shift, end + shift), last chunk first, so a
// chunk never lands on bytes that are still to be read.
Status move_tail_up(CallerStream& stream, std::uint8_t* chunk, std::uint64_t from, std::uint64_t end,
                    std::uint64_t shift) {
    while (end > from) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kSpanTransferChunk, end - from));
        const std::uint64_t at = end - size;
        std::span<std::uint8_t> bytes(chunk, size);
        if (auto s = caller_stream_seek(stream, SeekFrom::start(at)); !s) return fail(s.take_error());
        if (auto s = caller_stream_read_exact(stream, bytes); !s) return s;
        if (auto s = caller_stream_seek(stream, SeekFrom::start(at + shift)); !s) return fail(s.take_error());
        if (auto s = caller_stream_write_all(stream, bytes); !s) return s;
        end = at;
    }
    return {};
}

// Moves [from, end) to [from - shift, end - shift), first chunk first.
Status move_tail_down(CallerStream& stream, std::uint8_t* chunk, std::uint64_t from, std::uint64_t end,
                      std::uint64_t shift) {
    while (from < end) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kSpanTransferChunk, end - from));
        std::span<std::uint8_t> bytes(chunk, size);
        if (auto s = caller_stream_seek(stream, SeekFrom::start(from)); !s) return fail(s.take_error());
        if (auto s = caller_stream_read_exact(stream, bytes); !s) return s;
        if (auto s = caller_stream_seek(stream, SeekFrom::start(from - shift)); !s) return fail(s.take_error());
        if (auto s = caller_stream_write_all(stream, bytes); !s) return s;
        from += size;
    }
    return {};
}

}  // namespace

Status replace_stream_span(CallerStream& stream, std::uint64_t start, std::uint64_t old_length,
                           std::span<const std::uint8_t> new_bytes) {
    auto measured = caller_stream_length(stream);
    if (!measured) return fail(measured.take_error());
    const std::uint64_t length = *measured;
    const std::uint64_t new_length = new_bytes.size();

    if (length > kMaxStagedLength || start > length || old_length > length - start ||
        new_length > kMaxSpanReplacement) {
        return fail(kSpanBoundsMessage);
    }
    // length - old_length cannot wrap (checked above) and stays within 4 GiB,
    // so the sum fits easily.
    const std::uint64_t edited_length = length - old_length + new_length;
    if (edited_length > kMaxStagedLength) return fail(kEditedStreamTooLargeMessage);

    const std::uint64_t tail_start = start + old_length;
    // Not zero-filled: every byte is written by a read before it is used.
    auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kSpanTransferChunk);

    if (new_length > old_length) {
        if (!stream.writable()) return fail(kReadOnlyStreamMessage);
        // Room first, so the tail can move up into it.
        if (auto s = caller_stream_set_length(stream, edited_length); !s) return s;
        if (auto s = move_tail_up(stream, chunk.get(), tail_start, length, new_length - old_length); !s) return s;
    } else if (new_length < old_length) {
        if (auto s = move_tail_down(stream, chunk.get(), tail_start, length, old_length - new_length); !s) return s;
        if (auto s = caller_stream_set_length(stream, edited_length); !s) return s;
    }

    if (auto s = caller_stream_seek(stream, SeekFrom::start(start)); !s) return fail(s.take_error());
    if (auto s = caller_stream_write_all(stream, new_bytes); !s) return s;
    if (auto s = caller_stream_flush(stream); !s) return s;

    // Prove what the application now holds, not what was offered.
    if (auto s = caller_stream_seek(stream, SeekFrom::start(start)); !s) return fail(s.take_error());
    auto readback = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(new_length));
    if (auto s = caller_stream_read_exact(stream, std::span<std::uint8_t>(readback.get(), new_length)); !s) return s;
    if (new_length != 0 && std::memcmp(readback.get(), new_bytes.data(), new_length) != 0) {
        return fail(kSpanReadbackMessage);
    }
    return {};
}

}  // namespace fernlock
