// Recognition: which container a file is by its first 16 bytes, or else
// which file type its content is. The adapter routes by it; a module that
// reads a file again after writing it, or looks past its leading tags,
// measures it the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::media {

inline constexpr std::size_t kSignatureLength = 16;

inline constexpr const char* kUnknownContentMessage = "no format could be determined from the provided file";

// Containers recognised by their first 16 bytes.
enum class SignatureContainer { None, Asf, Caf, Dsf, Dff, Tak };

SignatureContainer match_signature(std::span<const std::uint8_t, kSignatureLength> head);

// How far the probe looks: junk bytes skipped before an MPEG or ADTS frame,
// ID3v2 tags skipped in front of the audio, and the bytes read at one place.
inline constexpr std::size_t kProbeMaxJunk = 1024;
inline constexpr int kProbeMaxLeadingTags = 8;
inline constexpr std::size_t kProbeWindow = 16384;

// Names the file type from the bytes alone (the stream has no name): magic
// numbers at the start or behind leading ID3v2 tags, the first Ogg packet,
// or two consecutive MPEG or ADTS frame headers. Nothing when no type fits,
// and nothing when the bytes behind leading ID3v2 tags begin a container
// that carries no tag in front of it (an edit that drops the tags would
// turn the file into that container).
// `length` is the stream's length; reads stay within a few windows of
// kProbeWindow bytes whatever the length. A failing read is its message.
Result<std::optional<MediaFileType>> probe_media_content(CallerStream& stream, std::uint64_t length);

// Where the content behind the ID3v2 tags at the start of the stream begins,
// the tags skipped as the probe skips them (at most kProbeMaxLeadingTags,
// any version the header can name); the stream length when a tag claims the
// rest of it, 0 when the stream starts with no tag.
Result<std::uint64_t> leading_id3v2_end(CallerStream& stream, std::uint64_t length);

}  // namespace fernlock::media
