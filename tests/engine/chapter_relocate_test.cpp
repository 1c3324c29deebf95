/*
 * Checks how chapter byte offsets inside an ID3 tag are rewritten when the data around them moves.
 * One relocation shifts offsets by the difference between the old and the new tag size; the other,
 * for DFF, takes sound chunks and a list of resized spans and sums up the changes before each
 * offset. Tests build tags byte by byte, run the relocation in place and read the result back
 * through the chapter inspector, so parser and rewriter must agree on the layout. Expected columns
 * hold either the new offsets or the exact refusal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "chapters/chapters.h"
#include "chapters/relocate.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"

namespace chapter_relocate_test {

namespace {

using namespace id3test;
using fernlock::chapters::DffRelocation;
using fernlock::chapters::DffSoundChunk;
using fernlock::chapters::relocate_chapter_offsets;
using fernlock::chapters::relocate_dff_chapter_offsets;
using fernlock::json::Json;

// Marks a chapter offset as not in use. Such a field must stay as it is, and no real offset may be
// moved onto this value, since it would then read as unused.
constexpr std::uint32_t kIgnore = 0xFFFFFFFF;
constexpr std::uint64_t k4GiB = 4294967296u;

// One frame to put into a test tag. The two flag bytes default to zero, so a row that names only
// the ID and payload gets a frame without flags.
struct Frame {
    std::string id;
    Bytes payload;
    int status = 0;
    int format = 0;
};

// Lays out the ID, the size, two zero flag bytes and the content. ID3v2.4 stores frame sizes with
// seven bits per byte and v2.3 as plain big-endian, so the version has to match that of the
// enclosing tag.
Bytes subframe(std::string_view id, const Bytes& content, int version) {
    const auto n = static_cast<std::uint32_t>(content.size());
    return cat({ascii(id), version == 4 ? syncsafe(n) : be32(n), bytes({0, 0}), content});
}

// After the ID and its NUL come four 32-bit fields: two times, fixed at 10 and 20, and the two
// offsets. Those 16 bytes are the least a chapter needs. The ID is passed as raw bytes so that
// tests can use non-ASCII or overlong ones.
Bytes chap(const Bytes& id, std::uint32_t start_offset, std::uint32_t end_offset, const Bytes& subframes = {}) {
    return cat({id, bytes({0}), be32(10), be32(20), be32(start_offset), be32(end_offset), subframes});
}

// The child "c" is written whatever the count says, so ctoc(0, 0) yields a table that declares no
// entries.
Bytes ctoc(int flags, int count) { return cat({ascii("toc"), bytes({0, flags, count}), ascii("c"), bytes({0})}); }

// A tag of exactly `length` bytes (zero padding after the frames).
Bytes tag_of_length(int version, const std::vector<Frame>& frames, std::size_t length) {
    // Builds once to learn the size without padding, then again with the gap filled. The frames
    // must fit in the requested length, because the subtraction is unsigned and would wrap.
    TagBuilder builder(version);
    for (const auto& f : frames) builder.frame(f.id, f.payload, f.status, f.format);
    const std::size_t used = builder.build().size();
    EXPECT_LE(used, length);
    builder.padding(length - used);
    return builder.build();
}

// A rewritten tag: a text frame, a table of contents, the chapter "c" with
// the offsets under test and a title, then a chapter whose one-byte Latin-1
// ID is two bytes of UTF-8 and whose offsets are 0xFFFFFFFF.
Bytes new_tag(int version, std::uint32_t start_offset, std::uint32_t end_offset, std::size_t length) {
    // In the order written here, the inspector lists the table as record 0, the chapter with ID
    // 0xE9 as 1 and the chapter under test as 2, and offsets_of depends on these positions. A
    // field position worked out from the decoded two-byte ID, not the stored single byte, would be
    // off by one.
    return tag_of_length(version,
                         {{"TIT2", text_payload(0, ascii("x"))},
                          {"CTOC", ctoc(3, 1)},
                          {"CHAP", chap(bytes({0xE9}), kIgnore, kIgnore)},
                          {"CHAP", chap(ascii("c"), start_offset, end_offset,
                                        subframe("TIT2", text_payload(0, ascii("t")), version))}},
                         length);
}

fernlock::id3::Id3Tag parse(const Bytes& data) {
    auto tag = fernlock::id3::parse_id3_tag(data);
    EXPECT_TRUE(tag.ok()) << tag.error();
    return std::move(tag).value();
}

// Two traits of the old tag matter to the relocation: its total size, which is given exactly by
// extent, and whether it has chapter frames at all. Its own offsets are unused ones.
fernlock::id3::Id3Tag old_tag(std::size_t extent, bool with_chapters = true) {
    std::vector<Frame> frames = {{"TIT2", text_payload(0, ascii("old"))}};
    if (with_chapters) frames.push_back({"CHAP", chap(ascii("c"), kIgnore, kIgnore)});
    return parse(tag_of_length(4, frames, extent));
}

// "start,end" of chapter "c" as the tag now stores them, after checking that
// the other chapter and every other byte outside the two fields stayed put.
std::string offsets_of(const Bytes& before, const Bytes& after) {
    const Json records = fernlock::chapters::inspect_chapters(parse(after))["records"];
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["startOffset"], nullptr);
    EXPECT_EQ(records[1]["endOffset"], nullptr);
    // Two 32-bit fields make eight bytes, so more differences than that mean something else was
    // written. Fewer are normal, since a moved offset often keeps some of its bytes.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < before.size(); ++i) differing += before[i] != after[i];
    EXPECT_LE(differing, 8u);
    const auto text = [](const Json& v) { return v.is_null() ? std::string("ignore") : fernlock::json::dump(v); };
    return text(records[2]["startOffset"]) + "," + text(records[2]["endOffset"]);
}

}  // namespace

// The shift is the new length minus the old extent. Growing from 1000 to 1500 turns 1000 and 5000
// into 1500 and 5500, and shrinking from 2000 to 1200 turns 2001 into 1201. An offset equal to the
// old extent is the first valid one, so 999 is refused against 1000. With a shift of 10,
// 0xFFFFFFFF - 10 lands on the ignore value and 0xFFFFFFFF - 9 on 2^32, and each has its own
// message.
TEST(ChapterRelocateLeading, OffsetsMoveWithTheTagSize) {
    struct Case {
        const char* name;
        int version;
        std::size_t old_extent;
        std::size_t new_length;
        std::uint32_t start;
        std::uint32_t end;
        std::string expected;  // "start,end" or the message
    };
    const Case cases[] = {
        {"growing tag", 4, 1000, 1500, 1000, 5000, "1500,5500"},
        {"growing v2.3 tag", 3, 1000, 1500, 1000, 5000, "1500,5500"},
        {"ignore value stays", 4, 1000, 1500, kIgnore, 5000, "ignore,5500"},
        {"shrinking tag", 4, 2000, 1200, 2000, 2001, "1200,1201"},
        {"offset inside the old tag", 4, 1000, 1500, 999, 5000, "Chapter byte offset points inside original metadata"},
        {"end fails after the start moved", 4, 1000, 1500, 1000, 999,
         "Chapter byte offset points inside original metadata"},
        {"moved onto the ignore value", 4, 1000, 1010, kIgnore - 10, kIgnore,
         "Relocated chapter offset collides with ignore sentinel"},
        {"moved past 32 bits", 4, 1000, 1010, 1000, kIgnore - 9, "Relocated chapter byte offset overflows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = new_tag(c.version, c.start, c.end, c.new_length);
        Bytes after = before;
        // The old tag is v2.4 in every row, so the v2.3 row also shows that the two tags need not
        // share a version.
        const auto status = relocate_chapter_offsets(old_tag(c.old_extent), after);
        EXPECT_EQ(status ? offsets_of(before, after) : status.error(), c.expected);
    }

    // Fields moved before a failure stay written; the caller drops the bytes.
    const Bytes before = new_tag(4, 1000, 999, 1500);
    Bytes after = before;
    // The start moves from 1000 to 1500 before the end, 999, is found to lie inside the old tag.
    // The failure leaves the first write in place.
    ASSERT_FALSE(relocate_chapter_offsets(old_tag(1000), after).ok());
    EXPECT_EQ(fernlock::chapters::inspect_chapters(parse(after))["records"][2]["startOffset"], 1500);
}

TEST(ChapterRelocateLeading, NothingToDo) {
    // Same size: nothing is parsed, so even bytes that are no tag pass untouched.
    Bytes garbage(1000, 0xAB);
    EXPECT_TRUE(relocate_chapter_offsets(old_tag(1000), garbage).ok());
    EXPECT_EQ(garbage, Bytes(1000, 0xAB));

    // An old tag without chapter frames leaves new chapter frames alone.
    const Bytes before = new_tag(4, 7, 8, 1500);
    Bytes after = before;
    // Offsets 7 and 8 lie inside the old 1000-byte tag and would be refused if they were looked
    // at. Success with unchanged bytes shows that the new chapters were not examined.
    EXPECT_TRUE(relocate_chapter_offsets(old_tag(1000, false), after).ok());
    EXPECT_EQ(after, before);
}

TEST(ChapterRelocateLeading, UnsafeChapterFramesRefused) {
    struct Case {
        const char* name;
        Frame frame;
        std::string message;  // empty: accepted
    };
    // One ID byte, its NUL and exactly four 32-bit fields: the shortest chapter that can be
    // relocated. Dropping the last byte gives the truncated case.
    const Bytes sixteen = cat({ascii("c"), bytes({0}), be32(1), be32(2), be32(1000), be32(kIgnore)});
    // The third and fourth values of a frame are its status and format flags, and a nonzero value
    // in either makes the frame unfit for rewriting. The row with both a flag and a missing
    // terminator expects the terminator message, which fixes the order of those two checks.
    const Case cases[] = {
        {"flagged CHAP", {"CHAP", chap(ascii("c"), 1000, 1000), 0x40}, "Cannot relocate flagged chapter data"},
        {"flagged CTOC", {"CTOC", ctoc(3, 1), 0, 0x02}, "Cannot relocate flagged chapter data"},
        {"flagged CHAP without ID terminator", {"CHAP", ascii("cccc"), 0x40}, "Unterminated chapter ID"},
        {"CHAP ID of 256 bytes", {"CHAP", chap(Bytes(256, 'c'), 1000, 1000)}, "Chapter IDs need 1\u2013255 non-NUL bytes"},
        {"CTOC with no entries", {"CTOC", ctoc(0, 0)}, "Invalid TOC flags or child count"},
        {"CHAP with 15 bytes after its ID", {"CHAP", Bytes(sixteen.begin(), sixteen.end() - 1)},
         "Cannot relocate truncated chapter data"},
        {"CHAP with exactly 16 bytes after its ID", {"CHAP", sixteen}, ""},
        {"CHAP with a broken subframe", {"CHAP", chap(ascii("c"), 1000, 1000, subframe("tit2", bytes({3}), 4))},
         "Invalid chapter subframe ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new tag has 1100 bytes against an old one of 1000. The sizes must differ here, or
        // the relocation would return early and accept all of these frames.
        Bytes data = tag_of_length(4, {{"TIT2", text_payload(0, ascii("x"))}, c.frame}, 1100);
        const auto status = relocate_chapter_offsets(old_tag(1000), data);
        EXPECT_EQ(status ? std::string() : status.error(), c.message);
    }
    Bytes sixteen_tag = tag_of_length(4, {{"CHAP", sixteen}}, 1100);
    ASSERT_TRUE(relocate_chapter_offsets(old_tag(1000), sixteen_tag).ok());
    // An accepted chapter is really moved: 1000 plus the shift of 100.
    EXPECT_EQ(fernlock::chapters::inspect_chapters(parse(sixteen_tag))["records"][0]["startOffset"], 1100);

    // A ten-byte header with major version 2. Its length differs from the old extent, so it does
    // get parsed and the parser's message comes through.
    Bytes not_a_tag = cat({ascii("ID3"), bytes({2, 0, 0}), syncsafe(0)});
    EXPECT_EQ(relocate_chapter_offsets(old_tag(1000), not_a_tag).error(), "Unsupported ID3 version");
}

TEST(ChapterRelocateDff, OffsetsMoveWithTheSpansBeforeThem) {
    struct Case {
        const char* name;
        std::vector<DffSoundChunk> chunks;
        std::vector<DffRelocation> relocations;
        std::uint32_t start;
        std::uint32_t end;
        std::string expected;
    };
    // A chunk is a start and a payload size, with the payload beginning 12 bytes after the start.
    // This one covers 112 to 1112, and both bounds are accepted as offsets.
    const std::vector<DffSoundChunk> one = {{100, 1000}};
    // Payload 12 .. 2^32 + 11, so every 32-bit offset above 11 lies inside.
    const std::vector<DffSoundChunk> wide = {{0, 0xFFFFFFFF}};
    const std::string outside = "DFF chapter byte offset lies outside sound payload";
    const std::string exceeds = "DFF relocated offset exceeds bounds";
    const std::uint64_t max = UINT64_MAX;
    // A relocation is a span's start, old size and new size. It counts for an offset when its old
    // end is at or before that offset, and then adds new minus old. So {100, 12, 20} ends at 112
    // and moves both offsets by 8, while {100, 13, 20} ends at 113 and moves only 1112, to 1119.
    // With {600, 10, 0} and {50, 20, 30}, the start gains 10 and the end gains 10 and loses 10.
    const Case cases[] = {
        {"payload bounds accepted", one, {}, 112, 1112, "112,1112"},
        {"before the payload", one, {}, 111, 1112, outside},
        {"after the payload", one, {}, 112, 1113, outside},
        {"between two chunks", {{100, 10}, {500, 100}}, {}, 512, 300, outside},
        {"in the second chunk", {{100, 10}, {500, 100}}, {}, 512, 612, "512,612"},
        {"no sound chunk", {}, {}, kIgnore, 112, outside},
        {"no sound chunk, no offsets", {}, {}, kIgnore, kIgnore, "ignore,ignore"},
        {"span before grows", one, {{50, 20, 30}}, 112, 1112, "122,1122"},
        {"span after", one, {{2000, 20, 30}}, 112, 1112, "112,1112"},
        {"span ending at the offset counts", one, {{100, 12, 20}}, 112, 1112, "120,1120"},
        {"span containing the offset does not", one, {{100, 13, 20}}, 112, 1112, "112,1119"},
        {"order of spans is irrelevant", one, {{600, 10, 0}, {50, 20, 30}}, 112, 1112, "122,1112"},
        {"moved onto 2^32 - 1", wide, {{0, 12, 12 + (k4GiB - 1 - 112)}}, 112, kIgnore,
         "Relocated chapter offset collides with ignore sentinel"},
        {"moved onto 2^32", wide, {{0, 12, 12 + (k4GiB - 112)}}, 112, kIgnore, "DFF chapter offset overflows"},
        {"moved past 2^32", wide, {{0, 12, 12 + (k4GiB + 1 - 112)}}, 112, kIgnore, exceeds},
        {"moved below 0", one, {{0, 100, 0}, {0, 100, 0}}, 112, 1112, exceeds},
        // Sums and ends beyond 64 bits: wrapped arithmetic would give a
        // plausible offset instead of a refusal.
        {"sum of 2^64", one, {{0, 0, max / 2 + 1}, {0, 0, max / 2 + 1}}, 112, 1112, exceeds},
        {"one change of 2^64 - 1", one, {{0, 0, max}}, 112, 1112, exceeds},
        {"span end beyond 64 bits", one, {{max, 2, 0}}, 112, 1112, "112,1112"},
        {"chunk end beyond 64 bits", {{max - 5, 200}}, {}, 112, 150, outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tag length is arbitrary here, since only the chunks and spans decide how far the
        // offsets move.
        const Bytes before = new_tag(4, c.start, c.end, 400);
        Bytes after = before;
        const auto status = relocate_dff_chapter_offsets(after, c.chunks, c.relocations);
        EXPECT_EQ(status ? offsets_of(before, after) : status.error(), c.expected);
    }
}

TEST(ChapterRelocateDff, WalksEveryFrameWhateverTheSizes) {
    // No early exit: the tag's own size does not matter, frames are checked.
    const std::vector<DffSoundChunk> one = {{100, 1000}};
    // The DFF variant gets no old tag to compare with, so it has no size to return early on. A
    // table of contents holds no offsets, yet it is still checked and can refuse the whole
    // relocation.
    Bytes flagged = tag_of_length(4, {{"CTOC", ctoc(3, 1), 0, 0x40}}, 200);
    EXPECT_EQ(relocate_dff_chapter_offsets(flagged, one, {}).error(), "Cannot relocate flagged chapter data");
    Bytes empty_toc = tag_of_length(4, {{"CTOC", ctoc(0, 0)}}, 200);
    EXPECT_EQ(relocate_dff_chapter_offsets(empty_toc, one, {}).error(), "Invalid TOC flags or child count");
    // Fifteen zero bytes after the ID's NUL are one short of the four offset and time fields.
    Bytes truncated = tag_of_length(4, {{"CHAP", cat({ascii("c"), bytes({0}), Bytes(15, 0)})}}, 200);
    EXPECT_EQ(relocate_dff_chapter_offsets(truncated, one, {}).error(), "Cannot relocate truncated chapter data");
    Bytes unterminated = tag_of_length(4, {{"CTOC", ascii("toc")}}, 200);
    EXPECT_EQ(relocate_dff_chapter_offsets(unterminated, one, {}).error(), "Unterminated chapter ID");
}

}  // namespace chapter_relocate_test
