// The media types the adapter and every format module share: the bounds of
// a request, the file types the content probe names and the tag each is
// edited through, the edits text as the entry received it, and a module's
// answer.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "json/json.h"

namespace fernlock::media {

// Largest edits text: 32 MiB.
inline constexpr std::uint64_t kMaxEditsLength = 33554432;
// Largest audio stream: 4 GiB.
inline constexpr std::uint64_t kMaxAudioStreamLength = 4294967296;

inline constexpr const char* kAudioStreamTooLargeMessage = "Audio stream exceeds 4 GiB";

// File types recognised by the content probe. Their names are the `format`
// values of the reports for these files.
enum class MediaFileType { Aac, Aiff, Ape, Flac, Mpeg, Mp4, Mpc, Opus, Vorbis, Speex, Wav, WavPack };

std::string_view media_file_type_name(MediaFileType type);

// The tag a file type is edited through; it decides the route.
enum class PrimaryTagType { Mp4Ilst, Ape, VorbisComments, Id3v2 };

PrimaryTagType primary_tag_type(MediaFileType type);

// The edits text as the entry received it: null asks for an inspection.
struct EditsSpan {
    const char* data = nullptr;
    std::uint64_t length = 0;
};

// A module's answer: its media report (holding `ok` true) or a message.
using MediaAnswer = Result<json::Json>;

}  // namespace fernlock::media
