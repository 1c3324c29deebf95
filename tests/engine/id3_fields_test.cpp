/*
 * Checks how ID3 frames map to a fixed table of named fields: the rows and their order, the frame
 * id chosen when a field is written, the parsing of user text payloads, and the choice of row for
 * a given frame. Payloads are assembled byte by byte with the helpers of id3_builder.h, so
 * malformed text is as easy to state as valid text. Each test walks a table of cases, and the
 * matching test asks the engine twice, row by row and through the one-step lookup, and expects the
 * same answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "id3/standard_fields.h"
#include "id3_builder.h"

namespace id3_fields_test {

namespace {

using namespace id3test;
using namespace std::literals;
namespace id3 = fernlock::id3;

// Builds the frame in memory, without an encoded frame header. The second flag byte stays zero;
// status_flags fills the first.
id3::Id3Frame frame(std::string id, Bytes payload, int status_flags = 0) {
    id3::Id3Frame f;
    f.id = std::move(id);
    f.payload = std::move(payload);
    f.flags = {static_cast<std::uint8_t>(status_flags), 0};
    return f;
}

// A TXXX payload in Latin-1 or UTF-8: encoding, description, NUL, value.
Bytes txxx(int encoding, std::string_view description, std::string_view value) {
    // The bytes are copied without conversion, so "\xE9" under encoding 0 is one Latin-1 byte and
    // under encoding 3 would be broken UTF-8. The single zero terminator does not fit UTF-16,
    // whose cases spell out two zero bytes themselves.
    return cat({bytes({encoding}), ascii(description), bytes({0}), ascii(value)});
}

TEST(Id3FieldTable, RowsInStandardFieldOrder) {
    // The comparison is by position, so moving a row fails the test even if its content is
    // unchanged. The last two rows carry a user text description instead of a four-character frame
    // id.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"title", "TIT2"},       {"artist", "TPE1"},    {"album", "TALB"},     {"year", "TDRC"},
        {"track", "TRCK"},       {"genre", "TCON"},     {"comment", "COMM"},   {"albumArtist", "TPE2"},
        {"composer", "TCOM"},    {"conductor", "TPE3"}, {"lyricist", "TEXT"},  {"publisher", "TPUB"},
        {"copyright", "TCOP"},   {"language", "TLAN"},  {"disc", "TPOS"},      {"isrc", "TSRC"},
        {"key", "TKEY"},         {"bpm", "TBPM"},       {"grouping", "TIT1"},  {"subtitle", "TIT3"},
        {"catalog", "CATALOGNUMBER"}, {"barcode", "BARCODE"},
    };
    std::vector<std::pair<std::string, std::string>> actual;
    for (const auto& row : id3::kStandardFieldTable) actual.emplace_back(row.key, row.identifier);
    EXPECT_EQ(actual, expected);

    // The identifier in the table is not always the frame id to write: the year row holds TDRC but
    // gives TYER for version 3, and the catalog and barcode rows go into TXXX.
    struct WriteCase {
        const char* key;
        int version;
        const char* frame_id;
    };
    const WriteCase writes[] = {
        {"year", 4, "TDRC"}, {"year", 3, "TYER"}, {"catalog", 4, "TXXX"},
        {"barcode", 3, "TXXX"}, {"lyricist", 3, "TEXT"},
    };
    for (const auto& w : writes) {
        const auto* row = id3::find_standard_field(w.key);
        // Stops the test here, because the next line dereferences the row.
        ASSERT_NE(row, nullptr) << w.key;
        EXPECT_EQ(id3::frame_id_to_write(*row, static_cast<std::uint8_t>(w.version)), w.frame_id) << w.key;
    }
    // Keys are matched with their exact case.
    EXPECT_EQ(id3::find_standard_field("Title"), nullptr);
}

TEST(Id3FieldUserText, Parse) {
    struct Case {
        Bytes payload;
        std::string expected;  // "description=value" or the message
    };
    // The first zero byte after "d" ends the description, so the 65538 zeros added below all
    // belong to the value. Each one is a separator between empty values, which reaches the limit
    // on the number of values with a small payload.
    Bytes many_empty_values = txxx(3, "d", "");
    many_empty_values.insert(many_empty_values.end(), 65538, 0x00);
    // Texts with an inner zero byte use the sv and s literals, since a plain C string would end at
    // it. In the byte order cases, FF FE marks little-endian, 64 00 is "d", 00 00 ends the
    // description, and 41 00 has no mark of its own, so it is read little-endian as "A". A value
    // that starts with FE FF follows its own mark instead. A UTF-16 separator of two zero bytes
    // comes out as one NUL in the value.
    const Case cases[] = {
        {bytes({}), "Empty user text"},
        {bytes({0x00}), "Missing text terminator"},
        {bytes({0x01, 0xFF, 0xFE, 0x64}), "Missing text terminator"},
        {txxx(0, "CATALOGNUMBER", "X1"), "CATALOGNUMBER=X1"},
        {txxx(0, "\xE9", "\xE9"), "\xC3\xA9=\xC3\xA9"},
        {txxx(3, "d", "a\0b"sv), "d=a\0b"s},
        {txxx(3, "d", "a\0"sv), "d=a"},  // a final terminator adds no value
        {txxx(3, "d", ""), "d="},
        {txxx(3, "", "v"), "=v"},
        // The value borrows the description's byte order.
        {bytes({0x01, 0xFF, 0xFE, 0x64, 0x00, 0x00, 0x00, 0x41, 0x00}), "d=A"},
        {bytes({0x01, 0xFE, 0xFF, 0x00, 0x64, 0x00, 0x00, 0x00, 0x41}), "d=A"},
        {bytes({0x01, 0xFF, 0xFE, 0x64, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x00, 0x41}), "d=A"},
        {bytes({0x01, 0xFF, 0xFE, 0x64, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), "d=A\0B"s},
        // An empty description is empty text even in encoding 1.
        {bytes({0x01, 0x00, 0x00, 0xFF, 0xFE, 0x41, 0x00}), "=A"},
        {bytes({0x01, 0x00, 0x00, 0x41, 0x00}), "UTF-16 ID3 text requires a BOM"},
        {bytes({0x01, 0x64, 0x00, 0x00, 0x00}), "UTF-16 ID3 text requires a BOM"},
        {txxx(3, "\xFF", "v"), "Invalid UTF-8 ID3 text"},
        {txxx(3, "d", "\xC3"), "Invalid UTF-8 ID3 text"},
        {bytes({0x04, 0x00}), "Unsupported ID3 text encoding"},
        {many_empty_values, "Too many text values"},
    };
    for (const auto& c : cases) {
        const auto r = id3::parse_user_text_frame(frame("TXXX", c.payload));
        // Folds success and failure into one string to compare. The payload size identifies a
        // failing case, as the bytes may not be printable.
        EXPECT_EQ(r.ok() ? r->description + "=" + r->value : r.error(), c.expected) << c.payload.size();
    }
}

TEST(Id3FieldMatch, FramesFeedTheirFields) {
    struct Case {
        id3::Id3Frame frame;
        std::vector<std::string> keys;  // every row the frame feeds, in table order
    };
    // Ordinary frames match by id alone, so an encoding byte is payload enough. TXXX frames match
    // by description, ignoring ASCII case: "CatalogNumber" feeds catalog, while a leading space,
    // an extra letter or an accented E feeds nothing. A description equal to a frame id, such as
    // "TIT2", does not feed that id's row either.
    const Case cases[] = {
        {frame("TIT2", bytes({0x03})), {"title"}},
        {frame("TDRC", bytes({0x03})), {"year"}},
        {frame("TYER", bytes({0x03})), {"year"}},
        {frame("TEXT", bytes({0x03})), {"lyricist"}},
        {frame("COMM", bytes({0x03})), {"comment"}},
        {frame("TXXX", txxx(3, "barcode", "1")), {"barcode"}},
        {frame("TXXX", txxx(0, "CatalogNumber", "1")), {"catalog"}},
        {frame("TXXX", cat({bytes({0x01}), utf16be(u"BARCODE", true), bytes({0x00, 0x00}), utf16le(u"1", false)})),
         {"barcode"}},
        {frame("TXXX", cat({bytes({0x01}), utf16le(u"CatalogNumber"), bytes({0x00, 0x00}), utf16le(u"1", false)})),
         {"catalog"}},
        {frame("TXXX", cat({bytes({0x02}), utf16be(u"barcode"), bytes({0x00, 0x00}), utf16be(u"1")})), {"barcode"}},
        // UTF-16 without its mark does not decode, whatever its length.
        {frame("TXXX", cat({bytes({0x01}), utf16le(u"BARCODE", false), bytes({0x00, 0x00}), utf16le(u"1")})), {}},
        {frame("TXXX", cat({bytes({0x02}), utf16be(u"BARCODES"), bytes({0x00, 0x00}), utf16be(u"1")})), {}},
        {frame("TXXX", cat({bytes({0x01}), utf16le(u"BARCOD\u00C9"), bytes({0x00, 0x00}), utf16le(u"1")})), {}},
        {frame("TXXX", txxx(3, "BARCOD\xC3\x89", "1")), {}},
        {frame("TXXX", txxx(3, "BARCODE", "1"), 0x40), {"barcode"}},  // flags are not looked at
        {frame("TXXX", txxx(3, " BARCODE", "1")), {}},
        {frame("TXXX", txxx(3, "BARCODES", "1")), {}},
        {frame("TXXX", txxx(3, "BARCODE", "\xFF")), {}},  // unreadable value: no field
        {frame("TXXX", bytes({})), {}},
        {frame("TXXX", txxx(3, "TIT2", "")), {}},
        {frame("TDAT", bytes({0x03})), {}},
        {frame("PRIV", bytes({0x00})), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        // Asking about every row, without stopping at the first match, would expose a frame that
        // feeds two fields.
        for (const auto& row : id3::kStandardFieldTable) {
            if (id3::frame_matches_field(c.frame, row.key, row.identifier)) keys.emplace_back(row.key);
        }
        EXPECT_EQ(keys, c.keys) << c.frame.id << " " << c.frame.payload.size();
        // The one-step lookup gives the same row.
        const auto row = id3::standard_field_row_of(c.frame);
        // The lookup yields an optional index into the table. It is turned into a list of zero or
        // one keys so that the same expectation serves both checks.
        EXPECT_EQ(row ? std::vector<std::string>{std::string(id3::kStandardFieldTable[*row].key)}
                      : std::vector<std::string>{},
                  c.keys)
            << c.frame.id;
    }
}

}  // namespace

}  // namespace id3_fields_test
