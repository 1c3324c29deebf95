// Replacing one contiguous byte span of the caller stream in place, keeping
// every byte before and after it. The container modules that rewrite a chunk,
// a tag or a header field all go through here.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "stream/caller_stream.h"

namespace fernlock {

// Largest stream before and after a replacement: 4 GiB.
inline constexpr std::uint64_t kMaxStagedLength = 4294967296;
// Largest replacement: 16 MiB.
inline constexpr std::uint64_t kMaxSpanReplacement = 16777216;
// The tail moves through one buffer of this size, whatever the file size.
inline constexpr std::size_t kSpanTransferChunk = 1048576;

inline constexpr const char* kSpanBoundsMessage = "Replacement span exceeds staging bounds";
inline constexpr const char* kEditedStreamTooLargeMessage = "Edited stream exceeds 4 GiB";
inline constexpr const char* kSpanReadbackMessage = "Exact staged span readback failed";

// Replaces `old_length` bytes at `start` with `new_bytes`, moving the tail in
// 1 MiB chunks, then flushes and reads the new span back. May be called
// several times on one stream; each call sees the length the previous left.
// On success the stream is positioned just after the new bytes. A failure
// after the bound checks leaves the stream partly rewritten: the application
// discards its staged copy.
Status replace_stream_span(CallerStream& stream, std::uint64_t start, std::uint64_t old_length,
                           std::span<const std::uint8_t> new_bytes);

}  // namespace fernlock
