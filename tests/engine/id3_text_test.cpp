/*
 * Checks how ID3 text is decoded, encoded and split into values, mostly with tables of raw bytes,
 * an encoding number and one expected string. The outcome overloads turn a result into "ok:" or
 * "error:" plus its content, so success and failure share one comparison. Decoding comes first,
 * then encoding with round trips back through the decoders, then splitting at terminators, which
 * must follow the width and byte order of the encoding. The last test covers plain helpers that
 * work on values already decoded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "id3/text.h"
#include "id3_builder.h"
#include "text/utf8.h"

namespace id3_text_test {

namespace {

using namespace id3test;
using namespace std::literals;
namespace id3 = fernlock::id3;

const std::string kBom = "UTF-16 ID3 text requires a BOM";
const std::string kOdd = "Odd-length UTF-16 ID3 text";
const std::string kBadUtf16 = "Invalid UTF-16 ID3 text";
const std::string kBadUtf8 = "Invalid UTF-8 ID3 text";
const std::string kUnsupported = "Unsupported ID3 text encoding";
const std::string kTooMany = "Too many text values";
const std::string kLatin1 = "Text is not representable in Latin-1";

// "ok:" and the value, or "error:" and the message, so one comparison shows
// both kinds of outcome.
template <class T, class Show>
std::string outcome(const fernlock::Result<T>& r, Show show) {
    return r.ok() ? "ok:" + show(r.value()) : "error:" + r.error();
}
std::string outcome(const fernlock::Result<std::string>& r) {
    return outcome(r, [](const std::string& s) { return s; });
}
// Writes two upper-case digits for each byte with single spaces between, and nothing for no bytes.
// Expected strings in the tables use the same form.
std::string hex(id3::ByteView b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t v : b) {
        if (!out.empty()) out += ' ';
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}
std::string outcome(const fernlock::Result<id3::Bytes>& r) {
    return outcome(r, [](const id3::Bytes& b) { return hex(b); });
}
// The brackets keep an empty list apart from a list with one empty value, which shows as [].
std::string outcome(const fernlock::Result<std::vector<std::string>>& r) {
    return outcome(r, [](const std::vector<std::string>& values) {
        std::string out;
        for (const auto& v : values) out += "[" + v + "]";
        return out;
    });
}
// Takes a string_view so that literals with the sv suffix keep an embedded NUL, where a C string
// would end.
std::string ok(std::string_view s) { return "ok:" + std::string(s); }
std::string err(const std::string& s) { return "error:" + s; }

// As an int the encoding is printed as a number in failure messages; a std::uint8_t would be
// printed as a character.
struct DecodeCase {
    Bytes bytes;
    int encoding;
    std::string expected;
};

TEST(Id3TextDecode, EncodingsAndTheirFailures) {
    // In the surrogate rows D83D DE00 stands for 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which
    // is F0 9F 98 80 in UTF-8. Encoding 1 needs a mark even for empty input, while encoding 2 has
    // none and turns FE FF into U+FEFF. That expected literal is written in two pieces because the
    // A would otherwise be taken as another digit of the hex escape.
    const DecodeCase cases[] = {
        // Latin-1: every byte its own code point; only trailing NULs go.
        {bytes({0x41, 0xE9}), 0, ok("A\xC3\xA9")},
        {bytes({0x41, 0x00, 0x00, 0x00}), 0, ok("A")},
        {bytes({0x41, 0x00, 0x42, 0x00}), 0, ok("A\0B"sv)},
        {bytes({}), 0, ok("")},
        // UTF-16 with mark, both byte orders.
        {bytes({0xFF, 0xFE, 0x41, 0x00}), 1, ok("A")},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), 1, ok("A")},
        {bytes({0xFF, 0xFE}), 1, ok("")},
        {bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), 1, ok("\xF0\x9F\x98\x80")},
        {bytes({0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00}), 1, ok("A\0B"sv)},
        {bytes({}), 1, err(kBom)},
        {bytes({0xFF}), 1, err(kBom)},
        {bytes({0x41, 0x00}), 1, err(kBom)},
        {bytes({0xFF, 0xFE, 0x41}), 1, err(kOdd)},
        {bytes({0xFF, 0xFE, 0x00, 0xDE}), 1, err(kBadUtf16)},              // lone low surrogate
        {bytes({0xFF, 0xFE, 0x3D, 0xD8}), 1, err(kBadUtf16)},              // high at the end
        {bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}), 1, err(kBadUtf16)},  // high before a letter
        // UTF-16 big-endian: a leading FE FF is a character, not a mark.
        {bytes({0x00, 0x41}), 2, ok("A")},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), 2, ok("\xEF\xBB\xBF" "A")},
        {bytes({0xD8, 0x3D, 0xDE, 0x00}), 2, ok("\xF0\x9F\x98\x80")},
        {bytes({0x00}), 2, err(kOdd)},
        {bytes({0xDE, 0x00, 0xD8, 0x3D}), 2, err(kBadUtf16)},  // pair in the wrong order
        {bytes({}), 2, ok("")},
        // UTF-8, strict.
        {bytes({0xC3, 0xA9, 0x00}), 3, ok("\xC3\xA9")},
        {bytes({0xC3}), 3, err(kBadUtf8)},
        {bytes({0xED, 0xA0, 0x80}), 3, err(kBadUtf8)},  // encoded surrogate
        {bytes({0xC0, 0x80}), 3, err(kBadUtf8)},        // overlong NUL
        {bytes({}), 4, err(kUnsupported)},
        {bytes({0x41}), 255, err(kUnsupported)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(id3::decode_id3_text(c.bytes, static_cast<std::uint8_t>(c.encoding))), c.expected)
            << "encoding " << c.encoding << ": " << hex(c.bytes);
    }
}

// Trailing NULs have to go before the white space: in 20 41 20 00 the last space is reached only
// once the NUL is off. In 20 00 41 the leading space is removed and trimming stops at the NUL,
// which stays.
TEST(Id3TextDecode, TrimmedRemovesUnicodeWhiteSpaceAndTrailingNuls) {
    const DecodeCase cases[] = {
        {bytes({0x20, 0x41, 0x20, 0x00}), 0, ok("A")},
        {bytes({0xA0, 0x41, 0x20, 0x42, 0x09}), 0, ok("A B")},  // no-break space is white space
        {cat({bytes({0xFF, 0xFE, 0x00, 0x30}), utf16le(u"A", false), bytes({0x00, 0x30})}), 1, ok("A")},  // U+3000
        {bytes({0x20, 0x00, 0x41}), 0, ok("\0A"sv)},  // an inner NUL is not white space
        {bytes({0x41, 0x00}), 1, err(kBom)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(id3::decode_id3_text_trimmed(c.bytes, static_cast<std::uint8_t>(c.encoding))),
                  c.expected)
            << hex(c.bytes);
    }
}

// The third argument lends its byte-order mark and nothing else, so the A it holds never shows in
// the result. The mark is used when an encoding 1 value has none of its own. An empty value needs
// no mark, unlike in decode_id3_text, but an unknown encoding is refused even then.
TEST(Id3TextDecode, InheritingBom) {
    struct Case {
        Bytes value;
        int encoding;
        Bytes first;
        std::string expected;
    };
    const Bytes le = bytes({0xFF, 0xFE, 0x41, 0x00});
    const Bytes be = bytes({0xFE, 0xFF, 0x00, 0x41});
    const Case cases[] = {
        {bytes({0x42, 0x00}), 1, le, ok("B")},
        {bytes({0x00, 0x42}), 1, be, ok("B")},
        {bytes({0xFE, 0xFF, 0x00, 0x42}), 1, le, ok("B")},  // its own mark wins
        {bytes({0x42, 0x00}), 1, {}, err(kBom)},
        {bytes({0x42, 0x00}), 1, bytes({0xFF}), err(kBom)},  // one byte is no mark
        {bytes({0x42}), 1, le, err(kOdd)},                   // a one-byte value borrows the mark
        {bytes({}), 1, {}, ok("")},                          // empty is empty in every encoding
        {bytes({}), 2, {}, ok("")},
        {bytes({}), 4, {}, err(kUnsupported)},
        {bytes({0x41}), 3, le, ok("A")},                      // the mark matters in encoding 1 only
        {bytes({0x00, 0x41}), 2, le, ok("A")},
        {bytes({0x42, 0x00, 0x00, 0x00}), 1, le, ok("B")},  // trailing NUL removed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(id3::decode_id3_text_inheriting_bom(c.value, static_cast<std::uint8_t>(c.encoding),
                                                              c.first)),
                  c.expected)
            << "encoding " << c.encoding << ": " << hex(c.value) << " / " << hex(c.first);
    }
}

// The first byte of the result names the encoding: 3 for version 4, and 1 for versions 3 and 2,
// with little-endian text after a mark. The function returns plain bytes and not a Result, so
// callers have no error to handle.
TEST(Id3TextEncode, ForVersion) {
    struct Case {
        std::string text;
        int version;
        Bytes expected;
    };
    const Case cases[] = {
        {"", 4, bytes({0x03})},
        {"", 3, bytes({0x01, 0xFF, 0xFE})},
        {"A\xC3\xA9", 4, bytes({0x03, 0x41, 0xC3, 0xA9})},
        {"A\xC3\xA9", 3, bytes({0x01, 0xFF, 0xFE, 0x41, 0x00, 0xE9, 0x00})},
        {"\xF0\x9F\x98\x80", 3, bytes({0x01, 0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE})},
        {"A"s + '\0' + "B", 3, bytes({0x01, 0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00})},
        {"A", 2, bytes({0x01, 0xFF, 0xFE, 0x41, 0x00})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(id3::encode_id3_text_for_version(c.text, static_cast<std::uint8_t>(c.version))),
                  hex(c.expected))
            << c.text << " v" << c.version;
    }
}

// The terminated form adds one zero byte in encodings 0 and 3 and two in encoding 1. The payload
// form puts the encoding byte in front and adds no terminator. Encoding 2 can be decoded but not
// written. One character outside Latin-1 fails the whole text, so no partial output comes back.
TEST(Id3TextEncode, ByEncoding) {
    struct Case {
        int encoding;
        std::string text;
        std::string plain;
        std::string terminated;
        std::string payload;
    };
    const Case cases[] = {
        {0, "\xC3\xA9", ok("E9"), ok("E9 00"), ok("00 E9")},
        {0, "A"s + '\0' + "B", ok("41 00 42"), ok("41 00 42 00"), ok("00 41 00 42")},
        {0, "A\xE2\x82\xAC", err(kLatin1), err(kLatin1), err(kLatin1)},  // euro sign
        {1, "", ok("FF FE"), ok("FF FE 00 00"), ok("01 FF FE")},
        {1, "A", ok("FF FE 41 00"), ok("FF FE 41 00 00 00"), ok("01 FF FE 41 00")},
        {1, "\xF0\x9F\x98\x80", ok("FF FE 3D D8 00 DE"), ok("FF FE 3D D8 00 DE 00 00"), ok("01 FF FE 3D D8 00 DE")},
        {1, "A"s + '\0' + "B", ok("FF FE 41 00 00 00 42 00"), ok("FF FE 41 00 00 00 42 00 00 00"),
         ok("01 FF FE 41 00 00 00 42 00")},
        {3, "A", ok("41"), ok("41 00"), ok("03 41")},
        {3, "", ok(""), ok("00"), ok("03")},
        {2, "A", err("Invalid encoding"), err("Invalid encoding"), err("Invalid encoding")},
        {4, "A", err("Invalid encoding"), err("Invalid encoding"), err("Invalid encoding")},
    };
    for (const auto& c : cases) {
        const auto e = static_cast<std::uint8_t>(c.encoding);
        EXPECT_EQ(outcome(id3::encode_id3_text(e, c.text)), c.plain) << c.encoding << " " << c.text;
        EXPECT_EQ(outcome(id3::encode_id3_text_terminated(e, c.text)), c.terminated) << c.encoding << " " << c.text;
        EXPECT_EQ(outcome(id3::encode_text_payload(e, c.text)), c.payload) << c.encoding << " " << c.text;
    }
    // The low byte of U+0141 is 0x41, so an encoder that merely cut the code point to 8 bits would
    // write an A here.
    EXPECT_EQ(outcome(id3::encode_latin1("\xC5\x81")), err(kLatin1));  // U+0141
}

TEST(Id3TextEncode, RoundTripsThroughTheDecoders) {
    const std::string texts[] = {"", "Caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5", "A"s + '\0' + "B"};
    for (const auto& text : texts) {
        for (std::uint8_t version : {3, 4}) {
            const auto bytes = id3::encode_id3_text_for_version(text, version);
            // The encoding byte written first selects the decoder for the rest. Texts ending in
            // NUL would not survive, because decoding drops trailing NULs, so the sample has its
            // NUL inside.
            EXPECT_EQ(outcome(id3::decode_id3_text(id3::ByteView(bytes).subspan(1), bytes[0])), ok(text));
        }
    }
    // Latin-1 covers exactly the first 256 code points, in both directions.
    Bytes all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    const std::string as_text = id3::latin1_to_string(all);
    // Counts code points and not bytes: the upper 128 take two bytes each in UTF-8, so the string
    // is 384 bytes long.
    EXPECT_EQ(fernlock::text::count_scalars(as_text), 256u);
    EXPECT_EQ(outcome(id3::encode_latin1(as_text)), ok(hex(all)));
}

// Encodings 1 and 2 look for a zero pair at an even offset, the others for a single zero byte. So
// 41 00 00 00 42 00 splits after two bytes in encoding 1 but after one in encoding 0, where the
// remaining zeros belong to the second part.
TEST(Id3TextSplit, TerminatedText) {
    struct Case {
        Bytes bytes;
        int encoding;
        std::string expected;  // "before | after" or the message
    };
    const Case cases[] = {
        {bytes({0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), 1, ok("41 00 | 42 00")},
        {bytes({0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), 0, ok("41 | 00 00 42 00")},
        {bytes({0x41, 0x00, 0x00, 0x42}), 1, err("Missing text terminator")},  // zero pair at an odd offset
        {bytes({0x41, 0x00, 0x00}), 2, err("Missing text terminator")},        // odd last byte never counts
        {bytes({0x41, 0x00, 0x00, 0x00, 0x00}), 1, ok("41 00 | 00")},
        {bytes({0x00, 0x41, 0x00, 0x00}), 2, ok("00 41 | ")},
        {bytes({0x00}), 3, ok(" | ")},
        {bytes({}), 0, err("Missing text terminator")},
        {bytes({0x41, 0x00, 0x42}), 9, ok("41 | 42")},  // unknown encodings use single bytes
    };
    for (const auto& c : cases) {
        const auto r = id3::split_terminated_text(c.bytes, static_cast<std::uint8_t>(c.encoding));
        EXPECT_EQ(outcome(r, [](const id3::TerminatedText& t) { return hex(t.before) + " | " + hex(t.after); }),
                  c.expected)
            << "encoding " << c.encoding << ": " << hex(c.bytes);
    }
}

// A terminator closes a value, and bytes after the last one form a further value: 41 00 gives one,
// 41 00 00 gives two. An empty area still gives one empty value. In encoding 1 later values take
// over the mark of the first unless they bring their own, as the row with FF FE and then FE FF
// shows.
TEST(Id3TextSplit, Values) {
    struct Case {
        Bytes area;
        int encoding;
        std::string expected;
    };
    const Case cases[] = {
        {bytes({}), 0, ok("[]")},
        {bytes({}), 1, ok("[]")},
        {bytes({0x00}), 0, ok("[]")},
        {bytes({0x41, 0x00}), 0, ok("[A]")},  // a final terminator adds no value
        {bytes({0x41, 0x00, 0x00}), 0, ok("[A][]")},
        {bytes({0x41, 0x00, 0x42}), 3, ok("[A][B]")},
        {bytes({0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), 1, ok("[A][B]")},
        {bytes({0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42}), 1, ok("[A][B]")},
        {bytes({0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x00, 0x42}), 1, ok("[A][B]")},
        {bytes({0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00}), 1, ok("[A]")},
        {bytes({0x00, 0x41, 0x00, 0x00, 0x00, 0x42}), 2, ok("[A][B]")},
        {bytes({0x41, 0x00}), 1, err(kBom)},
        {bytes({0xFF, 0xFE, 0x41}), 1, err(kOdd)},
        {bytes({0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x42}), 1, err(kOdd)},
        {bytes({0x41, 0x00, 0xC3}), 3, err(kBadUtf8)},
        {bytes({}), 5, err(kUnsupported)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(id3::split_text_values(c.area, static_cast<std::uint8_t>(c.encoding))), c.expected)
            << "encoding " << c.encoding << ": " << hex(c.area);
    }
    // What the payload encoder writes, the splitter reads back.
    const auto payload = id3::encode_text_payload(1, "A"s + '\0' + "B");
    // Stops the test before value() is called on a failed result.
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(outcome(id3::split_text_values(id3::ByteView(payload.value()).subspan(1), 1)), ok("[A][B]"));
}

// The highest count accepted is 65537, which is 65536 terminated values plus a last one,
// terminated or not. The rows made of zeros show that empty values count too, and that in encoding
// 1 they need no mark.
TEST(Id3TextSplit, ValueCountLimit) {
    auto repeated = [](std::size_t count, const Bytes& unit, const Bytes& tail) {
        Bytes out;
        for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), unit.begin(), unit.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    struct Case {
        Bytes area;
        int encoding;
        std::string expected;  // the count, or the message
    };
    const Bytes a = bytes({0x41, 0x00});
    const Case cases[] = {
        {repeated(65537, a, {}), 0, "65537"},
        {repeated(65536, a, bytes({0x42})), 0, "65537"},  // the last value may be unterminated
        {repeated(65537, a, bytes({0x42})), 0, kTooMany},
        {repeated(65538, bytes({0x00}), {}), 0, kTooMany},
        {repeated(65537, bytes({0x00, 0x00}), {}), 1, "65537"},
        {repeated(65538, bytes({0x00, 0x00}), {}), 1, kTooMany},
    };
    for (const auto& c : cases) {
        const auto r = id3::split_text_values(c.area, static_cast<std::uint8_t>(c.encoding));
        // Prints the length alone, because the smallest area already has 65538 bytes.
        EXPECT_EQ(r.ok() ? std::to_string(r->size()) : r.error(), c.expected) << c.area.size();
    }
}

// The mark comes from a separate reference whose own text is ignored. With FE FF the bytes 41 00
// are read as U+4100, with FF FE as the letter A. Without a full two-byte mark on either side the
// split fails, and encoding 3 does not use the reference at all.
TEST(Id3TextSplit, ValuesWithReferenceMark) {
    struct Case {
        Bytes area;
        int encoding;
        Bytes reference;
        std::string expected;
    };
    const Case cases[] = {
        {bytes({0x41, 0x00}), 1, bytes({0xFE, 0xFF, 0x00, 0x64}), ok("[\xE4\x84\x80]")},  // read as U+4100
        {bytes({0x41, 0x00}), 1, bytes({0xFF, 0xFE}), ok("[A]")},
        {bytes({0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), 1, bytes({0xFF, 0xFE}), ok("[A][B]")},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), 1, bytes({0xFF, 0xFE}), ok("[A]")},  // its own mark wins
        {bytes({0x41, 0x00}), 1, {}, err(kBom)},
        {bytes({0x41, 0x00}), 1, bytes({0xFF}), err(kBom)},
        {bytes({0x41}), 3, bytes({0xFF, 0xFE}), ok("[A]")},
        {bytes({}), 1, bytes({0xFF, 0xFE}), ok("[]")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(id3::split_utf16_values_with_bom(c.area, static_cast<std::uint8_t>(c.encoding),
                                                           c.reference)),
                  c.expected)
            << hex(c.area) << " / " << hex(c.reference);
    }
}

}  // namespace

// An empty list passes the year check, as no value breaks the rule. Digits must be ASCII and
// nothing is trimmed, so "2004 " fails. Splitting at slashes keeps empty parts and spaces, so a
// value with n slashes gives n + 1 parts.
TEST(Id3TextValueShapes, YearsAndSlashes) {
    using fernlock::id3::all_four_digit_years;
    using fernlock::id3::any_value_has_slash;
    using fernlock::id3::split_values_at_slash;
    using Values = std::vector<std::string>;
    EXPECT_TRUE(all_four_digit_years({}));
    EXPECT_TRUE(all_four_digit_years({"0000", "2004"}));
    EXPECT_FALSE(all_four_digit_years({"2004 "}));
    EXPECT_FALSE(all_four_digit_years({"\xd9\xa2\xd9\xa0\xd9\xa0\xd9\xa4"}));  // Arabic-Indic digits
    EXPECT_FALSE(all_four_digit_years({"2004", "04"}));
    EXPECT_TRUE(any_value_has_slash({"A", "B/C"}));
    EXPECT_FALSE(any_value_has_slash({"A", "B"}));
    // The parentheses around Values{...} are needed because the macro would otherwise split its
    // arguments at the commas inside the braces.
    EXPECT_EQ(split_values_at_slash({"A/B", "C"}), (Values{"A", "B", "C"}));
    EXPECT_EQ(split_values_at_slash({"A//B"}), (Values{"A", "", "B"}));
    EXPECT_EQ(split_values_at_slash({"/"}), (Values{"", ""}));
    EXPECT_EQ(split_values_at_slash({" a / b "}), (Values{" a ", " b "}));
}

}  // namespace id3_text_test
