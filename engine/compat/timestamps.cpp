/*
 * Converts a recording time from one v2.4 timestamp into v2.3 pieces and translates genres in both
 * directions. A time goes first through convert_recording_time, which slices the text at fixed
 * positions and adds pieces only as long as the parts prove valid; collect_timestamp_frames then
 * encodes those pieces for the target. The two genre functions mirror each other and share
 * is_genre_number, so a reference written by one is recognised by the other. Refusals come back as
 * message values, and nothing is kept between calls.
 */
#include "compat/timestamps.h"

#include "id3/text.h"
#include "text/utf8.h"

namespace fernlock::compat {

namespace {

constexpr const char* kInvalidTimestamp = "Invalid recording timestamp";
constexpr const char* kLostPrecision = "ID3v2.3 cannot retain this timestamp's complete precision";
constexpr const char* kAmbiguousGenre = "Ambiguous legacy genre reference";
constexpr const char* kFreeFormGenres = "ID3v2.3 cannot retain multiple free-form genres in this order";

// An empty text passes, so callers check the length themselves or slice a fixed width.
bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!text::is_ascii_digit(c)) return false;
    }
    return true;
}

// Reads both positions unchecked: the caller must already know that they exist and hold digits.
int two_digits(std::string_view text, std::size_t pos) { return (text[pos] - '0') * 10 + (text[pos + 1] - '0'); }

// One or more ASCII digits naming a number from 0 to 255; leading zeros are
// allowed, so the value is capped while reading instead of by length.
bool is_genre_number(std::string_view text) {
    if (text.empty() || !all_digits(text)) return false;
    unsigned value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after every digit means value never exceeds 255 when the next digit is added, so
        // a long run of digits cannot overflow. "0017" reads as 17, while "256" is refused.
        if (value > 255) return false;
    }
    return true;
}

// The month must already be 1 to 12, because the default branch answers 31 for whatever is not
// listed.
int days_in_month(int year, int month) {
    switch (month) {
        case 2: {
            // By this rule 2004 and 2000 are leap years and 1900 is not.
            const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
            return leap ? 29 : 28;
        }
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

}  // namespace

// The year is needed only for February: "2902" passes with "2004" and fails with "2003".
bool is_valid_day_month(std::string_view year, std::string_view ddmm) {
    if (year.size() != 4 || ddmm.size() != 4 || !all_digits(year) || !all_digits(ddmm)) return false;
    const int year_value = two_digits(year, 0) * 100 + two_digits(year, 2);
    const int day = two_digits(ddmm, 0);
    const int month = two_digits(ddmm, 2);
    if (month < 1 || month > 12) return false;
    return day >= 1 && day <= days_in_month(year_value, month);
}

bool is_valid_hour_minute(std::string_view hhmm) {
    if (hhmm.size() != 4 || !all_digits(hhmm)) return false;
    return two_digits(hhmm, 0) <= 23 && two_digits(hhmm, 2) <= 59;
}

Result<std::vector<TimestampPair>> convert_recording_time(std::string_view timestamp, bool reduce) {
    // Without a leading year there is no piece to keep, so this refusal applies even with
    // `reduce`.
    if (timestamp.size() < 4 || !all_digits(timestamp.substr(0, 4))) return fail(kInvalidTimestamp);
    std::vector<TimestampPair> pairs;
    const std::string_view year = timestamp.substr(0, 4);
    pairs.push_back({"TYER", std::string(year)});
    if (timestamp.size() == 4) return pairs;

    // The length is tested first, so the fixed positions read after it are sure to exist.
    const bool date_shape = timestamp.size() >= 10 && timestamp[4] == '-' && timestamp[7] == '-' &&
                            all_digits(timestamp.substr(5, 2)) && all_digits(timestamp.substr(8, 2));
    if (date_shape) {
        // Month and day swap places here: "2004-02-29" gives "2902".
        std::string ddmm(timestamp.substr(8, 2));
        ddmm.append(timestamp.substr(5, 2));
        if (is_valid_day_month(year, ddmm)) {
            pairs.push_back({"TDAT", std::move(ddmm)});
            if (timestamp.size() == 10) return pairs;
            // The time is looked at only after a valid date.
            const bool time_shape = timestamp.size() >= 16 && timestamp[10] == 'T' && timestamp[13] == ':' &&
                                    all_digits(timestamp.substr(11, 2)) && all_digits(timestamp.substr(14, 2));
            if (time_shape) {
                std::string hhmm(timestamp.substr(11, 2));
                hhmm.append(timestamp.substr(14, 2));
                if (is_valid_hour_minute(hhmm)) {
                    pairs.push_back({"TIME", std::move(hhmm)});
                    if (timestamp.size() == 16) return pairs;
                }
            }
        }
    }
    // Reached when a part is malformed or text is left over that no piece carries. With `reduce`,
    // "2004-02-29T18:05:33" keeps 2004, 2902 and 1805, and "2004-02-30" keeps only 2004.
    if (reduce) return pairs;
    return fail(kLostPrecision);
}

Result<std::vector<ConvertedFrame>> collect_timestamp_frames(const std::vector<TimestampPair>& pairs,
                                                             ConversionTarget target) {
    std::vector<ConvertedFrame> frames;
    frames.reserve(pairs.size());
    for (const TimestampPair& pair : pairs) {
        auto payload = id3::encode_text_payload(target.encoding, pair.text);
        // One text that cannot be encoded refuses the whole set, so a caller never gets part of a
        // recording time.
        if (!payload) return fail(payload.take_error());
        frames.push_back({pair.id, std::move(payload).value()});
    }
    return frames;
}

Result<std::vector<std::string>> resolve_legacy_genre(std::string_view value) {
    std::vector<std::string> genres;
    std::string_view rest = value;
    // Every pass either stops or consumes at least "(x)", so the walk ends.
    while (!rest.empty()) {
        // Text outside parentheses runs to the end of the value and closes the list:
        // "(4)(RX)Eurodisco" gives "4", "RX" and "Eurodisco".
        if (rest.front() != '(') {
            genres.emplace_back(rest);
            break;
        }
        if (rest.size() >= 2 && rest[1] == '(') {
            genres.push_back("(" + std::string(rest.substr(2)));
            break;
        }
        const std::size_t close = rest.find(')', 1);
        if (close == std::string_view::npos) return fail(kAmbiguousGenre);
        const std::string_view inner = rest.substr(1, close - 1);
        // Refuses "()", "(256)" and "(Live)" alike, since none of them names a reference.
        if (inner != "RX" && inner != "CR" && !is_genre_number(inner)) return fail(kAmbiguousGenre);
        genres.emplace_back(inner);
        rest.remove_prefix(close + 1);
    }
    // Only an empty value gets here without a genre; it becomes one empty text, so the list always
    // has an element.
    if (genres.empty()) genres.emplace_back();
    return genres;
}

Result<std::string> convert_genre_list(const std::vector<std::string>& values) {
    std::string out;
    bool free_form_written = false;
    for (const std::string& value : values) {
        // Free-form text has no end mark in the v2.3 form, so whatever followed it would read back
        // as part of it.
        if (free_form_written) return fail(kFreeFormGenres);
        if (value == "RX" || value == "CR" || is_genre_number(value)) {
            out += '(';
            out += value;
            out += ')';
            continue;
        }
        // A free-form text that begins with "(" would read back as a
        // reference; the doubled parenthesis keeps it literal.
        if (!value.empty() && value.front() == '(') out += '(';
        out += value;
        free_form_written = true;
    }
    return out;
}

}  // namespace fernlock::compat
