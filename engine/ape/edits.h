// Applying an edits object to an APEv2 working tag: the standard fields,
// "__values", "__custom" and "__artwork". Every refusal comes before anything
// is written; an edit equal to what the tag holds changes nothing, also on a
// read-only tag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "json/json.h"
#include "media/apev2.h"

namespace fernlock::ape {

inline constexpr std::size_t kMaxApeFieldBytes = 65536;
inline constexpr std::size_t kMaxApeCustomEdits = 128;
// Cover data a tag may carry: 16 MiB.
inline constexpr std::uint64_t kMaxApeArtworkBytes = 16777216;
// Items of a written tag (9 bytes each plus key and value): 16 MiB less the
// header and the footer.
inline constexpr std::uint64_t kMaxApeItemBytes = 16777152;

// Applies the edits to `tag`. Answers whether the tag must be written (a
// field or custom item changed, or artwork was given and differs); the tag
// is then the list to write.
Result<bool> apply_ape_edits(const json::Json& edits, ApeWorkingTag& tag);

// The sum of the binary cover values, which every call checks against 16 MiB.
std::uint64_t ape_cover_bytes(const ApeWorkingTag& tag);

}  // namespace fernlock::ape
