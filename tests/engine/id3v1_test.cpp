/*
 * Checks reading and rewriting of the 128-byte ID3v1 tag at three levels: review of a tail into
 * JSON, plans that preserve, sync or remove it, and the C entry point over both. Tests patch a
 * blank tag with put and compare dumped JSON or hex, so key order and message text count. A
 * malformed plan is an error, while a well-formed sync whose values do not fit succeeds with ready
 * false, a list of issues and no bytes. Entry tests capture the callback and expect one reply per
 * call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compat/id3v1.h"
#include "core/request.h"
#include "fernlock.h"
#include "json/json.h"
#include "reply_capture.h"

namespace id3v1_test {

namespace {

namespace json = fernlock::json;
using fernlock::compat::apply_id3v1_plan;
using fernlock::compat::find_id3v1_genre;
using fernlock::compat::review_id3v1_tail;
using json::Json;
using Bytes = std::vector<std::uint8_t>;

// The whole review of a missing tag as dumped text. It has no version, encoding or genreCode key,
// and plan results embed it as original or target.
constexpr const char* kAbsent = R"({"ok":true,"present":false,"bytes":0,"fields":{},"warnings":[]})";

// 128 zero bytes behind "TAG", genre byte 255: the plainest tag there is.
Bytes blank_tail() {
    Bytes tail(128, 0);
    tail[0] = 'T';
    tail[1] = 'A';
    tail[2] = 'G';
    // 255 reads back as an empty genre without a warning. A zero here would mean genre 0, Blues.
    tail[127] = 255;
    return tail;
}

// Overwrites bytes from offset on and adds no terminator, so what lay behind raw stays. The caller
// must keep offset + raw.size() within the tail, as nothing is checked here.
void put(Bytes& tail, std::size_t offset, const std::string& raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) tail[offset + i] = static_cast<std::uint8_t>(raw[i]);
}

// Writes two lower-case digits per byte, high half first, so 0x93 becomes "93". Comparing hex
// strings makes a wrong byte easy to find in a failed test.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string hex_of(const std::string& text) { return hex(Bytes(text.begin(), text.end())); }
// Counts bytes, not digits: zeros(25) is fifty characters, the padding after a five-letter title.
std::string zeros(std::size_t count) { return std::string(2 * count, '0'); }

// Uses EXPECT because the ASSERT macros need a function returning void. After a failure it returns
// a default Json, so the calling test goes on with its other checks.
Json review(const Bytes& tail) {
    auto result = review_id3v1_tail(tail);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value() : Json();
}

// ---------------------------------------------------------------- review

TEST(Id3v1Review, AnythingButAComplete128ByteTagIsAbsent) {
    // Three ways to have no tag: no bytes at all, 127 bytes, and a marker in lower case. Each
    // gives the same absent review and not an error.
    Bytes short_tag = blank_tail();
    short_tag.pop_back();
    Bytes lower = blank_tail();
    put(lower, 0, "tag");
    for (const Bytes& tail : {Bytes{}, short_tag, lower}) EXPECT_EQ(json::dump(review(tail)), kAbsent);

    // More than 128 bytes is a caller's mistake and not a missing tag, so it is an error.
    auto too_long = review_id3v1_tail(Bytes(129, 'T'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "ID3v1 tail must be at most 128 bytes");
}

// The offsets used here are the tag's layout: title at 3, artist at 33, album at 63, year at 93,
// comment at 97, track at 126 and genre at 127. The comparison covers the full dump, so adding or
// reordering a key in the review fails this test.
TEST(Id3v1Review, VersionOneOneTagInFullKeyOrder) {
    Bytes tail = blank_tail();
    put(tail, 3, "Hello");                              // zero padding
    put(tail, 33, "Hello" + std::string(25, ' '));      // space padding
    put(tail, 63, "  Hello");                           // leading spaces stay
    put(tail, 93, "1999");
    put(tail, 97, std::string("Caf\xE9", 4));           // Latin-1 é
    // Byte 125 is still zero from the blank tag. Together with a non-zero byte 126 that makes the
    // tag 1.1 and this byte its track.
    tail[126] = 7;
    tail[127] = 78;
    EXPECT_EQ(json::dump(review(tail)),
              R"({"ok":true,"present":true,"version":"1.1","encoding":"Latin-1","bytes":128,"genreCode":78,)"
              R"("fields":{"title":"Hello","artist":"Hello","album":"  Hello","year":"1999","comment":"Café",)"
              R"("track":"7","genre":"Rock ’n’ Roll"},"warnings":[]})");
}

// Each case edits a blank tag and names the fields and warnings expected.
struct ReviewCase {
    const char* name;
    // Applied in order to a blank tag as offset and raw bytes. A string holding a NUL is built
    // with an explicit length, since a plain literal would end at the NUL.
    std::vector<std::pair<std::size_t, std::string>> writes;
    const char* version;
    // Fields left out here are not checked, whereas the warnings are compared as a complete list
    // in order.
    std::vector<std::pair<const char*, std::string>> fields;
    std::vector<std::string> warnings;
};

// The version follows from bytes 125 and 126. In the first row 125 is 'x', so the tag is 1.0 and
// the comment runs to byte 126; its text ends at the first NUL, and the x and y behind it cause
// the warning. Spaces behind a NUL cause none. A year passes silently when it is four digits or
// blank after trimming.
TEST(Id3v1Review, FieldsAndWarnings) {
    const ReviewCase cases[] = {
        {"track byte without zero before it is comment text",
         {{97, "abc"}, {124, std::string("\0xy", 3)}},
         "1.0",
         {{"comment", "abc"}, {"track", ""}},
         {"comment: bytes after NUL are retained only by Preserve"}},
        {"non-zero byte 125 makes 1.0 and byte 126 part of the comment",
         {{97, std::string(28, 'c') + "de"}},
         "1.0",
         {{"comment", std::string(28, 'c') + "de"}, {"track", ""}},
         {}},
        {"both bytes zero is 1.0 with an empty track", {{97, "c"}}, "1.0", {{"track", ""}, {"comment", "c"}}, {}},
        {"28-byte comment in 1.1",
         {{97, std::string(28, 'c')}, {126, "\xFF"}},
         "1.1",
         {{"comment", std::string(28, 'c')}, {"track", "255"}},
         {}},
        {"stray bytes after NUL", {{3, std::string("A\0B", 3)}}, "1.0", {{"title", "A"}}, {"title: bytes after NUL are retained only by Preserve"}},
        {"spaces after NUL are padding", {{3, std::string("A\0   ", 5)}}, "1.0", {{"title", "A"}}, {}},
        {"C1 byte decoded as Latin-1",
         {{97, "x\x93y"}},
         "1.0",
         {{"comment", "x\u0093y"}},
         {"comment: control-range bytes may use a legacy code page; decoded as Latin-1"}},
        {"C0 bytes pass silently", {{3, "a\x01\x1F"}}, "1.0", {{"title", "a\x01\x1F"}}, {}},
        {"only trailing U+0020 is trimmed", {{3, "a\t  "}}, "1.0", {{"title", "a\t"}}, {}},
        {"nonstandard year", {{93, "19a9"}}, "1.0", {{"year", "19a9"}}, {"year: nonstandard year retained only by Preserve"}},
        {"three-digit year after trimming", {{93, "199 "}}, "1.0", {{"year", "199"}}, {"year: nonstandard year retained only by Preserve"}},
        {"blank year", {{93, "    "}}, "1.0", {{"year", ""}}, {}},
        {"genre 0", {{127, std::string(1, '\0')}}, "1.0", {{"genre", "Blues"}}, {}},
        {"genre 191", {{127, "\xBF"}}, "1.0", {{"genre", "Psybient"}}, {}},
        {"unknown genre", {{127, "\xC8"}}, "1.0", {{"genre", ""}}, {"genre: unknown code 200; retained only by Preserve"}},
        {"warnings in field order, then year, then genre",
         {{3, "\x85"}, {33, std::string("b\0!", 3)}, {93, "7"}, {97, std::string("\x80\0x", 3)}, {127, "\xC0"}},
         "1.0",
         {},
         {"title: control-range bytes may use a legacy code page; decoded as Latin-1",
          "artist: bytes after NUL are retained only by Preserve",
          "comment: bytes after NUL are retained only by Preserve",
          "comment: control-range bytes may use a legacy code page; decoded as Latin-1",
          "year: nonstandard year retained only by Preserve", "genre: unknown code 192; retained only by Preserve"}},
    };
    for (const ReviewCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes tail = blank_tail();
        // Writes may follow one another in the same field, as with "abc" at 97 and three more
        // bytes at 124.
        for (const auto& [offset, raw] : c.writes) put(tail, offset, raw);
        const Json r = review(tail);
        EXPECT_EQ(r["version"], c.version);
        for (const auto& [key, value] : c.fields) EXPECT_EQ(r["fields"][key], value) << key;
        EXPECT_EQ(r["warnings"], Json(c.warnings));
        // genreCode is the raw byte even when the code is unknown and the genre name is empty.
        EXPECT_EQ(r["genreCode"], tail[127]);
    }
}

// ---------------------------------------------------------------- genres

TEST(Id3v1Genre, Lookup) {
    // A code may have leading zeros, a plus sign and one pair of parentheses, but must be 0 to 191
    // and fill the whole text, so "(17)Rock" and " 17" fail. Names match without regard to case.
    // Empty text gives 255, yet "255" itself is refused. "99999999999" must be refused and not
    // wrap round to some valid code.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"", 255},          {"17", 17},           {"017", 17},          {"+17", 17},       {"(17)", 17},
        {"(+017)", 17},     {"rock", 17},         {"0000000000017", 17}, {"191", 191},     {"(0)", 0},
        {"psybient", 191},  {"ROCK ’N’ ROLL", 78}, {"r&b", 14},         {"(17)Rock", {}},  {"192", {}},
        {"255", {}},        {"-1", {}},           {" 17", {}},          {"Rock ", {}},     {"()", {}},
        {"(", {}}, {"+", {}},          {"Rock 'n' Roll", {}}, {"99999999999", {}},
    };
    for (const auto& [text, expected] : cases) {
        const auto code = find_id3v1_genre(text);
        // The found code is widened to int so that both sides have the same type; a failed lookup
        // stays distinct from the 255 of an empty name.
        EXPECT_EQ(code ? std::optional<int>(*code) : std::nullopt, expected) << '"' << text << '"';
    }
}

// This holds only while no two names are equal in the lookup's eyes, because a repeated name could
// return just one of its codes.
TEST(Id3v1Genre, EveryNameFindsItsOwnCode) {
    // Guards the indexing in the loop below, which runs over fixed codes 0 to 191.
    ASSERT_EQ(fernlock::compat::kId3v1Genres.size(), 192u);
    for (std::size_t code = 0; code < 192; ++code) {
        const auto found = find_id3v1_genre(fernlock::compat::kId3v1Genres[code]);
        ASSERT_TRUE(found.has_value()) << code;
        EXPECT_EQ(*found, code) << fernlock::compat::kId3v1Genres[code];
    }
    // The loop shows only that table and lookup agree with each other, so a few entries are pinned
    // to their codes. The escapes are the UTF-8 bytes of U+2019, the curly apostrophe, which is
    // why the lookup test refuses the straight one.
    EXPECT_EQ(fernlock::compat::kId3v1Genres[78], "Rock \xE2\x80\x99n\xE2\x80\x99 Roll");
    EXPECT_EQ(fernlock::compat::kId3v1Genres[133], "Negerpunk");
    EXPECT_EQ(fernlock::compat::kId3v1Genres[185], "Neue Deutsche Welle");
}

// ---------------------------------------------------------------- plans

fernlock::Result<fernlock::compat::Id3v1PlanOutcome> apply_plan(const Bytes& tail, const std::string& plan) {
    // A typing error in a test's own JSON is reported here. The empty object used after that is a
    // valid plan and means preserve.
    auto parsed = json::parse(plan);
    EXPECT_TRUE(parsed.ok()) << plan;
    return apply_id3v1_plan(tail, parsed.ok() ? parsed.value() : Json::object());
}

// Builds a sync plan as JSON text. fields_override is the text of an object whose members replace
// the empty defaults. extra is pasted in before the closing brace, so it must begin with a comma,
// as in ,"version":"1.0".
std::string sync_plan(const std::string& fields_override, const std::string& extra = "") {
    // Seven empty fields unless the caller replaces some.
    Json fields = Json::object({{"title", ""}, {"artist", ""}, {"album", ""}, {"year", ""},
                                {"track", ""}, {"genre", ""}, {"comment", ""}});
    if (!fields_override.empty()) {
        const Json replaced = json::parse(fields_override).value();
        for (const auto& [key, value] : replaced.items()) fields[key] = value;
    }
    return R"({"action":"sync","fields":)" + json::dump(fields) + extra + "}";
}

// An empty plan means preserve. So does a plan whose single key is fields or version, and the
// version's value is then not checked; the next test shows that two keys are refused.
TEST(Id3v1Plan, PreserveAndRemove) {
    Bytes tail = blank_tail();
    put(tail, 3, "Kept");
    const std::string original = json::dump(review(tail));
    // present selects the tag titled "Kept" or no tag as the current tail. An empty json skips the
    // comparison of the full dump. bytes says whether the outcome must hold the current tag or
    // nothing.
    struct Case {
        const char* plan;
        bool present;
        std::string json;
        bool bytes;
    };
    const Case cases[] = {
        {"{}", true,
         R"({"ok":true,"ready":true,"action":"preserve","original":)" + original + R"(,"target":)" + original +
             R"(,"removedBytes":0,"unresolved":0,"changes":[]})",
         true},
        {R"({"fields":{}})", true, "", true},
        {R"({"version":"9"})", true, "", true},
        {R"({"action":"preserve"})", false,
         std::string(R"({"ok":true,"ready":true,"action":"preserve","original":)") + kAbsent + R"(,"target":)" +
             kAbsent + R"(,"removedBytes":0,"unresolved":0,"changes":[]})",
         false},
        {R"({"action":"remove"})", true,
         R"({"ok":true,"ready":true,"action":"remove","original":)" + original + R"(,"target":)" + kAbsent +
             R"(,"removedBytes":128,"unresolved":0,"changes":[]})",
         false},
        {R"({"action":"remove"})", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        const Bytes current = c.present ? tail : Bytes{};
        auto outcome = apply_plan(current, c.plan);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        if (!c.json.empty()) {
            EXPECT_EQ(json::dump(outcome->result), c.json);
        }
        // The expected count is read off the plan's text: 128 when it contains "remove" and a tag
        // was there, otherwise 0. A new preserve row must therefore not contain that word.
        EXPECT_EQ(outcome->result["removedBytes"],
                  std::string(c.plan).find("remove") != std::string::npos && c.present ? 128 : 0);
        // The outcome's tail is the tag that should exist afterwards, so it is empty after remove
        // and when there was nothing to preserve.
        EXPECT_EQ(outcome->tail, c.bytes ? tail : Bytes{});
    }
}

// A refusal means that the plan itself is malformed, and no outcome is returned. The rows go from
// unknown keys through action and version to the fields and their choices. A text that is merely
// too long for its field is not refused but listed as an issue, as ReasonsPerField shows.
TEST(Id3v1Plan, RefusalsInCheckingOrder) {
    // One character over the limit of 65,536, which the last check of this test reaches exactly.
    const std::string long_value(65537, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {R"({"action":"sync","Fields":{}})", "Unknown ID3v1 request key: Fields"},
        {R"({"action":7})", "Action must be a string"},
        {R"({"action":"Sync"})", "ID3v1 action must be preserve, sync or remove"},
        {R"({"action":"remove","fields":{}})", "Preserve/remove accepts only its action"},
        {R"({"version":"1.1","fields":{}})", "Preserve/remove accepts only its action"},
        {R"({"action":"sync","version":1.1})", "Version must be a string"},
        {R"({"action":"sync","version":"1"})", "ID3v1 version must be 1.0 or 1.1"},
        {R"({"action":"sync"})", "Sync requires fields"},
        {R"({"action":"sync","fields":null})", "fields must be an object"},
        {sync_plan("", R"(,"overrides":[])"), "overrides must be an object"},
        {sync_plan("", R"(,"resolutions":"x")"), "resolutions must be an object"},
        {R"({"action":"sync","fields":{"Title":""}})", "Unknown ID3v1 field"},
        {sync_plan("", R"(,"resolutions":{"tracks":[]})"), "Unknown ID3v1 field"},
        {R"({"action":"sync","fields":{"title":"","artist":"","album":"","year":"","track":"","genre":""}})",
         "Sync requires all seven fields; omitted values must not silently clear trailers"},
        {sync_plan(R"({"title":5})"), "Fields must be strings or lists of at most 64 strings"},
        {sync_plan(R"({"album":["a",null]})"), "Field lists must contain strings"},
        {sync_plan(R"({"title":")" + long_value + R"("})"), "ID3v1 source values exceed review bounds or contain NUL"},
        {sync_plan(R"({"title":["ok","a\u0000"]})"), "ID3v1 source values exceed review bounds or contain NUL"},
        {sync_plan("", R"(,"overrides":{"year":2020})"), "Overrides must be strings"},
        {sync_plan("", R"(,"overrides":{"year":"\u0000"})"), "Invalid override value"},
        {sync_plan("", R"(,"resolutions":{"title":"first"})"), "Resolution must be an array of choices"},
        {sync_plan("", R"(,"resolutions":{"title":[1]})"), "Resolution choices must be strings"},
        {sync_plan("", R"(,"resolutions":{"title":["first","first"]})"), "Unknown or duplicate ID3v1 resolution"},
        {sync_plan("", R"(,"resolutions":{"title":["last"]})"), "Unknown or duplicate ID3v1 resolution"},
        {sync_plan("", R"(,"resolutions":{"year":["truncate"]})"), "Resolution does not apply to this field"},
        {sync_plan("", R"(,"resolutions":{"track":["truncate"]})"), "Resolution does not apply to this field"},
        {sync_plan("", R"(,"resolutions":{"genre":["truncate"]})"), "Resolution does not apply to this field"},
        {sync_plan("", R"(,"resolutions":{"title":["year"]})"), "Resolution does not apply to this field"},
        {sync_plan("", R"(,"resolutions":{"year":["track"]})"), "Resolution does not apply to this field"},
        // Fields are checked in processing order: the title's fault wins over the comment's.
        {sync_plan(R"({"comment":1})", R"(,"resolutions":{"title":["x"]})"), "Unknown or duplicate ID3v1 resolution"},
    };
    for (const auto& [plan, message] : cases) {
        // Cut short because one plan carries the 65,537-character value, which would flood a
        // failure message.
        SCOPED_TRACE(plan.substr(0, 200));
        auto outcome = apply_plan(blank_tail(), plan);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), message);
    }

    // Array bounds: 64 values are accepted (with an issue), 65 refused.
    Json many = Json::array();
    // Values at the limit still cause an issue, since a title takes one value, but ok() is true
    // for those. The 65th value turns the same plan into an error.
    for (int i = 0; i < 64; ++i) many.push_back("v");
    EXPECT_TRUE(apply_plan(blank_tail(), sync_plan(R"({"title":)" + json::dump(many) + "}")).ok());
    many.push_back("v");
    auto refused = apply_plan(blank_tail(), sync_plan(R"({"title":)" + json::dump(many) + "}"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Fields must be strings or lists of at most 64 strings");
    // 65,536 characters of two bytes each are within bounds.
    std::string wide;
    // Each "é" is two bytes of UTF-8, so the text is 131,072 bytes long. Its acceptance shows that
    // the limit counts characters and not bytes.
    for (int i = 0; i < 65536; ++i) wide += "é";
    EXPECT_TRUE(apply_plan(blank_tail(), sync_plan(R"({"comment":")" + wide + R"("})")).ok());
}

// Starts with no tag, so sync must create one and removedBytes is 0.
TEST(Id3v1Plan, SyncOfEmptyFieldsWritesTheBareTag) {
    auto outcome = apply_plan(Bytes{}, sync_plan(""));
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    // 544147 is "TAG" in hex; with 124 zero bytes and the genre byte ff that makes 128 bytes.
    EXPECT_EQ(hex(outcome->tail), "544147" + zeros(124) + "ff");
    const Json& result = outcome->result;
    EXPECT_EQ(result["ready"], true);
    // The plan names no version, so this is the default. The version read back differs because a
    // 1.1 tag is recognised by its non-zero track byte.
    EXPECT_EQ(result["requestedVersion"], "1.1");
    EXPECT_EQ(result["removedBytes"], 0);
    EXPECT_EQ(result["target"]["version"], "1.0");  // a blank track reads back as 1.0
    EXPECT_EQ(result["target"]["genreCode"], 255);
    EXPECT_EQ(json::dump(result["target"]["fields"]),
              R"({"title":"","artist":"","album":"","year":"","comment":"","track":"","genre":""})");
}

TEST(Id3v1Plan, SyncWritesEachFieldAtItsPlace) {
    // The old title must not show through in the result: each expected tag is written out in full.
    Bytes current = blank_tail();
    put(current, 3, "Old");
    struct Case {
        std::string plan;
        std::string hex;
    };
    // The first plan uses the delimiter ~ because its genre "(17)" contains a parenthesis followed
    // by a quote, which would end a plain raw string. In the third, 31 x are cut to 30,
    // "2020-05-01" becomes 2020 and "3/12" becomes 03. Its comment takes one Latin-1 byte per
    // character, e9 93, and 26 zeros fill the 28 bytes of a 1.1 comment.
    const Case cases[] = {
        {R"({"action":"sync","version":"1.1","fields":{"title":"Title","artist":["Artist"],"album":"Album",)"
         R"~("year":"2020","track":"007","genre":"(17)","comment":"Note"}})~",
         "544147" + hex_of("Title") + zeros(25) + hex_of("Artist") + zeros(24) + hex_of("Album") + zeros(25) +
             hex_of("2020") + hex_of("Note") + zeros(24) + "00" + "07" + "11"},
        // Version 1.0: a 30-byte comment reaches byte 126.
        {R"({"action":"sync","version":"1.0","fields":{"title":"","artist":"","album":"","year":"",)"
         R"("track":"","genre":"rock","comment":")" + std::string(30, 'c') + R"("}})",
         "544147" + zeros(94) + hex_of(std::string(30, 'c')) + "11"},
        // Choices and overrides: first value, truncation, year and number only, override beats sources.
        {R"({"action":"sync","fields":{"title":["A","B"],"artist":")" + std::string(31, 'x') +
             R"(","album":["x","y"],"year":"2020-05-01","track":"3/12","genre":"17","comment":"é\u0093"},)"
             R"("overrides":{"album":"Z"},)"
             R"("resolutions":{"title":["first"],"artist":["truncate"],"year":["year"],"track":["track"]}})",
         "544147" + hex_of("A") + zeros(29) + hex_of(std::string(30, 'x')) + hex_of("Z") + zeros(29) +
             hex_of("2020") + "e993" + zeros(26) + "00" + "03" + "11"},
        // "/12" with Number Only is a blank track; an empty list is a blank title.
        {R"({"action":"sync","fields":{"title":[],"artist":"","album":"","year":"","track":"/12","genre":"",)"
         R"("comment":""},"resolutions":{"track":["track"]}})",
         "544147" + zeros(124) + "ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        auto outcome = apply_plan(current, c.plan);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        // On failure this prints the issues, which name the field that kept the plan from being
        // ready.
        EXPECT_EQ(outcome->result["ready"], true) << json::dump(outcome->result["issues"]);
        EXPECT_EQ(hex(outcome->tail), c.hex);
        EXPECT_EQ(outcome->result["removedBytes"], 128);
        // The target has to describe the bytes actually written, so it is compared with an
        // independent review of them.
        EXPECT_EQ(outcome->result["target"], review(outcome->tail));
    }
}

// U+0093 fits in Latin-1 as one byte, so the plan is ready. The doubt about its meaning appears as
// a warning in the target and not as an issue.
TEST(Id3v1Plan, ControlRangeCharacterIsWrittenAndWarnedAbout) {
    auto outcome = apply_plan(Bytes{}, sync_plan(R"({"title":"\u0093"})"));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->tail[3], 0x93);
    EXPECT_EQ(outcome->result["target"]["warnings"],
              Json::array({"title: control-range bytes may use a legacy code page; decoded as Latin-1"}));
}

// One field's value (and choices or version) against the reasons it earns.
struct ReasonCase {
    const char* field;
    // JSON text, so a string brings its own quotes and a list its brackets.
    std::string value;
    std::string extra;  // further plan members
    // Empty means that the plan must be ready. Otherwise the reasons must match in number, text
    // and order.
    std::vector<std::string> reasons;
};

// An override takes the place of the source values before these checks, and the choices apply to
// it as well: the override "1999-12" with the choice "year" is ready. An empty override clears any
// of the fields tried here. A choice helps only with what it covers, so "20201" stays refused with
// Year Only and "3/x" with Number Only.
TEST(Id3v1Plan, ReasonsPerField) {
    // First Value is still needed when a list holds several values, but the first one is checked
    // anyway: ["A ","B"] earns this reason and the one about spaces.
    const std::string multiple = "Multiple values require First Value or an explicit replacement";
    const std::string year = "Only a four-digit year fits; choose Year Only or an explicit replacement";
    // Version 1.0 has no place for a track, so there even "5" earns this reason, and only a blank
    // value passes.
    const std::string track = "Track must be blank or 1–255 in v1.1; choose Number Only or an explicit replacement";
    const std::string genre = "Genre needs one recognized name/code (0–191), or an explicit blank replacement";
    // Padding is trimmed when a tag is read, so a trailing space could not be told from it
    // afterwards. Truncate does not settle this, not even for a text short enough to fit.
    const std::string spaces =
        "Trailing spaces are ambiguous with padding; supply an explicit replacement without trailing spaces";
    const std::string latin1 = "Latin-1 cannot represent this text; supply an explicit replacement or blank";
    // The limit is 30 bytes for a title. A comment has 28 in version 1.1 and 30 in 1.0, which is
    // why 29 characters appear below once with an issue and once without.
    const std::string exceeds30 = "Text exceeds 30 bytes; choose Truncate or an explicit replacement";
    // The raw literal R"(")" is a single quote character. Joined around a repeated letter it forms
    // the JSON string that value needs.
    const ReasonCase cases[] = {
        {"title", R"(["A","B"])", "", {multiple}},
        {"title", R"(["A ","B"])", "", {multiple, spaces}},
        {"title", R"(")" + std::string(31, 'a') + R"(")", "", {exceeds30}},
        {"title", R"(")" + std::string(30, 'a') + R"(")", "", {}},
        {"comment", R"(")" + std::string(29, 'a') + R"(")", "",
         {"Text exceeds 28 bytes; choose Truncate or an explicit replacement"}},
        {"comment", R"(")" + std::string(29, 'a') + R"(")", R"(,"version":"1.0")", {}},
        {"title", R"("€")", "", {latin1}},
        {"title", R"("€")", R"(,"resolutions":{"title":["truncate"]})", {latin1}},
        {"title", R"("€")", R"(,"overrides":{"title":""})", {}},
        {"title", R"("a ")", R"(,"resolutions":{"title":["truncate"]})", {spaces}},
        {"title", R"("x")", R"(,"overrides":{"title":"b "})", {spaces}},
        {"album", R"(")" + std::string(40, 'a') + R"( ")", "", {spaces, exceeds30}},
        {"year", R"("2020-05-01")", "", {year}},
        {"year", R"("20201")", R"(,"resolutions":{"year":["year"]})", {year}},
        {"year", R"("202")", "", {year}},
        {"year", R"("x")", R"(,"overrides":{"year":"1999-12"},"resolutions":{"year":["year"]})", {}},
        {"track", R"("3/12")", "", {track}},
        {"track", R"("3/12")", R"(,"version":"1.0","resolutions":{"track":["track"]})", {track}},
        {"track", R"("5")", R"(,"version":"1.0")", {track}},
        {"track", R"("5")", R"(,"version":"1.0","overrides":{"track":""})", {}},
        {"track", R"("0")", "", {track}},
        {"track", R"("256")", "", {track}},
        {"track", R"("+3")", "", {track}},
        {"track", R"(" 3")", "", {track}},
        {"track", R"("3/x")", R"(,"resolutions":{"track":["track"]})", {track}},
        {"track", R"("255")", "", {}},
        {"genre", R"("Rock ")", "", {genre}},
        {"genre", R"("192")", "", {genre}},
        {"genre", R"("192")", R"(,"overrides":{"genre":""})", {}},
        {"genre", R"(["Rock","Pop"])", R"(,"resolutions":{"genre":["first"]})", {}},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value + c.extra);
        // sync_plan blanks the other six fields, so an issue can come only from the field under
        // test.
        auto outcome = apply_plan(blank_tail(), sync_plan(std::string(R"({")") + c.field + R"(":)" + c.value + "}", c.extra));
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        const Json& result = outcome->result;
        if (c.reasons.empty()) {
            EXPECT_EQ(result["ready"], true) << json::dump(result["issues"]);
            EXPECT_EQ(outcome->tail.size(), 128u);
            continue;
        }
        // Exactly one issue is expected, with the reasons in the order listed. Dumping both sides
        // also fixes the order of its keys.
        const Json expected = Json::array({Json::object({{"field", c.field}, {"reasons", c.reasons}})});
        EXPECT_EQ(json::dump(result["issues"]), json::dump(expected));
        EXPECT_EQ(result["ready"], false);
        // An unready plan must hand back no bytes, so that a caller cannot write a half-decided
        // tag.
        EXPECT_TRUE(outcome->tail.empty());
    }
}

// The plan lists its members in a jumbled order on purpose: issues and changes must follow the
// fixed field order from title to comment. A single string is reported as a list of one in source,
// and a field without an override shows null.
TEST(Id3v1Plan, UnreadyResultListsIssuesAndEveryChange) {
    Bytes current = blank_tail();
    const std::string plan =
        R"({"resolutions":{"year":["year"]},"action":"sync","version":"1.0","overrides":{"comment":"c"},)"
        R"("fields":{"comment":["x","y"],"genre":"Pop","track":"2","year":"1999-01","album":"","artist":["a","b"],)"
        R"("title":"t"}})";
    auto outcome = apply_plan(current, plan);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    // Two issues remain: artist has two values without a choice, and track is not blank in version
    // 1.0. The year is settled by its choice and the comment by its override, although it also has
    // two values. removedBytes is 128 even though target is null, so it must not be read as proof
    // that something was written.
    EXPECT_EQ(
        json::dump(outcome->result),
        R"({"ok":true,"ready":false,"action":"sync","requestedVersion":"1.0","original":)" + json::dump(review(current)) +
            R"(,"target":null,"removedBytes":128,"issues":[)"
            R"({"field":"artist","reasons":["Multiple values require First Value or an explicit replacement"]},)"
            R"({"field":"track","reasons":["Track must be blank or 1–255 in v1.1; choose Number Only or an explicit replacement"]}],)"
            R"("unresolved":2,"changes":[)"
            R"({"field":"title","source":["t"],"override":null,"choices":[]},)"
            R"({"field":"artist","source":["a","b"],"override":null,"choices":[]},)"
            R"({"field":"album","source":[""],"override":null,"choices":[]},)"
            R"({"field":"year","source":["1999-01"],"override":null,"choices":["year"]},)"
            R"({"field":"track","source":["2"],"override":null,"choices":[]},)"
            R"({"field":"genre","source":["Pop"],"override":null,"choices":[]},)"
            R"({"field":"comment","source":["x","y"],"override":"c","choices":[]}]})");
    EXPECT_TRUE(outcome->tail.empty());
}

// ---------------------------------------------------------------- entry

using Reply = enginetest::ReplyCapture;

// Runs one request through the C entry point and returns what the callback received. The reply is
// read as soon as the call returns, so the callback has to run before that.
Reply call(const std::uint8_t* tail, std::uint64_t tail_length, const char* plan, std::uint64_t plan_length) {
    Reply reply;
    fernlock_id3v1_request(tail, tail_length, plan, plan_length, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    // Compared here because the pointer refers to this local object; the address of the Reply that
    // the caller gets may differ.
    EXPECT_EQ(reply.context, &reply);
    return reply;
}

Reply call(const Bytes& tail, const std::string& plan) { return call(tail.data(), tail.size(), plan.data(), plan.size()); }

// Inserts the message without escaping, so it suits texts free of quotes and backslashes. Other
// messages need json::dump, as in PlanMessages.
std::string error_of(const std::string& message) { return R"({"ok":false,"error":")" + message + R"("})"; }

// Without a callback there is nothing to observe, so the test passes if both calls return. The
// first has lengths that do not fit its null pointers, the second is a valid request.
TEST(Id3v1Entry, NullCallbackDoesNothing) {
    fernlock_id3v1_request(nullptr, 500, nullptr, 5, nullptr, nullptr);
    const Bytes tail = blank_tail();
    fernlock_id3v1_request(tail.data(), tail.size(), "{}", 2, nullptr, nullptr);
}

TEST(Id3v1Entry, RefusedBuffers) {
    const Bytes big(129, 'T');
    // 524288 + 1 bytes, one over the limit that PlanMessages reaches exactly.
    const std::string oversized(524289, ' ');
    const Bytes tail = blank_tail();
    struct Case {
        const char* name;
        const std::uint8_t* tail;
        std::uint64_t tail_length;
        const char* plan;
        std::uint64_t plan_length;
    };
    // A null pointer is refused only with a non-zero length; with length 0 it stands for no tag or
    // no plan. All four rows share one message, which differs from the one that review gives for
    // 129 bytes.
    const Case cases[] = {
        {"tail of 129 bytes", big.data(), 129, nullptr, 0},
        {"null tail with a length", nullptr, 1, nullptr, 0},
        {"plan over 512 KiB", tail.data(), 128, oversized.data(), oversized.size()},
        {"null plan with a length", tail.data(), 128, nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = call(c.tail, c.tail_length, c.plan, c.plan_length);
        EXPECT_EQ(reply.json, error_of("Invalid ID3v1 buffer"));
        EXPECT_TRUE(reply.bytes.empty());
    }
}

TEST(Id3v1Entry, ReviewWithoutPlan) {
    // A null plan of length 0 asks for a review and not for the preserve action, so the reply has
    // no ready or action key.
    EXPECT_EQ(call(nullptr, 0, nullptr, 0).json, kAbsent);
    // A real pointer with length 0 is also an absent tag: the byte it points to must not count.
    const std::uint8_t junk = 'T';
    EXPECT_EQ(call(&junk, 0, nullptr, 0).json, kAbsent);

    Bytes tail = blank_tail();
    put(tail, 3, "Song");
    const Reply reply = call(tail.data(), tail.size(), nullptr, 0);
    EXPECT_EQ(reply.json, json::dump(review(tail)));
    // A review reports JSON alone; the tag's bytes come back only when a plan is given.
    EXPECT_TRUE(reply.bytes.empty());
}

TEST(Id3v1Entry, PlanMessages) {
    Bytes tail = blank_tail();
    put(tail, 3, "Song");

    // The plan's limit is inclusive: white space pads "{}" to exactly 512 KiB.
    std::string padded = "{}" + std::string(524288 - 2, ' ');
    // Preserve returns the current tag itself as bytes, so a caller can write the reply's bytes
    // after any ready plan.
    Reply reply = call(tail, padded);
    EXPECT_EQ(json::parse(reply.json).value()["action"], "preserve");
    EXPECT_EQ(reply.bytes, tail);

    // The array decodes without fault and is refused afterwards for its type. The next line shows
    // that an error from the plan code reaches the reply in the same form.
    EXPECT_EQ(call(tail, "[]").json, error_of("ID3v1 plan must be an object"));
    EXPECT_EQ(call(tail, R"({"action":"sync"})").json, error_of("Sync requires fields"));

    // A present pointer with no bytes is a plan text, and an empty one does not decode.
    reply = call(tail.data(), tail.size(), "", 0);
    // The expected message is taken from the decoder itself, with the same limit, so this test
    // does not depend on its wording. json::dump then escapes it where necessary.
    const auto empty = fernlock::decode_structured_request("", 0, 524288);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(reply.json, json::dump(Json::object({{"ok", false}, {"error", empty.error()}})));

    // GCF carries the same plan.
    reply = call(tail, "GCF profile=generic\naction=remove\n");
    // The count tells that a tag was removed, while the empty bytes in the reply mean that none is
    // to be written.
    EXPECT_EQ(json::parse(reply.json).value()["removedBytes"], 128) << reply.json;
    EXPECT_TRUE(reply.bytes.empty());

    // "3/12" needs a decision. Without the choice the reply lists the issue and has no bytes; the
    // call after this one differs only in adding that choice.
    const std::string unresolved = sync_plan(R"({"title":"New","track":"3/12"})");
    reply = call(tail, unresolved);
    EXPECT_EQ(json::parse(reply.json).value()["ready"], false);
    EXPECT_TRUE(reply.bytes.empty());

    reply = call(tail, sync_plan(R"({"title":"New","track":"3/12"})", R"(,"resolutions":{"track":["track"]})"));
    const Json result = json::parse(reply.json).value();
    EXPECT_EQ(result["ready"], true);
    EXPECT_EQ(result["original"]["fields"]["title"], "Song");
    EXPECT_EQ(result["target"]["fields"]["title"], "New");
    ASSERT_EQ(reply.bytes.size(), 128u);
    // "TAG" and "New" fill bytes 0 to 5, the 120 zeros reach byte 125, and then come track 03 and
    // genre ff. Nothing of the old title "Song" may remain.
    EXPECT_EQ(hex(reply.bytes), "544147" + hex_of("New") + zeros(120) + "03" + "ff");
}

}  // namespace

}  // namespace id3v1_test
