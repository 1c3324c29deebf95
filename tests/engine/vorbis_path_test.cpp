/*
 * Checks how Vorbis comments and pictures are read, edited and written back in FLAC and Ogg files,
 * and how FLAC metadata blocks are scanned and laid out. FLAC inputs are built byte by byte here;
 * Ogg inputs come from ffmpeg, and those tests skip what the installed ffmpeg cannot encode. A
 * typical test wraps the bytes in a FakeStream, sends JSON edits through adapt, and then reads the
 * changed bytes again with read_state, block_types or the page parser below. The fake keeps its
 * bytes between calls, so a second edit works on the result of the first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/adapter.h"
#include "fake_stream.h"
#include "id3_builder.h"
#include "json/json.h"
#include "media/flac_blocks.h"
#include "media/generic_edits.h"
#include "media/vorbis_path.h"
#include "temp_dir.h"
#include "text/base64.h"

namespace vorbis_path_test {

namespace json = fernlock::json;
namespace media = fernlock::media;
namespace flac = fernlock::media::flac;
using fernlock::testing::FakeStream;
using id3test::ascii;
using id3test::be24;
using id3test::be32;
using id3test::bytes;
using id3test::Bytes;
using id3test::cat;
using id3test::syncsafe;
using media::MediaFileType;

namespace {

// ---------------------------------------------------------------------------
// Byte builders (every byte written here, none by the engine)

using Comments = std::vector<std::pair<std::string, std::string>>;

// The top byte needs no mask, since shifting an unsigned 32-bit value by 24 leaves 8 bits.
Bytes le32(std::uint32_t v) { return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

// Builds the list as a FLAC comment block stores it: vendor length and vendor, the number of
// comments, then the entries, with no framing bit at the end as an Ogg Vorbis header would have.
// Names are written as given, so tests control their case.
Bytes comment_list(const std::string& vendor, const Comments& comments) {
    Bytes out = cat({le32(static_cast<std::uint32_t>(vendor.size())), ascii(vendor),
                     le32(static_cast<std::uint32_t>(comments.size()))});
    for (const auto& [name, value] : comments) {
        // The stored length covers the name, the separator and the value, so TITLE with value "a"
        // counts 7.
        const std::string entry = name + "=" + value;
        out = cat({out, le32(static_cast<std::uint32_t>(entry.size())), ascii(entry)});
    }
    return out;
}

// The type is the plain number; the flag for the last block is left to flac_file, which knows the
// order.
struct Block {
    int type;
    Bytes body;
};

// The prefix goes in front of the marker, which is where an ID3v2 tag sits. Lengths are written as
// 24 bits, so a body may have at most 16,777,215 bytes.
Bytes flac_file(const std::vector<Block>& blocks, const Bytes& audio, const Bytes& prefix = {}) {
    Bytes out = cat({prefix, ascii("fLaC")});
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The high bit of the header byte marks the last block, so a comment block at the end
        // starts with 0x84 and one in the middle with 0x04.
        const int flag = i + 1 == blocks.size() ? 0x80 : 0;
        out = cat({out, bytes({flag | blocks[i].type}), be24(static_cast<std::uint32_t>(blocks[i].body.size())),
                   blocks[i].body});
    }
    return cat({out, audio});
}

// Recognisable bytes for audio and block bodies. The step of 31 is odd, so 256 neighbouring bytes
// are all different and data shifted by a few bytes no longer matches. Different seeds keep one
// block from passing for another.
Bytes pattern(std::size_t n, int seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
    return out;
}

// The body has the 34 bytes that STREAMINFO has by definition, filled with the pattern and not
// with real stream values.
Block stream_info() { return {0, pattern(34, 7)}; }
Block comment_block(const Comments& comments, const std::string& vendor = "ref vendor") {
    return {4, comment_list(vendor, comments)};
}
// Takes n + 4 bytes in the file, as the header comes on top of the body.
Block padding(std::size_t n) { return {1, Bytes(n, 0)}; }

// The first bytes of a PNG: signature and an IHDR of 8-bit truecolour.
Bytes png(std::uint32_t width, std::uint32_t height, std::size_t filler = 16) {
    // Eight bits per sample and colour type 2 make three channels, so a picture made from this
    // reports a depth of 24 and 0 indexed colours. The chunk checksum is written as zero. The
    // filler sets the size of the image where a test needs a large one.
    return cat({bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), be32(13), ascii("IHDR"), be32(width),
                be32(height), bytes({8, 2, 0, 0, 0}), be32(0), pattern(filler, 3)});
}

// The body of a FLAC picture block. The info list must hold four numbers: width, height, depth and
// colour count. The fixed fields take 32 bytes, to which the MIME type, the description and the
// image are added.
Bytes picture_body(std::uint32_t type, const std::string& mime, const std::string& description,
                   std::vector<std::uint32_t> info, const Bytes& data) {
    return cat({be32(type), be32(static_cast<std::uint32_t>(mime.size())), ascii(mime),
                be32(static_cast<std::uint32_t>(description.size())), ascii(description), be32(info[0]), be32(info[1]),
                be32(info[2]), be32(info[3]), be32(static_cast<std::uint32_t>(data.size())), data});
}

// ---------------------------------------------------------------------------
// Running the adapter

struct Answer {
    // A failed run leaves the report at its default and fills the error, so tests check ok first
    // and show the error when it is false.
    bool ok = false;
    std::string error;
    json::Json report;
};

// Sends the fake through the adapter the way a caller would. Without edits the stream is not
// writable and the span stays empty, which makes the run a plain inspection; with edits the
// changed bytes are left in fake.data.
Answer adapt(FakeStream& fake, const std::optional<std::string>& edits) {
    fake.writable = edits.has_value();
    auto stream = fake.stream();
    media::EditsSpan span;
    // The span points into the caller's string and owns nothing, so that string has to live until
    // adapt_media returns.
    if (edits) span = {edits->data(), edits->size()};
    auto answer = media::adapt_media(stream, span);
    Answer run;
    run.ok = answer.ok();
    if (answer.ok()) run.report = std::move(answer).value();
    else run.error = answer.error();
    return run;
}

Answer edit(FakeStream& fake, const json::Json& edits) { return adapt(fake, json::dump(edits)); }

// Reads the comments without the adapter or its report. A failure is recorded with EXPECT, as
// ASSERT cannot be used in a function that returns a value, and a null pointer comes back; callers
// therefore assert the pointer before using it.
std::shared_ptr<media::VorbisState> read_state(const Bytes& data, MediaFileType type) {
    FakeStream fake(data);
    fake.writable = false;
    auto stream = fake.stream();
    auto state = media::read_vorbis_comments(stream, type);
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error());
    return state.ok() ? state.value() : nullptr;
}

// Reduces the state to name and value pairs in stored order, so one comparison covers order,
// duplicates and the case of names.
Comments comments_of(const media::VorbisState& state) {
    Comments out;
    for (const auto& c : state.comments) out.emplace_back(c.name, c.value);
    return out;
}

// The block types in file order, the short form in which tests state a layout: 0 stream
// information, 1 padding, 2 application, 3 seek table, 4 comments, 6 picture.
std::vector<int> block_types(const Bytes& data) {
    FakeStream fake(data);
    auto stream = fake.stream();
    auto layout = flac::scan_layout(stream);
    EXPECT_TRUE(layout.ok()) << (layout.ok() ? "" : layout.error());
    std::vector<int> types;
    if (layout.ok()) {
        for (const auto& b : layout->blocks) types.push_back(b.type);
    }
    return types;
}

// The offset where the audio begins. A scan that fails gives 0, which cannot equal the offset a
// test expects because the marker alone takes 4 bytes.
std::uint64_t metadata_end(const Bytes& data) {
    FakeStream fake(data);
    auto stream = fake.stream();
    auto layout = flac::scan_layout(stream);
    return layout.ok() ? layout->end : 0;
}

// n must not exceed the size of the data. Tests pass the length of the audio to prove that it
// survived at the end of the file.
Bytes tail(const Bytes& data, std::size_t n) { return Bytes(data.end() - static_cast<std::ptrdiff_t>(n), data.end()); }

// ---------------------------------------------------------------------------
// Ogg pages, read independently of the engine's page code

std::uint32_t ogg_crc(const Bytes& page) {
    // The Ogg checksum starts at zero, takes bits from the top down and has no final inversion, so
    // a ready-made zlib CRC-32 would give other values.
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Bytes 22 to 25 hold the checksum itself and count as zero, because it was computed
        // before it was filled in.
        const std::uint8_t byte = (i >= 22 && i < 26) ? 0 : page[i];
        crc ^= std::uint32_t{byte} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Holds the whole page with its header and segment table, so pages can be compared byte for byte,
// sequence number and checksum included.
struct OggPage {
    std::size_t offset;
    Bytes bytes;
    std::uint32_t serial;
    std::uint32_t sequence;
};

std::uint32_t get_le32(const Bytes& b, std::size_t at) {
    // The top byte is made unsigned before the shift by 24, since as an int a value of 0x80 or
    // more would reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Every page of the file; fails the test on a bad checksum or a gap.
std::vector<OggPage> ogg_pages(const Bytes& data) {
    std::vector<OggPage> pages;
    std::size_t at = 0;
    // 27 bytes are the fixed part of a page header. Fewer left over end the loop and are caught by
    // the size check at the end.
    while (at + 27 <= data.size()) {
        EXPECT_EQ(std::string(data.begin() + at, data.begin() + at + 4), "OggS") << "at " << at;
        const std::size_t segments = data[at + 26];
        std::size_t length = 27 + segments;
        // The page is the header, one table byte per segment and the sum of the table. Two
        // segments of 255 and 10 give 27 + 2 + 265 = 294 bytes.
        for (std::size_t i = 0; i < segments; ++i) length += data[at + 27 + i];
        OggPage page{at, Bytes(data.begin() + at, data.begin() + at + length), get_le32(data, at + 14),
                     get_le32(data, at + 18)};
        EXPECT_EQ(ogg_crc(page.bytes), get_le32(page.bytes, 22)) << "page " << pages.size();
        if (!pages.empty()) {
            // Numbers must run on without a gap from page to page, which holds for files with a
            // single logical stream like the ones made here.
            EXPECT_EQ(page.sequence, pages.back().sequence + 1) << "page " << pages.size();
        }
        pages.push_back(std::move(page));
        at += length;
    }
    // Also fails when bytes are left behind the last page or when a page claims more than the file
    // holds.
    EXPECT_EQ(at, data.size());
    return pages;
}

// Joins segments into packets across page borders. Data still open when the pages run out is not
// returned, so the packet count drops if the final lacing value is lost.
std::vector<Bytes> ogg_packets(const std::vector<OggPage>& pages) {
    std::vector<Bytes> packets;
    Bytes current;
    for (const auto& page : pages) {
        const std::size_t segments = page.bytes[26];
        std::size_t body = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            const std::size_t n = page.bytes[27 + i];
            current.insert(current.end(), page.bytes.begin() + body, page.bytes.begin() + body + n);
            body += n;
            // A lacing value of 255 means that the packet goes on, and a smaller one ends it. A
            // packet of 510 bytes is therefore stored as 255, 255, 0, and the final 0 is what
            // closes it.
            if (n < 255) {
                packets.push_back(std::move(current));
                // A vector that was moved from has no guaranteed content, so it is cleared before
                // the next packet is collected.
                current.clear();
            }
        }
    }
    return packets;
}

// The pages up to the one where the nth packet ends.
std::size_t header_page_count(const std::vector<OggPage>& pages, std::size_t packets) {
    std::size_t done = 0;
    for (std::size_t index = 0; index < pages.size(); ++index) {
        const std::size_t segments = pages[index].bytes[26];
        for (std::size_t i = 0; i < segments; ++i) {
            // The counter goes up only where a lacing value ends a packet, because the second test
            // runs after the first has passed.
            if (pages[index].bytes[27 + i] < 255 && ++done == packets) return index + 1;
        }
    }
    return pages.size();
}

// ---------------------------------------------------------------------------
// Real files made by ffmpeg

using enginetest::run_output;
using enginetest::TempDir;

// Encodes two seconds of a 440 Hz tone with the given options. Any failure comes back as an empty
// result, and the messages of ffmpeg are discarded. Its standard input is switched off so that it
// cannot take input meant for the test run.
std::optional<Bytes> ffmpeg_file(const TempDir& dir, const std::string& name, const std::string& options) {
    const auto path = dir.path() / name;
    const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                                "sine=frequency=440:duration=2 " + options + " -y '" + path.string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Has the form of one entry of "__artwork" in the edits: the image travels as base64 inside the
// JSON. No width or height is given, so the engine must take them from the image bytes.
json::Json picture_record(const Bytes& data, int type, const std::string& description = "") {
    return {{"mime", "image/png"}, {"type", type}, {"description", description},
            {"data", fernlock::text::base64_encode(data)}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

TEST(VorbisPath, NamesMapAliasesAndReserveOneNamePerItem) {
    const auto reserved = media::reserved_vorbis_names();
    const auto shared = media::tag_library_reserved_names();
    ASSERT_EQ(reserved.size(), 81u);
    // The form with four iterators also compares the lengths, so neither list can hold names that
    // the other lacks.
    EXPECT_TRUE(std::equal(reserved.begin(), reserved.end(), shared.begin(), shared.end()));

    struct Case {
        const char* name;
        std::optional<media::GenericItem> item;
    };
    using G = media::GenericItem;
    // Lookup ignores case and knows several spellings for one item, but it needs the full name:
    // MOODS is not taken for MOOD. An empty optional means that the name belongs to no standard
    // item.
    const Case cases[] = {
        {"album artist", G::AlbumArtist}, {"ALBUMARTIST", G::AlbumArtist}, {"Key", G::InitialKey},
        {"TotalTracks", G::TrackTotal},   {"totaldiscs", G::DiscTotal},    {"encoded-by", G::EncodedBy},
        {"ORIGINALYEAR", G::OriginalReleaseDate},                          {"BPM", G::Bpm},
        {"mood", G::Mood},                {"MOODS", std::nullopt},         {"METADATA_BLOCK_PICTURE", std::nullopt},
        {"RATING:me", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(media::vorbis_name_item(c.name), c.item) << c.name;
    // Many names may be read for an item but one is written, so "album artist" turns into
    // ALBUMARTIST once its value changes.
    EXPECT_EQ(media::vorbis_written_name(G::AlbumArtist), "ALBUMARTIST");
    EXPECT_EQ(media::vorbis_written_name(G::InitialKey), "INITIALKEY");
    EXPECT_EQ(media::vorbis_written_name(G::TrackTotal), "TRACKTOTAL");
    EXPECT_EQ(media::vorbis_written_name(G::Year), "YEAR");
}

TEST(VorbisPath, CustomNameRules) {
    const std::string reserved = media::kReservedVorbisNameMessage;
    const std::string malformed =
        "Custom names must contain 1–128 characters without surrounding spaces or control characters";
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    };
    // Two rules answer with different messages. The general rule on length, spaces and control
    // characters comes first: the tab breaks both rules and gets the general message. Names that
    // pass it must also suit Vorbis, whose names run from 0x20 to 0x7D without "=". So "x}" ends
    // on the last allowed character, "a~b" is one beyond it, and the accented name is refused as
    // reserved.
    const Case cases[] = {
        {"MY TAG", ""},          {"note", ""},           {"x}", ""},
        {"Label", reserved},     {"key", reserved},      {"Rating:me", reserved},
        {"rating:", reserved},   {"coverartmime", reserved}, {"Metadata_Block_Picture", reserved},
        {"caf\xC3\xA9", reserved}, {"a~b", reserved},    {"a=b", reserved},
        {" x", malformed},       {"x ", malformed},      {"", malformed},
        {std::string(129, 'a'), malformed},              {std::string(128, 'a'), ""},
        {"a\tb", malformed},
    };
    for (const auto& c : cases) {
        const auto checked = media::check_vorbis_custom_name(c.name);
        EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.error) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Edits through the adapter on FLAC files

TEST(VorbisPath, UnchangedCommentsKeepNameCaseAndOrder) {
    const Bytes audio = pattern(3000, 9);
    // Holds names in unusual case, two spellings of the key item and names that map to nothing, so
    // that one edit can show which comments stay as they are and which are written anew.
    const Bytes file = flac_file({stream_info(), comment_block({{"Title", "a"},
                                                                {"mood", "calm"},
                                                                {"note", "n"},
                                                                {"ARTIST", "x"},
                                                                {"album artist", "p"},
                                                                {"KEY", "k"},
                                                                {"initialkey", "k2"},
                                                                {"WeIrD", "1"}}),
                                  padding(200)},
                                 audio);
    FakeStream fake(file);
    // The title is set to the value it already has, so its comment keeps the spelling "Title" and
    // its place. The new artist and album artist drop their old comments and go to the end under
    // the written names. The empty key removes both KEY and initialkey.
    const Answer run = edit(fake, json::Json{{"artist", "y"}, {"albumArtist", "q"}, {"key", ""}, {"title", "a"}});
    ASSERT_TRUE(run.ok) << run.error;
    const auto state = read_state(fake.data, MediaFileType::Flac);
    ASSERT_TRUE(state);
    EXPECT_EQ(comments_of(*state),
              (Comments{{"Title", "a"}, {"mood", "calm"}, {"note", "n"}, {"WeIrD", "1"}, {"ARTIST", "y"}, {"ALBUMARTIST", "q"}}));
    EXPECT_EQ(state->vendor, "ref vendor");
    EXPECT_EQ(tail(fake.data, audio.size()), audio);

    // The report reads the re-read file: unmapped names as stored.
    EXPECT_EQ(run.report["format"], "Flac");
    EXPECT_EQ(run.report["tagType"], "VorbisComments");
    EXPECT_EQ(run.report["fields"]["artist"], "y");
    EXPECT_EQ(run.report["fields"]["key"], "");
    // Names that map to an item are left out here and appear in the raw list below under the name
    // of the item; mood is one of them.
    EXPECT_EQ(json::dump(run.report["custom"]),
              R"([{"key":"note","value":"n","values":["n"],"readOnly":false},)"
              R"({"key":"WeIrD","value":"1","values":["1"],"readOnly":false}])");
    EXPECT_EQ(json::dump(run.report["raw"]),
              R"([{"key":"TrackTitle","value":"a"},{"key":"Mood","value":"calm"},{"key":"TrackArtist","value":"y"},)"
              R"({"key":"AlbumArtist","value":"q"}])");
}

// A list in "__values" is written as one comment per value. The track "3/12" is split into a
// number and a total, and the stored TOTALTRACKS of 9 disappears because it is another spelling of
// the same item.
TEST(VorbisPath, MultipleValuesAndTrackTotals) {
    const Bytes file = flac_file({stream_info(), comment_block({{"TRACKNUMBER", "1"}, {"TOTALTRACKS", "9"}})}, {});
    FakeStream fake(file);
    const Answer run = edit(fake, json::Json{{"title", "A"},
                                           {"track", "3/12"},
                                           {"__values", {{"title", {"A", "B"}}, {"artist", {"x", "y", "z"}}}}});
    ASSERT_TRUE(run.ok) << run.error;
    const auto state = read_state(fake.data, MediaFileType::Flac);
    ASSERT_TRUE(state);
    EXPECT_EQ(comments_of(*state), (Comments{{"TITLE", "A"},
                                             {"TITLE", "B"},
                                             {"ARTIST", "x"},
                                             {"ARTIST", "y"},
                                             {"ARTIST", "z"},
                                             {"TRACKNUMBER", "3"},
                                             {"TRACKTOTAL", "12"}}));
    EXPECT_EQ(run.report["fields"]["track"], "3/12");
    EXPECT_EQ(json::dump(run.report["multiple"]["artist"]), R"(["x","y","z"])");
    // Twelve fields accept several values in Vorbis comments, and none of them is ruled out by the
    // values stored here.
    EXPECT_EQ(run.report["multiWritableFields"].size(), 12u);
}

TEST(VorbisPath, CustomEdits) {
    const std::string reserved = media::kReservedVorbisNameMessage;
    // Foo and FOO count as one custom name with the values 1 and 2, although another comment
    // stands between them. The rows rely on that: the list {"1", "2"} for FOO matches what is
    // stored and leaves both spellings in place.
    const Comments stored = {{"Foo", "1"}, {"TITLE", "a"}, {"FOO", "2"}, {"note", "calm"}};
    struct Case {
        const char* name;
        json::Json custom;
        Comments expected;  // when error is empty
        std::string error;
    };
    json::Json too_many = json::Json::object();
    // One name more than the 128 that are accepted.
    for (int i = 0; i < 129; ++i) too_many["n" + std::to_string(i)] = json::Json::array({"v"});
    const Case cases[] = {
        {"empty list removes any case", {{"foo", json::Json::array()}}, {{"TITLE", "a"}, {"note", "calm"}}, ""},
        {"absent name, empty list", {{"bar", json::Json::array()}}, stored, ""},
        {"equal values keep place", {{"FOO", {"1", "2"}}}, stored, ""},
        {"changed values move to the end",
         {{"Note", {"x", "y"}}},
         {{"Foo", "1"}, {"TITLE", "a"}, {"FOO", "2"}, {"Note", "x"}, {"Note", "y"}},
         ""},
        {"new name as written", {{"MY TAG", {"v"}}}, {{"Foo", "1"}, {"TITLE", "a"}, {"FOO", "2"}, {"note", "calm"}, {"MY TAG", "v"}}, ""},
        {"duplicates", {{"Foo", {"1"}}, {"FOO", {"2"}}}, {}, "Duplicate custom names"},
        {"reserved", {{"Label", {"x"}}}, {}, reserved},
        {"rating", {{"Rating:me", {"5"}}}, {}, reserved},
        {"too many", too_many, {}, "At most 128 custom edits are supported"},
        {"empty value", {{"x", {""}}}, {}, "Each value must contain 1–4096 characters and no NUL"},
        {"not a list", {{"x", "v"}}, {}, "Values must be an array"},
        {"not an object", json::Json::array(), {}, "__custom must be an object"},
    };
    for (const auto& c : cases) {
        // The file is built anew for each row, so no edit can see the result of an earlier one.
        const Bytes file = flac_file({stream_info(), comment_block(stored), padding(100)}, pattern(500, 1));
        FakeStream fake(file);
        const Answer run = edit(fake, json::Json{{"__custom", c.custom}});
        if (!c.error.empty()) {
            EXPECT_EQ(run.error, c.error) << c.name;
            // The whole file is compared, padding and audio included, because a refused edit must
            // be caught before the first byte is written.
            EXPECT_EQ(fake.data, file) << c.name << ": nothing may be written";
            continue;
        }
        ASSERT_TRUE(run.ok) << c.name << ": " << run.error;
        const auto state = read_state(fake.data, MediaFileType::Flac);
        ASSERT_TRUE(state) << c.name;
        EXPECT_EQ(comments_of(*state), c.expected) << c.name;
    }
}

TEST(VorbisPath, CustomEntriesMarkWhatCannotBeEdited) {
    // Fills the state directly, with no file in between, since some of these comments could not be
    // put there by an edit.
    media::VorbisState state;
    state.comments = {{"RATING:me", "5"}, {"trail ", "t"}, {std::string(129, 'n'), "long"},
                      {"empty", ""},      {"TITLE", "x"},  {"ok", "1"},
                      {"OK", "2"}};
    for (int i = 0; i < 65; ++i) state.comments.push_back({"many", std::to_string(i)});
    const json::Json entries = media::vorbis_custom_entries(state);
    // Six entries from the 72 comments: TITLE is a standard item and is left out, "ok" and "OK"
    // share one entry, and the 65 comments named "many" share another.
    ASSERT_EQ(entries.size(), 6u);
    // Read-only are the entries that an edit could not write back: the rating name, the name
    // ending in a space, the one of 129 characters, the empty value and the list of more than 64
    // values.
    const bool read_only[] = {true, true, true, true, false, true};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(entries[i]["readOnly"], read_only[i]) << entries[i]["key"];
    // The entry takes the first spelling as its key and the first value as its value.
    EXPECT_EQ(json::dump(entries[4]), R"({"key":"ok","value":"1","values":["1","2"],"readOnly":false})");
    // The list is cut to 64 values, so marking the entry read-only also keeps a shortened list
    // from being written back over the 65 stored values.
    EXPECT_EQ(entries[5]["values"].size(), 64u);

    media::VorbisState wide;
    for (int i = 0; i < 600; ++i) wide.comments.push_back({"name" + std::to_string(i), "v"});
    // The number of entries is capped as well: 512 of the 600 names are reported.
    EXPECT_EQ(media::vorbis_custom_entries(wide).size(), 512u);
}

TEST(VorbisPath, MultiWritableFieldsFollowTheValueRule) {
    // Goes from plain comments through the generic tag and the table of multiple values to the
    // list of fields that may be edited as lists.
    const auto fields_for = [](const Comments& comments) {
        media::VorbisState state;
        for (const auto& [n, v] : comments) state.comments.push_back({n, v});
        const media::MediaTag tag = media::vorbis_generic_tag(state);
        const json::Json multiple = media::multiple_values_to_json(media::standard_field_table(), &tag);
        return media::multi_writable_fields(media::PrimaryTagType::VorbisComments, multiple, &tag);
    };
    Comments seventy;
    for (int i = 0; i < 70; ++i) seventy.push_back({"ARTIST", "a" + std::to_string(i)});
    const auto has = [](const std::vector<std::string>& fields, const std::string& f) {
        return std::find(fields.begin(), fields.end(), f) != fields.end();
    };
    // Three ways for stored values to break the rule that edits must follow: 70 values where 64
    // are allowed, an empty value, and 4,097 characters. A value of 4,096 characters is still
    // within it.
    EXPECT_FALSE(has(fields_for(seventy), "artist"));
    EXPECT_FALSE(has(fields_for({{"ARTIST", ""}}), "artist"));
    EXPECT_FALSE(has(fields_for({{"ARTIST", std::string(4097, 'a')}}), "artist"));
    EXPECT_TRUE(has(fields_for({{"ARTIST", std::string(4096, 'a')}}), "artist"));
    // With nothing stored, no value can rule a field out, so the full set of twelve is offered.
    EXPECT_EQ(fields_for({}).size(), 12u);
    EXPECT_TRUE(media::multi_writable_fields(media::PrimaryTagType::Id3v2, json::Json::object(), nullptr).empty());
}

TEST(VorbisPath, SizeEstimateBoundary) {
    // vendor + name + value + 4 per comment: a vendor sized so the estimate
    // lands exactly on the limit, then one byte more.
    const std::string name = "X";
    const std::string value = "v";
    // 1 for the name, 1 for the value and 4 for the comment make 6, so the vendor gets the limit
    // less 6, plus the extra byte in the second round.
    const std::uint64_t fixed = name.size() + value.size() + 4;
    for (const std::uint64_t extra : {0u, 1u}) {
        const Bytes file = flac_file({stream_info(), comment_block({}, "")}, pattern(100, 2));
        FakeStream fake(file);
        auto stream = fake.stream();
        media::VorbisState state;
        // The size comes from the state in memory and not from the file, whose own vendor is
        // empty.
        state.vendor.assign(media::kMaxVorbisEstimate - fixed + extra, 'v');
        const media::MediaTag tag = media::vorbis_generic_tag(state);
        json::Json custom = {{name, {value}}};
        // Confirms that the state without comments counts just its vendor, so the custom comment
        // added below lands exactly on the limit or one byte above it.
        ASSERT_EQ(media::estimate_vorbis_size(state) + fixed, media::kMaxVorbisEstimate + extra);
        // The same tag is passed in both places, so the custom edit is the one change to commit.
        auto committed = media::commit_vorbis_edits(stream, state, tag, tag, &custom);
        if (extra == 0) {
            ASSERT_TRUE(committed.ok()) << committed.error();
            EXPECT_EQ(committed->state->vendor.size(), media::kMaxVorbisEstimate - fixed);
            EXPECT_EQ(comments_of(*committed->state), (Comments{{"X", "v"}}));
        } else {
            EXPECT_EQ(committed.ok() ? "" : committed.error(), "Vorbis metadata exceeds 16 MiB");
            // The refusal has to come before any writing, even though it depends on the edited
            // state and not on the input alone.
            EXPECT_EQ(fake.data, file);
        }
    }
}

TEST(VorbisPath, PicturesKeepTheirInformationAndIconsStayUnique) {
    // These bytes would give a depth of 24, while the block below stores 99, so the two sources of
    // the picture information can be told apart.
    const Bytes cover = png(2, 3);
    // Stored information that differs from what the bytes would give must survive.
    const Bytes file = flac_file({stream_info(), comment_block({{"TITLE", "t"}}),
                                  {6, picture_body(3, "image/png", "front", {2, 3, 99, 0}, cover)}, padding(64)},
                                 pattern(700, 4));
    FakeStream fake(file);
    const Answer inspected = adapt(fake, std::nullopt);
    ASSERT_TRUE(inspected.ok) << inspected.error;
    ASSERT_EQ(inspected.report["artwork"].size(), 1u);
    // The record goes back into the edit exactly as it was reported, the way a caller keeps a
    // picture while adding others.
    const json::Json kept = inspected.report["artwork"][0];

    const Answer run = edit(fake, json::Json{{"__artwork", {kept, picture_record(png(32, 32), 1, "first icon"),
                                                           picture_record(png(16, 16), 1, "second icon")}}});
    ASSERT_TRUE(run.ok) << run.error;
    // Three pictures were sent, but type 1 may occur once. The second icon takes the place of the
    // first.
    EXPECT_EQ(run.report["artwork"].size(), 2u);
    const auto state = read_state(fake.data, MediaFileType::Flac);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->pictures.size(), 2u);
    EXPECT_EQ(state->pictures[0].description, "front");
    // The depth of 99 shows that a picture sent back unchanged keeps its stored information and is
    // not measured again.
    EXPECT_EQ(state->pictures[0].info, (media::PictureInfo{2, 3, 99, 0}));
    EXPECT_EQ(state->pictures[0].data, cover);
    EXPECT_EQ(state->pictures[1].description, "second icon");
    // New pictures are measured from their bytes: 16 by 16, and 8 bits in three channels make 24.
    EXPECT_EQ(state->pictures[1].info, (media::PictureInfo{16, 16, 24, 0}));
    EXPECT_EQ(block_types(fake.data), (std::vector<int>{0, 4, 6, 6, 1}));
}

TEST(VorbisPath, PictureCommentsBecomePictureBlocks) {
    // A complete picture block, which carries its own type and information. The legacy form below
    // is the bare image, so its size must be read from the image itself.
    const Bytes block = picture_body(3, "image/png", "", {5, 6, 24, 0}, png(5, 6));
    const Bytes legacy = png(7, 8);
    const Bytes file =
        flac_file({stream_info(), comment_block({{"metadata_block_picture", fernlock::text::base64_encode(block)},
                                                 {"COVERART", fernlock::text::base64_encode(legacy)},
                                                 {"TITLE", "t"},
                                                 {"COVERARTMIME", "image/png"}})},
                  pattern(50, 5));
    const auto state = read_state(file, MediaFileType::Flac);
    ASSERT_TRUE(state);
    // The picture comments and COVERARTMIME are taken out of the list, so they cannot be shown or
    // edited as ordinary comments.
    EXPECT_EQ(comments_of(*state), (Comments{{"TITLE", "t"}}));
    ASSERT_EQ(state->pictures.size(), 2u);
    EXPECT_EQ(state->pictures[0].info, (media::PictureInfo{5, 6, 24, 0}));
    EXPECT_EQ(state->pictures[1].mime, "image/png");
    EXPECT_EQ(state->pictures[1].info, (media::PictureInfo{7, 8, 24, 0}));

    FakeStream fake(file);
    // Empty edits still write the file. The pictures move out of the comments into two picture
    // blocks, and padding is added at the end, though the input had none.
    ASSERT_TRUE(edit(fake, json::Json::object()).ok);
    EXPECT_EQ(block_types(fake.data), (std::vector<int>{0, 4, 6, 6, 1}));

    // Picture blocks keep one icon of each icon type, the last one read.
    const Bytes icons = flac_file({stream_info(), {6, picture_body(2, "image/png", "old", {1, 1, 24, 0}, png(1, 1))},
                                   {6, picture_body(0, "image/png", "other", {1, 1, 24, 0}, png(1, 1))},
                                   {6, picture_body(2, "image/png", "new", {1, 1, 24, 0}, png(1, 1))}},
                                  {});
    const auto icon_state = read_state(icons, MediaFileType::Flac);
    ASSERT_TRUE(icon_state);
    // The old picture of type 2 gives way to the new one, which stands at its later position
    // behind the picture of type 0. That one is of no icon type and stays.
    ASSERT_EQ(icon_state->pictures.size(), 2u);
    EXPECT_EQ(icon_state->pictures[0].description, "other");
    EXPECT_EQ(icon_state->pictures[1].description, "new");
    const auto reread = read_state(fake.data, MediaFileType::Flac);
    ASSERT_TRUE(reread);
    // Two again after the round trip: the pictures are in their blocks and no longer in the
    // comments, so they are not read twice.
    EXPECT_EQ(reread->pictures.size(), 2u);
    EXPECT_EQ(comments_of(*reread), (Comments{{"TITLE", "t"}}));
}

TEST(VorbisPath, ReadFailuresAnswerBeforeTheEdits) {
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    // Each file has one defect. The header {0x84, 0, 1, 0} claims 256 bytes where none follow, and
    // the list with a count of 2 holds no entry. In the last row the invalid byte is the first of
    // the value, so the message counts from the value and not from the start of the comment.
    const Case cases[] = {
        {"two comment blocks",
         flac_file({stream_info(), comment_block({}), comment_block({})}, pattern(10, 1)),
         "file contains multiple `VORBIS_COMMENT` blocks"},
        {"no stream information first", flac_file({comment_block({}), stream_info()}, {}),
         "FLAC file missing mandatory STREAMINFO block"},
        {"reserved block type", flac_file({stream_info(), {127, Bytes(4, 0)}}, {}), "Invalid FLAC metadata block type"},
        {"block past the end", cat({ascii("fLaC"), bytes({0, 0, 0, 34}), stream_info().body, bytes({0x84, 0, 1, 0})}),
         "FLAC metadata block extends past the end of the file"},
        {"comment without separator",
         flac_file({stream_info(), {4, cat({le32(0), le32(1), le32(3), ascii("abc")})}}, {}),
         "Vorbis comment has no '=' separator"},
        {"comment count beyond the block", flac_file({stream_info(), {4, cat({le32(0), le32(2)})}}, {}),
         "Vorbis comment list is truncated"},
        {"value not UTF-8", flac_file({stream_info(), {4, cat({le32(0), le32(1), le32(3), bytes({'A', '=', 0xFF})})}}, {}),
         "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        const Bytes& file = c.file;
        FakeStream fake(file);
        // The edits are not valid JSON. Getting the message about the file shows that the file is
        // read before the edits are parsed.
        const Answer run = adapt(fake, std::string("{not json"));
        EXPECT_EQ(run.error, c.error) << c.name;
        EXPECT_EQ(fake.data, file) << c.name;
    }
    // The type passed in decides here: a container that carries no Vorbis comments is refused with
    // its own message.
    FakeStream wav(cat({ascii("RIFF"), le32(4), ascii("WAVE")}));
    auto stream = wav.stream();
    const auto refused = media::read_vorbis_comments(stream, MediaFileType::Wav);
    EXPECT_EQ(refused.ok() ? "" : refused.error(), "Not a Vorbis-tagged container");
}

// ---------------------------------------------------------------------------
// FLAC block layout

TEST(FlacBlocks, PaddingIsReusedWhenTheNewBlocksFit) {
    const Bytes audio = pattern(5000, 11);
    // 10 bytes of header and 20 of body, the 30 bytes that the check further down compares.
    const Bytes id3 = cat({ascii("ID3"), bytes({4, 0, 0}), syncsafe(20), Bytes(20, 0)});
    const Block seek_table{3, pattern(36, 2)};
    const Block application{2, cat({ascii("abcd"), pattern(40, 6)})};
    const std::string title_a = "a";
    // The title starts with one character. At 101 the block grows by 100, so 4,000 bytes of
    // padding become 3,900. Growing by 14 uses up the 10 bytes of padding and its 4-byte header,
    // and the padding block vanishes. Growing by 12 leaves 2 bytes, too few for a header, so the
    // file grows instead. Removing the title frees 4 bytes of length and 7 of "TITLE=a", which
    // gives 4,011.
    struct Case {
        const char* name;
        std::size_t old_padding;      // 0: no padding block
        std::size_t title_length;     // the new title's length
        bool same_length;
        std::optional<std::size_t> new_padding;  // nothing: no padding block
    };
    // Growth of the comment block by g bytes: the padding shrinks by g when
    // at least a block header remains, else 1,024 bytes are added.
    const Case cases[] = {
        {"shrinks padding", 4000, 101, true, 3900},
        {"exact fit drops padding", 10, 1 + 14, true, std::nullopt},
        {"leftover under a header", 10, 1 + 12, false, 1024},
        {"no room", 0, 50, false, 1024},
        {"removed comment grows padding", 4000, 0, true, 4011},
    };
    for (const auto& c : cases) {
        std::vector<Block> blocks = {stream_info(), seek_table, comment_block({{"TITLE", "a"}}), application};
        // Zero stands for no block at all, which differs from an empty padding block that would
        // still offer its 4-byte header as room.
        if (c.old_padding) blocks.push_back(padding(c.old_padding));
        const Bytes file = flac_file(blocks, audio, id3);
        FakeStream fake(file);
        // A length of 0 makes an empty title, which removes the comment.
        const Answer run = edit(fake, json::Json{{"title", std::string(c.title_length, 'a')}});
        ASSERT_TRUE(run.ok) << c.name << ": " << run.error;
        EXPECT_EQ(fake.data.size() == file.size(), c.same_length) << c.name;
        // The ID3v2 tag in front of the marker has to stay as it was.
        EXPECT_EQ(Bytes(fake.data.begin(), fake.data.begin() + 30), Bytes(file.begin(), file.begin() + 30)) << c.name;
        EXPECT_EQ(tail(fake.data, audio.size()), audio) << c.name;
        // The scan must end exactly where the audio begins, so the blocks and the padding fill the
        // space between without a gap.
        EXPECT_EQ(metadata_end(fake.data), fake.data.size() - audio.size()) << c.name;

        // The comment block stood before the application block and is now behind it: blocks that
        // are kept hold their order, and the rewritten comments follow them.
        std::vector<int> expected = {0, 3, 2, 4};
        if (c.new_padding) expected.push_back(1);
        EXPECT_EQ(block_types(fake.data), expected) << c.name;
        FakeStream check(fake.data);
        auto stream = check.stream();
        auto layout = flac::scan_layout(stream);
        ASSERT_TRUE(layout.ok());
        // Index 2 is the application block in the new order; its body must come through the move
        // unchanged.
        EXPECT_EQ(flac::read_block_body(stream, layout->blocks[2]).value(), application.body) << c.name;
        if (c.new_padding) {
            EXPECT_EQ(layout->blocks.back().length, *c.new_padding) << c.name;
        }
    }
}

TEST(FlacBlocks, LargePictureGrowsAndShrinksTheFile) {
    const Bytes audio = pattern(20000, 12);
    const Bytes file = flac_file({stream_info(), comment_block({{"TITLE", "a"}}), padding(1024)}, audio);
    FakeStream fake(file);
    // The image has just over 3 MiB, while the file offers 1,024 bytes of padding, so the audio
    // must be moved towards the end.
    const Bytes big = png(100, 100, 3 * 1048576);
    Answer run = edit(fake, json::Json{{"__artwork", {picture_record(big, 3)}}});
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_GT(fake.data.size(), big.size());
    EXPECT_EQ(tail(fake.data, audio.size()), audio);

    // Removing it leaves more than 1 MiB of room: the file shrinks instead.
    run = edit(fake, json::Json{{"__artwork", json::Json::array()}});
    ASSERT_TRUE(run.ok) << run.error;
    // The image is gone from the file and not turned into padding. The margin of 2,048 bytes
    // leaves room for the padding that remains.
    EXPECT_LT(fake.data.size(), file.size() + 2048);
    EXPECT_EQ(tail(fake.data, audio.size()), audio);
    EXPECT_EQ(block_types(fake.data), (std::vector<int>{0, 4, 1}));
}

// ---------------------------------------------------------------------------
// Ogg files

// The layout scan reads the stream in windows and keeps the first and the
// last; comment bodies and picture heads come from there, picture images
// straight into their pictures. Blocks that straddle a window, outgrow it or
// lie behind a gap read exactly as when read on their own.
TEST(FlacBlocks, BodiesReadThroughWindowsAreTheStoredBlocks) {
    const Block comments = comment_block({{"TITLE", "t"}, {"ARTIST", "a"}});
    // The body is 42 bytes longer than the image: 32 of fixed fields, 9 for "image/png" and 1 for
    // the description.
    const auto picture = [](std::size_t size, int seed) {
        return Block{6, picture_body(3, "image/png", "p", {1, 1, 24, 0}, pattern(size, seed))};
    };
    const Bytes id3 = cat({ascii("ID3"), bytes({4, 0, 0}), syncsafe(40000), Bytes(40000, 0)});
    // The largest picture block a window may not grow over: 16 MiB less a byte.
    const std::size_t largest = 0xFFFFFF - picture_body(3, "image/png", "p", {1, 1, 24, 0}, {}).size();
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        Bytes prefix;
    };
    // The rows vary what lies between the start of the file and the blocks of interest: large
    // pictures, padding, a seek table or an ID3v2 tag of 40,010 bytes. The largest picture fills
    // the 24-bit length to 16,777,215, which leaves 16,777,173 bytes for its image.
    const Case cases[] = {
        {"all in the first window", {stream_info(), comments, padding(1000)}, {}},
        {"picture past the first window", {stream_info(), comments, picture(100000, 1), padding(8192)}, {}},
        {"picture last", {stream_info(), comments, picture(100000, 2)}, {}},
        {"padding before a picture", {stream_info(), comments, padding(40000), picture(50000, 3), padding(10)}, {}},
        {"seek table before the comments", {stream_info(), {3, pattern(50000, 4)}, comments, picture(2000, 5)}, {}},
        {"pictures around padding", {stream_info(), picture(30000, 6), padding(20000), comments, picture(70000, 7)}, {}},
        {"behind a long ID3v2 tag", {stream_info(), comments, picture(5000, 8)}, id3},
        {"picture beyond the window bound", {stream_info(), comments, picture(largest, 9), padding(10)}, {}},
    };
    for (const auto& c : cases) {
        const Bytes file = flac_file(c.blocks, pattern(3000, 11), c.prefix);
        const auto state = read_state(file, MediaFileType::Flac);
        ASSERT_TRUE(state) << c.name;
        EXPECT_EQ(comments_of(*state), (Comments{{"TITLE", "t"}, {"ARTIST", "a"}})) << c.name;
        std::vector<Bytes> expected_pictures;
        for (const auto& block : c.blocks) {
            // Skips the 42 bytes in front of the image, so what remains is what the reader should
            // return as picture data.
            if (block.type == 6) expected_pictures.push_back(Bytes(block.body.end() - (block.body.size() - 42), block.body.end()));
        }
        ASSERT_EQ(state->pictures.size(), expected_pictures.size()) << c.name;
        for (std::size_t i = 0; i < expected_pictures.size(); ++i) {
            // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of image
            // data.
            EXPECT_TRUE(state->pictures[i].data == expected_pictures[i]) << c.name << " picture " << i;
        }

        FakeStream fake(file);
        auto stream = fake.stream();
        // The second half reads the same file block by block through the scan result, so bodies
        // that the comment reader has no use for, such as the seek table, are compared as well.
        auto blocks = flac::MetadataBlocks::scan(stream, true);
        ASSERT_TRUE(blocks.ok()) << c.name << ": " << blocks.error();
        ASSERT_EQ(blocks->layout().blocks.size(), c.blocks.size()) << c.name;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            // A new buffer for each block, so bytes left from one body cannot make the next one
            // look right.
            Bytes storage;
            auto body = blocks->body(stream, blocks->layout().blocks[i], storage);
            ASSERT_TRUE(body.ok()) << c.name << " block " << i;
            EXPECT_TRUE(Bytes(body->begin(), body->end()) == c.blocks[i].body) << c.name << " block " << i;
        }
    }
}

TEST(FlacBlocks, BrokenBlocksAndPicturesFailWithTheirMessages) {
    // Stream information with its header, for files put together by hand. The last-block flag is
    // not set, so the scan has to look for another block behind it.
    const Bytes info = cat({bytes({0, 0, 0, 34}), stream_info().body});
    const Bytes image = pattern(70000, 5);
    // A picture body whose image length field is `claimed`, with the image
    // (and `extra` bytes) behind it.
    const auto picture = [&image](std::uint32_t claimed, const std::string& description, std::size_t extra = 0) {
        // The length field can disagree with the image, which always has 70,000 bytes. With 3
        // extra bytes, a claim of 70,003 ends exactly at the end of the block and must be
        // accepted; a claim of 70,001 with none is one byte too many.
        return Block{6, cat({be32(3), be32(9), ascii("image/png"), be32(static_cast<std::uint32_t>(description.size())),
                             ascii(description), be32(1), be32(1), be32(24), be32(0), be32(claimed), image,
                             Bytes(extra, 0)})};
    };
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    // The comment block with length 0x9000 claims 36,864 bytes where 30,000 follow. The last row
    // repeats the image that is too long behind 40,000 bytes of padding, so the message must not
    // depend on how the head of the picture was reached. An empty error means that the file has to
    // read.
    const Case cases[] = {
        {"ID3v2 tag running past the end", cat({ascii("ID3"), bytes({4, 0, 0}), syncsafe(100), Bytes(20, 0)}),
         "failed to fill whole buffer"},
        {"marker cut short", cat({ascii("ID3"), bytes({4, 0, 0}), syncsafe(0), ascii("fLa")}),
         "FLAC stream marker not found"},
        {"nothing behind the marker", ascii("fLaC"), "FLAC metadata block extends past the end of the file"},
        {"block header cut short", cat({ascii("fLaC"), info, bytes({0x84, 0})}),
         "FLAC metadata block extends past the end of the file"},
        {"comment block past the end", cat({ascii("fLaC"), info, bytes({0x84, 0, 0x90, 0}), Bytes(30000, 0)}),
         "FLAC metadata block extends past the end of the file"},
        {"no last block", cat({ascii("fLaC"), info, bytes({0x01, 0, 0, 4}), Bytes(4, 0)}),
         "FLAC metadata block extends past the end of the file"},
        {"image longer than its block", flac_file({stream_info(), picture(70001, "d")}, {}), "Invalid FLAC picture block"},
        {"image length at the limit", flac_file({stream_info(), picture(70003, "d", 3), padding(10)}, {}), ""},
        {"description length past the block", flac_file({stream_info(), {6, cat({be32(3), be32(0), be32(99)})}}, {}),
         "Invalid FLAC picture block"},
        {"description not UTF-8", flac_file({stream_info(), picture(70000, "\xFF")}, {}), "Invalid FLAC picture block"},
        {"picture head behind a gap", flac_file({stream_info(), padding(40000), picture(70001, "d")}, {}),
         "Invalid FLAC picture block"},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.file);
        fake.writable = false;
        auto stream = fake.stream();
        const auto state = media::read_vorbis_comments(stream, MediaFileType::Flac);
        EXPECT_EQ(state.ok() ? "" : state.error(), c.error) << c.name;
    }
}

// Guards the cost of reading and not the result: an extra read would still give the right state,
// and just the count at the end would show it.
TEST(FlacBlocks, UsualMetadataComesInThreeReads) {
    // The image of 150,000 bytes is the large part of the metadata. The padding behind it is the
    // last block, so the scan must get past the picture to see that the metadata ends there.
    const Bytes file = flac_file({stream_info(), {3, pattern(400, 2)}, comment_block({{"TITLE", "t"}}),
                                  {6, picture_body(3, "image/jpeg", "", {1, 1, 24, 0}, pattern(150000, 3))},
                                  padding(8192)},
                                 pattern(200000, 4));
    FakeStream fake(file);
    fake.writable = false;
    auto stream = fake.stream();
    const auto state = media::read_vorbis_comments(stream, MediaFileType::Flac);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state.value()->pictures.size(), 1u);
    // The first window (up to the picture's head), the window at the header
    // behind the picture, then the picture's image straight into its place.
    EXPECT_EQ(fake.count(FERNLOCK_STREAM_READ), 3u);
}

TEST(VorbisPath, OggCommentHeadersAreRewrittenPageByPage) {
    const std::string encoders = run_output("ffmpeg -hide_banner -encoders 2>/dev/null");
    // The heading of the encoder list shows that ffmpeg really ran; without it there is no such
    // heading, and the test is skipped rather than failed.
    if (encoders.find("Encoders:") == std::string::npos) GTEST_SKIP() << "ffmpeg is not available";
    TempDir dir("vorbis-path");
    ASSERT_FALSE(dir.path().empty());
    // Vorbis has three header packets (identification, comments and setup), Opus and Speex have
    // two here. The count tells where the pages of the headers end.
    struct Case {
        const char* file;
        const char* encoder;
        const char* options;
        const char* format;
        std::size_t header_packets;  // identification header included
        bool keeps_page_count;       // the small header still has a lacing value per old page
    };
    const Case cases[] = {
        {"a.ogg", "libvorbis", "-c:a libvorbis", "Vorbis", 3, true},
        {"a.opus", "libopus", "-c:a libopus", "Opus", 2, false},
        {"a.spx", "libspeex", "-ar 16000 -c:a libspeex -f ogg", "Speex", 2, false},
    };
    for (const auto& c : cases) {
        // The spaces around the name make it match as a whole word. A missing encoder passes over
        // its own row and leaves the others to run.
        if (encoders.find(std::string(" ") + c.encoder + " ") == std::string::npos) {
            std::printf("[  SKIPPED ] %s: no %s encoder\n", c.file, c.encoder);
            continue;
        }
        const auto original = ffmpeg_file(dir, c.file, c.options);
        ASSERT_TRUE(original) << c.file;
        const auto original_packets = ogg_packets(ogg_pages(*original));
        // There must be packets beyond the headers, or the comparison of audio packets below would
        // have nothing to compare.
        ASSERT_GT(original_packets.size(), c.header_packets) << c.file;

        FakeStream fake(*original);
        // The image has over 200,000 bytes and a page carries at most 255 × 255 = 65,025, so the
        // comment header has to spread over several new pages.
        Answer run = edit(fake, json::Json{{"title", "T"},
                                         {"__custom", {{"My Tag", {"1", "2"}}}},
                                         {"__artwork", {picture_record(png(20, 10, 200000), 3)}}});
        ASSERT_TRUE(run.ok) << c.file << ": " << run.error;
        EXPECT_EQ(run.report["format"], c.format);
        EXPECT_EQ(run.report["fields"]["title"], "T");
        EXPECT_EQ(run.report["artwork"].size(), 1u);
        EXPECT_EQ(run.report["custom"].back()["key"], "My Tag");

        // Every page checks out and the packets past the comment header are untouched.
        const auto grown_pages = ogg_pages(fake.data);
        const auto grown = ogg_packets(grown_pages);
        ASSERT_EQ(grown.size(), original_packets.size()) << c.file;
        // Packet 0 is the identification header. Packet 1 holds the comments and is left out of
        // the comparison because the edit rewrites it; for Vorbis, packet 2 is the setup header
        // and must be unchanged too.
        EXPECT_EQ(grown[0], original_packets[0]) << c.file;
        for (std::size_t i = 2; i < grown.size(); ++i) EXPECT_EQ(grown[i], original_packets[i]) << c.file << " #" << i;
        EXPECT_GT(grown_pages.size(), ogg_pages(*original).size()) << c.file;

        // Removing the picture: pages renumbered and sealed again where the
        // header shrinks to fewer pages, else audio pages stay byte for byte.
        run = edit(fake, json::Json{{"__artwork", json::Json::array()}});
        ASSERT_TRUE(run.ok) << c.file << ": " << run.error;
        // Parsing the pages is a check in itself, as ogg_pages fails the test on a wrong checksum
        // or a gap in the numbers.
        const auto shrunk_pages = ogg_pages(fake.data);
        const auto shrunk = ogg_packets(shrunk_pages);
        ASSERT_EQ(shrunk.size(), original_packets.size()) << c.file;
        for (std::size_t i = 2; i < shrunk.size(); ++i) EXPECT_EQ(shrunk[i], original_packets[i]) << c.file;
        // Counted in the grown file, since the second edit started from that one and not from the
        // original.
        const std::size_t headers = header_page_count(grown_pages, c.header_packets);
        if (c.keeps_page_count) {
            ASSERT_EQ(shrunk_pages.size(), grown_pages.size()) << c.file;
            EXPECT_EQ(header_page_count(shrunk_pages, c.header_packets), headers) << c.file;
            for (std::size_t i = headers; i < shrunk_pages.size(); ++i) {
                // Whole pages are compared, so equal bytes also mean equal sequence numbers and
                // checksums: the audio pages had no reason to change.
                EXPECT_EQ(shrunk_pages[i].bytes, grown_pages[i].bytes) << c.file << " page " << i;
            }
        } else {
            // Fewer header pages mean new numbers for the pages behind them. The numbering was
            // checked while parsing, and the packets above are the same.
            EXPECT_LT(shrunk_pages.size(), grown_pages.size()) << c.file;
        }
        // read_state needs the container type, so it is taken from the format that the adapter
        // reported.
        const auto state = read_state(fake.data, run.report["format"] == "Vorbis"  ? MediaFileType::Vorbis
                                                 : run.report["format"] == "Opus" ? MediaFileType::Opus
                                                                                  : MediaFileType::Speex);
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->pictures.empty());
        // The custom comments of the first edit must outlive the second one, which dealt only with
        // pictures.
        EXPECT_EQ(state->comments.back().name, "My Tag");
    }
}

TEST(VorbisPath, OpusExtraDataAfterTheCommentsSurvivesAnEdit) {
    const std::string encoders = run_output("ffmpeg -hide_banner -encoders 2>/dev/null");
    // The whole test depends on this one encoder, so it is skipped without it.
    if (encoders.find(" libopus ") == std::string::npos) GTEST_SKIP() << "no libopus encoder";
    TempDir dir("vorbis-path");
    ASSERT_FALSE(dir.path().empty());
    const auto original = ffmpeg_file(dir, "x.opus", "-c:a libopus");
    ASSERT_TRUE(original);

    // Extra data the format allows after the list, marked to be preserved.
    const Bytes extra = {0x80, 'k', 'e', 'e', 'p'};
    FakeStream fake(*original);
    {
        auto state = read_state(fake.data, MediaFileType::Opus);
        ASSERT_TRUE(state);
        // The extra bytes are added to the state and written directly, without going through the
        // JSON edits. This gives the file that the edit below starts from.
        state->trailing = extra;
        auto stream = fake.stream();
        ASSERT_TRUE(media::write_vorbis_state(stream, *state).ok());
    }
    // An ordinary edit reads the header and writes it anew, so the extra bytes survive only if
    // both the reader and the writer carry them along.
    Answer run = edit(fake, json::Json{{"title", "Kept"}});
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.report["fields"]["title"], "Kept");
    const auto state = read_state(fake.data, MediaFileType::Opus);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->trailing, extra);
}

}  // namespace vorbis_path_test
