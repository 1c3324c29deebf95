/*
 * Runs small entry bodies through run_entry and checks the reply that reaches the callback. A body
 * may return a success with JSON and raw bytes, return a failure, or throw. The capture object
 * counts replies and keeps their text, which lets the tests demand exactly one complete reply per
 * call. Later replies on the same thread must show no trace of earlier ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/entry.h"
#include "reply_capture.h"

namespace entry_test {

namespace {

using Reply = enginetest::ReplyCapture;

}  // namespace

// A returned failure keeps its own message, while anything thrown is replaced by the fallback text
// given to run_entry, so "boom" never reaches the caller. Keys keep the order they were set in,
// with zeta before alpha.
TEST(EntryContract, EnvelopesAndOneReply) {
    struct Case {
        std::function<fernlock::EntryOutcome()> body;
        std::string json;
        std::string bytes;
    };
    const Case cases[] = {
        {[] {
             fernlock::EntrySuccess success;
             success.reply = fernlock::json::Json::object();
             success.reply["ok"] = true;
             success.reply["zeta"] = "\x01";
             success.reply["alpha"] = 1;
             success.bytes = {'I', 'D', '3'};
             return fernlock::EntryOutcome(std::move(success));
         },
         R"({"ok":true,"zeta":"\u0001","alpha":1})", "ID3"},
        {[] { return fernlock::EntryOutcome(fernlock::fail("Edits must be an object")); },
         R"({"ok":false,"error":"Edits must be an object"})", ""},
        {[]() -> fernlock::EntryOutcome { throw std::runtime_error("boom"); },
         R"({"ok":false,"error":"Rich metadata failed"})", ""},
        {[]() -> fernlock::EntryOutcome { throw std::bad_alloc(); },
         R"({"ok":false,"error":"Rich metadata failed"})", ""},
    };
    for (const auto& c : cases) {
        Reply reply;
        fernlock::run_entry(enginetest::capture_reply, &reply, "Rich metadata failed", c.body);
        EXPECT_EQ(reply.calls, 1);
        EXPECT_EQ(reply.json, c.json);
        EXPECT_EQ(reply.bytes_length, c.bytes.size());
        EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), c.bytes);
    }
}

// The order of sizes is the point of this test: shrinking after a long reply would expose leftover
// text.
TEST(EntryContract, EachReplyIsExactlyItsOwnTextWhateverCameBefore) {
    // Replies of one thread share a kept buffer: a long reply with a picture,
    // then shorter ones, a failure, and one too large to be kept.
    const auto reply_with = [](std::size_t picture_bytes) {
        return [picture_bytes] {
            fernlock::EntrySuccess success;
            success.reply = fernlock::json::Json::object();
            success.reply["ok"] = true;
            success.reply["data"] = fernlock::json::base64_bytes(std::vector<std::uint8_t>(picture_bytes, 0xFF));
            return fernlock::EntryOutcome(std::move(success));
        };
    };
    const auto expected = [](std::size_t picture_bytes) {
        // Three 0xFF bytes encode to four slashes. Every size used is a multiple of three, so no
        // padding sign appears; 30 bytes give 40 slashes.
        return R"({"ok":true,"data":")" + std::string(picture_bytes / 3 * 4, '/') + "\"}";
    };
    for (const std::size_t size : {std::size_t{300000}, std::size_t{3}, std::size_t{0}, std::size_t{9} << 20,
                                   std::size_t{30}}) {
        Reply reply;
        fernlock::run_entry(enginetest::capture_reply, &reply, "Rich metadata failed", reply_with(size));
        EXPECT_EQ(reply.json, expected(size)) << size;
        // A failure follows every size, so the short text is also tried right after the largest
        // reply.
        Reply failure;
        fernlock::run_entry(enginetest::capture_reply, &failure, "Rich metadata failed",
                            [] { return fernlock::EntryOutcome(fernlock::fail("No")); });
        EXPECT_EQ(failure.json, R"({"ok":false,"error":"No"})");
    }
}

}  // namespace entry_test
