/*
 * Checks how ID3 frames are kept inside PRIV frames and brought back. A source frame is built as
 * bytes, parsed, wrapped by archive_original_frame, and the resulting PRIV frame goes to
 * restore_archived_frame, which must give back the same bytes for the recorded version and nothing
 * for another. Expected frames are put together by hand from prefix, version byte and source, so a
 * change in the stored layout fails here. The archive of a whole tag has its own owner string and
 * no version byte.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compat/archive.h"
#include "id3/tag.h"
#include "id3_builder.h"

namespace archive_test {

namespace {

using namespace id3test;
using fernlock::compat::archive_original_frame;
using fernlock::compat::build_source_archive_frame;
using fernlock::compat::restore_archived_frame;
using fernlock::id3::Id3Frame;

// Owner, its NUL and a four-byte mark: 32 + 1 + 4 = 37 bytes. The source version follows as one
// more byte, which the tests add themselves.
const Bytes kOriginalPrefix = cat({ascii("org.hesk.sablecrest.id3.original"), bytes({0}), ascii("HKS1")});

// The single frame of a tag built from `frame_bytes`, as the parser records it.
Id3Frame parsed_frame(int version, const Bytes& frame_bytes) {
    const Bytes tag = TagBuilder(version).raw(frame_bytes).build();
    auto parsed = fernlock::id3::parse_id3_tag(tag);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    // Any other frame count gives an empty frame, so the caller's comparisons fail instead of
    // reading from an empty list.
    if (!parsed.ok() || parsed->frames.size() != 1) return {};
    return parsed->frames.front();
}

Id3Frame priv_frame(const Bytes& payload, int status = 0, int format = 0) {
    Id3Frame frame;
    frame.id = "PRIV";
    frame.payload = payload;
    frame.flags = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(format)};
    // Raw has a plain size and must agree with payload and flags, because archiving copies a
    // wrapped frame from raw.
    frame.raw = cat({ascii("PRIV"), be32(static_cast<std::uint32_t>(payload.size())), bytes({status, format}), payload});
    return frame;
}

// A 2.3 TDAT with a payload long enough that plain and syncsafe sizes differ.
Bytes tdat_v23() {
    // The payload is 101 bytes, which both size forms write alike. The archive around it has 149,
    // and from 128 on the forms differ.
    const Bytes payload = text_payload(0, Bytes(100, '1'));
    return cat({ascii("TDAT"), be32(static_cast<std::uint32_t>(payload.size())), bytes({0, 0}), payload});
}

TEST(ArchiveFrames, OriginalArchiveLayoutKeepsSourceBytes) {
    const Bytes source = tdat_v23();
    const Bytes archived = archive_original_frame(parsed_frame(3, source), 3, 4);
    const Bytes payload = cat({kOriginalPrefix, bytes({3}), source});
    // 37 bytes of prefix, 1 of version and 111 of source. As a syncsafe size, 149 is 1 * 128 + 21,
    // hence the bytes 0, 0, 1, 0x15 below.
    ASSERT_EQ(payload.size(), 149u);
    EXPECT_EQ(archived, cat({ascii("PRIV"), bytes({0, 0, 1, 0x15, 0, 0}), payload}));

    // The same archive written for a 2.3 target has a plain size.
    EXPECT_EQ(archive_original_frame(parsed_frame(3, source), 3, 3),
              cat({ascii("PRIV"), be32(149), bytes({0, 0}), payload}));
}

TEST(ArchiveFrames, RestoreGoesBackByteForByteOnlyToItsVersion) {
    const Bytes source = tdat_v23();
    const Id3Frame archive = parsed_frame(4, archive_original_frame(parsed_frame(3, source), 3, 4));
    ASSERT_EQ(archive.id, "PRIV");

    const auto restored = restore_archived_frame(archive, 3);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->id, "TDAT");
    EXPECT_EQ(restored->raw, source);
    EXPECT_EQ(restored->payload, Bytes(source.begin() + 10, source.end()));

    // The version byte inside the archive decides, not the version of the tag that the PRIV frame
    // was read from.
    EXPECT_FALSE(restore_archived_frame(archive, 4).has_value());
}

TEST(ArchiveFrames, RestoredFrameKeepsItsFlagBytes) {
    const Bytes payload = cat({bytes({3}), ascii("key"), bytes({0}), ascii("value")});
    const Bytes txxx = cat({ascii("TXXX"), be32(static_cast<std::uint32_t>(payload.size())), bytes({0, 0x40}), payload});
    // The 0x40 lies within the archived bytes, while the PRIV frame around them has zero flags;
    // with flags of its own it would not be restored.
    const Id3Frame archive = parsed_frame(3, archive_original_frame(parsed_frame(3, txxx), 3, 3));
    const auto restored = restore_archived_frame(archive, 3);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->raw, txxx);
    EXPECT_EQ(restored->flags[1], 0x40);
}

TEST(ArchiveFrames, UnflaggedArchiveIsNeverNested) {
    // Version 7 and a body that is no frame show that the prefix alone marks an archive. It is
    // written again with its payload unchanged, and the 3 passed in does not replace the 7.
    const Bytes inner = cat({kOriginalPrefix, bytes({7}), ascii("anything")});
    EXPECT_EQ(archive_original_frame(priv_frame(inner), 3, 4),
              cat({ascii("PRIV"), syncsafe(static_cast<std::uint32_t>(inner.size())), bytes({0, 0}), inner}));

    // A flagged archive is no archive: it is wrapped like any other frame.
    const Id3Frame flagged = priv_frame(inner, 0, 0x40);
    const Bytes wrapped = archive_original_frame(flagged, 3, 3);
    const Bytes payload = cat({kOriginalPrefix, bytes({3}), flagged.raw});
    EXPECT_EQ(wrapped, cat({ascii("PRIV"), be32(static_cast<std::uint32_t>(payload.size())), bytes({0, 0}), payload}));
}

TEST(ArchiveFrames, NonRestorablePrivFrames) {
    const Bytes title = cat({ascii("TIT2"), be32(3), bytes({0, 0, 0, 'a', 'b'})});
    const Bytes two_frames = cat({title, cat({ascii("TALB"), be32(2), bytes({0, 0, 0, 'c'})})});
    Bytes other_owner = cat({ascii("org.hesk.sablecrest.id3.origina1"), bytes({0}), ascii("HKS1"), bytes({3}), title});
    // The cases vary the control at the end, which does restore. The other owner has the same
    // length and differs only in its last character, so the prefix has to be compared in full.
    const struct {
        const char* name;
        Id3Frame frame;
    } cases[] = {
        {"status flag", priv_frame(cat({kOriginalPrefix, bytes({3}), title}), 0x40, 0)},
        {"format flag", priv_frame(cat({kOriginalPrefix, bytes({3}), title}), 0, 0x02)},
        {"prefix only", priv_frame(kOriginalPrefix)},
        {"version byte only", priv_frame(cat({kOriginalPrefix, bytes({3})}))},
        {"other owner", priv_frame(other_owner)},
        {"other version", priv_frame(cat({kOriginalPrefix, bytes({4}), title}))},
        {"two frames", priv_frame(cat({kOriginalPrefix, bytes({3}), two_frames}))},
        {"unparseable body", priv_frame(cat({kOriginalPrefix, bytes({3}), ascii("ti t2 broken")}))},
        {"source archive", priv_frame(cat({ascii("org.hesk.sablecrest.id3.source"), bytes({0}), ascii("HKS1"), title}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(restore_archived_frame(c.frame, 3).has_value());
    }
    // The control: the same body under the right prefix and version restores.
    EXPECT_TRUE(restore_archived_frame(priv_frame(cat({kOriginalPrefix, bytes({3}), title})), 3).has_value());
}

TEST(ArchiveFrames, SourceArchiveHoldsTheWholeTag) {
    const Bytes source = TagBuilder(2).frame("TT2", text_payload(0, ascii("x"))).build();
    const Bytes payload = cat({ascii("org.hesk.sablecrest.id3.source"), bytes({0}), ascii("HKS1"), source});
    // The prefix is 30 + 1 + 4 = 35 bytes and the tag follows it directly. The target version
    // changes only how the frame size is written, never the stored tag.
    ASSERT_EQ(payload.size(), 35 + source.size());
    EXPECT_EQ(build_source_archive_frame(source, 3),
              cat({ascii("PRIV"), be32(static_cast<std::uint32_t>(payload.size())), bytes({0, 0}), payload}));
    EXPECT_EQ(build_source_archive_frame(source, 4),
              cat({ascii("PRIV"), syncsafe(static_cast<std::uint32_t>(payload.size())), bytes({0, 0}), payload}));
}

}  // namespace

}  // namespace archive_test
