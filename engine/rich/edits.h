// The one path by which the engine changes an ID3v2 tag. An edit is judged
// against a fresh rich inspection of the same tag: members equal to what the
// inspection shows change nothing, frames no edit touches are copied byte for
// byte (header and flags included), and new frames follow them in a fixed
// order: field frames, custom frames, pictures, chapter frames, lyric frames.
//
// Edits object (`RichEdits`): the 22 standard field keys (string values) plus
// `__values`, `__custom`, `__artwork`, `__lyrics`, `__chapters` and
// `__chapterRepair`. The order of the standard-field members, then that of
// the `__values` members, is the order of the new field frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::rich {

// Longest single field text, in bytes.
inline constexpr std::size_t kMaxFieldTextBytes = 65536;
inline constexpr std::size_t kMaxCustomEdits = 128;
inline constexpr std::size_t kMaxArtworkItems = 64;
// Decoded bytes of all new pictures of one edit together.
inline constexpr std::uint64_t kMaxNewArtworkBytes = 16777216;
// Frames and padding of a rewritten tag.
inline constexpr std::uint64_t kMaxRewrittenBody = 16777216;

// Appends one frame with zero flag bytes: identifier, payload length
// (syncsafe for version 4, plain big-endian for version 3), flags, payload.
void append_id3_frame(id3::Bytes& body, std::string_view id, id3::ByteView payload, std::uint8_t version);

// The complete rewritten tag (10-byte header first, same major version; 4
// when there was no tag), or the first refusal. Neither argument is changed.
Result<id3::Bytes> apply_rich_edits(const id3::Id3Tag& tag, const json::Json& edits);

}  // namespace fernlock::rich
