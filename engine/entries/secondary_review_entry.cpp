// Review of the trailing ID3v1 tag against the draft of the leading tag. The
// reply is the ID3v1 plan result; its bytes are the tail that would end the
// file. The draft leading tag itself is never answered.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "compat/secondary_review.h"
#include "core/entry.h"
#include "core/request.h"
#include "fernlock.h"

namespace {

constexpr uint64_t kMaxLeadingTagLength = 16777226;  // 16 MiB of frames plus the header
constexpr uint64_t kMaxTailLength = 128;
constexpr uint64_t kMaxPlanLength = 33554432;  // 32 MiB

fernlock::EntryOutcome run_secondary_review(const uint8_t* leading_tag, uint64_t leading_tag_length,
                                            const uint8_t* tail, uint64_t tail_length, const char* plan,
                                            uint64_t plan_length) {
    using fernlock::fail;
    auto decoded = fernlock::decode_structured_object(plan, plan_length, kMaxPlanLength);
    if (!decoded) return fail(decoded.take_error());
    // A null tail of length 0 is the empty tail; never form a span from null.
    const std::span<const uint8_t> tail_bytes =
        tail_length == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(tail, static_cast<std::size_t>(tail_length));
    auto reviewed = fernlock::compat::review_secondary_tag(
        std::span<const uint8_t>(leading_tag, static_cast<std::size_t>(leading_tag_length)), tail_bytes,
        std::move(decoded).value());
    if (!reviewed) return fail(reviewed.take_error());
    return fernlock::EntrySuccess{std::move(reviewed->result), std::move(reviewed->tail)};
}

}  // namespace

extern "C" void fernlock_secondary_tag_review(const uint8_t* leading_tag, uint64_t leading_tag_length,
                                              const uint8_t* tail, uint64_t tail_length, const char* plan,
                                              uint64_t plan_length, EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    constexpr const char* kFailed = "Fernlock internal failure";
    if (tail_length > kMaxTailLength || leading_tag_length > kMaxLeadingTagLength || leading_tag == nullptr ||
        plan == nullptr || (tail == nullptr && tail_length != 0) || plan_length > kMaxPlanLength) {
        fernlock::run_entry(callback, context, kFailed,
                            []() -> fernlock::EntryOutcome { return fernlock::fail("Invalid secondary-tag span"); });
        return;
    }
    fernlock::run_entry(callback, context, kFailed, [&]() {
        return run_secondary_review(leading_tag, leading_tag_length, tail, tail_length, plan, plan_length);
    });
}
