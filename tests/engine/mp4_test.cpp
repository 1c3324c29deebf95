// The MP4 module's layout scan, item-list reading and shared rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_stream.h"
#include "mp4_builder.h"
#include "json/json.h"
#include "mp4/atoms.h"
#include "mp4/ilst.h"
#include "mp4/mp4.h"
#include "mp4/report.h"
#include "mp4/scan.h"

namespace mp4_test {

namespace json = fernlock::json;
namespace mp4 = fernlock::mp4;
using fernlock::testing::FakeStream;
using namespace mp4test;
using Kind = mp4::Mp4DataValue::Kind;

namespace {

// The null edit pointer asks for a report only, and the stream is marked unwritable to match. The
// fake is a local that outlives the call, as the stream is made from it.
fernlock::Result<json::Json> inspect(const Bytes& file) {
    FakeStream fake(file);
    fake.writable = false;
    auto stream = fake.stream();
    return mp4::inspect_or_edit_mp4(stream, nullptr);
}

// Success becomes an empty string, so one comparison covers both outcomes: a row that expects a
// refusal fails when the file is accepted, and a row that expects "" fails when it is refused.
std::string message_of(const fernlock::Result<json::Json>& result) { return result ? "" : result.error(); }

Bytes file_with_ilst(const Bytes& ilst_box) {
    FileSpec spec;
    spec.udta_meta_children = ilst_box;
    return build_file(spec);
}

// The argument becomes the direct content of moov, so a case can put several containers, a broken
// header or stray bytes there. There is no media box, and an inspection does not need one.
Bytes with_moov(const Bytes& moov_children) { return cat({ftyp(), box("moov", moov_children)}); }

// The eight signature bytes of a PNG and three bytes of filler. It is not a decodable image; the
// tests only compare the kind, the MIME type and the stored bytes.
const Bytes kPng = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 1, 2, 3};
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 9, 9};

}  // namespace

TEST(Mp4Scan, RefusesBrokenOrAmbiguousLayouts) {
    const Bytes title = ilst({text_item("\xA9nam", "T")});
    // The payload alone is exactly 16 MiB, so the header of this box already takes the ilst around
    // it past the limit.
    Bytes huge_item = box("free", Bytes(16777216, 0));
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    // A 32-bit size of 1 announces a 64-bit size behind the type, which makes the header 4 + 4 + 8
    // = 16 bytes long; a large size of 12 therefore cannot even cover its own header. The box of
    // 4096 bytes has only its 8 header bytes in the stream. The meta with two payload bytes is too
    // short for its 4-byte version word, which gets its own message.
    const Case cases[] = {
        {"second ilst in moov/meta", with_moov(cat({box("udta", meta(title)), meta(title)})),
         "MP4 requires one ilst of at most 16 MiB"},
        {"ilst over 16 MiB", with_moov(box("udta", meta(ilst({huge_item})))), "MP4 requires one ilst of at most 16 MiB"},
        {"64-bit size of 12", cat({ftyp(), be(1, 4), ascii("mdat"), be(12, 8)}), "MP4 box extends outside its parent"},
        {"box larger than its parent", cat({ftyp(), be(4096, 4), ascii("moov")}), "MP4 box extends outside its parent"},
        {"truncated header", cat({ftyp(), Bytes{0, 0, 0}}), "MP4 box bounds exceeded or truncated header"},
        {"meta without version word", with_moov(box("udta", box("meta", Bytes{0, 0}))),
         "Truncated MP4 metadata container"},
        {"short data header", with_moov(box("udta", meta(ilst({item("\xA9nam", {box("data", Bytes(7, 0))})})))),
         "Truncated MP4 data header"},
        {"short name header",
         with_moov(box("udta", meta(ilst({item("----", {box("name", Bytes{0, 0}), utf8_data("x")})})))),
         "Truncated MP4 freeform header"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(inspect(c.file)), c.message) << c.name;
    }
}

TEST(Mp4Scan, BoxCountIsBounded) {
    // Every header counts, top-level boxes included.
    Bytes file;
    // The file consists of these boxes alone, without ftyp or moov, so exactly 65536 headers are
    // counted. A missing movie box is no reason to refuse an inspection.
    for (int i = 0; i < 65536; ++i) {
        const Bytes b = free_box(8);
        file.insert(file.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(inspect(file).ok());
    // Header 65537 is one too many. The refusal shares its text with the truncated header, so the
    // message alone does not tell the two apart.
    file = cat({file, free_box(8)});
    EXPECT_EQ(message_of(inspect(file)), "MP4 box bounds exceeded or truncated header");
}

TEST(Mp4Scan, FindsTheListWhereverTheContainersAllowIt) {
    const Bytes title = ilst({text_item("\xA9nam", "Found")});
    struct Case {
        const char* name;
        Bytes file;
        std::string title;
    };
    // The list is accepted below udta, directly in moov and in a meta at the top level. The last
    // two rows expect an empty title: a list that is absent or out of reach is not an error, and
    // the report still succeeds.
    const Case cases[] = {
        {"moov/udta/meta", file_with_ilst(title), "Found"},
        {"moov/meta", with_moov(meta(title)), "Found"},
        {"top-level meta", cat({ftyp(), meta(title)}), "Found"},
        // moov running to the end of the stream (size 0).
        {"moov of size 0", cat({ftyp(), be(0, 4), ascii("moov"), box("udta", meta(title))}), "Found"},
        // meta nested one level too deep is not searched.
        {"moov/udta/meta/meta", with_moov(box("udta", meta(meta(title)))), ""},
        {"no ilst", build_file({}), ""},
    };
    for (const auto& c : cases) {
        auto report = inspect(c.file);
        // The report is dereferenced on the next line, so a refusal has to end the test here; the
        // case name and the error go into the failure text.
        ASSERT_TRUE(report.ok()) << c.name << ": " << report.error();
        EXPECT_EQ((*report)["fields"]["title"], c.title) << c.name;
    }
}

TEST(Mp4Scan, UnmodelledFormsMakeTheSourceReadOnly) {
    const Bytes name = text_item("\xA9nam", "T");
    struct Case {
        const char* name;
        Bytes meta_box;
        bool read_only;
    };
    // Each read-only row departs from the plain form in one place: flags on meta, a locale or an
    // indicator byte on data, an extra child in an item, or flags on a freeform name box. The last
    // two rows are the counterpart: an integer value and a free box inside the list leave the
    // source writable.
    const Case cases[] = {
        {"meta flags 1", meta(ilst({name}), 1), true},
        {"data locale 1", meta(ilst({item("\xA9nam", {data(1, ascii("T"), 1)})})), true},
        {"data indicator byte 1", meta(ilst({item("\xA9nam", {data(1, ascii("T"), 0, 1)})})), true},
        {"other child in an item", meta(ilst({item("\xA9nam", {utf8_data("T"), box("xtra", {})})})), true},
        {"flagged name box", meta(ilst({box("----", cat({full_box("mean", 0, ascii("com.x")),
                                                         full_box("name", 0x100, ascii("N")), utf8_data("v")}))})),
         true},
        {"integer data, locale 0", meta(ilst({item("tmpo", {data(21, be(120, 2))})})), false},
        {"free item in ilst", meta(ilst({name, free_box(16)})), false},
    };
    for (const auto& c : cases) {
        auto report = inspect(with_moov(box("udta", c.meta_box)));
        ASSERT_TRUE(report.ok()) << c.name << ": " << report.error();
        const auto& members = json::members(*report);
        // The key is looked for at the end of the report, so its position is part of the check: a
        // member added behind sourceReadOnly would break the read-only rows.
        EXPECT_EQ(members.back().first == "sourceReadOnly", c.read_only) << c.name;
        if (!c.read_only) continue;
        EXPECT_EQ(members.back().second, true) << c.name;
        // A read-only source keeps the members that describe what can be written, but they are
        // emptied or set to false. customMultiple stays true, so it does not follow the read-only
        // state.
        EXPECT_TRUE((*report)["writableFields"].empty()) << c.name;
        EXPECT_TRUE((*report)["multiWritableFields"].empty()) << c.name;
        EXPECT_EQ((*report)["customWritable"], false) << c.name;
        EXPECT_EQ((*report)["artworkWritable"], false) << c.name;
        EXPECT_EQ((*report)["customMultiple"], true) << c.name;
        // Only the last warning is compared, so other warnings may come before it.
        EXPECT_EQ((*report)["warnings"].back(), mp4::kReadOnlyWarning) << c.name;
    }
}

namespace {

// One scan of a file and the list read after it, described for comparison.
struct ScanOutcome {
    std::string message;  // "" on success
    bool read_only = false;
    std::uint64_t headers = 0;
    // Stays empty when the scan finds no list, which keeps that case distinct from a list with any
    // position.
    std::vector<std::uint64_t> ilst;      // start, payload, end
    std::vector<std::string> parents;     // type@start, outermost first
    std::vector<std::string> atoms;       // identity texts of the list read

    // Every member takes part in the comparison, header count and box positions included. Two
    // walks that reach the same atoms but count headers differently are therefore unequal.
    bool operator==(const ScanOutcome&) const = default;
};

// GoogleTest uses this operator to print the two outcomes when they differ. It has to stay in the
// namespace of ScanOutcome to be found by argument-dependent lookup. The atoms are printed as a
// count only, so a difference in their names alone does not show in the text.
std::ostream& operator<<(std::ostream& out, const ScanOutcome& o) {
    out << "message=" << o.message << " read_only=" << o.read_only << " headers=" << o.headers << " ilst=";
    for (auto v : o.ilst) out << v << ",";
    out << " parents=";
    for (const auto& p : o.parents) out << p << ",";
    out << " atoms=" << o.atoms.size();
    return out;
}

// Scans the file, then reads the list the scan found, and folds both results into one value. A
// load_limit of 0 forces the walk through the stream, while kMaxLoadedBoxBytes lets boxes up to
// that size be read whole. When observed is given, its bytes are scanned and its call counts
// remain with the caller; otherwise a local fake serves.
ScanOutcome scan_outcome(const Bytes& file, std::uint64_t load_limit, FakeStream* observed = nullptr) {
    FakeStream local(file);
    FakeStream& fake = observed != nullptr ? *observed : local;
    fake.writable = false;
    auto stream = fake.stream();
    ScanOutcome out;
    auto scan = mp4::scan_mp4_file(stream, fake.length(), load_limit);
    if (!scan) {
        // A refused scan leaves the other members at their defaults, so two refusals are equal
        // when their messages are.
        out.message = scan.error();
        return out;
    }
    out.read_only = scan->read_only;
    out.headers = scan->counter.count;
    // The three positions are compared as absolute file offsets, so a walk in memory has to add
    // the position of the loaded box to what it finds there.
    if (scan->ilst) out.ilst = {scan->ilst->start, scan->ilst->payload, scan->ilst->end};
    for (const auto& parent : scan->ilst_parents) {
        out.parents.push_back(std::string(parent.type.begin(), parent.type.end()) + "@" + std::to_string(parent.start));
    }
    // The scan result is passed on, as it holds the position of the list. A refusal at this stage
    // lands in the same message member, but read_only, headers, ilst and parents are already
    // filled in and still take part in the comparison.
    auto atoms = mp4::read_mp4_atoms(stream, *scan);
    if (!atoms) {
        out.message = atoms.error();
        return out;
    }
    for (const auto& atom : *atoms) out.atoms.push_back(mp4::mp4_atom_name(atom.identity));
    return out;
}

Bytes moov_behind_mdat(const Bytes& ilst_box) {
    FileSpec spec;
    spec.udta_meta_children = ilst_box;
    spec.moov_first = false;
    return build_file(spec);
}

Bytes repeated_free_boxes(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes b = free_box(8);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

}  // namespace

// Containers and item lists up to 16 MiB are read whole and walked in memory;
// walked header by header through the stream instead, every layout gives the
// same findings and the same refusals.
TEST(Mp4Scan, InMemoryWalkMatchesTheStreamedWalk) {
    const Bytes title = ilst({text_item("\xA9nam", "T")});
    // Covers the forms a list can hold in one go: a text item, a freeform item, a cover with two
    // pictures and a free box.
    const Bytes items = ilst({text_item("\xA9nam", "T"), freeform("com.apple.iTunes", "FOO", {utf8_data("1")}),
                              item("covr", {data(14, kPng), data(13, kJpeg)}), free_box(12)});
    const Bytes mdat = box("mdat", Bytes(100, 7));
    struct Case {
        const char* name;
        Bytes file;
        std::string message;  // of either walk
    };
    // In "large size behind moov" the last header in moov has just four of its eight large-size
    // bytes there, all zero. The next four are the size of the mdat box, 100 + 8 = 108, so the
    // size reads as 108 and reaches past the end of moov. Without an mdat the same read runs out
    // of stream and gives the read error instead. For the header count, ftyp and moov are two
    // headers, so 65534 children make exactly 65536.
    const Case cases[] = {
        {"usual file", file_with_ilst(items), ""},
        {"moov behind mdat", moov_behind_mdat(items), ""},
        {"moov/meta", with_moov(meta(items)), ""},
        {"top-level meta", cat({ftyp(), meta(title)}), ""},
        {"top-level ilst", cat({ftyp(), title, mdat}), ""},
        {"moov of size 0", cat({ftyp(), be(0, 4), ascii("moov"), box("udta", meta(title))}), ""},
        {"box of size 0 inside udta", with_moov(box("udta", cat({meta(title), be(0, 4), ascii("xtra"), Bytes(9, 1)}))),
         ""},
        {"64-bit sizes inside moov", with_moov(cat({be(1, 4), ascii("udta"), be(16 + meta(title).size(), 8), meta(title)})),
         ""},
        {"moov over 16 MiB", with_moov(cat({free_box(16777216), box("udta", meta(items))})), ""},
        {"meta with a short payload", with_moov(box("udta", box("meta", Bytes{0, 0, 0, 0, 0}))),
         "MP4 box bounds exceeded or truncated header"},
        {"second ilst in moov/meta", with_moov(cat({box("udta", meta(title)), meta(title)})),
         "MP4 requires one ilst of at most 16 MiB"},
        {"second ilst at the top", cat({with_moov(box("udta", meta(title))), title}),
         "MP4 requires one ilst of at most 16 MiB"},
        {"ilst over 16 MiB", with_moov(box("udta", meta(ilst({box("free", Bytes(16777216, 0))})))),
         "MP4 requires one ilst of at most 16 MiB"},
        {"box larger than moov", with_moov(cat({box("udta", meta(title)), be(4096, 4), ascii("free")})),
         "MP4 box extends outside its parent"},
        {"box smaller than its header", with_moov(box("udta", cat({be(7, 4), ascii("meta")}))),
         "MP4 box extends outside its parent"},
        {"stray bytes at the end of moov", with_moov(cat({box("udta", meta(title)), Bytes{0, 0, 0}})),
         "MP4 box bounds exceeded or truncated header"},
        // The large size of the last header in moov lies behind moov: in the
        // media data that follows, or past the end of the stream.
        {"large size behind moov", cat({with_moov(cat({box("udta", meta(title)), be(1, 4), ascii("skip"), be(0, 4)})),
                                        mdat}),
         "MP4 box extends outside its parent"},
        {"large size past the end", with_moov(cat({box("udta", meta(title)), be(1, 4), ascii("skip"), be(0, 4)})),
         "failed to fill whole buffer"},
        {"large size of 12 in an item", with_moov(box("udta", meta(ilst({cat({be(1, 4), ascii("\xA9nam"), be(12, 8)})})))),
         "MP4 box extends outside its parent"},
        {"meta without version word", with_moov(box("udta", box("meta", Bytes{0, 0}))),
         "Truncated MP4 metadata container"},
        {"short data header", with_moov(box("udta", meta(ilst({item("\xA9nam", {box("data", Bytes(7, 0))})})))),
         "Truncated MP4 data header"},
        {"short mean header",
         with_moov(box("udta", meta(ilst({item("----", {box("mean", Bytes{0, 0, 0}), utf8_data("x")})})))),
         "Truncated MP4 freeform header"},
        {"header count inside moov", with_moov(repeated_free_boxes(65535)),
         "MP4 box bounds exceeded or truncated header"},
        {"header count at the limit", with_moov(repeated_free_boxes(65534)), ""},
        {"meta flags 1", with_moov(box("udta", meta(title, 1))), ""},
        {"data locale 1", with_moov(box("udta", meta(ilst({item("\xA9nam", {data(1, ascii("T"), 1)})})))), ""},
        {"data indicator byte 1", with_moov(box("udta", meta(ilst({item("\xA9nam", {data(1, ascii("T"), 0, 1)})})))),
         ""},
        {"other child in an item",
         with_moov(box("udta", meta(ilst({item("\xA9nam", {utf8_data("T"), box("xtra", {})})})))), ""},
        {"flagged name box",
         with_moov(box("udta", meta(ilst({box("----", cat({full_box("mean", 0, ascii("com.x")),
                                                           full_box("name", 0x100, ascii("N")), utf8_data("v")}))})))),
         ""},
    };
    for (const auto& c : cases) {
        const ScanOutcome loaded = scan_outcome(c.file, mp4::kMaxLoadedBoxBytes);
        const ScanOutcome streamed = scan_outcome(c.file, 0);
        // Equality alone would also hold if both walks refused a file for the wrong reason, so the
        // message is checked against the table as well.
        EXPECT_EQ(loaded, streamed) << c.name;
        EXPECT_EQ(loaded.message, c.message) << c.name;
    }
}

TEST(Mp4Scan, ReadsTheMovieBoxInOneRead) {
    std::vector<Bytes> many;
    for (int i = 0; i < 40; ++i) {
        // Two values per item add further boxes, so a reader that fetched headers one by one would
        // far exceed the read count expected below.
        many.push_back(freeform("com.apple.iTunes", "K" + std::to_string(i), {utf8_data("a"), utf8_data("b")}));
    }
    many.push_back(item("covr", {data(14, Bytes(300000, 9))}));
    const Bytes file = file_with_ilst(ilst(many));
    FakeStream fake(file);
    // The fake is handed in so that its read count can be checked afterwards; the streamed
    // comparison at the end runs on a fake of its own.
    const ScanOutcome outcome = scan_outcome(file, mp4::kMaxLoadedBoxBytes, &fake);
    ASSERT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.atoms.size(), 41u);
    // A header read for each of ftyp, moov and mdat, the movie box in one
    // read; the list comes from the bytes already read.
    EXPECT_EQ(fake.count(FERNLOCK_STREAM_READ), 4u);
    EXPECT_EQ(outcome, scan_outcome(file, 0));
}

TEST(Mp4Read, JoinsRepeatedIdentitiesIntoTheFirst) {
    // Literals such as "\xA9" "ART" are split because a hex escape takes in all hex digits that
    // follow, and A and c are hex digits; in "\xA9nam" the n ends the escape by itself. The list
    // repeats a text item, a freeform item and the cover, each with other items in between.
    const Bytes list = cat({text_item("\xA9nam", "A"), text_item("\xA9" "ART", "X"),
                            freeform("com.apple.iTunes", "FOO", {utf8_data("1")}), text_item("\xA9nam", "B"),
                            item("covr", {data(14, kPng)}), free_box(12), freeform("com.apple.iTunes", "FOO", {utf8_data("2")}),
                            freeform("com.apple.iTunes", "foo", {utf8_data("3")}), item("covr", {data(13, kJpeg)}),
                            item("\xA9" "cmt", {})});
    auto atoms = mp4::decode_ilst(list);
    ASSERT_TRUE(atoms.ok()) << atoms.error();
    std::vector<std::string> names;
    for (const auto& atom : *atoms) names.push_back(mp4::mp4_atom_name(atom.identity));
    // Order follows the first appearance of each identity. The byte 0xA9 is shown as the character
    // ©, and freeform names differ by case, so FOO and foo stay apart. The free box and the item
    // without any data leave no atom.
    EXPECT_EQ(names, (std::vector<std::string>{"©nam", "©ART", "----:com.apple.iTunes:FOO", "covr",
                                               "----:com.apple.iTunes:foo"}));
    // Values are appended in file order: B comes from the later item and stands behind A.
    EXPECT_EQ((*atoms)[0].values, (std::vector{mp4::Mp4DataValue::utf8("A"), mp4::Mp4DataValue::utf8("B")}));
    EXPECT_EQ((*atoms)[2].values.size(), 2u);
    ASSERT_EQ((*atoms)[3].values.size(), 2u);
    EXPECT_EQ((*atoms)[3].values[0].mime.kind, fernlock::media::PictureMime::Kind::Png);
    EXPECT_EQ((*atoms)[3].values[1].mime.kind, fernlock::media::PictureMime::Kind::Jpeg);
}

TEST(Mp4Read, ValueKindsAndExactReencoding) {
    struct Case {
        const char* name;
        const char* item;
        std::uint32_t type;
        Bytes payload;
        Kind kind;
        // 64 bits wide, so that the largest unsigned 4-byte value, 4294967295, and the smallest
        // signed one, -2147483648, both fit.
        std::int64_t number;  // for integers
        std::string text;     // for texts
    };
    // Payloads that do not fit their declared type fall back to Binary instead of being refused:
    // malformed UTF-8, UTF-16 of odd length or with an unpaired surrogate, and a signed integer of
    // 8 bytes. Shorter integers are sign-extended, so FF FF FE is -2. The pair D83D DE00 gives
    // 10000 + (3D << 10) + 200 = 1F600 in hex, the emoji expected. A cover of type 0 still becomes
    // a picture.
    const Case cases[] = {
        {"utf-8", "\xA9nam", 1, ascii("Gr\xC3\xBC\xC3\x9F"), Kind::Utf8, 0, "Grüß"},
        {"invalid utf-8", "\xA9nam", 1, Bytes{0xC3, 0x28}, Kind::Binary, 0, ""},
        {"utf-16 with a pair", "\xA9nam", 2, Bytes{0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00}, Kind::Utf16, 0, "A😀"},
        {"odd utf-16", "\xA9nam", 2, Bytes{0x00, 'A', 0x00}, Kind::Binary, 0, ""},
        {"lone surrogate", "\xA9nam", 2, Bytes{0xDC, 0x00}, Kind::Binary, 0, ""},
        {"signed 1 byte", "cpil", 21, Bytes{0xFF}, Kind::Signed, -1, ""},
        {"signed 2 bytes", "tmpo", 21, Bytes{0x00, 0x78}, Kind::Signed, 120, ""},
        {"signed 3 bytes", "tmpo", 21, Bytes{0xFF, 0xFF, 0xFE}, Kind::Signed, -2, ""},
        {"signed 4 bytes", "tves", 21, Bytes{0x80, 0, 0, 0}, Kind::Signed, -2147483648LL, ""},
        {"signed 8 bytes", "plID", 21, Bytes(8, 1), Kind::Binary, 0, ""},
        {"unsigned 4 bytes", "tvsn", 22, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, Kind::Unsigned, 4294967295LL, ""},
        {"pair", "trkn", 0, Bytes{0, 0, 0, 5, 0, 12, 0, 0}, Kind::Binary, 0, ""},
        {"png", "covr", 14, kPng, Kind::Picture, 0, ""},
        {"untyped cover", "covr", 0, kPng, Kind::Picture, 0, ""},
        {"bmp outside covr", "\xA9nam", 27, Bytes{'B', 'M'}, Kind::Picture, 0, ""},
        {"other type", "\xA9nam", 99, Bytes{1, 2}, Kind::Binary, 0, ""},
    };
    for (const auto& c : cases) {
        const Bytes list = item(c.item, {data(c.type, c.payload)});
        auto atoms = mp4::decode_ilst(list);
        ASSERT_TRUE(atoms.ok()) << c.name;
        ASSERT_EQ(atoms->size(), 1u) << c.name;
        const auto& value = (*atoms)[0].values.at(0);
        EXPECT_EQ(value.kind, c.kind) << c.name;
        // The table carries a number of 0 for the other kinds as a filler, so it is compared only
        // where the value is an integer.
        if (value.kind == Kind::Signed || value.kind == Kind::Unsigned) {
            EXPECT_EQ(value.number, c.number) << c.name;
        }
        if (value.is_text()) {
            EXPECT_EQ(value.text, c.text) << c.name;
        }
        // Encoding the list gives back the stored bytes.
        EXPECT_EQ(mp4::encode_ilst_box(*atoms), ilst({list})) << c.name;
    }
}

TEST(Mp4Names, CustomNames) {
    const std::string reserved = "Reserved MP4 name; use its dedicated field";
    const std::string edges = "MP4 namespace/name must be nonempty and have no edge spaces";
    struct Case {
        std::string name;
        std::string message;  // empty: accepted
        std::string identity;
    };
    // A plain name gets the com.apple.iTunes namespace, and even "----" alone counts as plain.
    // With the prefix, the first colon after it ends the namespace, so org.example:a:b yields the
    // name a:b. "----:" has no second colon and gets the usage message, while "----::name" has one
    // but an empty namespace. Reserved names are matched without regard to case, also when the
    // namespace is spelled out.
    const Case cases[] = {
        {"Mood Board", "", "----:com.apple.iTunes:Mood Board"},
        {"----:org.example:ISRC", "", "----:org.example:ISRC"},
        {"----:org.example:a:b", "", "----:org.example:a:b"},
        {"----", "", "----:com.apple.iTunes:----"},
        {"MOOD", reserved, ""},
        {"----:COM.APPLE.ITUNES:mood", reserved, ""},
        {"musicbrainz track id", reserved, ""},
        {"----:org.example", "Use ----:namespace:name for MP4 freeform tags", ""},
        {"----:", "Use ----:namespace:name for MP4 freeform tags", ""},
        {"----::name", edges, ""},
        {"----:org.example:", edges, ""},
        {"----:org.example: x", edges, ""},
        {"----:org.example :x", edges, ""},
        {"a:b", "Use a plain name or ----:namespace:name", ""},
        {" Mood", "Custom names must contain 1–128 characters without surrounding spaces or control characters", ""},
        {"", "Custom names must contain 1–128 characters without surrounding spaces or control characters", ""},
    };
    for (const auto& c : cases) {
        auto parsed = mp4::parse_mp4_custom_name(c.name);
        // An empty message marks an accepted name; only then is there an identity to compare.
        if (c.message.empty()) {
            ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
            EXPECT_EQ(mp4::mp4_atom_name(*parsed), c.identity) << c.name;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.name;
            EXPECT_EQ(parsed.error(), c.message) << c.name;
        }
    }
}

TEST(Mp4Fields, EditableForms) {
    using V = mp4::Mp4DataValue;
    // Builds an atom from the first four characters of code, so shorter strings must not be
    // passed. The casts are needed because braces do not allow a plain char to narrow to an
    // unsigned byte.
    const auto atom = [](const char* code, std::vector<V> values) {
        return mp4::Mp4Atom{mp4::Mp4AtomIdentity::four_cc(
                                {std::uint8_t(code[0]), std::uint8_t(code[1]), std::uint8_t(code[2]), std::uint8_t(code[3])}),
                            std::move(values)};
    };
    std::vector<V> many(65, V::utf8("v"));
    struct Case {
        const char* name;
        const char* field;
        std::vector<mp4::Mp4Atom> atoms;
        bool editable;
    };
    // A field without a stored atom can be edited, unless, like publisher, it has no atom to be
    // written to. Otherwise the stored form decides: trkn needs one value of 8 bytes, disk passes
    // with 6 or 8, tmpo must be an integer of either sign, and a title must be nonempty text.
    // Several titles are fine, mixed encodings included, but 65 are too many.
    const Case cases[] = {
        {"absent", "title", {}, true},
        {"publisher has no atom", "publisher", {}, false},
        {"trkn of 8 bytes", "track", {atom("trkn", {V::binary(0, Bytes(8, 0))})}, true},
        {"trkn of 6 bytes", "track", {atom("trkn", {V::binary(0, Bytes(6, 0))})}, false},
        {"trkn of two values", "track", {atom("trkn", {V::binary(0, Bytes(8, 0)), V::binary(0, Bytes(8, 0))})}, false},
        {"disk of 6 bytes", "disc", {atom("disk", {V::binary(0, Bytes(6, 0))})}, true},
        {"disk of 8 bytes, type 21", "disc", {atom("disk", {V::binary(21, Bytes(8, 0))})}, true},
        {"tmpo integer", "bpm", {atom("tmpo", {V::signed_integer(120, 2)})}, true},
        {"tmpo unsigned", "bpm", {atom("tmpo", {V::unsigned_integer(120, 1)})}, true},
        {"tmpo text", "bpm", {atom("tmpo", {V::utf8("120")})}, false},
        {"empty title text", "title", {atom("\xA9nam", {V::utf8("")})}, false},
        {"65 titles", "title", {atom("\xA9nam", many)}, false},
        {"title integer", "title", {atom("\xA9nam", {V::signed_integer(1, 1)})}, false},
        {"utf-16 title", "title", {atom("\xA9nam", {V::utf16("x"), V::utf8("y")})}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mp4::mp4_field_is_editable(c.atoms, *mp4::find_mp4_field(c.field)), c.editable) << c.name;
    }
}

TEST(Mp4Atoms, Budget) {
    // Atoms without values cost 64 + 4 = 68 bytes each, together 4456448, well below 16 MiB. The
    // refusal after one more atom is therefore due to the count and not to the size.
    std::vector<mp4::Mp4Atom> atoms(65536, mp4::Mp4Atom{mp4::Mp4AtomIdentity::four_cc(mp4::fourcc("abcd")), {}});
    EXPECT_TRUE(mp4::check_mp4_atom_budget(atoms).ok());
    atoms.push_back(atoms.front());
    EXPECT_EQ(mp4::check_mp4_atom_budget(atoms).error(), "MP4 metadata exceeds 16 MiB/65536 atoms");

    // 64 + 4 for the name, 32 + the bytes for the value.
    const auto sized = [](std::size_t bytes) {
        return std::vector{mp4::Mp4Atom{mp4::Mp4AtomIdentity::four_cc(mp4::fourcc("covr")),
                                        {mp4::Mp4DataValue::picture({}, Bytes(bytes, 0))}}};
    };
    // 100 bytes of fixed cost plus 16777116 of payload make exactly 16777216, which is still
    // allowed; one more payload byte is refused.
    EXPECT_TRUE(mp4::check_mp4_atom_budget(sized(16777216 - 100)).ok());
    EXPECT_FALSE(mp4::check_mp4_atom_budget(sized(16777216 - 99)).ok());
}

}  // namespace mp4_test
