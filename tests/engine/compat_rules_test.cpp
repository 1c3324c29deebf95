/*
 * Table-driven GoogleTest checks of how one ID3 frame is converted between tag versions 2.3 and
 * 2.4. Each case builds a frame from raw payload bytes, passes it through convert_id3_frame with a
 * source version, a target and a resolution word, and flattens the outcome to a single string. A
 * successful conversion becomes a hex dump of the resulting frames and a refusal becomes its error
 * text, so one equality check covers both. The tests go from frames copied byte for byte, through
 * structured layouts and credits, to plain text, dates and genres.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "compat/frame_rules.h"
#include "id3_builder.h"

namespace compat_rules_test {

namespace {

using namespace id3test;
using fernlock::compat::ConversionTarget;
using fernlock::compat::convert_id3_frame;
using fernlock::id3::Id3Frame;

// The first flag byte is status and the second is format, both zero unless a test wants a flagged
// frame. They arrive as int so callers can write plain literals; the casts avoid an implicit
// narrowing inside the braces, and values must fit in 0 to 255.
Id3Frame make_frame(std::string_view id, const Bytes& payload, int status = 0, int format = 0) {
    Id3Frame frame;
    frame.id = std::string(id);
    frame.payload = payload;
    frame.flags = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(format)};
    return frame;
}

// Text payloads; several values are passed with embedded U+0000.
Bytes latin(std::string_view text) { return cat({bytes({0}), ascii(text)}); }
// The payload is encoding byte 3 followed by the text bytes unchanged, so non-ASCII characters
// must be written by the caller as UTF-8 escapes, as in "\xE2\x82\xAC" for the euro sign. The
// view's length is used, so embedded zeros survive only if the argument was built with an explicit
// length.
Bytes utf8(std::string_view text) { return cat({bytes({3}), ascii(text)}); }
Bytes utf16(std::u16string_view text) { return cat({bytes({1}), utf16le(text)}); }

// Gives two uppercase digits per byte with single spaces between, so {0x00, 0x41} becomes "00 41"
// and empty data becomes an empty string. The text form keeps zero bytes visible when a comparison
// fails.
std::string hex(const Bytes& data) {
    std::string out;
    // Two hex digits plus the terminating NUL need three chars, so four is enough for any byte
    // value.
    char buffer[4];
    for (std::uint8_t b : data) {
        std::snprintf(buffer, sizeof buffer, "%02X", b);
        // The separator is chosen before appending, so the first byte gets no leading space.
        // Wrapping buffer in std::string is required, because two C string pointers cannot be
        // added.
        out += (out.empty() ? "" : " ") + std::string(buffer);
    }
    return out;
}

struct Out {
    std::string id;
    Bytes payload;
};

// Writes each frame as its id followed by the dump in brackets, with nothing between frames: TYER
// "2004" then TDAT "0605" in Latin-1 gives "TYER[00 32 30 30 34]TDAT[00 30 36 30 35]". Order is
// part of the string, so frames coming out in a different order fail the case.
std::string render(const std::vector<Out>& frames) {
    std::string out;
    for (const Out& frame : frames) out += frame.id + "[" + hex(frame.payload) + "]";
    return out;
}

// Reduces both outcomes to one string: the error message on refusal, otherwise the rendered
// frames. The two cannot be confused with the messages used here, since rendered output has the
// id-and-brackets form. Only id and payload take part in the comparison.
std::string convert(const Id3Frame& frame, int source, ConversionTarget target, std::string_view resolution) {
    auto result = convert_id3_frame(frame, static_cast<std::uint8_t>(source), target, resolution);
    if (!result) return result.error();
    std::vector<Out> frames;
    for (const auto& converted : *result) frames.push_back({converted.id, converted.payload});
    return render(frames);
}

// One row of a test table. source is the major version the frame is read as, 3 or 4, and it
// decides which frame names and text conventions apply. resolution is "auto" when no choice has
// been made, or a word such as "first", "split", "literal" or "reduce" that settles a case the
// converter would otherwise refuse.
struct Case {
    const char* name;
    Id3Frame frame;
    int source;
    ConversionTarget target;
    const char* resolution;
    std::string expected;  // rendered frames or the reason
};

// The pair is the target's major version and the encoding byte expected at the front of converted
// text: 0 for Latin-1, 1 for UTF-16 with a byte order mark, 3 for UTF-8.
constexpr ConversionTarget kV3Latin{3, 0};
constexpr ConversionTarget kV3Utf16{3, 1};
constexpr ConversionTarget kV4Utf8{4, 3};

// These messages are compared in full, so rewording one in the converter means changing it here
// too.
const std::string kNoRepresentation = "Frame has no supported representation in the target version";
const std::string kSlashes = "Legacy slash-separated credits are ambiguous; choose literal text or separate entries";
const std::string kOrdered = "ID3v2.3 cannot represent this ordered value list";

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The name is
        // streamed because the line number is the same for every row.
        EXPECT_EQ(convert(c.frame, c.source, c.target, c.resolution), c.expected) << c.name;
    }
}

}  // namespace

TEST(CompatRules, OpaqueAndFlaggedFrames) {
    // The zero and 0xFF bytes after the owner would show up any attempt to treat the payload as
    // text or to re-encode it.
    const Bytes priv = cat({ascii("owner"), bytes({0, 1, 2, 0xFF})});
    for (int source : {3, 4}) {
        for (ConversionTarget target : {kV3Latin, kV3Utf16, kV4Utf8}) {
            EXPECT_EQ(convert(make_frame("PRIV", priv), source, target, "auto"), render({{"PRIV", priv}}));
        }
    }
    // A URL frame carries no encoding byte, so even a UTF-8 target must not put one in front of
    // the address.
    EXPECT_EQ(convert(make_frame("WCOM", ascii("http://x")), 3, kV4Utf8, "auto"), render({{"WCOM", ascii("http://x")}}));
    // One format bit and one status bit are tried separately, so either alone must be enough to
    // refuse the frame. The refusal applies to a 2.4 to 2.4 conversion of an otherwise copyable
    // PRIV frame, and "first" does not lift it for a text frame.
    for (auto [status, format] : {std::pair{0, 1}, std::pair{0x40, 0}}) {
        EXPECT_EQ(convert(make_frame("PRIV", priv, status, format), 4, kV4Utf8, "auto"),
                  "Frame flags require an explicit archive or discard decision");
        EXPECT_EQ(convert(make_frame("TIT2", latin("A"), status, format), 4, kV3Latin, "first"),
                  "Frame flags require an explicit archive or discard decision");
    }
}

// Only the text fields of these layouts change encoding; language codes, MIME types, prices,
// dates, URLs and binary tails keep their bytes. Terminators follow the encoding of their own
// field: an APIC with an empty UTF-16 description has 00 00 before the picture, which shrinks to
// 00 in UTF-8, while the MIME type's terminator is a single zero throughout. In SYLT the four
// timestamp bytes after each terminator must stay intact, so 00 + 00 00 00 0A becomes 00 00 + 00
// 00 00 0A for UTF-16.
TEST(CompatRules, StructuredFramesAreReencoded) {
    // The zeros inside this binary tail check that it is copied whole and not cut or re-encoded as
    // if it held terminators.
    const Bytes data = bytes({0x89, 0x50, 0x00, 0x00, 0x01});
    run_cases({
        {"COMM to Latin-1", make_frame("COMM", comm_payload(1, "eng", utf16le(u"d"), utf16le(u"t"))), 4, kV3Latin,
         "auto", render({{"COMM", bytes({0x00, 0x65, 0x6E, 0x67, 0x64, 0x00, 0x74})}})},
        // The text has no mark of its own and reads through the description's.
        {"COMM text inherits the mark", make_frame("COMM", comm_payload(1, "eng", utf16le(u"d"), utf16le(u"t", false))),
         3, kV4Utf8, "auto", render({{"COMM", cat({bytes({3}), ascii("eng"), ascii("d"), bytes({0}), ascii("t")})}})},
        {"COMM euro to Latin-1", make_frame("COMM", comm_payload(3, "eng", ascii("d"), ascii("\xE2\x82\xAC"))), 4,
         kV3Latin, "auto", "Text is not representable in Latin-1"},
        {"COMM too short", make_frame("COMM", bytes({0, 'e', 'n'})), 4, kV4Utf8, "auto", "Truncated language text"},
        {"COMM without terminator", make_frame("COMM", cat({bytes({0}), ascii("engdesc")})), 4, kV4Utf8, "auto",
         "Missing text terminator"},
        {"USLT empty payload", make_frame("USLT", {}), 4, kV4Utf8, "auto", "Missing encoding"},
        {"USER", make_frame("USER", cat({bytes({0}), ascii("engterms")})), 3, kV3Utf16, "auto",
         render({{"USER", cat({bytes({1}), ascii("eng"), utf16le(u"terms")})}})},
        {"APIC", make_frame("APIC", cat({bytes({1}), ascii("image/png"), bytes({0, 3, 0, 0}), data})), 3, kV4Utf8,
         "auto", render({{"APIC", cat({bytes({3}), ascii("image/png"), bytes({0, 3, 0}), data})}})},
        {"APIC without picture type", make_frame("APIC", cat({bytes({0}), ascii("image/png"), bytes({0})})), 3,
         kV4Utf8, "auto", "Missing picture type"},
        {"WXXX", make_frame("WXXX", cat({bytes({3}), ascii("home"), bytes({0}), ascii("http://a")})), 4, kV3Utf16,
         "auto", render({{"WXXX", cat({bytes({1}), utf16le(u"home"), bytes({0, 0}), ascii("http://a")})}})},
        {"GEOB description reads through the file name's mark",
         make_frame("GEOB", cat({bytes({1}), ascii("a/b"), bytes({0}), utf16le(u"f"), bytes({0, 0}),
                                 utf16le(u"d", false), bytes({0, 0}), data})),
         3, kV4Utf8, "auto",
         render({{"GEOB", cat({bytes({3}), ascii("a/b"), bytes({0}), ascii("f"), bytes({0}), ascii("d"), bytes({0}),
                               data})}})},
        {"SYLT", make_frame("SYLT", cat({bytes({0}), ascii("eng"), bytes({2, 1}), ascii("c"), bytes({0}), ascii("la"),
                                         bytes({0, 0, 0, 0, 10}), ascii("li"), bytes({0, 0, 0, 1, 0})})),
         4, kV3Utf16, "auto",
         render({{"SYLT", cat({bytes({1}), ascii("eng"), bytes({2, 1}), utf16le(u"c"), bytes({0, 0}), utf16le(u"la"),
                               bytes({0, 0, 0, 0, 0, 10}), utf16le(u"li"), bytes({0, 0, 0, 0, 1, 0})})}})},
        {"SYLT short", make_frame("SYLT", bytes({0, 'e', 'n', 'g', 2})), 4, kV4Utf8, "auto",
         "Truncated synchronized lyrics"},
        {"SYLT short timestamp", make_frame("SYLT", cat({bytes({0}), ascii("eng"), bytes({2, 1, 0}), ascii("la"),
                                                         bytes({0, 0, 0, 10})})),
         4, kV4Utf8, "auto", "Truncated lyrics timestamp"},
        {"OWNE", make_frame("OWNE", cat({bytes({0}), ascii("USD1"), bytes({0}), ascii("20040506"), ascii("shop")})), 3,
         kV4Utf8, "auto",
         render({{"OWNE", cat({bytes({3}), ascii("USD1"), bytes({0}), ascii("20040506"), ascii("shop")})}})},
        {"OWNE short date", make_frame("OWNE", cat({bytes({0}), ascii("USD1"), bytes({0}), ascii("2004")})), 3,
         kV4Utf8, "auto", "Truncated ownership date"},
        {"COMR", make_frame("COMR", cat({bytes({0}), ascii("USD1"), bytes({0}), ascii("20041231"), ascii("u"),
                                         bytes({0, 2}), ascii("s"), bytes({0}), ascii("d"), bytes({0}), data})),
         4, kV3Utf16, "auto",
         render({{"COMR", cat({bytes({1}), ascii("USD1"), bytes({0}), ascii("20041231"), ascii("u"), bytes({0, 2}),
                               utf16le(u"s"), bytes({0, 0}), utf16le(u"d"), bytes({0, 0}), data})}})},
        {"COMR short date", make_frame("COMR", cat({bytes({0}), ascii("USD1"), bytes({0}), ascii("2004")})), 4,
         kV4Utf8, "auto", "Truncated commercial date"},
        {"COMR without receipt type",
         make_frame("COMR", cat({bytes({0}), ascii("USD1"), bytes({0}), ascii("20041231"), ascii("u"), bytes({0})})),
         4, kV4Utf8, "auto", "Missing receipt type"},
    });
}

// Version 2.3 takes one value in a TXXX frame, so a list is refused unless "first" picks "a".
// Credits are renamed between IPLS and TIPL, but a name that does not belong to the source version
// is refused even when the target would accept it. Entries pair up as role and name, so the three
// entries of "a\0b\0c" fail. Literals with embedded zeros need their length spelled out:
// "producer\0P" is 8 + 1 + 1 = 10, and without it the string would end at "producer".
TEST(CompatRules, UserTextAndCredits) {
    // Encoding byte, description "d", then values "a" and "b" separated by a zero, with no
    // terminator after the last. A 2.4 UTF-8 target returns exactly these bytes.
    const Bytes two_values = cat({bytes({3}), ascii("d"), bytes({0}), ascii("a"), bytes({0}), ascii("b")});
    run_cases({
        {"TXXX list to v2.3", make_frame("TXXX", two_values), 4, kV3Latin, "auto",
         "ID3v2.3 custom text supports only one value"},
        {"TXXX first", make_frame("TXXX", two_values), 4, kV3Latin, "first",
         render({{"TXXX", cat({bytes({0}), ascii("d"), bytes({0}), ascii("a")})}})},
        {"TXXX list to v2.4", make_frame("TXXX", two_values), 3, kV4Utf8, "auto", render({{"TXXX", two_values}})},
        {"TXXX values read through the description's mark",
         make_frame("TXXX", cat({bytes({1}), utf16be(u"d", true), bytes({0, 0}), utf16be(u"v")})), 3, kV4Utf8, "auto",
         render({{"TXXX", cat({bytes({3}), ascii("d"), bytes({0}), ascii("v")})}})},
        {"TXXX without terminator", make_frame("TXXX", utf8("d")), 3, kV4Utf8, "auto", "Missing text terminator"},
        {"IPLS to TIPL", make_frame("IPLS", latin(std::string("producer\0P", 10))), 3, kV4Utf8, "auto",
         render({{"TIPL", utf8(std::string("producer\0P", 10))}})},
        {"TIPL to IPLS", make_frame("TIPL", utf8(std::string("mix\0M", 5))), 4, kV3Latin, "auto",
         render({{"IPLS", latin(std::string("mix\0M", 5))}})},
        {"TMCL to v2.3", make_frame("TMCL", utf8(std::string("a\0b", 3))), 4, kV3Latin, "auto",
         "Musician credits have no distinct ID3v2.3 frame"},
        {"TMCL stays", make_frame("TMCL", utf8(std::string("a\0b", 3))), 4, kV4Utf8, "auto",
         render({{"TMCL", utf8(std::string("a\0b", 3))}})},
        {"IPLS in a v2.4 source", make_frame("IPLS", latin(std::string("a\0b", 3))), 4, kV4Utf8, "auto",
         "Credit frame is not native to the source version"},
        {"TIPL in a v2.3 source", make_frame("TIPL", latin(std::string("a\0b", 3))), 3, kV4Utf8, "auto",
         "Credit frame is not native to the source version"},
        {"odd credits", make_frame("IPLS", latin(std::string("a\0b\0c", 5))), 3, kV4Utf8, "auto",
         "Involved-person entries must be role/name pairs"},
    });
}

// Covers choices that depend on the frame id as well as the text. A slash in TPE1 may separate
// names, so "A/B" needs a decision, whereas in TALB it is ordinary text. Going to 2.3, "A" and "B"
// join as "A/B", but "A/B" and "C" would become "A/B/C" and lose the boundary, so they are
// refused. A timestamp splits into several frames with the day before the month: 2004-05-06T07:08
// gives 2004, 0605 and 0708. Seconds fit nowhere, so they need "reduce".
TEST(CompatRules, TextFrames) {
    // Appending '\0' as a char keeps the separator, so two("A", "B") is the three bytes 41 00 42.
    // Neither argument can hold a zero itself, since each is read as a C string.
    const auto two = [](const char* a, const char* b) { return std::string(a) + '\0' + b; };
    run_cases({
        {"slash credit ambiguous", make_frame("TPE1", latin("A/B")), 3, kV4Utf8, "auto", kSlashes},
        {"slash credit split", make_frame("TPE1", latin("A/B")), 3, kV4Utf8, "split", render({{"TPE1", utf8(two("A", "B"))}})},
        {"slash credit literal", make_frame("TPE1", latin("A/B")), 3, kV4Utf8, "literal", render({{"TPE1", utf8("A/B")}})},
        {"slash in an album", make_frame("TALB", latin("A/B")), 3, kV4Utf8, "auto", render({{"TALB", utf8("A/B")}})},
        {"credits joined for v2.3", make_frame("TPE1", utf8(two("A", "B"))), 4, kV3Latin, "auto",
         render({{"TPE1", latin("A/B")}})},
        {"credits with a slash", make_frame("TPE1", utf8(two("A/B", "C"))), 4, kV3Latin, "auto", kOrdered},
        {"credits with a slash, first", make_frame("TPE1", utf8(two("A/B", "C"))), 4, kV3Latin, "first",
         render({{"TPE1", latin("A/B")}})},
        {"album list", make_frame("TALB", utf8(two("A", "B"))), 4, kV3Latin, "auto", kOrdered},
        {"album list, first", make_frame("TALB", utf8(two("A", "B"))), 4, kV3Latin, "first", render({{"TALB", latin("A")}})},
        {"album list to v2.4 keeps both", make_frame("TALB", utf8(two("A", "B"))), 4, kV4Utf8, "first",
         render({{"TALB", utf8(two("A", "B"))}})},
        {"year", make_frame("TYER", latin("2004")), 3, kV4Utf8, "auto", render({{"TDRC", utf8("2004")}})},
        {"short year", make_frame("TYER", latin("04")), 3, kV4Utf8, "auto", "Legacy year is not a single four-digit year"},
        {"two years", make_frame("TYER", latin(two("2004", "2005"))), 3, kV4Utf8, "auto",
         "Legacy year is not a single four-digit year"},
        {"original year", make_frame("TORY", latin("1999")), 3, kV4Utf8, "auto", render({{"TDOR", utf8("1999")}})},
        {"original date to v2.3", make_frame("TDOR", utf8("1999-05-01")), 4, kV3Latin, "auto",
         "ID3v2.3 retains only the original release year"},
        {"original date reduced", make_frame("TDOR", utf8("1999-05-01")), 4, kV3Latin, "reduce",
         render({{"TORY", latin("1999")}})},
        {"original year to v2.3", make_frame("TDOR", utf8("1999")), 4, kV3Latin, "auto", render({{"TORY", latin("1999")}})},
        {"recording times", make_frame("TDRC", utf8(two("2004", "2005"))), 4, kV3Latin, "auto",
         "Multiple recording timestamps require an archive or first-value decision"},
        {"recording times, first", make_frame("TDRC", utf8(two("2004", "2005"))), 4, kV3Latin, "first",
         render({{"TYER", latin("2004")}})},
        {"recording time split", make_frame("TDRC", utf8("2004-05-06T07:08")), 4, kV3Latin, "auto",
         render({{"TYER", latin("2004")}, {"TDAT", latin("0605")}, {"TIME", latin("0708")}})},
        {"recording time with seconds", make_frame("TDRC", utf8("2004-05-06T07:08:09")), 4, kV3Latin, "auto",
         "ID3v2.3 cannot retain this timestamp's complete precision"},
        {"recording time reduced", make_frame("TDRC", utf8("2004-05-06T07:08:09")), 4, kV3Latin, "reduce",
         render({{"TYER", latin("2004")}, {"TDAT", latin("0605")}, {"TIME", latin("0708")}})},
        {"TDAT to v2.4", make_frame("TDAT", latin("0605")), 3, kV4Utf8, "auto", kNoRepresentation},
        {"TIME to v2.4", make_frame("TIME", latin("0708")), 3, kV4Utf8, "auto", kNoRepresentation},
        {"TRDA to v2.4", make_frame("TRDA", latin("x")), 3, kV4Utf8, "auto", kNoRepresentation},
        {"TSIZ to v2.4", make_frame("TSIZ", latin("1")), 3, kV4Utf8, "auto", kNoRepresentation},
        {"TSOP to v2.3", make_frame("TSOP", utf8("x")), 4, kV3Latin, "auto", kNoRepresentation},
        {"TMOO to v2.3", make_frame("TMOO", utf8("x")), 4, kV3Latin, "auto", kNoRepresentation},
        {"RVA2 within v2.4", make_frame("RVA2", bytes({0, 1, 2})), 4, kV4Utf8, "auto", kNoRepresentation},
        {"empty text payload", make_frame("TIT2", {}), 4, kV4Utf8, "auto", "Missing encoding"},
        {"encoding byte only", make_frame("TIT2", bytes({0})), 4, kV3Utf16, "auto", render({{"TIT2", bytes({1, 0xFF, 0xFE})}})},
        {"undecodable text", make_frame("TIT2", bytes({1, 'A', 0})), 4, kV4Utf8, "auto", "UTF-16 ID3 text requires a BOM"},
        {"Latin-1 refuses", make_frame("TIT2", utf8("\xE2\x82\xAC")), 4, kV3Latin, "auto",
         "Text is not representable in Latin-1"},
        {"title to UTF-16", make_frame("TIT2", latin("\xE9")), 3, kV3Utf16, "auto",
         render({{"TIT2", bytes({1, 0xFF, 0xFE, 0xE9, 0})}})},
    });
}

// Version 2.3 writes numeric genres as parenthesised references, while 2.4 stores separate values,
// so "(17)Rock" becomes "17", a zero and "Rock", 2 + 1 + 4 = 7 bytes. In the other direction "13"
// regains its parentheses, and a name that starts with one has it doubled, "(Live)" to "((Live)",
// so it is not read as a reference. When source and target versions match, parentheses are left as
// they are. "literal" matters only on the way from 2.3 to 2.4, where it keeps the text whole.
TEST(CompatRules, GenreForms) {
    run_cases({
        {"reference and text", make_frame("TCON", latin("(17)Rock")), 3, kV4Utf8, "auto",
         render({{"TCON", utf8(std::string("17\0Rock", 7))}})},
        {"reference alone", make_frame("TCON", latin("(13)")), 3, kV4Utf8, "auto", render({{"TCON", utf8("13")}})},
        {"name", make_frame("TCON", latin("Rock")), 3, kV4Utf8, "auto", render({{"TCON", utf8("Rock")}})},
        {"literal", make_frame("TCON", latin("(17)Rock")), 3, kV4Utf8, "literal", render({{"TCON", utf8("(17)Rock")}})},
        {"v2.3 to v2.3", make_frame("TCON", latin("(17)Rock")), 3, kV3Latin, "auto", render({{"TCON", latin("(17)Rock")}})},
        {"literal ignored for v2.3", make_frame("TCON", latin("(17)Rock")), 3, kV3Latin, "literal",
         render({{"TCON", latin("(17)Rock")}})},
        {"ambiguous reference", make_frame("TCON", latin("(Rock)")), 3, kV4Utf8, "auto", "Ambiguous legacy genre reference"},
        {"numeric value to v2.3", make_frame("TCON", utf8("13")), 4, kV3Latin, "auto", render({{"TCON", latin("(13)")}})},
        {"number with reference and name", make_frame("TCON", utf8(std::string("13\0Rock", 7))), 4, kV3Latin, "auto",
         render({{"TCON", latin("(13)Rock")}})},
        {"two names", make_frame("TCON", utf8(std::string("Rock\0Pop", 8))), 4, kV3Latin, "auto",
         "ID3v2.3 cannot retain multiple free-form genres in this order"},
        {"two names, first", make_frame("TCON", utf8(std::string("Rock\0Pop", 8))), 4, kV3Latin, "first",
         render({{"TCON", latin("Rock")}})},
        {"parenthesised name to v2.3", make_frame("TCON", utf8("(Live)")), 4, kV3Latin, "auto",
         render({{"TCON", latin("((Live)")}})},
        {"v2.4 numbers are not references", make_frame("TCON", utf8("(13)")), 4, kV4Utf8, "auto",
         render({{"TCON", utf8("(13)")}})},
    });
}

}  // namespace compat_rules_test
