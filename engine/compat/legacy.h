// Legacy ID3v2.2-2.4 tags: the reader that normalises any such tag into an
// ordinary v2.3/v2.4 tag model with an account of every change, the review
// that shows it read-only, and the plan that converts it (optionally keeping
// the complete source tag in a private archive frame).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::compat {

// Frame identifiers and notes listed per review or plan page.
inline constexpr std::size_t kLegacyPageSize = 512;

struct LegacyTag {
    id3::Id3Tag tag;  // normalised: version 3 or 4, size = the source extent
    // One entry per frame record of `tag`, in the same order.
    std::vector<std::string> source_frame_ids;               // 3 characters for v2.2
    std::vector<std::vector<std::string>> frame_normalization;
    std::vector<std::string> normalization_notes;            // about the tag as a whole
    id3::Bytes source_bytes;                                 // the first extent bytes of the input
    std::uint8_t source_version = 0;                         // header byte 3
    std::uint8_t source_flags = 0;                           // header byte 5
};

// Normalises the leading tag of `bytes`; bytes after its extent are ignored.
Result<LegacyTag> read_legacy_tag(id3::ByteView bytes);

// The v2.3 identifier of a v2.2 one, or nothing when there is no mapping.
std::optional<std::string_view> map_v22_frame_id(std::string_view v22_id);

// The rich inspection of the normalised tag, with every field read-only and
// the normalisation account appended.
Result<json::Json> review_legacy_tag(id3::ByteView bytes);

struct LegacyPlanOutcome {
    json::Json reply;  // the converter's review extended with the legacy facts
    id3::Bytes bytes;  // the converted tag; empty unless "ready"
};

// Converts the normalised tag under `plan` ("normalize", "archiveSource" and
// the converter's options).
Result<LegacyPlanOutcome> apply_legacy_plan(id3::ByteView bytes, const json::Json& plan);

}  // namespace fernlock::compat
