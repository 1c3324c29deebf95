/*
 * Checks the bytes that encode_id3_frame and build_id3_tag write, then reads a written tag back
 * through parse_id3_tag. Fixed expectations cover the frame size field, the flags, the tag header
 * and the size limit. The round trip shows that writer and parser agree for versions 3 and 4,
 * whose frame sizes are encoded differently.
 */
#include <gtest/gtest.h>

#include "id3/tag.h"
#include "id3/writer.h"
#include "id3_builder.h"

namespace id3_writer_test {

namespace {

using namespace id3test;
using fernlock::id3::build_id3_tag;
using fernlock::id3::encode_id3_frame;
using fernlock::id3::parse_id3_tag;

// Version 4 sizes are syncsafe, seven bits to a byte: 200 = 1 * 128 + 72 gives 00 00 01 48.
// Version 3 writes the plain big-endian number, and version 2 gets that same four-byte size and
// flags layout here.
TEST(Id3Writer, FrameSizeFieldByVersion) {
    const struct {
        std::size_t payload;
        int version;
        Bytes size;
    } cases[] = {
        {200, 3, bytes({0, 0, 0, 0xC8})},      {200, 4, bytes({0, 0, 1, 0x48})},
        {128, 3, bytes({0, 0, 0, 0x80})},      {128, 4, bytes({0, 0, 1, 0})},
        {127, 4, bytes({0, 0, 0, 0x7F})},      {0, 4, bytes({0, 0, 0, 0})},
        {70000, 2, bytes({0, 1, 0x11, 0x70})}, {70000, 4, bytes({0, 4, 0x22, 0x70})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << " v" << c.version);
        const Bytes payload(c.payload, 0x5A);
        const Bytes frame = encode_id3_frame("PRIV", payload, {0, 0}, static_cast<std::uint8_t>(c.version));
        EXPECT_EQ(frame, cat({ascii("PRIV"), c.size, bytes({0, 0}), payload}));
    }
}

// Flags are copied into the header and not acted on: the payload stays as given.
TEST(Id3Writer, FlagsAndIdentifierAreWrittenAsGiven) {
    const Bytes frame = encode_id3_frame("TXXX", bytes({3, 'a', 0, 'b'}), {0x40, 0x02}, 3);
    EXPECT_EQ(frame, cat({ascii("TXXX"), be32(4), bytes({0x40, 0x02, 3, 'a', 0, 'b'})}));
}

TEST(Id3Writer, TagHeaderAndLimit) {
    auto empty = build_id3_tag(4, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, bytes({0x49, 0x44, 0x33, 0x04, 0, 0, 0, 0, 0, 0}));

    // The limit counts the frame area without the ten header bytes, so 16777216 bytes pass and
    // give a tag of 16777226. The header size is syncsafe in version 3 too: 8 * 2^21 is written as
    // 08 00 00 00.
    Bytes area(16777216, 0);
    auto largest = build_id3_tag(3, area);
    ASSERT_TRUE(largest.ok());
    EXPECT_EQ(largest->size(), 16777226u);
    EXPECT_EQ(Bytes(largest->begin(), largest->begin() + 10), bytes({'I', 'D', '3', 3, 0, 0, 8, 0, 0, 0}));

    area.push_back(0);
    auto refused = build_id3_tag(4, area);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Converted ID3 tag exceeds 16 MiB");
}

// What the writers produce is what the parser reads back, in both versions.
TEST(Id3Writer, WrittenTagParsesBack) {
    for (std::uint8_t version : {3, 4}) {
        SCOPED_TRACE(int(version));
        const Bytes title = text_payload(3, ascii("Title"));
        const Bytes priv(300, 0xAB);  // above 127 so syncsafe and plain sizes differ
        const Bytes frames = cat({encode_id3_frame("TIT2", title, {0, 0}, version),
                                  encode_id3_frame("PRIV", priv, {0x00, 0x04}, version)});
        auto tag = build_id3_tag(version, frames);
        ASSERT_TRUE(tag.ok());
        auto parsed = parse_id3_tag(*tag);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->version, version);
        EXPECT_EQ(parsed->size, tag->size());
        // Ends the test before the frames are indexed if one was lost.
        ASSERT_EQ(parsed->frames.size(), 2u);
        EXPECT_EQ(parsed->frames[0].payload, title);
        EXPECT_EQ(parsed->frames[1].payload, priv);
        EXPECT_EQ(parsed->frames[1].flags[1], 0x04);
        // raw spans a frame's header and payload, so the two joined must give back the whole frame
        // area.
        EXPECT_EQ(cat({parsed->frames[0].raw, parsed->frames[1].raw}), frames);
        EXPECT_EQ(*parsed->field("title"), "Title");
    }
}

}  // namespace

}  // namespace id3_writer_test
