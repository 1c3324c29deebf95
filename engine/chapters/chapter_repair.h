// Chapter repair: the user names whole inspected records to remove and may
// have the table of contents rebuilt; the review answers the complete target
// list and every record that leaves the tag with its cause. An approved
// repair comes back inside a rich edit and is accepted only when a fresh
// inspection of the tag still gives the reviewed source.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "chapters/chapter_edit.h"
#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::chapters {

inline constexpr const char* kExplicitRemoval = "Explicit removal";
inline constexpr const char* kContentsReconstruction =
    "Contents reconstruction replaces the complete old TOC, including its nested metadata";
inline constexpr const char* kRebuildChoiceNotBoolean = "Rebuild choice must be boolean";

// Prefix of the element IDs that rebuilt tables of contents receive.
inline constexpr const char* kContentsTocIdPrefix = "sablecrest-contents-";

// Highest sourceIndex a repair or validation request may name.
inline constexpr std::uint64_t kMaxChapterOrdinal = 65535;

// {records, removed, rebuildContents} for the source records (taken whole
// into the result), the removal value (null when absent) and the rebuild
// choice.
Result<json::Json> review_chapter_repair(json::Array source, const json::Json& removal, bool rebuild);

// Stable sort by startTime (unsigned), earlier first; equal times keep their
// order.
void sort_chapter_records(json::Array& records);

// The next "sablecrest-contents-<n>" not yet in `in_use`; it is added there.
std::string next_contents_toc_id(std::int32_t& counter, std::unordered_set<std::string>& in_use);

// A rebuilt table of contents: kind, elementId, title "Contents",
// titlePresent, extraFrames "", topLevel, ordered, children.
json::Json build_contents_toc(std::string element_id, bool top_level, json::Json children);

// The body of the review entry: the request's own checks, the review, and
// `ok` true appended as the last member.
Result<json::Json> review_chapter_repair_request(json::Json request);

// The gate of the rich edit for "__chapterRepair": the repair is reviewed
// again against a fresh inspection, its target must equal `chapters` (the
// value of "__chapters"), and the plan drops every removed record and adds
// the rebuilt tables of contents.
Result<ChapterEditPlan> check_chapter_repair_edit(const id3::Id3Tag& tag, const json::Json& repair,
                                                  const json::Json& chapters);

}  // namespace fernlock::chapters
