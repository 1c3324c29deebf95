#include "core/entry.h"

#include "core/kept_buffer.h"
#include "text/utf8.h"

namespace fernlock {

json::Json failure_envelope(std::string message) {
    json::Json reply = json::Json::object();
    reply["ok"] = false;
    // A message may quote input; whatever it quotes, the reply stays UTF-8.
    reply["error"] = text::escape_invalid_utf8(std::move(message));
    return reply;
}

void send_reply(EngineReplyCallback callback, void* context, const EntryOutcome& outcome) {
    // The callback sees the text only during the call, so its buffer serves
    // the thread's next reply.
    std::string text = take_kept_buffer<std::string>();
    const std::vector<std::uint8_t>* bytes = nullptr;
    if (outcome.ok()) {
        // One buffer for the whole reply: an inspection carries every picture
        // as a long base64 text, which would otherwise be copied each time
        // the text grew past it; deferred pictures are encoded straight into it.
        const json::Json& reply = outcome.value().reply;
        const json::DeferredBytes& deferred = outcome.value().deferred;
        text.reserve(json::compact_size_hint(reply, deferred));
        json::dump_to(reply, text, deferred);
        bytes = &outcome.value().bytes;
    } else {
        text = json::dump(failure_envelope(outcome.error()));
    }
    // A reply without bytes passes a null pointer and length 0.
    const bool has_bytes = bytes != nullptr && !bytes->empty();
    callback(text.data(), text.size(), has_bytes ? bytes->data() : nullptr, has_bytes ? bytes->size() : 0,
             context);
    keep_buffer(std::move(text));
}

}  // namespace fernlock
