// Writing MP4 item lists into files: where the list goes, what moves, which
// offsets follow, and which layouts are refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/adapter.h"
#include "fake_stream.h"
#include "fernlock.h"
#include "json/json.h"
#include "mp4/mp4.h"
#include "mp4/writer.h"
#include "mp4_builder.h"

namespace mp4_write_test {

namespace json = fernlock::json;
namespace mp4 = fernlock::mp4;
using fernlock::testing::FakeStream;
using namespace mp4test;

namespace {

// Runs the edit on the caller's fake, so the resulting bytes and call counts can be examined there
// afterwards. The parse check is an EXPECT because a function that returns a value cannot use
// ASSERT.
fernlock::Result<json::Json> edit(FakeStream& fake, std::string_view edits) {
    auto parsed = json::parse(edits);
    EXPECT_TRUE(parsed.ok()) << edits;
    auto stream = fake.stream();
    return mp4::inspect_or_edit_mp4(stream, &*parsed);
}

fernlock::Result<json::Json> inspect(const Bytes& file) {
    FakeStream fake(file);
    fake.writable = false;
    auto stream = fake.stream();
    return mp4::inspect_or_edit_mp4(stream, nullptr);
}

// A change of length counts as writing too, so a refusal that had already extended or cut the file
// would be noticed.
bool wrote(const FakeStream& fake) {
    return fake.count(FERNLOCK_STREAM_WRITE) != 0 || fake.count(FERNLOCK_STREAM_SET_LENGTH) != 0;
}

// The title is plain ASCII, so the number of characters is also the number of bytes it takes in
// the list.
std::string title_edit(std::size_t characters) {
    return R"({"title":")" + std::string(characters, 't') + R"("})";
}

// The same box with a 64-bit size; the file must not hold offsets behind it.
Bytes with_large_size(const Bytes& file, const FoundBox& found) {
    // Copies what precedes the box, writes the size marker 1, keeps the type and puts the 64-bit
    // size behind it. The header grows by 8 bytes, so a box of 100 bytes is recorded as 108, and
    // whatever follows the header moves by 8.
    Bytes out(file.begin(), file.begin() + found.start);
    put_be(out, 1, 4);
    out.insert(out.end(), file.begin() + found.start + 4, file.begin() + found.start + 8);
    put_be(out, found.end - found.start + 8, 8);
    out.insert(out.end(), file.begin() + found.payload, file.end());
    return out;
}

// Counts direct children only. skip steps over payload bytes that stand ahead of the first child.
std::size_t count_children(const Bytes& file, const FoundBox& parent, std::string_view type, std::size_t skip = 0) {
    std::size_t count = 0;
    for (std::size_t at = parent.payload + skip; at + 8 <= parent.end;) {
        const std::size_t size = read_be(file, at, 4);
        // Sizes 0 and 1 have special meanings and cannot be used as a step; stopping here also
        // keeps a size of 0 from looping forever.
        if (size < 8) break;
        if (std::string_view(reinterpret_cast<const char*>(file.data() + at + 4), 4) == type) ++count;
        at += size;
    }
    return count;
}

const Bytes kShortList = ilst({text_item("\xA9nam", "Short"), text_item("\xA9" "ART", "Artist")});

}  // namespace

TEST(Mp4Write, LayoutsKeepTheMediaReachable) {
    enum class Length { Same, Grows, Shrinks };
    struct Case {
        const char* name;
        FileSpec spec;
        std::size_t title;   // characters of the new title
        Length length;
        bool chunks_move;    // chunk offsets follow the change
    };
    FileSpec long_title;
    long_title.udta_meta_children = ilst({text_item("\xA9nam", std::string(3000, 'o'))});
    // Going from 8 to 4 characters frees 4 bytes, too few for the 8-byte header of a free box. The
    // gap cannot be filled in place, so this shorter title makes the file grow.
    FileSpec eight;
    eight.udta_meta_children = ilst({text_item("\xA9nam", "abcdefgh")});

    // Without children the file gets no udta from the builder at all, while an empty Bytes gives a
    // meta that has no ilst. The cases that create containers depend on this difference.
    const auto spec = [](std::optional<Bytes> children, bool moov_first, bool wide, std::size_t free_after,
                         Bytes moov_extra = {}) {
        FileSpec s;
        s.udta_meta_children = std::move(children);
        s.moov_first = moov_first;
        s.wide_offsets = wide;
        s.free_after_moov = free_after;
        s.moov_extra = std::move(moov_extra);
        return s;
    };
    // Offsets follow only when moov precedes the media and the file grows; with moov last, the
    // media stays where it is. In "shrinks into free space after moov" the title goes from 5
    // characters to 1, and the 4 bytes left over are usable only together with the free box behind
    // moov.
    const Case cases[] = {
        {"grows, moov first", spec(kShortList, true, false, 0), 200, Length::Grows, true},
        {"grows, moov first, co64", spec(kShortList, true, true, 0), 200, Length::Grows, true},
        {"grows, moov last", spec(kShortList, false, false, 0), 200, Length::Grows, false},
        {"shrinks in place", long_title, 10, Length::Same, false},
        {"shrinks by 4 bytes without room", eight, 4, Length::Grows, true},
        {"grows into free space in meta", spec(cat({kShortList, free_box(2000)}), true, false, 0), 900, Length::Same, false},
        {"grows into free space after moov", spec(kShortList, true, false, 3000), 900, Length::Same, false},
        {"grows into free space after moov, boxes behind the list",
         spec(kShortList, true, false, 3000, box("xtra", ascii("keep these bytes"))), 900, Length::Same, false},
        {"shrinks into free space after moov", spec(cat({kShortList}), true, false, 8), 1, Length::Same, false},
        {"creates udta, meta and ilst", spec(std::nullopt, true, false, 0), 20, Length::Grows, true},
        {"creates udta, meta and ilst, moov last", spec(std::nullopt, false, false, 0), 20, Length::Grows, false},
        {"creates the list in free space after moov", spec(std::nullopt, true, true, 4000), 20, Length::Same, false},
        {"creates meta in an existing udta", spec(std::nullopt, true, false, 0, box("udta", box("\xA9xyz", ascii("keep")))),
         20, Length::Grows, true},
        {"adds ilst to a meta without one", spec(Bytes{}, true, false, 0), 20, Length::Grows, true},
    };
    for (const auto& c : cases) {
        const Bytes before = build_file(c.spec);
        FakeStream fake(before);
        auto answer = edit(fake, title_edit(c.title));
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
        const Bytes& after = fake.data;
        EXPECT_EQ((*answer)["fields"]["title"], std::string(c.title, 't')) << c.name;

        switch (c.length) {
        case Length::Same: EXPECT_EQ(after.size(), before.size()) << c.name; break;
        case Length::Grows: EXPECT_GT(after.size(), before.size()) << c.name; break;
        case Length::Shrinks: EXPECT_LT(after.size(), before.size()) << c.name; break;
        }
        // Every chunk still holds its media bytes.
        EXPECT_EQ(chunk_bytes(after), media_payload()) << c.name;
        const auto old_offsets = chunk_offsets(before);
        auto expected = old_offsets;
        if (c.chunks_move) {
            // The whole growth lies in front of the media, so each offset rises by the same
            // amount, the difference in file length.
            for (auto& offset : expected) offset += after.size() - before.size();
        }
        EXPECT_EQ(chunk_offsets(after), expected) << c.name;

        // A fresh read finds exactly one list with the new title.
        auto reread = inspect(after);
        ASSERT_TRUE(reread.ok()) << c.name << ": " << reread.error();
        EXPECT_EQ((*reread)["fields"]["title"], std::string(c.title, 't')) << c.name;
        auto udta = find_path(after, "moov/udta");
        ASSERT_TRUE(udta.has_value()) << c.name;
        EXPECT_EQ(count_children(after, *udta, "meta"), 1u) << c.name;
        // Checked for the cases that create meta as well: a new meta must come with its handler
        // box.
        ASSERT_TRUE(find_path(after, "moov/udta/meta/hdlr").has_value()) << c.name;
        if (!c.spec.moov_extra.empty()) {
            // The payload of the extra box survives (its own header may change size).
            const Bytes kept(c.spec.moov_extra.begin() + 8, c.spec.moov_extra.end());
            EXPECT_NE(std::search(after.begin(), after.end(), kept.begin(), kept.end()), after.end()) << c.name;
        }
    }
}

TEST(Mp4Write, PaddingTakesTheNextGrowthInPlace) {
    FileSpec spec;
    spec.udta_meta_children = kShortList;
    FakeStream fake(build_file(spec));
    ASSERT_TRUE(edit(fake, title_edit(100)).ok());
    const std::size_t padded = fake.data.size();
    const auto offsets = chunk_offsets(fake.data);
    // The first edit grew the file and left padding behind. This title needs 500 bytes more and
    // must be served from that padding, with length and chunk offsets unchanged.
    ASSERT_TRUE(edit(fake, title_edit(600)).ok());
    EXPECT_EQ(fake.data.size(), padded);
    EXPECT_EQ(chunk_offsets(fake.data), offsets);
    // Shrinking returns the bytes to the padding instead of shortening the file.
    ASSERT_TRUE(edit(fake, title_edit(3)).ok());
    EXPECT_EQ(fake.data.size(), padded);
    EXPECT_EQ(chunk_bytes(fake.data), media_payload());
}

TEST(Mp4Write, LargeContainerSizesFollow) {
    FileSpec spec;
    spec.udta_meta_children = kShortList;
    // The larger header shifts what follows it by 8 bytes, so moov has to come last for the chunk
    // offsets to stay valid.
    spec.moov_first = false;
    const Bytes plain = build_file(spec);
    const Bytes before = with_large_size(plain, *find_path(plain, "moov"));
    FakeStream fake(before);
    ASSERT_TRUE(edit(fake, title_edit(500)).ok());
    const auto moov = find_path(fake.data, "moov");
    ASSERT_TRUE(moov.has_value());
    // The marker must remain 1, with the new size in the 64-bit field; the end position below is
    // derived from that field.
    EXPECT_EQ(read_be(fake.data, moov->start, 4), 1u);
    EXPECT_EQ(moov->end, fake.data.size());
    auto reread = inspect(fake.data);
    ASSERT_TRUE(reread.ok()) << reread.error();
    EXPECT_EQ((*reread)["fields"]["artist"], "Artist");
}

TEST(Mp4Write, FixedOffsetsRefuseAMovingWrite) {
    const Bytes fragment = cat({box("moof", full_box("mfhd", 0, be(1, 4))), box("mdat", Bytes(64, 7))});
    // Each trailer contains a movie fragment, alone or with an index before or after it. They
    // stand behind moov, so a growing list would move them.
    const Bytes trailers[] = {
        fragment,
        cat({full_box("sidx", 0, Bytes(24, 0)), fragment}),
        cat({fragment, box("mfra", cat({full_box("tfra", 0x1000000, Bytes(12, 0)), full_box("mfro", 0, be(0, 4))}))}),
    };
    for (const auto& trailing : trailers) {
        FileSpec spec;
        spec.udta_meta_children = kShortList;
        spec.trailing = trailing;
        const Bytes before = build_file(spec);
        FakeStream fake(before);
        auto answer = edit(fake, title_edit(200));
        EXPECT_EQ(answer.ok() ? "" : answer.error(), mp4::kFixedOffsetsMessage);
        EXPECT_FALSE(wrote(fake));

        // A list that fits where the old one stands moves nothing and is written.
        spec.udta_meta_children = cat({kShortList, free_box(400)});
        FakeStream roomy(build_file(spec));
        const std::size_t length = roomy.data.size();
        auto fitted = edit(roomy, title_edit(200));
        ASSERT_TRUE(fitted.ok()) << fitted.error();
        EXPECT_EQ(roomy.data.size(), length);
    }
}

TEST(Mp4Write, OffsetOverflowIsRefusedBeforeWriting) {
    FileSpec spec;
    spec.udta_meta_children = kShortList;
    Bytes before = build_file(spec);
    const auto table = find_path(before, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_TRUE(table.has_value());
    const Bytes huge = be(0xFFFFFF00u, 4);
    // The payload of stco starts with 4 bytes of version and flags and a 4-byte entry count, so
    // the first offset is at 8. The new title adds 395 bytes, while 0xFFFFFF00 leaves room for
    // only 255 before 32 bits overflow.
    std::copy(huge.begin(), huge.end(), before.begin() + table->payload + 8);
    FakeStream fake(before);
    auto answer = edit(fake, title_edit(400));
    EXPECT_EQ(answer.ok() ? "" : answer.error(), mp4::kOffsetOverflowMessage);
    EXPECT_FALSE(wrote(fake));
}

TEST(Mp4Write, FileWithoutMovieIsRefused) {
    // Without a moov there is no place to create the list in. Inspecting such a file works, but
    // editing is refused before the first write.
    const Bytes before = cat({ftyp(), box("mdat", Bytes(32, 1))});
    FakeStream fake(before);
    auto answer = edit(fake, title_edit(4));
    EXPECT_EQ(answer.ok() ? "" : answer.error(), mp4::kNoMovieMessage);
    EXPECT_FALSE(wrote(fake));
}

TEST(Mp4Write, AdapterRoutesMp4Files) {
    FileSpec spec;
    spec.udta_meta_children = kShortList;
    FakeStream fake(build_file(spec));
    const std::string edits = R"({"album":"Through the adapter"})";
    auto stream = fake.stream();
    // The edits go in as JSON text given by pointer and length, so the string has to live until
    // the call returns.
    auto answer = fernlock::media::adapt_media(stream, {edits.data(), edits.size()});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["format"], "Mp4");
    auto reread = inspect(fake.data);
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ((*reread)["fields"]["album"], "Through the adapter");
}

TEST(Mp4Write, ReadBackMismatchIsReported) {
    // The last child of udta runs to the end of its parent (size 0), so the
    // meta placed behind it ends up inside it and the list cannot be found
    // again: the read-back refuses the result.
    const Bytes before = cat({ftyp(), box("moov", cat({full_box("mvhd", 0, Bytes(96, 0)),
                                                        box("udta", cat({be(0, 4), ascii("xtra"), ascii("data")}))}))});
    FakeStream fake(before);
    auto answer = edit(fake, title_edit(5));
    // The mismatch shows up only once the new bytes can be read back, so unlike the refusals above
    // this test does not claim that nothing was written.
    EXPECT_EQ(answer.ok() ? "" : answer.error(), mp4::kReadbackMismatchMessage);
}

}  // namespace mp4_write_test
