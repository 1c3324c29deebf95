// What every entry with a reply callback shares: the envelope, one callback
// call per entry call, and internal failures caught into the entry's fixed
// text so that nothing crosses the C boundary as an exception.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "fernlock.h"
#include "json/json.h"

namespace fernlock {

// The outcome of an entry's body: the reply object (carrying `ok` true, built
// by the module in its own member order) with optional output bytes, or a
// message. `deferred` holds the bytes behind the reply's placeholders
// (json::defer_bytes); they must stay alive until the reply is sent.
struct EntrySuccess {
    json::Json reply;
    std::vector<std::uint8_t> bytes;
    json::DeferredBytes deferred{};
};
using EntryOutcome = Result<EntrySuccess>;

// {"ok":false,"error":message}
json::Json failure_envelope(std::string message);

// Writes the outcome as compact JSON and calls the callback exactly once.
void send_reply(EngineReplyCallback callback, void* context, const EntryOutcome& outcome);

// Runs an entry body under a catch of every internal failure, which is
// answered with `fixed_failure`; then replies once. The caller has already
// handled a null callback.
template <class Body>
void run_entry(EngineReplyCallback callback, void* context, const char* fixed_failure, Body&& body) {
    EntryOutcome outcome = fail(fixed_failure);
    try {
        outcome = body();
    } catch (...) {
        outcome = fail(fixed_failure);
    }
    try {
        send_reply(callback, context, outcome);
    } catch (...) {
        // Writing the reply itself failed (memory): answer the fixed text.
        const std::string text = json::dump(failure_envelope(fixed_failure));
        callback(text.data(), text.size(), nullptr, 0, context);
    }
}

}  // namespace fernlock
