#include "fernlock.h"

#include "chapters/chapter_edit.h"
#include "chapters/chapter_repair.h"
#include "core/entry.h"
#include "core/request.h"

namespace {

namespace chapters = fernlock::chapters;
using fernlock::EntryOutcome;
using fernlock::EntrySuccess;
using fernlock::fail;
using fernlock::json::Json;

}  // namespace

extern "C" void fernlock_chapter_validate(const char* request, uint64_t request_length,
                                          EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    fernlock::run_entry(callback, context, "Chapter validation failed", [&]() -> EntryOutcome {
        if (request == nullptr || request_length > chapters::kChapterRequestLimit) {
            return fail("Invalid chapter validation span");
        }
        auto value = fernlock::decode_structured_request(request, request_length, chapters::kChapterRequestLimit);
        if (!value) return fail(value.take_error());
        if (auto checked = chapters::check_chapter_validation_request(value.value()); !checked) {
            return fail(checked.take_error());
        }
        Json reply = Json::object();
        reply["ok"] = true;
        return EntrySuccess{std::move(reply), {}};
    });
}

extern "C" void fernlock_chapter_repair_review(const char* request, uint64_t request_length,
                                               EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    fernlock::run_entry(callback, context, "Chapter repair review failed", [&]() -> EntryOutcome {
        if (request == nullptr || request_length > chapters::kChapterRequestLimit) {
            return fail("Invalid chapter repair span");
        }
        auto value = fernlock::decode_structured_request(request, request_length, chapters::kChapterRequestLimit);
        if (!value) return fail(value.take_error());
        auto review = chapters::review_chapter_repair_request(std::move(value).value());
        if (!review) return fail(review.take_error());
        return EntrySuccess{std::move(review).value(), {}};
    });
}
