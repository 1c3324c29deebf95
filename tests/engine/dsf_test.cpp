// The DSF module over DSF files built byte by byte: the strict fixed header,
// the padded data size, the tag at the metadata pointer, read-only causes and
// the rewrite of tag, total size and pointer.

#include <gtest/gtest.h>

#include <string>

#include "dsd_builder.h"
#include "embedded_tag_checks.h"
#include "dsf/dsf.h"
#include "fake_stream.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"

namespace dsf_test {

namespace {

using dsdtest::build_dsf;
using dsdtest::DsfSpec;
using fernlock::json::Json;
using fernlock::testing::FakeStream;
using id3test::ascii;
using id3test::bytes;
using id3test::cat;
using id3test::TagBuilder;
using Bytes = std::vector<std::uint8_t>;

using embeddedtest::title_tag;
using embeddedtest::utf8;

// Flat form of the module's result: error has text only when ok is false, and report is filled
// only when it is true. The fields are set by position in run(), so their order matters.
struct Answer {
    bool ok = false;
    std::string error;
    Json report;
};

// Inspects the fake file, or edits it when edits_text is given. A null edits_text passes a null
// edits pointer, while the text "{}" still passes an edits object, so an empty edit remains
// distinct from an inspection. Writes land in fake.data itself, which the edit tests compare
// afterwards.
Answer run(FakeStream& fake, const char* edits_text = nullptr) {
    auto stream = fake.stream();
    Json edits;
    if (edits_text != nullptr) edits = Json::parse(edits_text);
    auto answer = fernlock::dsf::inspect_or_edit_dsf(stream, edits_text ? &edits : nullptr);
    if (!answer) return {false, answer.error(), {}};
    return {true, "", answer.value()};
}

// Reads eight little-endian bytes by starting at the highest and shifting each one in below the
// last. Bytes 0C 20 followed by six zeros give 0x20, then 0x200C = 8204, which is 12 + 2 * 4096.
// The index is unchecked, so at + 8 must not pass the end.
std::uint64_t le64_at(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// Copies length bytes starting at from. The iterators are unchecked, so from + length must stay
// within b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t length) {
    return Bytes(b.begin() + from, b.begin() + from + length);
}

// Overwrites width bytes in place, lowest byte first, and never grows b. Bits of v above that
// width are dropped, so 91 with width 8 stores 5B and seven zeros. The width may be 8 at most,
// because shifting v by 64 is undefined.
void set_le(Bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Each file differs from a valid mono file just enough to fail one check of the fixed part. The
// exact message is compared, so a file refused by some other check also fails the test.
TEST(DsfLayout, RefusesWhatTheFixedPartDoesNotAllow) {
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Bytes mono = build_dsf({.channels = 1, .channel_type = 1});
    // Returns a copy of the mono file with one field overwritten. The base stays untouched, so no
    // case inherits the damage of another.
    auto patched = [&](std::size_t at, std::uint64_t v, int width) {
        Bytes b = mono;
        set_le(b, at, v, width);
        return b;
    };
    const std::uint64_t mono_length = mono.size();
    // Several values sit just past a limit. The Data chunk starts at byte 80, so a size of length
    // - 79 ends at length + 1. The top sample count is 2^64 - 32767, where adding 32,767 to round
    // up to a block wraps to 0. A block of 4,096 bytes holds 32,768 one-bit samples, so 32,769
    // samples no longer fit the one block the mono file has.
    const Case cases[] = {
        {"91 bytes", Bytes(mono.begin(), mono.begin() + 91), "DSF size exceeds bounds"},
        // 92 bytes can only hold D = 12, and every channel needs a block.
        {"92 bytes", [&] {
             Bytes b(mono.begin(), mono.begin() + 92);
             set_le(b, 84, 12, 8);
             set_le(b, 12, 92, 8);
             return b;
         }(),
         "DSF sample count and padded Data size disagree"},
        {"DSD chunk size", patched(4, 29, 8), "Invalid DSF chunk headers"},
        {"fmt id", patched(28, 0x20746d67, 4), "Invalid DSF chunk headers"},
        {"fmt size", patched(32, 51, 8), "Invalid DSF chunk headers"},
        {"data id", patched(80, 0x61746164 + 1, 4), "Invalid DSF chunk headers"},
        {"format id", patched(44, 1, 4), "Unsupported DSF audio description"},
        {"no channels", patched(52, 0, 4), "Unsupported DSF audio description"},
        {"seven channels", patched(52, 7, 4), "Unsupported DSF audio description"},
        {"bits per sample", patched(60, 2, 4), "Unsupported DSF audio description"},
        {"block size", patched(72, 2048, 4), "Unsupported DSF audio description"},
        {"frequency 0", patched(56, 0, 4), "Unsupported DSF audio description"},
        {"frequency too high", patched(56, 50000001, 4), "Unsupported DSF audio description"},
        {"no samples", patched(64, 0, 8), "Unsupported DSF audio description"},
        {"data below 12", patched(84, 11, 8), "Invalid DSF Data extent"},
        {"data past the end", patched(84, mono_length - 79, 8), "Invalid DSF Data extent"},
        {"sample count at the top", patched(64, ~std::uint64_t{0} - 32766, 8), "DSF sample count overflow"},
        {"data size not padded", patched(64, 32769, 8), "DSF sample count and padded Data size disagree"},
        {"pointer inside the audio", patched(20, 91, 8), "Invalid DSF metadata pointer"},
        {"pointer past the end", patched(20, mono_length + 1, 8), "Invalid DSF metadata pointer"},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.file);
        auto stream = fake.stream();
        // A fresh stream is made for each case because the fake keeps its position and call
        // history from one call to the next.
        auto layout = fernlock::dsf::read_dsf_layout(stream);
        // The assertion has to come before error() is read, since a layout that was accepted has
        // no error to compare. It also ends the whole test at the first file wrongly accepted.
        ASSERT_FALSE(layout) << c.name;
        EXPECT_EQ(layout.error(), c.message) << c.name;
    }
}

// Here the fixed part is sound and the fault lies in what the metadata pointer leads to. The
// checks go from too few bytes for a header, through a missing ID3 mark and an unknown version, to
// a tag that runs past the end of the file.
TEST(DsfLayout, RefusesWhatThePointerDoesNotReach) {
    struct Case {
        const char* name;
        DsfSpec spec;
        const char* message;
    };
    // The pointer 4096 * 2 + 92 = 8284 is the first byte after two channels of one block each.
    // Nine bytes there are one short of the ten-byte ID3 header, and thirteen bytes are enough for
    // a header but start with TAG. The last case is a complete ten-byte header with major version
    // 5.
    const Case cases[] = {
        {"fewer than 10 bytes", {.trailing = Bytes(9, 0), .pointer = 4096 * 2 + 92}, "Invalid DSF metadata pointer"},
        {"no ID3", {.trailing = ascii("TAG0123456789"), .pointer = 4096 * 2 + 92},
         "DSF metadata pointer does not reference ID3"},
        {"tag longer than the file", {.tag = cat({TagBuilder(4).frame("TIT2", utf8("T")).declared_size(40).build()})},
         "Truncated DSF ID3"},
        {"v2.5 header", {.tag = cat({ascii("ID3"), bytes({5, 0, 0, 0, 0, 0, 0})})}, "Unsupported ID3 version/revision"},
    };
    for (const auto& c : cases) {
        FakeStream fake(build_dsf(c.spec));
        auto stream = fake.stream();
        auto layout = fernlock::dsf::read_dsf_layout(stream);
        ASSERT_FALSE(layout) << c.name;
        EXPECT_EQ(layout.error(), c.message) << c.name;
    }

    // With fail_on_nth left at 0, every length request fails. The caller must then get the
    // stream's own message rather than a complaint about the DSF layout, since nothing is known
    // about the file.
    FakeStream failing(build_dsf({}));
    failing.fail_op = FERNLOCK_STREAM_LENGTH;
    auto stream = failing.stream();
    EXPECT_EQ(fernlock::dsf::read_dsf_layout(stream).error(), fernlock::kStreamFailedMessage);
}

// These oddities do not stop the file from being read: the layout succeeds and carries a warning
// for each cause. Comparing whole vectors also fixes the order of the warnings and rules out extra
// ones.
TEST(DsfLayout, ReadOnlyCausesBecomeWarnings) {
    struct Case {
        const char* name;
        DsfSpec spec;
        std::vector<std::string> warnings;
    };
    const std::string size = "Declared DSF size disagrees with physical file; metadata is read only";
    const std::string version = "Unknown DSF version/reserved data retained read only";
    const std::string channel = "Unknown/mismatched DSF channel type retained read only";
    const std::string outside = "Unmodeled DSF bytes outside Data/ID3 retained read only";
    const std::string trailing = "Additional/unmodeled DSF trailing metadata retained read only";
    const Bytes tag = title_tag("T");
    // The clean rows matter as much as the others. Seven zeros behind the tag count as padding,
    // but a single non-zero byte among them does not. Channel type 4 fits four channels, while
    // type 5 with five channels is a mismatch. The last row fixes the order as size, version,
    // channel.
    const Case cases[] = {
        {"clean stereo", {.tag = tag}, {}},
        {"clean mono without tag", {.channels = 1, .channel_type = 1}, {}},
        {"zero bytes after the tag", {.tag = tag, .trailing = Bytes(7, 0)}, {}},
        {"stale total size", {.tag = tag, .total_size = 5}, {size}},
        {"version 2", {.version = 2}, {version}},
        {"reserved", {.reserved = 1}, {version}},
        {"channel type 0", {.channels = 1, .channel_type = 0}, {channel}},
        {"channel type 8", {.channels = 6, .channel_type = 8}, {channel}},
        {"type 4 with four channels", {.channels = 4, .channel_type = 4}, {}},
        {"type 5 with five channels", {.channels = 5, .channel_type = 5}, {channel}},
        {"bytes after data without tag", {.trailing = bytes({1, 2})}, {outside}},
        {"non-zero byte after the tag", {.tag = tag, .trailing = bytes({0, 0, 1})}, {trailing}},
        {"everything at once", {.channels = 1, .channel_type = 2, .version = 0, .total_size = 1, .data_size = {}},
         {size, version, channel}},
    };
    for (const auto& c : cases) {
        FakeStream fake(build_dsf(c.spec));
        auto stream = fake.stream();
        auto layout = fernlock::dsf::read_dsf_layout(stream);
        ASSERT_TRUE(layout) << c.name << ": " << layout.error();
        EXPECT_EQ(layout->warnings, c.warnings) << c.name;
        // At this level the flag and the list must agree in both directions: any warning makes the
        // layout read-only, and an empty list leaves it writable.
        EXPECT_EQ(layout->layoutReadOnly, !c.warnings.empty()) << c.name;
    }

    // The tag may follow a gap, but the gap makes the file read-only.
    DsfSpec gap{.tag = cat({Bytes(4, 0), tag})};
    Bytes file = build_dsf(gap);
    // The four zeros are part of the tag bytes given to the builder, so the pointer is moved by
    // hand to 92 + 8192 + 4 = 8288, where ID3 really begins. The extent checked below is the tag's
    // own size, without the gap.
    set_le(file, 20, 92 + 4096 * 2 + 4, 8);
    FakeStream fake(file);
    auto stream = fake.stream();
    auto layout = fernlock::dsf::read_dsf_layout(stream);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->warnings, std::vector<std::string>{outside});
    EXPECT_EQ(layout->tagExtent, tag.size());
}

TEST(DsfLayout, PaddedDataSizeAndTagPlace) {
    // 32,769 samples need two blocks per channel.
    const DsfSpec spec{.samples = 32769, .tag = title_tag("T"), .trailing = Bytes(3, 0)};
    const Bytes file = build_dsf(spec);
    // Checks the built file before the reader is tested on it: 12 header bytes plus two channels
    // of two 4,096-byte blocks give 16,396.
    EXPECT_EQ(le64_at(file, 84), 12u + 2 * 2 * 4096);
    FakeStream fake(file);
    auto stream = fake.stream();
    auto layout = fernlock::dsf::read_dsf_layout(stream);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->length, file.size());
    EXPECT_EQ(layout->metadataOffset, 92u + 4 * 4096);
    EXPECT_EQ(layout->tagExtent, spec.tag.size());
    // The metadata holds everything from the pointer to the end of the file, the three zeros
    // included, whereas tagExtent stops at the end of the tag. A rewrite needs both to keep what
    // stands behind the tag.
    EXPECT_EQ(layout->metadata, cat({spec.tag, Bytes(3, 0)}));

    // Without a tag a new one would go right after the data; the sample data
    // itself is never read.
    FakeStream plain(build_dsf({.channels = 1, .channel_type = 1, .samples = 400000}));
    auto plain_stream = plain.stream();
    auto plain_layout = fernlock::dsf::read_dsf_layout(plain_stream);
    ASSERT_TRUE(plain_layout) << plain_layout.error();
    // 400,000 samples need 13 blocks, so the file is 92 + 13 * 4096 = 53,340 bytes long and a
    // first tag would start exactly at its end.
    EXPECT_EQ(plain_layout->metadataOffset, plain.data.size());
    EXPECT_TRUE(plain_layout->metadata.empty());
    // The fake records the byte count it answered for each read, so the sum shows how much of the
    // file was really fetched. Only the 92 bytes of the fixed part are expected, however long the
    // audio is.
    std::uint64_t read = 0;
    for (const auto& call : plain.calls) {
        if (call.op == FERNLOCK_STREAM_READ) read += static_cast<std::uint64_t>(call.answer);
    }
    EXPECT_EQ(read, 92u);
}

// The plain inspection of a file with no read-only cause, which the two tests below contrast with
// files that have one.
TEST(DsfReport, MembersOfAWritableFile) {
    FakeStream fake(build_dsf({.tag = title_tag("Song")}));
    const Answer answer = run(fake);
    ASSERT_TRUE(answer.ok) << answer.error;
    const Json& r = answer.report;
    EXPECT_EQ(r["format"], "Dsf");
    EXPECT_EQ(r["tagType"], "Id3v2");
    EXPECT_EQ(r["sourceReadOnly"], false);
    EXPECT_EQ(r["requiresConversion"], false);
    EXPECT_EQ(r["artworkWritable"], true);
    EXPECT_EQ(r["fields"]["title"], "Song");
    EXPECT_FALSE(r.contains("audioOffset"));
    EXPECT_EQ(r["writableFields"].size(), 22u);
    // The DSF members follow the inspection's own, in the order they are set.
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    // Guards the end() - 6 below, which would step outside the vector if the report had fewer
    // keys.
    ASSERT_GE(keys.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
              (std::vector<std::string>{"writableFields", "format", "tagType", "sourceReadOnly",
                                        "requiresConversion", "artworkWritable"}));
}

// The wrong total size is the only cause here, yet it must switch off every kind of edit,
// including those on the picture and the custom field.
TEST(DsfReport, ReadOnlySourceMarksEverything) {
    FakeStream fake(build_dsf({.tag = embeddedtest::song_with_picture_and_custom(), .total_size = 12345}));
    const Bytes before = fake.data;
    const Answer answer = run(fake);
    ASSERT_TRUE(answer.ok) << answer.error;
    const Json& r = answer.report;
    // The helper contains fatal assertions, but those only return from the helper. The test goes
    // on after a failure in it.
    embeddedtest::expect_nothing_writable(r);
    EXPECT_EQ(r["warnings"].back(), "Declared DSF size disagrees with physical file; metadata is read only");

    // Unchanged edits still answer the report; a change is refused. Nothing is written.
    FakeStream same(before);
    // Both the title and the custom value equal what the tag already holds, so the request asks
    // for no change and is answered even on a read-only source.
    EXPECT_TRUE(run(same, R"({"title":"Song","__custom":{"MOOD":["calm"]}})").ok);
    FakeStream changed(before);
    EXPECT_EQ(run(changed, R"({"title":"Other"})").error,
              "DSF metadata is read only; unchanged copies preserve exact bytes");
    EXPECT_EQ(same.count(FERNLOCK_STREAM_WRITE) + changed.count(FERNLOCK_STREAM_WRITE), 0u);
    EXPECT_EQ(changed.data, before);
}

// The layout itself is clean and the cause is the tag, which is ID3v2.2. Its title is still read
// from the three-letter frame TT2, and requiresConversion stays false although the source is
// read-only.
TEST(DsfReport, OlderTagGivesTheLegacyReview) {
    const Bytes v22 = TagBuilder(2).frame("TT2", id3test::text_payload(0, ascii("Old"))).build();
    FakeStream fake(build_dsf({.tag = v22}));
    const Answer answer = run(fake);
    ASSERT_TRUE(answer.ok) << answer.error;
    const Json& r = answer.report;
    EXPECT_EQ(r["sourceVersion"], 2);
    EXPECT_EQ(r["fields"]["title"], "Old");
    EXPECT_EQ(r["sourceReadOnly"], true);
    EXPECT_EQ(r["requiresConversion"], false);
    EXPECT_EQ(r["warnings"].back(),
              "Older/special DSF ID3 is read only; container conversion review remains pending");
    FakeStream edit(fake.data);
    EXPECT_EQ(run(edit, R"({"title":"New"})").error,
              "DSF metadata is read only; unchanged copies preserve exact bytes");
}

// The source has neither tag nor padding, so the end of its audio is the end of the file. The new
// tag must start there and the pointer must be set to that place.
TEST(DsfEdit, FirstTagIsAppendedAfterTheData) {
    const Bytes source = build_dsf({.channels = 1, .channel_type = 1});
    FakeStream fake(source);
    const Answer answer = run(fake, R"({"title":"New Title","artist":"Someone"})");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.report["fields"]["title"], "New Title");
    EXPECT_EQ(answer.report["sourceReadOnly"], false);

    const Bytes& out = fake.data;
    const std::uint64_t audio_end = source.size();
    EXPECT_EQ(le64_at(out, 12), out.size());
    EXPECT_EQ(le64_at(out, 20), audio_end);
    // The comparison starts at 28 because the total size at 12 and the pointer at 20 are expected
    // to change. Everything from the fmt chunk to the last audio byte must stay the same.
    EXPECT_EQ(slice(out, 28, audio_end - 28), slice(source, 28, audio_end - 28));
    auto tag = fernlock::id3::parse_id3_tag(slice(out, audio_end, out.size() - audio_end));
    ASSERT_TRUE(tag) << tag.error();
    // The tag must account for every byte after the audio, so nothing may be left over behind it.
    EXPECT_EQ(tag->size, out.size() - audio_end);
    ASSERT_NE(tag->field("artist"), nullptr);
    EXPECT_EQ(*tag->field("artist"), "Someone");
}

// The new tag is larger than the old one, so the zeros behind it have to move. The pointer stays,
// because the tag still starts at the same byte.
TEST(DsfEdit, ReplacesTheTagAndKeepsZeroPaddingBehindIt) {
    const Bytes tag = title_tag("Old");
    const Bytes source = build_dsf({.tag = tag, .trailing = Bytes(5, 0)});
    const std::uint64_t pointer = le64_at(source, 20);
    FakeStream fake(source);
    const Answer answer = run(fake, R"({"title":"A much longer title than before","__values":{"genre":["Jazz","Blues"]}})");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.report["multiple"]["genre"], Json::array({"Jazz", "Blues"}));

    const Bytes& out = fake.data;
    EXPECT_EQ(le64_at(out, 12), out.size());
    EXPECT_EQ(le64_at(out, 20), pointer);
    // Together with the next check this covers every byte before the tag except 12 to 27, which
    // hold the total size and the pointer.
    EXPECT_EQ(slice(out, 0, 12), slice(source, 0, 12));
    EXPECT_EQ(slice(out, 28, pointer - 28), slice(source, 28, pointer - 28));
    EXPECT_EQ(Bytes(out.end() - 5, out.end()), Bytes(5, 0));
    auto reread = fernlock::id3::parse_id3_tag(slice(out, pointer, out.size() - pointer));
    ASSERT_TRUE(reread) << reread.error();
    // The tag's size plus the five kept zeros must fill the file to its end. This would fail if
    // the zeros had been taken into the tag or written twice.
    EXPECT_EQ(reread->size + 5, out.size() - pointer);

    // The file edited reads as clean as before, and editing again works.
    FakeStream again(out);
    const Answer second = run(again, R"({"title":"Short"})");
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.report["fields"]["title"], "Short");
    EXPECT_EQ(second.report["sourceReadOnly"], false);
}

// Whether to write is decided by the resulting frames, not by the presence of edits. The tag
// carries 16 bytes of padding, so a needless rewrite that altered the padding would also show in
// the byte comparison.
TEST(DsfEdit, EditsThatChangeNoFrameWriteNothing) {
    const Bytes source = build_dsf({.tag = title_tag("Song", {}, 16)});
    // The third text differs only by surrounding spaces, which are trimmed before comparing. The
    // last one gives the title as a list of one value and an empty chapter list for a file without
    // chapters.
    for (const char* edits : {R"({})", R"({"title":"Song"})", R"({"title":"  Song  "})",
                              R"({"__values":{"title":["Song"]},"__chapters":[]})"}) {
        FakeStream fake(source);
        const Answer answer = run(fake, edits);
        ASSERT_TRUE(answer.ok) << edits << ": " << answer.error;
        EXPECT_EQ(fake.count(FERNLOCK_STREAM_WRITE), 0u) << edits;
        EXPECT_EQ(fake.data, source) << edits;
    }
}

TEST(DsfEdit, MalformedEditsAreRefusedBeforeAnyWrite) {
    const Bytes source = build_dsf({.tag = title_tag("Song")});
    struct Case {
        const char* edits;
        const char* message;
    };
    // The last row pairs a valid title change with a bad custom name. The whole request is
    // refused, so the good half must not reach the file either.
    const Case cases[] = {
        {R"([])", "Edits must be an object"},
        {R"({"__lyrics":{}})", "Lyrics edits must be an array"},
        {R"({"__values":[]})", "Value edits must be objects"},
        {R"({"__custom":"x"})", "Value edits must be objects"},
        {R"({"__values":{"year":["2020"]}})", "Unknown DSF value field"},
        {R"({"__values":{"title":"x"}})", "Values must be an array"},
        {R"({"__chapters":{}})", "Chapter edits must be an array"},
        {R"({"noSuchField":"x"})", "Unknown/invalid DSF field edit"},
        {R"({"title":5})", "Unknown/invalid DSF field edit"},
        {R"({"title":"New","__custom":{" padded":["x"]}})",
         "Custom names must contain 1–128 characters without surrounding spaces or control characters"},
    };
    for (const auto& c : cases) {
        FakeStream fake(source);
        // run() leaves error empty on success, so an edit wrongly accepted shows up here as a
        // mismatch with an empty string.
        EXPECT_EQ(run(fake, c.edits).error, c.message) << c.edits;
        EXPECT_EQ(fake.count(FERNLOCK_STREAM_WRITE), 0u) << c.edits;
    }
}

}  // namespace dsf_test
