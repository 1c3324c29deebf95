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
// Largest stream the module reads or writes.
inline constexpr std::uint64_t kMaxApeStreamLength = 4294967296;

// Reads a container's APEv2 tag into a working tag whose span is where the
// tag lies (or where a new one goes).
using ApeTagReader = std::function<Result<ApeWorkingTag>(CallerStream&)>;

// The tag of a Monkey's Audio, Musepack or WavPack file: found by its footer
// at the end of the stream or just before a 128-byte ID3v1 tail. Of what is
// in front, only the leading ID3v2 headers and the stream header are read:
// a tag that would start before the audio (ape_stream_floor) fails with
// kTagOverlapsHeadMessage. Repeated keys are kept as separate items.
Result<ApeWorkingTag> read_trailing_ape_tag(CallerStream& stream);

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
