/*
 * Builds ID3v2 tags byte by byte and checks how they are read, reviewed and converted.
 * read_legacy_tag turns a v2.2, v2.3 or v2.4 tag into a normalised one with notes on what changed;
 * review_legacy_tag reports on that result and apply_legacy_plan converts it;
 * fernlock_legacy_review offers both through a C callback. Upper layers are largely compared with
 * what the layer below returns. A plan yields bytes once the normalize and archiveSource decisions
 * are made and no frame issue is open.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compat/converter.h"
#include "compat/legacy.h"
#include "fernlock.h"
#include "gcf/gcf.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"
#include "rich/inspection.h"
#include "reply_capture.h"

namespace legacy_test {

namespace {

using namespace id3test;
namespace json = fernlock::json;
using fernlock::compat::LegacyTag;
using fernlock::compat::read_legacy_tag;
using json::Json;
using Notes = std::vector<std::string>;

// Writes the high half of each byte first, so 0x1F becomes 1f. Comparing hex text instead of byte
// vectors keeps a failure readable.
std::string hex(const Bytes& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// 0 is the start value zlib expects for a new sum, so the result covers exactly the given bytes.
std::uint32_t crc32_of(const Bytes& data) {
    return static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// A v2.3 record: four identifier bytes, the payload size as a plain 32-bit big-endian number, the
// status byte, the format byte, then the payload. The size leaves out the ten header bytes.
Bytes frame_v3(std::string_view id, const Bytes& payload, int status = 0, int format = 0) {
    return cat({ascii(id), be32(static_cast<std::uint32_t>(payload.size())), bytes({status, format}), payload});
}
// Same layout as frame_v3, but the size is syncsafe, with seven bits in each byte: 130 is written
// 00 00 01 02 here and 00 00 00 82 in v2.3. The two forms agree below 128, so short payloads do
// not show a mix-up.
Bytes frame_v4(std::string_view id, const Bytes& payload, int status = 0, int format = 0) {
    return cat({ascii(id), syncsafe(static_cast<std::uint32_t>(payload.size())), bytes({status, format}), payload});
}

Bytes latin1_text(std::string_view text) { return text_payload(0, ascii(text)); }

// A v2.3 extended header: size, flags, padding size and optionally a CRC.
Bytes ext_v23(std::uint32_t padding, std::optional<std::uint32_t> crc = std::nullopt) {
    // The size field does not count itself: two flag bytes and four of padding size make 6, and
    // the CRC brings it to 10. Flag 0x80 announces the CRC. In v2.4 the size does include its own
    // four bytes.
    if (crc) return cat({be32(10), bytes({0x80, 0}), be32(padding), be32(*crc)});
    return cat({be32(6), bytes({0, 0}), be32(padding)});
}

// The five-byte syncsafe form of a 32-bit CRC in a v2.4 extended header.
Bytes crc_v24(std::uint32_t crc) {
    // Five bytes of seven bits offer 35 places for 32 bits, so the first byte carries just the top
    // four and needs no mask. 0xFFFFFFFF becomes 0F 7F 7F 7F 7F.
    return bytes({int(crc >> 28), int((crc >> 21) & 0x7F), int((crc >> 14) & 0x7F), int((crc >> 7) & 0x7F),
                  int(crc & 0x7F)});
}

// On a refusal the failure is recorded and an empty tag comes back, so callers that index into
// frames check the count first with ASSERT.
LegacyTag read_ok(const Bytes& input) {
    auto legacy = read_legacy_tag(input);
    EXPECT_TRUE(legacy.ok()) << legacy.error();
    return legacy.ok() ? std::move(legacy).value() : LegacyTag{};
}

// ---------------------------------------------------------------------------
// Reader and normalisation

struct ExpectedFrame {
    // The identifier after normalisation, for example TIT2 for a v2.2 TT2; source_id keeps the one
    // found in the input.
    std::string id;
    // First flag byte of the normalised frame; format is the second. Bits whose extra bytes were
    // removed are expected to be cleared.
    int status;
    int format;
    Bytes payload;
    std::string source_id;
    Notes notes;
};

struct NormalisationCase {
    const char* name;
    Bytes input;
    // Version of the normalised tag, which is 3 for v2.2 input. The source version is checked
    // separately from the fourth input byte.
    int version;
    Notes tag_notes;
    std::vector<ExpectedFrame> frames;
};

std::vector<NormalisationCase> normalisation_cases() {
    std::vector<NormalisationCase> cases;

    // v2.4 header unsynchronisation applies to each frame, noted per frame.
    {
        // FF E0 looks like an audio sync and gets a zero byte in between. The FF 00 of the PRIV
        // frame needs an extra zero as well, or decoding would drop a zero that belongs to the
        // data.
        const Bytes title = latin1_text("a\xFF\xE0");
        const Bytes priv = bytes({0xFF, 0x00, 0x01});
        cases.push_back({"v2.4 unsynchronised tag",
                         TagBuilder(4).flags(0x80).frame("TIT2", unsynchronise(title)).frame("PRIV", unsynchronise(priv)).build(),
                         4,
                         {},
                         {{"TIT2", 0, 0, title, "TIT2", {"Frame 0 unsynchronization is decoded"}},
                          {"PRIV", 0, 0, priv, "PRIV", {"Frame 1 unsynchronization is decoded"}}}});
    }
    // v2.3 grouping byte removed; status bits kept as they are.
    cases.push_back({"v2.3 grouping",
                     TagBuilder(3)
                         .frame("TIT2", latin1_text("t"), 0xE0)
                         .frame("TPE1", latin1_text("p"))
                         .frame("TALB", cat({bytes({7}), latin1_text("al")}), 0, 0x20)
                         .build(),
                     3,
                     {},
                     {{"TIT2", 0xE0, 0, latin1_text("t"), "TIT2", {}},
                      {"TPE1", 0, 0, latin1_text("p"), "TPE1", {}},
                      {"TALB", 0, 0, latin1_text("al"), "TALB", {"Frame 2 grouping identity 7 is removed"}}}});
    // Compression with grouping: nothing is removed, both bits stay.
    {
        // Format 0xA0 is compression (0x80) with grouping (0x20). The payload starts with the
        // decompressed size and then the group byte 9. As the data cannot be read without
        // unpacking, these prefix bytes have to stay together with the bits that announce them.
        const Bytes packed = cat({be32(40), bytes({9, 0x78, 0x9C, 1, 2, 3})});
        cases.push_back({"v2.3 compressed and grouped",
                         TagBuilder(3).frame("TXXX", packed, 0x40, 0xA0).build(),
                         3,
                         {},
                         {{"TXXX", 0x40, 0xA0, packed, "TXXX",
                           {"Frame 0 is compressed/encrypted; archive or discard is required"}}}});
    }
    // v2.4 grouping then data length indicator.
    {
        // Format 0x41 is grouping (0x40) with a data length indicator (0x01). The stored payload
        // is C8, then 00 00 00 06, then the six bytes of text; both prefixes go, the format byte
        // becomes 0 and the notes follow the order of removal.
        const Bytes text = latin1_text("album");
        cases.push_back({"v2.4 grouping and data length",
                         TagBuilder(4)
                             .frame("TALB", cat({bytes({200}), syncsafe(static_cast<std::uint32_t>(text.size())), text}),
                                    0x40, 0x41)
                             .build(),
                         4,
                         {},
                         {{"TALB", 0x40, 0, text, "TALB",
                           {"Frame 0 grouping identity 200 is removed",
                            "Frame 0 validated data length indicator is removed"}}}});
    }
    // v2.4 frame unsynchronisation with an indicator of the decoded length;
    // encryption keeps the rest.
    {
        // Format 0x03 joins unsynchronisation (0x02) and the length indicator (0x01). The decoded
        // text has five bytes and the indicator says 5, although one more byte is stored, so the
        // length can be validated only after decoding.
        const Bytes text = latin1_text("x\xFF\xF0y");
        // Format 0x06 is encryption (0x04) with unsynchronisation. The zero after FF is taken out
        // and 0x02 is cleared, while 0x04 stays because the content is still encrypted.
        const Bytes encrypted = bytes({0x80, 0xFF, 0x00, 0xE1});
        cases.push_back({"v2.4 frame unsynchronisation",
                         TagBuilder(4)
                             .frame("TIT2", cat({syncsafe(static_cast<std::uint32_t>(text.size())), unsynchronise(text)}),
                                    0, 0x03)
                             .frame("TPE1", encrypted, 0, 0x06)
                             .build(),
                         4,
                         {},
                         {{"TIT2", 0, 0, text, "TIT2",
                           {"Frame 0 unsynchronization is decoded",
                            "Frame 0 validated data length indicator is removed"}},
                          {"TPE1", 0, 0x04, bytes({0x80, 0xFF, 0xE1}), "TPE1",
                           {"Frame 1 unsynchronization is decoded",
                            "Frame 1 is compressed/encrypted; archive or discard is required"}}}});
    }
    // v2.2: identifiers mapped, unknown ones prefixed with Z, pictures become
    // APIC when their format is one of the three known ones.
    {
        const Bytes image = bytes({0x89, 'P', 'N', 'G', 1, 2});
        // The v2.2 layout is encoding, a three-letter format, picture type, description with its
        // terminator, then the image. The APIC form replaces PNG by the zero-terminated image/png
        // and leaves the rest as it is.
        const Bytes pic_png = cat({bytes({0}), ascii("PNG"), bytes({3}), ascii("d"), bytes({0}), image});
        const Bytes pic_link = cat({bytes({0}), ascii("-->"), bytes({0}), bytes({0}), ascii("http://x")});
        // The match is case-sensitive: jpg in lower case is not a known format. Such a frame is
        // still named APIC, but its payload stays in the v2.2 layout and status 0x80 is set on it.
        // The GIF frame below takes the same path.
        const Bytes pic_lower = cat({bytes({0}), ascii("jpg"), bytes({3, 0}), image});
        // Encoding 1 is UTF-16, so the empty description ends with two zero bytes instead of one.
        const Bytes pic_gif = cat({bytes({1}), ascii("GIF"), bytes({3, 0, 0}), image});
        cases.push_back({"v2.2 identifiers and pictures",
                         TagBuilder(2)
                             .frame("TT2", latin1_text("t"))
                             .frame("TCP", latin1_text("1"))
                             .frame("PIC", pic_png)
                             .frame("PIC", pic_link)
                             .frame("PIC", pic_lower)
                             .frame("PIC", pic_gif)
                             .build(),
                         3,
                         {"ID3v2.2 frame identifiers/layout are converted to the target version"},
                         {{"TIT2", 0, 0, latin1_text("t"), "TT2", {}},
                          {"ZTCP", 0, 0, latin1_text("1"), "TCP", {}},
                          {"APIC", 0, 0, cat({bytes({0}), ascii("image/png"), bytes({0, 3}), ascii("d"), bytes({0}), image}),
                           "PIC", {}},
                          {"APIC", 0, 0, cat({bytes({0}), ascii("-->"), bytes({0, 0, 0}), ascii("http://x")}), "PIC", {}},
                          {"APIC", 0x80, 0, pic_lower, "PIC", {}},
                          {"APIC", 0x80, 0, pic_gif, "PIC", {}}}});
    }
    // v2.3 whole-tag unsynchronisation, extended header with CRC over the
    // decoded frames (padding excluded), experimental indicator.
    {
        // The CRC is taken before the builder unsynchronises the body. The reader has to undo that
        // first; the inserted bytes would otherwise enter the sum and the check would fail.
        const Bytes frames = frame_v3("TIT2", latin1_text("\xFF\xE0z"));
        cases.push_back({"v2.3 unsynchronised with CRC",
                         TagBuilder(3)
                             .flags(0x60)
                             .raw(ext_v23(4, crc32_of(frames)))
                             .raw(frames)
                             .padding(4)
                             .unsynchronised()
                             .build(),
                         3,
                         {"Experimental tag indicator is cleared in the ordinary target",
                          "Whole-tag unsynchronization is decoded before frame parsing",
                          "Extended header is removed from the ordinary target",
                          "Extended-header CRC validated; target omits the source CRC"},
                         {{"TIT2", 0, 0, latin1_text("\xFF\xE0z"), "TIT2", {}}}});
    }
    // v2.3 extended header whose declared padding is the padding found.
    cases.push_back({"v2.3 declared padding",
                     TagBuilder(3).flags(0x40).raw(ext_v23(100)).frame("TIT2", latin1_text("t")).padding(100).build(),
                     3,
                     {"Extended header is removed from the ordinary target"},
                     {{"TIT2", 0, 0, latin1_text("t"), "TIT2", {}}}});
    // v2.4 extended header: CRC over frames and padding, restrictions.
    {
        // The five zero bytes are padding and belong to the sum here, unlike in v2.3, where the
        // padding is left out.
        const Bytes frames = cat({frame_v4("TIT2", latin1_text("t")), Bytes(5, 0)});
        // The size counts itself: four size bytes, the flag count, the flags, a length byte with
        // five CRC bytes and a length byte with one restriction byte make 14. Flags 0x30 announce
        // the CRC (0x20) and the restrictions (0x10).
        const Bytes ext = cat({syncsafe(14), bytes({1, 0x30, 5}), crc_v24(crc32_of(frames)), bytes({1, 0x0A})});
        cases.push_back({"v2.4 extended header",
                         TagBuilder(4).flags(0x40).raw(ext).raw(frames).build(),
                         4,
                         {"Extended header is removed from the ordinary target",
                          "Target removes original tag restrictions 0x0a",
                          "Extended-header CRC validated; target omits the source CRC"},
                         {{"TIT2", 0, 0, latin1_text("t"), "TIT2", {}}}});
    }
    // The footer belongs to the tag's extent: the reader test expects tag.size to equal the whole
    // input, footer included.
    cases.push_back({"v2.4 footer and experimental indicator",
                     TagBuilder(4).flags(0x20).frame("TIT2", latin1_text("t")).footer().build(),
                     4,
                     {"Experimental tag indicator is cleared in the ordinary target",
                      "Matching v2.4 footer is removed from the ordinary target"},
                     {{"TIT2", 0, 0, latin1_text("t"), "TIT2", {}}}});
    cases.push_back({"empty v2.3 tag", TagBuilder(3).build(), 3, {}, {}});
    return cases;
}

TEST(LegacyReader, NormalisesFramesAndReportsEveryChange) {
    for (const auto& c : normalisation_cases()) {
        SCOPED_TRACE(c.name);
        const LegacyTag legacy = read_ok(c.input);
        EXPECT_EQ(legacy.tag.version, c.version);
        // For each case the input ends with its tag, so size and source_bytes must cover all of
        // it, with header, padding and footer.
        EXPECT_EQ(legacy.tag.size, c.input.size());
        EXPECT_EQ(legacy.source_bytes, c.input);
        EXPECT_EQ(legacy.source_version, c.input[3]);
        EXPECT_EQ(legacy.source_flags, c.input[5]);
        EXPECT_EQ(legacy.normalization_notes, c.tag_notes);
        // The three lists run in parallel, one entry per frame. The loop indexes all of them, so a
        // wrong length has to end the test here.
        ASSERT_EQ(legacy.tag.frames.size(), c.frames.size());
        ASSERT_EQ(legacy.source_frame_ids.size(), c.frames.size());
        ASSERT_EQ(legacy.frame_normalization.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& want = c.frames[i];
            const auto& got = legacy.tag.frames[i];
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.flags[0], want.status);
            EXPECT_EQ(got.flags[1], want.format);
            EXPECT_EQ(hex(got.payload), hex(want.payload));
            // raw must be a record rebuilt from the normalised values, not the bytes found in the
            // input. A v2.2 frame therefore gets a ten-byte v2.3 header in place of its six-byte
            // one.
            const Bytes raw = c.version == 4 ? frame_v4(want.id, want.payload, want.status, want.format)
                                             : frame_v3(want.id, want.payload, want.status, want.format);
            EXPECT_EQ(hex(got.raw), hex(raw));
            EXPECT_EQ(legacy.source_frame_ids[i], want.source_id);
            EXPECT_EQ(legacy.frame_normalization[i], want.notes);
        }
        // fields takes a comment from COMM frames, and none of the cases contains one.
        EXPECT_TRUE(legacy.tag.fields.empty());
    }
}

// The record bytes written out in full once, for the two layouts that change
// the most: a v2.2 picture and a per-frame unsynchronised v2.4 frame.
TEST(LegacyReader, NormalisedRecordBytes) {
    // The nine payload bytes grow to 17 because JPG turns into image/jpeg with a terminator, 11
    // bytes in place of 3. The size in the new header must be the new one.
    const Bytes v22 = TagBuilder(2)
                          .frame("PIC", cat({bytes({0}), ascii("JPG"), bytes({3}), ascii("c"), bytes({0, 0xFF, 0xD8})}))
                          .build();
    const LegacyTag picture = read_ok(v22);
    ASSERT_EQ(picture.tag.frames.size(), 1u);
    EXPECT_EQ(hex(picture.tag.frames[0].raw),
              "41504943"                  // APIC
              "00000011"                  // 17 bytes, plain size at version 3
              "0000"                      // flags
              "00"                        // encoding
              "696d6167652f6a70656700"    // image/jpeg
              "03"                        // picture type
              "6300"                      // description
              "ffd8");                    // image

    const Bytes v24 = TagBuilder(4).flags(0x80).frame("TIT2", unsynchronise(Bytes(130, 0xFF))).build();
    const LegacyTag decoded = read_ok(v24);
    ASSERT_EQ(decoded.tag.frames.size(), 1u);
    // Ten bytes are the frame header. The size is that of the decoded payload, 130 = 1 * 128 + 2,
    // hence 01 02 at the end, and not that of the longer stored form.
    EXPECT_EQ(hex(Bytes(decoded.tag.frames[0].raw.begin(), decoded.tag.frames[0].raw.begin() + 10)),
              "54495432" "00000102" "0000");  // 130 bytes, syncsafe
}

TEST(LegacyReader, TooManyFrames) {
    TagBuilder at_limit(2);
    // 65536 frames are still accepted. The same builder then gets one frame more, so the count is
    // all that differs between the two inputs.
    for (std::size_t i = 0; i < 65536; ++i) at_limit.frame("TT2", bytes({0}));
    const LegacyTag legacy = read_ok(at_limit.build());
    EXPECT_EQ(legacy.tag.frames.size(), 65536u);

    at_limit.frame("TT2", bytes({0}));
    auto refused = read_legacy_tag(at_limit.build());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Too many ID3 frames");
}

TEST(LegacyReader, CommentFromFirstPlainCommentFrame) {
    const Bytes described = comm_payload(0, "eng", ascii("note"), ascii("skipped"));
    const Bytes flagged = comm_payload(0, "eng", {}, ascii("flagged"));
    // A UTF-16 text without its own mark borrows the description's.
    const Bytes inherited = comm_payload(1, "eng", bytes({0xFF, 0xFE}), utf16le(u"hi", false));
    const Bytes later = comm_payload(0, "eng", {}, ascii("later"));
    // The first three frames are passed over: one has a description, one has a status bit set, and
    // one is too short to hold a whole language code. The fourth is taken, as its description is
    // nothing but a byte order mark. The last would qualify too but comes after a match.
    const Bytes tag = TagBuilder(3)
                          .frame("COMM", described)
                          .frame("COMM", flagged, 0x80)
                          .frame("COMM", bytes({0, 'e', 'n'}))
                          .frame("COMM", inherited)
                          .frame("COMM", later)
                          .build();
    const LegacyTag legacy = read_ok(tag);
    ASSERT_EQ(legacy.tag.fields.size(), 1u);
    EXPECT_EQ(legacy.tag.fields[0].first, "comment");
    EXPECT_EQ(legacy.tag.fields[0].second, "hi");
}

TEST(LegacyReader, BytesAfterTheExtentAreIgnored) {
    const Bytes tag = TagBuilder(4).frame("TIT2", latin1_text("t")).footer().build();
    // The trailing bytes end in FF, the value an audio sync begins with. Neither they nor the text
    // before them may enter source_bytes or size.
    const LegacyTag legacy = read_ok(cat({tag, ascii("audio"), Bytes(3, 0xFF)}));
    EXPECT_EQ(legacy.source_bytes, tag);
    EXPECT_EQ(legacy.tag.size, tag.size());
}

TEST(LegacyReader, Refusals) {
    const Bytes title3 = frame_v3("TIT2", latin1_text("t"));
    const Bytes good_v4_frames = frame_v4("TIT2", latin1_text("t"));
    Bytes bad_footer = TagBuilder(4).frame("TIT2", latin1_text("t")).footer().build();
    // Changes one bit in the footer's size, so it no longer repeats the header.
    bad_footer.back() ^= 1;
    Bytes truncated = TagBuilder(3).raw(title3).build();
    // The header still declares the full size, and one byte of the body is now gone.
    truncated.pop_back();

    // The rows are arranged to fail in one chosen check. In the whole-tag escape, FF 00 is
    // followed by 41, which needed no escape, so the zero could be data. The missing indicator has
    // three bytes where four are required. The indicator that is one off says 3 for two bytes of
    // text, and the padding mismatch declares 100 bytes and has 90. In the update tag the extended
    // header is complete, with a size of 7, so the update flag itself is refused.
    const struct {
        const char* name;
        Bytes input;
        std::string error;
    } cases[] = {
        {"no tag", ascii("TAG and more"), "Legacy review requires a leading ID3 tag"},
        {"probe", header(5, 0, 0, syncsafe(0)), "Unsupported ID3 version/revision"},
        {"short container", truncated, "Truncated ID3 container"},
        {"footer", bad_footer, "ID3 footer does not match the header"},
        {"whole-tag escape", TagBuilder(3).flags(0x80).raw(frame_v3("TIT2", bytes({0, 0xFF, 0, 0x41}))).build(),
         "Ambiguous unsynchronization escape"},
        {"frame escape", TagBuilder(4).frame("TIT2", bytes({0, 0xFF, 0xE0}), 0, 0x02).build(),
         "Unescaped synchronization in flagged ID3 data"},
        {"extended header", TagBuilder(3).flags(0x40).raw(bytes({0, 0, 0, 6})).build(), "Truncated extended header"},
        {"update tag", TagBuilder(4).flags(0x40).raw(cat({syncsafe(7), bytes({1, 0x40, 0})})).raw(good_v4_frames).build(),
         "Update tags require complete multi-tag resolution before conversion"},
        {"padding", TagBuilder(3).raw(title3).raw(bytes({0, 0, 1})).build(), "Nonzero ID3 padding"},
        {"frame header", TagBuilder(3).raw(title3).raw(ascii("TIT2\x01")).build(), "Truncated frame header"},
        {"v2.2 frame header", TagBuilder(2).raw(ascii("TT2\x01")).build(), "Truncated frame header"},
        {"identifier", TagBuilder(3).frame("Tit2", latin1_text("t")).build(), "Invalid frame identifier"},
        {"size 0", TagBuilder(3).frame("TIT2", {}).build(), "Invalid/truncated legacy frame"},
        {"size beyond body", TagBuilder(3).frame_sized("TIT2", be32(3), latin1_text("t")).build(),
         "Invalid/truncated legacy frame"},
        {"v2.4 frame size", TagBuilder(4).frame_sized("TIT2", bytes({0, 0, 0, 0x82}), latin1_text("t")).build(),
         "Invalid ID3 syncsafe size"},
        {"v2.3 reserved", TagBuilder(3).frame("TIT2", latin1_text("t"), 0x10).build(), "Reserved frame flags"},
        {"v2.4 reserved status", TagBuilder(4).frame("TIT2", latin1_text("t"), 0x80).build(), "Reserved frame flags"},
        {"v2.4 reserved format", TagBuilder(4).frame("TIT2", latin1_text("t"), 0, 0x10).build(), "Reserved frame flags"},
        {"missing indicator", TagBuilder(4).frame("TIT2", bytes({0, 0, 5}), 0, 0x01).build(),
         "Missing data length indicator"},
        {"indicator syncsafe", TagBuilder(4).frame("TIT2", cat({bytes({0, 0, 0, 0x80}), latin1_text("t")}), 0, 0x01).build(),
         "Invalid ID3 syncsafe size"},
        {"indicator one off", TagBuilder(4).frame("TIT2", cat({bytes({9}), syncsafe(3), latin1_text("t")}), 0, 0x41).build(),
         "Data length indicator mismatch"},
        {"picture header", TagBuilder(2).frame("PIC", bytes({0, 'P', 'N', 'G'})).build(), "Truncated v2.2 picture header"},
        {"padding mismatch", TagBuilder(3).flags(0x40).raw(ext_v23(100)).raw(title3).padding(90).build(),
         "Extended-header padding mismatch"},
        {"footer padding", TagBuilder(4).raw(good_v4_frames).padding(1).footer().build(),
         "Footer tags cannot contain padding"},
        {"crc", TagBuilder(3).flags(0x40).raw(ext_v23(0, crc32_of(title3) ^ 1)).raw(title3).build(),
         "Extended-header CRC mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_legacy_tag(c.input);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
}

// ---------------------------------------------------------------------------
// Review

// The PNG signature and IHDR chunk of a 1x1 image: enough for the picture
// check to accept it.
Bytes tiny_png() {
    // The chunk length 13 covers width, height and the five bytes after them. The CRC field is
    // left at zero; the tests here need no valid sum.
    return cat({bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), be32(13), ascii("IHDR"), be32(1), be32(1),
                bytes({8, 6, 0, 0, 0}), be32(0)});
}

// The common fixture: two v2.2 frames that convert without an issue and carry no notes of their
// own. What stays open in a plan for it are then the two structural decisions.
Bytes v22_title_and_picture() {
    return TagBuilder(2)
        .frame("TT2", latin1_text("Old"))
        .frame("PIC", cat({bytes({0}), ascii("PNG"), bytes({3, 0}), tiny_png()}))
        .build();
}

// Reads the keys in stored order, so a test can check positions, which json::equal leaves aside
// for objects.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(LegacyReview, EverythingReadOnlyWithTheNormalisationAccount) {
    const Bytes source = v22_title_and_picture();
    auto review = fernlock::compat::review_legacy_tag(source);
    ASSERT_TRUE(review.ok()) << review.error();

    // The same normalised tag inspected as it stands is writable; the review
    // is not.
    const Json plain = fernlock::rich::inspect_rich_metadata(read_ok(source).tag);
    // These conditions give the test its meaning: if the plain inspection were read-only already,
    // the expectations on the review would prove nothing.
    ASSERT_FALSE(plain["writableFields"].empty());
    ASSERT_EQ(plain["artwork"].size(), 1u);
    ASSERT_EQ(plain["artwork"][0]["readOnly"], false);

    const Json& r = *review;
    EXPECT_EQ(r["writableFields"], Json::array());
    EXPECT_EQ(r["multiWritableFields"], Json::array());
    EXPECT_EQ(r["customWritable"], false);
    EXPECT_EQ(r["artworkWritable"], false);
    EXPECT_EQ(r["artwork"][0]["readOnly"], true);
    EXPECT_EQ(r["requiresConversion"], true);
    EXPECT_EQ(r["fields"]["title"], "Old");
    // The source is a tag and nothing else, so the audio would start right at its end.
    EXPECT_EQ(r["audioOffset"], source.size());
    EXPECT_EQ(r["sourceVersion"], 2);
    EXPECT_EQ(r["sourceFlags"], 0);
    EXPECT_EQ(r["normalizationNotes"],
              Json::array({"ID3v2.2 frame identifiers/layout are converted to the target version"}));
    // These are the identifiers as found in the v2.2 input, not TIT2 and APIC. The next list has
    // an empty entry for a frame without notes, which keeps both lists in step with the frames.
    EXPECT_EQ(r["sourceFrameIds"], Json::array({"TT2", "PIC"}));
    EXPECT_EQ(r["frameNormalization"], Json::array({Json::array(), Json::array()}));

    // Existing keys keep their place; the new ones follow in a fixed order.
    std::vector<std::string> expected = keys_of(plain);
    for (const char* key : {"sourceVersion", "sourceFlags", "normalizationNotes", "requiresConversion",
                            "artworkWritable", "sourceFrameIds", "frameNormalization"}) {
        expected.push_back(key);
    }
    EXPECT_EQ(keys_of(r), expected);
}

// v2.2 TXX frames with distinct descriptions: they convert without issue.
Bytes many_user_frames(std::size_t count) {
    // Each payload is the encoding byte, a description such as d0, a zero byte and the value v.
    // The running number keeps the descriptions apart.
    TagBuilder builder(2);
    for (std::size_t i = 0; i < count; ++i) {
        builder.frame("TXX", cat({bytes({0}), ascii("d" + std::to_string(i)), bytes({0}), ascii("v")}));
    }
    return builder.build();
}

TEST(LegacyReview, ListsTheFirst512Frames) {
    auto review = fernlock::compat::review_legacy_tag(many_user_frames(600));
    ASSERT_TRUE(review.ok()) << review.error();
    // 600 frames are cut to 512 in both lists, so an index means the same frame in either. The
    // remaining 88 can be reached through the pages of a plan.
    EXPECT_EQ((*review)["sourceFrameIds"].size(), 512u);
    EXPECT_EQ((*review)["frameNormalization"].size(), 512u);
}

// ---------------------------------------------------------------------------
// Plan

struct PlanReply {
    Json reply;
    Bytes bytes;
};

// For plans that are accepted, including those not ready yet: an open decision is no error, it
// gives a reply with empty bytes. After an actual error both members are empty.
PlanReply plan_ok(const Bytes& source, const Json& plan) {
    auto planned = fernlock::compat::apply_legacy_plan(source, plan);
    EXPECT_TRUE(planned.ok()) << planned.error();
    if (!planned.ok()) return {};
    return {std::move(planned->reply), std::move(planned->bytes)};
}

// If the plan is accepted against expectation, the empty string returned also fails the caller's
// comparison with its message.
std::string plan_error(const Bytes& source, const Json& plan) {
    auto planned = fernlock::compat::apply_legacy_plan(source, plan);
    EXPECT_FALSE(planned.ok());
    return planned.ok() ? std::string() : planned.error();
}

const char* kScope =
    "Complete original leading tag bytes only; audio/trailers are not included. Private archive is not "
    "player-readable.";

TEST(LegacyPlan, MissingDecisionsWithholdTheBytes) {
    const Bytes source = v22_title_and_picture();
    const PlanReply planned = plan_ok(source, Json{{"version", 4}});
    const Json& r = planned.reply;
    EXPECT_TRUE(planned.bytes.empty());
    // The two are normalize and archiveSource. Left out, each counts as undecided, and the archive
    // decision is reported as null to tell it from an explicit false.
    EXPECT_EQ(r["structuralUnresolved"], 2);
    EXPECT_EQ(r["ready"], false);
    EXPECT_EQ(r["target"], nullptr);
    EXPECT_EQ(r["sourceArchiveDecision"], nullptr);
    EXPECT_EQ(r["normalizeAcknowledged"], false);
    EXPECT_EQ(r["sourceArchived"], false);
    EXPECT_EQ(r["sourceArchiveScope"], kScope);
    EXPECT_EQ(r["sourceVersion"], 2);
    EXPECT_EQ(r["sourceFlags"], 0);
    EXPECT_EQ(r["sourceBytes"], source.size());
    EXPECT_EQ(r["sourceFrameIds"], Json::array({"TT2", "PIC"}));

    // One decision made still leaves one open.
    const PlanReply half = plan_ok(source, Json{{"version", 4}, {"normalize", true}});
    // normalize is settled and archiveSource is not, so the count falls from 2 to 1. One open
    // decision is enough to hold back the bytes.
    EXPECT_EQ(half.reply["structuralUnresolved"], 1);
    EXPECT_EQ(half.reply["ready"], false);
    EXPECT_TRUE(half.bytes.empty());
}

TEST(LegacyPlan, WithoutArchiveTheConverterOutputStands) {
    const Bytes source = v22_title_and_picture();
    // The converter is run directly on the normalised tag to get a reference. With normalize true
    // and no archive, the plan must add nothing to the converter's bytes.
    auto converted = fernlock::compat::convert_id3_tag(read_ok(source).tag, Json{{"version", 4}});
    ASSERT_TRUE(converted.ok()) << converted.error();
    ASSERT_EQ(converted->review["ready"], true);

    const PlanReply planned = plan_ok(source, Json{{"version", 4}, {"normalize", true}, {"archiveSource", false}});
    const Json& r = planned.reply;
    EXPECT_EQ(planned.bytes, converted->tag);
    EXPECT_EQ(r["ready"], true);
    EXPECT_EQ(r["structuralUnresolved"], 0);
    EXPECT_EQ(r["sourceArchiveDecision"], false);
    EXPECT_EQ(r["normalizeAcknowledged"], true);
    EXPECT_EQ(r["sourceArchived"], false);
    EXPECT_TRUE(json::equal(r["target"], converted->review["target"]));

    // The converter's keys keep their place; the legacy facts follow.
    std::vector<std::string> expected = keys_of(converted->review);
    // sourceVersion is not in this list although the reply has it: it sits among the converter's
    // own keys. These nine are expected after them in exactly this order.
    for (const char* key : {"sourceFlags", "sourceBytes", "normalizationNotes", "sourceFrameIds",
                            "normalizeAcknowledged", "sourceArchiveDecision", "sourceArchiveScope",
                            "structuralUnresolved", "sourceArchived"}) {
        expected.push_back(key);
    }
    EXPECT_EQ(keys_of(r), expected);
    for (const auto& row : r["changes"]) {
        EXPECT_TRUE(row.contains("sourceFrame"));
        EXPECT_EQ(row["normalization"], Json::array());
    }
    // Row 1 belongs to the second frame. It names PIC, the identifier in the source, although the
    // converter itself was given APIC.
    EXPECT_EQ(r["changes"][1]["sourceFrame"], "PIC");
}

TEST(LegacyPlan, SourceArchiveIsAppendedByteExact) {
    const Bytes source = v22_title_and_picture();
    // Both targets are needed because the size of the appended frame is plain in v2.3 and syncsafe
    // in v2.4, while the size in the tag header is syncsafe in both.
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        auto converted = fernlock::compat::convert_id3_tag(read_ok(source).tag, Json{{"version", version}});
        ASSERT_TRUE(converted.ok()) << converted.error();
        const Bytes& plain = converted->tag;

        const PlanReply planned =
            plan_ok(source, Json{{"version", version}, {"normalize", true}, {"archiveSource", true}});
        // A PRIV payload is an owner text, a zero byte and then free data. The data here is the
        // marker HKS1 followed by the untouched source tag.
        const Bytes payload = cat({ascii("org.hesk.sablecrest.id3.source"), bytes({0}), ascii("HKS1"), source});
        const Bytes frame = version == 4 ? frame_v4("PRIV", payload) : frame_v3("PRIV", payload);
        // The header's size leaves out its own ten bytes, so they are taken off before the new
        // frame is added.
        const std::uint32_t body = static_cast<std::uint32_t>(plain.size() - 10 + frame.size());
        // The first six header bytes hold the ID3 mark, version, revision and flags and are kept.
        // The four size bytes are replaced, the converted body follows unchanged and the archive
        // frame comes last.
        const Bytes expected = cat({Bytes(plain.begin(), plain.begin() + 6), syncsafe(body),
                                    Bytes(plain.begin() + 10, plain.end()), frame});
        EXPECT_EQ(hex(planned.bytes), hex(expected));
        // 45 is the frame header of 10, the owner text of 30, its zero byte and the marker of 4.
        EXPECT_EQ(frame.size(), 45 + source.size());

        const Json& r = planned.reply;
        EXPECT_EQ(r["sourceArchived"], true);
        EXPECT_EQ(r["ready"], true);
        auto reparsed = fernlock::id3::parse_id3_tag(planned.bytes);
        ASSERT_TRUE(reparsed.ok()) << reparsed.error();
        EXPECT_EQ(reparsed->frames.back().payload, payload);
        // The target has to describe the bytes that are handed out, with the archive frame in
        // them, so it is compared with an inspection of those bytes and not with the converter's
        // own target.
        EXPECT_TRUE(json::equal(r["target"], fernlock::rich::inspect_rich_metadata(*reparsed)));
    }
}

TEST(LegacyPlan, RowsCarryTheSourceFrameAndItsNotes) {
    // Frame 1 is compressed: an issue until it is archived or dropped.
    const Bytes source = TagBuilder(3)
                             .frame("TIT2", latin1_text("t"))
                             .frame("TXXX", cat({be32(9), bytes({7, 0x78, 0x9C})}), 0, 0xA0)
                             .build();
    const std::string compressed = "Frame 1 is compressed/encrypted; archive or discard is required";

    // Both structural decisions are made, so the compressed frame alone keeps the plan from being
    // ready.
    const PlanReply open = plan_ok(source, Json{{"version", 4}, {"normalize", true}, {"archiveSource", false}});
    EXPECT_EQ(open.reply["ready"], false);
    EXPECT_TRUE(open.bytes.empty());
    ASSERT_EQ(open.reply["issues"].size(), 1u);
    EXPECT_EQ(open.reply["issues"][0]["sourceFrame"], "TXXX");
    EXPECT_EQ(open.reply["issues"][0]["normalization"], Json::array({compressed}));

    // Resolutions are keyed by the frame's index written as a string, so "1" means the TXXX frame.
    // This settles the frame; archiveSource is separate and stays false.
    const PlanReply archived = plan_ok(
        source, Json{{"version", 4}, {"normalize", true}, {"archiveSource", false}, {"resolutions", {{"1", "archive"}}}});
    EXPECT_EQ(archived.reply["ready"], true);
    const Json& row = archived.reply["changes"][1];
    EXPECT_EQ(row["action"], "archive");
    EXPECT_EQ(row["note"],
              "Normalized frame archived privately; exact input bytes require the complete source archive");
    EXPECT_EQ(row["normalization"], Json::array({compressed}));
    EXPECT_EQ(archived.reply["changes"][0]["note"], "");
}

TEST(LegacyPlan, PagesOfSourceFrameIds) {
    const Bytes source = many_user_frames(600);
    const struct {
        int page;
        std::size_t count;
    } cases[] = {{0, 512}, {1, 88}, {2, 0}};
    // A page holds 512 identifiers, so 600 frames leave 88 for page 1. A page past the end gives
    // an empty list and no error. The structural decisions are left open, which does not affect
    // the listing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const PlanReply planned = plan_ok(source, Json{{"version", 4}, {"page", c.page}});
        const Json& ids = planned.reply["sourceFrameIds"];
        ASSERT_EQ(ids.size(), c.count);
        if (c.count > 0) EXPECT_EQ(ids[0], "TXX");
        if (c.page == 1) EXPECT_EQ(planned.reply["changes"][0]["sourceFrame"], "TXX");
    }
}

TEST(LegacyPlan, Refusals) {
    const Bytes source = v22_title_and_picture();
    // A null archiveSource is refused as a non-boolean, while leaving the key out is accepted and
    // counted as undecided. The empty plan fails on the missing version, and archive is no key of
    // a plan even though it is a valid resolution.
    const struct {
        Json plan;
        std::string error;
    } cases[] = {
        {Json{{"version", 4}, {"normalize", "yes"}}, "Normalize must be a boolean"},
        {Json{{"version", 4}, {"normalize", true}, {"archiveSource", nullptr}}, "ArchiveSource must be a boolean"},
        {Json::object(), "Choose ID3v2.3 or ID3v2.4"},
        {Json{{"version", 4}, {"archive", true}}, "Unknown compatibility option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.plan));
        EXPECT_EQ(plan_error(source, c.plan), c.error);
    }
    // An error of the reader reaches the caller with its text unchanged.
    EXPECT_EQ(plan_error(ascii("no tag here"), Json{{"version", 4}}), "Legacy review requires a leading ID3 tag");
}

TEST(LegacyPlan, ArchiveMustFitTheTargetBound) {
    // A converted 9 MiB frame and the 9 MiB source next to it exceed 16 MiB.
    const Bytes source = TagBuilder(3).frame("PRIV", cat({ascii("owner"), bytes({0}), Bytes(9u << 20, 0x55)})).build();
    // Shows that the converted tag fits by itself. With the archive it would hold about 9 MiB
    // twice, at least 18874368 bytes against the bound of 16777216.
    const PlanReply without = plan_ok(source, Json{{"version", 4}, {"normalize", true}, {"archiveSource", false}});
    EXPECT_EQ(without.reply["ready"], true);
    EXPECT_EQ(plan_error(source, Json{{"version", 4}, {"normalize", true}, {"archiveSource", true}}),
              "Original-tag archive would exceed the 16 MiB target bound; explicitly omit the archive or reduce "
              "other output");
}

TEST(LegacyPlan, ArchiveBeyondTheFrameLimitFailsInTheParser) {
    // The source is exactly at the limit of 65536 frames. The archive would be one frame more, so
    // the plan is refused while the same plan without it is ready.
    const Bytes source = many_user_frames(65536);
    const PlanReply without = plan_ok(source, Json{{"version", 4}, {"normalize", true}, {"archiveSource", false}});
    EXPECT_EQ(without.reply["ready"], true);
    EXPECT_EQ(plan_error(source, Json{{"version", 4}, {"normalize", true}, {"archiveSource", true}}),
              "Too many ID3 frames");
}

// ---------------------------------------------------------------------------
// Entry

using Reply = enginetest::ReplyCapture;

// The reply goes through the callback, with &reply as its context. The callback must run exactly
// once, for failures as well, so the count is checked for all callers here.
Reply call(const std::uint8_t* tag, std::uint64_t tag_length, const char* plan, std::uint64_t plan_length) {
    Reply reply;
    fernlock_legacy_review(tag, tag_length, plan, plan_length, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.calls, 1);
    return reply;
}

// data() of a string is not null even when the string is empty, so this overload passes a plan
// each time. A review without a plan needs the pointer form.
Reply call(const Bytes& tag, const std::string& plan) { return call(tag.data(), tag.size(), plan.data(), plan.size()); }

// The entry is compared as text, so the order matters: ok first, then error.
std::string error_reply(const std::string& message) {
    return json::dump(Json::object({{"ok", false}, {"error", message}}));
}

TEST(LegacyEntry, ReviewWithoutPlan) {
    const Bytes source = v22_title_and_picture();
    // A null plan pointer with length 0 asks for the review. The reply is then its JSON alone and
    // no bytes are handed over.
    const Reply reply = call(source.data(), source.size(), nullptr, 0);
    auto review = fernlock::compat::review_legacy_tag(source);
    ASSERT_TRUE(review.ok());
    EXPECT_EQ(reply.json, json::dump(*review));
    EXPECT_TRUE(reply.bytes.empty());

    // A null callback is a no-op.
    fernlock_legacy_review(source.data(), source.size(), nullptr, 0, nullptr, nullptr);
}

TEST(LegacyEntry, JsonAndGcfPlansGiveTheSameReply) {
    const Bytes source = v22_title_and_picture();
    const Json plan{{"version", 4}, {"normalize", true}, {"archiveSource", true}};
    const PlanReply direct = plan_ok(source, plan);
    // Without this check two empty byte vectors would also compare equal below.
    ASSERT_FALSE(direct.bytes.empty());

    auto gcf = fernlock::gcf::encode_gcf_generic(plan);
    ASSERT_TRUE(gcf.ok()) << gcf.error();
    // The call does not say which format the plan is in, so the entry has to tell JSON and GCF
    // apart from the text itself.
    for (const std::string& text : {json::dump(plan), *gcf}) {
        SCOPED_TRACE(text);
        const Reply reply = call(source, text);
        EXPECT_EQ(reply.json, json::dump(direct.reply));
        EXPECT_EQ(reply.bytes, direct.bytes);
    }
}

TEST(LegacyEntry, Failures) {
    const Bytes source = v22_title_and_picture();
    const std::string plan = R"({"version":4})";
    const std::uint8_t* tag = source.data();
    // In the two rows with too long a length, the pointer belongs to a much smaller buffer, so the
    // length must be refused before anything is read. 16777237 is one more than the length that
    // LargestTagBufferIsAccepted passes, and 33554433 is one more than 32 MiB. A null plan is
    // allowed with length 0 only; with length 2 it is an invalid span and not a review.
    const struct {
        const char* name;
        const std::uint8_t* tag;
        std::uint64_t tag_length;
        const char* plan;
        std::uint64_t plan_length;
        std::string error;
    } cases[] = {
        {"null tag", nullptr, 0, nullptr, 0, "Invalid legacy review span"},
        {"tag too long", tag, 16777237, nullptr, 0, "Invalid legacy review span"},
        {"plan too long", tag, source.size(), plan.data(), 33554433, "Invalid legacy review span"},
        {"null plan with length", tag, source.size(), nullptr, 2, "Invalid legacy review span"},
        {"array plan", tag, source.size(), "[1]", 3, "Legacy plan must be an object"},
        {"plan error", tag, source.size(), R"({"version":4,"normalize":1})", 27, "Normalize must be a boolean"},
        {"reader error", tag, 5, nullptr, 0, "Truncated ID3 header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = call(c.tag, c.tag_length, c.plan, c.plan_length);
        EXPECT_EQ(reply.json, error_reply(c.error));
        EXPECT_TRUE(reply.bytes.empty());
    }

    // An empty plan text is decoded and refused by the decoder.
    const Reply empty = call(source.data(), source.size(), "", 0);
    // A non-null pointer with length 0 is a plan, unlike a null one. The decoder's own wording is
    // left open; the test just rules out the two messages that the entry gives before and after
    // decoding.
    const Json answer = Json::parse(empty.json);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(answer["error"], "Invalid legacy review span");
    EXPECT_NE(answer["error"], "Legacy plan must be an object");
}

TEST(LegacyEntry, LargestTagBufferIsAccepted) {
    Bytes buffer = v22_title_and_picture();
    // The buffer is filled up with AA behind the small tag. The length limit applies to the whole
    // buffer, while the reader stops at the end of the tag, so the filler does not disturb the
    // review.
    buffer.resize(16777236, 0xAA);
    const Reply reply = call(buffer.data(), buffer.size(), nullptr, 0);
    EXPECT_EQ(Json::parse(reply.json)["ok"], true);
}

}  // namespace

}  // namespace legacy_test
