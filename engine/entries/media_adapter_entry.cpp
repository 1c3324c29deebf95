#include "fernlock.h"

#include "core/entry.h"
#include "media/adapter.h"

namespace {

// This entry never answers bytes, and says so with a null pointer rather
// than the shared placeholder.
struct NullBytesReply {
    EngineReplyCallback callback;
    void* context;
};

void reply_without_bytes(const char* json, uint64_t json_length, const uint8_t*, uint64_t, void* context) {
    const auto* reply = static_cast<const NullBytesReply*>(context);
    reply->callback(json, json_length, nullptr, 0, reply->context);
}

}  // namespace

extern "C" void fernlock_media_adapter(CallerStreamCallback stream_callback, void* stream_user_data,
                                       const char* edits, uint64_t edits_length, EngineReplyCallback callback,
                                       void* context) {
    if (stream_callback == nullptr || callback == nullptr) return;
    NullBytesReply reply{callback, context};
    fernlock::run_entry(reply_without_bytes, &reply, fernlock::media::kMediaAdapterFailedMessage,
                        [&]() -> fernlock::EntryOutcome {
                            fernlock::CallerStream stream(stream_callback, stream_user_data, edits != nullptr);
                            auto answer = fernlock::media::adapt_media(stream, {edits, edits_length});
                            if (!answer) return fernlock::fail(answer.take_error());
                            return fernlock::EntrySuccess{std::move(answer).value(), {}};
                        });
}
