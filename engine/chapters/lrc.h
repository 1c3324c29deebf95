// LRC lyric text: reading it into millisecond cues and metadata tags, and
// writing cues and tags back. Both directions share the cue and tag rules, so
// whatever the writer accepts the reader gives back unchanged (except a cue
// text that opens a bracket it never closes).
//
// Grammar read here: lines cut at line feeds (one trailing carriage return
// dropped, blank lines skipped but counted); a timed line is one or more
// [m:ss(.f)] tags followed by the cue text as written; any other line must be
// a [key:value] metadata tag. The offset tag is reported, never applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json.h"

namespace fernlock::chapters {

inline constexpr std::size_t kMaxLrcTextBytes = 262144;
inline constexpr std::size_t kMaxLrcCues = 4096;
inline constexpr std::size_t kMaxLrcTagsPerLine = 4096;
inline constexpr std::size_t kMaxLrcMetadata = 128;
inline constexpr std::size_t kMaxLrcCueTextBytes = 65536;
inline constexpr std::size_t kMaxLrcValueBytes = 1024;
inline constexpr std::size_t kMaxLrcKeyBytes = 64;

inline constexpr const char* kLrcTooLarge = "LRC exceeds 256 KiB or contains NUL";
inline constexpr const char* kLrcTooManyLineTags = "Too many timestamps on one LRC line";
inline constexpr const char* kLrcTextRule = "LRC text exceeds limits or contains an embedded line break/NUL";
inline constexpr const char* kLrcTooManyCues = "At most 4096 LRC timed lines are supported";
inline constexpr const char* kLrcInvalidMetadata = "Invalid LRC metadata";
inline constexpr const char* kLrcMetadataShape = "LRC metadata requires only key and value";
inline constexpr const char* kLrcKeyNotString = "LRC key must be a string";
inline constexpr const char* kLrcValueNotString = "LRC value must be a string";
inline constexpr const char* kLrcInvalidKey = "Invalid LRC metadata key";
inline constexpr const char* kLrcValueBrackets = "LRC metadata cannot contain brackets";
inline constexpr const char* kLrcInvalidOffset = "LRC offset must be a signed 32-bit millisecond integer";
inline constexpr const char* kLrcTooManyMetadata = "At most 128 LRC metadata tags are supported";
inline constexpr const char* kLrcCueCount = "LRC needs 1\u20134096 timed lines";
inline constexpr const char* kLrcCueShape = "LRC cue requires only time and text";
inline constexpr const char* kLrcCueTime = "LRC time must be an unsigned 32-bit millisecond integer";
inline constexpr const char* kLrcCuesUnsorted = "LRC cues must be chronological";
inline constexpr const char* kLrcCueTextNotString = "LRC cue text must be a string";
inline constexpr const char* kLrcLeadingTimestamp =
    "LRC line text cannot begin with another timestamp; use a reviewed alternative";
inline constexpr const char* kLrcWordTimes = "Enhanced word-timed LRC requires a separate reviewed conversion";
inline constexpr const char* kLrcTooManyTextBytes = "LRC exceeds 65536 lyric text bytes";
inline constexpr const char* kLrcMultipleOffsets = "Multiple LRC offsets require explicit resolution";
inline constexpr const char* kLrcCuesNotArray = "LRC cues must be an array";
inline constexpr const char* kLrcMetadataNotArray = "LRC metadata must be an array";
inline constexpr const char* kLrcFormattedTooLarge = "Formatted LRC exceeds 256 KiB";

// The milliseconds of the characters between a tag's brackets: 1-8 digits of
// minutes, ':', two digits of seconds below 60, optionally '.' and 1-3
// digits of fraction; nothing for anything else or a value of 2^32 or more.
std::optional<std::uint32_t> parse_lrc_timestamp(std::string_view inside);

// At most `limit` bytes and no NUL, line feed or carriage return.
Status check_lrc_text(std::string_view text, std::size_t limit);

// Whether the text holds '[' or ']'.
bool contains_lrc_bracket(std::string_view text);

// 1 to 4096 {time, text} cues, chronological, with texts that are single
// lines without a leading time tag or word times, 65536 text bytes in all.
Status check_lrc_cues(const json::Json& cues);

struct LrcMetadataFields {
    std::string_view key;
    std::string_view value;
};

// A {key, value} tag object; the views point into `entry`.
Result<LrcMetadataFields> check_lrc_metadata_entry(const json::Json& entry);

// The value of the one tag keyed "offset" in any letter case among the
// entries that pass check_lrc_metadata_entry; nothing without one.
Result<std::optional<std::int32_t>> find_lrc_offset(const json::Json& metadata);

// Orders a cue array by `time`, ascending; equal times keep their order.
void sort_lrc_cues(json::Json& cues);

// {ok: true, cues (chronological), metadata (file order), offsetMs (integer
// or null), offsetApplied: false, reordered}.
Result<json::Json> parse_lrc(std::string_view text);

// The LRC text of a {cues, metadata} request: the tags in order, then the
// cues in order; every line ends with a line feed.
Result<std::string> format_lrc(const json::Json& request);

}  // namespace fernlock::chapters
