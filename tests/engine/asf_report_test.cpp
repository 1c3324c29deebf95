// The ASF report and native values: storage order, which fields and custom
// names are writable, raw entries, pictures and their failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asf/asf.h"
#include "asf/attributes.h"
#include "asf/report.h"
#include "asf_builder.h"
#include "fake_stream.h"
#include "json/json.h"

namespace asf_report_test {

namespace asf = fernlock::asf;
namespace json = fernlock::json;
using fernlock::testing::FakeStream;
using namespace asftest;

namespace {

// Lays out a picture value by hand: a type byte, a 4-byte little-endian data length, the MIME type
// and the description "d" as UTF-16, then the image bytes. length_error skews only the stored
// length, so 1 claims one byte more than follows. Without the description's terminator the image
// bytes are left out too, so that string runs into the end of the value.
Bytes picture_value(std::uint8_t type, std::string_view mime, const Bytes& data, std::int64_t length_error = 0,
                    bool terminated_description = true) {
    return cat({Bytes{type}, le(static_cast<std::uint64_t>(static_cast<std::int64_t>(data.size()) + length_error), 4),
                u16(mime), u16("d", terminated_description), terminated_description ? data : Bytes{}});
}

// Inspects only: the null second argument means no edits. The Result is handed back unopened so
// that a test can also check the error of a file that is refused outright.
fernlock::Result<json::Json> report_of(const Bytes& file) {
    FakeStream fake(file);
    // This describes the stream, not the file. The reports below still expect sourceReadOnly to be
    // false and fields to be writable for a well-formed file.
    fake.writable = false;
    auto stream = fake.stream();
    return asf::inspect_or_edit_asf(stream, nullptr);
}

json::Json report(const Bytes& file) {
    auto got = report_of(file);
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // result. After a failure the caller gets a default Json value.
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : json::Json();
}

bool contains(const json::Json& list, const std::string& item) {
    for (const auto& v : list) {
        // Compares whole items, so a warning has to match to its last character; a mere part of
        // the text is not found.
        if (v == item) return true;
    }
    return false;
}

// Asks for one attribute's values straight from the parsed header, without building a report. A
// failure comes back as a single string starting with "error: ", so one table column can hold
// either the expected values or the expected message.
std::vector<std::string> native(const std::vector<Bytes>& children, std::string_view name, bool numeric) {
    FakeStream fake(build_file(children));
    auto stream = fake.stream();
    auto layout = asf::read_asf_layout(stream);
    EXPECT_TRUE(layout.ok()) << layout.error();
    auto values = asf::asf_native_values(layout->header.objects, name, numeric);
    return values ? *values : std::vector<std::string>{"error: " + values.error()};
}

}  // namespace

TEST(AsfReport, EmptyHeader) {
    const json::Json r = report(build_file(FileSpec{}));
    std::vector<std::string> keys;
    // The keys are gathered in iteration order, so the vector comparison below pins the order of
    // the members as well as their presence.
    for (const auto& [key, value] : json::members(r)) keys.push_back(key);
    const std::vector<std::string> order = {
        "ok", "format", "tagType", "fields", "multiple", "writableFields", "multiWritableFields", "customNameStyle",
        "reservedCustomNames", "custom", "customWritable", "customMultiple", "artwork", "artworkWritable", "raw",
        "warnings", "sourceReadOnly"};
    EXPECT_EQ(keys, order);
    EXPECT_EQ(r["format"], "Asf");
    EXPECT_EQ(r["tagType"], "Asf");
    // A field without a stored value is still listed, as an empty string, and its list under
    // "multiple" is an empty array rather than missing.
    EXPECT_EQ(r["fields"].size(), 22u);
    EXPECT_EQ(r["fields"]["title"], "");
    EXPECT_EQ(r["multiple"]["barcode"], json::Json::array());
    EXPECT_EQ(r["writableFields"].size(), 22u);
    EXPECT_EQ(r["multiWritableFields"].size(), 12u);
    EXPECT_EQ(r["reservedCustomNames"].size(), 24u);
    EXPECT_EQ(r["reservedCustomNames"][22], "WM/Picture");
    EXPECT_EQ(r["reservedCustomNames"][23], "WM/Track");
    EXPECT_TRUE(r["custom"].empty());
    EXPECT_TRUE(r["raw"].empty());
    EXPECT_TRUE(r["warnings"].empty());
    EXPECT_EQ(r["customWritable"], true);
    EXPECT_EQ(r["artworkWritable"], true);
    EXPECT_EQ(r["customNameStyle"], "asf");
    EXPECT_EQ(r["sourceReadOnly"], false);
}

TEST(AsfReport, StorageOrderAndTypedValues) {
    // The Extended Content Description comes first in the header; the
    // Content Description title still leads.
    const json::Json r = report(build_file({
        extended({text_descriptor("Title", "B"), descriptor("WM/Genre", 3, le(13, 4)),
                  descriptor("WM/TrackNumber", 3, le(3, 4)), descriptor("Flag", 2, le(1, 4)),
                  descriptor("Blob", 1, Bytes{1, 2}), text_descriptor("Mood", "calm"), text_descriptor("WM/Track", "2"),
                  text_descriptor("Rating", "5")}),
        content_description({u16("A"), {}, {}, {}, {}}),
        header_extension({library({record("WM/Year", 0, u16("1999"), 1), record("MOOD", 0, u16("quiet")),
                                   record("Scoped", 0, u16("s"), 0, 1)})}),
    }));
    // Title "A" is shown because it comes from the Content Description, although "B" is stored
    // earlier in the file. Two plain text values only cause a warning; the field stays writable,
    // both singly and as a list.
    EXPECT_EQ(r["fields"]["title"], "A");
    EXPECT_EQ(r["multiple"]["title"], json::Json({"A", "B"}));
    EXPECT_TRUE(contains(r["warnings"], "title: multiple values; use Values to retain every entry"));
    EXPECT_TRUE(contains(r["writableFields"], "title"));
    EXPECT_TRUE(contains(r["multiWritableFields"], "title"));

    // A number stored under WM/Genre is shown in decimal, 13 here, but locks the field, because
    // genre takes text values only.
    EXPECT_EQ(r["fields"]["genre"], "13");
    EXPECT_EQ(r["multiple"]["genre"], json::Json({"13"}));
    EXPECT_FALSE(contains(r["writableFields"], "genre"));
    EXPECT_TRUE(contains(r["warnings"], "genre: scoped/typed or over-limit ASF values; read only"));

    // The same numeric type does not lock track. The text entry WM/Track with "2" does not replace
    // the 3, and since that name is reserved it is missing from the custom entries below as well.
    EXPECT_EQ(r["fields"]["track"], "3");
    EXPECT_TRUE(contains(r["writableFields"], "track"));
    EXPECT_FALSE(contains(r["multiWritableFields"], "track"));

    // The only WM/Year record has language 1. A scoped value is not shown as the field's value,
    // yet it still blocks writing; it can be seen only as raw entry 9.
    EXPECT_EQ(r["fields"]["year"], "");
    EXPECT_EQ(r["multiple"]["year"], json::Json::array());
    EXPECT_FALSE(contains(r["writableFields"], "year"));

    // Raw entries in storage order.
    ASSERT_EQ(r["raw"].size(), 12u);
    // Index 0 is the Content Description title, 1 to 8 are the extended descriptors and 9 to 11
    // the library records, 12 in all. The size of 4 is the letter and its terminator at two bytes
    // each.
    EXPECT_EQ(r["raw"][0], json::Json({{"key", "Title"}, {"value", "A"}, {"size", 4}, {"dataType", 0}, {"stream", 0},
                                       {"language", 0}, {"readOnly", false}}));
    EXPECT_EQ(r["raw"][2]["value"], "13");
    EXPECT_EQ(r["raw"][2]["readOnly"], true);
    EXPECT_EQ(r["raw"][5]["value"], "[non-text]");
    EXPECT_EQ(r["raw"][9]["key"], "WM/Year");
    EXPECT_EQ(r["raw"][9]["value"], "1999");
    EXPECT_EQ(r["raw"][9]["readOnly"], true);

    // Custom entries: BOOL, byte array, Mood/MOOD together, Rating, a scoped name.
    const json::Json expected = json::Json::array({
        {{"key", "Flag"}, {"values", {"1"}}, {"value", "1"}, {"readOnly", true}},
        {{"key", "Blob"}, {"values", json::Json::array()}, {"value", "[non-text]"}, {"readOnly", true}},
        {{"key", "Mood"}, {"values", {"calm", "quiet"}}, {"value", "calm"}, {"readOnly", false}},
        {{"key", "Rating"}, {"values", {"5"}}, {"value", "5"}, {"readOnly", false}},
        {{"key", "Scoped"}, {"values", {"s"}}, {"value", "s"}, {"readOnly", true}},
    });
    // The comparison covers order too: entries stand where their name first appears. "MOOD" from
    // the library joins the earlier "Mood" and takes its spelling, and the single value is the
    // first of the list.
    EXPECT_EQ(r["custom"], expected);
}

TEST(AsfReport, ReadOnlySourceShowsEverythingAndAllowsNothing) {
    FileSpec spec;
    // Makes the file size stored in the header disagree with the real one, which is enough to make
    // the whole source read-only.
    spec.size_error = 1;
    spec.children = {extended({text_descriptor("Mood", "calm"), text_descriptor("Title", "T")}),
                     header_extension({library({record("WM/Picture", 1, picture_value(3, "image/png", kPng))})})};
    const json::Json r = report(build_file(spec));
    EXPECT_EQ(r["sourceReadOnly"], true);
    EXPECT_TRUE(r["writableFields"].empty());
    EXPECT_TRUE(r["multiWritableFields"].empty());
    EXPECT_EQ(r["customWritable"], false);
    EXPECT_EQ(r["artworkWritable"], false);
    EXPECT_EQ(r["custom"][0]["readOnly"], true);
    EXPECT_EQ(r["fields"]["title"], "T");
    ASSERT_EQ(r["artwork"].size(), 1u);
    // The flag on a picture speaks of its own record, which is unscoped and valid. That the file
    // cannot be changed shows in artworkWritable instead, whereas custom entries do turn read-only
    // one by one.
    EXPECT_EQ(r["artwork"][0]["readOnly"], false);
    // One file-size warning plus one for each of the 22 fields gives 23, so index 22 is the last
    // field, barcode. Fields without any stored value are warned about too.
    ASSERT_EQ(r["warnings"].size(), 23u);
    EXPECT_EQ(r["warnings"][0], asf::kFileSizeWarning);
    EXPECT_EQ(r["warnings"][1], "title: scoped/typed or over-limit ASF values; read only");
    EXPECT_EQ(r["warnings"][22], "barcode: scoped/typed or over-limit ASF values; read only");
}

TEST(AsfReport, Pictures) {
    const Bytes png = picture_value(3, "image/png", kPng);
    struct Case {
        const char* name;
        std::vector<Bytes> records;
        std::string warning;  // empty: none
        std::size_t listed;
        bool writable;
    };
    // Two groups are told apart here. A record that cannot be decoded is not listed, brings a
    // warning and locks artwork. A scoped or GIF picture decodes well, so it is listed without a
    // warning, but artwork is still not writable.
    const Case cases[] = {
        {"valid", {record("WM/Picture", 1, png)}, "", 1, true},
        {"type 21 first",
         {record("WM/Picture", 1, picture_value(21, "image/png", kPng)), record("WM/Picture", 1, png)},
         "WM/Picture: Unknown ASF picture type; retained without editing", 1, false},
        {"description without terminator", {record("WM/Picture", 1, picture_value(3, "image/png", kPng, 0, false))},
         "WM/Picture: Truncated ASF picture string; retained without editing", 0, false},
        {"length one more", {record("WM/Picture", 1, picture_value(3, "image/png", kPng, 1))},
         "WM/Picture: ASF picture data-length mismatch; retained without editing", 0, false},
        {"not a byte array", {record("WM/Picture", 0, png)},
         "WM/Picture: Invalid ASF picture record; retained without editing", 0, false},
        {"scoped", {record("WM/Picture", 1, png, 0, 2)}, "", 1, false},
        {"gif", {record("WM/Picture", 1, picture_value(3, "image/gif", kPng))}, "", 1, false},
    };
    for (const auto& c : cases) {
        const json::Json r = report(build_file({header_extension({library(c.records)})}));
        EXPECT_EQ(r["artwork"].size(), c.listed) << c.name;
        EXPECT_EQ(r["artworkWritable"], c.writable) << c.name;
        // The assertion macro contains a complete if/else of its own, so the else on the next line
        // belongs to this if.
        if (!c.warning.empty()) EXPECT_TRUE(contains(r["warnings"], c.warning)) << c.name << r["warnings"].dump();
        else EXPECT_TRUE(r["warnings"].empty()) << c.name << r["warnings"].dump();
    }
    // The entry after a failed one keeps its place in the source list.
    const json::Json r = report(build_file({header_extension(
        {library({record("WM/Picture", 1, picture_value(21, "image/png", kPng)), record("WM/Picture", 1, png)})})}));
    // The undecodable type 21 record counts as index 0, so the only listed picture has index 1.
    // Numbering just the listed pictures would point at the wrong record.
    EXPECT_EQ(r["artwork"][0]["sourceIndex"], 1);
    EXPECT_EQ(r["artwork"][0]["type"], 3);
    EXPECT_EQ(r["artwork"][0]["description"], "d");
    EXPECT_EQ(r["raw"][0]["value"], "[non-text]");
    EXPECT_EQ(r["raw"][0]["dataType"], 1);

    // Identical pictures are counted separately. With 65 of them the whole report fails instead of
    // being cut short, so report_of is used to reach the error; 64 is the most that passes.
    std::vector<Bytes> many(65, record("WM/Picture", 1, png));
    EXPECT_EQ(report_of(build_file({header_extension({library(many)})})).error(), asf::kTooManyPicturesMessage);
    many.pop_back();
    EXPECT_EQ(report(build_file({header_extension({library(many)})}))["artwork"].size(), 64u);
}

TEST(AsfReport, LongAndManyValues) {
    // At two bytes a character the title takes 140000 bytes. It goes into a library record because
    // the length of an extended descriptor's value is a 16-bit number and could not express that.
    std::string long_title(70000, 't');
    Bytes stored;
    for (char c : long_title) stored.insert(stored.end(), {static_cast<std::uint8_t>(c), 0});
    const json::Json r = report(build_file({header_extension({library({record("Title", 0, stored)})})}));
    // The two views cut the text at different lengths: 65536 characters for the field and 4096 for
    // an item of the list. As the shown text is incomplete, the field must not be writable.
    EXPECT_EQ(r["fields"]["title"].get<std::string>().size(), 65536u);
    EXPECT_EQ(r["multiple"]["title"][0].get<std::string>().size(), 4096u);
    EXPECT_FALSE(contains(r["writableFields"], "title"));

    // The 513th attribute gets neither a raw nor a custom entry.
    std::vector<Bytes> records;
    // These fill the 512 places exactly, so "Late" is the 513th attribute. Being a custom name, it
    // would appear under "custom" if it were counted.
    for (int i = 0; i < 512; ++i) records.push_back(text_descriptor("WM/Composer", "c"));
    records.push_back(text_descriptor("Late", "x"));
    const json::Json many = report(build_file({extended(records)}));
    EXPECT_EQ(many["raw"].size(), 512u);
    EXPECT_TRUE(many["custom"].empty());
    // The list stops at 64 of the 512 composers, and a field with more values than that is read
    // only.
    EXPECT_EQ(many["multiple"]["composer"].size(), 64u);
    EXPECT_FALSE(contains(many["writableFields"], "composer"));
}

TEST(AsfNativeValues, Cases) {
    const std::string scoped = "error: " + std::string(asf::kScopedValuesMessage);
    struct Case {
        const char* name;
        std::vector<Bytes> children;
        const char* attribute;
        bool numeric;
        std::vector<std::string> values;
    };
    std::vector<Bytes> sixty_five;
    for (int i = 0; i < 65; ++i) sixty_five.push_back(text_descriptor("Mood", "m"));
    // The numeric flag admits integer values such as type 3, but never BOOL, type 2. A value
    // holding just a terminator counts as no value, and a missing attribute gives an empty list,
    // not an error. The last two failures sit one past their limits: 65 values and 4097
    // characters.
    const Case cases[] = {
        {"description slot first",
         {extended({text_descriptor("Title", "B")}), content_description({u16("A"), {}, {}, {}, {}})}, "title",
         false, {"A", "B"}},
        {"descriptor before library",
         {header_extension({library({record("WM/Year", 0, u16("2"))})}), extended({text_descriptor("WM/Year", "1")})},
         "WM/Year", true, {"1", "2"}},
        {"numeric allowed", {extended({descriptor("WM/TrackNumber", 3, le(7, 4))})}, "WM/TrackNumber", true, {"7"}},
        {"numeric refused", {extended({descriptor("WM/Genre", 3, le(7, 4))})}, "WM/Genre", false, {scoped}},
        {"bool never", {extended({descriptor("WM/Year", 2, le(1, 4))})}, "WM/Year", true, {scoped}},
        {"stream scoped", {header_extension({library({record("WM/Composer", 0, u16("c"), 0, 1)})})}, "WM/Composer",
         false, {scoped}},
        {"language scoped", {header_extension({library({record("WM/Composer", 0, u16("c"), 1)})})}, "WM/Composer",
         false, {scoped}},
        {"terminator only", {extended({text_descriptor("Mood", "")})}, "Mood", false, {}},
        {"byte array", {extended({descriptor("Mood", 1, Bytes{1})})}, "Mood", false, {scoped}},
        {"65 values", {extended(sixty_five)}, "Mood", false, {"error: At most 64 values are supported"}},
        {"4097 characters", {extended({text_descriptor("Mood", std::string(4097, 'x'))})}, "Mood", false,
         {"error: Each value must contain 1\u20134096 characters and no NUL"}},
        {"case ignored", {extended({text_descriptor("TITLE", "x"), text_descriptor("title", "y")})}, "Title", false,
         {"x", "y"}},
        {"absent", {}, "Mood", false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(native(c.children, c.attribute, c.numeric), c.values) << c.name;
    // Matching ignores case beyond ASCII as well. The hex escapes end where they should because
    // neither R nor r is a hex digit.
    EXPECT_TRUE(asf::asf_names_equal("\xC3\x84RGER", "\xC3\xA4rger"));  // Ä and ä
    EXPECT_TRUE(asf::is_reserved_asf_name("wm/picture"));
    EXPECT_FALSE(asf::is_reserved_asf_name("Rating"));
}

}  // namespace asf_report_test
