/*
 * Runs table-driven checks on the conversion of recording times and genre values to ID3v2.3 text,
 * and on reading legacy genre references back. The conversions answer with either a value or an
 * error text, and the tests compare both exactly. Time cases pass through a helper that flattens
 * either outcome to one string, so a single table can mix successes and refusals. The genre tests
 * cover the two directions, with the same parenthesis rules seen from each side.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/timestamps.h"

namespace compat_timestamps_test {

namespace {

using fernlock::compat::convert_genre_list;
using fernlock::compat::convert_recording_time;
using fernlock::compat::resolve_legacy_genre;
using Strings = std::vector<std::string>;

constexpr const char* kLostPrecision = "ID3v2.3 cannot retain this timestamp's complete precision";
constexpr const char* kAmbiguous = "Ambiguous legacy genre reference";

// "TYER=2004 TDAT=0605" style rendering of the pairs, or the reason.
std::string render_time(const std::string& stamp, bool reduce) {
    // The error text takes the place of the rendered pairs, so an expected column may hold either
    // one.
    auto pairs = convert_recording_time(stamp, reduce);
    if (!pairs) return pairs.error();
    std::string out;
    for (const auto& pair : *pairs) out += (out.empty() ? "" : " ") + pair.id + "=" + pair.text;
    return out;
}

// One stamp with its two expected outcomes: exact is for reduce = false, where any loss is an
// error, and reduced is for reduce = true, where the leading parts that still fit are kept.
struct TimeCase {
    const char* stamp;
    const char* exact;
    const char* reduced;
};

}  // namespace

// TDAT is day then month, so 2004-05-06 gives 0605. Reduction drops a part that is incomplete or
// invalid together with what follows it: 2004-05-06T07 keeps the date but loses the lone hour.
// Without four leading digits for the year there is nothing to fall back on, and both modes fail.
TEST(CompatTimestamps, RecordingTimeSplitsIntoYearDateAndTime) {
    const TimeCase cases[] = {
        {"2004", "TYER=2004", "TYER=2004"},
        {"2004-05-06", "TYER=2004 TDAT=0605", "TYER=2004 TDAT=0605"},
        {"2004-05-06T07:08", "TYER=2004 TDAT=0605 TIME=0708", "TYER=2004 TDAT=0605 TIME=0708"},
        {"2004-05", kLostPrecision, "TYER=2004"},
        {"2004-05-06T07", kLostPrecision, "TYER=2004 TDAT=0605"},
        {"2004-05-06T07:08:09", kLostPrecision, "TYER=2004 TDAT=0605 TIME=0708"},
        {"2004-05-06T07:08Z", kLostPrecision, "TYER=2004 TDAT=0605 TIME=0708"},
        // An invalid date ends the walk: the time is never looked at.
        {"2004-02-30T07:08", kLostPrecision, "TYER=2004"},
        {"2004-05-06T24:00", kLostPrecision, "TYER=2004 TDAT=0605"},
        {"2004-02-29", "TYER=2004 TDAT=2902", "TYER=2004 TDAT=2902"},
        {"1900-02-29", kLostPrecision, "TYER=1900"},
        {"2000-02-29", "TYER=2000 TDAT=2902", "TYER=2000 TDAT=2902"},
        {"0000-02-29", "TYER=0000 TDAT=2902", "TYER=0000 TDAT=2902"},
        {"2004-04-31", kLostPrecision, "TYER=2004"},
        {"2004/05/06", kLostPrecision, "TYER=2004"},
        {"204", "Invalid recording timestamp", "Invalid recording timestamp"},
        {"abcd", "Invalid recording timestamp", "Invalid recording timestamp"},
        {"20a4-01-01", "Invalid recording timestamp", "Invalid recording timestamp"},
    };
    for (const TimeCase& c : cases) {
        EXPECT_EQ(render_time(c.stamp, false), c.exact) << c.stamp;
        EXPECT_EQ(render_time(c.stamp, true), c.reduced) << c.stamp;
    }
}

TEST(CompatTimestamps, CalendarAndClockChecks) {
    using fernlock::compat::is_valid_day_month;
    using fernlock::compat::is_valid_hour_minute;
    // The first argument is the year, needed for leap days; the second is day then month, so 3112
    // is 31 December.
    EXPECT_TRUE(is_valid_day_month("2004", "3112"));
    EXPECT_TRUE(is_valid_day_month("2024", "2902"));
    EXPECT_FALSE(is_valid_day_month("2023", "2902"));
    EXPECT_TRUE(is_valid_day_month("2004", "3006"));
    EXPECT_FALSE(is_valid_day_month("2004", "3106"));
    // Day 00, month 13 and month 00 are out of range; the two cases after them fail on form, a
    // three-digit year and a non-digit.
    EXPECT_FALSE(is_valid_day_month("2004", "0001"));
    EXPECT_FALSE(is_valid_day_month("2004", "0113"));
    EXPECT_FALSE(is_valid_day_month("2004", "0100"));
    EXPECT_FALSE(is_valid_day_month("204", "0101"));
    EXPECT_FALSE(is_valid_day_month("2004", "1-01"));
    EXPECT_TRUE(is_valid_hour_minute("0000"));
    EXPECT_TRUE(is_valid_hour_minute("2359"));
    EXPECT_FALSE(is_valid_hour_minute("2400"));
    EXPECT_FALSE(is_valid_hour_minute("1260"));
    EXPECT_FALSE(is_valid_hour_minute("123"));
    EXPECT_FALSE(is_valid_hour_minute("12:3"));
}

TEST(CompatTimestamps, TimestampFramesUseTheTargetEncoding) {
    auto frames = fernlock::compat::collect_timestamp_frames({{"TYER", "2004"}, {"TDAT", "0605"}}, {3, 1});
    ASSERT_TRUE(frames.ok());
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[0].id, "TYER");
    // Encoding byte 1 is followed by the byte order mark FF FE and then two bytes per digit, low
    // byte first, which makes 11 bytes for a four-digit year.
    EXPECT_EQ((*frames)[0].payload,
              (std::vector<std::uint8_t>{1, 0xFF, 0xFE, '2', 0, '0', 0, '0', 0, '4', 0}));
    EXPECT_EQ((*frames)[1].id, "TDAT");
}

TEST(CompatTimestamps, LegacyGenreReferencesResolve) {
    struct Case {
        const char* value;
        Strings genres;
    };
    // A doubled opening parenthesis escapes a literal one, so ((Live) reads as (Live). Once free
    // text has begun, later parentheses belong to it, as in Rock(18). Digits are kept as written,
    // and the long run of zeros must not overflow the number check.
    const Case cases[] = {
        {"(17)", {"17"}},
        {"(17)Rock", {"17", "Rock"}},
        {"(17)(18)", {"17", "18"}},
        {"(RX)(CR)", {"RX", "CR"}},
        {"Rock", {"Rock"}},
        {"13", {"13"}},
        {"((Live)", {"(Live)"}},
        {"(17)((Live)", {"17", "(Live)"}},
        {"(17)Rock(18)", {"17", "Rock(18)"}},
        {"(017)", {"017"}},
        {"(255)", {"255"}},
        {"(0000000000000000000017)", {"0000000000000000000017"}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        auto genres = resolve_legacy_genre(c.value);
        ASSERT_TRUE(genres.ok()) << c.value << ": " << genres.error();
        EXPECT_EQ(*genres, c.genres) << c.value;
    }
    // 256 is one past the highest accepted number, rx shows that the letter codes are
    // case-sensitive, and an unclosed parenthesis is refused even after a good reference.
    for (const char* bad : {"(Rock)", "()", "(256)", "(17", "(rx)", "(17)(", "(0000000000000000000017x)"}) {
        auto genres = resolve_legacy_genre(bad);
        ASSERT_FALSE(genres.ok()) << bad;
        EXPECT_EQ(genres.error(), kAmbiguous) << bad;
    }
}

TEST(CompatTimestamps, GenreListBuildsOneLegacyText) {
    struct Case {
        Strings values;
        const char* text;  // nullptr: refused
    };
    // Free text can only come last, because a reference written behind it would be read back as
    // part of that text. 300 is out of range for a reference and stays plain text.
    const Case cases[] = {
        {{"17", "Rock"}, "(17)Rock"},
        {{"RX"}, "(RX)"},
        {{"17", "18"}, "(17)(18)"},
        {{"(Live)"}, "((Live)"},
        {{"300"}, "300"},
        {{"017"}, "(017)"},
        {{"rx"}, "rx"},
        {{""}, ""},
        {{"Rock", "17"}, nullptr},
        {{"", "Rock"}, nullptr},
        {{"Rock", "Pop"}, nullptr},
    };
    for (const Case& c : cases) {
        auto text = convert_genre_list(c.values);
        if (c.text == nullptr) {
            ASSERT_FALSE(text.ok()) << testing::PrintToString(c.values);
            EXPECT_EQ(text.error(), "ID3v2.3 cannot retain multiple free-form genres in this order");
        } else {
            ASSERT_TRUE(text.ok()) << text.error();
            EXPECT_EQ(*text, c.text);
        }
    }
}

}  // namespace compat_timestamps_test
