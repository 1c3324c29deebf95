// DFF edits: the native policy, the rules that decide which chunks change,
// and the span rewrite that moves the DST index and chapter offsets with
// them, checked on the bytes written.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dff/dff.h"
#include "dff/layout.h"
#include "dff/rewrite.h"
#include "dsd_builder.h"
#include "embedded_tag_checks.h"
#include "fake_stream.h"
#include "id3/tag.h"
#include "id3_builder.h"
#include "json/json.h"

namespace dff_edit_test {

namespace {

using namespace dsdtest;
using fernlock::json::Json;
using fernlock::testing::FakeStream;
using id3test::TagBuilder;

using embeddedtest::title_tag;
using embeddedtest::utf8;

// Outcome of one edit run. The bytes and the write count are filled in on failure too, so a test
// can show that a refused edit left the file alone.
struct Edited {
    bool ok = false;
    std::string error;
    Json report;
    Bytes bytes;
    std::size_t writes = 0;
};

Edited edit(const Bytes& file, const char* edits) {
    FakeStream fake(file);
    auto stream = fake.stream();
    const Json value = Json::parse(edits);
    // The edits go in by pointer, so the parsed value is a named local that outlives the call.
    auto answer = fernlock::dff::inspect_or_edit_dff(stream, &value);
    Edited out;
    out.ok = answer.ok();
    // Only one side of the answer exists: on failure the report keeps its default value, and on
    // success the error stays empty.
    if (answer) out.report = answer.value();
    else out.error = answer.error();
    out.bytes = fake.data;
    out.writes = fake.count(FERNLOCK_STREAM_WRITE);
    return out;
}

// Test-side walk of the top-level chunks: id -> payload, first of each.
struct Chunk {
    std::string id;
    std::size_t offset;
    Bytes payload;
};

// The default start of 16 skips the form header: a 4-byte id, an 8-byte size and a 4-byte form
// type. Containers whose payload has a different prefix pass their own start.
std::vector<Chunk> chunks_of(const Bytes& file, std::size_t from = 16, std::optional<std::size_t> until = {}) {
    std::vector<Chunk> out;
    const std::size_t end = until.value_or(file.size());
    for (std::size_t at = from; at + 12 <= end;) {
        const std::uint64_t size = read_be(file, at + 4, 8);
        out.push_back({std::string(file.begin() + at, file.begin() + at + 4), at,
                       Bytes(file.begin() + at + 12, file.begin() + at + 12 + size)});
        // The size field leaves out the pad byte that follows an odd payload, so a 3-byte payload
        // advances by 12 + 3 + 1 = 16.
        at += 12 + size + (size & 1);
    }
    return out;
}

// Returns a copy of the first top-level match; chunks nested in PROP or DIIN are not seen.
std::optional<Chunk> find(const Bytes& file, std::string_view id) {
    for (auto& c : chunks_of(file)) {
        if (c.id == id) return c;
    }
    return std::nullopt;
}

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.id);
    return out;
}

// The native container's local chunks (id and decoded text).
std::vector<std::pair<std::string, std::string>> native_of(const Bytes& file) {
    std::vector<std::pair<std::string, std::string>> out;
    auto container = find(file, "DIIN");
    if (!container) return out;
    // The DIIN payload has no type field in front, so its local chunks start at 0.
    for (const auto& c : chunks_of(container->payload, 0)) {
        // DITI and DIAR carry 4 bytes ahead of their text, which are skipped here; other chunks
        // are returned whole.
        const bool text_chunk = c.id == "DITI" || c.id == "DIAR";
        out.emplace_back(c.id, std::string(c.payload.begin() + (text_chunk ? 4 : 0), c.payload.end()));
    }
    return out;
}

// Gives nullopt both when there is no top-level tag chunk and when the tag does not parse, so
// callers assert on the result before using the frames.
std::optional<fernlock::id3::Id3Tag> tag_of(const Bytes& file) {
    auto c = find(file, "ID3 ");
    if (!c) return std::nullopt;
    auto tag = fernlock::id3::parse_id3_tag(c->payload);
    if (!tag) return std::nullopt;
    return std::move(tag).value();
}

std::vector<std::string> frame_ids(const fernlock::id3::Id3Tag& tag) {
    std::vector<std::string> out;
    for (const auto& f : tag.frames) out.push_back(f.id);
    return out;
}

// Checks a written file in two ways: the form size at byte 4 must count everything after the first
// 12 bytes, and the library's own reader must accept the layout without a warning.
void expect_clean_form(const Bytes& out) {
    EXPECT_EQ(read_be(out, 4, 8) + 12, out.size());
    FakeStream fake(out);
    auto stream = fake.stream();
    auto layout = fernlock::dff::read_dff_layout(stream);
    // A failed ASSERT leaves only this helper, not the calling test. The streamed error, like the
    // first warning below, is evaluated only when the check fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_TRUE(layout->warnings.empty()) << layout->warnings.front();
}

using Native = std::vector<std::pair<std::string, std::string>>;

// FVER, PROP, DIIN (when given), DSD, ID3 (when given).
Bytes file_with(const Bytes& native, const Bytes& tag = {}) {
    // DIIN lies before the sound and the tag behind it. Resizing the native text therefore moves
    // the sound, while resizing the tag does not. An empty tag adds no chunk at all, not an empty
    // one.
    return form(join({fver(), prop(), native, dsd_sound(), tag.empty() ? Bytes{} : chunk("ID3 ", tag)}));
}

}  // namespace

// Malformed policies and edits must be refused before the first write, which is why each case also
// checks the write count and the bytes. Policy values are case-sensitive, and an extra key is
// refused even next to a valid native action.
TEST(DffEdit, PolicyAndEditRefusals) {
    const Bytes file = file_with(diin("Native", "Artist"), title_tag("Native", "Artist"));
    struct Case {
        const char* edits;
        const char* message;
    };
    const Case cases[] = {
        {R"([1])", "Edits must be an object"},
        {R"({"__dff":"sync"})", "DFF policy must be an object"},
        {R"({"__dff":{}})", "Unknown DFF policy key"},
        {R"({"__dff":{"native":"sync","other":1}})", "Unknown DFF policy key"},
        {R"({"__dff":{"action":"sync"}})", "Unknown DFF policy key"},
        {R"({"__dff":{"native":1}})", "DFF policy needs a native action"},
        {R"({"__dff":{"native":"Sync"}})", "Unknown DFF native policy"},
        {R"({"__values":{"bpm":["120"]}})", "Unknown DFF value field"},
        {R"({"noSuchField":"x"})", "Unknown/invalid DFF field"},
        {R"({"title":7})", "Unknown/invalid DFF field"},
        {R"({"__lyrics":{}})", "Lyrics edits must be an array"},
        {R"({"__chapters":1})", "Chapter edits must be an array"},
        {R"({"__custom":[]})", "Value edits must be objects"},
    };
    for (const auto& c : cases) {
        const Edited e = edit(file, c.edits);
        EXPECT_FALSE(e.ok) << c.edits;
        EXPECT_EQ(e.error, c.message) << c.edits;
        EXPECT_EQ(e.writes, 0u) << c.edits;
        EXPECT_EQ(e.bytes, file) << c.edits;
    }
}

// Edits that ask for what the file already holds must succeed without a single write. This holds
// on a read-only file too, where only a real change is an error.
TEST(DffEdit, UnchangedEditsWriteNothing) {
    const Bytes tag = title_tag("Native", "Artist");
    const Bytes writable = file_with(diin("Native", "Artist"), tag);
    // A nonzero pad byte makes the same file read-only.
    const Bytes read_only = form(join({fver(), prop(), diin("Native", "Artist"), dsd_sound(),
                                       chunk("COMT", text("abc"), 1), chunk("ID3 ", tag)}));
    for (const Bytes& file : {writable, read_only}) {
        // The cases cover no edits at all, values equal to the stored ones, explicit policies that
        // leave nothing to do, and empty lists.
        for (const char* edits : {R"({})", R"({"title":"Native","__values":{"artist":["Artist"]}})",
                                  R"({"__dff":{"native":"sync"}})", R"({"__dff":{"native":"preserve"},"title":"Native"})",
                                  R"({"__artwork":[],"__chapters":[],"__lyrics":[]})"}) {
            const Edited e = edit(file, edits);
            ASSERT_TRUE(e.ok) << edits << ": " << e.error;
            EXPECT_EQ(e.writes, 0u) << edits;
            EXPECT_EQ(e.bytes, file) << edits;
        }
    }
    EXPECT_EQ(edit(read_only, R"({"title":"Other"})").error,
              "DFF metadata is read only; unchanged copies preserve exact bytes");
    // An empty repair request still counts as a change here, unlike the empty lists above.
    EXPECT_EQ(edit(read_only, R"({"__chapterRepair":{}})").error,
              "DFF metadata is read only; unchanged copies preserve exact bytes");
    EXPECT_EQ(edit(read_only, R"({"__dff":{"native":"remove"}})").error,
              "DFF metadata is read only; unchanged copies preserve exact bytes");
}

TEST(DffEdit, SyncFollowsTheTagInAscii) {
    const Bytes file = file_with(diin("Old Native", "Native Artist"), title_tag("Tag Title", "Tag Artist"));

    // Implicit sync touches only what the edits change.
    const Edited artist = edit(file, R"({"artist":"New Artist"})");
    ASSERT_TRUE(artist.ok) << artist.error;
    // The title stays Old Native although the tag says Tag Title, because only the artist was
    // edited.
    EXPECT_EQ(native_of(artist.bytes), (Native{{"DITI", "Old Native"}, {"DIAR", "New Artist"}}));
    EXPECT_EQ(artist.report["fields"]["artist"], "New Artist");
    expect_clean_form(artist.bytes);

    // Explicit sync brings unchanged fields into line as well.
    const Edited all = edit(file, R"({"__dff":{"native":"sync"}})");
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_EQ(native_of(all.bytes), (Native{{"DITI", "Tag Title"}, {"DIAR", "Tag Artist"}}));
    // Sync copies from the tag to the native text, so the tag payload must come out identical.
    EXPECT_EQ(find(all.bytes, "ID3 ")->payload, find(file, "ID3 ")->payload);

    // Unicode cannot go to the native text under sync; preserve keeps it as it is.
    EXPECT_EQ(edit(file, R"({"title":"Café"})").error,
              "DFF native title/artist needs one ASCII value; explicitly preserve or remove native text before "
              "using Unicode/lists");
    // ASCII alone is not enough: a list of two titles has no single value for the native text.
    EXPECT_EQ(edit(file, R"({"__values":{"title":["A","B"]}})").error,
              "DFF native title/artist needs one ASCII value; explicitly preserve or remove native text before "
              "using Unicode/lists");
    const Edited preserved = edit(file, R"({"title":"Café","__dff":{"native":"preserve"}})");
    ASSERT_TRUE(preserved.ok) << preserved.error;
    EXPECT_EQ(find(preserved.bytes, "DIIN")->payload, find(file, "DIIN")->payload);
    EXPECT_EQ(*tag_of(preserved.bytes)->field("title"), "Café");

    // A container without DITI gets one at its end; an empty title removes it.
    const Bytes no_title = file_with(diin(std::nullopt, "Tag Artist", chunk("MARK", text("m"))),
                                     title_tag("Tag Title", "Tag Artist"));
    const Edited appended = edit(no_title, R"({"__dff":{"native":"sync"}})");
    ASSERT_TRUE(appended.ok) << appended.error;
    // The existing chunks keep their order, and the new DITI lands behind MARK rather than in
    // front.
    EXPECT_EQ(native_of(appended.bytes), (Native{{"DIAR", "Tag Artist"}, {"MARK", "m"}, {"DITI", "Tag Title"}}));
    const Edited emptied = edit(file, R"({"title":""})");
    ASSERT_TRUE(emptied.ok) << emptied.error;
    EXPECT_EQ(native_of(emptied.bytes), (Native{{"DIAR", "Native Artist"}}));

    // Explicit sync where the native texts already agree: nothing to write.
    const Bytes agreeing = file_with(diin("Tag Title", "Tag Artist"), title_tag("Tag Title", "Tag Artist"));
    const Edited agreed = edit(agreeing, R"({"__dff":{"native":"sync"}})");
    ASSERT_TRUE(agreed.ok) << agreed.error;
    EXPECT_EQ(agreed.writes, 0u);
}

// Removal takes out DITI and DIAR. A DIIN left with no other chunk goes as well, while one that
// holds EMID or MARK stays with just those.
TEST(DffEdit, RemoveDropsNativeText) {
    const Bytes tag = title_tag("Tag Title");
    const Edited whole = edit(file_with(diin("A", "B"), tag), R"({"__dff":{"native":"remove"}})");
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_FALSE(find(whole.bytes, "DIIN"));
    EXPECT_EQ(whole.report["nativeDff"]["present"], false);
    expect_clean_form(whole.bytes);

    const Edited kept = edit(file_with(diin("A", "B", join({chunk("EMID", text("id-1")), chunk("MARK", text("m"))})), tag),
                             R"({"__dff":{"native":"remove"}})");
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_EQ(native_of(kept.bytes), (Native{{"EMID", "id-1"}, {"MARK", "m"}}));
}

TEST(DffEdit, FilesWithoutTag) {
    const Bytes native_only = file_with(diin("Native Title", "Native Artist"));

    // Title under implicit sync: only the native container changes.
    const Edited title = edit(native_only, R"({"title":"New Title"})");
    ASSERT_TRUE(title.ok) << title.error;
    // The native text can hold a title, so no tag is created for it.
    EXPECT_FALSE(find(title.bytes, "ID3 "));
    EXPECT_EQ(native_of(title.bytes), (Native{{"DITI", "New Title"}, {"DIAR", "Native Artist"}}));
    EXPECT_EQ(title.report["tagType"], "DffNative");

    // A field the native text cannot hold creates a tag seeded from it.
    const Edited composer = edit(native_only, R"({"composer":"Someone"})");
    ASSERT_TRUE(composer.ok) << composer.error;
    auto tag = tag_of(composer.bytes);
    ASSERT_TRUE(tag);
    // The native title and artist come first as TIT2 and TPE1, so the new tag does not hide them
    // behind a lone composer.
    EXPECT_EQ(frame_ids(*tag), (std::vector<std::string>{"TIT2", "TPE1", "TCOM"}));
    EXPECT_EQ(*tag->field("title"), "Native Title");
    EXPECT_EQ(composer.report["tagType"], "Id3v2");
    // The composer edit does not touch title or artist, so implicit sync leaves the container byte
    // for byte as it was.
    EXPECT_EQ(find(composer.bytes, "DIIN")->payload, find(native_only, "DIIN")->payload);
    // The new chunk is appended; nothing before it moved.
    EXPECT_EQ(Bytes(composer.bytes.begin() + 12, composer.bytes.begin() + native_only.size()),
              Bytes(native_only.begin() + 12, native_only.end()));
    expect_clean_form(composer.bytes);

    // Remove keeps the native values in a new tag.
    const Edited removed = edit(native_only, R"({"__dff":{"native":"remove"}})");
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_FALSE(find(removed.bytes, "DIIN"));
    auto kept = tag_of(removed.bytes);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->field("artist"), "Native Artist");
    EXPECT_EQ(removed.report["fields"]["title"], "Native Title");

    // No tag and no native text: any edit creates the tag.
    const Bytes bare = file_with({});
    const Edited created = edit(bare, R"({"title":"First"})");
    ASSERT_TRUE(created.ok) << created.error;
    // The file grows by exactly one chunk: the 12-byte header, the tag and a pad byte if the tag
    // length is odd.
    EXPECT_EQ(created.bytes.size(), bare.size() + find(created.bytes, "ID3 ")->payload.size() + 12 +
                                        (find(created.bytes, "ID3 ")->payload.size() & 1));
    EXPECT_EQ(created.report["fields"]["title"], "First");
}

// Text in front of the sound changes length, so the stored frame offsets must follow the sound.
// The DITI payload goes from 4 + 5 = 9 to 4 + 7 = 11 bytes; both are odd and take one pad byte, so
// the shift is exactly 2.
TEST(DffRewrite, GrowingNativeTextMovesIndexAndSound) {
    const Bytes before = diin("Title", "Artist");
    const Bytes file = dst_file(6, before, chunk("ID3 ", title_tag("Title", "Artist")), 7);
    const Edited e = edit(file, R"({"title":"Title!!"})");  // DITI grows by 2
    ASSERT_TRUE(e.ok) << e.error;
    expect_clean_form(e.bytes);
    const auto old_index = find(file, "DSTI")->payload;
    const auto new_index = find(e.bytes, "DSTI")->payload;
    ASSERT_EQ(old_index.size(), new_index.size());
    // An index entry is 12 bytes, an 8-byte offset and a 4-byte length. Only the offset may
    // change.
    for (std::size_t i = 0; i < old_index.size() / 12; ++i) {
        EXPECT_EQ(read_be(new_index, 12 * i, 8), read_be(old_index, 12 * i, 8) + 2) << i;
        EXPECT_EQ(read_be(new_index, 12 * i + 8, 4), read_be(old_index, 12 * i + 8, 4)) << i;
    }
    // The sound data is moved, not altered: same payload, 2 bytes further on.
    EXPECT_EQ(find(e.bytes, "DST ")->payload, find(file, "DST ")->payload);
    EXPECT_EQ(find(e.bytes, "DST ")->offset, find(file, "DST ")->offset + 2);
}

TEST(DffRewrite, ChapterOffsetsMoveWithTheSound) {
    const Bytes native = diin("Title", "Artist");
    // File offset of the first sound byte: the 16-byte form header, the chunks in front and the
    // 12-byte header of the sound chunk itself.
    const std::size_t sound_data = 16 + fver().size() + prop().size() + native.size() + 12;
    // Builds a CHAP payload: the id with its zero terminator, start and end time, then start and
    // end byte offset, each 4 bytes wide. With a two-letter id the offsets land at 11 and 15,
    // where the loop below reads them.
    auto chap = [](std::string_view id, std::uint32_t start, std::uint32_t end) {
        return join({text(id), Bytes{0}, be(0, 4), be(1000, 4), be(start, 4), be(end, 4)});
    };
    const Bytes tag = TagBuilder(4)
                          .frame("TIT2", utf8("Title"))
                          .frame("TPE1", utf8("Artist"))
                          .frame("CHAP", chap("c1", sound_data, sound_data + 100))
                          .frame("CHAP", chap("c2", sound_data + 100, 0xFFFFFFFF))
                          .build();
    const Bytes file = form(join({fver(), prop(), native, dsd_sound(), chunk("ID3 ", tag)}));
    const Edited e = edit(file, R"({"title":"Title!!"})");
    ASSERT_TRUE(e.ok) << e.error;
    auto written = tag_of(e.bytes);
    ASSERT_TRUE(written);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets;
    for (const auto& f : written->frames) {
        if (f.id == "CHAP") offsets.emplace_back(read_be(f.payload, 11, 4), read_be(f.payload, 15, 4));
    }
    // Real offsets move by 2 with the sound. 0xFFFFFFFF marks an offset that is not in use and
    // must stay as it is, not be shifted like a position.
    EXPECT_EQ(offsets, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                           {sound_data + 2, sound_data + 102}, {sound_data + 102, 0xFFFFFFFF}}));
    expect_clean_form(e.bytes);
}

TEST(DffRewrite, TagInsidePropAndPaddingBehindTheTag) {
    // Six zero bytes lie inside the chunk but behind the end of the tag.
    const Bytes padded = join({title_tag("Old"), Bytes(6, 0)});
    const Bytes file = form(join({fver(), prop(2, "DSD ", chunk("ID3 ", padded)), dsd_sound()}));
    const Edited e = edit(file, R"({"title":"A longer title"})");
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.report["nativeDff"]["id3Location"], "PROP");
    EXPECT_EQ(e.report["fields"]["title"], "A longer title");
    const auto prop_chunk = find(e.bytes, "PROP");
    // The PROP payload opens with a 4-byte property type, so its local chunks start at 4.
    const auto locals = chunks_of(prop_chunk->payload, 4);
    EXPECT_EQ(ids(locals), (std::vector<std::string>{"FS  ", "CHNL", "CMPR", "ID3 "}));
    // The tag grows in place within PROP, and the six bytes behind it are carried over rather than
    // used up by the longer title.
    EXPECT_EQ(Bytes(locals.back().payload.end() - 6, locals.back().payload.end()), Bytes(6, 0));
    EXPECT_EQ(find(e.bytes, "DSD ")->payload, find(file, "DSD ")->payload);
    expect_clean_form(e.bytes);
}

TEST(DffRewrite, ChunksAndOffsets) {
    using fernlock::dff::build_dff_chunk;
    // The header records the true length 3, and a zero pad byte brings the chunk to 16 bytes. An
    // empty payload needs no padding and gives the bare 12-byte header.
    EXPECT_EQ(build_dff_chunk("ABCD", Bytes{1, 2, 3}), join({text("ABCD"), be(3, 8), Bytes{1, 2, 3, 0}}));
    EXPECT_EQ(build_dff_chunk("ABCD", Bytes{}), join({text("ABCD"), be(0, 8)}));

    // Each span is an offset, an old length and a new length. The first turns 10 bytes at 100 into
    // 12, a shift of 2; the second inserts 30 bytes at 200.
    const fernlock::dff::DffRelocation spans[] = {{100, 10, 12}, {200, 0, 30}};
    using fernlock::dff::relocate_dff_offset;
    EXPECT_EQ(relocate_dff_offset(spans, 50).value(), 50u);
    EXPECT_EQ(relocate_dff_offset(spans, 105).value(), 105u);  // inside the span: not moved
    EXPECT_EQ(relocate_dff_offset(spans, 110).value(), 112u);  // ends exactly here: moved
    // An insertion pushes back what stood at its own offset, so both shifts apply: 200 + 2 + 30 =
    // 232.
    EXPECT_EQ(relocate_dff_offset(spans, 200).value(), 232u);
    const fernlock::dff::DffRelocation big[] = {{0, 0, 100}};
    // 4294967290 + 100 passes 4294967295, the largest 32-bit value, and must give an error instead
    // of wrapping round.
    EXPECT_EQ(relocate_dff_offset(big, 4294967290).error(), "DFF relocated offset exceeds bounds");
}

TEST(DffRewrite, SpanOverTheBudgetIsRefusedBeforeWriting) {
    // A tag whose chunk just fits; the edit grows it past 16 MiB of span bytes.
    const std::size_t body = 16777170;
    // The owner, its terminator and the filler come to body - 10 bytes, so the 10-byte frame
    // header brings the whole frame to body.
    const Bytes priv = join({text("owner"), Bytes{0}, Bytes(body - 10 - 6, 0x5A)});
    const Bytes tag = TagBuilder(4).frame("PRIV", priv).build();
    // Guards the arithmetic the case depends on. The tag is 16777180 bytes and its chunk 16777192,
    // just 24 below 16 MiB (16777216). A title frame needs at least 10 header bytes and 30 of
    // text, which goes over.
    ASSERT_EQ(tag.size(), body + 10);
    const Bytes file = file_with({}, tag);
    const Edited e = edit(file, R"({"title":"012345678901234567890123456789"})");
    EXPECT_EQ(e.error, "DFF changed metadata exceeds the complete 16 MiB span budget");
    // The budget must be checked before any byte is written, or the refusal would leave a
    // half-changed file.
    EXPECT_EQ(e.writes, 0u);
    EXPECT_EQ(e.bytes, file);
}

}  // namespace dff_edit_test
