// The CAF layout walk: which containers are refused with which message,
// which only become read only, what the information chunk decodes to, and
// that the walk reads headers and metadata bodies but never the audio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "caf/layout.h"
#include "caf_builder.h"
#include "fake_stream.h"

namespace caf_layout_test {

namespace caf = fernlock::caf;
using fernlock::testing::FakeStream;
using namespace caftest;

namespace {

// Takes the fake by reference so that a test can set up failures beforehand and look at the
// recorded calls afterwards. The stream is marked as not writable because reading a layout must
// work without write access.
fernlock::Result<caf::CafLayout> read_layout(FakeStream& fake) {
    fake.writable = false;
    auto stream = fake.stream();
    return caf::read_caf_layout(stream);
}

// For cases that need only the result; the fake and its call record are gone on return.
fernlock::Result<caf::CafLayout> read_layout(const Bytes& file) {
    FakeStream fake(file);
    return read_layout(fake);
}

// Success becomes empty text, so a file that is accepted by mistake shows up as a mismatch against
// the expected message.
std::string message_of(const fernlock::Result<caf::CafLayout>& result) { return result ? "" : result.error(); }

// Adds up what the reads really delivered, not what they asked for. Answers of zero or below add
// nothing, which also keeps a negative answer from turning into a huge unsigned number.
std::uint64_t bytes_read(const FakeStream& fake) {
    std::uint64_t total = 0;
    for (const auto& call : fake.calls) {
        if (call.op == FERNLOCK_STREAM_READ && call.answer > 0) total += static_cast<std::uint64_t>(call.answer);
    }
    return total;
}

// Free chunks with empty bodies, to reach a chunk count.
Bytes free_chunks(std::size_t count) {
    Bytes out;
    const Bytes one = chunk("free", {});
    // Each empty chunk is a bare 12-byte header. Reserving first avoids repeated copying when the
    // count goes up to the chunk limit.
    out.reserve(count * one.size());
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// Works on its own copy and needs at least one byte, since pop_back on an empty vector is
// undefined.
Bytes without_last_byte(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

}  // namespace

TEST(CafLayout, RefusesBrokenContainers) {
    // NaN compares false with every bound, so a check that only asks whether the rate is too low
    // or too high would let it through. It needs its own case beside infinity.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Shared by the rate and the channel cases. The values just inside, 768000 and 64 channels,
    // are accepted further down.
    const std::string rate_message = "CAF rate/channels exceed supported bounds";
    struct Case {
        // Names the case in a failure message, since all cases run through one loop.
        const char* name;
        Bytes file;
        std::string message;
    };
    // Several cases sit one step past a limit. 67 bytes is one less than the smallest file, 11
    // stray bytes are one less than a chunk header, and size 40 has only 39 bytes behind it. The
    // two information bodies add up to 16,777,217 bytes, one over 16 MiB, though each alone would
    // fit. The count 65,537 comes without any pairs and still gets the bounds message, so the
    // count is checked before the pairs are read. Size -1 is refused on free because only data may
    // be open-ended.
    const Case cases[] = {
        {"67 bytes", without_last_byte(caff({desc(), data(0)})), "CAF file length exceeds bounds"},
        {"wrong file type", cat({ascii("cafe"), be(1, 2), be(0, 2), desc(), data()}), "Unsupported CAF header/version"},
        {"version 2", caff({desc(), data()}, 0, 2), "Unsupported CAF header/version"},
        {"chunk header does not fit", cat({caff({desc(), data()}), Bytes(11, 0)}), "CAF chunk count/extent exceeds bounds"},
        {"size -1 on free", caff({desc(), data(), chunk_with_size("free", -1, Bytes(8, 0))}),
         "Unsupported negative CAF chunk extent"},
        {"size -2 on data", caff({desc(), chunk_with_size("data", -2, Bytes(8, 0))}),
         "Unsupported negative CAF chunk extent"},
        {"size beyond the end", caff({desc(), data(), chunk_with_size("info", 40, Bytes(39, 0))}), "Truncated CAF chunk"},
        {"data before desc", caff({data(), desc()}), "CAF description must be first and 32 bytes"},
        {"33-byte desc", caff({chunk("desc", Bytes(33, 0)), data()}), "CAF description must be first and 32 bytes"},
        {"second desc", caff({desc(), data(), desc()}), "Ambiguous CAF description"},
        {"rate 0", caff({desc({.rate = 0}), data()}), rate_message},
        {"negative rate", caff({desc({.rate = -44100}), data()}), rate_message},
        {"rate NaN", caff({desc({.rate = nan}), data()}), rate_message},
        {"rate infinite", caff({desc({.rate = inf}), data()}), rate_message},
        {"rate 768001", caff({desc({.rate = 768001}), data()}), rate_message},
        {"0 channels", caff({desc({.channels = 0}), data()}), rate_message},
        {"65 channels", caff({desc({.channels = 65}), data()}), rate_message},
        {"second data", caff({desc(), data(), data()}), "CAF requires exactly one Audio Data chunk"},
        {"3-byte data", caff({desc(), chunk("data", Bytes(3, 0)), chunk("free", Bytes(8, 0))}),
         "CAF requires exactly one Audio Data chunk"},
        {"data -1 with 3 bytes left", caff({desc(), chunk("free", Bytes(4, 0)), chunk_with_size("data", -1, Bytes(3, 0))}),
         "CAF requires exactly one Audio Data chunk"},
        {"23-byte pakt", caff({desc(), data(), chunk("pakt", Bytes(23, 0))}), "Invalid/duplicate CAF Packet Table"},
        {"second pakt", caff({desc(), data(), pakt(), pakt()}), "Invalid/duplicate CAF Packet Table"},
        {"negative packets", caff({desc(), data(), pakt(-1)}), "Invalid CAF Packet Table counts"},
        {"negative frames", caff({desc(), data(), pakt(1, -1)}), "Invalid CAF Packet Table counts"},
        {"negative priming", caff({desc(), data(), pakt(1, 1, -1)}), "Invalid CAF Packet Table counts"},
        {"negative remainder", caff({desc(), data(), pakt(1, 1, 0, -1)}), "Invalid CAF Packet Table counts"},
        {"information over 16 MiB together",
         caff({desc(), chunk("info", Bytes(8388609, 0)), chunk("info", Bytes(8388608, 0)), data()}),
         "CAF Information exceeds 16 MiB"},
        {"3-byte information", caff({desc(), chunk("info", Bytes(3, 0)), data()}), "Truncated CAF Information count"},
        {"65,537 entries", caff({desc(), chunk("info", info_body({}, {}, 65537)), data()}), "CAF Information exceeds bounds"},
        {"empty key", caff({desc(), info({{"", "x"}}), data()}), "Empty CAF Information key"},
        {"value without its 0", caff({desc(), chunk("info", cat({be(1, 4), ascii("title"), Bytes{0}, ascii("abc")})), data()}),
         "Missing CAF string terminator"},
        {"count above the pairs", caff({desc(), chunk("info", info_body({{"title", "x"}}, {}, 2)), data()}),
         "Missing CAF string terminator"},
        {"no data", caff({desc(), chunk("free", Bytes(4, 0))}), "Missing CAF Audio Data"},
        {"variable bytes without pakt", caff({desc({.bytes_per_packet = 0}), data()}),
         "Variable CAF packets require a Packet Table"},
        {"variable frames without pakt", caff({desc({.frames_per_packet = 0}), data()}),
         "Variable CAF packets require a Packet Table"},
        {"malformed second information", caff({desc(), info({{"title", "A"}}), info({{"", "B"}}), data()}),
         "Empty CAF Information key"},
    };
    // The exact message is compared, so the order of the checks matters too. The malformed second
    // information chunk must fail the whole file, although only the first one supplies entries.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(read_layout(c.file)), c.message) << c.name;
    }
}

TEST(CafLayout, StreamBoundsAndFailures) {
    // Longer than 4 GiB: refused from the length alone.
    FakeStream huge(caff({desc(), data()}));
    // The prefix adds length without holding real bytes. Together with the data it comes to 4 GiB
    // plus 1, the first length that is refused.
    huge.virtual_prefix = FakeStream::kFourGiB + 1 - huge.data.size();
    huge.max_position = FakeStream::kFourGiB * 2;
    EXPECT_EQ(message_of(read_layout(huge)), "CAF file length exceeds bounds");
    // Exactly 4 GiB passes the length check and meets the header check.
    FakeStream four(Bytes(16, 0));
    // The 16 real bytes and the prefix make exactly 4 GiB. Getting the header message instead of
    // the length message shows that the limit itself is allowed.
    four.virtual_prefix = FakeStream::kFourGiB - 16;
    EXPECT_EQ(message_of(read_layout(four)), "Unsupported CAF header/version");

    FakeStream refused(caff({desc(), data()}));
    // The length is the first thing the walk depends on, so its failure must come back as the
    // stream message and not as a complaint about the file's bounds.
    refused.fail_op = FERNLOCK_STREAM_LENGTH;
    EXPECT_EQ(message_of(read_layout(refused)), fernlock::kStreamFailedMessage);

    FakeStream seek_refused(caff({desc(), data()}));
    seek_refused.fail_op = FERNLOCK_STREAM_SEEK;
    // The first seek works and the second fails, so the error has to be passed on from a walk that
    // is already under way.
    seek_refused.fail_on_nth = 2;
    EXPECT_EQ(message_of(read_layout(seek_refused)), fernlock::kStreamFailedMessage);

    FakeStream short_reads(caff({desc(), data()}));
    // Byte 30 lies inside the description body, which covers bytes 20 to 51 after the 8-byte file
    // header and the 12-byte chunk header. Running out of data there has its own message, distinct
    // from a failing stream call.
    short_reads.end_at = 30;
    EXPECT_EQ(message_of(read_layout(short_reads)), fernlock::kFillBufferMessage);
}

TEST(CafLayout, AcceptsTheSmallestFileAndItsEdges) {
    const Bytes smallest = caff({desc(), data(0)});
    // 8 bytes of file header, 12 + 32 for the description and 12 + 4 for a data chunk without
    // audio make 68.
    ASSERT_EQ(smallest.size(), 68u);
    auto layout = read_layout(smallest);
    ASSERT_TRUE(layout) << layout.error();
    // A file without an information chunk is valid: it gives an empty list and stays editable.
    EXPECT_FALSE(layout->information_present);
    EXPECT_TRUE(layout->information.entries.empty());
    EXPECT_FALSE(layout->read_only);
    // The picture warning does not depend on any fault; even this minimal file carries it.
    EXPECT_EQ(layout->warnings, std::vector<std::string>{caf::kPictureWarning});
    ASSERT_EQ(layout->chunks.size(), 2u);
    // The offset points at the chunk's header, 8 + 12 + 32 = 52, while the size counts only the
    // body behind that header.
    EXPECT_EQ(layout->chunks[1].offset, 52u);
    EXPECT_EQ(layout->chunks[1].size, 4u);

    // Size -1 on the data chunk: it runs to the end of the file.
    auto open_ended = read_layout(caff({desc(), chunk("free", Bytes(3, 0)), chunk_with_size("data", -1, Bytes(100, 1))}));
    ASSERT_TRUE(open_ended) << open_ended.error();
    // The layout stores the resolved length of 100, not the -1 from the file, so users of the
    // chunk list need no special case.
    EXPECT_EQ(open_ended->chunks.back().size, 100u);

    // Both upper limits are inclusive; one more of either is refused above.
    EXPECT_TRUE(read_layout(caff({desc({.rate = 768000, .channels = 64}), data()})));
    EXPECT_TRUE(read_layout(caff({desc({.rate = 8000, .channels = 1}), data()})));
    // Variable packets with a packet table anywhere.
    EXPECT_TRUE(read_layout(caff({desc({.bytes_per_packet = 0}), data(), pakt()})));
    // The table may come before or after the audio, so whether it is missing can be decided only
    // once all chunks have been walked.
    EXPECT_TRUE(read_layout(caff({desc({.frames_per_packet = 0}), pakt(), data()})));
}

TEST(CafLayout, ChunkCountLimit) {
    const Bytes head = caff({desc(), data()});
    // The description and the data chunk count as well, so adding kMaxChunks - 2 free chunks
    // reaches the limit exactly, and one more goes over it.
    EXPECT_TRUE(read_layout(cat({head, free_chunks(caf::kMaxChunks - 2)})));
    EXPECT_EQ(message_of(read_layout(cat({head, free_chunks(caf::kMaxChunks - 1)}))),
              "CAF chunk count/extent exceeds bounds");
}

TEST(CafLayout, InformationBodyDecoding) {
    const Bytes trailing = {0, 0, 0xAB, 0xCD};
    // The entry count covers two pairs, so the four bytes after them belong to no entry. They must
    // be kept as they are, including the leading zeros. An entry with an empty value is kept too.
    auto layout = read_layout(caff({desc(), info({{"title", "T"}, {"encoder", ""}}, trailing), data()}));
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_TRUE(layout->information_present);
    // The index is the position in the chunk list, where the description is 0.
    EXPECT_EQ(layout->information_index, 1u);
    const std::vector<caf::CafInfoEntry> expected = {{"title", "T"}, {"encoder", ""}};
    EXPECT_EQ(layout->information.entries, expected);
    EXPECT_EQ(layout->information.trailing, trailing);

    // A body of just a zero count is the shortest valid one. The chunk counts as present although
    // it has no entries, which differs from a file without the chunk.
    auto empty = read_layout(caff({desc(), chunk("info", be(0, 4)), data()}));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->information_present);
    EXPECT_TRUE(empty->information.entries.empty());
    EXPECT_TRUE(empty->information.trailing.empty());

    // A position beyond the body is its own refusal.
    const Bytes body = ascii("ab");
    // The body has two bytes, so 3 lies beyond even its end position.
    std::size_t position = 3;
    auto beyond = caf::read_caf_cstring(body, position);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "Truncated CAF string");

    // The writer's format decodes back to the same entries and trailing bytes.
    const caf::CafInformation information{{{"a", "1"}, {"ÉTAT", ""}}, {9, 9}};
    auto encoded = caf::encode_caf_information(information);
    ASSERT_TRUE(encoded);
    // The encoder returns a complete chunk with its header, not only the body. The trailing bytes
    // follow the last pair unchanged, and the empty value still gets its terminator.
    EXPECT_EQ(*encoded, chunk("info", info_body({{"a", "1"}, {"ÉTAT", ""}}, {9, 9})));
}

TEST(CafLayout, ReadOnlyConditionsAndTheirWarnings) {
    // Every case ends with this warning, so it always stands last in the expected list.
    const std::string picture = caf::kPictureWarning;
    struct Case {
        const char* name;
        Bytes file;
        bool read_only;
        std::vector<std::string> warnings;
        std::vector<caf::CafInfoEntry> entries;
    };
    // The warnings have a fixed order: flags, then midi, then picture. File flags take precedence
    // over faulty entries: with flags 4 and a doubled title only the flags warning appears. Midi
    // alone warns but leaves the file editable. Of two information chunks, only the first supplies
    // entries.
    const Case cases[] = {
        {"plain", simple_file({{"title", "T"}}), false, {picture}, {{"title", "T"}}},
        {"flags", simple_file({{"title", "T"}}, 1), true, {caf::kFlagsWarning, picture}, {{"title", "T"}}},
        {"second information chunk", caff({desc(), info({{"title", "A"}}), data(), info({{"title", "B"}})}), true,
         {caf::kMultipleInfoWarning, picture}, {{"title", "A"}}},
        {"duplicate key", simple_file({{"title", "A"}, {"title", "B"}}), true, {caf::kFaultyEntriesWarning, picture},
         {{"title", "A"}, {"title", "B"}}},
        {"invalid UTF-8 value", simple_file({{"title", "\xFF"}}), true, {caf::kFaultyEntriesWarning, picture},
         {{"title", "\xFF"}}},
        {"invalid UTF-8 key", simple_file({{"t\xC3", "x"}}), true, {caf::kFaultyEntriesWarning, picture}, {{"t\xC3", "x"}}},
        // A key repeated after an invalid entry with that key is not a duplicate.
        {"duplicate of an invalid entry", simple_file({{"title", "\xFF"}, {"artist", "A"}}), true,
         {caf::kFaultyEntriesWarning, picture}, {{"title", "\xFF"}, {"artist", "A"}}},
        {"duplicates and flags", simple_file({{"title", "A"}, {"title", "B"}}, 4), true, {caf::kFlagsWarning, picture},
         {{"title", "A"}, {"title", "B"}}},
        {"midi", caff({desc(), chunk("midi", Bytes(3, 0)), data()}), false, {caf::kMidiWarning, picture}, {}},
        {"flags and midi", caff({desc(), chunk("midi", Bytes(3, 0)), data()}, 1), true,
         {caf::kFlagsWarning, caf::kMidiWarning, picture}, {}},
    };
    for (const auto& c : cases) {
        auto layout = read_layout(c.file);
        // The layout is dereferenced below, so a refusal has to stop here. This ends the whole
        // test, and later cases do not run.
        ASSERT_TRUE(layout) << c.name << ": " << layout.error();
        EXPECT_EQ(layout->read_only, c.read_only) << c.name;
        EXPECT_EQ(layout->warnings, c.warnings) << c.name;
        // Entries come back with their raw bytes even when they are doubled or no valid UTF-8.
        // Being read only does not hide or repair them.
        EXPECT_EQ(layout->information.entries, c.entries) << c.name;
    }
}

TEST(CafLayout, ReadsHeadersAndMetadataButNeverTheAudio) {
    // 8 MiB of audio, a packet table behind it and a chunk of another kind.
    const Bytes file = caff({desc(), info({{"title", "T"}}), chunk("free", Bytes(1000, 0)), data(8388608), pakt()});
    // The fake is kept in a variable because its call record is examined after the walk.
    FakeStream fake(file);
    auto layout = read_layout(fake);
    ASSERT_TRUE(layout) << layout.error();
    // A 4-byte count, "title" with its terminator (6) and "T" with its terminator (2) make 12
    // bytes.
    const std::uint64_t info_body_size = 4 + 6 + 2;
    // File header, 5 chunk headers, desc, info, 24 bytes of pakt.
    EXPECT_EQ(bytes_read(fake), 8u + 5 * 12 + 32 + info_body_size + 24);
    EXPECT_EQ(fake.count(FERNLOCK_STREAM_WRITE), 0u);
}

}  // namespace caf_layout_test
