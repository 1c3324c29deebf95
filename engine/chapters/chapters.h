// Chapter records: the CHAP and CTOC frames of an ID3v2 tag as a flat list
// of JSON objects in tag order, plus whether that list may be edited.
//
// A decoded chapter record holds, in this order: sourceIndex, readOnly
// (false), elementId, kind ("chapter"), startTime, endTime, startOffset,
// endOffset (null for the ignore value 0xFFFFFFFF), title, titlePresent,
// extraFrames. A table of contents holds sourceIndex, readOnly, elementId,
// kind ("toc"), topLevel, ordered, children, title, titlePresent,
// extraFrames. A frame that does not decode becomes a protected record:
// sourceIndex, kind, readOnly (true), reason. Embedded subframes other than
// the title travel as base64 of their raw bytes in extraFrames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::chapters {

using id3::Bytes;
using id3::ByteView;

// One record of the list above (a JSON object).
using ChapterRecord = json::Json;

// Chapter frames decoded per inspection; further ones are only counted.
inline constexpr std::size_t kMaxChapterRecords = 512;
// Subframes embedded in one CHAP or CTOC frame.
inline constexpr std::size_t kMaxChapterSubframes = 256;
// Decoded title text in UTF-8 bytes.
inline constexpr std::size_t kMaxChapterTitleBytes = 65536;
// The stored offset that means "no byte offset".
inline constexpr std::uint32_t kChapterOffsetIgnored = 0xFFFFFFFF;

inline constexpr const char* kChapterEndBeforeStart = "Chapter end precedes its start";
inline constexpr const char* kChapterTitleBounds = "Chapter title exceeds text bounds";

// Whether a frame identifier is exactly CHAP or CTOC.
bool is_chapter_frame_id(std::string_view id);

// Reads an element ID at the front of `cursor`: the bytes before the first
// zero byte as Latin-1 text, validated by check_chapter_id. On success the
// cursor has moved past the zero byte.
Result<std::string> read_chapter_element_id(ByteView& cursor);

// What the embedded subframes of a chapter frame hold.
struct ChapterSubframes {
    std::optional<std::string> title;  // text of the TIT2 subframe, if any
    Bytes extra;                       // raw bytes of every other subframe, then trailing zero padding
};

// Walks the embedded subframes of a frame body (from the first subframe to
// the body's end) under the tag's major version.
Result<ChapterSubframes> read_chapter_subframes(ByteView bytes, std::uint8_t version);

// The decoded record of one CHAP or CTOC frame, or the reason it cannot be
// decoded.
Result<ChapterRecord> decode_chapter_frame(const id3::Id3Frame& frame, std::uint64_t ordinal,
                                           std::uint8_t version);

// The record standing in for a frame that did not decode.
ChapterRecord protected_chapter_record(std::uint64_t ordinal, std::string_view frame_id, std::string reason);

// Position of the record iterator in a tag's frame list.
struct ChapterRecordCursor {
    std::size_t frame = 0;    // next frame to look at
    std::size_t yielded = 0;  // chapter records produced so far
};

// The next chapter record of the tag (decoded or protected), or nothing once
// the frames are exhausted or kMaxChapterRecords records were produced.
std::optional<ChapterRecord> next_chapter_record(const id3::Id3Tag& tag, ChapterRecordCursor& cursor);

// {records, writable, limited, recordCount, reason}: the first 512 chapter
// records, whether the list may be edited (at most 512 chapter frames and a
// sound graph), whether frames were left out, the number of CHAP and CTOC
// frames, and the graph check's message (empty when it passed).
json::Json inspect_chapters(const id3::Id3Tag& tag);

}  // namespace fernlock::chapters
