// The whole-tag ID3 compatibility converter: a parsed v2.3/v2.4 tag to a
// target version and text encoding, frame by frame. Frames that would lose,
// merge or reinterpret content become issues the user settles by giving the
// frame's index a resolution word; bytes come back only once nothing is left
// unresolved. Every call recomputes the whole review from its inputs.
//
// Options (`CompatibilityOptions`, keys exact, no others):
//   "version"      3 or 4 (required)
//   "encoding"     "utf16", "latin1" or (v2.4 only) "utf8"; default utf16 for
//                  v2.3 and utf8 for v2.4
//   "page"         0..128, pages of 512 issue rows and 512 change rows
//   "resolutions"  {"<frame index>": "first" | "split" | "literal" |
//                   "reduce" | "archive" | "drop"}
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::compat {

inline constexpr std::size_t kReviewPageSize = 512;
inline constexpr std::int64_t kMaxReviewPage = 128;
// Characters (Unicode scalar values) of a row's review text.
inline constexpr std::size_t kMaxReviewTextCharacters = 65536;
// Frame bytes of a converted tag, header excluded.
inline constexpr std::size_t kMaxConvertedFrameBytes = 16777216;

struct CompatibilityConversion {
    json::Json review;  // the `CompatibilityReview` object
    id3::Bytes tag;     // the converted tag; empty unless review["ready"]
};

// The review and, when ready, the converted tag; or the first refusal of the
// options, the size bound, or the converted tag's own parse.
Result<CompatibilityConversion> convert_id3_tag(const id3::Id3Tag& tag, const json::Json& options);

}  // namespace fernlock::compat
