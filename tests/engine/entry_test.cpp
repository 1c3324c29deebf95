#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/entry.h"
#include "reply_capture.h"

namespace {

using Reply = enginetest::ReplyCapture;

}  // namespace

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
