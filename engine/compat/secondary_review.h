// Review of the trailing ID3v1 tag against the leading tag as it will be after
// the pending edits are written: the edits are applied to the current leading
// tag exactly as a write would apply them (chapter offsets included), and a
// sync plan takes its seven fields from that draft tag. Nothing is written;
// the draft tag is dropped once its fields have been read.
#pragma once

#include "compat/id3v1.h"
#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::compat {

// The seven sync fields of a draft leading tag, in plan order (title, artist,
// album, year, track, genre, comment), each an array of strings: every text
// value of the field's frames in tag order (TDRC and TYER both feed year),
// and for comment the whole text of each COMM frame with an empty
// description. A flagged frame that would feed a field is refused with
// "Flagged primary fields cannot be synchronized".
Result<json::Json> secondary_sync_fields(const id3::Id3Tag& draft);

// The draft's rich edits plus `__id3v1` (an ID3v1 plan without `fields`).
// Answers the ID3v1 plan result for the tail with the bytes that shall end
// the file, or the first refusal. The plan object is consumed.
Result<Id3v1PlanOutcome> review_secondary_tag(id3::ByteView leading_tag, id3::ByteView tail, json::Json plan);

}  // namespace fernlock::compat
