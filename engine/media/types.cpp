/*
 * Maps each media file type to its report name and to the tag it is edited through, using switches
 * without a default so that a compiler can warn about a missing enumerator.
 */
#include "media/types.h"

namespace fernlock::media {

std::string_view media_file_type_name(MediaFileType type) {
    switch (type) {
    case MediaFileType::Aac: return "Aac";
    case MediaFileType::Aiff: return "Aiff";
    case MediaFileType::Ape: return "Ape";
    case MediaFileType::Flac: return "Flac";
    case MediaFileType::Mpeg: return "Mpeg";
    case MediaFileType::Mp4: return "Mp4";
    case MediaFileType::Mpc: return "Mpc";
    case MediaFileType::Opus: return "Opus";
    case MediaFileType::Vorbis: return "Vorbis";
    case MediaFileType::Speex: return "Speex";
    case MediaFileType::Wav: return "Wav";
    case MediaFileType::WavPack: return "WavPack";
    }
    // Reached only by a value outside the enumeration, since all twelve types return above.
    return {};
}

PrimaryTagType primary_tag_type(MediaFileType type) {
    switch (type) {
    case MediaFileType::Mp4: return PrimaryTagType::Mp4Ilst;
    case MediaFileType::Ape:
    case MediaFileType::Mpc:
    case MediaFileType::WavPack: return PrimaryTagType::Ape;
    case MediaFileType::Flac:
    case MediaFileType::Opus:
    case MediaFileType::Vorbis:
    case MediaFileType::Speex: return PrimaryTagType::VorbisComments;
    case MediaFileType::Aac:
    case MediaFileType::Aiff:
    case MediaFileType::Mpeg:
    case MediaFileType::Wav: return PrimaryTagType::Id3v2;
    }
    // Also just for values outside the enumeration; such a value is treated like the ID3v2 types.
    return PrimaryTagType::Id3v2;
}

}  // namespace fernlock::media
