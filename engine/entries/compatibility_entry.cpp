// Version and text-encoding conversion of a leading ID3v2 tag as the user's
// draft would leave it: the draft's rich edits are applied first (with the
// chapter offsets moved by the change in size), then the result is converted
// under the plan's "__id3" options.
#include <span>

#include "chapters/relocate.h"
#include "compat/converter.h"
#include "core/entry.h"
#include "core/request.h"
#include "fernlock.h"
#include "id3/tag.h"
#include "rich/edits.h"

namespace {

constexpr uint64_t kMaxTagLength = 16777226;   // 16 MiB of frames plus the header
constexpr uint64_t kMaxPlanLength = 33554432;  // 32 MiB

fernlock::EntryOutcome run_compatibility_plan(const uint8_t* tag_bytes, uint64_t tag_length, const char* plan,
                                              uint64_t plan_length) {
    using fernlock::fail;
    namespace json = fernlock::json;

    auto tag = fernlock::id3::parse_id3_tag(std::span<const uint8_t>(tag_bytes, static_cast<std::size_t>(tag_length)));
    if (!tag) return fail(tag.take_error());

    auto decoded = fernlock::decode_structured_object(plan, plan_length, kMaxPlanLength);
    if (!decoded) return fail(decoded.take_error());
    json::Json& edits = *decoded;
    const auto found = edits.find("__id3");
    if (found == edits.end()) return fail("Compatibility plan required");
    json::Json options = std::move(*found);
    edits.erase("__id3");

    auto rewritten = fernlock::rich::apply_rich_edits(*tag, edits);
    if (!rewritten) return fail(rewritten.take_error());
    if (auto moved = fernlock::chapters::relocate_chapter_offsets(*tag, *rewritten); !moved) {
        return fail(moved.take_error());
    }
    auto edited = fernlock::id3::parse_id3_tag(*rewritten);
    if (!edited) return fail(edited.take_error());
    // Checked only now so that a failing edit is reported first.
    if (!options.is_object()) return fail("Compatibility plan must be an object");

    auto converted = fernlock::compat::convert_id3_tag(*edited, options);
    if (!converted) return fail(converted.take_error());
    return fernlock::EntrySuccess{std::move(converted->review), std::move(converted->tag)};
}

}  // namespace

extern "C" void fernlock_compatibility_plan(const uint8_t* tag, uint64_t tag_length, const char* plan,
                                            uint64_t plan_length, EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    constexpr const char* kFailed = "Compatibility inspection failed";
    if (tag == nullptr || plan == nullptr || tag_length > kMaxTagLength || plan_length > kMaxPlanLength) {
        fernlock::run_entry(callback, context, kFailed, []() -> fernlock::EntryOutcome {
            return fernlock::fail("Invalid compatibility span");
        });
        return;
    }
    fernlock::run_entry(callback, context, kFailed,
                        [&]() { return run_compatibility_plan(tag, tag_length, plan, plan_length); });
}
