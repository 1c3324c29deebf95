// Lyric records: the USLT (plain) and SYLT (synchronised) frames of an ID3v2
// tag as JSON objects in tag order. A frame that decodes within the limits
// becomes an editable record; any other lyric frame still becomes a record,
// read-only with the reason, so nothing in the tag is hidden.
//
// Record shapes, members in this order:
//   plain:        kind, language, description, sourceIndex, readOnly, text[, reason]
//   synchronized: kind, language, description, sourceIndex, readOnly,
//                 timestampFormat, contentType, cues[, reason]
//   opaque:       sourceIndex, kind, readOnly (true), reason
// A cue is {time, text}.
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

using LyricRecord = json::Json;
using LyricCue = json::Json;

inline constexpr std::size_t kMaxLyricRecords = 64;
inline constexpr std::size_t kMaxLyricCues = 4096;
inline constexpr std::size_t kMaxLyricTextBytes = 65536;
inline constexpr std::size_t kMaxLyricDescriptionBytes = 1024;
// Longest lyric frame body that is decoded.
inline constexpr std::size_t kMaxLyricFrameBody = 279552;

inline constexpr std::string_view kPlainLyricKind = "plain";
inline constexpr std::string_view kSynchronizedLyricKind = "synchronized";

// Reasons that mark a lyric record read-only.
inline constexpr const char* kFlaggedLyrics = "Flagged lyrics are preserved without decoding";
inline constexpr const char* kLyricFrameBounds = "Truncated or over-limit lyrics frame";
inline constexpr const char* kLyricEncodingForVersion = "Lyrics encoding is not valid for this ID3 version";
inline constexpr const char* kInvalidLyricLanguage = "Invalid lyric language";
inline constexpr const char* kLyricLanguageShape = "Use a three-letter language code, or XXX for unknown";
inline constexpr const char* kUnknownLyricTiming = "Unknown lyric timestamp format or content type";
inline constexpr const char* kTooManyLyricCues = "Lyrics exceed 4096 cues";
inline constexpr const char* kTruncatedLyricTimestamp = "Truncated lyrics timestamp";
inline constexpr const char* kTooManyLyricTextBytes = "Lyrics exceed 65536 text bytes";
inline constexpr const char* kUnsortedLyricTimes = "Unsorted lyrics timestamps are preserved without editing";
inline constexpr const char* kMpegFrameLyricTimes = "MPEG-frame timestamps require explicit time conversion";
inline constexpr const char* kDuplicateLyrics = "Duplicate language/description records require explicit resolution";

// Accepts at most `limit` UTF-8 bytes without a NUL byte; otherwise fails
// with "Lyrics text must be at most <limit> UTF-8 bytes with no NUL".
Status check_lyric_text(std::string_view text, std::size_t limit);

// Exactly three ASCII letters (any case).
Status check_lyric_language(std::string_view language);

// The kind, language and description of a record; compared byte for byte.
struct LyricIdentity {
    std::string kind;
    std::string language;
    std::string description;
    bool operator==(const LyricIdentity&) const = default;
};

// The identity of a record that has all three members as strings; nothing
// for any other value (opaque records in particular).
std::optional<LyricIdentity> read_lyric_identity(const json::Json& record);

LyricCue lyric_cue(std::uint32_t time, std::string text);
LyricRecord plain_lyric_record(std::string language, std::string description, std::uint64_t source_index,
                               std::string text);
// readOnly false; the caller adds a reason where one applies.
LyricRecord synchronized_lyric_record(std::string language, std::string description, std::uint64_t source_index,
                                      std::uint8_t timestamp_format, std::uint8_t content_type, json::Json cues);
LyricRecord opaque_lyric_record(std::uint64_t source_index, std::string_view kind, std::string reason);

// Marks every record whose identity another record shares read-only with the
// duplicate reason (replacing an earlier reason in place).
void mark_duplicate_lyrics(json::Array& records);

// {records, writable, limited, recordCount}: the first 64 lyric frames as
// records, whether the tag holds at most 64 lyric frames, whether it holds
// more, and the number of USLT and SYLT frames. Never fails.
json::Json inspect_lyrics(const id3::Id3Tag& tag);

}  // namespace fernlock::chapters
