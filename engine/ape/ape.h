// The APE module: the APEv2 tag of Monkey's Audio, Musepack, WavPack and TAK
// files, read through the caller stream, edited, written back over the old
// tag's span only, and answered as a media report.
#pragma once

#include <functional>
#include <string_view>

#include "json/json.h"
#include "media/apev2.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::ape {

inline constexpr const char* kNotApeContainerMessage = "Not an APE-tagged container";
inline constexpr const char* kArtworkInspectionMessage = "Artwork exceeds 16 MiB inspection bounds";
inline constexpr const char* kTruncatedSv8PacketMessage = "Truncated Musepack audio packet";
inline constexpr const char* kTruncatedSv7FrameMessage = "Truncated Musepack audio frame";
inline constexpr const char* kTruncatedWavPackBlockMessage = "Truncated WavPack block";
inline constexpr const char* kTruncatedMonkeysFramesMessage = "Truncated Monkey's Audio frame data";
// Largest stream the module reads or writes.
inline constexpr std::uint64_t kMaxApeStreamLength = 4294967296;

// Reads a container's APEv2 tag into a working tag whose span is where the
// tag lies (or where a new one goes).
using ApeTagReader = std::function<Result<ApeWorkingTag>(CallerStream&)>;

// The tag of a Monkey's Audio, Musepack or WavPack file: found by its footer
// at the end of the stream or just before a 128-byte ID3v1 tail. A tag that
// would start before the audio (ape_stream_floor) fails with
// kTagOverlapsHeadMessage. Of the audio in front, only what tells where it
// ends is read (check_audio_records): a stream whose last packet, frame or
// block reaches past the start of the tag (or the end of the file, without
// one) is cut short, and a tag written there would be decoded as the rest
// of it, so the read fails. Repeated keys are kept as separate items.
Result<ApeWorkingTag> read_trailing_ape_tag(CallerStream& stream);

// Walks the audio records of the stream that begins at `base`: the packets
// of Musepack SV8 up to the stream end packet, the frames that a Musepack
// SV7 header counts, the blocks of WavPack, or the frame data that a Monkey's
// Audio descriptor gives. Fails with the container's truncation message when
// one of them reaches past `audio_end`. Bytes that are no record end the
// walk without a failure: they tell nothing of where the stream ends. Other
// containers pass unread.
Status check_audio_records(CallerStream& stream, std::uint64_t base, std::uint64_t audio_end);

// Where the audio of a Monkey's Audio, Musepack or WavPack stream begins:
// after the leading ID3v2 tags and the stream header found behind them.
Result<std::uint64_t> ape_stream_floor(CallerStream& stream, std::uint64_t length);

// The module's entry: `file_type` is "Ape", "Mpc" or "WavPack", or "Tak",
// whose tag `tak_reader` reads. With edits the tag is written before the
// report is built and read back with the same reader; a tag that does not
// read back as written fails the call (the caller undoes the write). The
// report describes the tag as it now stands.
media::MediaAnswer inspect_or_edit_ape(CallerStream& stream, std::string_view file_type, const json::Json* edits,
                                       const ApeTagReader& tak_reader);

}  // namespace fernlock::ape
