// The TAK layout reader over streams built in memory (metadata blocks with
// real CRC-24, audio filler, last-frame locations, tags, ID3v1 tails), and
// the TAK path of the media adapter: report keys and tag span writes.
#include <gtest/gtest.h>

#include <string>

#include "ape_builder.h"
#include "tak/tak.h"

namespace tak_layout_test {

namespace {

using namespace apetest;
using fernlock::json::Json;
using fernlock::testing::FakeStream;

// Runs the reader on a stream marked not writable, so reading a layout has to work without write
// access. The result comes back whole, so callers can look at either the layout or the error.
fernlock::Result<fernlock::tak::TakLayout> layout_of(const Bytes& data) {
    FakeStream fake(data);
    fake.writable = false;
    auto stream = fake.stream();
    return fernlock::tak::read_tak_layout(stream);
}

// Folds success into the text "ok", so one table column can hold both the messages of streams that
// must fail and the streams that must read.
std::string error_of(const Bytes& data) {
    auto layout = layout_of(data);
    return layout ? "ok" : layout.error();
}

// Puts the magic in front of the blocks and the end block behind them, with no audio. The reader
// wants bytes after the metadata, so rows that test something else append zeros(8). The row that
// uses this result bare expects the missing audio message.
Bytes blocks_then_end(std::initializer_list<Bytes> blocks) {
    Bytes out = ascii("tBaK");
    for (const auto& b : blocks) out = cat({out, b});
    return cat({out, tak_end()});
}

TEST(TakLayout, StructureFailures) {
    // Flipping one bit of the last byte is enough, since a CRC-24 catches any single changed bit,
    // whether it lies in the payload or in the stored checksum.
    Bytes bad_crc = tak_stream_info();
    bad_crc.back() ^= 1;
    // Changes just the case of the first letter, so the magic has to match exactly.
    Bytes wrong_magic = tak_file();
    wrong_magic[0] = 'T';
    Bytes many_headers = ascii("tBaK");
    // Each entry is a whole block of type 5 with length 0, so it needs no checksum and adds 4
    // bytes. The 65,536 of them come to 262,144 bytes, far below 16 MiB, so the number of headers
    // ends the scan and not the size budget. The stream information and end block behind them
    // would read if the scan went on.
    for (int i = 0; i < 65536; ++i) many_headers.insert(many_headers.end(), {5, 0, 0, 0});
    many_headers = cat({many_headers, tak_stream_info(), tak_end(), filler(10)});
    // A headerless tag whose first item begins inside the end block.
    const Bytes overlapping = cat({ascii("tBaK"), tak_stream_info(), tak_end(), zeros(4), ascii("Key"), zeros(1),
                                   ascii("APETAGEX"), le(2000, 4), le(44, 4), le(1, 4), le(0, 4), zeros(8)});
    // In the overlapping tag, the footer's size of 44 is 32 for the footer and 12 for one item.
    // The item is 4 bytes of value length, 4 of flags, "Key" and its NUL. Counting 12 back from
    // the footer lands on the end block, whose four zero bytes then pass as the value length, so
    // the tag would start 4 bytes before the metadata ends.
    struct Case {
        const char* name;
        Bytes data;
        const char* error;
    };
    // A block header is a type byte and a 24-bit little-endian length, so {5, 0x40, 0, 0} claims
    // 64 bytes where 20 follow. In the type byte the low seven bits count, which makes 0x81 type
    // 1. A last frame at 5 with size 4 needs 9 bytes where 8 follow. With a last frame at 0 of
    // size 10, the audio ends 10 bytes behind the metadata, so a tag behind 12 bytes of filler is
    // out of place. Item flags of 6 put 3 into the two kind bits above the read-only bit.
    const Case cases[] = {
        {"shorter than 12 bytes", cat({ascii("tBaK"), zeros(7)}), "Invalid TAK stream"},
        {"wrong magic", wrong_magic, "Invalid TAK stream"},
        {"no stream information", cat({ascii("tBaK"), tak_end(), zeros(4)}), "Missing TAK stream metadata/audio"},
        {"nothing after the metadata", blocks_then_end({tak_stream_info()}), "Missing TAK stream metadata/audio"},
        {"no end block in 65536 headers", many_headers, "Missing TAK stream metadata/audio"},
        {"header past the end", cat({ascii("tBaK"), tak_stream_info(), Bytes{5, 0}}), "Truncated TAK metadata block"},
        {"nonempty end block", cat({ascii("tBaK"), tak_stream_info(), Bytes{0, 1, 0, 0}, zeros(8)}),
         "Nonempty TAK end block"},
        {"block past the end", cat({ascii("tBaK"), tak_stream_info(), Bytes{5, 0x40, 0, 0}, zeros(20)}),
         "TAK metadata bounds exceeded"},
        {"stream information CRC", cat({ascii("tBaK"), bad_crc, tak_end(), zeros(8)}), "TAK metadata CRC mismatch"},
        {"checksummed block of 2 bytes", cat({blocks_then_end({tak_stream_info(), tak_block(2, zeros(2), false)}),
                                              zeros(8)}),
         "TAK metadata CRC mismatch"},
        {"type 6 is checksummed", cat({blocks_then_end({tak_stream_info(), tak_block(6, filler(9), false)}), zeros(8)}),
         "TAK metadata CRC mismatch"},
        {"type 5 is not", cat({blocks_then_end({tak_stream_info(), tak_block(5, filler(9), false)}), zeros(8)}), "ok"},
        {"type 8 is not", cat({blocks_then_end({tak_stream_info(), tak_block(8, zeros(1), false)}), zeros(8)}), "ok"},
        {"header byte 0x81 is type 1", cat({blocks_then_end({tak_block(0x81, filler(10))}), zeros(8)}), "ok"},
        {"two stream informations", cat({blocks_then_end({tak_stream_info(), tak_stream_info()}), zeros(8)}),
         "Ambiguous TAK stream information"},
        {"short stream information", cat({blocks_then_end({tak_block(1, filler(9))}), zeros(8)}),
         "Ambiguous TAK stream information"},
        {"two last frames", cat({blocks_then_end({tak_stream_info(), tak_last_frame(0, 1), tak_last_frame(0, 1)}),
                                 zeros(8)}),
         "Invalid TAK last-frame location"},
        {"last frame of 10 bytes", cat({blocks_then_end({tak_stream_info(), tak_block(7, zeros(7))}), zeros(8)}),
         "Invalid TAK last-frame location"},
        {"empty last frame", cat({blocks_then_end({tak_stream_info(), tak_last_frame(0, 0)}), zeros(8)}),
         "Empty TAK last frame"},
        {"last frame beyond the stream", cat({blocks_then_end({tak_stream_info(), tak_last_frame(5, 4)}), zeros(8)}),
         "TAK last frame exceeds stream"},
        {"tag reaching into the metadata", overlapping, "TAK audio/tag boundary mismatch"},
        {"tag not at the audio end",
         cat({blocks_then_end({tak_stream_info(), tak_last_frame(0, 10)}), filler(12), tag_bytes({{"Title", "a"}})}),
         "TAK audio/tag boundary mismatch"},
        {"tail not at the audio end",
         cat({blocks_then_end({tak_stream_info(), tak_last_frame(0, 10)}), filler(200), id3v1_tail()}),
         "TAK audio/tag boundary mismatch"},
        {"repeated key", tak_file(tag_bytes({{"Artist", "a"}, {"ARTIST", "b"}})), "Ambiguous/truncated APEv2 item"},
        {"count below the items", tak_file(tag_bytes({{"A1", "a"}, {"A2", "b"}, {"A3", "c"}}, {.count = 2})),
         "Unexpected bytes inside APEv2 span"},
        {"footer version", tak_file(tag_bytes({{"Title", "a"}}, {.version = 1000})), "Unsupported APEv2 footer"},
        {"kind 3", tak_file(tag_bytes({{"Title", "a", 6}})), "Unsupported APEv2 item flags"},
        {"bad UTF-8", tak_file(tag_bytes({{"Title", "\xC0\x80"}})), "Invalid APEv2 UTF-8"},
    };
    // The table goes through error_of, so a row that should read but fails shows the reader's
    // message beside its name.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.data), c.error) << c.name;
}

TEST(TakLayout, MetadataBudget) {
    // Blocks of more than 16 MiB in all, every byte present.
    const Bytes data = cat({ascii("tBaK"), tak_stream_info(), tak_block(5, zeros(16777000), false),
                            tak_block(5, zeros(300), false), tak_end(), zeros(8)});
    // The two payloads make 16,777,300 bytes against a limit of 16,777,216. Neither block exceeds
    // the limit alone, so the reader has to add them up.
    EXPECT_EQ(error_of(data), "TAK metadata bounds exceeded");
    // With 100 bytes in place of 300, the magic, headers and blocks together come to 16,777,133
    // bytes, still under the limit.
    const Bytes under = cat({ascii("tBaK"), tak_stream_info(), tak_block(5, zeros(16777000), false),
                             tak_block(5, zeros(100), false), tak_end(), zeros(8)});
    EXPECT_EQ(error_of(under), "ok");

    FakeStream fake(tak_file());
    auto stream = fake.stream();
    // One byte over the limit. The size is refused before the stream is touched, which the empty
    // call list proves; a check after the read would give the same message but leave a call
    // behind.
    EXPECT_EQ(fernlock::tak::read_tak_range(stream, 0, 16777217).error(), "TAK metadata exceeds 16 MiB");
    EXPECT_TRUE(fake.calls.empty());
}

TEST(TakLayout, LayoutsThatRead) {
    // metadataEnd 100: magic 4, stream information 17, last frame 15, padding 60, end 4.
    const Bytes head = blocks_then_end({tak_stream_info(), tak_last_frame(1000, 500), tak_block(5, zeros(56), false)});
    // The fixed offsets below rest on this size: the last frame starts 1,000 bytes behind the
    // metadata and is 500 long, so the audio ends at 100 + 1000 + 500 = 1600.
    ASSERT_EQ(head.size(), 100u);
    // Bit 0 of the footer flags marks the whole tag read-only. The item flags of 3 are the
    // read-only bit plus kind 1, binary.
    const Bytes tag = tag_bytes({{"Title", "T"}, {"Blob", "\x01\x02", 3}}, {.footer_flags = 0xC0000001});
    {
        auto got = layout_of(cat({head, filler(1500), tag, id3v1_tail()}));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->native_audio_end, 1600u);
        EXPECT_TRUE(got->last_frame_present);
        EXPECT_EQ(got->ape_offset, 1600u);
        // The span covers the whole tag and stops before the ID3v1 tail, which is reported by its
        // own flag.
        EXPECT_EQ(got->ape_size, tag.size());
        EXPECT_TRUE(got->secondary_id3v1_present);
        EXPECT_TRUE(got->tag_read_only);
        ASSERT_EQ(got->items.size(), 2u);
        EXPECT_EQ(got->items[1].kind, fernlock::ape::ApeItemKind::Binary);
        EXPECT_TRUE(got->items[1].read_only);
    }
    // With a last frame, "TAG" inside the audio is no tail.
    {
        Bytes audio = filler(1500);
        // The three letters land 128 bytes before the end of the file, where an ID3v1 tail would
        // begin. The last frame already claims the audio up to 1600, the end of the file, so no
        // bytes remain for a tail.
        audio[1500 - 128] = 'T';
        audio[1500 - 127] = 'A';
        audio[1500 - 126] = 'G';
        auto got = layout_of(cat({head, audio}));
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(got->secondary_id3v1_present);
        // Without a tag the span is empty but still has a place: the offset where a new tag would
        // go.
        EXPECT_EQ(got->ape_offset, 1600u);
        EXPECT_EQ(got->ape_size, 0u);
    }
    // Without a last frame, bytes before the tag are audio; no tag, no tail.
    {
        const Bytes plain = tak_file({}, false, 700);
        auto got = layout_of(plain);
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(got->last_frame_present);
        // With no last frame to tell where the audio stops, this field holds the end of the
        // metadata, and last_frame_present tells the two meanings apart.
        EXPECT_EQ(got->native_audio_end, tak_head().size());
        EXPECT_EQ(got->ape_offset, plain.size());
        EXPECT_EQ(got->ape_size, 0u);
        auto tailed = layout_of(tak_file({}, true, 700));
        ASSERT_TRUE(tailed) << tailed.error();
        // The same file with a tail gives the same offset, so the empty span lies before the tail
        // and not at the end of the file.
        EXPECT_EQ(tailed->ape_offset, plain.size());
        EXPECT_TRUE(tailed->secondary_id3v1_present);
    }
    // An empty tag without header; written flags; bit 30 forms.
    const std::pair<Bytes, std::size_t> tags[] = {
        {tag_bytes({}, {.footer_flags = 1}), 0},
        {tag_bytes({{"Title", "a"}}), 1},
        {tag_bytes({{"Title", "a"}}, {.footer_flags = 0xC0000000}), 1},
    };
    // Comparing the span with the size of the tag as built covers the first entry too, which has
    // no header and no items.
    for (const auto& [t, count] : tags) {
        auto got = layout_of(tak_file(t));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->items.size(), count);
        EXPECT_EQ(got->ape_size, t.size());
    }
    // Reads the first entry of the table again; the loop has asserted that this file reads, so the
    // result can be dereferenced here.
    EXPECT_TRUE(layout_of(tak_file(tag_bytes({}, {.footer_flags = 1})))->tag_read_only);
}

// Two files that differ only in the length of their audio must cost the same number of bytes read.
// The limit of 5,000 also rules out a large fixed-size read that would be equal for both.
TEST(TakLayout, ReadsNeverTheAudio) {
    const Bytes tag = tag_bytes({{"Title", "T"}});
    const ApeRun small = run(tak_file(tag, true, 1000));
    const ApeRun large = run(tak_file(tag, true, 3000000));
    ASSERT_TRUE(small.ok && large.ok) << small.error << large.error;
    EXPECT_EQ(small.bytes_read, large.bytes_read);
    EXPECT_LT(large.bytes_read, 5000u);
}

TEST(TakPath, ReportAndWrites) {
    const Bytes head = tak_head();
    const Bytes audio = filler(500, 3);
    // No tag, no tail: the tag is appended; the report shows the new span.
    const Bytes bare = cat({head, audio});
    // The expected file is the old bytes followed by the new tag, so the check also proves that
    // nothing before the tag moved.
    const ApeRun appended = run(bare, R"({"title":"A"})");
    ASSERT_TRUE(appended.ok) << appended.error;
    EXPECT_EQ(appended.after, cat({bare, tag_bytes({{"Title", "A"}})}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : fernlock::json::members(appended.report)) keys.push_back(key);
    // Guards the step back of four entries from the end on the next line.
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ((std::vector<std::string>(keys.end() - 4, keys.end())),
              (std::vector<std::string>{"apeOffset", "apeSize", "nativeAudioEnd", "secondaryId3v1Present"}));
    EXPECT_EQ(appended.report["format"], "Tak");
    EXPECT_EQ(appended.report["apeOffset"], bare.size());
    // A header of 32, a footer of 32 and an item of 15: 4 for the value length, 4 for the flags,
    // "Title" with its NUL and one byte of value.
    EXPECT_EQ(appended.report["apeSize"], 79);
    // The stream has no last-frame block, so the report gives null and not the metadata end that
    // the layout holds.
    EXPECT_EQ(appended.report["nativeAudioEnd"], nullptr);
    EXPECT_EQ(appended.report["secondaryId3v1Present"], false);
    EXPECT_EQ(appended.report["fields"]["title"], "A");

    // A tail only: the tag goes before it, the tail stays last.
    const ApeRun inserted = run(cat({bare, id3v1_tail()}), R"({"title":"A","__custom":{"Note":["x"]}})");
    ASSERT_TRUE(inserted.ok) << inserted.error;
    EXPECT_EQ(inserted.after, cat({bare, tag_bytes({{"Title", "A"}, {"Note", "x"}}), id3v1_tail()}));
    EXPECT_EQ(inserted.report["secondaryId3v1Present"], true);

    // Removing every item removes the tag; the span is empty at the audio end.
    const ApeRun removed = run(inserted.after, R"({"title":"","__custom":{"Note":[]}})");
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.after, cat({bare, id3v1_tail()}));
    EXPECT_EQ(removed.report["apeSize"], 0);
    EXPECT_EQ(removed.report["apeOffset"], bare.size());

    // With a last frame the report shows the audio end; a tag written with
    // bit 30 comes back with the mended flags.
    const Bytes framed_head = blocks_then_end({tak_stream_info(), tak_last_frame(100, 400)});
    const Bytes framed = cat({framed_head, audio, tag_bytes({{"Title", "old"}}, {.footer_flags = 0xC0000000})});
    const ApeRun rewritten = run(framed, R"({"title":"new"})");
    ASSERT_TRUE(rewritten.ok) << rewritten.error;
    EXPECT_EQ(rewritten.after, cat({framed_head, audio, tag_bytes({{"Title", "new"}})}));
    EXPECT_EQ(rewritten.report["nativeAudioEnd"], framed_head.size() + 500);

    // Bad input answers the reader's message and writes nothing.
    Bytes bad = cat({head, audio, tag_bytes({{"Artist", "a"}, {"artist", "b"}})});
    const ApeRun refused = run(bad, R"({"title":"x"})");
    EXPECT_EQ(refused.error, "Ambiguous/truncated APEv2 item");
    EXPECT_EQ(refused.after, bad);
    // Equal bytes alone would not show a write that put the same content back, so the number of
    // writes is checked too.
    EXPECT_EQ(refused.writes, 0u);
}

}  // namespace

}  // namespace tak_layout_test
