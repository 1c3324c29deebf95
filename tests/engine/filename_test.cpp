/*
 * Sends filename requests through the public entry point and compares the complete JSON reply.
 * Requests are built as JSON values, dumped to text and passed with an explicit length; the reply
 * comes back through a capturing callback. Most tests are tables of request and expected reply,
 * covering the names built, the order of refusals and the byte limits. The last tests cover the
 * buffer itself, the decoding of bad input and requests in GCF form.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/request.h"
#include "fernlock.h"
#include "json/json.h"
#include "reply_capture.h"

namespace filename_test {

namespace {

using fernlock::json::Json;

using Reply = enginetest::ReplyCapture;

// Every other overload ends here, so each request in the file also checks that the callback ran
// exactly once and delivered no raw bytes beside the JSON.
std::string call(const char* data, std::uint64_t length) {
    Reply reply;
    fernlock_filename_request(data, length, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.bytes_pointer, nullptr);
    EXPECT_EQ(reply.bytes_length, 0u);
    return reply.json;
}

std::string call(const std::string& request) { return call(request.data(), request.size()); }
std::string call(const Json& request) { return call(fernlock::json::dump(request)); }

// Builds the expected reply with the same dump function, so quotes and non-ASCII text are escaped
// alike on both sides. Key order counts, because the texts are compared as they stand.
std::string named(const std::string& filename) {
    return fernlock::json::dump(Json{{"ok", true}, {"filename", filename}});
}
std::string refused(const std::string& message) {
    return fernlock::json::dump(Json{{"ok", false}, {"error", message}});
}

// ADD_FAILURE records the error without leaving the function, which has to return a value. The
// caller then goes on with a null Json.
Json parse(const std::string& text) {
    auto value = fernlock::json::parse(text);
    if (!value) ADD_FAILURE() << text << ": " << value.error();
    return value ? value.value() : Json();
}

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// The literal is split after \x93 because a hex escape takes in every hex digit that follows it.
// Without the break, the digits of 512 would become part of the escape. The next constant is split
// for the same reason.
const std::string kFormats = "Filename formats must contain 1\xE2\x80\x93" "512 UTF-8 bytes and no control characters";
const std::string kProvider = "Karaoke provider must be 1\xE2\x80\x93" "3 ASCII letters or digits";
const std::string kWinamp =
    "Winamp functions are not supported. Brackets are literal characters, not optional groups";
const std::string kTooLong = "Generated filename is too long. Choose shorter fields or a shorter format";
const std::string kOver240 = "Generated filename exceeds 240 UTF-8 bytes. Choose shorter fields or a shorter format";

// A template request; `extension` is left out when null.
Json request(const std::string& format, const Json& fields, const Json& extension = Json()) {
    // Members are added in the order template, extension, fields. A null extension is omitted
    // rather than sent as null, which leaves the choice of the default, mp3, to the module.
    Json out = Json::object();
    out["template"] = format;
    if (!extension.is_null()) out["extension"] = extension;
    out["fields"] = fields;
    return out;
}

const Json kArtistTitle = {{"artist", "Artist"}, {"title", "Title"}};

struct Case {
    const char* what;
    Json request;
    std::string expected;  // the whole reply
};

// Uses a non-fatal check, so one wrong row does not hide the rows after it; the label tells which
// one failed.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(call(c.request), c.expected) << c.what;
}

}  // namespace

TEST(FilenameTemplate, BuildsSafeNames) {
    // A suffix in the template is removed only if it matches the extension, ignoring case:
    // "%t.MP3" with MP3 gives Title.mp3, but with flac it stays. In "%artist%%t" the long name is
    // taken first, so its closing percent sign does not form a literal %%. The last row is cleaned
    // from the end: "Song .mp3 . " loses spaces and dot, then the suffix, then the space left
    // before it, and ends as Song.mp3.
    run_cases({
        {"forbidden characters", request("%a - %t", {{"artist", "AC/DC"}, {"title", "Back: In Black?"}}),
         named("AC_DC - Back_ In Black_.mp3")},
        {"trailing dot", request("%t", {{"title", "Intro."}}), named("Intro.mp3")},
        {"surrounding space", request("%t", {{"title", "  Intro "}}), named("Intro.mp3")},
        {"suffix not doubled", request("%t.MP3", {{"title", "Title"}}, "MP3"), named("Title.mp3")},
        {"other suffix kept", request("%t.MP3", {{"title", "Title"}}, "flac"), named("Title.MP3.flac")},
        {"track before slash", request("%n - %t", {{"track", "07/12"}, {"title", "Title"}}), named("07 - Title.mp3")},
        {"year whole", request("%y", {{"year", "2024-05-01"}}), named("2024-05-01.mp3")},
        {"provider code", request("[%p] %a - %t", {{"karaokeProvider", " sc "}, {"artist", "Artist"}, {"title", "Title"}}),
         named("[SC] Artist - Title.mp3")},
        {"adjacent short forms", request("%a%t", kArtistTitle), named("ArtistTitle.mp3")},
        {"long then short", request("%artist%%t", kArtistTitle), named("ArtistTitle.mp3")},
        {"long names", request("%tracknumber% %karaokeProvider% %provider%", {{"track", "3"}, {"karaokeProvider", "zz9"}}),
         named("3 ZZ9 ZZ9.mp3")},
        {"literal percent", request("%% %a", kArtistTitle), named("% Artist.mp3")},
        {"values are literal", request("%t", {{"title", "$5 [%a] 100%"}}), named("$5 [%a] 100%.mp3")},
        {"tab in a value", request("%t", {{"title", "a\tb"}}), named("a_b.mp3")},
        {"unused non-string fields", request("%t", {{"title", "T"}, {"artist", 5}, {"other", Json::array()}}),
         named("T.mp3")},
        {"extension upper-cased", request("%t", {{"title", "T"}}, "WAVE"), named("T.wave")},
        {"extension not a string", request("%t", {{"title", "T"}}, 5), named("T.mp3")},
        {"mp+ extension", request("%t", {{"title", "T"}}, "MP+"), named("T.mp+")},
        {"trim then dots then suffix", request("%t", {{"title", "Song .mp3 . "}}), named("Song.mp3")},
    });
}

// Windows reserves some device names whatever extension follows. The part before the first dot
// decides, ignoring case and trailing spaces, and a match gets an underscore in front. COM0 and
// COM10 show that COM is reserved only with a single digit from 1 to 9. In the last row the name
// is AUX once its suffix is removed, so it is still caught.
TEST(FilenameTemplate, ReservedDeviceStems) {
    run_cases({
        {"con", request("%t", {{"title", "con"}}), named("_con.mp3")},
        {"stem before first dot", request("%t", {{"title", "Lpt3.live"}}), named("_Lpt3.live.mp3")},
        {"COM0 is free", request("%t", {{"title", "COM0"}}), named("COM0.mp3")},
        {"COM10 is free", request("%t", {{"title", "COM10"}}), named("COM10.mp3")},
        {"trailing space of the stem", request("%t", {{"title", "nul .x"}}), named("_nul .x.mp3")},
        {"aux with suffix removed", request("%t.flac", {{"title", "AUX"}}, "flac"), named("_AUX.flac")},
    });
}

// Many rows break two rules at once to fix which message wins. A bad extension is reported before
// missing fields, and an unknown placeholder before an empty field, because the template is
// scanned in full before values are looked at.
TEST(FilenameTemplate, RefusalsInCheckOrder) {
    // 65,536 bytes is the longest value accepted as input. It passes that check and fails later on
    // the length of the name, while one more byte gives the input message instead.
    const std::string long_value(65536, 'a');
    // The list of missing fields is sorted and free of repeats: "%n %t %p %a %t" names title once.
    // The track "/12" counts as empty because nothing stands before its slash, and a number given
    // as title counts as empty too.
    run_cases({
        {"no template", Json{{"fields", kArtistTitle}}, refused("Provide a filename format")},
        {"template not text", Json{{"template", 1}, {"fields", kArtistTitle}}, refused("Provide a filename format")},
        {"empty template", request("", kArtistTitle), refused(kFormats)},
        {"tab in template", request("%a\t%t", kArtistTitle), refused(kFormats)},
        {"C1 control in template", request("%a\xC2\x85", kArtistTitle), refused(kFormats)},
        {"leading dot", request("%t", kArtistTitle, ".mp3"), refused("Unsupported audio extension")},
        {"leading space", request("%t", kArtistTitle, " mp3"), refused("Unsupported audio extension")},
        {"extension before fields", Json{{"template", "%t"}, {"extension", "xyz"}}, refused("Unsupported audio extension")},
        {"no fields", Json{{"template", "%t"}}, refused("Provide metadata fields")},
        {"fields not an object", request("%t", Json::array()), refused("Provide metadata fields")},
        {"lone percent", request("100%", kArtistTitle), refused("Use %% for a literal percent sign")},
        {"unknown long name", request("%Artist%", kArtistTitle), refused("Unknown filename placeholder: %Artist%")},
        {"unknown short form", request("%x", kArtistTitle), refused("Unknown filename placeholder: %x")},
        {"capital short form", request("%A", kArtistTitle), refused("Unknown filename placeholder: %A")},
        {"non-ASCII short form", request("%\xC3\xA9", kArtistTitle), refused("Unknown filename placeholder: %\xC3\xA9")},
        {"dollar sign", request("$if(%a)", kArtistTitle), refused(kWinamp)},
        {"dollar after placeholder", request("%a $", kArtistTitle), refused(kWinamp)},
        {"scan beats missing fields", request("%a %x", Json::object()), refused("Unknown filename placeholder: %x")},
        {"NUL in value", request("%t", {{"title", std::string("a\0b", 3)}}),
         refused("Metadata value exceeds filename input bounds")},
        {"value at bound", request("%t", {{"title", long_value}}), refused(kTooLong)},
        {"value past bound", request("%t", {{"title", long_value + "a"}}),
         refused("Metadata value exceeds filename input bounds")},
        {"bad provider", request("%p", {{"karaokeProvider", "ABCD"}}), refused(kProvider)},
        {"provider with dash", request("%p", {{"karaokeProvider", "a-b"}}), refused(kProvider)},
        {"only a literal percent", request("%%", kArtistTitle), refused("Include at least one field, such as %a or %t")},
        {"empty fields", request("%a - %t", {{"artist", ""}, {"title", " "}}),
         refused("Fill these fields before saving: artist, title")},
        {"number counts as empty", request("%t", {{"title", 7}}), refused("Fill these fields before saving: title")},
        {"missing set ordered", request("%n %t %p %a %t", {{"track", "/12"}, {"karaokeProvider", " "}}),
         refused("Fill these fields before saving: artist, karaokeProvider, title, track")},
        {"only dots", request("%t", {{"title", "..."}}), refused("The format produces an empty filename")},
        {"only the suffix", request("%t", {{"title", ".MP3"}}), refused("The format produces an empty filename")},
    });
}

// Each limit is tried at the last accepted length and just beyond it. Lengths are counted in UTF-8
// bytes, not characters, which is why one string uses a two-byte letter.
TEST(FilenameTemplate, ByteBounds) {
    const std::string e_acute = "\xC3\xA9";
    // Trailing spaces are trimmed from the name, not from the template.
    const std::string at_template_bound = "%t" + std::string(510, ' ');
    // 118 two-byte characters and ".mp3": exactly 240 bytes.
    const std::string stem_236 = repeat(e_acute, 118);
    // "con." and 232 letters is 236 bytes; the reserved-stem underscore makes 241.
    const std::string reserved_236 = "con." + std::string(232, 'x');
    // The reserved name shows that the 240-byte limit applies after the underscore is added: 1 +
    // 236 + 4 = 241. In the last row 4,000 + 97 = 4,097 bytes cross the earlier limit on built
    // text, which has a message of its own.
    run_cases({
        {"512-byte template", request(at_template_bound, {{"title", "T"}}), named("T.mp3")},
        {"513-byte template", request(at_template_bound + "x", {{"title", "T"}}), refused(kFormats)},
        {"240 bytes", request("%t", {{"title", stem_236}}), named(stem_236 + ".mp3")},
        {"241 bytes", request("%t", {{"title", stem_236 + "a"}}), refused(kOver240)},
        {"underscore crosses the bound", request("%t", {{"title", reserved_236}}), refused(kOver240)},
        {"built text past 4,096 bytes", request("%a%t", {{"artist", std::string(4000, 'a')}, {"title", std::string(97, 'b')}}),
         refused(kTooLong)},
    });
}

// Checks what happens around the request text, before any filename rule applies.
TEST(FilenameEntry, BufferAndDecoding) {
    // A null callback is simply ignored.
    const std::string text = fernlock::json::dump(request("%t", {{"title", "T"}}));
    // There is nothing to compare here; the call only has to return without using the missing
    // callback.
    fernlock_filename_request(text.data(), text.size(), nullptr, nullptr);

    EXPECT_EQ(call(nullptr, 0), refused("Invalid filename request buffer"));

    // Padded with white space to the request bound exactly, then one byte past it.
    std::string padded = text + std::string(524288 - text.size(), ' ');
    // The request is 524,288 bytes long with its white space, and the padding counts towards the
    // limit. One more space is refused, although the JSON inside is the same.
    EXPECT_EQ(call(padded), named("T.mp3"));
    padded += ' ';
    EXPECT_EQ(call(padded), refused("Invalid filename request buffer"));

    // The decoder's own messages pass through.
    for (const std::string& bad : {std::string("{\"template\":"), std::string("\"\xff\""), std::string("GCF profile=x\n")}) {
        // The expected message is taken from the decoder itself, run with the same limit, so this
        // test checks that it is passed on unchanged and does not depend on its wording.
        auto decoded = fernlock::decode_structured_request(bad.data(), bad.size(), 524288);
        ASSERT_FALSE(decoded.ok()) << bad;
        EXPECT_EQ(call(bad), refused(decoded.error())) << bad;
    }

    // Not an object: treated as a request without a template; only "smart"
    // selects the rename rules.
    EXPECT_EQ(call(std::string("[1,2]")), refused("Provide a filename format"));
    // "Smart" with a capital does not match, and in the next line neither does a number, so both
    // requests are handled as plain templates.
    EXPECT_EQ(call(parse(R"({"action":"Smart","template":"%t","fields":{"title":"T"}})")), named("T.mp3"));
    EXPECT_EQ(call(parse(R"({"action":5,"template":"%t","fields":{"title":"T"},"name":"x"})")), named("T.mp3"));
}

TEST(FilenameEntry, AcceptsGcfText) {
    // The request carries a null album, which the template does not use, so the null has to
    // survive the conversion without disturbing the result.
    const std::string text = fernlock::json::dump(
        request("[%p] %a - %t", {{"artist", "A"}, {"title", "T"}, {"karaokeProvider", "sc"}, {"album", nullptr}}, "flac"));
    std::string gcf;
    // The lambda captures nothing so that it can be passed as a plain function pointer; the string
    // to fill travels through the context argument instead.
    ASSERT_TRUE(fernlock_structured_transcode(
        text.data(), text.size(), FERNLOCK_FORMAT_GCF,
        [](const char* data, uint64_t length, void* context) { static_cast<std::string*>(context)->assign(data, length); },
        &gcf));
    // Makes sure the text really is GCF. Otherwise the last check could pass on JSON and prove
    // nothing about this format.
    ASSERT_TRUE(gcf.starts_with("GCF"));
    EXPECT_EQ(call(gcf), named("[SC] A - T.flac"));
}

}  // namespace filename_test
