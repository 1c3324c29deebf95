// CAF keys: aliases, comma lists, field states and custom names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caf/keys.h"
#include "caf/layout.h"

namespace caf_keys_test {

namespace caf = fernlock::caf;
using Entries = std::vector<caf::CafInfoEntry>;
using Strings = std::vector<std::string>;

namespace {

// Puts a comma before every piece but the first, so none stands at either end: joined(3, "N")
// gives "N,N,N". Splitting the result therefore gives back exactly count values, which the 64 and
// 65 artist cases below rely on.
std::string joined(std::size_t count, const std::string& piece) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + piece;
    return out;
}

}  // namespace

TEST(CafKeys, KeyTable) {
    // The order of the aliases is pinned as well as their number: "track number" comes first of
    // three, and "date" stands second for the year.
    EXPECT_EQ(caf::caf_keys_for_field("track").size(), 3u);
    EXPECT_EQ(caf::caf_keys_for_field("track")[0], "track number");
    EXPECT_EQ(caf::caf_keys_for_field("year")[1], "date");
    EXPECT_EQ(caf::caf_keys_for_field("albumArtist")[0], "ALBUMARTIST");
    EXPECT_EQ(caf::caf_keys_for_field("barcode")[0], "BARCODE");
    // A field without CAF keys answers with an empty list, not with an error.
    EXPECT_TRUE(caf::caf_keys_for_field("lyrics").empty());
    // The reserved list keeps a fixed order, with "comments" directly before "comment". Inserting
    // a name in the middle shifts these positions and breaks the checks.
    const auto reserved = caf::caf_reserved_names();
    EXPECT_EQ(reserved.front(), "title");
    EXPECT_EQ(reserved[9], "comments");
    EXPECT_EQ(reserved[10], "comment");
    EXPECT_EQ(reserved.back(), "BARCODE");
    EXPECT_TRUE(caf::is_caf_list_field("conductor"));
    EXPECT_FALSE(caf::is_caf_list_field("copyright"));
    // Keys compare byte for byte.
    EXPECT_TRUE(caf::caf_entry_matches_field({"date", "1"}, "year"));
    EXPECT_FALSE(caf::caf_entry_matches_field({"Date", "1"}, "year"));
    // The stored key for albumArtist is all capitals, so even the lower-case spelling of the same
    // word is a foreign key.
    EXPECT_FALSE(caf::caf_entry_matches_field({"albumartist", "1"}, "albumArtist"));
}

TEST(CafKeys, SplitAndJoin) {
    // Empty text means no values at all, not one empty value. The other direction agrees: joining
    // no values gives empty text.
    EXPECT_EQ(caf::split_caf_list_value("", true), Strings{});
    EXPECT_EQ(caf::split_caf_list_value("A,B", true), (Strings{"A", "B"}));
    // Only the comma separates. The blank before B stays in its value, and the doubled and the
    // final comma each produce an empty piece, which makes five pieces here.
    EXPECT_EQ(caf::split_caf_list_value("A, B,,C,", true), (Strings{"A", " B", "", "C", ""}));
    // With false the text is never split, so a comma in such a field belongs to its one value.
    EXPECT_EQ(caf::split_caf_list_value("2020,2021", false), Strings{"2020,2021"});

    // The joiner adds a bare comma. The blank in "A, B" comes from the second value, so split and
    // join undo each other.
    EXPECT_EQ(caf::join_caf_list_value(Strings{"A", " B"}).value(), "A, B");
    EXPECT_EQ(caf::join_caf_list_value(Strings{}).value(), "");
    // A value that holds a comma itself is refused: "Rock,Folk, Pop" would come back as three
    // values instead of two.
    auto comma = caf::join_caf_list_value(Strings{"Rock", "Folk, Pop"});
    ASSERT_FALSE(comma);
    EXPECT_EQ(comma.error(), caf::kListCommaMessage);
}

TEST(CafKeys, FieldStates) {
    // One message serves both ends of the range, the empty piece in "Rock,,Pop" and the comment of
    // 4097 characters.
    const std::string each = "Each value must contain 1–4096 characters and no NUL";
    struct Case {
        const char* name;
        Entries entries;
        bool midi;
        const char* field;
        std::string reason;  // empty: the values below
        Strings values;
    };
    // Two aliases present at once conflict even when their texts are equal, as with 2020 stored
    // twice. The midi flag blocks bpm with nothing stored and key with a value, but not title. A
    // single empty comment is no error; it yields no values, unlike an empty piece inside a list.
    const Case cases[] = {
        {"date alias", {{"date", "2021"}}, false, "year", "", {"2021"}},
        {"year and date", {{"year", "2020"}, {"date", "2021"}}, false, "year", caf::kConflictingAliasesReason, {}},
        {"same text twice", {{"year", "2020"}, {"date", "2020"}}, false, "year", caf::kConflictingAliasesReason, {}},
        {"track", {{"track", "3"}}, false, "track", "", {"3"}},
        {"tracknumber", {{"tracknumber", "4"}}, false, "track", "", {"4"}},
        {"two track keys", {{"tracknumber", "4"}, {"track number", "4"}}, false, "track",
         caf::kConflictingAliasesReason, {}},
        {"title list", {{"title", "A,B"}}, false, "title", "", {"A", "B"}},
        {"year keeps its comma", {{"year", "2020,2021"}}, false, "year", "", {"2020,2021"}},
        {"empty piece", {{"genre", "Rock,,Pop"}}, false, "genre", each, {}},
        {"65 artists", {{"artist", joined(65, "N")}}, false, "artist", "At most 64 values are supported", {}},
        {"64 artists", {{"artist", joined(64, "N")}}, false, "artist", "", Strings(64, "N")},
        {"long comment", {{"comments", std::string(4097, 'c')}}, false, "comment", each, {}},
        {"empty comment", {{"comments", ""}}, false, "comment", "", {}},
        {"invalid UTF-8", {{"title", "\xC3"}}, false, "title", caf::kInvalidUtf8Message, {}},
        {"midi without tempo", {}, true, "bpm", caf::kMidiReason, {}},
        {"midi with key", {{"key signature", "C"}}, true, "key", caf::kMidiReason, {}},
        {"midi leaves title", {{"title", "T"}}, true, "title", "", {"T"}},
        {"nothing stored", {{"encoder", "x"}}, false, "album", "", {}},
    };
    for (const auto& c : cases) {
        const caf::CafFieldState state = caf::resolve_caf_aliases(c.entries, c.midi, c.field);
        // A missing reason becomes empty text, so one comparison covers both the editable and the
        // read-only cases. Values are checked only where no reason is expected.
        EXPECT_EQ(state.read_only_reason.value_or(""), c.reason) << c.name;
        if (c.reason.empty()) EXPECT_EQ(state.values, c.values) << c.name;
    }
}

TEST(CafKeys, CustomNames) {
    // This general check comes before the naming rule: the empty name has no capital letter
    // either, yet it gets this message. The name of 129 letters is one above the limit.
    const std::string common =
        "Custom names must contain 1–128 characters without surrounding spaces or control characters";
    struct Case {
        std::string name;
        std::string message;  // empty: accepted
    };
    // A name needs a capital letter and must not be a reserved key, compared by exact bytes.
    // "Title" passes because only "title" is reserved, while ALBUMARTIST fails in spite of its
    // capitals because it is the key of albumArtist.
    const Case cases[] = {
        {"Mood", ""},
        {"\xC3\x89TAT", ""},
        {"\xC3\x89tat", ""},                 // État: a capital above U+00C0
        {"\xC3\xA9tat\xE1\xBA\x9E", ""},      // étatẞ: capital sharp s
        {"Title", ""},
        {"Album", ""},
        {"mood", caf::kCustomNameMessage},
        {"\xC3\xA9tat", caf::kCustomNameMessage},  // only small letters
        {"\xC2\xAA", caf::kCustomNameMessage},      // below U+00C0, not a capital anyway
        {".Private", caf::kCustomNameMessage},
        {"Recording date", caf::kCustomNameMessage},
        {"Recording Date", ""},
        {"ALBUMARTIST", caf::kCustomNameMessage},
        {"ISRC", caf::kCustomNameMessage},
        {"key signature", caf::kCustomNameMessage},
        {" Mood", common},
        {"", common},
        {"Mo\tod", common},
        {std::string(129, 'M'), common},
    };
    for (const auto& c : cases) {
        auto status = caf::check_caf_custom_name(c.name);
        EXPECT_EQ(status ? "" : status.error(), c.message) << c.name;
    }
}

TEST(CafKeys, SetKeyChangesTheListInPlace) {
    // The second entry contains the word title behind one extra byte. It must survive every step,
    // which shows that whole keys are compared.
    Entries entries = {{"title", "A"}, {"\xFFtitle", "x"}, {"artist", "B"}, {"title", "C"}};
    // Setting a value changes only the first entry with that key and keeps its position; the later
    // duplicate "C" stays.
    caf::set_caf_key(entries, "title", "New");
    EXPECT_EQ(entries, (Entries{{"title", "New"}, {"\xFFtitle", "x"}, {"artist", "B"}, {"title", "C"}}));
    // A key that is not in the list yet is appended at the end.
    caf::set_caf_key(entries, "Mood", "Calm");
    EXPECT_EQ(entries.back(), (caf::CafInfoEntry{"Mood", "Calm"}));
    // An empty value deletes, and it removes every entry with the key, both "New" and "C", while
    // the others keep their order.
    caf::set_caf_key(entries, "title", "");
    EXPECT_EQ(entries, (Entries{{"\xFFtitle", "x"}, {"artist", "B"}, {"Mood", "Calm"}}));

    // The result points into the vector itself, so it holds only until the list is next changed.
    EXPECT_EQ(caf::find_caf_entry(entries, "Mood"), &entries[2]);
    EXPECT_EQ(caf::find_caf_entry(entries, "mood"), nullptr);
}

}  // namespace caf_keys_test
