// The rich inspection of a parsed leading ID3v2.3/2.4 tag: the 22 standard
// fields with all their values, every frame, every picture, the user-defined
// text frames as custom fields, the chapter and lyric summaries, the warnings
// and what may be edited. It is also the description of the unedited tag that
// the edit path checks an edit against.
//
// The inspection never fails: a frame it cannot read becomes a warning, a
// read-only mark or a placeholder entry. Every list is bounded before it is
// built; characters are counted as Unicode scalar values.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::rich {

// Keys that may carry several values, in the order "multiWritableFields"
// lists them.
inline constexpr std::array<std::string_view, 12> kMultiValueCandidates{
    "title",     "artist",    "album",     "genre",    "albumArtist", "composer",
    "conductor", "lyricist",  "publisher", "language", "grouping",    "subtitle",
};

// TXXX descriptions owned by the catalog and barcode fields.
inline constexpr std::array<std::string_view, 2> kReservedCustomNames{"CATALOGNUMBER", "BARCODE"};

inline constexpr std::size_t kMaxRawEntries = 512;
inline constexpr std::size_t kMaxCustomEntries = 512;
inline constexpr std::size_t kMaxInspectionWarnings = 128;
inline constexpr std::size_t kMaxCustomValueCharacters = 1024;  // the joined "value"
// Values per field or custom entry and characters per value are the
// value-list limits of core/value_checks.h (64 and 4,096).

// The `RichInspection` object of the tag (members in their fixed order:
// chaptersVersion, chapters, chaptersWritable, chaptersLimited,
// chapterRecordCount, chapterWarning, lyricsVersion, lyrics, lyricsWritable,
// lyricsLimited, lyricsRecordCount, customNameStyle, reservedCustomNames,
// multiWritableFields, customWritable, customMultiple, ok, audioOffset,
// fields, artwork, multiple, raw, custom, warnings, writableFields).
// A default-constructed tag (size 0, version 4) is the input without tag.
// With `deferred`, each picture's "data" is left to the reply writer (see
// picture_to_json), so the tag's bytes must outlive the writing.
json::Json inspect_rich_metadata(const id3::Id3Tag& tag, json::DeferredBytes* deferred = nullptr);

// Whether the candidate `key` may take several values: a version 4 tag, the
// field's uncut array in `multiple` passes the value-list rule, and no frame
// of the field has a flag bit set. `multiple` is the "multiple" object (a
// missing key counts as no values).
bool is_multi_writable_field(const id3::Id3Tag& tag, const json::Json& multiple,
                             std::string_view key);

// The candidates accepted by is_multi_writable_field, in candidate order.
json::Json collect_multi_writable_fields(const id3::Id3Tag& tag, const json::Json& multiple);

// True when the frame has a flag bit set and feeds the standard field `key`.
bool is_flagged_field_frame(std::string_view key, const id3::Id3Frame& frame);

}  // namespace fernlock::rich
