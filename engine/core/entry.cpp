#include "core/entry.h"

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
    std::string text;
    const std::vector<std::uint8_t>* bytes = nullptr;
    if (outcome.ok()) {
        text = json::dump(outcome.value().reply);
        bytes = &outcome.value().bytes;
    } else {
        text = json::dump(failure_envelope(outcome.error()));
    }
    // A reply without bytes passes a null pointer and length 0.
    const bool has_bytes = bytes != nullptr && !bytes->empty();
    callback(text.data(), text.size(), has_bytes ? bytes->data() : nullptr, has_bytes ? bytes->size() : 0,
             context);
}

}  // namespace fernlock
