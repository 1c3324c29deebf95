// The media adapter: reads or rewrites the tags of a whole audio file that
// only the caller can open. It recognises the container by the first 16
// bytes, or else by a probe of the content, and hands the caller stream and
// the edits to exactly one format module, whose answer (a media report or a
// message) it passes through unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.h"
#include "json/json.h"
#include "stream/caller_stream.h"

namespace fernlock::media {

// Largest edits text: 32 MiB.
inline constexpr std::uint64_t kMaxEditsLength = 33554432;
// Largest audio stream: 4 GiB.
inline constexpr std::uint64_t kMaxAudioStreamLength = 4294967296;
inline constexpr std::size_t kSignatureLength = 16;

inline constexpr const char* kInvalidEditSpanMessage = "Invalid edit span";
inline constexpr const char* kAudioStreamTooLargeMessage = "Audio stream exceeds 4 GiB";
inline constexpr const char* kUnknownContentMessage = "no format could be determined from the provided file";
inline constexpr const char* kMediaAdapterFailedMessage = "Fernlock media adapter failed";

// ---------------------------------------------------------------------------
// Recognition

// Containers recognised by their first 16 bytes.
enum class SignatureContainer { None, Asf, Caf, Dsf, Dff, Tak };

SignatureContainer match_signature(std::span<const std::uint8_t, kSignatureLength> head);

// File types recognised by the content probe. Their names are the `format`
// values of the reports for these files.
enum class MediaFileType { Aac, Aiff, Ape, Flac, Mpeg, Mp4, Mpc, Opus, Vorbis, Speex, Wav, WavPack };

std::string_view media_file_type_name(MediaFileType type);

// The tag a file type is edited through; it decides the route.
enum class PrimaryTagType { Mp4Ilst, Ape, VorbisComments, Id3v2 };

PrimaryTagType primary_tag_type(MediaFileType type);

// How far the probe looks: junk bytes skipped before an MPEG or ADTS frame,
// ID3v2 tags skipped in front of the audio, and the bytes read at one place.
inline constexpr std::size_t kProbeMaxJunk = 1024;
inline constexpr int kProbeMaxLeadingTags = 8;
inline constexpr std::size_t kProbeWindow = 16384;

// Names the file type from the bytes alone (the stream has no name): magic
// numbers at the start or behind leading ID3v2 tags, the first Ogg packet,
// or two consecutive MPEG or ADTS frame headers. Nothing when no type fits.
// `length` is the stream's length; reads stay within a few windows of
// kProbeWindow bytes whatever the length. A failing read is its message.
Result<std::optional<MediaFileType>> probe_media_content(CallerStream& stream, std::uint64_t length);

// Where the content behind the ID3v2 tags at the start of the stream begins,
// the tags skipped as the probe skips them (at most kProbeMaxLeadingTags,
// any version the header can name); the stream length when a tag claims the
// rest of it, 0 when the stream starts with no tag.
Result<std::uint64_t> leading_id3v2_end(CallerStream& stream, std::uint64_t length);

// ---------------------------------------------------------------------------
// Routes

// The edits text as the entry received it: null asks for an inspection.
struct EditsSpan {
    const char* data = nullptr;
    std::uint64_t length = 0;
};

// A module's answer: its media report (holding `ok` true) or a message.
using MediaAnswer = Result<json::Json>;

// What the adapter relies on of a TAK file's layout.
struct TakLayout {
    std::uint64_t ape_offset = 0;
    std::uint64_t ape_size = 0;
    std::optional<std::uint64_t> native_audio_end;
    bool secondary_id3v1_present = false;
};

// The tag library's read of a whole file and the Vorbis comment state read
// beside it; both belong to the tag-library path, the adapter only hands
// them on.
struct TagLibraryFile;
struct VorbisState;

// The modules the adapter can call. `default_media_routes` gives the real
// ones; tests substitute their own.
struct MediaRoutes {
    using Module = std::function<MediaAnswer(CallerStream&, const json::Json* edits)>;

    Module asf;
    Module caf;
    Module dsf;
    Module dff;
    Module mp4;
    // APE-tagged files, given the file type name ("Ape", "Mpc", "WavPack" or "Tak").
    std::function<MediaAnswer(CallerStream&, std::string_view file_type, const json::Json* edits)> ape;
    std::function<Result<TakLayout>(CallerStream&)> tak_layout;
    std::function<Result<std::shared_ptr<TagLibraryFile>>(CallerStream&, MediaFileType)> read_file;
    std::function<Result<std::shared_ptr<VorbisState>>(CallerStream&, MediaFileType)> read_vorbis;
    // The tag-library path: edits (still undecoded) applied and written, then
    // the report. `vorbis` is null unless the primary tag is a Vorbis comment list.
    std::function<MediaAnswer(CallerStream&, MediaFileType, TagLibraryFile*, VorbisState*, EditsSpan)> tag_library;
};

MediaRoutes default_media_routes();

// The core of the entry: span checks, recognition, one module call.
MediaAnswer adapt_media(CallerStream& stream, EditsSpan edits, const MediaRoutes& routes);
MediaAnswer adapt_media(CallerStream& stream, EditsSpan edits);

// The modules' operations as the adapter calls them. The tag-library path
// answers "<Format> metadata is not supported yet" for a file whose primary
// tag it was not handed.
MediaAnswer inspect_or_edit_asf(CallerStream& stream, const json::Json* edits);
MediaAnswer inspect_or_edit_caf(CallerStream& stream, const json::Json* edits);
MediaAnswer inspect_or_edit_dsf(CallerStream& stream, const json::Json* edits);
MediaAnswer inspect_or_edit_dff(CallerStream& stream, const json::Json* edits);
MediaAnswer inspect_or_edit_mp4(CallerStream& stream, const json::Json* edits);
MediaAnswer inspect_or_edit_ape(CallerStream& stream, std::string_view file_type, const json::Json* edits);
Result<TakLayout> read_tak_layout(CallerStream& stream);
Result<std::shared_ptr<TagLibraryFile>> read_tag_library_file(CallerStream& stream, MediaFileType type);
Result<std::shared_ptr<VorbisState>> read_vorbis_comments(CallerStream& stream, MediaFileType type);
MediaAnswer run_tag_library_path(CallerStream& stream, MediaFileType type, TagLibraryFile* file,
                                 VorbisState* vorbis, EditsSpan edits);

// The APE report of a TAK file: `format` becomes "Tak" and apeOffset,
// apeSize, nativeAudioEnd (null when absent) and secondaryId3v1Present are
// appended. It cannot fail.
json::Json report_tak_layout(json::Json ape_report, const TakLayout& layout);

}  // namespace fernlock::media
