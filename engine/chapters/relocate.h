// Moving the byte offsets stored in CHAP frames after an edit has changed the
// size of what lies before the audio. Only the 4-byte offset fields of the
// rewritten tag change; 0xFFFFFFFF means "no offset" and is never moved, and
// no moved offset may become it. Chapter frames that cannot be rewritten
// safely (flagged, truncated, undecodable) refuse the edit.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "id3/tag.h"

namespace fernlock::chapters {

// A DSD or DST chunk of a DFF file before the edit: the position of its
// 12-byte header and its payload size. The payload spans
// [offset + 12, offset + 12 + size].
struct DffSoundChunk {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// One span of a DFF file that the edit replaces.
struct DffRelocation {
    std::uint64_t start = 0;
    std::uint64_t old_length = 0;
    std::uint64_t new_length = 0;
};

// For a leading tag: every stored offset moves by the change in the tag's
// size (new length - old extent). Nothing happens when the size is unchanged
// or the old tag held no CHAP or CTOC frame.
Status relocate_chapter_offsets(const id3::Id3Tag& old_tag, std::span<std::uint8_t> new_tag);

// For the ID3 chunk of a DFF file: every stored offset must point into a
// sound payload and moves by the size changes of the spans that end at or
// before it.
Status relocate_dff_chapter_offsets(std::span<std::uint8_t> tag, std::span<const DffSoundChunk> sound_chunks,
                                    std::span<const DffRelocation> relocations);

}  // namespace fernlock::chapters
