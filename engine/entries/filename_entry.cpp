// The filename entry: template requests and smart rename requests, answered
// once through the reply callback and never with output bytes.
#include "fernlock.h"

#include "core/entry.h"
#include "core/request.h"
#include "filename/template.h"

namespace {

// The reply always passes a null byte buffer of length 0.
struct NullBytesReply {
    EngineReplyCallback callback;
    void* context;
};

void reply_without_bytes(const char* json, uint64_t json_length, const uint8_t*, uint64_t, void* context) {
    const auto* reply = static_cast<const NullBytesReply*>(context);
    reply->callback(json, json_length, nullptr, 0, reply->context);
}

}  // namespace

extern "C" void fernlock_filename_request(const char* request, uint64_t request_length,
                                          EngineReplyCallback callback, void* context) {
    if (callback == nullptr) return;
    NullBytesReply reply{callback, context};
    fernlock::run_entry(reply_without_bytes, &reply, "Fernlock internal failure", [&]() -> fernlock::EntryOutcome {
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
