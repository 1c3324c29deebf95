// Edits of the MP4 module: what is accepted, what is refused, and what an
// accepted edit stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_stream.h"
#include "fernlock.h"
#include "json/json.h"
#include "mp4/ilst.h"
#include "mp4/mp4.h"
#include "mp4_builder.h"
#include "text/base64.h"

namespace mp4_edit_test {

namespace json = fernlock::json;
namespace mp4 = fernlock::mp4;
using fernlock::testing::FakeStream;
using namespace mp4test;

namespace {

const Bytes kPng = cat({Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}, be(13, 4), ascii("IHDR"), be(2, 4), be(3, 4),
                        Bytes{8, 2, 0, 0, 0}});

// The item list becomes the children of moov/udta/meta. With flags 0 the file is a full one, with
// a track, a chunk table and media data. FileSpec has no member for the meta box's version and
// flags, so any other value is assembled by hand as ftyp and moov/udta/meta alone, without track
// or mdat.
Bytes file_with(const std::vector<Bytes>& items, std::uint32_t meta_flags = 0) {
    const Bytes list = ilst(items);
    if (meta_flags == 0) {
        FileSpec spec;
        spec.udta_meta_children = list;
        return build_file(spec);
    }
    return cat({ftyp(), box("moov", box("udta", meta(list, meta_flags)))});
}

// Tests that compare atom names rely on this order of title, artist, cover. "\xA9" and "ART" are
// separate literals because a hex escape takes in every hex digit that follows, and the A would
// become part of it; the n of "\xA9nam" ends the escape by itself.
Bytes standard_file() {
    return file_with({text_item("\xA9nam", "Old"), text_item("\xA9" "ART", "A"), item("covr", {data(14, kPng)})});
}

// Passing a non-null edits pointer asks for an edit; nullptr only inspects. Results land in the
// fake's own data, so a second call with the same fake starts from what the first one stored.
fernlock::Result<json::Json> edit(FakeStream& fake, const json::Json& edits) {
    auto stream = fake.stream();
    return mp4::inspect_or_edit_mp4(stream, &edits);
}

fernlock::Result<json::Json> edit_text(FakeStream& fake, std::string_view edits) {
    auto parsed = json::parse(edits);
    EXPECT_TRUE(parsed.ok()) << edits;
    return edit(fake, *parsed);
}

// A change of length counts as much as a write, so an edit that only cut or extended the file
// would also be noticed.
bool wrote(const FakeStream& fake) {
    return fake.count(FERNLOCK_STREAM_WRITE) != 0 || fake.count(FERNLOCK_STREAM_SET_LENGTH) != 0;
}

// The atoms of the file's item list, read by the engine's decoder from the
// box the independent walker finds.
std::vector<mp4::Mp4Atom> atoms_of(const Bytes& file) {
    // ilst is a plain box without a version and flags word, so its items begin right at the
    // payload. The decoder gets only those items, not the ilst header. A missing list and an
    // undecodable one both come back empty, which makes the callers' comparisons of names fail.
    auto list = find_path(file, "moov/udta/meta/ilst");
    if (!list) return {};
    auto atoms = mp4::decode_ilst(std::span(file).subspan(list->payload, list->end - list->payload));
    return atoms.ok() ? *atoms : std::vector<mp4::Mp4Atom>{};
}

// Names come in file order, which lets tests check where an atom was placed as well as whether it
// exists. The single stored byte A9 appears as © in these names.
std::vector<std::string> names_of(const Bytes& file) {
    std::vector<std::string> names;
    for (const auto& atom : atoms_of(file)) names.push_back(mp4::mp4_atom_name(atom.identity));
    return names;
}

// The pointer refers into the caller's vector, so that vector must be kept in a variable for as
// long as the atom is used; a temporary from atoms_of would leave it dangling. The first match
// wins, and null means no atom has the name.
const mp4::Mp4Atom* atom_named(const std::vector<mp4::Mp4Atom>& atoms, std::string_view name) {
    for (const auto& atom : atoms) {
        if (mp4::mp4_atom_name(atom.identity) == name) return &atom;
    }
    return nullptr;
}

// Builds one entry for the __artwork list. Type 0 with an empty description is the accepted form;
// other values serve the refusal cases.
json::Json png_record(int type, const char* description) {
    return json::Json{{"mime", "image/png"}, {"type", type}, {"description", description},
                      {"data", fernlock::text::base64_encode(kPng)}};
}

}  // namespace

TEST(Mp4Edit, NumbersAndTotals) {
    const std::string numbers = "MP4 numeric values must be 0–65535";
    const std::string totals = "MP4 totals must be 0–65535";
    // An empty message selects the accepting branch, which then checks atom, stored and type.
    // Refused cases leave those three blank because the loop never reads them.
    struct Case {
        const char* field;
        const char* value;
        std::string message;  // empty: accepted
        const char* atom;
        Bytes stored;         // the value's bytes; empty: the atom is gone
        std::uint32_t type;
    };
    // A track or disc value is eight bytes with the number in bytes 2 and 3 and the total in bytes
    // 4 and 5, big-endian: 5/12 gives 0 5 and 0 12, and a missing total is 0. BPM 120 fits two
    // bytes, but 40000 (0x9C40) is above 32767, the largest signed 16-bit value, and takes four.
    // The refusals also fix the order of checks: x/4 for bpm reports the bad number, while 120/4
    // gets as far as the complaint about the total.
    const Case cases[] = {
        {"track", "5/12", "", "trkn", {0, 0, 0, 5, 0, 12, 0, 0}, 0},
        {"track", "+7", "", "trkn", {0, 0, 0, 7, 0, 0, 0, 0}, 0},
        {"track", "65535/65535", "", "trkn", {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 0},
        {"disc", "1/2", "", "disk", {0, 0, 0, 1, 0, 2, 0, 0}, 0},
        {"bpm", "120", "", "tmpo", {0, 120}, 21},
        {"bpm", "40000", "", "tmpo", {0, 0, 0x9C, 0x40}, 21},
        {"track", "-1", numbers, "", {}, 0},
        {"track", "/3", numbers, "", {}, 0},
        {"track", "65536", numbers, "", {}, 0},
        {"track", " 5", numbers, "", {}, 0},
        {"disc", "5/x", totals, "", {}, 0},
        {"disc", "5/", totals, "", {}, 0},
        {"bpm", "120/4", "BPM cannot have a total", "", {}, 0},
        {"bpm", "x/4", numbers, "", {}, 0},
    };
    for (const auto& c : cases) {
        FakeStream fake(standard_file());
        auto answer = edit(fake, json::Json{{c.field, c.value}});
        if (!c.message.empty()) {
            // An accepted edit yields an empty string here, so a missing refusal shows up as a
            // failed comparison and error() is not called on a good result.
            EXPECT_EQ(answer.ok() ? "" : answer.error(), c.message) << c.field << " " << c.value;
            EXPECT_FALSE(wrote(fake)) << c.value;
            continue;
        }
        ASSERT_TRUE(answer.ok()) << c.value << ": " << answer.error();
        // Kept in a local because the atom pointer below points into it.
        const auto atoms = atoms_of(fake.data);
        const mp4::Mp4Atom* atom = atom_named(atoms, c.atom);
        ASSERT_NE(atom, nullptr) << c.value;
        ASSERT_EQ(atom->values.size(), 1u);
        // Encoding the one decoded atom by itself puts its value at a fixed offset, whatever else
        // the file holds: three headers of 8 bytes, then 4 bytes of type and 4 of locale, make 32.
        const Bytes written = mp4::encode_ilst_box(std::vector{*atom});
        // ilst header, item header, data header, type and locale, then the value.
        EXPECT_EQ(Bytes(written.begin() + 32, written.end()), c.stored) << c.value;
        // Offset 24 is the first byte after the three headers. The word read there includes the
        // indicator byte above the 24-bit type, so the comparison also requires that byte to be 0.
        EXPECT_EQ(read_be(written, 24, 4), c.type) << c.value;
    }
}

// An empty string for a number removes the whole atom instead of storing a zero. The trkn bytes
// are all 1, so it starts out with a nonzero number and total (0x0101 each), and the title shows
// that other atoms survive.
TEST(Mp4Edit, EmptyNumbersRemoveTheirAtoms) {
    FakeStream fake(file_with({item("tmpo", {data(21, be(90, 2))}), item("trkn", {data(0, Bytes(8, 1))}),
                               text_item("\xA9nam", "T")}));
    auto answer = edit_text(fake, R"({"bpm":"","track":""})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(names_of(fake.data), std::vector<std::string>{"©nam"});
    // The answer describes the state after the edit, so the removed BPM reads as empty.
    EXPECT_EQ((*answer)["fields"]["bpm"], "");
}

// Each refusal must give its exact message and leave the file alone. Cases that check a limit
// stand just beyond it, so a limit moved up by one would fail here.
TEST(Mp4Edit, Refusals) {
    // Integer data sits where text is expected, once in a field's atom and once in a custom one,
    // to show that neither is overwritten by a text edit.
    const Bytes integer_title = file_with({item("\xA9nam", {data(21, be(3, 1))}),
                                           freeform("com.apple.iTunes", "Rating", {data(21, be(3, 1))})});
    json::Json many_custom = json::Json::object();
    // Names of 1 to 129 spaces are a cheap way to get 129 different keys, one more than the limit
    // of 128.
    for (int i = 0; i < 129; ++i) many_custom[std::string(i + 1, ' ')] = json::Json::array();
    json::Json many_pictures = json::Json::array();
    // Each record would be acceptable alone, so only the count of 65 can cause the refusal.
    for (int i = 0; i < 65; ++i) many_pictures.push_back(png_record(0, ""));

    struct Case {
        const char* name;
        Bytes file;
        json::Json edits;
        std::string message;
    };
    // The NUL case passes a length of 3 because a string built from the bare literal would end at
    // the NUL. 65537 is 64 KiB plus one byte. FOO and ----:com.apple.iTunes:FOO are two spellings
    // of one identity, hence the duplicate. In the last case the meta box carries flags 1, which
    // makes the source read only for any real change.
    const Case cases[] = {
        {"not an object", standard_file(), json::Json::array(), "Edits must be an object"},
        {"lyrics", standard_file(), {{"__lyrics", ""}}, "Unknown metadata field"},
        {"values not an object", standard_file(), {{"__values", 1}}, "__values must be an object"},
        {"custom null", standard_file(), {{"__custom", nullptr}}, "__custom must be an object"},
        {"field not a string", standard_file(), {{"title", 1}}, "Fields must be strings"},
        {"field with NUL", standard_file(), {{"title", std::string("a\0b", 3)}}, "Invalid metadata field"},
        {"field over 64 KiB", standard_file(), {{"title", std::string(65537, 'a')}}, "Invalid metadata field"},
        {"publisher", standard_file(), {{"publisher", "Label"}}, "Field is unavailable in MP4"},
        {"publisher values", standard_file(), {{"__values", {{"publisher", {"Label"}}}}}, "Field is unavailable in MP4"},
        {"year values", standard_file(), {{"__values", {{"year", {"1999"}}}}}, "Unknown multiple-value field"},
        {"values not a list", standard_file(), {{"__values", {{"title", "x"}}}}, "Values must be an array"},
        {"empty value", standard_file(), {{"__custom", {{"FOO", {""}}}}},
         "Each value must contain 1–4096 characters and no NUL"},
        {"reserved custom", standard_file(), {{"__custom", {{"MOOD", {"x"}}}}}, "Reserved MP4 name; use its dedicated field"},
        {"duplicate identity", standard_file(), {{"__custom", {{"FOO", {"a"}}, {"----:com.apple.iTunes:FOO", {"b"}}}}},
         "Duplicate MP4 custom identity"},
        {"129 custom edits", standard_file(), {{"__custom", many_custom}}, "At most 128 custom edits are supported"},
        {"artwork not a list", standard_file(), {{"__artwork", json::Json::object()}}, "Artwork must be an array"},
        {"65 pictures", standard_file(), {{"__artwork", many_pictures}}, "At most 64 pictures are supported"},
        {"front cover", standard_file(), {{"__artwork", {png_record(3, "")}}},
         "MP4 pictures have no type or description; use Other and an empty description"},
        {"described picture", standard_file(), {{"__artwork", {png_record(0, "x")}}},
         "MP4 pictures have no type or description; use Other and an empty description"},
        {"title over an integer", integer_title, {{"title", "New"}}, "title has unsupported data; original preserved"},
        {"title values over an integer", integer_title, {{"__values", {{"title", {"New"}}}}},
         "Multiple-value field contains unsupported data"},
        {"custom over an integer", integer_title, {{"__custom", {{"Rating", {"5"}}}}},
         "Atom contains non-text data; it is read only"},
        {"change of a read-only source", file_with({text_item("\xA9nam", "T")}, 1), {{"title", "New"}},
         "MP4 locale/flags or unmodeled child data require a preserving adapter; original retained"},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.file);
        auto answer = edit(fake, c.edits);
        EXPECT_EQ(answer.ok() ? "" : answer.error(), c.message) << c.name;
        // Both checks are needed: this one catches a rewrite with identical bytes, the next one
        // compares the contents themselves.
        EXPECT_FALSE(wrote(fake)) << c.name;
        EXPECT_EQ(fake.data, c.file) << c.name;
    }
}

// An edit is compared with the current state before anything is refused or written, so sending
// back what a report shows succeeds even where a change would be refused.
TEST(Mp4Edit, EditsEqualToTheStateWriteNothing) {
    const Bytes integer_title = file_with({item("\xA9nam", {data(21, be(3, 1))})});
    const Bytes read_only = file_with({text_item("\xA9nam", "T"), text_item("\xA9" "ART", "A")}, 1);
    struct Case {
        const char* name;
        Bytes file;
        std::string edits;
        bool read_only;
    };
    // The integer title is shown as empty, so an empty title counts as no change and does not
    // delete the atom. An empty publisher passes for the same reason although MP4 has no place for
    // one. The read-only file accepts its own title and artist, while a new title on such a file
    // is refused.
    const Case cases[] = {
        {"same title", standard_file(), R"({"title":"Old","artist":"A"})", false},
        {"publisher empty", standard_file(), R"({"publisher":""})", false},
        {"same values", standard_file(), R"({"__values":{"title":["Old"]}})", false},
        {"removing an absent custom", standard_file(), R"({"__custom":{"FOO":[]}})", false},
        {"empty values of an absent field", standard_file(), R"({"__values":{"genre":[]}})", false},
        {"shown value of an unsupported atom", integer_title, R"({"title":""})", false},
        {"no members", standard_file(), R"({})", false},
        {"read-only source", read_only, R"({"title":"T","__values":{"artist":["A"]}})", true},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.file);
        auto answer = edit_text(fake, c.edits);
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
        EXPECT_FALSE(wrote(fake)) << c.name;
        // The member's presence is the signal: it appears for the read-only source and is absent
        // from the other answers.
        EXPECT_EQ(answer->contains("sourceReadOnly"), c.read_only) << c.name;
    }
}

TEST(Mp4Edit, ArtworkSentBackUnchangedWritesNothing) {
    FakeStream probe(standard_file());
    // Inspecting has to work on a stream that cannot be written.
    probe.writable = false;
    auto stream = probe.stream();
    auto report = mp4::inspect_or_edit_mp4(stream, nullptr);
    ASSERT_TRUE(report.ok());

    // A fresh fake with the same bytes takes the edit, using the artwork list exactly as reported,
    // with its sourceIndex and readOnly members left in.
    FakeStream fake(standard_file());
    ASSERT_TRUE(edit(fake, json::Json{{"__artwork", (*report)["artwork"]}}).ok());
    EXPECT_FALSE(wrote(fake));

    // An empty list removes the covr atom altogether; the title and artist keep their order.
    auto removed = edit_text(fake, R"({"__artwork":[]})");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_TRUE((*removed)["artwork"].empty());
    EXPECT_EQ(names_of(fake.data), (std::vector<std::string>{"©nam", "©ART"}));

    // Two identical pictures are both kept, not merged, and sourceIndex numbers them from 0.
    auto added = edit(fake, json::Json{{"__artwork", {png_record(0, ""), png_record(0, "")}}});
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ((*added)["artwork"].size(), 2u);
    EXPECT_EQ((*added)["artwork"][1]["sourceIndex"], 1);
}

// A replaced atom is taken out of its place and appended. The list title, artist, cover becomes
// artist, cover, title after the first edit, and cover, title, artist after the second, which
// starts from the first one's result.
TEST(Mp4Edit, ReplacedAtomsMoveBehindTheOthers) {
    FakeStream fake(standard_file());
    ASSERT_TRUE(edit_text(fake, R"({"title":"New"})").ok());
    EXPECT_EQ(names_of(fake.data), (std::vector<std::string>{"©ART", "covr", "©nam"}));

    // Values decide over the plain member of the same field.
    auto answer = edit_text(fake, R"({"artist":"Plain","__values":{"artist":["V1","V2"]}})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["multiple"]["artist"], json::Json::array({"V1", "V2"}));
    EXPECT_EQ(names_of(fake.data), (std::vector<std::string>{"covr", "©nam", "©ART"}));
}

// Custom names are case sensitive, so FOO and foo become two atoms. A bare name goes into the
// com.apple.iTunes namespace, and a full ----:namespace:name keeps its own. An empty list removes
// the entry. New atoms follow the kept title in the order the edit gives them.
TEST(Mp4Edit, CustomEntries) {
    FakeStream fake(file_with({freeform("com.apple.iTunes", "Gone", {utf8_data("x")}), text_item("\xA9nam", "T")}));
    auto answer = edit_text(fake, R"({"__custom":{"FOO":["1"],"foo":["2","3"],"----:org.example:Tempo Feel":["slow"],"Gone":[]}})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(names_of(fake.data), (std::vector<std::string>{"©nam", "----:com.apple.iTunes:FOO",
                                                             "----:com.apple.iTunes:foo",
                                                             "----:org.example:Tempo Feel"}));
    // Entries in com.apple.iTunes are reported by their short name, those of another namespace by
    // the full one. The title is a field of its own and does not count among the three.
    const json::Json& custom = (*answer)["custom"];
    ASSERT_EQ(custom.size(), 3u);
    EXPECT_EQ(custom[1]["key"], "foo");
    EXPECT_EQ(custom[1]["values"], json::Json::array({"2", "3"}));
    EXPECT_EQ(custom[2]["key"], "----:org.example:Tempo Feel");
}

}  // namespace mp4_edit_test
