// The tag-library path: files the tag library reads whose primary tag is
// ID3v2 (WAV, AIFF, ADTS AAC, MPEG) or a Vorbis comment list (FLAC, Ogg).
//
// The edit steps work on a generic tag behind `GenericTagEditor`
// (media/generic_edits.h). The ID3v2 editor maps generic items to frames
// itself: the frame identifiers and the TXXX descriptions of
// the standard fields are ours, not the tag library's property names (which
// name TIT1 "WORK" and TPUB "LABEL").
//
// ID3v2 files are saved with only the ID3v2 tag written: AIFF text chunks,
// an ID3v1 tail or an APE tag stay exactly as they were, and no ID3v1 tag is
// created. A WAV file's RIFF INFO list takes the standard fields the edit
// changed into the items that hold them (see media/riff_info.h); it is
// otherwise kept byte for byte, and never created. The tag library moves the chunks of WAV and
// AIFF files; the leading tag of MPEG and ADTS streams is replaced over the
// extent the engine's own header checks measured. A file whose tag the
// engine cannot rewrite exactly (see `TagLibraryFile::read_only`) is
// reported read only: an edit that changes nothing answers the report
// without writing, any other edit is refused. The report of an edited ID3v2
// file is built from the tag in memory.
#pragma once

#include "media/report.h"
#include "media/types.h"
#include "stream/caller_stream.h"

namespace TagLib::ID3v2 {
class Tag;
}

namespace fernlock::media {

struct TagLibraryFile;

inline constexpr const char* kPrimaryTagUnavailableMessage = "Primary tag unavailable";
inline constexpr const char* kTagLibrarySaveFailedMessage = "Tag library could not save the file";
inline constexpr const char* kWrittenTagMismatchMessage =
    "The rewritten tags would not read back as edited; the edit was refused and the original retained";
inline constexpr const char* kReadOnlySourceMessage =
    "Tags of this file are read only because they cannot be rewritten exactly; the edit was refused and the "
    "original retained";

// ---------------------------------------------------------------------------
// ID3v2 files

// The generic view of a tag the tag library read: one item per frame value
// that a generic item names, pictures from APIC frames, in frame order.
MediaTag id3v2_media_tag(const TagLib::ID3v2::Tag& tag);

// The tag-library path for WAV, AIFF, AAC and MPEG files, given the file the
// tag library has read from `stream`.
MediaAnswer run_id3v2_library_path(CallerStream& stream, TagLibraryFile& file, EditsSpan edits);

}  // namespace fernlock::media
