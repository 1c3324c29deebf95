#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/request.h"
#include "fernlock.h"
#include "reply_capture.h"
#include "text/utf8.h"

namespace request_test {

namespace json = fernlock::json;

namespace {

constexpr std::uint64_t kLimit = 1024;

fernlock::Result<json::Json> decode(std::string_view text, std::uint64_t limit = kLimit) {
    return fernlock::decode_structured_request(text.data(), text.size(), limit);
}

std::string error_of(std::string_view text, std::uint64_t limit = kLimit) {
    auto result = decode(text, limit);
    return result.ok() ? "<ok " + json::dump(result.value()) + ">" : result.error();
}

}  // namespace

TEST(StructuredRequest, ByteLimitComesFirst) {
    const std::string exact = "\"" + std::string(kLimit - 2, 'a') + "\"";
    EXPECT_TRUE(decode(exact).ok());
    // One byte more, and invalid UTF-8 at that: the limit is reported.
    EXPECT_EQ(error_of(exact + "\xff"), "Structured input exceeds byte limit");
}

TEST(StructuredRequest, Utf8ValidatorMessages) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"{}\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\"\xe2\x28\xa1\"", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"[\"\xf0\x90\x80\x41\"]", "invalid utf-8 sequence of 3 bytes from index 2"},
        {"\"\xed\xa0\x80\"", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\"\xc0\xaf\"", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"{} \xe2\x82", "incomplete utf-8 byte sequence from index 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(StructuredRequest, GcfHeaderAdmission) {
    struct Case {
        std::string text;
        std::string expected;  // JSON of the value, or the message
    };
    const Case cases[] = {
        {"GCF profile=generic\na=1\n", R"({"a":1})"},
        {" \n\t GCF profile=generic\na=1", R"({"a":1})"},
        {"\xc2\xa0GCF profile=generic\r\na=1\r\n", R"({"a":1})"},
        {"GCF\tprofile=generic version=2\n", "{}"},  // pieces split at any white space; the codec judges the tab
        {"GCF profile=generic version=2\na=1", R"({"a":1})"},
        {"GCF", "Expected a complete generic GCF snapshot"},
        {"GCF profile=graph\n", "Expected a complete generic GCF snapshot"},
        {"GCF profile=generic delta=1\n", "Expected a complete generic GCF snapshot"},
        {"GCF profile=generic session=x\n", "Expected a complete generic GCF snapshot"},
        {"GCF profile=generic unchanged=\n", "Expected a complete generic GCF snapshot"},
        {"GCF base_root=1 profile=generic\n", "Expected a complete generic GCF snapshot"},
        {"GCF profile=generic new_root=2\n", "Expected a complete generic GCF snapshot"},
        {"GCFX profile=generic\n", "Expected a complete generic GCF snapshot"},
    };
    for (const auto& c : cases) {
        auto result = decode(c.text);
        const std::string got = result.ok() ? json::dump(result.value()) : result.error();
        if (c.text.starts_with("GCF\t")) {
            // The admission passes; the codec's own header rule refuses the tab.
            EXPECT_EQ(got, "missing_header: first line does not begin with GCF") << c.text;
        } else {
            EXPECT_EQ(got, c.expected) << c.text;
        }
    }
}

TEST(StructuredRequest, GcfFailuresPassThroughUnchanged) {
    EXPECT_EQ(error_of("GCF profile=generic\na=1\na=2\n"), "duplicate_key: a");
}

TEST(StructuredRequest, DecodedJsonFormIsLimitedToo) {
    // The GCF text is within the limit, but its JSON form is not: quoting and
    // braces make it longer.
    std::string gcf = "GCF profile=generic\n";
    for (int i = 0; gcf.size() < kLimit - 8; ++i) gcf += "k" + std::to_string(i) + "=a\n";
    ASSERT_LE(gcf.size(), kLimit);
    EXPECT_EQ(error_of(gcf), "Decoded input exceeds byte limit");
}

TEST(StructuredRequest, JsonPathTakesInputAsReceived) {
    // A no-break space is white space for the GCF test but not for JSON.
    const std::string error = error_of("\xc2\xa0{}");
    EXPECT_NE(error.find("line 1, column"), std::string::npos) << error;
    EXPECT_EQ(error_of(" [1, \"x\", null] "), "<ok [1,\"x\",null]>");
    EXPECT_EQ(error_of("\"bare\""), "<ok \"bare\">");
}

// Request integers are 64-bit: one beyond that is the reader's refusal, in
// either variant, never a double that a module would judge instead.
TEST(StructuredRequest, IntegersBeyond64BitsAreRefusedByTheReader) {
    const std::string text = R"({"startTime":0,"endTime":123456789012345678901234567890})";
    const std::string expected =
        "parse error at line 1, column 26: integer 123456789012345678901234567890 is outside the 64-bit range "
        "[-9223372036854775808, 18446744073709551615]";
    EXPECT_EQ(error_of(text), expected);
    auto object = fernlock::decode_structured_object(text.data(), text.size(), kLimit);
    EXPECT_EQ(object.ok() ? "<ok>" : object.error(), expected);
    EXPECT_EQ(error_of(R"({"endTime":18446744073709551615,"startTime":-9223372036854775808})"),
              R"(<ok {"endTime":18446744073709551615,"startTime":-9223372036854775808}>)");
}

TEST(StructuredRequest, ObjectVariantRefusesOtherValuesInTheReader) {
    const std::string text = "[1]";
    auto result = fernlock::decode_structured_object(text.data(), text.size(), kLimit);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("expected an object"), std::string::npos);
    const std::string gcf = "GCF profile=generic\n## [1]: 5\n";
    result = fernlock::decode_structured_object(gcf.data(), gcf.size(), kLimit);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("expected an object"), std::string::npos);
}

// A syntax error on a non-ASCII character is reported by the reader with its
// line and column, quoting the character whole so the message stays UTF-8.
TEST(StructuredRequest, SyntaxErrorsOnNonAsciiCharactersStayUtf8) {
    struct Case {
        std::string text;
        std::string quoted;  // the character the message must quote whole
        const char* where;
    };
    const Case cases[] = {
        {"\xc2\xa0{}", "\xc2\xa0", "line 1, column 1"},                    // leading no-break space
        {"{\"a\":1}\xc3\xa9", "\xc3\xa9", "line 1, column 8"},             // stray character after the object
        {"\xe2\x80\x8bGCF profile=generic\n", "\xe2\x80\x8b", "line 1, column 1"},  // zero-width space
        {"{\n \"a\": \xf0\x9f\x8e\xb5}", "\xf0\x9f\x8e\xb5", "line 2, column 7"},  // four-byte character
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.text);
        EXPECT_FALSE(fernlock::text::validate_utf8(error).has_value()) << error;
        EXPECT_NE(error.find(c.where), std::string::npos) << error;
        EXPECT_NE(error.find(c.quoted + "'"), std::string::npos) << error;
    }
}

// A NUL byte ends nothing: the request is the whole text, whichever variant
// reads it, and a NUL before a GCF header makes the request JSON.
TEST(StructuredRequest, NulByteIsRefusedWithItsPosition) {
    using namespace std::string_literals;
    const std::string refused = ": a NUL byte is not allowed in JSON";
    for (const std::string& text : {"{\"a\":1}\0garbage]]]"s, "\0GCF profile=generic\na=1\n"s}) {
        const std::string expected = "parse error at line 1, column " + std::to_string(text.find('\0') + 1) + refused;
        EXPECT_EQ(error_of(text), expected) << json::dump(json::Json(text));
        auto object = fernlock::decode_structured_object(text.data(), text.size(), kLimit);
        EXPECT_EQ(object.ok() ? "<ok>" : object.error(), expected) << json::dump(json::Json(text));
    }
    // A GCF snapshot followed by a NUL is refused by the GCF reader.
    EXPECT_FALSE(decode("GCF profile=generic\na=1\n\0{}"s).ok());
}

// Every entry that reads a request answers the reader's message for a NUL
// after a complete value, before any check of its own.
TEST(StructuredRequest, EntriesReplyTheNulMessage) {
    using namespace std::string_literals;
    using Call = std::function<void(const char*, std::uint64_t, enginetest::ReplyCapture*)>;
    const std::uint8_t no_tag[] = {'x'};
    struct Case {
        const char* name;
        Call call;
    };
    const Case cases[] = {
        {"lyrics", [](const char* r, std::uint64_t n, auto* reply) {
             fernlock_lyrics_validate(r, n, enginetest::capture_reply, reply);
         }},
        {"lrc", [](const char* r, std::uint64_t n, auto* reply) {
             fernlock_lrc_request(r, n, enginetest::capture_reply, reply);
         }},
        {"chapters", [](const char* r, std::uint64_t n, auto* reply) {
             fernlock_chapter_validate(r, n, enginetest::capture_reply, reply);
         }},
        {"chapter repair", [](const char* r, std::uint64_t n, auto* reply) {
             fernlock_chapter_repair_review(r, n, enginetest::capture_reply, reply);
         }},
        {"filename", [](const char* r, std::uint64_t n, auto* reply) {
             fernlock_filename_request(r, n, enginetest::capture_reply, reply);
         }},
        {"id3v1", [](const char* r, std::uint64_t n, auto* reply) {
             fernlock_id3v1_request(nullptr, 0, r, n, enginetest::capture_reply, reply);
         }},
        {"rich", [&](const char* r, std::uint64_t n, auto* reply) {
             fernlock_rich_metadata(no_tag, sizeof no_tag, r, n, enginetest::capture_reply, reply);
         }},
        {"compatibility", [&](const char* r, std::uint64_t n, auto* reply) {
             fernlock_compatibility_plan(no_tag, sizeof no_tag, r, n, enginetest::capture_reply, reply);
         }},
        {"secondary", [&](const char* r, std::uint64_t n, auto* reply) {
             fernlock_secondary_tag_review(no_tag, sizeof no_tag, nullptr, 0, r, n, enginetest::capture_reply, reply);
         }},
    };
    const std::string request = "{}\0garbage]]]"s;
    for (const auto& c : cases) {
        enginetest::ReplyCapture reply;
        c.call(request.data(), request.size(), &reply);
        EXPECT_EQ(reply.calls, 1) << c.name;
        EXPECT_EQ(reply.json,
                  R"({"ok":false,"error":"parse error at line 1, column 3: a NUL byte is not allowed in JSON"})")
            << c.name;
    }
}

TEST(EscapeInvalidUtf8, KeepsUtf8AndEscapesStrayBytes) {
    using fernlock::text::escape_invalid_utf8;
    EXPECT_EQ(escape_invalid_utf8("caf\xc3\xa9 \xf0\x9f\x8e\xb5"), "caf\xc3\xa9 \xf0\x9f\x8e\xb5");
    EXPECT_EQ(escape_invalid_utf8("last read: '\xc3'"), "last read: '\\xC3'");
    EXPECT_EQ(escape_invalid_utf8("\xe2\x82 and \xff\xc3\xa9"), "\\xE2\\x82 and \\xFF\xc3\xa9");
}

}  // namespace request_test
