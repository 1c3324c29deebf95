// Translation between the v2.3 and v2.4 ways of holding a recording time and
// genres: v2.4 keeps one TDRC timestamp and a TCON value list, v2.3 spreads
// the time over TYER/TDAT/TIME and writes genres as one text with
// parenthesised references. Also home of the two terms every per-frame
// conversion speaks in (target and converted frame).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "id3/tag.h"

namespace fernlock::compat {

// Where a conversion writes to: major version 3 or 4 and the ID3 text
// encoding byte of converted text (0 Latin-1, 1 UTF-16 with mark, 3 UTF-8).
struct ConversionTarget {
    std::uint8_t version = 4;
    std::uint8_t encoding = 3;
};

// One frame a conversion emits; written with flags 00 00 at the target
// version.
struct ConvertedFrame {
    std::string id;
    id3::Bytes payload;
};

// A v2.3 time piece: TYER (YYYY), TDAT (DDMM) or TIME (HHMM) and its text.
struct TimestampPair {
    std::string id;
    std::string text;
};

// The TYER, TDAT and TIME pieces of a TDRC text, in that order. Only YYYY,
// YYYY-MM-DD and YYYY-MM-DDTHH:MM convert completely; with `reduce` the valid
// leading pieces of any longer form are kept instead of refusing it.
Result<std::vector<TimestampPair>> convert_recording_time(std::string_view timestamp, bool reduce);

// Four ASCII digits each, and DDMM a real day of that year.
bool is_valid_day_month(std::string_view year, std::string_view ddmm);

// Four ASCII digits, hour at most 23, minute at most 59.
bool is_valid_hour_minute(std::string_view hhmm);

// One text frame per pair, in order, in the target encoding.
Result<std::vector<ConvertedFrame>> collect_timestamp_frames(const std::vector<TimestampPair>& pairs,
                                                             ConversionTarget target);

// The v2.4 genre values of one v2.3 TCON value: references become their
// digits, "RX" or "CR"; "((" stands for a literal "(". Numbers stay numbers.
Result<std::vector<std::string>> resolve_legacy_genre(std::string_view value);

// The v2.3 genre text of a value list: references first, then at most one
// free-form text at the end.
Result<std::string> convert_genre_list(const std::vector<std::string>& values);

}  // namespace fernlock::compat
