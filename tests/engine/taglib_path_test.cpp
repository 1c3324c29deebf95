// The tag-library path for ID3v2 files (WAV, AIFF, ADTS AAC, MPEG) and the
// TagLib stream adapter under it. Fixtures are built byte by byte here; the
// files go through the real media adapter over an in-memory caller stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "dispatch/adapter.h"
#include "fake_stream.h"
#include "fernlock.h"
#include "id3/tag.h"
#include "id3/text.h"
#include "id3_builder.h"
#include "json/json.h"
#include "media/generic_edits.h"
#include "media/taglib_path.h"
#include "media/taglib_stream.h"
#include "text/base64.h"

namespace taglib_path_test {

using namespace id3test;
using fernlock::testing::FakeStream;
namespace media = fernlock::media;
namespace json = fernlock::json;

namespace {

constexpr std::uint64_t kMiB = 1048576;

// ---------------------------------------------------------------------------
// Byte builders

Bytes le32(std::uint32_t v) { return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }
// Only the low 16 bits are kept, so a larger value loses its top part silently; the callers here
// pass 1, 2 and 16.
Bytes le16(std::uint32_t v) { return bytes({int(v & 0xFF), int((v >> 8) & 0xFF)}); }
Bytes be16(std::uint32_t v) { return bytes({int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// Audio-like bytes that differ everywhere, so a moved or damaged byte shows.
Bytes noise(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        // One step of a linear congruential generator, with unsigned wrap-around, so the same seed
        // gives the same bytes each time. Tests count on that when they build the expected audio a
        // second time.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return out;
}

// The size field counts the payload without its pad byte. A 3-byte payload gives size 3, one zero
// byte behind it and 12 bytes in total, so whatever follows starts at an even offset.
Bytes riff_chunk(std::string_view id, const Bytes& payload) {
    Bytes out = cat({ascii(id), le32(static_cast<std::uint32_t>(payload.size())), payload});
    if (payload.size() % 2 != 0) out.push_back(0);
    return out;
}

// Each value is stored with a closing NUL that its size includes: "A" gives size 2 and no pad
// byte, "Longer" gives size 7 and one pad byte.
Bytes info_list(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    Bytes body = ascii("INFO");
    for (const auto& [id, value] : fields) body = cat({body, riff_chunk(id, cat({ascii(value), bytes({0})}))});
    return riff_chunk("LIST", body);
}

// 800 bytes are 400 mono samples of 16 bits, which must match the frame count written into the
// AIFF header below.
const Bytes kPcm = noise(800, 7);

// `before_data` goes between "fmt " and "data", where ffmpeg puts its INFO list.
Bytes wav(const Bytes& extra_chunks, const Bytes& before_data = {}) {
    const Bytes fmt = riff_chunk("fmt ", cat({le16(1), le16(1), le32(8000), le32(16000), le16(2), le16(16)}));
    // `extra_chunks` ends up behind the audio, where the ID3 chunk goes in most of these tests.
    // The RIFF size is that of `body`, which starts at "WAVE", so it is the file length less 8.
    const Bytes body = cat({ascii("WAVE"), fmt, before_data, riff_chunk("data", kPcm), extra_chunks});
    return cat({ascii("RIFF"), le32(static_cast<std::uint32_t>(body.size())), body});
}

// The extra chunks go in exactly as given: unlike riff_chunk, nothing here adds a pad byte, so a
// caller with an odd-sized chunk has to supply it.
Bytes aiff(const Bytes& extra_chunks) {
    // 8,000 Hz as an 80-bit extended float.
    const Bytes rate = bytes({0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0});
    // The 18 bytes are channels (2), sample frames (4), sample size (2) and rate (10). AIFF
    // numbers are big-endian, unlike those of the WAV builder.
    const Bytes comm = cat({ascii("COMM"), be32(18), be16(1), be32(400), be16(16), rate});
    // The chunk size counts the offset and block size fields, 4 bytes each and both zero, ahead of
    // the 800 bytes of samples.
    const Bytes ssnd = cat({ascii("SSND"), be32(8 + 800), be32(0), be32(0), kPcm});
    const Bytes body = cat({ascii("AIFF"), comm, ssnd, extra_chunks});
    return cat({ascii("FORM"), be32(static_cast<std::uint32_t>(body.size())), body});
}

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417-byte frames with noise bodies.
Bytes mpeg_frames(int count) {
    Bytes out;
    // Four header bytes and 413 of noise make the 417. Each frame has its own seed, so a lost,
    // repeated or swapped frame changes the result of a byte comparison.
    for (int i = 0; i < count; ++i) out = cat({out, bytes({0xFF, 0xFB, 0x90, 0x64}), noise(413, 100 + i)});
    return out;
}

// AAC LC ADTS frames of 200 bytes without CRC.
Bytes adts_frames(int count) {
    constexpr std::uint32_t length = 200;
    Bytes out;
    for (int i = 0; i < count; ++i) {
        // The 13-bit frame length is spread over three header bytes and counts the 7-byte header.
        // For 200 the top two bits are 0, the middle byte is 200 >> 3 = 0x19, and the low three
        // bits are 0, which leaves 0x1F in the next byte.
        out = cat({out,
                   bytes({0xFF, 0xF1, 0x50, 0x80 | int((length >> 11) & 3), int((length >> 3) & 0xFF),
                          int(((length & 7) << 5) | 0x1F), 0xFC}),
                   Bytes(length - 7, 0x21)});
    }
    return out;
}

// Builds the fixed 128 bytes of an ID3v1 tag: 3 for the mark, 30 for the title, 94 left at zero
// and 1 for the genre. A title longer than 30 bytes is cut by the resize.
Bytes id3v1_tail(std::string_view title) {
    Bytes out = ascii("TAG");
    Bytes name = ascii(title);
    name.resize(30, 0);
    out = cat({out, name, Bytes(30 + 30 + 4 + 30, 0), bytes({12})});
    return out;
}

// Encoding 3 is UTF-8, so ASCII text goes in as it is.
Bytes text_frame_payload(std::string_view text) { return text_payload(3, ascii(text)); }

// A PNG signature and IHDR: all the picture check reads.
Bytes png(std::uint32_t side, int filler) {
    // The checksum after the header is left at zero and no image data follows. `side` and `filler`
    // make two pictures differ, so tests can tell which one they got back.
    return cat({bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), be32(13), ascii("IHDR"), be32(side),
                be32(side), bytes({8, 6, 0, 0, 0}), be32(0), Bytes(16, static_cast<std::uint8_t>(filler))});
}

// The order is fixed by the APIC frame: encoding, MIME type closed by a NUL, picture type,
// description closed by a NUL, then the image up to the end of the frame.
Bytes apic_payload(const Bytes& image, int type, std::string_view description) {
    return cat({bytes({3}), ascii("image/png"), bytes({0, type}), ascii(description), bytes({0}), image});
}

// Describes a picture as an edit supplies a new one: it has no `sourceIndex`, which the records of
// an inspection carry.
std::string picture_record(const Bytes& image, int type, std::string_view description) {
    json::Json record = json::Json::object();
    record["mime"] = "image/png";
    record["type"] = type;
    record["description"] = std::string(description);
    record["data"] = fernlock::text::base64_encode(image);
    return json::dump(record);
}

// The common starting tag. "2/9" is stored as one frame but is listed as a number and a total, and
// PRIV maps to no field, which lets tests check that an unknown frame survives. Raw listings below
// follow this frame order, so moving a frame breaks them.
Bytes sample_id3() {
    return TagBuilder(4)
        .frame("TIT2", text_frame_payload("Old title"))
        .frame("TPE1", text_frame_payload("Old artist"))
        .frame("TRCK", text_frame_payload("2/9"))
        .frame("TDRC", text_frame_payload("1999"))
        .frame("PRIV", cat({ascii("owner"), bytes({0, 1, 2, 3})}))
        .padding(64)
        .build();
}

// ---------------------------------------------------------------------------
// Running the adapter

struct Outcome {
    // Starts out as a failure, so an Outcome that never received an answer cannot pass for a
    // success.
    fernlock::Result<json::Json> answer = fernlock::fail("not run");
    Bytes bytes;
};

// A null `edits` asks for an inspection, while "{}" is an edit without changes; the two take
// different paths. The file bytes are copied after the run even if it failed, and the caller keeps
// the stream so that it can examine the logged calls.
Outcome adapt(FakeStream& fake, const char* edits) {
    auto stream = fake.stream();
    Outcome run;
    run.answer = media::adapt_media(stream, media::EditsSpan{edits, edits ? std::strlen(edits) : 0});
    run.bytes = fake.data;
    return run;
}

Outcome adapt(const Bytes& file, const char* edits = nullptr) {
    FakeStream fake(file);
    // Inspections get a stream that is not writable, so one that tried to write would meet a
    // refusal instead of changing the fixture unnoticed.
    fake.writable = edits != nullptr;
    return adapt(fake, edits);
}

// Success turns into "ok", so a test that expects a message but meets a success fails with a
// readable difference.
std::string error_of(const Outcome& run) { return run.answer ? "ok" : run.answer.error(); }

// A failed run yields its message in angle brackets, so the comparison in the test fails and shows
// the reason instead of reading a missing report.
std::string field(const Outcome& run, const char* key) {
    if (!run.answer) return "<" + run.answer.error() + ">";
    return run.answer.value().at("fields").at(key).get<std::string>();
}

// The bytes of the first RIFF chunk with this id (header included).
std::optional<Bytes> riff_chunk_bytes(const Bytes& file, std::string_view id) {
    // Chunks start behind "RIFF", the size field and "WAVE", which take 4 bytes each.
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        // The top byte is cast before its shift because moving a value of 0x80 or more by 24 bits
        // would run into the sign bit of an int. The cast also makes the whole sum unsigned.
        const std::uint32_t size = file[at + 4] | (file[at + 5] << 8) | (file[at + 6] << 16) | (std::uint32_t(file[at + 7]) << 24);
        // The pad byte belongs to the returned range, to match what riff_chunk builds. A chunk
        // that claims more than the file holds is cut at the end of the file, which also ends the
        // loop.
        const std::size_t end = std::min(file.size(), at + 8 + size + (size % 2));
        // The comparison is exact, so "ID3 " and "id3 " count as different chunks; tests that
        // accept both have to ask twice.
        if (std::equal(id.begin(), id.end(), file.begin() + static_cast<std::ptrdiff_t>(at))) {
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end));
        }
        at = end;
    }
    return std::nullopt;
}

// The RIFF size field counts the whole file after it, and the chunks from
// offset 12 (each padded to an even size) end exactly at the end of the file.
bool riff_sizes_consistent(const Bytes& file) {
    // The size field at offset 4 may only be read once these twelve bytes are known to exist.
    if (file.size() < 12) return false;
    const auto le32_at = [&file](std::size_t at) {
        return file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (std::uint32_t(file[at + 3]) << 24);
    };
    if (le32_at(4) != file.size() - 8) return false;
    std::size_t at = 12;
    while (at + 8 <= file.size()) at += 8 + std::size_t(le32_at(at + 4)) + (le32_at(at + 4) % 2);
    // Stray bytes leave `at` short of the end and an overrunning chunk carries it past, so only an
    // exact fit passes. With 3 bytes behind the last chunk, for instance, the walk stops 3 short.
    return at == file.size();
}

bool ends_with(const Bytes& file, const Bytes& tail) {
    // The length test has to come first: with a tail longer than the file, the iterator arithmetic
    // would point before the beginning.
    return file.size() >= tail.size() && std::equal(tail.begin(), tail.end(), file.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

bool contains(const Bytes& file, const Bytes& part) {
    return std::search(file.begin(), file.end(), part.begin(), part.end()) != file.end();
}

// Every COMM frame of the first ID3v2.3 or 2.4 tag in the file, as
// "language|description|text", sorted.
std::vector<std::string> comment_frames(const Bytes& file) {
    namespace id3 = fernlock::id3;
    std::vector<std::string> out;
    const Bytes magic = ascii("ID3");
    auto at = file.begin();
    while ((at = std::search(at, file.end(), magic.begin(), magic.end())) != file.end()) {
        // The letters alone are not enough, since a WAV or AIFF chunk may itself be named "ID3 ".
        // There a space follows, not version 3 or 4, so the search moves on by one byte and finds
        // the tag inside. The length check keeps at[3] and at[4] within the file.
        if (file.end() - at > 4 && (at[3] == 3 || at[3] == 4) && at[4] == 0) break;
        ++at;
    }
    // Problems come back as one entry in angle brackets, which keeps "no tag" or "unreadable"
    // apart from the empty list that means a tag without comments.
    if (at == file.end()) return {"<no tag>"};
    const auto tag = id3::parse_id3_tag(id3::ByteView(&*at, static_cast<std::size_t>(file.end() - at)));
    if (!tag) return {"<" + tag.error() + ">"};
    for (const auto& frame : tag.value().frames) {
        if (frame.id != "COMM") continue;
        const auto parts = id3::parse_comment_frame(frame.payload);
        if (!parts) return {"<" + parts.error() + ">"};
        const std::uint8_t encoding = frame.payload[0];
        const auto description = id3::decode_id3_text(parts.value().description, encoding);
        const auto text = id3::decode_id3_text(parts.value().text, encoding);
        if (!description || !text) return {"<undecodable COMM>"};
        // Byte 0 of the payload is the text encoding and bytes 1 to 3 are the language, which is
        // copied as it stands.
        out.push_back(std::string(frame.payload.begin() + 1, frame.payload.begin() + 4) + "|" + description.value() +
                      "|" + text.value());
    }
    // Sorting makes the result independent of the order in which the frames were written, so tests
    // compare content only.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The stream adapter

TEST(TagLibPathStream, ReadsAreCutToTheStreamAndBoundedBeforeAllocating) {
    FakeStream fake;
    fake.virtual_prefix = 40 * kMiB;  // content exists only virtually: nothing is allocated for it
    fake.writable = false;
    auto stream = fake.stream();

    media::TagLibStream big(stream);
    big.seek(0);
    // 20 MiB really are available here, so the request is not shortened and runs into the
    // allocation limit. The read count of zero shows that the refusal came before the stream was
    // asked for data.
    EXPECT_TRUE(big.readBlock(20 * kMiB).isEmpty());
    EXPECT_EQ(big.failure(), media::kTagLibraryAllocationMessage);
    EXPECT_EQ(fake.count(FERNLOCK_STREAM_READ), 0u);

    // Near the end a huge request is cut to what is left.
    media::TagLibStream tail(stream);
    // The same 20 MiB request passes here, since only 100 bytes are left: the cut to the stream's
    // end has to come before the limit check. A separate adapter is used because the first one
    // keeps its failure.
    tail.seek(-100, TagLib::IOStream::End);
    EXPECT_EQ(tail.readBlock(20 * kMiB).size(), 100u);
    EXPECT_FALSE(tail.failed());

    // Below the limit a block arrives whole, moved at most 1 MiB per call.
    media::TagLibStream mid(stream);
    mid.seek(5);
    // Empties the log, so the loop below judges only the calls of this one block.
    fake.calls.clear();
    // Starting at offset 5, the block covers offsets 5 to 3 MiB + 9 and leaves the position at 3
    // MiB + 10. The odd size means that the last piece is smaller than the others.
    const TagLib::ByteVector block = mid.readBlock(3 * kMiB + 5);
    ASSERT_EQ(block.size(), 3 * kMiB + 5);
    EXPECT_EQ(static_cast<std::uint8_t>(block[0]), FakeStream::virtual_byte(5));
    EXPECT_EQ(static_cast<std::uint8_t>(block[block.size() - 1]), FakeStream::virtual_byte(3 * kMiB + 9));
    for (const auto& call : fake.calls) {
        if (call.op == FERNLOCK_STREAM_READ) {
            EXPECT_LE(call.last, static_cast<std::int64_t>(kMiB));
        }
    }
    EXPECT_EQ(mid.tell(), static_cast<long>(3 * kMiB + 10));
}

TEST(TagLibPathStream, FirstFailureIsKeptAndStopsEverythingAfter) {
    FakeStream fake(ascii("0123456789"));
    fake.fail_op = FERNLOCK_STREAM_READ;
    // The first block succeeds and the second read call fails, so the adapter has already been in
    // working order when the failure arrives.
    fake.fail_on_nth = 2;
    auto stream = fake.stream();
    media::TagLibStream io(stream);
    EXPECT_EQ(io.readBlock(4), TagLib::ByteVector("0123"));
    EXPECT_TRUE(io.readBlock(4).isEmpty());
    EXPECT_EQ(io.failure(), fernlock::kStreamFailedMessage);

    // From here on the number of stream calls must not grow: once failed, the adapter answers by
    // itself. Later edits by the tag library thus cannot reach a file that is already in doubt.
    const std::size_t calls = fake.calls.size();
    io.writeBlock("zz");
    io.insert("abc", 0, 0);
    io.seek(3);
    EXPECT_TRUE(io.readBlock(1).isEmpty());
    EXPECT_EQ(fake.calls.size(), calls);
    EXPECT_EQ(fake.data, ascii("0123456789"));
    EXPECT_FALSE(io.status().ok());
}

TEST(TagLibPathStream, WritesNeedAWritableStream) {
    FakeStream fake(ascii("abcdef"));
    fake.writable = false;
    auto stream = fake.stream();
    media::TagLibStream io(stream);
    EXPECT_TRUE(io.readOnly());
    io.writeBlock("x");
    // The refusal is recorded by the adapter itself; the zero write count shows that the caller's
    // stream was not even asked.
    EXPECT_EQ(io.failure(), fernlock::kReadOnlyStreamMessage);
    EXPECT_EQ(fake.count(FERNLOCK_STREAM_WRITE), 0u);
    EXPECT_EQ(fake.data, ascii("abcdef"));
}

TEST(TagLibPathStream, InsertRemoveAndTruncateKeepTheOtherBytes) {
    FakeStream fake(ascii("abcdef"));
    fake.max_transfer = 2;  // short transfers are looped over
    auto stream = fake.stream();
    media::TagLibStream io(stream);
    // Puts three bytes at offset 2 in place of one: "c" goes, "XYZ" comes, and "def" moves back by
    // two.
    io.insert("XYZ", 2, 1);
    EXPECT_EQ(fake.data, ascii("abXYZdef"));
    // Takes three bytes from offset 1, that is "bXY", and closes the gap.
    io.removeBlock(1, 3);
    EXPECT_EQ(fake.data, ascii("aZdef"));
    // Offset 5 is the end of the five bytes, so the write extends the file instead of replacing
    // anything.
    io.seek(5);
    io.writeBlock("gh");
    EXPECT_EQ(fake.data, ascii("aZdefgh"));
    io.truncate(3);
    EXPECT_EQ(fake.data, ascii("aZd"));
    // Before the start: the position stays, as with a file.
    io.seek(1);
    // Ten bytes before the end of a three-byte file would be a negative position. The seek is
    // ignored and does not count as a failure, so the position from the line before remains.
    io.seek(-10, TagLib::IOStream::End);
    EXPECT_EQ(io.tell(), 1);
    EXPECT_FALSE(io.failed());
}

TEST(TagLibPathStream, CompressedId3v2FramesMustInflateWithinTheLimit) {
    const auto compressed_frame = [](std::string_view id, const Bytes& payload) {
        // zlib needs an output buffer for the worst case. compress then sets `room` to the size
        // really used, and the buffer is shortened to it before it goes into the frame.
        uLongf room = compressBound(static_cast<uLong>(payload.size()));
        Bytes packed(room);
        EXPECT_EQ(compress(packed.data(), &room, payload.data(), static_cast<uLong>(payload.size())), Z_OK);
        packed.resize(room);
        // Compression and data length indicator flags, the inflated size first.
        const Bytes body = cat({syncsafe(static_cast<std::uint32_t>(payload.size())), packed});
        // 0x09 combines 0x08 for compression and 0x01 for the data length indicator, and the four
        // syncsafe bytes at the front of the body carry that length. The frame's own size counts
        // them too.
        return cat({ascii(id), syncsafe(static_cast<std::uint32_t>(body.size())), bytes({0, 0x09}), body});
    };
    const Bytes small = TagBuilder(4).raw(compressed_frame("TIT2", text_frame_payload("Packed title"))).build();
    const Outcome fine = adapt(wav(riff_chunk("id3 ", small)));
    EXPECT_EQ(field(fine, "title"), "Packed title");

    Bytes bomb_text = text_frame_payload("");
    // One repeated letter over 17 MiB compresses extremely well, so a small file asks for a large
    // allocation once it is inflated.
    bomb_text.resize(17 * kMiB, 'a');
    const Bytes bomb = TagBuilder(4).raw(compressed_frame("TIT2", bomb_text)).build();
    // Confirms that the file itself stays under 1 MiB, so the refusals below must come from the
    // inflated size and not from the size of the input.
    ASSERT_LT(bomb.size(), kMiB);
    // The same tag is tried inside a WAV chunk and in front of MPEG frames, because the limit has
    // to hold for both ways of reaching it.
    EXPECT_EQ(error_of(adapt(wav(riff_chunk("id3 ", bomb)))), media::kTagLibraryAllocationMessage);
    EXPECT_EQ(error_of(adapt(cat({bomb, mpeg_frames(3)}))), media::kTagLibraryAllocationMessage);
}

// ---------------------------------------------------------------------------
// Small operations

TEST(TagLibPathParts, SplitNumberTotalAndItemTexts) {
    const auto a = media::split_number_total("3/12");
    EXPECT_EQ(a.number, "3");
    EXPECT_EQ(a.total, "12");
    // Only the first slash splits, so "1/2/3" keeps "2/3" as its total and can be put together
    // again without loss.
    const auto b = media::split_number_total("1/2/3");
    EXPECT_EQ(b.number, "1");
    EXPECT_EQ(b.total, "2/3");
    // Without a slash the total is absent, which is not the same as an empty total.
    EXPECT_FALSE(media::split_number_total("7").total.has_value());

    using G = media::GenericItem;
    // The third item has no text. It is passed over in the comparison, so the artists read as "a",
    // "b"; order and count still have to match, as the two negative checks show.
    const std::vector<media::MediaItem> items = {
        {G::TrackArtist, "a"}, {G::TrackTitle, "t"}, {G::TrackArtist, std::nullopt}, {G::TrackArtist, "b"}};
    const std::vector<std::string> ab = {"a", "b"};
    const std::vector<std::string> ba = {"b", "a"};
    const std::vector<std::string> only_a = {"a"};
    EXPECT_TRUE(media::item_texts_equal(items, G::TrackArtist, ab));
    EXPECT_FALSE(media::item_texts_equal(items, G::TrackArtist, ba));
    EXPECT_FALSE(media::item_texts_equal(items, G::TrackArtist, only_a));
}

// ---------------------------------------------------------------------------
// Reports

TEST(TagLibPath, ReportKeysOrderAndFixedLists) {
    const Outcome run = adapt(wav(riff_chunk("id3 ", sample_id3())));
    ASSERT_TRUE(run.answer) << run.answer.error();
    const json::Json& report = run.answer.value();
    // Keys are collected in the order of the report, because that order is checked and not only
    // their presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json::members(report)) keys.push_back(key);
    const std::vector<std::string> expected = {
        "customNameStyle", "reservedCustomNames", "custom", "customWritable", "customMultiple",
        "multiWritableFields", "ok", "fields", "artwork", "raw", "multiple", "warnings", "format", "tagType",
        "artworkWritable", "writableFields"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(report["customNameStyle"], "vorbis");
    // Instead of repeating the whole list, the test pins its length and the entries at 0, 77 and
    // 80; inserting a name before one of these shifts it and shows up here.
    ASSERT_EQ(report["reservedCustomNames"].size(), 81u);
    EXPECT_EQ(report["reservedCustomNames"][0], "ALBUM");
    EXPECT_EQ(report["reservedCustomNames"][77], "UNSYNCEDLYRICS");
    EXPECT_EQ(report["reservedCustomNames"][80], "COVERARTMIME");
    EXPECT_EQ(report["customWritable"], false);
    EXPECT_EQ(report["customMultiple"], false);
    EXPECT_TRUE(report["multiWritableFields"].empty());
    EXPECT_TRUE(report["custom"].empty());
    EXPECT_EQ(report["format"], "Wav");
    EXPECT_EQ(report["tagType"], "Id3v2");
    EXPECT_EQ(report["artworkWritable"], true);
    EXPECT_EQ(report["writableFields"].size(), 22u);
    EXPECT_EQ(report["fields"].size(), 22u);
    EXPECT_EQ(report["fields"]["title"], "Old title");
    // The field joins what the raw list below shows as two items, TrackNumber "2" and TrackTotal
    // "9".
    EXPECT_EQ(report["fields"]["track"], "2/9");
    EXPECT_EQ(report["fields"]["year"], "1999");
    // Raw items in frame order by generic name; the PRIV frame names no item.
    EXPECT_EQ(json::dump(report["raw"]),
              R"([{"key":"TrackTitle","value":"Old title"},{"key":"TrackArtist","value":"Old artist"},)"
              R"({"key":"TrackNumber","value":"2"},{"key":"TrackTotal","value":"9"},)"
              R"({"key":"RecordingDate","value":"1999"}])");
}

TEST(TagLibPath, MultipleValuesAreListedAndWarned) {
    // An ID3v2.4 text frame separates its values with a NUL, so this single TPE1 frame holds two
    // artists.
    const Bytes id3 = TagBuilder(4).frame("TPE1", text_payload(3, cat({ascii("A"), bytes({0}), ascii("B")}))).build();
    const Outcome run = adapt(wav(riff_chunk("id3 ", id3)));
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(json::dump(run.answer.value()["multiple"]["artist"]), R"(["A","B"])");
    // The plain field shows the first value only; the complete list is under `multiple`, and the
    // warning tells that editing the field would replace both.
    EXPECT_EQ(field(run, "artist"), "A");
    EXPECT_EQ(json::dump(run.answer.value()["warnings"]), R"(["artist: multiple values; changing this field replaces them"])");
}

TEST(TagLibPath, OnlyASecondaryTagIsShownUntilAnEditCreatesTheId3v2Tag) {
    const Bytes list = info_list({{"INAM", "Info title"}, {"IART", "Info artist"}});
    const Bytes file = wav(list);
    const Outcome shown = adapt(file);
    ASSERT_TRUE(shown.answer) << shown.answer.error();
    EXPECT_EQ(field(shown, "title"), "Info title");
    // The tag type names the tag that an edit would write, although at this point the file holds
    // only an INFO list.
    EXPECT_EQ(shown.answer.value()["tagType"], "Id3v2");

    // The edit names only the album. Since nothing is copied over from the INFO list, the new
    // ID3v2 tag has no title, and the report then shows that tag instead of the list.
    const Outcome edited = adapt(file, R"({"album":"New album"})");
    ASSERT_TRUE(edited.answer) << edited.answer.error();
    // The report is the new ID3v2 tag; the INFO list is written back untouched.
    EXPECT_EQ(field(edited, "title"), "");
    EXPECT_EQ(field(edited, "album"), "New album");
    EXPECT_EQ(riff_chunk_bytes(edited.bytes, "LIST"), list);
    // Either spelling of the chunk id is accepted, as riff_chunk_bytes tells upper and lower case
    // apart.
    ASSERT_TRUE(riff_chunk_bytes(edited.bytes, "ID3 ") || riff_chunk_bytes(edited.bytes, "id3 "));
    EXPECT_EQ(riff_chunk_bytes(edited.bytes, "data"), riff_chunk("data", kPcm));
    EXPECT_EQ(field(adapt(edited.bytes), "album"), "New album");
}

TEST(TagLibPath, MpegSecondaryTagsAndId3v1TailStayAsTheyWere) {
    const Bytes frames = mpeg_frames(6);
    const Bytes tail = id3v1_tail("V1 title");
    const Outcome shown = adapt(cat({frames, tail}));
    ASSERT_TRUE(shown.answer) << shown.answer.error();
    EXPECT_EQ(shown.answer.value()["format"], "Mpeg");
    EXPECT_EQ(field(shown, "title"), "V1 title");

    const Outcome edited = adapt(cat({frames, tail}), R"({"title":"V2 title"})");
    ASSERT_TRUE(edited.answer) << edited.answer.error();
    EXPECT_EQ(field(edited, "title"), "V2 title");
    // Audio and old tail are compared as one block, so the test also notices bytes slipped in
    // between them. The ID3v1 title therefore still reads "V1 title" beside the new ID3v2 one.
    EXPECT_TRUE(ends_with(edited.bytes, cat({frames, tail})));
    EXPECT_EQ(edited.bytes[0], 'I');

    // No ID3v1 tail is made where there was none.
    const Outcome plain = adapt(frames, R"({"title":"Only v2","year":"2001"})");
    ASSERT_TRUE(plain.answer) << plain.answer.error();
    // The file has to end with the last audio frame; a newly added ID3v1 tag would be found behind
    // it.
    EXPECT_TRUE(ends_with(plain.bytes, frames));
    EXPECT_EQ(field(adapt(plain.bytes), "year"), "2001");
}

TEST(TagLibPath, AnEditThatLeavesNoId3v2TagAnswersWhatTheFileNowShows) {
    // The new or emptied ID3v2 tag is not written, so the file shows its
    // other tag again: the answer is that, as an inspection reads it.
    const Bytes mpeg = cat({mpeg_frames(6), id3v1_tail("V1 title")});
    const Bytes info = wav(info_list({{"INAM", "Info title"}, {"IART", "Info artist"}}));
    const Bytes tagged = cat({TagBuilder(4).frame("TIT2", text_payload(3, ascii("V2 title"))).padding(8).build(),
                              mpeg_frames(6), id3v1_tail("V1 title")});
    struct Case {
        const char* name;
        Bytes file;
        const char* edits;
        const char* title;
    };
    // The first three files fall back to the ID3v1 title, as that tail is not edited. In the WAV
    // file, clearing the title also removes it from the INFO list, so the title that is shown
    // afterwards is empty.
    const Case cases[] = {
        {"mpeg with an ID3v1 tail, no change", mpeg, "{}", "V1 title"},
        {"mpeg with an ID3v1 tail, title cleared", mpeg, R"({"title":""})", "V1 title"},
        {"mpeg whose only ID3v2 frame is cleared", tagged, R"({"title":""})", "V1 title"},
        {"wav with an INFO list, title cleared", info, R"({"title":""})", ""},
    };
    for (const auto& c : cases) {
        const Outcome edited = adapt(c.file, c.edits);
        ASSERT_TRUE(edited.answer) << c.name << ": " << edited.answer.error();
        const Outcome again = adapt(edited.bytes);
        ASSERT_TRUE(again.answer) << c.name << ": " << again.answer.error();
        // The whole reports are compared, so warnings, raw items and artwork must match a fresh
        // inspection too, not just the title.
        EXPECT_EQ(json::dump(edited.answer.value()), json::dump(again.answer.value())) << c.name;
        EXPECT_EQ(field(edited, "title"), c.title) << c.name;
    }
}

TEST(TagLibPath, AdtsTagIsLookedForAtTheStartOnly) {
    Bytes frames = adts_frames(8);
    // Audio bytes that happen to spell a tag header.
    const Bytes lookalike = cat({ascii("ID3"), bytes({4, 0, 0}), syncsafe(20)});
    // Offset 450 lies in the third 200-byte frame, 43 bytes behind its 7-byte header. The frame
    // headers stay intact, and only a search through the audio would come across these ten bytes.
    std::copy(lookalike.begin(), lookalike.end(), frames.begin() + 450);
    const Outcome shown = adapt(frames);
    ASSERT_TRUE(shown.answer) << shown.answer.error();
    // A file without a tag has an empty `fields` object, not the usual keys with empty texts.
    EXPECT_EQ(json::dump(shown.answer.value()["fields"]), "{}");

    const Outcome edited = adapt(cat({frames, id3v1_tail("Tail")}), R"({"title":"Front"})");
    ASSERT_TRUE(edited.answer) << edited.answer.error();
    EXPECT_TRUE(ends_with(edited.bytes, cat({frames, id3v1_tail("Tail")})));
    EXPECT_EQ(edited.bytes[0], 'I');
    const Outcome reread = adapt(edited.bytes);
    EXPECT_EQ(field(reread, "title"), "Front");
    EXPECT_EQ(reread.answer.value()["format"], "Aac");

    // Clearing every field removes the leading tag again.
    const Outcome cleared = adapt(edited.bytes, R"({"title":""})");
    ASSERT_TRUE(cleared.answer) << cleared.answer.error();
    // Comparing the complete file shows that the edit and its removal leave neither padding nor an
    // empty tag behind.
    EXPECT_EQ(cleared.bytes, cat({frames, id3v1_tail("Tail")}));
}

// ---------------------------------------------------------------------------
// Leading tags: their extent is the engine's own reading of the header

TEST(TagLibPathStream, Id3v2ExtentComesFromTheEngineHeaderChecks) {
    // `extent` tells three outcomes apart: 0 means there is no tag, a number is the length of the
    // whole tag, and nothing means that the header looks like a tag but cannot be measured.
    struct Case {
        const char* name;
        Bytes head;
        std::optional<std::uint64_t> extent;  // nothing: refused
    };
    // The size field leaves out the ten header bytes, so a size of 100 gives 110, or 120 when a
    // ten-byte footer follows. Most rows hold only those ten bytes, since the extent is worked out
    // from the header alone.
    const Case cases[] = {
        {"no tag", ascii("TAG and more"), 0},
        {"too short to say", ascii("ID"), 0},
        {"v2.4", header(4, 0, 0, syncsafe(100)), 110},
        {"v2.3", header(3, 0, 0, syncsafe(100)), 110},
        {"v2.4 with a footer", header(4, 0, 0x10, syncsafe(100)), 120},
        {"v2.4 experimental", header(4, 0, 0x20, syncsafe(100)), 110},
        {"v2.3 unsynchronised", header(3, 0, 0x80, syncsafe(100)), 110},
        {"v2.2", header(2, 0, 0, syncsafe(100)), 110},
        // v2.3 has no footer: the flag is undefined there.
        {"v2.3 with the footer flag", header(3, 0, 0x10, syncsafe(100)), std::nullopt},
        {"v2.2 compression", header(2, 0, 0x40, syncsafe(100)), std::nullopt},
        {"v2.5", header(5, 0, 0, syncsafe(100)), std::nullopt},
        {"size byte with the top bit", header(4, 0, 0, bytes({0, 0, 0x80, 0})), std::nullopt},
        {"ID3 in front of ADTS frames", cat({ascii("ID3"), bytes({0xFF, 0xF1, 0x50, 0x80, 0x19, 0x1F, 0xFC})}),
         std::nullopt},
        {"truncated header", ascii("ID3\x04\x00"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto extent = media::checked_id3v2_extent(c.head);
        EXPECT_EQ(extent ? std::optional<std::uint64_t>(*extent) : std::nullopt, c.extent) << c.name;
    }
}

TEST(TagLibPath, TagsTheEngineCannotMeasureStayReadOnly) {
    // What the tag library reads as a tag here reaches 10 bytes into the
    // audio (a footer v2.3 cannot have, or the header of the first frame).
    const Bytes footer_flag = TagBuilder(3).flags(0x10).frame("TIT2", text_payload(0, ascii("Old title"))).padding(16).build();
    const Bytes tag = sample_id3();
    // The 40 bytes cut off lie in the 64 bytes of padding. All frames are still there, but the
    // header now claims more bytes than the chunk holds.
    const Bytes short_chunk(tag.begin(), tag.end() - 40);
    const Bytes encrypted = TagBuilder(3)
                                .frame("TPE1", text_payload(0, ascii("Artist")))
                                .frame("TIT2", cat({bytes({0x80}), text_payload(0, ascii("Secret"))}), 0, 0x40)
                                .padding(16)
                                .build();
    // The same bit, 0x40 in the second flag byte, means encryption in v2.3 and grouping in v2.4.
    // Either way one extra byte stands in front of the text: the method there, the group here.
    const Bytes grouped = TagBuilder(4)
                              .frame("TIT2", cat({bytes({0x07}), text_payload(3, ascii("Grouped"))}), 0, 0x40)
                              .padding(16)
                              .build();
    struct Case {
        const char* name;
        Bytes file;
        const char* warning;
    };
    // Each file has one reason for being read-only and names the single warning it must give. The
    // reasons fall into headers that cannot be measured, tags or chunks whose bounds do not fit,
    // and frames that could not be written back faithfully.
    const Case cases[] = {
        {"mpeg, v2.3 tag with the footer flag", cat({footer_flag, mpeg_frames(6)}), media::kId3v2HeaderReadOnlyWarning},
        {"aac, v2.3 tag with the footer flag", cat({footer_flag, adts_frames(8)}), media::kId3v2HeaderReadOnlyWarning},
        {"aac, ID3 in front of the frames", cat({ascii("ID3"), adts_frames(8)}), media::kId3v2HeaderReadOnlyWarning},
        {"mpeg, ID3 in front of the frames", cat({ascii("ID3"), mpeg_frames(6)}), media::kId3v2HeaderReadOnlyWarning},
        {"aac, ID3v2.5 header", cat({header(5, 0, 0, syncsafe(0)), adts_frames(8)}), media::kId3v2HeaderReadOnlyWarning},
        {"mpeg, ID3 inside junk before the frames",
         cat({Bytes(20, 0), header(4, 0, 0, syncsafe(10)), Bytes(10, 0), mpeg_frames(6)}), media::kDisplacedId3v2Message},
        {"wav, ID3 chunk with the footer flag on v2.3", wav(riff_chunk("ID3 ", footer_flag)),
         media::kId3v2HeaderReadOnlyWarning},
        {"wav, ID3 chunk shorter than its tag", wav(riff_chunk("id3 ", short_chunk)), media::kId3v2ExtentReadOnlyWarning},
        {"wav, two ID3 chunks", wav(cat({riff_chunk("ID3 ", tag), riff_chunk("id3 ", tag)})),
         media::kDuplicateId3v2ChunksWarning},
        {"wav, bytes after the last chunk", cat({wav(riff_chunk("id3 ", tag)), bytes({1, 2, 3})}),
         media::kUncoveredChunksWarning},
        {"aiff, bytes after the last chunk", cat({aiff(Bytes{}), bytes({1, 2})}), media::kUncoveredChunksWarning},
        {"aiff, ID3 chunk with the footer flag on v2.3",
         aiff(cat({ascii("ID3 "), be32(static_cast<std::uint32_t>(footer_flag.size())), footer_flag})),
         media::kId3v2HeaderReadOnlyWarning},
        // Frames the tag library would write back without their flags, their
        // method or group byte then read as text.
        {"mpeg, v2.3 tag with an encrypted frame",
         cat({encrypted, mpeg_frames(6)}), media::kOpaqueId3v2FramesWarning},
        {"wav, v2.4 tag with a grouped frame", wav(riff_chunk("id3 ", grouped)), media::kOpaqueId3v2FramesWarning},
    };
    for (const auto& c : cases) {
        const Outcome shown = adapt(c.file);
        ASSERT_TRUE(shown.answer) << c.name << ": " << shown.answer.error();
        const json::Json& report = shown.answer.value();
        EXPECT_EQ(report["sourceReadOnly"], true) << c.name;
        // The array is compared as a whole, so an additional warning fails the test as much as a
        // missing one.
        EXPECT_EQ(json::dump(report["warnings"]), json::dump(json::Json::array({c.warning}))) << c.name;
        EXPECT_EQ(json::dump(report["writableFields"]), "[]") << c.name;
        EXPECT_EQ(report["artworkWritable"], false) << c.name;
        // The flag is added behind the regular keys, so the order checked in the report test is
        // not disturbed.
        EXPECT_EQ(json::members(report).back().first, "sourceReadOnly") << c.name;

        // A change is refused before anything is written.
        FakeStream changed(c.file);
        EXPECT_EQ(error_of(adapt(changed, R"({"title":"New title"})")), media::kReadOnlySourceMessage) << c.name;
        EXPECT_EQ(changed.count(FERNLOCK_STREAM_WRITE) + changed.count(FERNLOCK_STREAM_SET_LENGTH), 0u) << c.name;
        EXPECT_EQ(changed.data, c.file) << c.name;

        // Edits that change nothing answer the report and write nothing.
        const std::string same = R"({"title":")" + report["fields"].value("title", "") + R"(","__artwork":)" +
                                 json::dump(report["artwork"]) + "}";
        // `same` sends back the title and artwork that the report showed. This proves that the
        // refusal depends on a real change and not on which keys an edit contains. A writable file
        // behaves differently: there even "{}" is saved.
        for (const std::string& edits : {std::string("{}"), same}) {
            FakeStream unchanged(c.file);
            const Outcome run = adapt(unchanged, edits.c_str());
            ASSERT_TRUE(run.answer) << c.name << ": " << run.answer.error();
            EXPECT_EQ(json::dump(run.answer.value()), json::dump(report)) << c.name;
            // Writes and length changes are added up, so a single check rules out both.
            EXPECT_EQ(unchanged.count(FERNLOCK_STREAM_WRITE) + unchanged.count(FERNLOCK_STREAM_SET_LENGTH), 0u)
                << c.name;
        }
    }
}

TEST(TagLibPath, MeasuredLeadingTagsAreRewrittenOverTheirOwnBytesOnly) {
    const Bytes title = text_payload(0, ascii("Old title"));
    // Stands behind the first tag and belongs to `rest`, so it must survive the edits byte for
    // byte. Once the first tag is cleared away, this one leads the file and its title "Second"
    // appears.
    const Bytes second = TagBuilder(3).frame("TIT2", text_payload(0, ascii("Second"))).padding(8).build();
    struct Case {
        const char* name;
        Bytes tag;
        Bytes rest;  // everything behind the tag, kept byte for byte
        const char* left = "";  // the title shown once the tag is cleared away
    };
    // The headers cover the accepted variants: footer, unsynchronised, v2.2 and experimental. The
    // PRIV bytes contain 0xFF 0xE0 and 0xFF 0x00, the pairs that unsynchronisation has to break
    // up.
    const Case cases[] = {
        {"mpeg, v2.4 tag with a real footer", TagBuilder(4).frame("TIT2", title).padding(16).footer().build(),
         mpeg_frames(5)},
        {"aac, v2.4 tag with a real footer", TagBuilder(4).frame("TIT2", title).padding(16).footer().build(),
         adts_frames(6)},
        {"mpeg, unsynchronised v2.3 tag",
         TagBuilder(3).frame("TIT2", title).frame("PRIV", cat({ascii("o"), bytes({0, 0xFF, 0xE0, 0xFF, 0})})).unsynchronised().build(),
         mpeg_frames(5)},
        {"aac, v2.2 tag", TagBuilder(2).frame("TT2", title).padding(4).build(), adts_frames(6)},
        {"mpeg, experimental v2.4 tag", TagBuilder(4).flags(0x20).frame("TIT2", title).build(), mpeg_frames(5)},
        // The tag library reads the second tag as padding of the first.
        {"mpeg, a second tag behind the first", TagBuilder(4).frame("TIT2", title).build(),
         cat({second, mpeg_frames(5)}), "Second"},
    };
    // A leading tag as the test reads its header: ten bytes and the size field.
    const auto whole_tag = [](const Bytes& bytes, std::size_t length) {
        // An empty range is fine, because clearing the last field may remove the tag altogether.
        if (length == 0) return true;
        // A footer flag is refused along with a missing mark, since the sum below allows for the
        // ten header bytes only; a rewritten tag must therefore come without a footer.
        if (length < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3' || (bytes[5] & 0x10) != 0) return false;
        // Each size byte carries seven bits, hence the steps of 21, 14 and 7. Size bytes 0, 0, 1,
        // 0 mean 128 and so a tag of 138 bytes, which must fill the space before `rest` exactly.
        return 10u + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]) == length;
    };
    for (const auto& c : cases) {
        const Bytes file = cat({c.tag, c.rest});
        const Outcome shown = adapt(file);
        ASSERT_TRUE(shown.answer) << c.name << ": " << shown.answer.error();
        EXPECT_FALSE(shown.answer.value().contains("sourceReadOnly")) << c.name;
        EXPECT_EQ(field(shown, "title"), "Old title") << c.name;

        // One edit makes the tag grow and the other removes its title, so the bytes behind it have
        // to stay intact whether they move back or forward.
        const std::pair<const char*, std::string> runs[] = {
            {R"({"title":"A new and much longer title"})", "A new and much longer title"},
            {R"({"title":""})", c.left},
        };
        for (const auto& [edits, reread_title] : runs) {
            const Outcome edited = adapt(file, edits);
            ASSERT_TRUE(edited.answer) << c.name << ": " << edited.answer.error();
            // This has to hold before the next line: the subtraction there takes for granted that
            // `rest` forms the end of the file.
            ASSERT_TRUE(ends_with(edited.bytes, c.rest)) << c.name << " " << edits;
            EXPECT_TRUE(whole_tag(edited.bytes, edited.bytes.size() - c.rest.size())) << c.name << " " << edits;
            // A file without any tag shows no fields at all.
            const Outcome reread = adapt(edited.bytes);
            ASSERT_TRUE(reread.answer) << c.name << ": " << reread.answer.error();
            EXPECT_EQ(reread.answer.value()["fields"].value("title", ""), reread_title) << c.name << " " << edits;
        }
    }
}

// ---------------------------------------------------------------------------
// Edits

TEST(TagLibPath, FieldEditsOnEveryId3v2Type) {
    struct Case {
        const char* name;
        Bytes file;
        const char* format;
    };
    const Bytes id3 = sample_id3();
    const Case cases[] = {
        {"wav", wav(riff_chunk("id3 ", id3)), "Wav"},
        {"aiff", aiff(cat({ascii("ID3 "), be32(static_cast<std::uint32_t>(id3.size())), id3})), "Aiff"},
        {"mpeg", cat({id3, mpeg_frames(5)}), "Mpeg"},
        {"aac", cat({id3, adts_frames(6)}), "Aac"},
        {"aac without tag", adts_frames(6), "Aac"},
    };
    // The edits mix replaced, added and cleared fields, with a title outside ASCII. "1/2/3" checks
    // that a number with two slashes survives being split into number and total and joined again.
    const char* edits =
        R"({"title":"Ünïcode title","track":"3/12","disc":"1/2/3","year":"","genre":"Jazz",)"
        R"("comment":"Some words","catalog":"CAT-1","barcode":"0123","bpm":"120","publisher":"Pub"})";
    for (const auto& c : cases) {
        const Outcome edited = adapt(c.file, edits);
        ASSERT_TRUE(edited.answer) << c.name << ": " << edited.answer.error();
        // What the report says from memory is what a fresh read finds.
        const Outcome reread = adapt(edited.bytes);
        ASSERT_TRUE(reread.answer) << c.name << ": " << reread.answer.error();
        // The report of the edit comes from memory, so comparing it with a second run shows
        // whether the file really holds what was reported.
        EXPECT_EQ(json::dump(edited.answer.value()["fields"]), json::dump(reread.answer.value()["fields"])) << c.name;
        EXPECT_EQ(reread.answer.value()["format"], c.format) << c.name;
        EXPECT_EQ(field(reread, "title"), "Ünïcode title") << c.name;
        EXPECT_EQ(field(reread, "track"), "3/12") << c.name;
        EXPECT_EQ(field(reread, "disc"), "1/2/3") << c.name;
        EXPECT_EQ(field(reread, "year"), "") << c.name;
        EXPECT_EQ(field(reread, "comment"), "Some words") << c.name;
        EXPECT_EQ(field(reread, "catalog"), "CAT-1") << c.name;
        EXPECT_EQ(field(reread, "barcode"), "0123") << c.name;
        EXPECT_EQ(field(reread, "bpm"), "120") << c.name;
        EXPECT_EQ(field(reread, "publisher"), "Pub") << c.name;
        // The edit leaves the artist out, so the old one must stay; only the file that started
        // without a tag has none.
        EXPECT_EQ(field(reread, "artist"), c.name == std::string("aac without tag") ? "" : "Old artist") << c.name;
        // Frames no field names survive.
        if (c.name != std::string("aac without tag")) {
            EXPECT_TRUE(contains(edited.bytes, cat({ascii("owner"), bytes({0, 1, 2, 3})}))) << c.name;
        }
        // Only the WAV and AIFF fixtures contain kPcm; the other two containers are let through by
        // name or format.
        EXPECT_TRUE(contains(edited.bytes, kPcm) || c.name == std::string("mpeg") || c.format == std::string("Aac"))
            << c.name;
    }
}

TEST(TagLibPath, ClearingAndNumberTotals) {
    const Bytes file = wav(riff_chunk("id3 ", sample_id3()));
    struct Case {
        const char* edits;
        const char* key;
        const char* shown;
        const char* raw;  // the raw listing after the edit
    };
    // The raw listings also show where an item ends up. A changed track is removed and added at
    // the end, behind RecordingDate, while an edit equal to the stored value leaves the item in
    // its place.
    const Case cases[] = {
        // A track without total also drops the old total.
        {R"({"track":"3"})", "track", "3",
         R"([{"key":"TrackTitle","value":"Old title"},{"key":"TrackArtist","value":"Old artist"},)"
         R"({"key":"RecordingDate","value":"1999"},{"key":"TrackNumber","value":"3"}])"},
        {R"({"track":""})", "track", "",
         R"([{"key":"TrackTitle","value":"Old title"},{"key":"TrackArtist","value":"Old artist"},)"
         R"({"key":"RecordingDate","value":"1999"}])"},
        {R"({"title":"","year":""})", "title", "",
         R"([{"key":"TrackArtist","value":"Old artist"},{"key":"TrackNumber","value":"2"},{"key":"TrackTotal","value":"9"}])"},
        // Equal to what is stored: nothing moves.
        {R"({"title":"Old title","track":"2/9"})", "title", "Old title",
         R"([{"key":"TrackTitle","value":"Old title"},{"key":"TrackArtist","value":"Old artist"},)"
         R"({"key":"TrackNumber","value":"2"},{"key":"TrackTotal","value":"9"},{"key":"RecordingDate","value":"1999"}])"},
        {R"({"__values":{},"__custom":{}})", "year", "1999",
         R"([{"key":"TrackTitle","value":"Old title"},{"key":"TrackArtist","value":"Old artist"},)"
         R"({"key":"TrackNumber","value":"2"},{"key":"TrackTotal","value":"9"},{"key":"RecordingDate","value":"1999"}])"},
    };
    for (const auto& c : cases) {
        const Outcome run = adapt(file, c.edits);
        ASSERT_TRUE(run.answer) << c.edits << ": " << run.answer.error();
        EXPECT_EQ(field(run, c.key), c.shown) << c.edits;
        EXPECT_EQ(json::dump(run.answer.value()["raw"]), c.raw) << c.edits;
        // A fresh inspection has to list the same items in the same order, which shows that the
        // order in memory is also the order in the file.
        EXPECT_EQ(json::dump(adapt(run.bytes).answer.value()["raw"]), c.raw) << c.edits;
    }
}

// The comment field is an undescribed COMM frame in English, whatever the
// file type; comments with a description are other frames and stay.
TEST(TagLibPath, CommentIsWrittenInEnglishBesideDescribedComments) {
    const Bytes id3 = TagBuilder(4)
                          .frame("TIT2", text_frame_payload("Old title"))
                          .frame("COMM", comm_payload(0, "eng", {}, ascii("Old words")))
                          .frame("COMM", comm_payload(0, "eng", ascii("Note"), ascii("Described words")))
                          .frame("COMM", comm_payload(3, "fra", ascii("Remarque"), ascii("Mots")))
                          .padding(32)
                          .build();
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"wav", wav(riff_chunk("id3 ", id3))},
        {"aiff", aiff(cat({ascii("ID3 "), be32(static_cast<std::uint32_t>(id3.size())), id3}))},
        {"mpeg", cat({id3, mpeg_frames(5)})},
        {"aac", cat({id3, adts_frames(6)})},
        {"wav without tag", wav({})},
    };
    for (const auto& c : cases) {
        const bool tagged = c.name != std::string("wav without tag");
        if (tagged) {
            // In sorted order the described English comment comes first, since "N" is lower than
            // the "|" that stands there when the description is empty.
            const std::vector<std::string> before = {"eng|Note|Described words", "eng||Old words", "fra|Remarque|Mots"};
            // Checks the fixture before the edit, so a mistake in building the tag is not taken
            // for an effect of the edit.
            ASSERT_EQ(comment_frames(c.file), before) << c.name;
        }
        const Outcome edited = adapt(c.file, R"({"comment":"New words"})");
        ASSERT_TRUE(edited.answer) << c.name << ": " << edited.answer.error();
        std::vector<std::string> expected = {"eng||New words"};
        // Just the undescribed English comment changes its text. The described English one and the
        // French one must come through as they were.
        if (tagged) expected = {"eng|Note|Described words", "eng||New words", "fra|Remarque|Mots"};
        EXPECT_EQ(comment_frames(edited.bytes), expected) << c.name;
        EXPECT_EQ(field(adapt(edited.bytes), "comment"), "New words") << c.name;
    }
}

// Readers that prefer a WAV file's INFO list must see what the edit wrote:
// a standard field the edit changes is written into the INFO items that hold
// it (a cleared field drops them), every other item keeps its bytes, and no
// list is created where there was none.
TEST(TagLibPath, EditedFieldsReachTheInfoList) {
    // Takes finished items, which allows lists that info_list cannot produce: a value without its
    // NUL, or an item whose size reaches beyond the list.
    const auto list_of = [](std::initializer_list<Bytes> items) {
        Bytes body = ascii("INFO");
        for (const auto& item : items) body = cat({body, item});
        return riff_chunk("LIST", body);
    };
    const Bytes ffmpeg_like = info_list({{"IART", "A"}, {"INAM", "Old"}, {"ISFT", "Lavf59.27.100"}});
    const Bytes id3_old = riff_chunk(
        "id3 ", TagBuilder(4).frame("TIT2", text_frame_payload("Old")).frame("TALB", text_frame_payload("Al")).build());
    struct Case {
        const char* name;
        Bytes list;  // the INFO list, ahead of the audio as ffmpeg writes it
        Bytes id3;   // an ID3v2 chunk behind the audio, or nothing
        const char* edits;
        // No value means that the file must have no LIST chunk after the edit.
        std::optional<Bytes> expected;  // the INFO list after the edit
    };
    // In the row with several items, artist and comment are cleared and lose IART and ICMT, and
    // the track text goes into both ITRK and IPRT. The album artist has no item in the list and
    // adds none, while IENG is not edited and stays.
    const Case cases[] = {
        // Without an ID3v2 tag the INFO list is what the file showed: fields
        // an edit repeats from it are not changed.
        {"title changed", ffmpeg_like, {}, R"({"title":"New title","artist":"A","album":""})",
         info_list({{"IART", "A"}, {"INAM", "New title"}, {"ISFT", "Lavf59.27.100"}})},
        {"title cleared", ffmpeg_like, id3_old, R"({"title":""})", info_list({{"IART", "A"}, {"ISFT", "Lavf59.27.100"}})},
        {"fields the list does not hold", ffmpeg_like, id3_old, R"({"album":"Other","composer":"C"})", ffmpeg_like},
        // "Old" and its NUL are 4 bytes, "Longer" and its NUL 7: the item gains
        // a pad byte, and the next case drops one.
        {"odd-length item gains its pad byte", ffmpeg_like, {}, R"({"title":"Longer"})",
         info_list({{"IART", "A"}, {"INAM", "Longer"}, {"ISFT", "Lavf59.27.100"}})},
        {"pad byte dropped", info_list({{"INAM", "Longer"}, {"IART", "A"}}), {}, R"({"title":"Odd"})",
         info_list({{"INAM", "Odd"}, {"IART", "A"}})},
        {"several items, both track ids",
         info_list({{"INAM", "t"}, {"IART", "a"}, {"IPRD", "al"}, {"ICRD", "1999"}, {"ITRK", "2"}, {"IPRT", "2"},
                    {"IGNR", "g"}, {"ICMT", "c"}, {"IMUS", "m"}, {"ICOP", "cp"}, {"ILNG", "l"}, {"IENG", "e"}}),
         {},
         R"({"title":"T2","artist":"","album":"Album","year":"2001","track":"3/12","genre":"Rock","comment":"",)"
         R"("composer":"M","copyright":"(c) 2001","language":"eng","albumArtist":"AA"})",
         info_list({{"INAM", "T2"}, {"IPRD", "Album"}, {"ICRD", "2001"}, {"ITRK", "3/12"}, {"IPRT", "3/12"},
                    {"IGNR", "Rock"}, {"IMUS", "M"}, {"ICOP", "(c) 2001"}, {"ILNG", "eng"}, {"IENG", "e"}})},
        // Equal to the ID3v2 tag, the title is not edited; the artist is.
        {"field the edit leaves as it was", ffmpeg_like, id3_old, R"({"title":"Old","artist":"B"})",
         info_list({{"IART", "B"}, {"INAM", "Old"}, {"ISFT", "Lavf59.27.100"}})},
        // An item already holding the new text keeps its own bytes (here without a NUL).
        {"item already holding the text", list_of({riff_chunk("INAM", ascii("New")), riff_chunk("IART", ascii("A"))}),
         {}, R"({"title":"New"})", list_of({riff_chunk("INAM", ascii("New")), riff_chunk("IART", ascii("A"))})},
        // What follows an item that overruns the list is kept as it is.
        {"overrunning item", list_of({riff_chunk("INAM", ascii("Old")), cat({ascii("ICMT"), le32(100), ascii("xy")})}),
         {}, R"({"title":"T","comment":"c"})",
         list_of({riff_chunk("INAM", cat({ascii("T"), bytes({0})})), cat({ascii("ICMT"), le32(100), ascii("xy")})})},
        {"no INFO list", {}, {}, R"({"title":"New"})", std::nullopt},
    };
    for (const auto& c : cases) {
        // The argument order of `wav` matters here: the first argument lands behind the audio and
        // the second before it.
        const Outcome run = adapt(wav(c.id3, c.list), c.edits);
        ASSERT_TRUE(run.answer) << c.name << ": " << run.answer.error();
        EXPECT_EQ(riff_chunk_bytes(run.bytes, "LIST"), c.expected) << c.name;
        EXPECT_EQ(riff_chunk_bytes(run.bytes, "data"), riff_chunk("data", kPcm)) << c.name;
        // Items that grow or shrink also change the LIST and RIFF sizes. A size that was not
        // updated would leave the chunk walk short of the end of the file or beyond it.
        EXPECT_TRUE(riff_sizes_consistent(run.bytes)) << c.name;
        // The report from memory is what a fresh read finds.
        const Outcome reread = adapt(run.bytes);
        ASSERT_TRUE(reread.answer) << c.name << ": " << reread.answer.error();
        EXPECT_EQ(json::dump(reread.answer.value()["fields"]), json::dump(run.answer.value()["fields"])) << c.name;
    }
}

TEST(TagLibPath, AnEditWhoseTagsWouldNotReadBackIsRefused) {
    // A title frame whose text encoding byte is none of the four: the tag
    // library shows some text for it but would write the frame back empty.
    const Bytes tag = TagBuilder(3)
                          .frame("TIT2", bytes({0xFE, 0xFF, 0xF3, 0x00, 0x6C, 0x64, 0x00}))
                          .frame("TPE1", text_payload(0, ascii("Band")))
                          .padding(16)
                          .build();
    const Bytes file = cat({tag, mpeg_frames(6)});
    const Outcome shown = adapt(file);
    ASSERT_TRUE(shown.answer) << shown.answer.error();
    FakeStream fake(file);
    // The edit touches only the artist and is refused all the same, because saving rewrites the
    // whole tag and the title frame would not come back as it was shown.
    EXPECT_EQ(error_of(adapt(fake, R"({"artist":"New band"})")), media::kWrittenTagMismatchMessage);
    EXPECT_EQ(fake.data, file);
}

TEST(TagLibPath, RefusedEditsLeaveTheStreamUntouched) {
    const Bytes file = wav(riff_chunk("id3 ", sample_id3()));
    // One character above the longest accepted text of 65536, which is tried at the end of this
    // test.
    const std::string long_title = R"({"title":")" + std::string(65537, 'x') + R"("})";
    struct Case {
        std::string edits;
        const char* message;
    };
    // Several rows pair something valid with something invalid, such as a good title beside an
    // unknown key: one bad entry refuses the whole edit. In the comment row the JSON escape puts a
    // NUL into the decoded text, not into the JSON itself.
    const Case cases[] = {
        {"[1]", "Edits must be an object"},
        {R"({"title":null})", "Fields must be strings"},
        {R"({"title":"a","__lyrics":[]})", "Unknown metadata field"},
        {R"({"__values":[]})", "__values must be an object"},
        {R"({"__custom":"x"})", "__custom must be an object"},
        {R"({"__values":{"title":["A","B"]}})", "Multiple-value editing unavailable for this container"},
        {R"({"__custom":{"MOOD":["calm"]}})", "Custom editing unavailable for this container"},
        {long_title, "Invalid metadata field"},
        {R"({"comment":"a\u0000b"})", "Invalid metadata field"},
        {R"({"__artwork":{}})", "Artwork must be an array"},
    };
    for (const auto& c : cases) {
        FakeStream fake(file);
        const Outcome run = adapt(fake, c.edits.c_str());
        // Only the first 60 characters of the edits are printed, as one of them is longer than 64
        // KiB.
        EXPECT_EQ(error_of(run), c.message) << c.edits.substr(0, 60);
        EXPECT_EQ(fake.count(FERNLOCK_STREAM_WRITE), 0u) << c.edits.substr(0, 60);
        EXPECT_EQ(fake.count(FERNLOCK_STREAM_SET_LENGTH), 0u) << c.edits.substr(0, 60);
    }
    // The longest accepted text.
    const std::string longest = R"({"title":")" + std::string(65536, 'x') + R"("})";
    const Outcome run = adapt(file, longest.c_str());
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(field(run, "title").size(), 65536u);
}

TEST(TagLibPath, EmptyEditsStillSave) {
    FakeStream fake(wav(riff_chunk("id3 ", sample_id3())));
    const Outcome run = adapt(fake, "{}");
    ASSERT_TRUE(run.answer) << run.answer.error();
    // An empty edit object is not an inspection: the tag is written again although no field
    // changes.
    EXPECT_GT(fake.count(FERNLOCK_STREAM_WRITE), 0u);
    EXPECT_EQ(field(run, "title"), "Old title");
}

// ---------------------------------------------------------------------------
// Artwork

TEST(TagLibPath, ArtworkKeepReorderAndReplace) {
    const Bytes red = png(2, 0x11);
    const Bytes blue = png(3, 0x22);
    const Bytes id3 = TagBuilder(4)
                          .frame("TIT2", text_frame_payload("Pictures"))
                          .frame("APIC", apic_payload(red, 3, "front"))
                          .frame("APIC", apic_payload(blue, 4, "back"))
                          .build();
    const Bytes file = wav(riff_chunk("id3 ", id3));
    const Outcome shown = adapt(file);
    ASSERT_TRUE(shown.answer) << shown.answer.error();
    // These records carry `sourceIndex`, which ties each one to a picture already in the file. The
    // edits below are put together from them.
    const json::Json entries = shown.answer.value()["artwork"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["description"], "front");
    EXPECT_EQ(entries[1]["sourceIndex"], 1);

    // The inspection's own array keeps every picture as it was.
    const std::string same = R"({"__artwork":)" + json::dump(entries) + "}";
    // Sending back exactly what the inspection gave is the plain case of keeping pictures: number,
    // order and contents must not change.
    const Outcome kept = adapt(file, same.c_str());
    ASSERT_TRUE(kept.answer) << kept.answer.error();
    EXPECT_EQ(json::dump(kept.answer.value()["artwork"]), json::dump(entries));

    // Reversed: the pictures swap places and keep their bytes.
    const std::string reversed = "{\"__artwork\":[" + json::dump(entries[1]) + "," + json::dump(entries[0]) + "]}";
    const Outcome swapped = adapt(file, reversed.c_str());
    ASSERT_TRUE(swapped.answer) << swapped.answer.error();
    // Read from the edited file, not from the report of the edit, so the new order is known to
    // have been saved.
    const json::Json after = adapt(swapped.bytes).answer.value()["artwork"];
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["data"], entries[1]["data"]);
    EXPECT_EQ(after[0]["description"], "back");
    EXPECT_EQ(after[1]["data"], entries[0]["data"]);
    // Indexes are given anew by position: the picture that was number 1 is now number 0, so a
    // record from an earlier inspection should not be reused after an edit.
    EXPECT_EQ(after[0]["sourceIndex"], 0);

    // A changed description makes an item a new record; a kept one stays.
    json::Json changed = entries[0];
    changed["description"] = "renamed";
    // Puts a new picture between two that came from the file. The last record still says index 1
    // although it stands third, so the record has to be matched by its index and not by its place
    // in the array.
    const std::string mixed = "{\"__artwork\":[" + json::dump(changed) + "," + picture_record(png(5, 0x33), 0, "new") +
                              "," + json::dump(entries[1]) + "]}";
    const Outcome replaced = adapt(file, mixed.c_str());
    ASSERT_TRUE(replaced.answer) << replaced.answer.error();
    const json::Json three = adapt(replaced.bytes).answer.value()["artwork"];
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0]["description"], "renamed");
    // Changing the description leaves the image bytes alone; they come back exactly as they were
    // sent.
    EXPECT_EQ(three[0]["data"], entries[0]["data"]);
    EXPECT_EQ(three[1]["description"], "new");
    EXPECT_EQ(three[2]["data"], entries[1]["data"]);

    // Clearing.
    const Outcome cleared = adapt(file, R"({"__artwork":[]})");
    ASSERT_TRUE(cleared.answer) << cleared.answer.error();
    EXPECT_TRUE(adapt(cleared.bytes).answer.value()["artwork"].empty());
    // Removing all pictures must not take the text frames of the same tag with it.
    EXPECT_EQ(field(adapt(cleared.bytes), "title"), "Pictures");
}

TEST(TagLibPath, ArtworkBounds) {
    const std::string record = picture_record(png(2, 1), 3, "");
    std::string many = R"({"__artwork":[)";
    // 65 records are one more than allowed. They are small, so the count is what refuses them and
    // not the total size.
    for (int i = 0; i < 65; ++i) many += (i ? "," : "") + record;
    many += "]}";
    const Bytes file = wav(riff_chunk("id3 ", sample_id3()));
    EXPECT_EQ(error_of(adapt(file, many.c_str())), "At most 64 pictures are supported");

    // Two 8 MiB pictures exceed the new-image budget. The picture check reads
    // only the PNG header, so the rest may be anything.
    Bytes huge = png(2, 1);
    huge.resize(8 * kMiB, 0);
    const std::string huge_record = picture_record(huge, 3, "");
    // The two large images add up to exactly 16 MiB, and the small third one takes the sum beyond
    // it.
    const std::string pair = "{\"__artwork\":[" + huge_record + "," + huge_record + "," + record + "]}";
    EXPECT_EQ(error_of(adapt(file, pair.c_str())), "Artwork exceeds 16 MiB");

    // A shown tag of 65 pictures cannot be inspected.
    TagBuilder builder(4);
    // Each picture gets its own filler and description, so the tag does not consist of 65 copies
    // of one frame. Here the bound is met while reading, and a plain inspection already fails.
    for (int i = 0; i < 65; ++i) builder.frame("APIC", apic_payload(png(2, i), 3, "p" + std::to_string(i)));
    EXPECT_EQ(error_of(adapt(wav(riff_chunk("id3 ", builder.build())))),
              "Embedded artwork exceeds 64 pictures/16 MiB inspection bounds");

    EXPECT_EQ(error_of(adapt(file, R"({"__artwork":[{"mime":"image/png"}]})")).empty(), false);
}

// ---------------------------------------------------------------------------
// Stream failures

TEST(TagLibPath, AFailingOrCancelledStreamIsNeverASuccess) {
    const char* edits = R"({"title":"A much longer title that moves the audio","album":"X"})";
    // One file for each container, since each takes its own path when saving. The first starts
    // with an empty tag of ten bytes, so the new tag has to push the audio back.
    const Bytes files[] = {
        cat({ascii("ID3"), bytes({4, 0, 0}), syncsafe(0), mpeg_frames(4), id3v1_tail("tail")}),
        wav(cat({riff_chunk("id3 ", sample_id3()), info_list({{"INAM", "i"}})})),
        aiff(cat({ascii("ID3 "), be32(static_cast<std::uint32_t>(sample_id3().size())), sample_id3()})),
        cat({sample_id3(), adts_frames(4)}),
    };
    for (const auto& file : files) {
        // An undisturbed run comes first, to learn how many calls an edit makes; the loops below
        // take their limits from it.
        FakeStream whole(file);
        const Outcome done = adapt(whole, edits);
        ASSERT_TRUE(done.answer) << done.answer.error();
        const std::size_t total = whole.calls.size();
        ASSERT_GT(total, 10u);
        // Cut the conversation off after every call in turn.
        for (std::size_t after = 0; after < total; ++after) {
            FakeStream fake(file);
            fake.cancel_after = after;
            EXPECT_EQ(error_of(adapt(fake, edits)), fernlock::kStreamFailedMessage) << "after " << after;
        }
        // A single refused write, flush or resize.
        for (std::uint32_t op : {FERNLOCK_STREAM_WRITE, FERNLOCK_STREAM_FLUSH, FERNLOCK_STREAM_SET_LENGTH}) {
            // Skips operations that the undisturbed run did not use for this file, as there would
            // be no call to refuse.
            if (whole.count(op) == 0) continue;
            FakeStream fake(file);
            fake.fail_op = op;
            // Refuses the last call of its kind, the latest moment at which an error could still
            // be overlooked.
            fake.fail_on_nth = whole.count(op);
            EXPECT_EQ(error_of(adapt(fake, edits)), fernlock::kStreamFailedMessage) << "op " << op;
        }
        // Writes that claim success but store nothing are caught by the read-back.
        FakeStream lost(file);
        lost.lose_writes = true;
        // No particular message is required, only that the run does not end as a success.
        EXPECT_FALSE(adapt(lost, edits).answer.ok());
    }
}

TEST(TagLibPath, EntryAnswersThroughTheReplyCallback) {
    struct Reply {
        std::string json;
        int calls = 0;
    } reply;
    FakeStream fake(wav(riff_chunk("id3 ", sample_id3())));
    const std::string edits = R"({"artist":"Entry"})";
    fernlock_media_adapter(
        &FakeStream::callback, &fake, edits.data(), edits.size(),
        [](const char* json, uint64_t length, const uint8_t*, uint64_t bytes_length, void* context) {
            auto* r = static_cast<Reply*>(context);
            r->json.assign(json, length);
            // A reply that brings binary data adds 100 instead of 1. The expected total of 1
            // therefore means exactly one call, and one without such data.
            r->calls += bytes_length == 0 ? 1 : 100;
        },
        &reply);
    EXPECT_EQ(reply.calls, 1);
    // `rfind` with position 0 can only match at the very start, so this tests a prefix and with it
    // the key order in the serialised reply.
    EXPECT_EQ(reply.json.rfind(R"({"customNameStyle":"vorbis","reservedCustomNames":["ALBUM",)", 0), 0u);
    EXPECT_NE(reply.json.find(R"("artist":"Entry")"), std::string::npos);
}

}  // namespace taglib_path_test
