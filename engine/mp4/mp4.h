// The MP4 module: reads and rewrites the metadata item list of MP4, M4A and
// M4B files through the caller stream, and answers its media report.
#pragma once

#include "json/json.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace fernlock::mp4 {

inline constexpr const char* kReadOnlyChangeMessage =
    "MP4 locale/flags or unmodeled child data require a preserving adapter; original retained";
inline constexpr const char* kReadbackMismatchMessage =
    "MP4 native atom readback mismatch; staged stream must not be published";

// Without edits: the report of the file's list. With edits (the stream is
// then writable): the edits are applied to a copy of the list, the file is
// written only when the list changed, read back and compared, and the report
// of the list read back is the answer.
media::MediaAnswer inspect_or_edit_mp4(CallerStream& stream, const json::Json* edits);

}  // namespace fernlock::mp4
