/*
 * Converts LRC lyric text to a JSON object of cues and metadata tags, and writes such an object
 * back as text. parse_lrc cuts the text into lines, and scan_line collects cues and tags in a
 * ScanState as views into that text; sorting, the cue text rules and the offset lookup run on the
 * views before strings are copied into JSON. format_lrc goes the other way and checks cues and
 * tags before writing them. Both directions share check_cue_text and check_metadata_fields, so a
 * rule changed there affects reading and writing alike.
 */
#include "chapters/lrc.h"
#include "text/utf8.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace fernlock::chapters {

namespace {

using json::Json;

// The largest time that fits 32 bits, 4294967295 ms, which is written as [71582:47.295].
constexpr std::uint64_t kMaxLrcTime = 0xFFFFFFFFu;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

using json::find_member;
using json::non_negative_integer;

bool has_exactly(const Json& object, const char* first, const char* second) {
    return object.is_object() && object.size() == 2 && object.contains(first) && object.contains(second);
}

// A run of ASCII digits as a number; callers pass at most 8 digits.
std::uint64_t digits_value(std::string_view text) {
    std::uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

std::size_t count_digits(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && text::is_ascii_digit(text[end])) ++end;
    return end - from;
}

bool is_offset_key(std::string_view key) {
    constexpr std::string_view kOffset = "offset";
    if (key.size() != kOffset.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
        if (c != kOffset[i]) return false;
    }
    return true;
}

// An optional sign and one or more digits that fit a signed 32-bit integer.
std::optional<std::int32_t> parse_offset_value(std::string_view value) {
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty() || count_digits(value, 0) != value.size()) return std::nullopt;
    const std::int64_t bound = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    for (char c : value) {
        magnitude = magnitude * 10 + (c - '0');
        // Testing after each digit keeps the 64-bit magnitude from overflowing, however many
        // digits the value has.
        if (magnitude > bound) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

bool is_valid_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxLrcKeyBytes) return false;
    const bool allowed = std::all_of(key.begin(), key.end(), [](char c) {
        return is_ascii_letter(c) || text::is_ascii_digit(c) || c == '-' || c == '_';
    });
    // A key of digits alone is refused because its tag could read as a time: key 12 with value 30
    // would be written as [12:30]. Mixed keys such as 1a are accepted.
    return allowed && count_digits(key, 0) != key.size();
}

Status check_metadata_fields(std::string_view key, std::string_view value) {
    if (!is_valid_key(key)) return fail(kLrcInvalidKey);
    if (auto text = check_lrc_text(value, kMaxLrcValueBytes); !text) return text;
    if (contains_lrc_bracket(value)) return fail(kLrcValueBrackets);
    if (is_offset_key(key) && !parse_offset_value(value)) return fail(kLrcInvalidOffset);
    return {};
}

// Written behind its own tag, a text that starts with a bracketed timestamp would be read back as
// one more time for the cue. Other brackets pass: [00:05]x is caught, [Chorus] x is not.
bool begins_with_time_tag(std::string_view text) {
    if (text.empty() || text.front() != '[') return false;
    const std::size_t close = text.find(']', 1);
    return close != std::string_view::npos && parse_lrc_timestamp(text.substr(1, close - 1)).has_value();
}

// A '<' whose first '>' comes before the next '<' and encloses a timestamp.
// The '>' search stops at the next '<', so the scan stays linear.
bool has_word_time(std::string_view text) {
    std::size_t open = text.find('<');
    while (open != std::string_view::npos) {
        const std::size_t next_open = text.find('<', open + 1);
        const std::size_t limit = next_open == std::string_view::npos ? text.size() : next_open;
        // Cutting the view at the next '<' keeps a stray one from hiding a later time: in "a <b
        // <00:05>" the first '<' finds no '>' within its limit, and the second encloses the time.
        const std::size_t close = text.substr(0, limit).find('>', open + 1);
        if (close != std::string_view::npos && parse_lrc_timestamp(text.substr(open + 1, close - open - 1))) {
            return true;
        }
        open = next_open;
    }
    return false;
}

// The text rules of one cue, `total` counting the bytes of the cues so far.
Status check_cue_text(std::string_view text, std::size_t& total) {
    if (auto bounded = check_lrc_text(text, kMaxLrcCueTextBytes); !bounded) return bounded;
    if (begins_with_time_tag(text)) return fail(kLrcLeadingTimestamp);
    if (has_word_time(text)) return fail(kLrcWordTimes);
    total += text.size();
    if (total > kMaxLrcCueTextBytes) return fail(kLrcTooManyTextBytes);
    return {};
}

// A cue as read from the text; the view points into the parsed text. Cues
// stay views until every rule holds, so a line repeated under thousands of
// tags is never copied thousands of times.
struct ScannedCue {
    std::uint32_t time;
    std::string_view text;
    bool operator==(const ScannedCue&) const = default;
};

// What scan_line gathers across the lines. The views in cues and metadata point into the text
// given to parse_lrc, so a ScanState must not outlive that text.
struct ScanState {
    std::vector<ScannedCue> cues;
    std::vector<LrcMetadataFields> metadata;
    std::vector<std::uint32_t> line_times;  // reused for every line
};

std::string line_message(std::size_t line_number, const char* detail) {
    return "LRC line " + std::to_string(line_number) + detail;
}

// Handles one non-empty line without its line ending. Each leading time tag yields a cue, and all
// of them share the rest of the line as text: [00:01][00:05.5]Hi gives Hi at 1000 and at 5500. A
// line without a leading time tag has to be a metadata tag as a whole.
Status scan_line(std::string_view line, std::size_t line_number, ScanState& state) {
    state.line_times.clear();
    std::string_view rest = line;
    while (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']', 1);
        if (close == std::string_view::npos) return fail(line_message(line_number, ": missing closing bracket"));
        const auto time = parse_lrc_timestamp(rest.substr(1, close - 1));
        // A bracket that holds no timestamp ends the tags without being consumed. After at least
        // one time it starts the cue text, as in [00:01][Chorus]; as the first bracket it sends
        // the line to the metadata branch.
        if (!time) break;
        if (state.line_times.size() == kMaxLrcTagsPerLine) return fail(kLrcTooManyLineTags);
        state.line_times.push_back(*time);
        rest.remove_prefix(close + 1);
    }

    if (!state.line_times.empty()) {
        if (auto text = check_lrc_text(rest, kMaxLrcCueTextBytes); !text) return text;
        for (const std::uint32_t time : state.line_times) {
            if (state.cues.size() == kMaxLrcCues) return fail(kLrcTooManyCues);
            state.cues.push_back({time, rest});
        }
        return {};
    }

    if (line.size() < 2 || line.front() != '[' || line.back() != ']') {
        return fail(line_message(line_number, ": expected a timestamp or metadata tag"));
    }
    const std::string_view inside = line.substr(1, line.size() - 2);
    const std::size_t colon = inside.find(':');
    if (colon == std::string_view::npos) return fail(kLrcInvalidMetadata);
    const LrcMetadataFields fields{inside.substr(0, colon), inside.substr(colon + 1)};
    if (auto checked = check_metadata_fields(fields.key, fields.value); !checked) return checked;
    if (state.metadata.size() == kMaxLrcMetadata) return fail(kLrcTooManyMetadata);
    state.metadata.push_back(fields);
    return {};
}

void append_two_digits(std::string& out, std::uint64_t value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// [mm:ss.mmm] with at least two digits of minutes.
void append_time_tag(std::string& out, std::uint64_t time) {
    // 65432 ms becomes [01:05.432]: one minute, 65 % 60 seconds and 432 ms. Minutes take more than
    // two digits when needed, up to 71582 for a 32-bit time, which is within the 8 digits the
    // reader accepts.
    const std::uint64_t minutes = time / 60000;
    out.push_back('[');
    if (minutes < 10) out.push_back('0');
    out += std::to_string(minutes);
    out.push_back(':');
    append_two_digits(out, time / 1000 % 60);
    out.push_back('.');
    const std::uint64_t millis = time % 1000;
    out.push_back(static_cast<char>('0' + millis / 100));
    append_two_digits(out, millis % 100);
    out.push_back(']');
}

Json offset_value(const std::optional<std::int32_t>& offset) {
    if (!offset) return nullptr;
    if (*offset < 0) return static_cast<std::int64_t>(*offset);
    return static_cast<std::uint64_t>(*offset);
}

}  // namespace

// Works from left to right and must use up all characters; 1:05.5 gives 60000 + 5000 + 500 =
// 65500.
std::optional<std::uint32_t> parse_lrc_timestamp(std::string_view inside) {
    const std::size_t minute_digits = count_digits(inside, 0);
    if (minute_digits == 0 || minute_digits > 8) return std::nullopt;
    std::size_t pos = minute_digits;
    if (pos >= inside.size() || inside[pos] != ':') return std::nullopt;
    ++pos;
    // A third digit of seconds is not caught here but by the '.' test below, because it stands
    // where the point belongs: 1:234 fails there.
    if (count_digits(inside, pos) < 2) return std::nullopt;
    const std::uint64_t seconds = digits_value(inside.substr(pos, 2));
    if (seconds >= 60) return std::nullopt;
    pos += 2;
    std::uint64_t fraction = 0;
    if (pos < inside.size()) {
        if (inside[pos] != '.') return std::nullopt;
        ++pos;
        const std::size_t fraction_digits = count_digits(inside, pos);
        if (fraction_digits == 0 || fraction_digits > 3 || pos + fraction_digits != inside.size()) {
            return std::nullopt;
        }
        fraction = digits_value(inside.substr(pos));
        // Scales by the number of digits given, so .5 is 500 ms, .05 is 50 ms and .005 is 5 ms.
        for (std::size_t scale = fraction_digits; scale < 3; ++scale) fraction *= 10;
    }
    const std::uint64_t total = digits_value(inside.substr(0, minute_digits)) * 60000 + seconds * 1000 + fraction;
    if (total > kMaxLrcTime) return std::nullopt;
    return static_cast<std::uint32_t>(total);
}

Status check_lrc_text(std::string_view text, std::size_t limit) {
    // The explicit length 3 is needed because the literal starts with NUL and would otherwise
    // count as empty.
    if (text.size() > limit || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
        return fail(kLrcTextRule);
    }
    return {};
}

bool contains_lrc_bracket(std::string_view text) { return text.find_first_of("[]") != std::string_view::npos; }

Status check_lrc_cues(const json::Json& cues) {
    if (!cues.is_array() || cues.empty() || cues.size() > kMaxLrcCues) return fail(kLrcCueCount);
    std::uint64_t previous = 0;
    std::size_t total = 0;
    for (const Json& cue : cues) {
        if (!has_exactly(cue, "time", "text")) return fail(kLrcCueShape);
        const auto time = non_negative_integer(cue.at("time"));
        if (!time || *time > kMaxLrcTime) return fail(kLrcCueTime);
        if (*time < previous) return fail(kLrcCuesUnsorted);
        previous = *time;
        const Json& text = cue.at("text");
        if (!text.is_string()) return fail(kLrcCueTextNotString);
        if (auto checked = check_cue_text(*text.get_ptr<const std::string*>(), total); !checked) return checked;
    }
    return {};
}

Result<LrcMetadataFields> check_lrc_metadata_entry(const json::Json& entry) {
    if (!has_exactly(entry, "key", "value")) return fail(kLrcMetadataShape);
    const Json& key = entry.at("key");
    if (!key.is_string()) return fail(kLrcKeyNotString);
    const Json& value = entry.at("value");
    if (!value.is_string()) return fail(kLrcValueNotString);
    // The pointers reach the strings inside entry, so the returned views hold only while entry
    // lives unchanged.
    const LrcMetadataFields fields{*key.get_ptr<const std::string*>(), *value.get_ptr<const std::string*>()};
    if (auto checked = check_metadata_fields(fields.key, fields.value); !checked) return fail(checked.take_error());
    return fields;
}

Result<std::optional<std::int32_t>> find_lrc_offset(const json::Json& metadata) {
    std::optional<std::int32_t> offset;
    bool found = false;
    if (!metadata.is_array()) return offset;
    for (const Json& entry : metadata) {
        auto fields = check_lrc_metadata_entry(entry);
        // Entries that break a rule are passed over here, so a caller that wants them reported
        // must check them itself, as format_lrc does first.
        if (!fields || !is_offset_key(fields->key)) continue;
        if (found) return fail(kLrcMultipleOffsets);
        found = true;
        offset = parse_offset_value(fields->value);
    }
    return offset;
}

void sort_lrc_cues(json::Json& cues) {
    if (!cues.is_array()) return;
    // A cue with no usable time gives an empty optional, which compares below any number, so such
    // cues move to the front instead of breaking the sort order.
    const auto time_of = [](const Json& cue) {
        const Json* time = find_member(cue, "time");
        return time == nullptr ? std::nullopt : non_negative_integer(*time);
    };
    std::stable_sort(cues.begin(), cues.end(),
                     [&](const Json& a, const Json& b) { return time_of(a) < time_of(b); });
}

Result<json::Json> parse_lrc(std::string_view text) {
    if (text.size() > kMaxLrcTextBytes || text.find('\0') != std::string_view::npos) return fail(kLrcTooLarge);
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    ScanState state;
    std::size_t line_number = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        ++line_number;
        // Only one carriage return is dropped; a second one stays in the line, which is then
        // refused.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            if (auto scanned = scan_line(line, line_number, state); !scanned) return fail(scanned.take_error());
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    // state.cues keeps the file order so that the comparison below can tell whether sorting moved
    // anything. As the sort is stable, that happens just when some cue is earlier than the one
    // before it, even within one line, as in [00:05][00:01]Hi.
    std::vector<ScannedCue> sorted = state.cues;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ScannedCue& a, const ScannedCue& b) { return a.time < b.time; });
    const bool reordered = sorted != state.cues;

    if (sorted.empty()) return fail(kLrcCueCount);
    std::size_t total = 0;
    for (const ScannedCue& cue : sorted) {
        // A shared text counts once per tag: 20 bytes under 4096 tags make 81920 and exceed the
        // 65536 allowed, which is found before any text is copied.
        if (auto checked = check_cue_text(cue.text, total); !checked) return fail(checked.take_error());
    }

    bool found_offset = false;
    std::optional<std::int32_t> offset;
    for (const LrcMetadataFields& fields : state.metadata) {
        if (!is_offset_key(fields.key)) continue;
        if (found_offset) return fail(kLrcMultipleOffsets);
        found_offset = true;
        offset = parse_offset_value(fields.value);
    }

    Json cues = Json::array();
    for (const ScannedCue& cue : sorted) {
        Json item = Json::object();
        item["time"] = static_cast<std::uint64_t>(cue.time);
        item["text"] = std::string(cue.text);
        cues.push_back(std::move(item));
    }
    Json metadata = Json::array();
    for (const LrcMetadataFields& fields : state.metadata) {
        Json entry = Json::object();
        entry["key"] = std::string(fields.key);
        entry["value"] = std::string(fields.value);
        metadata.push_back(std::move(entry));
    }

    Json result = Json::object();
    result["ok"] = true;
    result["cues"] = std::move(cues);
    result["metadata"] = std::move(metadata);
    result["offsetMs"] = offset_value(offset);
    result["offsetApplied"] = false;
    result["reordered"] = reordered;
    return result;
}

Result<std::string> format_lrc(const json::Json& request) {
    const Json* cues = find_member(request, "cues");
    if (cues == nullptr || !cues->is_array()) return fail(kLrcCuesNotArray);
    // The writing loop below rests on this check: it reads time and text without testing them
    // again, and it keeps the given order, which must already be chronological.
    if (auto checked = check_lrc_cues(*cues); !checked) return fail(checked.take_error());
    const Json* metadata = find_member(request, "metadata");
    if (metadata == nullptr || !metadata->is_array()) return fail(kLrcMetadataNotArray);
    if (metadata->size() > kMaxLrcMetadata) return fail(kLrcTooManyMetadata);

    // Bounded by the rules above: 128 tags of at most ~1 KiB, 4096 cue lines
    // and 64 KiB of cue text.
    std::string out;
    for (const Json& entry : *metadata) {
        auto fields = check_lrc_metadata_entry(entry);
        if (!fields) return fail(fields.take_error());
        out.push_back('[');
        out += fields->key;
        out.push_back(':');
        out += fields->value;
        out += "]\n";
    }
    // The entries have passed their own checks above, so the failure left to find is a second
    // offset tag.
    if (auto offset = find_lrc_offset(*metadata); !offset) return fail(offset.take_error());
    for (const Json& cue : *cues) {
        append_time_tag(out, cue.at("time").get<std::uint64_t>());
        out += *cue.at("text").get_ptr<const std::string*>();
        out.push_back('\n');
    }
    // The separate limits can add up to more than the whole: 128 tags of 1092 bytes, 4096 time
    // tags of 15 bytes with their line feeds and 65536 bytes of text make 266752, over the 262144
    // that parse_lrc takes.
    if (out.size() > kMaxLrcTextBytes) return fail(kLrcFormattedTooLarge);
    return out;
}

}  // namespace fernlock::chapters
