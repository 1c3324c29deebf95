// Soundness rules for the graph that chapter and table-of-contents records
// form through their element IDs, and the stored form of one element ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"

namespace fernlock::chapters {

// Longest element ID in bytes.
inline constexpr std::size_t kMaxChapterIdBytes = 255;
// Children one table of contents may list.
inline constexpr std::size_t kMaxTocChildren = 255;

inline constexpr const char* kChapterIdNotLatin1 = "Chapter IDs must use Latin-1 bytes";
inline constexpr const char* kChapterIdBounds = "Chapter IDs need 1\u2013255 non-NUL bytes";
inline constexpr const char* kOpaqueChapterIdentities = "Opaque chapter identities prevent graph editing";
inline constexpr const char* kTocChildrenNotArray = "TOC children must be an array";
inline constexpr const char* kTocChildCount = "Each TOC needs 1\u2013255 children";

// The Latin-1 bytes a frame stores for an element ID given as UTF-8 text:
// 1 to 255 bytes, none of them zero.
Result<std::vector<std::uint8_t>> check_chapter_id(std::string_view id);

// Checks a list of chapter records: every record has a valid, unique
// `elementId`; at most one table of contents is top-level; every table of
// contents lists 1-255 existing children, none twice and never the top-level
// one; and no table of contents contains itself. Reads only `elementId`,
// `kind`, `topLevel` and `children`; the first broken rule gives the message.
Status check_chapter_graph(const json::Array& records);

}  // namespace fernlock::chapters
