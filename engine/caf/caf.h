// The CAF module: reads and rewrites the information chunk of Core Audio
// Format files through the caller stream and answers its media report.
#pragma once

#include "json/json.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::caf {

inline constexpr const char* kReadOnlySourceMessage = "CAF source is read only";
inline constexpr const char* kReadbackMessage = "Complete CAF metadata readback failed";

// Without edits: the report of the file. With edits (the stream is then
// writable): the edits are applied to a copy of the entries; only when the
// entries change is one new information chunk written, in place of the old
// one or in front of the audio data, and the file read back and compared.
media::MediaAnswer inspect_or_edit_caf(CallerStream& stream, const json::Json* edits);

}  // namespace fernlock::caf
