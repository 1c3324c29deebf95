// Inspection and edit of a leading ID3v2 tag handed over as bytes. The reply
// always shows the tag as it was given; the rewritten tag travels only as the
// output bytes, which the application stages into the file itself.
#include <span>

#include "chapters/relocate.h"
#include "core/entry.h"
#include "core/request.h"
#include "fernlock.h"
#include "id3/tag.h"
#include "rich/edits.h"
#include "rich/inspection.h"

namespace {

constexpr uint64_t kMaxTagLength = 16777226;    // 16 MiB of frames plus the header
constexpr uint64_t kMaxEditsLength = 33554432;  // 32 MiB

fernlock::EntryOutcome run_rich_metadata(const uint8_t* tag_bytes, uint64_t tag_length, const char* edits,
                                         uint64_t edits_length) {
    using fernlock::fail;
    const std::span<const uint8_t> stored(tag_bytes, static_cast<std::size_t>(tag_length));
    if (edits == nullptr) {
        // Nothing is written back: the tag may leave its pictures in the
        // caller's buffer, which outlives the call, and the reply writer
        // encodes them from there.
        auto tag = fernlock::id3::parse_id3_tag_for_reading(stored);
        if (!tag) return fail(tag.take_error());
        fernlock::EntrySuccess success;
        success.reply = fernlock::rich::inspect_rich_metadata(*tag, &success.deferred);
        return success;
    }
    auto tag = fernlock::id3::parse_id3_tag(stored);
    if (!tag) return fail(tag.take_error());

    auto decoded = fernlock::decode_structured_request(edits, edits_length, kMaxEditsLength);
    if (!decoded) return fail(decoded.take_error());
    if (!decoded->is_object()) return fail("Edits must be an object");

    auto rewritten = fernlock::rich::apply_rich_edits(*tag, *decoded);
    if (!rewritten) return fail(rewritten.take_error());
    if (auto moved = fernlock::chapters::relocate_chapter_offsets(*tag, *rewritten); !moved) {
        return fail(moved.take_error());
    }
    return fernlock::EntrySuccess{fernlock::rich::inspect_rich_metadata(*tag), std::move(rewritten).value()};
}

}  // namespace

extern "C" void fernlock_rich_metadata(const uint8_t* tag, uint64_t tag_length, const char* edits,
                                       uint64_t edits_length, EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    constexpr const char* kFailed = "Rich metadata failed";
    if (tag == nullptr || tag_length > kMaxTagLength || edits_length > kMaxEditsLength ||
        (edits == nullptr && edits_length != 0)) {
        fernlock::run_entry(callback, context, kFailed,
                            []() -> fernlock::EntryOutcome { return fernlock::fail("Invalid rich metadata span"); });
        return;
    }
    fernlock::run_entry(callback, context, kFailed,
                        [&]() { return run_rich_metadata(tag, tag_length, edits, edits_length); });
}
