// The DFF span rewrite: changed chunks become byte spans of the file as
// read, stored offsets behind a changed span (the DST frame index, chapter
// byte offsets in the ID3 tag) are moved with them, the spans are written
// from the back, the form size last, and the file is read again and must
// agree with the plan.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "chapters/relocate.h"
#include "core/result.h"
#include "dff/layout.h"
#include "json/json.h"
#include "stream/caller_stream.h"

namespace fernlock::dff {

struct DffSpan {
    Bytes bytes;                  // the new bytes (possibly none)
    std::uint64_t start = 0;      // in the file as read
    std::uint64_t old_length = 0; // 0 for an insertion
};

using chapters::DffRelocation;

// ID, u64 payload size, payload, and a zero pad byte for an odd length.
Bytes build_dff_chunk(std::string_view id, std::span<const std::uint8_t> payload);

// The span that puts `tag` where the layout's ID3 chunk is (inside PROP when
// it lies there), keeping the zero padding the old chunk carried after its
// tag; without an ID3 chunk, an "ID3 " chunk appended at the end.
Result<DffSpan> build_dff_id3_chunk(CallerStream& stream, const DffLayout& layout, std::span<const std::uint8_t> tag);

// The offset moved by every span that ends at or before it.
Result<std::uint64_t> relocate_dff_offset(std::span<const DffRelocation> relocations, std::uint64_t offset);

// Writes the spans (with the index and chapter offsets relocated), the
// form size, and answers the report of the file read back.
Result<json::Json> rewrite_dff(CallerStream& stream, const DffLayout& layout, std::vector<DffSpan> spans,
                               Bytes tag, const json::Json& inspection);

}  // namespace fernlock::dff
