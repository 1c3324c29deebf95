#include "chapters/relocate.h"

#include <algorithm>

#include "chapters/chapters.h"

namespace fernlock::chapters {

namespace {

constexpr const char* kCollidesWithIgnore = "Relocated chapter offset collides with ignore sentinel";
constexpr const char* kDffExceedsBounds = "DFF relocated offset exceeds bounds";

// Wide enough that no sum of 64-bit span changes a caller can hold in memory
// reaches its range; every addition is still checked.
using Wide = __int128;

constexpr Wide kFourGiB = Wide{1} << 32;

std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

void write_be32(std::span<std::uint8_t> bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

// Walks the CHAP and CTOC frames of `bytes`, refusing what cannot be
// rewritten safely, and hands every stored offset other than the ignore value
// to `move`, which answers its new value or a message. A moved value is
// written before the next field is looked at.
template <class Move>
Status walk_chapter_offsets(std::span<std::uint8_t> bytes, Move&& move) {
    auto tag = id3::parse_id3_tag(bytes);
    if (!tag) return fail(tag.take_error());
    std::size_t position = id3::kHeaderSize;
    for (std::size_t ordinal = 0; ordinal < tag->frames.size(); ++ordinal) {
        const id3::Id3Frame& frame = tag->frames[ordinal];
        const std::size_t frame_position = position;
        position += frame.raw.size();
        if (!is_chapter_frame_id(frame.id)) continue;

        ByteView cursor(frame.payload);
        if (auto id = read_chapter_element_id(cursor); !id) return fail(id.take_error());
        if (frame.flags[0] != 0 || frame.flags[1] != 0) return fail("Cannot relocate flagged chapter data");
        if (frame.id == "CTOC") {
            if (auto toc = decode_chapter_frame(frame, ordinal, tag->version); !toc) return fail(toc.take_error());
            continue;
        }
        if (cursor.size() < 16) return fail("Cannot relocate truncated chapter data");
        if (auto subframes = read_chapter_subframes(cursor.subspan(16), tag->version); !subframes) {
            return fail(subframes.take_error());
        }
        // Start time, end time, then the two offsets.
        const std::size_t fields = frame_position + id3::kFrameHeaderSize + (frame.payload.size() - cursor.size());
        for (const std::size_t field : {fields + 8, fields + 12}) {
            const std::span<std::uint8_t> slot = bytes.subspan(field, 4);
            const std::uint32_t stored = read_be32(slot);
            if (stored == kChapterOffsetIgnored) continue;
            auto moved = move(stored);
            if (!moved) return fail(moved.take_error());
            write_be32(slot, *moved);
        }
    }
    return {};
}

bool inside_sound_payload(std::span<const DffSoundChunk> chunks, std::uint32_t offset) {
    return std::any_of(chunks.begin(), chunks.end(), [offset](const DffSoundChunk& chunk) {
        const Wide first = Wide{chunk.offset} + 12;
        return first <= offset && offset <= first + chunk.size;
    });
}

// The offset moved by every span change that ends at or before it.
Result<std::uint32_t> shift_dff_offset(std::span<const DffRelocation> relocations, std::uint32_t offset) {
    Wide moved = offset;
    for (const DffRelocation& change : relocations) {
        if (Wide{change.start} + change.old_length > offset) continue;
        const Wide delta = Wide{change.new_length} - Wide{change.old_length};
        if (__builtin_add_overflow(moved, delta, &moved)) return fail(kDffExceedsBounds);
    }
    // A negative value counts as beyond every bound.
    if (moved < 0 || moved > kFourGiB) return fail(kDffExceedsBounds);
    if (moved == kFourGiB) return fail("DFF chapter offset overflows");
    if (moved == kChapterOffsetIgnored) return fail(kCollidesWithIgnore);
    return static_cast<std::uint32_t>(moved);
}

}  // namespace

Status relocate_chapter_offsets(const id3::Id3Tag& old_tag, std::span<std::uint8_t> new_tag) {
    const std::uint64_t old_extent = old_tag.size;
    const std::uint64_t new_length = new_tag.size();
    if (new_length == old_extent) return {};
    if (std::none_of(old_tag.frames.begin(), old_tag.frames.end(),
                     [](const id3::Id3Frame& frame) { return is_chapter_frame_id(frame.id); })) {
        return {};
    }
    return walk_chapter_offsets(new_tag, [&](std::uint32_t offset) -> Result<std::uint32_t> {
        if (offset < old_extent) return fail("Chapter byte offset points inside original metadata");
        const Wide moved = Wide{offset} + new_length - old_extent;
        if (moved >= kFourGiB) return fail("Relocated chapter byte offset overflows");
        if (moved == kChapterOffsetIgnored) return fail(kCollidesWithIgnore);
        return static_cast<std::uint32_t>(moved);
    });
}

Status relocate_dff_chapter_offsets(std::span<std::uint8_t> tag, std::span<const DffSoundChunk> sound_chunks,
                                    std::span<const DffRelocation> relocations) {
    return walk_chapter_offsets(tag, [&](std::uint32_t offset) -> Result<std::uint32_t> {
        if (!inside_sound_payload(sound_chunks, offset)) {
            return fail("DFF chapter byte offset lies outside sound payload");
        }
        return shift_dff_offset(relocations, offset);
    });
}

}  // namespace fernlock::chapters
