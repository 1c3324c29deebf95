// The trailing 128-byte ID3v1 tag: the review of a file's last bytes, the
// genre table and lookup, and the plan that keeps, drops or rewrites the tag.
//
// Reviews and plan results are JSON objects carrying "ok": true, so that an
// entry can send them as its reply unchanged. Nothing here touches a file:
// the caller hands over the tail bytes and writes back the bytes answered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "id3/tag.h"
#include "json/json.h"

namespace fernlock::compat {

// Exact size of an ID3v1 tag, and the largest tail the review accepts.
inline constexpr std::size_t kId3v1TailSize = 128;
inline constexpr std::size_t kId3v1GenreCount = 192;
// Genre byte meaning "no genre".
inline constexpr std::uint8_t kId3v1NoGenre = 255;

// The genre names by code 0-191, UTF-8.
extern const std::array<std::string_view, kId3v1GenreCount> kId3v1Genres;

// Reviews the last bytes of a file (at most 128). Answers the review object:
// {"ok":true,"present":true,"version","encoding","bytes":128,"genreCode",
//  "fields":{title,artist,album,year,comment,track,genre},"warnings":[...]}
// for a tag, or {"ok":true,"present":false,"bytes":0,"fields":{},"warnings":[]}
// for anything that is not exactly 128 bytes beginning with "TAG".
// Fails only for a tail longer than 128 bytes.
Result<json::Json> review_id3v1_tail(id3::ByteView tail);

// The genre code of a text: "" gives 255; a decimal number 0-191 (optionally
// in parentheses, "+" and leading zeros allowed) gives itself; otherwise a
// table name compared without regard to ASCII case. Anything else: none.
std::optional<std::uint8_t> find_id3v1_genre(std::string_view text);

// A plan result and the bytes that shall end the file in place of the
// `removedBytes` of the old tag (128 bytes, or empty for none).
struct Id3v1PlanOutcome {
    json::Json result;
    id3::Bytes tail;
};

// Applies an ID3v1 plan object ({action, version, fields, overrides,
// resolutions}) to the current tail (at most 128 bytes). Answers the plan
// result with its tail bytes, or the first refusal text of the plan.
Result<Id3v1PlanOutcome> apply_id3v1_plan(id3::ByteView tail, const json::Json& plan);

}  // namespace fernlock::compat
