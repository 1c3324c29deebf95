/*
 * Checks that a JSON edit object applied to an ID3v2 tag gives exact new tag bytes, or one exact
 * refusal message. Tag bytes, mostly from TagBuilder, are parsed, handed with the edits to
 * apply_rich_edits, and the result goes to expect_bytes or expect_message. The picture and chapter
 * tests first run the inspection on the same tag and send its entries back, altered or not,
 * because an entry that still equals the inspection stands for a stored frame. Other tests parse
 * the rewritten tag again to look at its frame order and sizes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "rich/edits.h"
#include "rich/inspection.h"
#include "text/base64.h"

namespace rich_edits_test {

namespace {

using namespace id3test;
namespace json = fernlock::json;
namespace rich = fernlock::rich;
using json::Json;

// Gives lower-case byte pairs with spaces between, so {0x0A, 0xFF} becomes "0a ff". Output is cut
// after 400 bytes to keep failure messages readable; 401 bytes or more end in " ...".
std::string hex(const Bytes& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.size() && i < 400; ++i) {
        if (i > 0) out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    // Exactly 400 bytes get no mark, so the mark tells a cut dump from a complete one.
    if (data.size() > 400) out += " ...";
    return out;
}

// Text payloads: version 4 writes UTF-8 (encoding 3), version 3 UTF-16 with
// the mark FF FE (encoding 1).
Bytes t4(std::string_view text) { return text_payload(3, ascii(text)); }
// The encoding byte passed here must agree with the form of the text: 1 goes with utf16le, 3 with
// plain bytes as in t4.
Bytes t3(std::u16string_view text) { return text_payload(1, utf16le(text)); }
Bytes txxx4(std::string_view description, std::string_view value) {
    return cat({bytes({3}), ascii(description), bytes({0}), ascii(value)});
}
// The description ends in two zero bytes because UTF-16 units are two bytes wide; txxx4 needs only
// one. Description and value go through utf16le separately, so each is encoded as a string of its
// own.
Bytes txxx3(std::u16string_view description, std::u16string_view value) {
    return cat({bytes({1}), utf16le(description), bytes({0, 0}), utf16le(value)});
}
// The new comments expected by the tests have the language "eng" and an empty description; a
// comment with a description, such as "note", counts as a different one and is kept.
Bytes comm4(std::string_view language, std::string_view description, std::string_view text) {
    return comm_payload(3, language, ascii(description), ascii(text));
}

// Signature and IHDR chunk, then `extra` filler bytes.
Bytes png(std::uint32_t width, std::uint32_t height, std::size_t extra = 0) {
    // The chunk length 13 is width 4 + height 4 + the five bytes for depth, colour type,
    // compression, filter and interlace. The last be32(0) stands in the CRC's place and is not
    // computed. The whole comes to 8 + 4 + 4 + 13 + 4 = 33 bytes, which the size limit tests
    // subtract to hit an exact picture size.
    Bytes out = cat({bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), be32(13), ascii("IHDR"), be32(width),
                     be32(height), bytes({8, 6, 0, 0, 0}), be32(0)});
    // The filler lets a test choose the total size without touching the header: png(10, 10, 5) is
    // 33 + 5 = 38 bytes.
    out.resize(out.size() + extra, 0x5A);
    return out;
}

// Encoding 3, the MIME type with its zero, the picture type, the description with its zero, then
// the image. With "image/png" and an empty description, 1 + 9 + 1 + 1 + 1 = 13 bytes precede the
// image; SixteenMebibyteLimits relies on that sum.
Bytes apic4(std::string_view mime, int type, std::string_view description, const Bytes& data) {
    return cat({bytes({3}), ascii(mime), bytes({0, type}), ascii(description), bytes({0}), data});
}

// Builds a record for a new picture: unlike an inspection entry it has no sourceIndex or readOnly
// member. The MIME type is fixed, so the data should come from png().
Json picture_record(const Bytes& data, std::string description = "New", int type = 3) {
    return Json{{"mime", "image/png"}, {"type", type}, {"description", description},
                {"data", fernlock::text::base64_encode(data)}};
}

// Uses EXPECT because the ASSERT macros can only be used in functions returning void. After a
// failed parse an empty tag is returned, so the caller goes on and the failure is still recorded.
// Bytes without a tag, such as ascii("none"), must parse without an error too.
fernlock::id3::Id3Tag parse_tag(const Bytes& data) {
    auto tag = fernlock::id3::parse_id3_tag(data);
    EXPECT_TRUE(tag.ok()) << tag.error();
    return tag.ok() ? std::move(tag).value() : fernlock::id3::Id3Tag{};
}

// Parses afresh on each call, so edits from one case can't reach the next through a shared tag.
fernlock::Result<Bytes> edit(const Bytes& tag_bytes, const Json& edits) {
    return rich::apply_rich_edits(parse_tag(tag_bytes), edits);
}

// Takes JSON text so that a case fixes the order of the members, which decides the order of new
// field frames. Text that doesn't parse is reported and replaced by an empty object, which asks
// for no change.
fernlock::Result<Bytes> edit_text(const Bytes& tag_bytes, const std::string& edits_text) {
    auto edits = json::parse(edits_text);
    EXPECT_TRUE(edits.ok()) << edits_text;
    return edit(tag_bytes, edits.ok() ? edits.value() : Json::object());
}

// Returns void so that ASSERT may be used: it leaves the helper before value() is called on a
// failed result. Comparing the hex dumps makes a mismatch readable byte by byte.
void expect_bytes(const fernlock::Result<Bytes>& result, const Bytes& expected, const std::string& name) {
    ASSERT_TRUE(result.ok()) << name << ": " << result.error();
    EXPECT_EQ(hex(result.value()), hex(expected)) << name;
}

// The message is compared whole, so any rewording in the edit code must be matched in the tables
// here.
void expect_message(const fernlock::Result<Bytes>& result, const std::string& message, const std::string& name) {
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), message) << name;
}

// Element ID "c1" with its zero, start 0 ms, end 1000 ms, then the two byte offsets: 3 + 16 = 19
// bytes. An offset of 0xFFFFFFFF means in ID3v2 that the offset is unused and the times count.
Bytes chap_payload(std::uint32_t start_offset) {
    return cat({ascii("c1"), bytes({0}), be32(0), be32(1000), be32(start_offset), be32(0xFFFFFFFF)});
}

}  // namespace

// Replaced frames are expected to leave their places and the new ones to follow all kept frames;
// an edit that equals the present value must leave the tag's frames as they are.
TEST(RichEdits, EditsBecomeExactTagBytes) {
    struct Case {
        std::string name;
        Bytes input;
        std::string edits;
        Bytes expected;
    };
    // Written by hand as a complete frame: ID, size 3, two flag bytes and the body, 10 + 3 = 13
    // bytes. The flag makes a frame that is rebuilt without its flags show up as a difference.
    const Bytes flagged_private = cat({ascii("PRIV"), syncsafe(3), bytes({0x40, 0x00}), ascii("abc")});
    // Values holding a zero byte need an explicit length, as in std::string("Rock\0Pop", 8) with 4
    // + 1 + 3 bytes; without it the string would end at "Rock". In the chapter case "T" grows to
    // "Long title", 9 bytes more, so the padding shrinks from 40 to 31 and the tag keeps its size.
    // Without a chapter, as in the first case, padding is dropped.
    const std::vector<Case> cases = {
        {"empty edits keep frames and flags byte for byte, drop padding",
         TagBuilder(4).frame("TIT2", t4("A")).raw(flagged_private).frame("TPE1", t4("B")).padding(64).build(), "{}",
         TagBuilder(4).frame("TIT2", t4("A")).raw(flagged_private).frame("TPE1", t4("B")).build()},
        {"no tag: a title gives a version 4 tag", ascii("abcde"), R"({"title":"Hi"})",
         TagBuilder(4).frame("TIT2", t4("Hi")).build()},
        {"trimmed title replaces every TIT2 after the kept frames",
         TagBuilder(4).frame("TIT2", t4("Old")).frame("TALB", t4("X")).frame("TIT2", t4("Old2")).build(),
         R"({"title":"  New  "})", TagBuilder(4).frame("TALB", t4("X")).frame("TIT2", t4("New")).build()},
        {"white-space title removes the field",
         TagBuilder(4).frame("TIT2", t4("Old")).frame("TALB", t4("X")).frame("TIT2", t4("Old2")).build(),
         "{\"title\":\" \\t\\u3000 \"}", TagBuilder(4).frame("TALB", t4("X")).build()},
        {"current title with spaces changes nothing",
         TagBuilder(4).frame("TIT2", t4("Old")).frame("TALB", t4("X")).frame("TIT2", t4("Old2")).build(),
         R"({"title":" Old ","album":"X"})",
         TagBuilder(4).frame("TIT2", t4("Old")).frame("TALB", t4("X")).frame("TIT2", t4("Old2")).build()},
        {"field frames follow member order, then __values order", ascii("none"),
         R"({"album":"B","title":"A","__values":{"genre":["Rock","Pop"]},"bpm":"120"})",
         TagBuilder(4)
             .frame("TALB", t4("B"))
             .frame("TIT2", t4("A"))
             .frame("TBPM", t4("120"))
             .frame("TCON", t4(std::string("Rock\0Pop", 8)))
             .build()},
        {"year in version 4 writes TDRC and removes TYER and TDRC",
         TagBuilder(4).frame("TYER", t4("1999")).frame("TALB", t4("X")).frame("TDRC", t4("2000")).build(),
         R"({"year":"2024"})", TagBuilder(4).frame("TALB", t4("X")).frame("TDRC", t4("2024")).build()},
        {"year in version 3 writes TYER in UTF-16",
         TagBuilder(3).frame("TDRC", t3(u"2000")).frame("TALB", t3(u"X")).frame("TYER", t3(u"1999")).build(),
         R"({"year":"2024"})", TagBuilder(3).frame("TALB", t3(u"X")).frame("TYER", t3(u"2024")).build()},
        {"first of several values changes nothing",
         TagBuilder(4).frame("TPE1", t4(std::string("A\0B", 3))).build(), R"({"artist":"A"})",
         TagBuilder(4).frame("TPE1", t4(std::string("A\0B", 3))).build()},
        {"__values wins over a plain member of the same key", TagBuilder(4).frame("TPE1", t4("Z")).build(),
         R"({"artist":"Q","__values":{"artist":["a","b"]}})",
         TagBuilder(4).frame("TPE1", t4(std::string("a\0b", 3))).build()},
        {"unchanged __values leaves the plain edit in force",
         TagBuilder(4).frame("TPE1", t4(std::string("A\0B", 3))).build(),
         R"({"artist":"C","__values":{"artist":["A","B"]}})", TagBuilder(4).frame("TPE1", t4("C")).build()},
        {"barcode replaces a lower-case barcode TXXX",
         TagBuilder(4).frame("TXXX", txxx4("barcode", "123")).frame("TXXX", txxx4("Mood", "x")).build(),
         R"({"barcode":"456"})",
         TagBuilder(4).frame("TXXX", txxx4("Mood", "x")).frame("TXXX", txxx4("BARCODE", "456")).build()},
        {"catalog in version 3", TagBuilder(3).build(), R"({"catalog":"C-1"})",
         TagBuilder(3).frame("TXXX", txxx3(u"CATALOGNUMBER", u"C-1")).build()},
        {"comment replaces undescribed COMM of any language, keeps described ones",
         TagBuilder(4)
             .frame("COMM", comm4("deu", "", "old"))
             .frame("COMM", comm4("eng", "note", "keep"))
             .frame("COMM", comm4("fra", "", "other"))
             .build(),
         R"({"comment":"new"})",
         TagBuilder(4).frame("COMM", comm4("eng", "note", "keep")).frame("COMM", comm4("eng", "", "new")).build()},
        {"comment in version 3", TagBuilder(3).frame("COMM", comm_payload(1, "deu", utf16le(u""), utf16le(u"old"))).build(),
         R"({"comment":"new"})",
         TagBuilder(3).frame("COMM", comm_payload(1, "eng", utf16le(u""), utf16le(u"new"))).build()},
        {"custom list replaces every TXXX of that exact name",
         TagBuilder(4)
             .frame("TXXX", txxx4("Mood", "x"))
             .frame("TXXX", txxx4("mood", "y"))
             .frame("TXXX", txxx4("Mood", "z"))
             .build(),
         R"({"__custom":{"Mood":["a","b"]}})",
         TagBuilder(4).frame("TXXX", txxx4("mood", "y")).frame("TXXX", txxx4("Mood", std::string("a\0b", 3))).build()},
        {"custom with equal values changes nothing",
         TagBuilder(4).frame("TXXX", txxx4("Mood", "x")).frame("TXXX", txxx4("Mood", "y")).build(),
         R"({"__custom":{"Mood":["x","y"]}})",
         TagBuilder(4).frame("TXXX", txxx4("Mood", "x")).frame("TXXX", txxx4("Mood", "y")).build()},
        {"empty custom list removes", TagBuilder(4).frame("TXXX", txxx4("Mood", "x")).frame("TIT2", t4("T")).build(),
         R"({"__custom":{"Mood":[]}})", TagBuilder(4).frame("TIT2", t4("T")).build()},
        {"custom in version 3 with one value", TagBuilder(3).frame("TIT2", t3(u"T")).build(),
         R"({"__custom":{"Mood":["calm"]}})",
         TagBuilder(3).frame("TIT2", t3(u"T")).frame("TXXX", txxx3(u"Mood", u"calm")).build()},
        {"empty custom object is accepted despite a flagged TXXX",
         TagBuilder(4).frame("TXXX", txxx4("Mood", "x"), 0x40).build(), R"({"__custom":{}})",
         TagBuilder(4).frame("TXXX", txxx4("Mood", "x"), 0x40).build()},
        {"fields, then custom frames", ascii("none"), R"({"__custom":{"Mood":["m"]},"title":"T"})",
         TagBuilder(4).frame("TIT2", t4("T")).frame("TXXX", txxx4("Mood", "m")).build()},
        {"a tag with a chapter keeps its size",
         TagBuilder(4).frame("CHAP", chap_payload(0xFFFFFFFF)).frame("TIT2", t4("T")).padding(40).build(),
         R"({"title":"Long title"})",
         TagBuilder(4).frame("CHAP", chap_payload(0xFFFFFFFF)).frame("TIT2", t4("Long title")).padding(31).build()},
    };
    // A failed ASSERT in expect_bytes leaves only that helper, so the remaining cases still run;
    // the name tells which one failed.
    for (const Case& c : cases) expect_bytes(edit_text(c.input, c.edits), c.expected, c.name);
}

// Several inputs break two rules at once, and the expected message shows which check must come
// first. Reordering the checks in the edit code can therefore fail cases whose input is still
// refused.
TEST(RichEdits, RefusalsInCheckOrder) {
    struct Case {
        std::string name;
        Bytes input;
        std::string edits;
        std::string message;
    };
    const Bytes v4 = TagBuilder(4).frame("TIT2", t4("T")).build();
    const Bytes v3 = TagBuilder(3).frame("TIT2", t3(u"T")).build();
    std::string many_customs = "{\"__custom\":{";
    // Gives members "n0" to "n128", 129 in all and one above the limit of 128. An empty list is
    // valid for a custom name, so only the count can be refused.
    for (int i = 0; i < 129; ++i) many_customs += (i ? ",\"n" : "\"n") + std::to_string(i) + "\":[]";
    many_customs += "}}";
    // Exactly at the limit: the refusal case appends "b" to go one byte over, and the check after
    // the loop uses it unchanged.
    const std::string longest(rich::kMaxFieldTextBytes, 'a');
    // The two numbers after a payload are the frame's flag bytes, first status, then format;
    // either one blocks an edit. The picture case has an unsupported MIME type and no type member,
    // and the type must be reported. The 0x01 in a custom name beside a flagged TPE2 shows that
    // custom names are checked before field flags.
    const std::vector<Case> cases = {
        {"unknown key given as a number", v4, R"({"rating":5})", "Unknown metadata field: rating"},
        {"unknown staged key", v4, R"({"__id3":{}})", "Unknown metadata field: __id3"},
        {"unknown key comes before __values checks", v4, R"({"__values":5,"title":"x","foo":"x"})",
         "Unknown metadata field: foo"},
        {"track as a number", v4, R"({"track":3})", "Metadata fields must be strings"},
        {"null field", v4, R"({"title":null})", "Metadata fields must be strings"},
        {"text over 65,536 bytes", v4, "{\"title\":\"" + longest + "b\"}", "Invalid metadata text"},
        {"text with NUL", v4, R"({"title":"a\u0000b"})", "Invalid metadata text"},
        {"__values not an object", v4, R"({"__values":[]})", "__values must be an object"},
        {"value list checked before the key", v3, R"({"__values":{"title":"x"}})", "Values must be an array"},
        {"version 3 has no multi-value field", v3, R"({"__values":{"artist":["a"]}})",
         "artist: multiple-value editing unavailable for this tag"},
        {"__values key outside the candidates", v4, R"({"__values":{"track":["1"]}})",
         "track: multiple-value editing unavailable for this tag"},
        {"flagged field frame makes it not multi-writable", TagBuilder(4).frame("TPE2", t4("x"), 0, 0x40).build(),
         R"({"__values":{"albumArtist":["a"]}})", "albumArtist: multiple-value editing unavailable for this tag"},
        {"__custom not an object", v4, R"({"__custom":[]})", "__custom must be an object"},
        {"129 custom members", v4, many_customs, "At most 128 custom edits are supported"},
        {"custom name with a leading space", v4, R"({"__custom":{" x":["a"]}})",
         "Custom names must contain 1–128 characters without surrounding spaces or control characters"},
        {"custom named Barcode", v4, R"({"__custom":{"BarCode":["a"]}})", "Use the dedicated field for catalog/barcode"},
        {"custom named catalognumber", v4, R"({"__custom":{"catalogNumber":[]}})",
         "Use the dedicated field for catalog/barcode"},
        {"custom value list", v4, R"({"__custom":{"Mood":[""]}})",
         "Each value must contain 1–4096 characters and no NUL"},
        {"version 3 custom list", v3, R"({"__custom":{"Mood":["a","b"]}})",
         "ID3v2.3 custom fields support one value; explicit conversion is required for lists"},
        {"flagged TXXX of another name", TagBuilder(4).frame("TXXX", txxx4("Other", "x"), 0, 0x02).build(),
         R"({"__custom":{"Mood":["a"]}})", "Opaque/flagged user text prevents custom editing; original preserved"},
        {"unreadable TXXX", TagBuilder(4).frame("TXXX", bytes({3})).build(), R"({"__custom":{"Mood":["a"]}})",
         "Opaque/flagged user text prevents custom editing; original preserved"},
        {"custom checks come before flag checks", TagBuilder(4).frame("TPE2", t4("x"), 0x40).build(),
         R"({"albumArtist":"y","__custom":{"Bad\u0001":["a"]}})",
         "Custom names must contain 1–128 characters without surrounding spaces or control characters"},
        {"flagged frame of an edited field", TagBuilder(4).frame("TPE2", t4("x"), 0x40).build(),
         R"({"albumArtist":"y"})", "Flagged TPE2 cannot be edited"},
        {"format flag of an edited field", TagBuilder(4).frame("TCOM", t4("x"), 0, 0x01).build(),
         R"({"composer":"y"})", "Flagged TCOM cannot be edited"},
        {"any flagged TXXX blocks a catalog edit", TagBuilder(4).frame("TXXX", txxx4("Mood", "x"), 0x20).build(),
         R"({"catalog":"1"})", "Flagged CATALOGNUMBER cannot be edited"},
        {"artwork not an array", v4, R"({"__artwork":{}})", "Artwork must be an array"},
        {"new picture refused with its own message", v4, R"({"__artwork":[{"mime":"image/gif"}]})",
         "Invalid picture type"},
        {"repair without chapter draft", v4, R"({"__chapterRepair":5})",
         "Chapter repair requires its complete approved target"},
        {"lyrics check message passes through", v4, R"({"__lyrics":{}})", "__lyrics must be an array"},
    };
    for (const Case& c : cases) expect_message(edit_text(c.input, c.edits), c.message, c.name);

    // The text limit itself is accepted.
    expect_bytes(edit_text(v4, "{\"title\":\"" + longest + "\"}"), TagBuilder(4).frame("TIT2", t4(longest)).build(),
                 "text of 65,536 bytes");
}

// An artwork list replaces the whole set of pictures: those not named are removed, and those named
// are written in list order after the other frames.
TEST(RichEdits, PicturesKeptReorderedAndNew) {
    // The different sizes and filler, 38 bytes here and 40 for the other, keep the two pictures
    // distinguishable in the dumps.
    const Bytes front = png(10, 10, 5);
    const Bytes back = png(20, 20, 7);
    // Only the signature and a 1 by 1 size in little-endian order; enough for the inspection to
    // list it as a read-only picture.
    const Bytes gif = cat({ascii("GIF89a"), bytes({1, 0, 1, 0})});
    const Bytes input = TagBuilder(4)
                            .frame("APIC", apic4("image/png", 3, "Front", front))
                            .frame("TIT2", t4("T"))
                            .frame("APIC", apic4("image/gif", 0, "", gif))
                            .frame("APIC", apic4("image/png", 4, "Back", back))
                            .build();
    // Entries carry sourceIndex, which ties them to a stored frame. They must come from this same
    // input, or the kept cases would name other frames.
    const Json artwork = rich::inspect_rich_metadata(parse_tag(input)).at("artwork");
    // Must stop the test here on a wrong count, since the lines below index up to 2 and the
    // references point into this array.
    ASSERT_EQ(artwork.size(), 3u);
    const Json& front_entry = artwork[0];
    const Json& gif_entry = artwork[1];
    ASSERT_TRUE(gif_entry.at("readOnly").get<bool>());
    const Json& back_entry = artwork[2];
    // Keeps its sourceIndex but no longer equals the inspected entry, so it is written as a new
    // picture from its own members.
    Json renamed = front_entry;
    renamed["description"] = "Cover";
    Json reordered_members = Json::object();  // same members, other order
    // Copies the six members by name; the expected output is still the stored "Back" frame, so
    // member order in an entry must not matter.
    for (const char* key : {"readOnly", "sourceIndex", "data", "description", "type", "mime"}) {
        reordered_members[key] = back_entry.at(key);
    }

    struct Case {
        std::string name;
        Json artwork;
        Bytes expected;
    };
    // The input has pictures before and after TIT2. An unchanged list leaves them there, while any
    // other list moves every named picture behind TIT2, which is what the expected tags show.
    const std::vector<Case> cases = {
        {"equal to the inspection: every APIC stays where it is", artwork, input},
        {"empty list removes every picture", Json::array(), TagBuilder(4).frame("TIT2", t4("T")).build()},
        {"kept pictures follow the list order, read-only ones included",
         Json::array({reordered_members, gif_entry, front_entry}),
         TagBuilder(4)
             .frame("TIT2", t4("T"))
             .frame("APIC", apic4("image/png", 4, "Back", back))
             .frame("APIC", apic4("image/gif", 0, "", gif))
             .frame("APIC", apic4("image/png", 3, "Front", front))
             .build()},
        {"one source named twice gives two copies", Json::array({front_entry, front_entry}),
         TagBuilder(4)
             .frame("TIT2", t4("T"))
             .frame("APIC", apic4("image/png", 3, "Front", front))
             .frame("APIC", apic4("image/png", 3, "Front", front))
             .build()},
        {"a changed kept entry is a new picture; extra members ignored", Json::array({renamed}),
         TagBuilder(4).frame("TIT2", t4("T")).frame("APIC", apic4("image/png", 3, "Cover", front)).build()},
        {"new record", Json::array({back_entry, picture_record(front, "Neu", 0)}),
         TagBuilder(4)
             .frame("TIT2", t4("T"))
             .frame("APIC", apic4("image/png", 4, "Back", back))
             .frame("APIC", apic4("image/png", 0, "Neu", front))
             .build()},
    };
    for (const Case& c : cases) expect_bytes(edit(input, Json{{"__artwork", c.artwork}}), c.expected, c.name);

    // A changed read-only picture is refused by the image check.
    Json altered_gif = gif_entry;
    // Changing the type from 0 to 3 breaks the match with the stored entry, so the GIF is judged
    // as new data, where just PNG and JPEG pass.
    altered_gif["type"] = 3;
    expect_message(edit(input, Json{{"__artwork", Json::array({altered_gif})}}),
                   "Use a PNG or JPEG up to 8 MiB, 4096 pixels per side and 16 megapixels", "changed gif");

    // Version 3: encoding 1, the description as FF FE and UTF-16 with a
    // two-byte terminator.
    const Bytes expected_v3 =
        TagBuilder(3)
            .frame("APIC", cat({bytes({1}), ascii("image/png"), bytes({0, 3}), utf16le(u"Né"), bytes({0, 0}), front}))
            .build();
    // The record's description is UTF-8 and must be converted: "Né" becomes FF FE 4E 00 E9 00. The
    // MIME type stays single-byte text with a one-byte terminator.
    expect_bytes(edit(TagBuilder(3).build(), Json{{"__artwork", Json::array({picture_record(front, "Né")})}}),
                 expected_v3, "new picture in version 3");

    // 64 items are accepted, 65 refused.
    Json items = Json::array();
    // Repeating one entry is allowed, so the count can be tested without 64 different pictures.
    for (int i = 0; i < 64; ++i) items.push_back(front_entry);
    auto accepted = edit(input, Json{{"__artwork", items}});
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    // 64 pictures plus the TIT2 frame, which the artwork edit leaves alone.
    EXPECT_EQ(parse_tag(accepted.value()).frames.size(), 65u);
    items.push_back(front_entry);
    expect_message(edit(input, Json{{"__artwork", items}}), "At most 64 pictures are supported", "65 items");
}

// Two limits meet here: one on the decoded data of new pictures, one on the rewritten body with
// its frame headers. The message tells which of them refused.
TEST(RichEdits, SixteenMebibyteLimits) {
    constexpr std::size_t kEight = 8388608;
    const Bytes empty_v4 = ascii("none");
    // The largest picture a record may carry, as a PNG.
    const Bytes big = png(100, 100, kEight - png(100, 100).size());
    // The empty description matters: each character in it would lengthen the frame and upset the
    // sums below.
    const Json big_record = picture_record(big, "");

    // New pictures: 6 + 6 + 6 MiB decoded is over the artwork budget.
    const Bytes six = png(1, 1, 6 * 1048576 - png(1, 1).size());
    // Two of these make 12 MiB and would fit; the third makes 18 MiB. The body would be too large
    // as well, so the artwork budget must be checked first.
    const Json six_record = picture_record(six, "");
    expect_message(edit(empty_v4, Json{{"__artwork", Json::array({six_record, six_record, six_record})}}),
                   "Artwork exceeds 16 MiB", "three 6 MiB pictures");

    // Two 8 MiB pictures are exactly the artwork budget, but their frames
    // push the body past 16 MiB.
    expect_message(edit(empty_v4, Json{{"__artwork", Json::array({big_record, big_record})}}),
                   "Rewritten tag exceeds 16 MiB", "two 8 MiB pictures");

    // A body of exactly 16 MiB is accepted, one byte more refused. The new
    // APIC frame is 10 + 1 + 9 + 1 + 1 + 1 + 8 MiB; a kept PRIV frame fills the rest.
    const std::size_t apic_frame = 10 + 13 + kEight;
    // frame_size counts the 10-byte frame header, hence the subtraction. It must be at least 10,
    // as the unsigned difference would wrap around below that.
    const auto with_private = [&](std::size_t frame_size) {
        return TagBuilder(4).frame("PRIV", Bytes(frame_size - 10, 0x11)).build();
    };
    // 16,777,216 - 8,388,631 = 8,388,585 bytes for the PRIV frame, header included.
    const std::size_t fill = rich::kMaxRewrittenBody - apic_frame;
    auto exact = edit(with_private(fill), Json{{"__artwork", Json::array({big_record})}});
    ASSERT_TRUE(exact.ok()) << exact.error();
    // The limit covers the body alone; the 10-byte tag header comes on top, giving 16,777,226
    // bytes.
    EXPECT_EQ(exact->size(), 10 + rich::kMaxRewrittenBody);
    expect_message(edit(with_private(fill + 1), Json{{"__artwork", Json::array({big_record})}}),
                   "Rewritten tag exceeds 16 MiB", "one byte over");

    // Kept pictures do not count against the artwork budget, but their
    // copies count against the body.
    const Bytes with_big = TagBuilder(4).frame("APIC", apic4("image/png", 3, "", big)).build();
    const Json kept = rich::inspect_rich_metadata(parse_tag(with_big)).at("artwork").at(0);
    // Three frames of 8,388,631 bytes make 25,165,893. The body message, not the artwork one, is
    // expected although 24 MiB of pictures are named.
    expect_message(edit(with_big, Json{{"__artwork", Json::array({kept, kept, kept})}}),
                   "Rewritten tag exceeds 16 MiB", "three kept copies");
}

TEST(RichEdits, LyricAndChapterPlansComeLast) {
    const Bytes lyric = cat({bytes({3}), ascii("eng"), bytes({0}), ascii("old words")});
    const Bytes input = TagBuilder(4)
                            .frame("USLT", lyric)
                            .frame("CHAP", chap_payload(0xFFFFFFFF))
                            .frame("TALB", t4("X"))
                            .padding(20)
                            .build();
    // The inspected chapter is sent back unchanged in the new list, which marks it as kept;
    // leaving it out would ask for its removal.
    const Json chapters = rich::inspect_rich_metadata(parse_tag(input)).at("chapters");
    Json new_chapters = chapters;
    new_chapters.push_back(Json::parse(R"({"kind":"chapter","elementId":"c2","startTime":1000,"endTime":2000,)"
                                       R"("startOffset":null,"endOffset":null,"title":"Two","titlePresent":true,)"
                                       R"("extraFrames":""})"));
    Json edits = Json::object();
    // The members are added in nearly the reverse of the expected frame order, so the order
    // checked below has to come from the edit code and not from the object.
    edits["__lyrics"] = Json::parse(R"([{"kind":"plain","language":"eng","description":"","text":"new words"}])");
    edits["__chapters"] = new_chapters;
    edits["__artwork"] = Json::array({picture_record(png(1, 1))});
    edits["__custom"] = Json{{"Mood", Json::array({"m"})}};
    edits["title"] = "T";
    auto result = edit(input, edits);
    ASSERT_TRUE(result.ok()) << result.error();
    const auto tag = parse_tag(result.value());
    std::vector<std::string> ids;
    for (const auto& frame : tag.frames) ids.push_back(frame.id);
    // Kept frames come first, then field, custom, picture, chapter and lyric frames. The first
    // CHAP is the stored "c1", the second is the added "c2".
    EXPECT_EQ(ids, (std::vector<std::string>{"CHAP", "TALB", "TIT2", "TXXX", "APIC", "CHAP", "USLT"}));
    // The kept chapter is the stored frame; the dropped lyric is gone.
    const auto old_tag = parse_tag(input);
    // The old tag has USLT at index 0, so its CHAP and TALB at 1 and 2 move up to 0 and 1.
    // Comparing raw covers their headers too.
    EXPECT_EQ(tag.frames[0].raw, old_tag.frames[1].raw);
    EXPECT_EQ(tag.frames[1].raw, old_tag.frames[2].raw);
    // The tag grew past its former size, so no padding is left.
    std::size_t frames_length = 10;
    // Starts from the 10-byte tag header; raw holds each complete frame, so the sum equals the tag
    // size only if nothing follows the last frame.
    for (const auto& frame : tag.frames) frames_length += frame.raw.size();
    EXPECT_EQ(result->size(), frames_length);
    // The input is 10 + 24 + 29 + 12 + 20 = 95 bytes, while the new APIC frame alone takes 10 + 13
    // + 3 + 33 = 59. The chapter would otherwise keep the tag at its size, so this confirms that
    // the test really outgrew the padding.
    EXPECT_GT(result->size(), input.size());
}

}  // namespace rich_edits_test
