// Lyrics drafts: the complete list of lyric records a tag should hold after
// an edit, judged against a fresh inspection of the tag. A draft that passes
// becomes a frame plan: which lyric frames to drop and which USLT/SYLT frames
// to write, their bodies already encoded for the tag's major version.
//
// Draft records are unchanged (a `sourceIndex` and equal, as JSON, to that
// source record), changed (a `sourceIndex` and different) or new (no
// `sourceIndex`). Unchanged records are never re-encoded.
#pragma once

#include <cstdint>
#include <string>

#include "chapters/frame_plan.h"
#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::chapters {

using LyricsEditPlan = FrameChangePlan;

// Refusals of a draft.
inline constexpr const char* kLyricsDraftNotArray = "__lyrics must be an array";
inline constexpr const char* kLyricsNotWritable = "At most 64 lyrics records may be edited; original preserved";
inline constexpr const char* kInvalidLyricSourceIndex = "Invalid lyric source index";
inline constexpr const char* kRepeatedLyricSourceIndex = "Repeated lyric source index";
inline constexpr const char* kUnknownLyricSourceIndex = "Unknown lyric source index";
inline constexpr const char* kProtectedLyricEdited = "Protected lyric record cannot be edited";
inline constexpr const char* kOpaqueLyricsBlockIdentity =
    "Opaque lyric records prevent adding or renaming records; their identities cannot be verified";
inline constexpr const char* kLyricRecordNotObject = "Lyrics records must be objects";
inline constexpr const char* kUnknownLyricsKind = "Unknown lyrics kind";
inline constexpr const char* kLyricRecordProperties = "Unknown or protected lyrics record properties";
inline constexpr const char* kLyricsNeedMilliseconds = "New or edited lyrics require millisecond timestamps";
inline constexpr const char* kInvalidLyricsContentType = "Invalid lyrics content type";
inline constexpr const char* kLyricCuesNotArray = "Lyrics cues must be an array";
inline constexpr const char* kTooManyDraftCues = "At most 4096 lyrics cues are supported";
inline constexpr const char* kLyricCueShape = "Each cue requires only time and text";
inline constexpr const char* kLyricCueTime = "Lyrics time must be a 32-bit unsigned integer";
inline constexpr const char* kLyricCuesUnsorted = "Lyrics cues must be chronological";
inline constexpr const char* kDuplicateLyricIdentity = "Duplicate lyric language/description";
inline constexpr const char* kProtectedLyricRemoved = "Protected lyric record cannot be removed";

// The member `name` as a string; fails with "Lyrics <name> must be a string"
// when it is missing or of another type.
Result<const std::string*> read_lyric_string_field(const json::Json& record, const char* name);

// An object with exactly the two members `time` and `text`.
bool is_lyric_cue_object(const json::Json& cue);

// Judges `draft` against the inspected `source` records (each with
// `sourceIndex` and `readOnly`). `version` (3 or 4) selects the encoding of
// new frames; `writable` is false when the inspection was limited. The first
// failing rule answers its message.
Result<LyricsEditPlan> validate_lyrics_draft(std::uint8_t version, const json::Json& source, bool writable,
                                             const json::Json& draft);

// Inspects `tag` afresh and validates `lyrics` (the value of `__lyrics`)
// against it for the tag's own major version.
Result<LyricsEditPlan> check_lyrics_edit(const id3::Id3Tag& tag, const json::Json& lyrics);

}  // namespace fernlock::chapters
