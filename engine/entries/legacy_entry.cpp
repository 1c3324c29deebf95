// Review (no plan) or conversion (plan given) of a legacy leading ID3v2 tag
// handed over as bytes. The plan carries all the state of a conversion, so
// every call starts again from the tag bytes.
#include <span>

#include "compat/legacy.h"
#include "core/entry.h"
#include "core/request.h"
#include "fernlock.h"

namespace {

constexpr uint64_t kMaxLegacyTagLength = 16777236;  // 16 MiB body, header and a v2.4 footer
constexpr uint64_t kMaxPlanLength = 33554432;       // 32 MiB

fernlock::EntryOutcome run_legacy_review(const uint8_t* tag_bytes, uint64_t tag_length, const char* plan,
                                         uint64_t plan_length) {
    using fernlock::fail;
    const std::span<const uint8_t> tag(tag_bytes, static_cast<std::size_t>(tag_length));
    if (plan == nullptr) {
        auto review = fernlock::compat::review_legacy_tag(tag);
        if (!review) return fail(review.take_error());
        return fernlock::EntrySuccess{std::move(review).value(), {}};
    }
    auto decoded = fernlock::decode_structured_request(plan, plan_length, kMaxPlanLength);
    if (!decoded) return fail(decoded.take_error());
    if (!decoded->is_object()) return fail("Legacy plan must be an object");
    auto planned = fernlock::compat::apply_legacy_plan(tag, *decoded);
    if (!planned) return fail(planned.take_error());
    return fernlock::EntrySuccess{std::move(planned->reply), std::move(planned->bytes)};
}

}  // namespace

extern "C" void fernlock_legacy_review(const uint8_t* tag, uint64_t tag_length, const char* plan,
                                       uint64_t plan_length, EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    constexpr const char* kFailed = "Legacy review failed";
    if (tag == nullptr || tag_length > kMaxLegacyTagLength || plan_length > kMaxPlanLength ||
        (plan == nullptr && plan_length != 0)) {
        fernlock::run_entry(callback, context, kFailed,
                            []() -> fernlock::EntryOutcome { return fernlock::fail("Invalid legacy review span"); });
        return;
    }
    fernlock::run_entry(callback, context, kFailed,
                        [&]() { return run_legacy_review(tag, tag_length, plan, plan_length); });
}
