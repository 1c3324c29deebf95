/*
 * Checks how LRC lyric text is turned into a JSON reply, how cues and tags are written back as
 * LRC, and how the C entry point carries both. The tests are mostly tables that pair an input with
 * the exact reply or refusal, and small helpers fold success and failure into one string so a
 * single comparison covers either. Parser and formatter are called directly for grammar, limits
 * and messages. The entry tests go through fernlock_lrc_request, whose answer arrives by callback,
 * and end with a format-then-parse round trip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "chapters/lrc.h"
#include "fernlock.h"
#include "json/json.h"
#include "reply_capture.h"

namespace lrc_test {

namespace {

using fernlock::chapters::format_lrc;
using fernlock::chapters::parse_lrc;
using fernlock::chapters::parse_lrc_timestamp;
using fernlock::json::Json;

// The literal is split after \x93 because a hex escape takes in all hex digits that follow it.
// Joined to 4096, the escape would swallow those digits and no longer be the last byte of the en
// dash.
const std::string kNeedCues = "LRC needs 1\xE2\x80\x93" "4096 timed lines";

// A parse failure is recorded against the running test, and a default Json is returned so the
// caller can go on. The text and the reader's message are both logged.
Json parse_json(const std::string& text) {
    auto value = fernlock::json::parse(text);
    if (!value) ADD_FAILURE() << text << ": " << value.error();
    return value ? value.value() : Json();
}

// The parse reply for the given cues and tags.
std::string parsed(const std::string& cues, const std::string& metadata = "[]", const std::string& offset = "null",
                   bool reordered = false) {
    // The reply is glued together as text, so comparing against it also checks member order and
    // number spelling. The arguments are raw JSON, which is why a missing offset is the word null.
    // offsetApplied is fixed at false: the parser reports an offset but leaves cue times as
    // written.
    return R"({"ok":true,"cues":)" + cues + R"(,"metadata":)" + metadata + R"(,"offsetMs":)" + offset +
           R"(,"offsetApplied":false,"reordered":)" + (reordered ? "true" : "false") + "}";
}

// Folds the result into one string, either the dumped reply or the bare error message, so a table
// row needs just one expected column.
std::string parse_outcome(const std::string& text) {
    auto result = parse_lrc(text);
    return result ? fernlock::json::dump(result.value()) : result.error();
}

// The request is read as JSON first. A typo in a test's JSON therefore shows up as a recorded
// failure from parse_json, besides whatever format_lrc then says.
std::string format_outcome(const std::string& request) {
    auto result = format_lrc(parse_json(request));
    return result ? result.value() : result.error();
}

using Reply = enginetest::ReplyCapture;

// The reply is a local that the callback fills through the user pointer, so the callback has to
// run before fernlock_lrc_request returns. Exactly one call is required, and the separate byte
// output must stay empty because LRC answers are JSON alone.
std::string call_lrc(const char* data, std::uint64_t length) {
    Reply reply;
    fernlock_lrc_request(data, length, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.bytes_length, 0u);
    return reply.json;
}

// Passes the stored size instead of relying on a terminator, so the request's length is exact even
// when it is padded to the limit.
std::string call_lrc(const std::string& request) { return call_lrc(request.data(), request.size()); }

// Builds the entry's failure reply with ok before error. The result is compared as text, so this
// order matters.
std::string refusal(const std::string& message) {
    return fernlock::json::dump(Json{{"ok", false}, {"error", message}});
}

// Returns an empty string for a count of zero. Reserving first avoids regrowing the buffer for the
// inputs with thousands of pieces.
std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace

// Works on the text between the brackets. The fraction is scaled by its digit count: .3 is 300 ms,
// .34 is 340 ms and .005 is 5 ms. Seconds need two digits below 60. The top value is 71582 * 60000
// + 47295 = 4294967295, the largest 32-bit number, so .296 is refused. An empty optional marks a
// refusal.
TEST(LrcTimestamp, Grammar) {
    struct Case {
        const char* inside;
        std::optional<std::uint32_t> ms;
    };
    const Case cases[] = {
        {"00:12.34", 12340},     {"00:12.3", 12300},       {"00:12.345", 12345},     {"00:12", 12000},
        {"0:00.05", 50},         {"0:00.005", 5},          {"71582:47.295", 4294967295u},
        {"00000001:00", 60000},  {"71582:47.296", {}},     {"123456789:00", {}},     {"00:12.", {}},
        {"0:60.00", {}},         {"00:1.00", {}},          {"00:123", {}},           {"00:12.3456", {}},
        {"-1:00", {}},           {" 00:12", {}},           {"1:02:03", {}},          {":12", {}},
        {"00:12.3x", {}},        {"ar:x", {}},             {"", {}},
    };
    // Comparing optionals keeps a refusal apart from a valid time of zero.
    for (const auto& c : cases) EXPECT_EQ(parse_lrc_timestamp(c.inside), c.ms) << c.inside;
}

// Covers accepted input first, then the refusals and which of two errors is reported.
TEST(LrcParse, LinesTagsAndOrder) {
    struct Case {
        std::string text;
        std::string expected;  // the reply, or the refusal
    };
    // Several timestamps before one text give one cue each, and the cues are then sorted by time:
    // Chorus at 1000 and 5000 with Verse at 3000 sets reordered to true. Equal times keep file
    // order. Once a timestamp has been read, a tag such as [ar:x] is plain text. Blank lines
    // produce no cue but still count in line numbers, and a CRLF pair counts as one line break.
    const Case cases[] = {
        {"[00:12.34]Hello", parsed(R"([{"time":12340,"text":"Hello"}])")},
        {"[00:01]  lead", parsed(R"([{"time":1000,"text":"  lead"}])")},
        {"[00:01]", parsed(R"([{"time":1000,"text":""}])")},
        {"[00:01.00][00:05.00]Chorus\n[00:03.00]Verse",
         parsed(R"([{"time":1000,"text":"Chorus"},{"time":3000,"text":"Verse"},{"time":5000,"text":"Chorus"}])", "[]",
                "null", true)},
        {"[00:01.00]a\n[00:01.00]c", parsed(R"([{"time":1000,"text":"a"},{"time":1000,"text":"c"}])")},
        {"\xEF\xBB\xBF\xEF\xBB\xBF[00:01]a\r\n\r\n[00:02]b\r",
         parsed(R"([{"time":1000,"text":"a"},{"time":2000,"text":"b"}])")},
        {"[00:01.00][ar:x]text", parsed(R"([{"time":1000,"text":"[ar:x]text"}])")},
        {"[00:01.00]a <b> c", parsed(R"([{"time":1000,"text":"a <b> c"}])")},
        {"[00:01.00]a <00:02 < b>", parsed(R"([{"time":1000,"text":"a <00:02 < b>"}])")},
        {"[ar: spaced ]\n[x-y_1:]\n[00:01]a",
         parsed(R"([{"time":1000,"text":"a"}])", R"([{"key":"ar","value":" spaced "},{"key":"x-y_1","value":""}])")},
        {"[offset:+250]\n[00:01]a", parsed(R"([{"time":1000,"text":"a"}])", R"([{"key":"offset","value":"+250"}])", "250")},
        {"[OFFSET:-40]\n[00:01]a", parsed(R"([{"time":1000,"text":"a"}])", R"([{"key":"OFFSET","value":"-40"}])", "-40")},
        {"[offset:-2147483648]\n[00:01]a",
         parsed(R"([{"time":1000,"text":"a"}])", R"([{"key":"offset","value":"-2147483648"}])", "-2147483648")},
        // Refusals, each naming its line where the grammar fails.
        {"[00:12.]x", "LRC line 1: expected a timestamp or metadata tag"},
        {"\n\n[0:60.00]x", "LRC line 3: expected a timestamp or metadata tag"},
        {"[00:01]a\r\n\r\n[00:1.00]x", "LRC line 3: expected a timestamp or metadata tag"},
        {"[00:01]a\nplain words", "LRC line 2: expected a timestamp or metadata tag"},
        {"[00:01]a\n[00:01.00", "LRC line 2: missing closing bracket"},
        {"[00:01]a\n[00:02][00:03", "LRC line 2: missing closing bracket"},
        {"[ar:Artist]\n[ti:Title]", kNeedCues},
        {"", kNeedCues},
        {"[ti]\n[00:01]a", "Invalid LRC metadata"},
        {"[]\n[00:01]a", "Invalid LRC metadata"},
        {"[123:x]\n[00:01]a", "Invalid LRC metadata key"},
        {"[" + std::string(65, 'k') + ":x]\n[00:01]a", "Invalid LRC metadata key"},
        {"[ar:x]y]\n[00:01]a", "LRC metadata cannot contain brackets"},
        {"[ar:" + std::string(1025, 'v') + "]\n[00:01]a", "LRC text exceeds limits or contains an embedded line break/NUL"},
        {"[00:01]a\rb", "LRC text exceeds limits or contains an embedded line break/NUL"},
        {"[offset:2147483648]\n[00:01]a", "LRC offset must be a signed 32-bit millisecond integer"},
        {"[offset:+]\n[00:01]a", "LRC offset must be a signed 32-bit millisecond integer"},
        {"[offset:10]\n[Offset:10]\n[00:01]a", "Multiple LRC offsets require explicit resolution"},
        {"[00:01.00]<00:01.50>word", "Enhanced word-timed LRC requires a separate reviewed conversion"},
        {"[00:01.00]a <x <00:02> y", "Enhanced word-timed LRC requires a separate reviewed conversion"},
        // Line errors come before cue-list errors, cue-list errors before the offset.
        {"[00:01]<00:01>x\nbad", "LRC line 2: expected a timestamp or metadata tag"},
        {"[offset:1]\n[offset:2]\n[00:01]<00:01>x", "Enhanced word-timed LRC requires a separate reviewed conversion"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
}

// Each refused input goes over one bound by the smallest step, so a wrong comparison in the parser
// shows up. Inputs are labelled by name because printing them would flood the log.
TEST(LrcParse, Limits) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // All 4096 tags sit on one line, which is the per-line maximum. The "4097 cues" row can then
    // pass that check and fail on the total when its second line adds one more cue.
    const std::string tags4096 = repeat("[0:00]", 4096);
    // "[00:01]a" is 8 bytes, so 262137 line breaks make 262145, one above 256 KiB. The NUL row
    // passes a length of 9 because the string would otherwise end before the NUL. In the last row
    // 40000 + 25537 = 65537 text bytes, with neither cue over 65536 by itself.
    const Case cases[] = {
        {"262,145 bytes", "[00:01]a" + std::string(262137, '\n'), "LRC exceeds 256 KiB or contains NUL"},
        {"NUL", std::string("[00:01]a\0", 9), "LRC exceeds 256 KiB or contains NUL"},
        {"4097 tags on one line", repeat("[0:00]", 4097) + "a", "Too many timestamps on one LRC line"},
        {"4097 cues", tags4096 + "a\n[0:01]b", "At most 4096 LRC timed lines are supported"},
        {"129 tags", repeat("[ar:x]\n", 129) + "[0:01]b", "At most 128 LRC metadata tags are supported"},
        {"65,537 text bytes", "[00:01]" + std::string(40000, 'a') + "\n[00:02]" + std::string(25537, 'b'),
         "LRC exceeds 65536 lyric text bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.expected) << c.name;

    // The bounds themselves pass.
    auto exact = parse_lrc("[00:01]a" + std::string(262136, '\n'));
    // 8 + 262136 = 262144 bytes, exactly 256 KiB. The error text is evaluated only if the check
    // fails.
    EXPECT_TRUE(exact.ok()) << exact.error();
    auto full = parse_lrc(repeat("[ar:x]\n", 128) + tags4096 + "a");
    // This must stop the test on failure, since the lines below read members from the reply.
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->at("cues").size(), 4096u);
    EXPECT_EQ(full->at("metadata").size(), 128u);
}

// Metadata lines come first, then cues in the order given. Times are split into minutes, seconds
// and three fraction digits: 61005 is 1 * 60000 + 1 * 1000 + 5, so [01:01.005]. Minutes are padded
// to two digits and grow beyond that when needed.
TEST(LrcFormat, LinesAndRefusals) {
    struct Case {
        std::string request;
        std::string expected;  // the LRC text, or the refusal
    };
    // One valid cue, shared by the metadata rows so that the cue checks pass and the metadata
    // error is the one reported.
    const std::string cue = R"([{"time":1000,"text":"a"}])";
    // Equal times are allowed and not rearranged, but a decreasing time is refused instead of
    // sorted. A time written 1.0 is refused although its value is whole, so the JSON number type
    // counts. Text starting with [00:01] is refused because reading it back would take it as a
    // second timestamp, while "[unclosed" cannot be mistaken for one. The last row repeats 128
    // tags with trailing commas and closes with a 129th.
    const Case cases[] = {
        {R"({"cues":[{"time":0,"text":"Hi"}],"metadata":[]})", "[00:00.000]Hi\n"},
        {R"({"cues":[{"time":61005,"text":"x"}],"metadata":[]})", "[01:01.005]x\n"},
        {R"({"cues":[{"time":4294967295,"text":"x"}],"metadata":[]})", "[71582:47.295]x\n"},
        {R"({"cues":[{"time":5,"text":"b"},{"time":5,"text":"a"}],"metadata":[{"key":"ar","value":"Artist"},)"
         R"({"key":"offset","value":"-40"}]})",
         "[ar:Artist]\n[offset:-40]\n[00:00.005]b\n[00:00.005]a\n"},
        {R"({"cues":[{"time":1,"text":"[unclosed"}],"metadata":[]})", "[00:00.001][unclosed\n"},
        {R"({"metadata":[]})", "LRC cues must be an array"},
        {R"({"cues":[],"metadata":[]})", kNeedCues},
        {R"({"cues":[{"time":2,"text":"a"},{"time":1,"text":"b"}],"metadata":[]})", "LRC cues must be chronological"},
        {R"({"cues":[{"time":1,"text":"a","x":0}],"metadata":[]})", "LRC cue requires only time and text"},
        {R"({"cues":[{"time":-1,"text":"a"}],"metadata":[]})", "LRC time must be an unsigned 32-bit millisecond integer"},
        {R"({"cues":[{"time":4294967296,"text":"a"}],"metadata":[]})",
         "LRC time must be an unsigned 32-bit millisecond integer"},
        {R"({"cues":[{"time":1.0,"text":"a"}],"metadata":[]})", "LRC time must be an unsigned 32-bit millisecond integer"},
        {R"({"cues":[{"time":1,"text":5}],"metadata":[]})", "LRC cue text must be a string"},
        {R"({"cues":[{"time":1,"text":"a\nb"}],"metadata":[]})",
         "LRC text exceeds limits or contains an embedded line break/NUL"},
        {R"({"cues":[{"time":1,"text":"[00:01]x"}],"metadata":[]})",
         "LRC line text cannot begin with another timestamp; use a reviewed alternative"},
        {R"({"cues":[{"time":1,"text":"a<00:01.5>b"}],"metadata":[]})",
         "Enhanced word-timed LRC requires a separate reviewed conversion"},
        {R"({"cues":)" + cue + R"(,"metadata":{}})", "LRC metadata must be an array"},
        {R"({"cues":)" + cue + R"(,"metadata":[{"key":"ar"}]})", "LRC metadata requires only key and value"},
        {R"({"cues":)" + cue + R"(,"metadata":[{"key":5,"value":"x"}]})", "LRC key must be a string"},
        {R"({"cues":)" + cue + R"(,"metadata":[{"key":"ar","value":null}]})", "LRC value must be a string"},
        {R"({"cues":)" + cue + R"(,"metadata":[{"key":"a b","value":"x"}]})", "Invalid LRC metadata key"},
        {R"({"cues":)" + cue + R"(,"metadata":[{"key":"ar","value":"a]"}]})", "LRC metadata cannot contain brackets"},
        {R"({"cues":)" + cue + R"(,"metadata":[{"key":"Offset","value":"1.5"}]})",
         "LRC offset must be a signed 32-bit millisecond integer"},
        {R"({"cues":)" + cue + R"(,"metadata":[{"key":"offset","value":"1"},{"key":"OFFSET","value":"1"}]})",
         "Multiple LRC offsets require explicit resolution"},
        {R"({"cues":)" + cue + R"(,"metadata":[)" + repeat(R"({"key":"ar","value":"x"},)", 128) +
             R"({"key":"ar","value":"x"}]})",
         "At most 128 LRC metadata tags are supported"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_outcome(c.request), c.expected) << c.request;
}

TEST(LrcFormat, OutputBound) {
    // Every rule holds, yet 128 long tags and 4096 long cue lines pass 256 KiB.
    std::string metadata;
    // Keys have 64 characters and values 1024, the longest that pass. With brackets, colon and
    // line break each tag line takes 1092 bytes, so 128 of them take 139776.
    for (int i = 0; i < 128; ++i) {
        metadata += std::string(i ? "," : "") + R"({"key":")" + std::string(64, 'k') + R"(","value":")" + std::string(1024, 'v') +
                    R"("})";
    }
    std::string cues;
    // The largest time gives the 14-byte stamp [71582:47.295]. With 16 text bytes and a line break
    // that is 31 bytes a line, or 126976 for 4096 lines. Together with the tags this makes 266752
    // bytes, above 262144, while the cue text stays at exactly 65536.
    for (int i = 0; i < 4096; ++i) cues += std::string(i ? "," : "") + R"({"time":4294967295,"text":")" +
                                           std::string(16, 't') + R"("})";
    const std::string request = R"({"cues":[)" + cues + R"(],"metadata":[)" + metadata + "]}";
    // The refusal has to come from the size of the output, as no single cue or tag breaks a rule.
    EXPECT_EQ(format_outcome(request), "Formatted LRC exceeds 256 KiB");
}

// Tests the envelope around the two operations, including how a request with the wrong members is
// refused.
TEST(LrcEntry, RequestShapes) {
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::string action_message = "Use only action/text for parse, or action/cues/metadata for format";
    // Member order is free, but the number of members must fit the action. A parse request with
    // body instead of text has the right count, so it gets past the action check and fails on the
    // text. With meta in place of metadata, valid cues lead to the metadata error but empty cues
    // are reported first, so cues are checked before metadata.
    const Case cases[] = {
        {R"({"action":"parse","text":"[00:01]a"})", parsed(R"([{"time":1000,"text":"a"}])")},
        {R"({"text":"[00:01]a","action":"parse"})", parsed(R"([{"time":1000,"text":"a"}])")},
        {R"({"action":"format","cues":[{"time":1000,"text":"a"}],"metadata":[]})",
         R"({"ok":true,"text":"[00:01.000]a\n"})"},
        {"[]", refusal("LRC request must be an object")},
        {R"({"action":"parse","text":"x","y":1})", refusal(action_message)},
        {R"({"action":"parse"})", refusal(action_message)},
        {R"({"action":"render","text":"x"})", refusal(action_message)},
        {R"({"action":5,"text":"x"})", refusal(action_message)},
        {R"({"act":"parse","text":"x"})", refusal(action_message)},
        {R"({"action":"format","cues":[]})", refusal(action_message)},
        {R"({"action":"parse","body":"x"})", refusal("LRC text must be a string")},
        {R"({"action":"parse","text":5})", refusal("LRC text must be a string")},
        {R"({"action":"format","cues":[{"time":1,"text":"a"}],"meta":[]})", refusal("LRC metadata must be an array")},
        {R"({"action":"format","cues":[],"meta":[]})", refusal(kNeedCues)},
        {R"({"action":"parse","text":"nope"})", refusal("LRC line 1: expected a timestamp or metadata tag")},
        // GCF requests.
        {"GCF profile=generic\naction=parse\ntext=\"[00:01.00]Hi\"\n", parsed(R"([{"time":1000,"text":"Hi"}])")},
        {"GCF profile=generic\naction=format\n## cues [1]\n@0 {}\n  time=1000\n  text=Hi\nmetadata[0]:\n",
         R"({"ok":true,"text":"[00:01.000]Hi\n"})"},
        {"GCF profile=generic session=1\n", refusal("Expected a complete generic GCF snapshot")},
    };
    for (const auto& c : cases) EXPECT_EQ(call_lrc(c.request), c.reply) << c.request;
}

TEST(LrcEntry, SpansAndCallback) {
    // A null pointer with length zero still gets a refusal through the callback, not silence.
    EXPECT_EQ(call_lrc(nullptr, 0), refusal("Invalid LRC request span"));
    // One byte above 2097152. The span message, instead of a JSON syntax error for blank input,
    // shows that the length is checked before the content is read.
    const std::string over(2097153, ' ');
    EXPECT_EQ(call_lrc(over), refusal("Invalid LRC request span"));
    const std::string request = R"({"action":"parse","text":"[00:01]a"})";
    // Trailing spaces bring a valid request to exactly 2097152 bytes. They are JSON whitespace, so
    // the reply is the same as without them.
    EXPECT_EQ(call_lrc(request + std::string(2097152 - request.size(), ' ')), parsed(R"([{"time":1000,"text":"a"}])"));
    // Only the failure flag is compared here, so the wording of the syntax error can change
    // without breaking this test.
    EXPECT_EQ(parse_json(call_lrc("{\"action\"")).at("ok"), false);
    // With no callback there is nowhere to send an answer, so the check is just that the call
    // returns.
    fernlock_lrc_request(nullptr, 1, nullptr, nullptr);
}

// What the export writes, the import reads back unchanged.
TEST(LrcEntry, FormatThenParseRoundTrip) {
    // Times never decrease, as the formatter requires, which is also why reordered must come back
    // false. The cues include empty text, leading spaces, two equal times and a character outside
    // the basic plane. 3600000 ms is written as 60 minutes, since the timestamp grammar has no
    // hours field.
    const Json cues = parse_json(
        R"([{"time":0,"text":""},{"time":999,"text":"  leading spaces"},{"time":999,"text":"same time"},)"
        R"({"time":61005,"text":"a <b> c"},{"time":3600000,"text":"[ar:x] bracketed"},)"
        R"({"time":4294967295,"text":"\u00e9\ud83c\udfb5 end"}])");
    // The value "v:w" has a colon of its own, so it survives only if the tag is split at the first
    // one. "+0250" must stay as written in the metadata even though it is also read as a number.
    const Json metadata = parse_json(
        R"([{"key":"ti","value":" Title "},{"key":"ar","value":""},{"key":"Offset","value":"+0250"},)"
        R"({"key":"x-1_y","value":"v:w"}])");
    const Json format_request = {{"action", "format"}, {"cues", cues}, {"metadata", metadata}};

    const Json formatted = parse_json(call_lrc(fernlock::json::dump(format_request)));
    // Without a successful reply there is no text member for the next request to use, so the test
    // stops here.
    ASSERT_EQ(formatted.at("ok"), true) << formatted.dump();
    const Json parse_request = {{"action", "parse"}, {"text", formatted.at("text")}};
    const Json reparsed = parse_json(call_lrc(fernlock::json::dump(parse_request)));
    ASSERT_EQ(reparsed.at("ok"), true) << reparsed.dump();

    EXPECT_TRUE(fernlock::json::equal(reparsed.at("cues"), cues)) << reparsed.dump();
    EXPECT_TRUE(fernlock::json::equal(reparsed.at("metadata"), metadata)) << reparsed.dump();
    // The number comes from the tag keyed Offset with value "+0250": key case, the plus sign and
    // the leading zero do not matter.
    EXPECT_EQ(reparsed.at("offsetMs"), 250);
    EXPECT_EQ(reparsed.at("offsetApplied"), false);
    EXPECT_EQ(reparsed.at("reordered"), false);
}

// A request whose syntax error sits on a non-ASCII character gets the
// reader's message (with line and column) as valid UTF-8, not the entry's
// fixed failure text.
TEST(LrcEntry, SyntaxErrorOnNonAsciiCharacterIsReported) {
    // The two bytes form a no-break space, which JSON does not count as whitespace, so the error
    // falls on the very first character.
    const std::string reply = call_lrc("\xc2\xa0{\"op\":\"parse\"}");
    auto parsed = fernlock::json::parse(reply);
    ASSERT_TRUE(parsed.ok()) << reply;
    // A missing error member gives an empty string here, and the searches below then fail with the
    // reply printed.
    const std::string error = parsed.value().value("error", "");
    EXPECT_NE(error.find("line 1, column 1"), std::string::npos) << reply;
    // Both bytes must appear side by side, so a message that cut the character in half would fail.
    EXPECT_NE(error.find("\xc2\xa0"), std::string::npos) << reply;
}

}  // namespace lrc_test
