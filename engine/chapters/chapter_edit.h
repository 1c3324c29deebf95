// Edited chapter lists: a draft of chapter records checked against the
// records an inspection produced, and turned into the CHAP and CTOC frames
// that replace the changed ones.
//
// The rules keep what cannot be reproduced exactly: protected records, opaque
// subframes (carried as base64 in extraFrames), stored byte offsets, and the
// kind of an existing record. An unchanged record plans nothing, so its frame
// stays in the tag byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chapters/frame_plan.h"
#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::chapters {

// What a chapter edit does to the tag: source ordinals to drop, and the new
// CHAP/CTOC frames (body only, zero flags) in draft order.
using ChapterEditPlan = FrameChangePlan;
using PlannedChapterFrame = PlannedFrame;

// Largest request of the chapter validation and repair review entries.
inline constexpr std::uint64_t kChapterRequestLimit = 50331648;  // 48 MiB

// The value of an object's member, or null when the value is not an object or
// lacks the key (a linear scan: records are looked up a few keys at a time).
const json::Json* find_member(const json::Json& object, std::string_view key);

// The value of a non-negative integer (either storage kind), else nothing.
std::optional<std::uint64_t> non_negative_integer(const json::Json& value);

// Field readers; a missing key fails like a value of the wrong type with
// "Chapter <key> must be a uint32" / " must be boolean" / " must be a string".
Result<std::uint32_t> read_chapter_u32_field(const json::Json& record, std::string_view key);
Result<bool> read_chapter_bool_field(const json::Json& record, std::string_view key);
Result<std::string> read_chapter_string_field(const json::Json& record, std::string_view key);

// Appends a TIT2 subframe holding `encoded_title` (encoding byte and text, as
// encode_id3_text_for_version gives them) with the size in the version's form.
void encode_chapter_title(id3::Bytes& body, id3::ByteView encoded_title, std::uint8_t version);

// The frame that one draft record becomes. `source` is the inspected record
// the draft record edits, or null for a new record.
Result<PlannedChapterFrame> parse_chapter_record(const json::Json& record, const json::Json* source,
                                                 std::uint8_t version);

// Checks a draft (the value of `__chapters`) against the inspected records
// and answers the plan; a draft equal to the source gives the empty plan.
Result<ChapterEditPlan> validate_chapter_draft(std::uint8_t version, const json::Array& source, bool writable,
                                               const json::Json& draft);

// validate_chapter_draft against a fresh inspection of the tag.
Result<ChapterEditPlan> check_chapters_edit(const id3::Id3Tag& tag, const json::Json& chapters);

// The body of the validation entry: the request's own checks, then the draft
// validation; the plan is not needed by the caller.
Status check_chapter_validation_request(const json::Json& request);

}  // namespace fernlock::chapters
