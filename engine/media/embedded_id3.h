// The report of an ID3v2 tag that a container carries inside itself (DSF at
// its metadata pointer, DFF in an ID3 chunk), and the change test both
// containers run before they touch the file.
//
// The tag is read strictly and inspected like a leading tag; a tag only the
// legacy reader accepts is shown through the legacy review and can never be
// written by the container. A container that will not rewrite its source
// turns the report read-only with apply_embedded_read_only.
#pragma once

#include <string_view>

#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::media {

struct EmbeddedId3Inspection {
    json::Json report;    // the rich inspection, or the legacy review
    bool legacy = false;  // the strict parser refused the tag
};

// Empty bytes inspect as an empty v2.4 tag. A tag the strict parser refuses
// goes to the legacy review, whose refusal is the answer.
Result<EmbeddedId3Inspection> inspect_embedded_id3(id3::ByteView bytes);

// Whether two tags hold the same frames, byte for byte and in order
// (padding does not count).
bool same_id3_frames(const id3::Id3Tag& a, const id3::Id3Tag& b);

// Sets a member by key: an existing member keeps its place, a new one is
// appended.
void set_report_member(json::Json& report, std::string_view key, json::Json value);

// Nothing writable: the two writable field lists empty, custom, lyric and
// chapter edits refused, and every artwork and custom entry marked readOnly.
// `artworkWritable` is the caller's, since it follows sourceReadOnly.
void apply_embedded_read_only(json::Json& report);

// The texts a container answers for edits it does not know.
struct EmbeddedEditMessages {
    const char* unknown_value_field;  // a __values member that is no multiple-value field
    const char* unknown_field;        // any other member that is no string field of the report
};

// Whether `edits` (an object) would change what `report` shows: every member
// is checked in order and the first malformed one is the answer; a member
// equal (as JSON) to the report's counterpart changes nothing, and
// __chapterRepair always changes something.
Result<bool> embedded_id3_edits_change(const json::Json& edits, const json::Json& report,
                                       const EmbeddedEditMessages& messages);

}  // namespace fernlock::media
