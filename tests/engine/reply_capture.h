// Records what an entry hands its EngineReplyCallback, so tests can check
// that exactly one reply came back and what it carried.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "fernlock.h"

namespace enginetest {

struct ReplyCapture {
    int calls = 0;
    std::string json;
    std::vector<std::uint8_t> bytes;
    // Sentinels that no reply leaves in place, so a missing call shows.
    const std::uint8_t* bytes_pointer = reinterpret_cast<const std::uint8_t*>(1);
    std::uint64_t bytes_length = 99;
    const void* context = nullptr;
};

inline void capture_reply(const char* json, uint64_t json_length, const uint8_t* bytes, uint64_t bytes_length,
                          void* context) {
    auto* reply = static_cast<ReplyCapture*>(context);
    ++reply->calls;
    reply->json.assign(json, json_length);
    reply->bytes_pointer = bytes;
    reply->bytes_length = bytes_length;
    if (bytes != nullptr) {
        reply->bytes.assign(bytes, bytes + bytes_length);
    } else {
        reply->bytes.clear();
    }
    reply->context = context;
}

// Like capture_reply, but throws on the first call: the entry must catch it
// and answer once more with its fixed failure text.
inline void capture_reply_throwing_first(const char* json, uint64_t json_length, const uint8_t* bytes,
                                         uint64_t bytes_length, void* context) {
    capture_reply(json, json_length, bytes, bytes_length, context);
    if (static_cast<ReplyCapture*>(context)->calls == 1) throw std::bad_alloc();
}

using TextEntry = void (*)(const char* text, uint64_t text_length, EngineReplyCallback callback, void* context);

// A text entry refuses a null span and one past its 48 MiB limit with
// `refusal`, one reply each, before reading anything; without a callback it
// does nothing.
inline void expect_span_refusals(TextEntry entry, const std::string& refusal) {
    ReplyCapture reply;
    const char one = '{';
    entry(nullptr, 0, capture_reply, &reply);
    EXPECT_EQ(reply.json, refusal);
    entry(&one, 50331649, capture_reply, &reply);
    EXPECT_EQ(reply.json, refusal);
    EXPECT_EQ(reply.calls, 2);
    entry(&one, 1, nullptr, &reply);
    entry(nullptr, 0, nullptr, &reply);
    EXPECT_EQ(reply.calls, 2);
}

}  // namespace enginetest
