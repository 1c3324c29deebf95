// Writing a new item list into an MP4 file in place, through span
// replacements on the caller stream.
//
// The one ilst the scan found is rewritten where it stands (a file without
// one gets moov/udta/meta/ilst, with the meta's hdlr, inside the boxes that
// already exist). In order of preference:
//   1. the new list fits the old ilst and the free/skip boxes right after it:
//      the rest becomes a free box and no other byte moves;
//   2. the top-level free/skip boxes right after the outermost container
//      absorb the change: the container's remaining bytes move inside that
//      span, and nothing after it moves;
//   3. the list is written with a free box of 1,024 bytes of padding behind
//      it, and every byte after it moves.
// Whenever the metadata changes size, the sizes of the enclosing boxes and
// every stco/co64 chunk offset that points behind the change are updated.
//
// Some layouts hold file positions the writer does not rewrite: fragmented
// files (top-level moof, mfra with its tfra tables, sidx, ssix), sample
// auxiliary offsets (saio) and item locations (iloc). Such a file is only
// written when the metadata keeps its size; otherwise the writer refuses
// before writing anything, as it does when a 32-bit offset or size would
// overflow.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "mp4/atoms.h"
#include "mp4/scan.h"
#include "stream/caller_stream.h"

namespace fernlock::mp4 {

inline constexpr std::uint64_t kMetadataPadding = 1024;

inline constexpr const char* kFixedOffsetsMessage =
    "MP4 fragments or item offsets hold file positions the writer cannot update; original retained";
inline constexpr const char* kOffsetOverflowMessage =
    "MP4 chunk offsets or box sizes exceed 32 bits after the edit; original retained";
inline constexpr const char* kChunkTableMessage = "Truncated MP4 chunk offset table";
inline constexpr const char* kNoMovieMessage = "MP4 movie box is missing; metadata cannot be written";

// Writes `atoms` as the file's item list. `scan` is the scan of the stream
// as it is now.
Status write_mp4_ilst(CallerStream& stream, const Mp4ScanState& scan, std::span<const Mp4Atom> atoms);

}  // namespace fernlock::mp4
