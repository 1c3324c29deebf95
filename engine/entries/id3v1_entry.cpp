// The trailing ID3v1 tag handed over as the file's last bytes: without a plan
// the entry answers the review, with one the plan result and the bytes that
// shall end the file in place of the old tag.
#include <span>

#include "compat/id3v1.h"
#include "core/entry.h"
#include "core/request.h"
#include "fernlock.h"

namespace {

constexpr uint64_t kMaxTailLength = fernlock::compat::kId3v1TailSize;
constexpr uint64_t kMaxPlanLength = 524288;  // 512 KiB

fernlock::EntryOutcome run_id3v1_request(const uint8_t* tail_bytes, uint64_t tail_length, const char* plan,
                                         uint64_t plan_length) {
    using fernlock::fail;
    const fernlock::id3::ByteView tail =
        tail_length == 0 ? fernlock::id3::ByteView{}
                         : fernlock::id3::ByteView(tail_bytes, static_cast<std::size_t>(tail_length));
    if (plan == nullptr) {
        auto review = fernlock::compat::review_id3v1_tail(tail);
        if (!review) return fail(review.take_error());
        return fernlock::EntrySuccess{std::move(review).value(), {}};
    }
    auto decoded = fernlock::decode_structured_request(plan, plan_length, kMaxPlanLength);
    if (!decoded) return fail(decoded.take_error());
    if (!decoded->is_object()) return fail("ID3v1 plan must be an object");
    auto applied = fernlock::compat::apply_id3v1_plan(tail, *decoded);
    if (!applied) return fail(applied.take_error());
    return fernlock::EntrySuccess{std::move(applied->result), std::move(applied->tail)};
}

}  // namespace

extern "C" void fernlock_id3v1_request(const uint8_t* tail, uint64_t tail_length, const char* plan,
                                       uint64_t plan_length, EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    constexpr const char* kFailed = "Fernlock internal failure";
    if (tail_length > kMaxTailLength || (tail == nullptr && tail_length != 0) || plan_length > kMaxPlanLength ||
        (plan == nullptr && plan_length != 0)) {
        fernlock::run_entry(callback, context, kFailed,
                            []() -> fernlock::EntryOutcome { return fernlock::fail("Invalid ID3v1 buffer"); });
        return;
    }
    fernlock::run_entry(callback, context, kFailed,
                        [&]() { return run_id3v1_request(tail, tail_length, plan, plan_length); });
}
