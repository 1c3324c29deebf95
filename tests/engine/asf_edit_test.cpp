// ASF edits and the header rewrite: where values land, what is refused, that
// edits which change nothing write nothing, and that a rewrite moves the
// Data Object and everything after it unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asf/asf.h"
#include "asf/attributes.h"
#include "asf_builder.h"
#include "fake_stream.h"
#include "json/json.h"
#include "text/base64.h"

namespace asf_edit_test {

namespace asf = fernlock::asf;
namespace json = fernlock::json;
using fernlock::testing::FakeStream;
using namespace asftest;

namespace {

json::Json png_record(int type, const char* description) {
    return json::Json{{"mime", "image/png"}, {"type", type}, {"description", description},
                      {"data", fernlock::text::base64_encode(kPng)}};
}

fernlock::Result<json::Json> edit(FakeStream& fake, const json::Json& edits) {
    auto stream = fake.stream();
    return asf::inspect_or_edit_asf(stream, &edits);
}

json::Json inspect(FakeStream& fake) {
    auto stream = fake.stream();
    auto got = asf::inspect_or_edit_asf(stream, nullptr);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : json::Json();
}

bool wrote(const FakeStream& fake) {
    return fake.count(FERNLOCK_STREAM_WRITE) != 0 || fake.count(FERNLOCK_STREAM_SET_LENGTH) != 0;
}

asf::AsfLayout layout_of(const Bytes& file) {
    FakeStream fake(file);
    auto stream = fake.stream();
    auto layout = asf::read_asf_layout(stream);
    EXPECT_TRUE(layout.ok()) << layout.error();
    return layout.ok() ? *layout : asf::AsfLayout{};
}

// Where each attribute of the file stands: "storage:name=text" in tree order.
std::vector<std::string> placed(const Bytes& file) {
    std::vector<std::string> out;
    for (const auto& a : asf::collect_asf_attributes(layout_of(file).header.objects)) {
        auto text = asf::asf_value_text(a);
        out.push_back(std::to_string(static_cast<int>(a.storage)) + ":" + a.name + "=" +
                      (text ? *text : std::string("#") + std::to_string(a.data_type)));
    }
    return out;
}

Bytes standard_file() {
    return build_file({content_description({u16("Old"), u16("A"), {}, {}, {}}),
                       extended({text_descriptor("WM/AlbumTitle", "Album"), descriptor("WM/TrackNumber", 3, le(7, 4)),
                                 text_descriptor("Mood", "calm")}),
                       padding(20)});
}

}  // namespace

TEST(AsfEdit, EditsThatChangeNothingWriteNothing) {
    FileSpec read_only;
    read_only.children = {content_description({u16("Old"), {}, {}, {}, {}}),
                          header_extension({library({record("WM/Picture", 1,
                                                            cat({Bytes{3}, le(kPng.size(), 4), u16("image/png"),
                                                                 u16(""), kPng}))})})};
    read_only.size_error = 5;
    for (const Bytes& file : {standard_file(), build_file(read_only)}) {
        FakeStream fake(file);
        const json::Json before = inspect(fake);
        json::Json edits = before["fields"];
        edits["__values"] = json::Json::object();
        for (const auto& key : {"title", "artist", "album"}) edits["__values"][key] = before["multiple"][key];
        edits["__custom"] = json::Json::object();
        for (const auto& entry : before["custom"]) edits["__custom"][entry["key"].get<std::string>()] = entry["values"];
        edits["__artwork"] = before["artwork"];
        auto got = edit(fake, edits);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, before);
        EXPECT_FALSE(wrote(fake));
        EXPECT_EQ(fake.data, file);
        // A stored DWORD track edited to its own text is no change either.
        EXPECT_TRUE(edit(fake, {{"track", before["fields"]["track"]}}).ok());
        EXPECT_FALSE(wrote(fake));
    }
}

TEST(AsfEdit, RewriteMovesTheDataUnchanged) {
    FileSpec spec;
    spec.children = {content_description({u16("Old"), {}, {}, {}, {}})};
    spec.after_data = {opaque(0x55, 300)};
    spec.audio = 3 * 1048576 + 17;
    const Bytes file = build_file(spec);
    const std::uint64_t old_header = header_length(file);
    FakeStream fake(file);
    auto got = edit(fake, {{"title", "A much longer title than before"}});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ((*got)["fields"]["title"], "A much longer title than before");
    EXPECT_EQ((*got)["sourceReadOnly"], false);

    const std::uint64_t new_header = header_length(fake.data);
    const std::uint64_t grown = 2 * (std::strlen("A much longer title than before") - 3);
    EXPECT_EQ(new_header, old_header + grown);
    EXPECT_EQ(fake.data.size(), file.size() + grown);
    EXPECT_TRUE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(old_header), file.end(),
                           fake.data.begin() + static_cast<std::ptrdiff_t>(new_header)));
    // The File Size field holds the new length; the rest of File Properties is as it was.
    const auto properties = layout_of(fake.data).header.objects[0].payload;
    EXPECT_EQ(Bytes(properties.begin() + 16, properties.begin() + 24), le(fake.data.size(), 8));
    const auto old_properties = layout_of(file).header.objects[0].payload;
    EXPECT_TRUE(std::equal(properties.begin() + 24, properties.end(), old_properties.begin() + 24));
    // One replacement: the length changed once.
    EXPECT_EQ(fake.count(FERNLOCK_STREAM_SET_LENGTH), 1u);

    // Shrinking moves it back.
    auto back = edit(fake, {{"title", "Old"}});
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(fake.data, file);
}

TEST(AsfEdit, WhereValuesLand) {
    const std::string long_album(40000, 'a');
    std::vector<std::string> long_album_place = {"3:Title=Old", "3:Author=A", "0:WM/TrackNumber=7", "0:Mood=calm",
                                                 "2:WM/AlbumTitle=" + long_album};
    struct Case {
        const char* name;
        json::Json edits;
        std::vector<std::string> attributes;
    };
    const Case cases[] = {
        {"cleared title",
         {{"title", ""}},
         {"3:Author=A", "0:WM/AlbumTitle=Album", "0:WM/TrackNumber=7", "0:Mood=calm"}},
        {"two artists",
         {{"__values", {{"artist", {"X", "Y"}}}}},
         {"3:Title=Old", "3:Author=X", "0:WM/AlbumTitle=Album", "0:WM/TrackNumber=7", "0:Mood=calm",
          "2:Author=Y"}},
        {"values win over the plain field",
         {{"title", 5}, {"__values", {{"title", {"T"}}}}},
         {"3:Title=T", "3:Author=A", "0:WM/AlbumTitle=Album", "0:WM/TrackNumber=7", "0:Mood=calm"}},
        {"track as text",
         {{"track", "8"}},
         {"3:Title=Old", "3:Author=A", "0:WM/AlbumTitle=Album", "0:Mood=calm", "0:WM/TrackNumber=8"}},
        {"long album", {{"album", long_album}}, long_album_place},
        {"custom rating and a new name",
         {{"__custom", {{"Rating", {"5"}}, {"mood", json::Json::array()}, {"Tempo", {"fast", "slow"}}}}},
         {"3:Title=Old", "3:Author=A", "3:Rating=5", "0:WM/AlbumTitle=Album", "0:WM/TrackNumber=7",
          "0:Tempo=fast", "2:Tempo=slow"}},
        {"picture", {{"__artwork", {png_record(3, "front")}}},
         {"3:Title=Old", "3:Author=A", "0:WM/AlbumTitle=Album", "0:WM/TrackNumber=7", "0:Mood=calm",
          "2:WM/Picture=#1"}},
    };
    for (const auto& c : cases) {
        FakeStream fake(standard_file());
        auto got = edit(fake, c.edits);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
        EXPECT_EQ(placed(fake.data), c.attributes) << c.name;
        // The answer is the report of the file as it now is.
        EXPECT_EQ(*got, inspect(fake)) << c.name;
    }

    // Clearing a title empties its slot and removes every title attribute at
    // any depth, whatever the case of its name; the Content Description stays.
    FakeStream titled(build_file({content_description({u16("A"), {}, {}, {}, {}}),
                                  extended({text_descriptor("TITLE", "B"), text_descriptor("Mood", "m")}),
                                  header_extension({library({record("title", 0, u16("C"))})})}));
    auto cleared = edit(titled, {{"title", ""}});
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_EQ(placed(titled.data), std::vector<std::string>{"0:Mood=m"});
    EXPECT_EQ(layout_of(titled.data).header.objects[1].kind, asf::AsfObjectKind::ContentDescription);

    // A new picture reads back as given, and an empty list removes it.
    FakeStream fake(standard_file());
    auto added = edit(fake, {{"__artwork", {png_record(3, "front")}}});
    ASSERT_TRUE(added.ok());
    ASSERT_EQ((*added)["artwork"].size(), 1u);
    EXPECT_TRUE(json::equal((*added)["artwork"][0]["data"], png_record(3, "")["data"]));
    EXPECT_EQ((*added)["artwork"][0]["description"], "front");
    EXPECT_EQ((*added)["artwork"][0]["readOnly"], false);
    auto removed = edit(fake, {{"__artwork", json::Json::array()}});
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE((*removed)["artwork"].empty());
    // The Header Extension and Metadata Library made for the picture stay, empty.
    EXPECT_EQ(layout_of(fake.data).header.objects.back().children.size(), 1u);
}

TEST(AsfEdit, RefusalsLeaveTheFileAlone) {
    FileSpec read_only_spec;
    read_only_spec.flags = 3;
    read_only_spec.children = {extended({text_descriptor("Mood", "calm")})};
    const Bytes read_only = build_file(read_only_spec);
    const Bytes scoped = build_file({header_extension({library({record("Mood", 0, u16("x"), 0, 1)})})});
    json::Json sixty_five = json::Json::array();
    for (int i = 0; i < 65; ++i) sixty_five.push_back(json::Json::object());
    json::Json many_custom = json::Json::object();
    for (int i = 0; i < 129; ++i) many_custom["n" + std::to_string(i)] = json::Json::array();
    struct Case {
        const char* name;
        Bytes file;
        json::Json edits;
        std::string message;
    };
    const Case cases[] = {
        {"not an object", standard_file(), json::Json::array(), "Edits must be an object"},
        {"unknown key", standard_file(), {{"title", "x"}, {"__lyrics", "x"}}, "Unknown ASF edit field"},
        {"values not object", standard_file(), {{"__values", 1}}, "__values must be an object"},
        {"custom not object", standard_file(), {{"__custom", nullptr}}, "__custom must be an object"},
        {"single-value field in values", standard_file(), {{"__values", {{"year", {"1"}}}}},
         "Unknown ASF multiple-value field"},
        {"not a string", standard_file(), {{"title", 1}}, "Fields must be strings"},
        {"NUL", standard_file(), {{"title", std::string("a\0b", 3)}}, "Invalid ASF field"},
        {"too long", standard_file(), {{"comment", std::string(65537, 'c')}}, "Invalid ASF field"},
        {"bad list", standard_file(), {{"__values", {{"title", {""}}}}},
         "Each value must contain 1\u20134096 characters and no NUL"},
        {"title over a WORD", standard_file(), {{"title", std::string(32768, 't')}},
         "ASF content string exceeds WORD length"},
        {"read-only field", read_only, {{"title", "x"}}, "Protected/unmodeled ASF is read only"},
        {"read-only custom", read_only, {{"__custom", {{"Mood", {"other"}}}}}, "ASF is read only"},
        {"read-only artwork", read_only, {{"__artwork", json::Json::array({png_record(3, "")})}},
         "ASF native artwork is read only"},
        {"scoped custom repeated", scoped, {{"__custom", {{"Mood", {"x"}}}}},
         "Scoped/non-text native ASF values are read only"},
        {"rating twice", standard_file(), {{"__custom", {{"Rating", {"1"}}, {"rating", {"2"}}}}},
         "Reserved/duplicate ASF custom name"},
        {"reserved", standard_file(), {{"__custom", {{"wm/picture", {"1"}}}}}, "Reserved/duplicate ASF custom name"},
        {"custom name", standard_file(), {{"__custom", {{" x", {"1"}}}}},
         "Custom names must contain 1\u2013128 characters without surrounding spaces or control characters"},
        {"129 custom", standard_file(), {{"__custom", many_custom}}, "At most 128 custom edits are supported"},
        {"artwork not array", standard_file(), {{"__artwork", 1}}, "Artwork must be an array"},
        {"65 pictures", standard_file(), {{"__artwork", sixty_five}}, "At most 64 pictures are supported"},
        {"picture by reference", standard_file(), {{"__artwork", {{{"sourceIndex", 0}}}}}, "Picture MIME required"},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.file);
        auto got = edit(fake, c.edits);
        EXPECT_EQ(got ? std::string("(accepted)") : got.error(), c.message) << c.name;
        EXPECT_FALSE(wrote(fake)) << c.name;
        EXPECT_EQ(fake.data, c.file) << c.name;
    }
    // A plain field equal to the report passes on a read-only source.
    FakeStream fake(read_only);
    EXPECT_TRUE(edit(fake, {{"title", ""}, {"__custom", {{"Mood", {"calm"}}}}}).ok());
}

namespace {

// A stream of nearly 4 GiB whose bytes past the first ones are never read:
// the header and the Data Object head are held, the rest only claimed.
struct HugeStream {
    Bytes head;
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    bool wrote = false;

    static std::int64_t callback(void* self_pointer, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last) {
        auto* self = static_cast<HugeStream*>(self_pointer);
        switch (op) {
        case FERNLOCK_STREAM_LENGTH: return static_cast<std::int64_t>(self->length);
        case FERNLOCK_STREAM_SEEK:
            if (last != 0) return -1;
            self->position = static_cast<std::uint64_t>(offset);
            return offset;
        case FERNLOCK_STREAM_READ: {
            std::int64_t n = 0;
            for (; n < last && self->position < self->length; ++n, ++self->position) {
                buffer[n] = self->position < self->head.size() ? self->head[self->position] : 0;
            }
            return n;
        }
        default: self->wrote = true; return -1;
        }
    }
};

}  // namespace

TEST(AsfEdit, EditedFileAboveFourGiBIsRefused) {
    FileSpec spec;
    spec.children = {content_description({u16("xy", false), {}, {}, {}, {}})};
    spec.audio = 0;
    Bytes file = build_file(spec);
    const std::uint64_t length = 4294967296ull - 2;
    const std::uint64_t h = header_length(file);
    const Bytes size = le(length, 8);
    std::copy(size.begin(), size.end(), file.begin() + 30 + 24 + 16);
    const Bytes data_size = le(length - h, 8);
    std::copy(data_size.begin(), data_size.end(), file.begin() + static_cast<std::ptrdiff_t>(h) + 16);

    HugeStream huge{file, length};
    fernlock::CallerStream stream(&HugeStream::callback, &huge, true);
    json::Json exactly = {{"title", "ab"}};
    json::Json over = {{"title", "abc"}};
    // Growing by two bytes reaches exactly 4 GiB and passes the check (the
    // write is then refused by this stream); four bytes fail first.
    auto got = asf::inspect_or_edit_asf(stream, &over);
    EXPECT_EQ(got ? std::string("(accepted)") : got.error(), "Edited ASF exceeds 4 GiB");
    EXPECT_FALSE(huge.wrote);
    auto fits = asf::inspect_or_edit_asf(stream, &exactly);
    EXPECT_NE(fits ? std::string() : fits.error(), "Edited ASF exceeds 4 GiB");
}

}  // namespace asf_edit_test
