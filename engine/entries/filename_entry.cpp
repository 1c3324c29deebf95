// The filename entry: template requests and smart rename requests, answered
// once through the reply callback and never with output bytes.
#include "fernlock.h"

#include "core/entry.h"
#include "core/request.h"
#include "filename/template.h"

extern "C" void fernlock_filename_request(const char* request, uint64_t request_length,
                                          EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    fernlock::run_entry(callback, context, "Fernlock internal failure", [&]() -> fernlock::EntryOutcome {
        if (request == nullptr || request_length > fernlock::filename::kMaxRequestBytes) {
            return fernlock::fail("Invalid filename request buffer");
        }
        auto decoded =
            fernlock::decode_structured_request(request, request_length, fernlock::filename::kMaxRequestBytes);
        if (!decoded) return fernlock::fail(decoded.take_error());
        auto answer = fernlock::filename::build_filename(decoded.value());
        if (!answer) return fernlock::fail(answer.take_error());
        return fernlock::EntrySuccess{std::move(answer).value(), {}};
    });
}
