// The DFF layout reader over DSDIFF files built byte by byte: the chunk walk
// with pad bytes, the property chunk, DSD and DST sound data, the frame
// index, native text and the ID3 chunk at either level.

#include <gtest/gtest.h>

#include <string>

#include "dff/layout.h"
#include "dsd_builder.h"
#include "embedded_tag_checks.h"
#include "fake_stream.h"
#include "id3_builder.h"

namespace dff_layout_test {

namespace {

using namespace dsdtest;
using fernlock::testing::FakeStream;

using embeddedtest::title_tag;

// The fake and its stream end with this call, so the tests use the returned layout after both are
// gone. A test that needs the log of stream calls has to build its own FakeStream.
fernlock::Result<fernlock::dff::DffLayout> read(const Bytes& file) {
    FakeStream fake(file);
    auto stream = fake.stream();
    return fernlock::dff::read_dff_layout(stream);
}

// Gives the warnings of a file that is expected to read. A failed read returns an empty list,
// which is also what a file without warnings gives, so the EXPECT_TRUE is what marks such a case
// as failed; the caller's comparison alone could pass.
std::vector<std::string> warnings_of(const Bytes& file) {
    auto layout = read(file);
    EXPECT_TRUE(layout) << layout.error();
    if (!layout) return {};
    // Ties the two members together for each file that comes through here: the layout is read only
    // exactly when it carries at least one warning.
    EXPECT_EQ(layout->read_only, !layout->warnings.empty());
    return layout->warnings;
}

// The braces build a vector holding one string, which keeps the table rows with a single expected
// warning short.
std::vector<std::string> one(const char* text) { return {text}; }

}  // namespace

// Each row breaks one rule of the format and must give an error instead of a layout. Messages are
// compared in full, so rewording one in the reader means changing its row here. Rows with a broken
// property or sound chunk build the file with form() and join(), because dsd_file() has a fixed
// property chunk and sound chunk.
TEST(DffLayout, FailuresStopTheRead) {
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // A stereo PROP that announces DST, shared by the DST rows so that the compression matches the
    // sound chunk and the read gets as far as the frame checks.
    const Bytes cmpr_dst = prop(2, "DST ");
    // The three-byte payload makes chunk() add a pad byte, and pop_back() takes that byte off
    // again. The chunk's own size of 3 still fits in the file, so what is missing is the room for
    // the pad.
    Bytes odd_no_pad = dsd_file(chunk("COMT", text("abc")));
    odd_no_pad.pop_back();
    // These two ids sit just outside the printable range at either end: a space is 0x20 and DEL is
    // 0x7F. In the second literal the hex escape ends before the T, since T is not a hex digit.
    Bytes space_id = dsd_file(chunk(" OMT", text("ab")));
    Bytes del_id = dsd_file(chunk("CO\x7FT", text("ab")));
    const Case cases[] = {
        {"15 bytes", Bytes(15, 0), "DFF file size exceeds bounds"},
        {"other form type", join({text("FRM8"), be(4, 8), text("DSDX")}), "Invalid DFF Form"},
        {"odd size without room for the pad", odd_no_pad, "Invalid DFF chunk header/extent"},
        {"id starting with a space", space_id, "Invalid DFF chunk header/extent"},
        {"id with 0x7F", del_id, "Invalid DFF chunk header/extent"},
        {"size past the end", form(join({fver(), text("COMT"), be(100, 8), Bytes(4, 0)})),
         "Invalid DFF chunk header/extent"},
        {"eleven trailing bytes", join({dsd_file(), Bytes(11, 0)}), "DFF chunk extent exceeds bounds"},
        {"no FVER", form(join({prop(), dsd_sound()})), "DFF requires one FVER chunk"},
        {"two FVER", form(join({fver(), fver(), prop(), dsd_sound()})), "DFF requires one FVER chunk"},
        {"short FVER", form(join({chunk("FVER", Bytes(3, 1)), prop(), dsd_sound()})), "Invalid DFF format version"},
        {"no PROP", form(join({fver(), dsd_sound()})), "DFF requires one PROP chunk"},
        {"PROP below 4 bytes", form(join({fver(), chunk("PROP", text("SN")), dsd_sound()})),
         "Invalid DFF Sound Property"},
        {"PROP of another type", form(join({fver(), chunk("PROP", text("XYZ ")), dsd_sound()})),
         "Invalid DFF Sound Property"},
        {"no FS", form(join({fver(), chunk("PROP", join({text("SND "), chunk("CHNL", join({be(1, 2), text("C   ")})),
                                                          chunk("CMPR", join({text("DSD "), Bytes{0}}))})),
                             dsd_sound()})),
         "DFF requires one FS   chunk"},
        {"short FS", form(join({fver(), chunk("PROP", join({text("SND "), chunk("FS  ", Bytes(3, 1)),
                                                             chunk("CHNL", join({be(1, 2), text("C   ")})),
                                                             chunk("CMPR", join({text("DSD "), Bytes{0}}))})),
                                dsd_sound()})),
         "Truncated DFF audio description"},
        {"rate 0", form(join({fver(), prop(2, "DSD ", {}, 0), dsd_sound()})), "Invalid DFF audio description"},
        {"65 channels", form(join({fver(), prop(65), dsd_sound(65 * 4)})), "Invalid DFF audio description"},
        {"CMPR count too long", form(join({fver(), chunk("PROP", join({text("SND "), chunk("FS  ", be(2822400, 4)),
                                                                       chunk("CHNL", join({be(1, 2), text("C   ")})),
                                                                       chunk("CMPR", join({text("DSD "), Bytes{3}, text("ab")}))})),
                                           dsd_sound()})),
         "Invalid DFF audio description"},
        {"DST sound under CMPR DSD", form(join({fver(), prop(), dst_sound(0, 1).chunk})),
         "DFF sound/compression identity mismatch"},
        {"empty sound chunk", form(join({fver(), prop(), chunk("DSD ", {})})), "DFF sound/compression identity mismatch"},
        {"two sound chunks", form(join({fver(), prop(), dsd_sound(), dsd_sound()})),
         "DFF sound/compression identity mismatch"},
        {"no sound chunk", form(join({fver(), prop()})), "DFF sound/compression identity mismatch"},
        {"odd stereo DSD", form(join({fver(), prop(), chunk("DSD ", pattern(9))})), "DFF interleaved DSD length mismatch"},
        {"DST without FRTE", form(join({fver(), cmpr_dst, chunk("DST ", chunk("DSTF", pattern(4)))})),
         "DFF DST must start with one Frame Information chunk"},
        {"DST rate 74", form(join({fver(), cmpr_dst, chunk("DST ", chunk("FRTE", join({be(1, 4), be(74, 2)})))})),
         "Unsupported DFF DST frame count/rate"},
        {"DST count 0", form(join({fver(), cmpr_dst, chunk("DST ", chunk("FRTE", join({be(0, 4), be(75, 2)})))})),
         "Unsupported DFF DST frame count/rate"},
        {"DST second FRTE", form(join({fver(), cmpr_dst, chunk("DST ", join({chunk("FRTE", join({be(1, 4), be(75, 2)})),
                                                                             chunk("FRTE", join({be(1, 4), be(75, 2)}))}))})),
         "Duplicate DFF DST Frame Information"},
        {"three frames, count 2",
         form(join({fver(), cmpr_dst, chunk("DST ", join({chunk("FRTE", join({be(2, 4), be(75, 2)})),
                                                          chunk("DSTF", pattern(4)), chunk("DSTF", pattern(4)),
                                                          chunk("DSTF", pattern(4))}))})),
         "DFF DST frame count/size exceeds bounds"},
        {"three frames, count 4",
         form(join({fver(), cmpr_dst, chunk("DST ", join({chunk("FRTE", join({be(4, 4), be(75, 2)})),
                                                          chunk("DSTF", pattern(4)), chunk("DSTF", pattern(4)),
                                                          chunk("DSTF", pattern(4))}))})),
         "DFF DST frame count mismatch"},
        {"empty frame", form(join({fver(), cmpr_dst, chunk("DST ", join({chunk("FRTE", join({be(1, 4), be(75, 2)})),
                                                                         chunk("DSTF", {})}))})),
         "DFF DST frame count/size exceeds bounds"},
        {"ID3 chunk without ID3", dsd_file(chunk("ID3 ", text("TAG..."))), "DFF ID3 chunk lacks an ID3 header"},
        {"ID3 alone", dsd_file(chunk("ID3 ", text("ID3"))), "Truncated ID3 header"},
        {"tag past its chunk", dsd_file(chunk("ID3 ", [] {
             // The tag loses its last byte before chunk() measures it, so the chunk is consistent
             // in itself while the size in the ID3 header reaches one byte past the chunk's
             // payload.
             Bytes tag = title_tag("T");
             tag.pop_back();
             return tag;
         }())),
         "Truncated DFF ID3"},
        {"metadata over 16 MiB", dsd_file(chunk("ID3 ", Bytes(16777217, 0))), "DFF metadata exceeds 16 MiB"},
    };
    // A failed assertion here leaves the whole test, so the rows after it do not run; the name
    // tells which row it was.
    for (const auto& c : cases) {
        auto layout = read(c.file);
        // This has to be an ASSERT, because the next line asks for an error that a successful read
        // does not have.
        ASSERT_FALSE(layout) << c.name;
        EXPECT_EQ(layout.error(), c.message) << c.name;
    }
}

// The limits on the stream itself, before any chunk matters: a length just over and just at 4 GiB,
// and a stream that cannot tell its length.
TEST(DffLayout, StreamBounds) {
    FakeStream huge;
    // The virtual prefix and the 16 real bytes add up to 4 GiB + 1, the smallest length that must
    // be refused, without allocating that much memory.
    huge.virtual_prefix = FakeStream::kFourGiB + 1 - 16;
    huge.data = Bytes(16, 0);
    auto stream = huge.stream();
    EXPECT_EQ(fernlock::dff::read_dff_layout(stream).error(), "DFF file size exceeds bounds");
    // Exactly 4 GiB passes the size test and fails on the (virtual) form bytes.
    huge.virtual_prefix -= 1;
    auto exact = huge.stream();
    EXPECT_EQ(fernlock::dff::read_dff_layout(exact).error(), "Invalid DFF Form");

    // The bytes are those of a readable file, so the error can come from nothing but the failing
    // length call. It is passed on as the general stream message and not as a DFF error.
    FakeStream failing(dsd_file());
    failing.fail_op = FERNLOCK_STREAM_LENGTH;
    auto failing_stream = failing.stream();
    EXPECT_EQ(fernlock::dff::read_dff_layout(failing_stream).error(), fernlock::kStreamFailedMessage);
}

// Departures that leave the structure readable: the read succeeds, and the warnings explain why
// the file is read only. Whole lists are compared, so an extra warning, a missing one or another
// order fails the row. Rows with an empty list also check, through warnings_of, that the layout is
// not read only.
TEST(DffLayout, WarningsKeepTheFileReadable) {
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::string> warnings;
    };
    // Three frames but two checksums. The sound is built complete and then cut, so that everything
    // else about it stays valid.
    Bytes crc_gap;
    {
        // The head is built first because the index stores absolute file positions. The sound
        // chunk starts at 16 + head.size(), where 16 is the form's id (4), its size (8) and its
        // type (4).
        const Bytes head = join({fver(), prop(2, "DST ")});
        // Five-byte frames take 18 bytes each with header and pad, and each DSTC takes 16. The
        // payload is 18 + 3 * 34 = 120 bytes, which is even, so the sound chunk has no pad of its
        // own and its last 16 bytes are exactly the last DSTC.
        const DstSound sound = dst_sound(16 + head.size(), 3, 5, true);
        // Drop the last DSTC: the sequence is incomplete.
        Bytes dst_payload(sound.chunk.begin() + 12, sound.chunk.end() - 16);
        // Wrapping the shortened payload again writes a matching chunk size. The index can be used
        // unchanged, since each frame lies before the removed bytes.
        crc_gap = form(join({head, chunk("DST ", dst_payload), chunk("DSTI", sound.index)}));
    }
    // A frame index of the right size with one wrong position in it.
    Bytes wrong_index;
    {
        const Bytes head = join({fver(), prop(2, "DST ")});
        DstSound sound = dst_sound(16 + head.size(), 3);
        // An index entry is 12 bytes, an 8-byte position and a 4-byte length, so byte 12 + 7 is
        // the lowest byte of the second frame's position. Here it goes from 190 to 191, without a
        // carry.
        sound.index[12 + 7] += 1;
        wrong_index = form(join({head, sound.chunk, chunk("DSTI", sound.index)}));
    }
    Bytes form_mismatch = dsd_file();
    // Bytes 4 to 11 hold the big-endian form size and byte 11 is its lowest. It goes from 0x76 to
    // 0x78, so the form claims 8,312 bytes where 8,310 follow the size field.
    form_mismatch[11] += 2;
    const Case cases[] = {
        {"clean DSD", dsd_file(), {}},
        {"clean DST with CRCs", dst_file(4), {}},
        {"form size mismatch", form_mismatch, one("DFF Form/physical size mismatch retained read only")},
        {"nonzero pad bytes, one warning", dsd_file(join({chunk("COMT", text("abc"), 1), chunk("MARK", text("x"), 7)})),
         one("Nonzero DFF alignment padding retained read only")},
        {"FVER after PROP", form(join({prop(), fver(), dsd_sound()})),
         one("Nonstandard DFF version placement retained read only")},
        {"version 2", form(join({fver(0x02000000), prop(), dsd_sound()})), one("Unknown DFF version retained read only")},
        {"PROP after the sound", form(join({fver(), dsd_sound(), prop()})),
         one("Nonstandard DFF property placement retained read only")},
        {"CRC gap", crc_gap, one("Incomplete DFF DST CRC sequence retained read only")},
        {"CRC first", form(join({fver(), prop(2, "DST "),
                                 chunk("DST ", join({chunk("FRTE", join({be(1, 4), be(75, 2)})),
                                                     chunk("DSTC", be(0, 4)), chunk("DSTF", pattern(4))}))})),
         {"Unmodeled DFF DST CRC ordering/size retained read only", "Incomplete DFF DST CRC sequence retained read only"}},
        {"unknown DST local chunk",
         form(join({fver(), prop(2, "DST "),
                    chunk("DST ", join({chunk("FRTE", join({be(1, 4), be(75, 2)})), chunk("DSTF", pattern(4)),
                                        chunk("XTRA", pattern(2))}))})),
         one("Unknown DFF DST local chunk retained read only")},
        {"index off by one", wrong_index, one("DFF DST index/frame offsets mismatch retained read only")},
        {"second index", dst_file(2, {}, chunk("DSTI", Bytes(12, 0))), one("Duplicate DFF DST indexes retained read only")},
        {"index of another size", [] {
             // Two frames need 2 * 12 = 24 bytes of index and this one has 12, so its size alone
             // rules it out before any position can be compared.
             const Bytes head = join({fver(), prop(2, "DST ")});
             return form(join({head, dst_sound(16 + head.size(), 2).chunk, chunk("DSTI", Bytes(12, 0))}));
         }(),
         one("Unmodeled DFF DST index retained read only")},
        {"index in a DSD file", dsd_file(chunk("DSTI", Bytes(12, 0))), one("Unmodeled DFF DST index retained read only")},
        {"two DIIN", dsd_file(join({diin("A", "B"), diin("C", "D")})),
         one("Duplicate DFF native containers retained read only")},
        {"two DIAR", dsd_file(diin("T", "First", native_text("DIAR", "Second"))),
         one("Duplicate native artist retained read only")},
        {"DITI one byte short", dsd_file(chunk("DIIN", chunk("DITI", join({be(5, 4), text("Four")})))),
         one("Nonstandard DFF native ASCII text retained read only")},
        {"DITI with 0x80", dsd_file(chunk("DIIN", chunk("DITI", join({be(2, 4), Bytes{'A', 0x80}})))),
         one("Nonstandard DFF native ASCII text retained read only")},
        {"DITI of 3 bytes", dsd_file(chunk("DIIN", chunk("DITI", Bytes(3, 0)))), one("Truncated DFF native text")},
        {"ID3 at top and in PROP", dsd_file(chunk("ID3 ", title_tag("Top")), chunk("ID3 ", title_tag("Prop"))),
         one("Multiple DFF ID3 tags require explicit source resolution; retained read only")},
        {"tag followed by zeros", dsd_file(chunk("ID3 ", join({title_tag("T"), Bytes(9, 0)}))), {}},
        {"tag followed by a nonzero byte", dsd_file(chunk("ID3 ", join({title_tag("T"), Bytes{0, 1}}))),
         one("Unmodeled DFF ID3 trailing bytes retained read only")},
    };
    // EXPECT lets the remaining rows run after a mismatch, unlike the ASSERT used for the
    // failures.
    for (const auto& c : cases) {
        EXPECT_EQ(warnings_of(c.file), c.warnings) << c.name;
    }
}

// One DST file with native text, an index and a tag, checked member by member against positions
// worked out from the builder's sizes.
TEST(DffLayout, WhatTheLayoutHolds) {
    const Bytes tag = title_tag("Tagged");
    // The extra DIAR has no room even for its 4-byte length, yet the expected warnings name a
    // duplicate and no truncated text: the first artist is kept and the second is not decoded.
    const Bytes native = diin("Native Title", "Native Artist", chunk("DIAR", {}));  // a second DIAR, broken
    const Bytes head = join({fver(), prop(2, "DST "), native});
    // Seven-byte frames are odd, so each is stored with a pad byte, which must not show up in the
    // recorded frame size.
    const DstSound sound = dst_sound(16 + head.size(), 3, 7);
    const Bytes file = form(join({head, sound.chunk, chunk("DSTI", sound.index), chunk("id3 ", tag)}));
    auto layout = read(file);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->warnings, one("Duplicate native artist retained read only"));
    EXPECT_EQ(layout->native_text,
              (fernlock::dff::DffNativeText{{"title", "Native Title"}, {"artist", "Native Artist"}}));
    // All three are optional, and the checks below dereference them, so the test stops here if one
    // is absent.
    ASSERT_TRUE(layout->native && layout->id3 && layout->dst_index);
    // DIIN is the last part of the head, so its start is found by going back its full size from
    // the head's end. The recorded offset is that of the chunk's header, not of its payload.
    EXPECT_EQ(layout->native->offset, 16 + head.size() - native.size());
    // The lower-case spelling is accepted as an ID3 chunk, and the id is kept as it stands in the
    // file.
    EXPECT_EQ(layout->id3->id, "id3 ");
    EXPECT_FALSE(layout->id3_in_prop);
    EXPECT_EQ(layout->id3_payload, tag);
    ASSERT_EQ(layout->dst_frames.size(), 3u);
    // A frame's offset points at its data, past its header: 16 for the form, the head, 12 for the
    // DST header, 18 for the whole FRTE chunk and 12 for the DSTF header.
    EXPECT_EQ(layout->dst_frames[0].offset, 16 + head.size() + 12 + 18 + 12);
    EXPECT_EQ(layout->dst_frames[2].size, 7u);
    std::vector<std::string> ids;
    for (const auto& c : layout->chunks) ids.push_back(c.id);
    // The list holds top-level chunks in file order. Nested ones such as DITI, FRTE and DSTF do
    // not appear in it.
    EXPECT_EQ(ids, (std::vector<std::string>{"FVER", "PROP", "DIIN", "DST ", "DSTI", "id3 "}));
    EXPECT_EQ(layout->length, file.size());

    // An ID3 chunk inside PROP is found there.
    auto in_prop = read(dsd_file({}, chunk("ID3 ", tag)));
    ASSERT_TRUE(in_prop) << in_prop.error();
    EXPECT_TRUE(in_prop->id3_in_prop);
    EXPECT_EQ(in_prop->id3_payload, tag);

    // A form size that disagrees still lists every chunk to the physical end.
    Bytes mismatched = dsd_file(chunk("COMT", text("c")));
    // The COMT chunk takes 12 + 1 + 1 = 14 bytes, so the lowered form size ends just before it.
    // Finding it in the list shows that the walk is bounded by the file's length and not by the
    // form size.
    mismatched[11] -= 14;
    auto listed = read(mismatched);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->chunks.back().id, "COMT");
}

// Guards the cost of a read: the reader has to step over audio by chunk size, so opening a large
// file must not pull its sound data through the stream.
TEST(DffLayout, SoundDataIsNeverRead) {
    // 2,000 DST frames of 40 bytes: only headers (and pad bytes) are read.
    const Bytes file = dst_file(2000, {}, {}, 40);
    FakeStream fake(file);
    auto stream = fake.stream();
    auto layout = fernlock::dff::read_dff_layout(stream);
    ASSERT_TRUE(layout) << layout.error();
    std::uint64_t read_bytes = 0;
    for (const auto& call : fake.calls) {
        // Adds up what the read calls returned, not what they asked for.
        if (call.op == FERNLOCK_STREAM_READ) read_bytes += static_cast<std::uint64_t>(call.answer);
    }
    // Headers of 4,000 local chunks, the index payload and the small chunks.
    EXPECT_LT(read_bytes, 4000u * 12 + 2000u * 12 + 400);
    // The file is 160,156 bytes and the bound above is 72,400, so the unsigned difference cannot
    // wrap while that bound holds. At least the 80,000 bytes of frame data must be left over.
    EXPECT_GT(file.size() - read_bytes, 2000u * 40 - 1);
}

// Writers differ on whether the compression name is padded inside CMPR. The count byte and the
// text together may be followed by one zero when their length is odd, and by nothing else.
TEST(DffLayout, CompressionNameWithWritersPad) {
    // The name bytes go in raw, so the chunk size covers exactly what the row gives. With a count
    // of 2 and no pad the payload is 4 + 3 = 7 bytes, and the byte chunk() then adds for alignment
    // lies outside that size.
    auto file_with_cmpr = [](const Bytes& name) {
        return form(join({fver(),
                          chunk("PROP", join({text("SND "), chunk("FS  ", be(2822400, 4)),
                                              chunk("CHNL", join({be(1, 2), text("C   ")})),
                                              chunk("CMPR", join({text("DSD "), name}))})),
                          dsd_sound()}));
    };
    struct Case {
        const char* name;
        Bytes pstring;
        bool reads;
    };
    const Case cases[] = {
        {"odd count, no pad", join({Bytes{3}, text("abc")}), true},
        {"even count with its zero pad", join({Bytes{2}, text("ab"), Bytes{0}}), true},
        {"even count without pad", join({Bytes{2}, text("ab")}), true},
        {"even count, nonzero pad", join({Bytes{2}, text("ab"), Bytes{1}}), false},
        {"odd count with a pad", join({Bytes{3}, text("abc"), Bytes{0}}), false},
    };
    for (const auto& c : cases) {
        auto layout = read(file_with_cmpr(c.pstring));
        EXPECT_EQ(layout.ok(), c.reads) << c.name;
        if (!c.reads) EXPECT_EQ(layout.error(), "Invalid DFF audio description") << c.name;
    }
}

}  // namespace dff_layout_test
