/*
 * Feeds the ID3v2 tag parser byte buffers made by hand or with TagBuilder and compares either the
 * parsed values or the exact error text. Header checks come first, then whole tags with frames,
 * padding and limits, and last the step from frames to named fields and the splitting of COMM
 * payloads. Table rows run in loops under SCOPED_TRACE, so a failure shows the row's name. The
 * refusal table sends the same bytes through the copying and the reading parser, which must agree.
 * The memory test lowers a process-wide limit and therefore runs in a child process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "id3/tag.h"
#include "id3_builder.h"

namespace id3_tag_test {

namespace {

using namespace id3test;
using namespace std::literals;
using fernlock::id3::ByteView;
using fernlock::id3::Id3Tag;
using fernlock::id3::parse_comment_frame;
using fernlock::id3::parse_id3_header;
using fernlock::id3::parse_id3_tag;
using fernlock::id3::read_syncsafe_u32;

// Expected outcome: a value or a message.
using Expect = std::variant<std::uint64_t, std::string>;

// A number is the size of the whole tag with its 10 header bytes, and 0 means that the input holds
// no tag, which is not an error. A string is the exact refusal message.
struct HeaderCase {
    const char* name;
    Bytes input;
    Expect expected;
};

// "ID" is too short to match the magic and gives 0, while a full "ID3" with fewer than 7 bytes
// after it is a truncated header. Size bytes carry 7 bits each, so 00 00 02 01 is 2 * 128 + 1 =
// 257, and 267 with the header. The 16 MiB limit applies to the body alone: 08 00 00 00 is 8 << 21
// = 16777216, accepted and returned as 16777226.
TEST(Id3Header, Table) {
    const std::string flags = "ID3 header flags are unsupported; original file was preserved";
    const HeaderCase cases[] = {
        {"empty", {}, std::uint64_t{0}},
        {"ID only", ascii("ID"), std::uint64_t{0}},
        {"other magic", cat({ascii("TAG"), bytes({3, 0, 0, 0, 0, 0, 0})}), std::uint64_t{0}},
        {"ID3 and 6 bytes", cat({ascii("ID3"), bytes({3, 0, 0, 0, 0, 0})}), std::string("Truncated ID3 header")},
        {"ID3 alone", ascii("ID3"), std::string("Truncated ID3 header")},
        {"v2.3 size 0", header(3, 0, 0, syncsafe(0)), std::uint64_t{10}},
        {"v2.4 size 257", header(4, 0, 0, bytes({0, 0, 2, 1})), std::uint64_t{267}},
        {"v2.2", header(2, 0, 0, syncsafe(0)), std::string("Unsupported ID3 version")},
        {"v2.5", header(5, 0, 0, syncsafe(0)), std::string("Unsupported ID3 version")},
        {"revision 1", header(4, 1, 0, syncsafe(0)), std::string("Unsupported ID3 version")},
        {"unsync flag", header(3, 0, 0x80, syncsafe(0)), flags},
        {"extended header flag", header(4, 0, 0x40, syncsafe(0)), flags},
        {"footer flag", header(4, 0, 0x10, syncsafe(0)), flags},
        {"reserved flag", header(3, 0, 0x01, syncsafe(0)), flags},
        {"version checked before flags", header(2, 0, 0x80, syncsafe(0)), std::string("Unsupported ID3 version")},
        {"size byte 0x80", header(4, 0, 0, bytes({0, 0, 0, 0x80})), std::string("Invalid ID3 syncsafe size")},
        {"exactly 16 MiB", header(4, 0, 0, bytes({8, 0, 0, 0})), std::uint64_t{16777226}},
        {"16 MiB + 1", header(3, 0, 0, bytes({8, 0, 0, 1})), std::string("ID3 tag exceeds the 16 MiB limit")},
        {"largest syncsafe", header(3, 0, 0, bytes({0x7F, 0x7F, 0x7F, 0x7F})),
         std::string("ID3 tag exceeds the 16 MiB limit")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_id3_header(c.input);
        if (auto* size = std::get_if<std::uint64_t>(&c.expected)) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, *size);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
        }
    }
}

// Four bytes of 7 bits give 28 bits, so the largest value is 0x0FFFFFFF. 00 00 01 00 is 1 << 7 =
// 128, not 256 as in a plain big-endian number.
TEST(Id3Header, SyncsafeReaderAcceptsOnlyFourSevenBitBytes) {
    EXPECT_EQ(read_syncsafe_u32(bytes({0, 0, 1, 0})).value(), 128u);
    EXPECT_EQ(read_syncsafe_u32(bytes({0x7F, 0x7F, 0x7F, 0x7F})).value(), 0x0FFFFFFFu);
    EXPECT_EQ(read_syncsafe_u32(bytes({1, 2, 3, 4})).value(), (1u << 21) | (2u << 14) | (3u << 7) | 4u);
    for (const Bytes& bad : {bytes({0, 0, 0}), bytes({0, 0, 0, 0, 0}), Bytes{}, bytes({0x80, 0, 0, 0}),
                             bytes({0, 0, 0, 0xFF})}) {
        auto result = read_syncsafe_u32(bad);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Invalid ID3 syncsafe size");
    }
}

// Uses EXPECT because a failing ASSERT returns without a value and so needs a void function. After
// a failed parse the caller gets a default Id3Tag and goes on, so a test that indexes frames must
// first assert their count.
Id3Tag parse_ok(const Bytes& tag) {
    auto result = parse_id3_tag(tag);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? std::move(result).value() : Id3Tag{};
}

// field() gives a null pointer for an absent key. The placeholder keeps that case apart from a
// field that is present with an empty value.
std::string field_or(const Id3Tag& tag, std::string_view key, const char* missing = "<none>") {
    const std::string* v = tag.field(key);
    return v ? *v : std::string(missing);
}

TEST(Id3Tag, NoTagGivesEmptyVersion4Tag) {
    for (const Bytes& input : {Bytes{}, ascii("ID"), ascii("RIFF....WAVE")}) {
        Id3Tag tag = parse_ok(input);
        EXPECT_EQ(tag.size, 0u);
        // Version 4 is reported although no header was read, so size 0 is the sign of a missing
        // tag. A tag with an empty body has size 10.
        EXPECT_EQ(tag.version, 4);
        EXPECT_TRUE(tag.frames.empty());
        EXPECT_TRUE(tag.fields.empty());
    }
}

TEST(Id3Tag, FramesKeepTheirStoredBytes) {
    const Bytes txxx = text_payload(0, cat({ascii("mood"), bytes({0}), ascii("calm")}));
    const Bytes tag = TagBuilder(3)
                          .frame("TIT2", text_payload(0, ascii("Song")))
                          .frame("TXXX", txxx, 0x40, 0x02)  // flags on a non-standard frame are kept
                          .frame("PRIV", Bytes(128, 0x11))  // plain 32-bit size 00 00 00 80 in v2.3
                          .padding(5)
                          .build();
    Bytes with_trailer = tag;
    with_trailer.insert(with_trailer.end(), {0xFF, 0xFB, 0x90});  // audio after the tag is ignored

    Id3Tag parsed = parse_ok(with_trailer);
    EXPECT_EQ(parsed.version, 3);
    // The size covers header, frames and padding but not the three trailing bytes, so it is also
    // the offset where the audio starts.
    EXPECT_EQ(parsed.size, tag.size());
    ASSERT_EQ(parsed.frames.size(), 3u);
    EXPECT_EQ(parsed.frames[0].id, "TIT2");
    EXPECT_EQ(parsed.frames[0].payload, text_payload(0, ascii("Song")));
    EXPECT_EQ(parsed.frames[0].raw, cat({ascii("TIT2"), be32(5), bytes({0, 0}), text_payload(0, ascii("Song"))}));
    EXPECT_EQ(parsed.frames[1].id, "TXXX");
    EXPECT_EQ(parsed.frames[1].payload, txxx);
    EXPECT_EQ(parsed.frames[1].flags[0], 0x40);
    EXPECT_EQ(parsed.frames[1].flags[1], 0x02);
    EXPECT_EQ(parsed.frames[2].payload.size(), 128u);
    // 10 frame header bytes plus 128 payload bytes: raw holds the frame as stored, while payload
    // leaves the header out.
    EXPECT_EQ(parsed.frames[2].raw.size(), 138u);
    EXPECT_EQ(field_or(parsed, "title"), "Song");
    EXPECT_EQ(parsed.fields.size(), 1u);
}

TEST(Id3Tag, SizeZeroHeaderAndFrameEndingExactlyAtTheTag) {
    Id3Tag empty = parse_ok(header(3, 0, 0, syncsafe(0)));
    EXPECT_EQ(empty.size, 10u);
    EXPECT_EQ(empty.version, 3);
    EXPECT_TRUE(empty.frames.empty());

    Id3Tag full = parse_ok(TagBuilder(4).frame("TALB", text_payload(3, ascii("LP"))).build());
    ASSERT_EQ(full.frames.size(), 1u);
    // The payload is the encoding byte and two letters. The frame ends on the last byte of the
    // tag, so the parser must stop there and not ask for another frame header.
    EXPECT_EQ(full.size, 10u + 10u + 3u);
    EXPECT_EQ(field_or(full, "album"), "LP");
}

TEST(Id3Tag, PaddingIsAllZeroUpToTheEnd) {
    Id3Tag padded = parse_ok(TagBuilder(4).frame("TIT2", text_payload(0, ascii("A"))).padding(64).build());
    EXPECT_EQ(padded.frames.size(), 1u);
    EXPECT_EQ(padded.size, 10u + 12u + 64u);

    // Only padding: a zero byte where the first frame would start.
    EXPECT_TRUE(parse_ok(TagBuilder(3).padding(1).build()).frames.empty());

    // After the first zero byte every byte up to the end must be zero.
    for (std::size_t at : {std::size_t{1}, std::size_t{16}, std::size_t{31}}) {
        SCOPED_TRACE(at);
        Bytes tag = TagBuilder(4).frame("TIT2", text_payload(0, ascii("A"))).padding(32).build();
        // The tag has 10 + 12 + 32 = 54 bytes and its padding starts at index 22, so the offsets
        // 1, 16 and 31 change the bytes at 23, 38 and 53. Offset 0 is left out because a nonzero
        // byte there would be read as the start of a frame.
        tag[tag.size() - 32 + at] = 0x01;
        auto result = parse_id3_tag(tag);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Nonzero ID3 padding");
    }
    // One zero byte ends the frame list for good, so a valid frame after it counts as nonzero
    // padding and is not picked up.
    auto frame_after_padding =
        parse_id3_tag(TagBuilder(3).padding(1).frame("TIT2", text_payload(0, ascii("A"))).build());
    ASSERT_FALSE(frame_after_padding.ok());
    EXPECT_EQ(frame_after_padding.error(), "Nonzero ID3 padding");
}

struct RefusalCase {
    const char* name;
    Bytes tag;
    const char* message;
};

TEST(Id3Tag, RefusalTable) {
    // Meant for frames that feed a field, here TALB, TYER and COMM. Flagged TXXX and APIC frames
    // are accepted in other tests.
    const char* flagged = "Flagged editable ID3 frames are unsupported; original file was preserved";
    const Bytes ok_frame = text_payload(0, ascii("x"));
    Bytes truncated = TagBuilder(4).frame("TIT2", ok_frame).build();
    truncated.pop_back();

    // A frame size of 3 with 2 bytes left is refused. With 0xFFFFFFFF, adding the 10-byte frame
    // header in 32 bits would wrap to 9 and seem to fit the 11 bytes present, so the bounds check
    // must not rely on such a sum. The PRIV frame sized 0x80 has all its 128 bytes, which shows
    // that version 2.4 objects to the size byte itself. A COMM payload needs one encoding and
    // three language bytes before the terminator is looked for, hence the different messages for 3
    // and 4 bytes.
    const RefusalCase cases[] = {
        {"header message passes through", header(4, 0, 0x80, syncsafe(0)),
         "ID3 header flags are unsupported; original file was preserved"},
        {"buffer shorter than tag", truncated, "Truncated ID3 tag"},
        {"frame header of 9 bytes", TagBuilder(4).raw(ascii("TIT2abcde")).build(), "Truncated ID3 frame header"},
        {"lowercase identifier", TagBuilder(4).frame("tit2", ok_frame).build(), "Invalid ID3 frame identifier"},
        {"punctuation in identifier", TagBuilder(3).frame("TI-2", ok_frame).build(), "Invalid ID3 frame identifier"},
        {"v2.4 frame size byte 0x80", TagBuilder(4).frame_sized("PRIV", bytes({0, 0, 0, 0x80}), Bytes(128, 1)).build(),
         "Invalid ID3 syncsafe size"},
        {"frame size 0", TagBuilder(3).frame_sized("TIT2", be32(0), {}).padding(4).build(),
         "Invalid or truncated ID3 frame"},
        {"frame one byte beyond the tag", TagBuilder(3).frame_sized("PRIV", be32(3), bytes({1, 2})).build(),
         "Invalid or truncated ID3 frame"},
        {"v2.3 huge frame size", TagBuilder(3).frame_sized("PRIV", be32(0xFFFFFFFF), bytes({1})).build(),
         "Invalid or truncated ID3 frame"},
        {"flagged TALB (status)", TagBuilder(4).frame("TALB", ok_frame, 0x40, 0).build(), flagged},
        {"flagged TYER (format)", TagBuilder(3).frame("TYER", ok_frame, 0, 0x01).build(), flagged},
        {"flagged COMM", TagBuilder(3).frame("COMM", comm_payload(0, "eng", {}, ascii("c")), 0, 0x80).build(), flagged},
        {"COMM of 3 bytes", TagBuilder(4).frame("COMM", bytes({0, 'e', 'n'})).build(), "Truncated ID3 comment"},
        {"COMM of 4 bytes", TagBuilder(4).frame("COMM", cat({bytes({0}), ascii("eng")})).build(),
         "Missing ID3 comment descriptor terminator"},
        {"UTF-16 without BOM", TagBuilder(3).frame("TIT2", bytes({1})).build(), "UTF-16 ID3 text requires a BOM"},
        {"odd UTF-16", TagBuilder(3).frame("TPE1", bytes({1, 0xFF, 0xFE, 0x41})).build(), "Odd-length UTF-16 ID3 text"},
        {"lone surrogate", TagBuilder(3).frame("TCON", cat({bytes({2}), utf16be(u"\xD800")})).build(),
         "Invalid UTF-16 ID3 text"},
        {"invalid UTF-8", TagBuilder(4).frame("TRCK", bytes({3, 0xC3})).build(), "Invalid UTF-8 ID3 text"},
        {"encoding 4", TagBuilder(4).frame("TDRC", bytes({4, '1'})).build(), "Unsupported ID3 text encoding"},
        // An empty UTF-16 description needs its mark too.
        {"COMM UTF-16 bare empty description", TagBuilder(3).frame("COMM", comm_payload(1, "eng", {}, utf16le(u"x"))).build(),
         "UTF-16 ID3 text requires a BOM"},
        {"COMM description in bad encoding",
         TagBuilder(4).frame("COMM", comm_payload(3, "eng", bytes({0xFF}), ascii("c"))).build(),
         "Invalid UTF-8 ID3 text"},
        // A later standard frame that loses to an earlier one is still decoded.
        {"second TIT2 undecodable", TagBuilder(4).frame("TIT2", ok_frame).frame("TIT2", bytes({3, 0xFF})).build(),
         "Invalid UTF-8 ID3 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_id3_tag(c.tag);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.message);
        auto for_reading = fernlock::id3::parse_id3_tag_for_reading(c.tag);
        ASSERT_FALSE(for_reading.ok());
        EXPECT_EQ(for_reading.error(), c.message);
    }
}

// The copying parser is the reference: the reading parser must match its size, version, fields,
// flags and payload bytes. Both versions are run because they store frame sizes differently. The
// picture payload of 313 bytes has the size 00 00 01 39 in version 2.3 and 00 00 02 39 in 2.4.
TEST(Id3Tag, ReadingParseBorrowsPicturesAndKeepsNoRawBytes) {
    const Bytes picture = cat({bytes({0}), ascii("image/png"), bytes({0, 3, 0}), Bytes(300, 0x5A)});
    for (const int version : {3, 4}) {
        SCOPED_TRACE(version);
        const Bytes tag = TagBuilder(version)
                              .frame("TIT2", text_payload(0, ascii("Song")))
                              .frame("APIC", picture)
                              .frame("TXXX", text_payload(0, cat({ascii("mood"), bytes({0}), ascii("calm")})), 0, 0x02)
                              .frame("APIC", picture, 0x40, 0)
                              .frame("COMM", comm_payload(0, "eng", {}, ascii("note")))
                              .padding(7)
                              .build();
        const Id3Tag copied = parse_ok(tag);
        // Borrowed payloads point into tag, so tag must outlive read and must not be reallocated
        // while they are in use.
        auto read = fernlock::id3::parse_id3_tag_for_reading(tag);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->size, copied.size);
        EXPECT_EQ(read->version, copied.version);
        EXPECT_EQ(read->fields, copied.fields);
        ASSERT_EQ(read->frames.size(), copied.frames.size());
        for (std::size_t i = 0; i < copied.frames.size(); ++i) {
            const auto& frame = read->frames[i];
            EXPECT_EQ(frame.id, copied.frames[i].id) << i;
            EXPECT_EQ(frame.flags, copied.frames[i].flags) << i;
            EXPECT_TRUE(frame.raw.empty()) << i;
            const ByteView payload = fernlock::id3::frame_payload(frame);
            EXPECT_EQ(Bytes(payload.begin(), payload.end()), copied.frames[i].payload) << i;
            // Pictures stay in the caller's buffer; other frames are copied.
            const bool inside = payload.data() >= tag.data() && payload.data() + payload.size() <= tag.data() + tag.size();
            EXPECT_EQ(inside, frame.id == "APIC") << i;
            EXPECT_EQ(frame.payload.empty(), frame.id == "APIC") << i;
        }
    }
}

TEST(Id3Tag, FrameCountIsBounded) {
    TagBuilder at_limit(4);
    // 65536 frames of 11 bytes make a body of 720896 bytes, far below 16 MiB, so the frame count
    // is tested and not the size.
    for (int i = 0; i < 65536; ++i) at_limit.frame("PRIV", bytes({1}));
    auto accepted = parse_id3_tag(at_limit.build());
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_EQ(accepted->frames.size(), 65536u);

    // build() leaves the collected frames in place, so one more frame gives 65537, the first count
    // that is refused.
    at_limit.frame("PRIV", bytes({1}));
    auto refused = parse_id3_tag(at_limit.build());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Too many ID3 frames");
}

TEST(Id3Tag, LargestTagIsAccepted) {
    // 16 MiB body: one frame followed by zero padding up to the limit.
    Bytes tag = TagBuilder(4).frame("TIT2", text_payload(0, ascii("big"))).build();
    tag.resize(16777226, 0);
    const Bytes size = syncsafe(16777216);
    // The size field is at offsets 6 to 9. It still holds the size from before the resize, and
    // without this patch the added zeros would lie outside the tag.
    std::copy(size.begin(), size.end(), tag.begin() + 6);
    Id3Tag parsed = parse_ok(tag);
    EXPECT_EQ(parsed.size, 16777226u);
    EXPECT_EQ(parsed.frames.size(), 1u);
}

// Parses `input` with an address-space limit of the current size plus 4 MiB
// and exits 0 when it is refused with `message`.
[[noreturn]] void parse_under_memory_limit(const Bytes& input, const char* message) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The first number in statm is the total program size in pages. A 0 stands for a failed
        // open or read and leads to exit code 3.
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages == 0) std::_Exit(3);
    // RLIMIT_AS also counts what is already mapped, so the current size must be included. The
    // input exists by now, and a new 16 MiB block cannot be mapped within the extra 4 MiB.
    const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (4u << 20);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(4);
    auto result = parse_id3_tag(input);
    std::_Exit(!result.ok() && result.error() == message ? 0 : 1);
}

// A tag announcing 16 MiB in a 17-byte buffer is refused before anything of
// that size is allocated.
TEST(Id3TagDeathTest, TruncatedHugeTagIsRefusedWithoutAllocating) {
    // The header announces 16777216 bytes, the largest body that passes the header check, so the
    // refusal has to come from comparing that size with the buffer.
    const Bytes input = cat({header(4, 0, 0, bytes({8, 0, 0, 0})), ascii("TIT2"), bytes({0, 0, 0})});
    ASSERT_EQ(input.size(), 17u);
    EXPECT_EXIT(parse_under_memory_limit(input, "Truncated ID3 tag"), ::testing::ExitedWithCode(0), "");
}

// The fields are a vector, so the comparison also covers their order and would show a key entered
// twice.
struct FieldCase {
    const char* name;
    Bytes tag;
    std::vector<std::pair<std::string, std::string>> fields;  // in order
};

// A key keeps the value and position of its first frame, so the later TRCK 4 does not replace 3/9.
// TDRC and TYER share the key year, and the one that comes first in the tag wins. A first frame
// without text still claims its key: the bare encoding byte keeps the title Later out.
TEST(Id3Tag, StandardFieldTable) {
    const FieldCase cases[] = {
        {"first TIT2 wins",
         TagBuilder(4).frame("TIT2", text_payload(3, ascii("One"))).frame("TIT2", text_payload(3, ascii("Two"))).build(),
         {{"title", "One"}}},
        {"TDRC before TYER",
         TagBuilder(3).frame("TDRC", text_payload(0, ascii("2001"))).frame("TYER", text_payload(0, ascii("1999"))).build(),
         {{"year", "2001"}}},
        {"TYER before TDRC",
         TagBuilder(3).frame("TYER", text_payload(0, ascii("1999"))).frame("TDRC", text_payload(0, ascii("2001"))).build(),
         {{"year", "1999"}}},
        {"keys in order of first frame",
         TagBuilder(4)
             .frame("TRCK", text_payload(0, ascii("3/9")))
             .frame("TCON", text_payload(0, ascii("Jazz")))
             .frame("TPE1", text_payload(0, ascii("Band")))
             .frame("TALB", text_payload(0, ascii("Album")))
             .frame("TIT2", text_payload(0, ascii("Song")))
             .frame("TRCK", text_payload(0, ascii("4")))
             .build(),
         {{"track", "3/9"}, {"genre", "Jazz"}, {"artist", "Band"}, {"album", "Album"}, {"title", "Song"}}},
        {"NUL terminator and spaces trimmed",
         TagBuilder(3)
             .frame("TIT2", text_payload(0, cat({ascii("Title"), bytes({0})})))
             .frame("TPE1", text_payload(3, ascii(" \tArtist \n")))
             .frame("TALB", text_payload(1, cat({utf16le(u"Album"), bytes({0, 0})})))
             .build(),
         {{"title", "Title"}, {"artist", "Artist"}, {"album", "Album"}}},
        {"empty value entered and wins",
         TagBuilder(4).frame("TIT2", bytes({0})).frame("TIT2", text_payload(0, ascii("Later"))).build(),
         {{"title", ""}}},
        {"UTF-16BE and Latin-1 above ASCII",
         TagBuilder(4)
             .frame("TIT2", text_payload(2, utf16be(u"\u00e9t\u00e9")))
             .frame("TPE1", text_payload(0, bytes({'C', 0xE9})))
             .build(),
         {{"title", "\xC3\xA9t\xC3\xA9"}, {"artist", "C\xC3\xA9"}}},
        {"non-standard frames give no field",
         TagBuilder(4).frame("TPE2", text_payload(0, ascii("x"))).frame("TXXX", text_payload(0, ascii("d\0v"sv))).build(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Id3Tag tag = parse_ok(c.tag);
        EXPECT_EQ(tag.fields, c.fields);
    }
}

// A COMM frame counts as the comment when its description is empty or just white space, and three
// NUL bytes serve as a language as well as eng. A named description is passed over without
// claiming the key, so of note, keep and later the second frame wins.
TEST(Id3Tag, CommentRules) {
    const FieldCase cases[] = {
        {"empty description", TagBuilder(4).frame("COMM", comm_payload(0, "eng", {}, ascii("Nice"))).build(),
         {{"comment", "Nice"}}},
        {"any language", TagBuilder(4).frame("COMM", comm_payload(3, "\0\0\0"sv, {}, ascii(" Hi "))).build(),
         {{"comment", "Hi"}}},
        {"white-space description", TagBuilder(3).frame("COMM", comm_payload(0, "deu", ascii("  "), ascii("Gut"))).build(),
         {{"comment", "Gut"}}},
        {"named description gives nothing",
         TagBuilder(4).frame("COMM", comm_payload(0, "eng", ascii("iTunNORM"), ascii("0000"))).build(), {}},
        {"named one does not block a later plain one",
         TagBuilder(4)
             .frame("COMM", comm_payload(0, "eng", ascii("note"), ascii("skip")))
             .frame("COMM", comm_payload(0, "eng", {}, ascii("keep")))
             .frame("COMM", comm_payload(0, "eng", {}, ascii("later")))
             .build(),
         {{"comment", "keep"}}},
        {"UTF-16 with marks",
         TagBuilder(3).frame("COMM", comm_payload(1, "eng", utf16le(u" "), utf16le(u"Ok"))).build(),
         {{"comment", "Ok"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Id3Tag tag = parse_ok(c.tag);
        EXPECT_EQ(tag.fields, c.fields);
    }
}

// Both parts come back as raw bytes, marks included, with the separating terminator removed.
// Nothing is decoded here: encoding 4 is split without complaint, though RefusalTable shows a text
// frame in that encoding being refused.
TEST(Id3Comment, SplitsAtTheTerminatorOfItsEncoding) {
    struct Case {
        const char* name;
        Bytes payload;
        Bytes description;
        Bytes text;
    };
    // In the UTF-16BE row the zeros at offsets 1 and 2 belong to two characters. The search moves
    // in steps of two and stops at the pair at 4 and 5, leaving one byte of text that could not be
    // decoded but does not trouble the split. In the Latin-1 row the text keeps its own zero byte,
    // since the first terminator ends the search.
    const Case cases[] = {
        {"Latin-1", comm_payload(0, "eng", ascii("d"), ascii("t\0x"sv)), ascii("d"), ascii("t\0x"sv)},
        {"empty everything", cat({bytes({3}), ascii("eng"), bytes({0})}), {}, {}},
        {"encoding 4 uses one zero byte", cat({bytes({4}), ascii("eng"), bytes({'a', 0, 0})}), ascii("a"), bytes({0})},
        // U+0100 U+0041 big-endian: 01 00 00 41; the 00 00 at an odd distance is not a terminator.
        {"UTF-16BE pair at even distance only", cat({bytes({2}), ascii("eng"), bytes({1, 0, 0, 0x41, 0, 0, 0x42})}),
         bytes({1, 0, 0, 0x41}), bytes({0x42})},
        {"UTF-16 with BOM", comm_payload(1, "eng", utf16le(u"A"), utf16le(u"B")), utf16le(u"A"), utf16le(u"B")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto comment = parse_comment_frame(c.payload);
        ASSERT_TRUE(comment.ok()) << comment.error();
        EXPECT_EQ(comment->description, c.description);
        EXPECT_EQ(comment->text, c.text);
    }

    // A single zero byte is no terminator for UTF-16, and a trailing odd zero
    // cannot start a pair.
    for (const Bytes& payload : {cat({bytes({1}), ascii("eng"), bytes({0xFF, 0xFE, 0x41, 0})}),
                                 cat({bytes({2}), ascii("eng"), bytes({0x41, 0, 0})}), cat({bytes({0}), ascii("eng")})}) {
        auto comment = parse_comment_frame(payload);
        ASSERT_FALSE(comment.ok());
        EXPECT_EQ(comment.error(), "Missing ID3 comment descriptor terminator");
    }
}

}  // namespace

}  // namespace id3_tag_test
