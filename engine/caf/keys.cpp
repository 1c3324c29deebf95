/*
 * Maps standard fields to the keys of CAF information entries and holds the rules for reading,
 * checking and changing those entries. Lookups go through two constant tables, one with the keys
 * and one giving each field its run of them. For a field, the matching entry is found, split at
 * commas if it is a list field and checked, which gives either values or a reason why it is read
 * only. Writing goes the other way: values are joined to one text and set under a key, where empty
 * text means removal.
 */
#include "caf/keys.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "core/value_checks.h"
#include "json/json.h"
#include "media/report.h"
#include "text/utf8.h"

namespace fernlock::caf {

namespace {

using namespace std::string_view_literals;

// All keys in table order; each field owns a run of them.
constexpr std::array<std::string_view, kReservedNameCount> kKeys = {
    "title"sv, "artist"sv, "album"sv, "year"sv, "date"sv, "track number"sv, "track"sv, "tracknumber"sv,
    "genre"sv, "comments"sv, "comment"sv, "ALBUMARTIST"sv, "composer"sv, "CONDUCTOR"sv, "lyricist"sv,
    "PUBLISHER"sv, "copyright"sv, "LANGUAGE"sv, "DISCNUMBER"sv, "ISRC"sv, "key signature"sv, "tempo"sv,
    "GROUPING"sv, "SUBTITLE"sv, "CATALOGNUMBER"sv, "BARCODE"sv,
};

// A run in kKeys. The run's first key is the one written when no entry exists yet.
struct FieldKeys {
    std::string_view field;
    std::size_t first;  // in kKeys
    std::size_t count;
};

// The positions must follow kKeys exactly: "track" has first 5 and count 3, which gives "track
// number", "track" and "tracknumber". Inserting a key shifts `first` in each later row and changes
// kReservedNameCount.
constexpr std::array<FieldKeys, media::kStandardFieldCount> kFieldKeys = {{
    {"title", 0, 1},       {"artist", 1, 1},    {"album", 2, 1},      {"year", 3, 2},
    {"track", 5, 3},       {"genre", 8, 1},     {"comment", 9, 2},    {"albumArtist", 11, 1},
    {"composer", 12, 1},   {"conductor", 13, 1}, {"lyricist", 14, 1}, {"publisher", 15, 1},
    {"copyright", 16, 1},  {"language", 17, 1}, {"disc", 18, 1},      {"isrc", 19, 1},
    {"key", 20, 1},        {"bpm", 21, 1},      {"grouping", 22, 1},  {"subtitle", 23, 1},
    {"catalog", 24, 1},    {"barcode", 25, 1},
}};

constexpr bool is_upper_case(char32_t cp) {
    return (cp >= U'A' && cp <= U'Z');
}

}  // namespace

// The span points into a constant table, so it stays valid. Callers that take element 0 must pass
// a standard field, since other names give an empty span.
std::span<const std::string_view> caf_keys_for_field(std::string_view field) {
    for (const auto& row : kFieldKeys) {
        if (row.field == field) return std::span<const std::string_view>(kKeys).subspan(row.first, row.count);
    }
    return {};
}

bool is_caf_list_field(std::string_view field) {
    const auto* row = media::find_standard_field(field);
    return row != nullptr && row->multiple_value;
}

std::span<const std::string_view, kReservedNameCount> caf_reserved_names() { return kKeys; }

// The comparison is exact, including case: "title" is reserved and "Title" is not.
bool is_caf_reserved_name(std::string_view key) { return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end(); }

bool caf_entry_matches_field(const CafInfoEntry& entry, std::string_view field) {
    // The keys are ASCII, so equal bytes are also a valid UTF-8 key.
    const auto keys = caf_keys_for_field(field);
    return std::find(keys.begin(), keys.end(), std::string_view(entry.key)) != keys.end();
}

// Empty text gives no values, but empty pieces inside a list are kept: "a,,b" becomes "a", "" and
// "b", and "a," ends with an empty piece. check_caf_value_list is what refuses them.
std::vector<std::string> split_caf_list_value(std::string_view text, bool list_field) {
    std::vector<std::string> values;
    if (text.empty()) return values;
    if (!list_field) {
        values.emplace_back(text);
        return values;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(kValueSeparator, start);
        if (comma == std::string_view::npos) {
            values.emplace_back(text.substr(start));
            return values;
        }
        values.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// A comma inside a value is refused, since splitting the text again would give more values than
// were joined. An empty list gives empty text, which set_caf_key takes as removal.
Result<std::string> join_caf_list_value(std::span<const std::string> values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].find(kValueSeparator) != std::string::npos) return fail(kListCommaMessage);
        if (i > 0) out.push_back(kValueSeparator);
        out += values[i];
    }
    return out;
}

Status check_caf_value_list(std::span<const std::string> values) {
    // One piece over the limit is enough for the rule's count message.
    json::Json array = json::Json::array();
    // Copies no more than kMaxValues + 1 pieces, so a very long stored list isn't turned into JSON
    // in full just to be refused.
    const std::size_t checked = std::min(values.size(), kMaxValues + 1);
    for (std::size_t i = 0; i < checked; ++i) array.push_back(values[i]);
    if (auto read = read_value_list(array); !read) return fail(read.take_error());
    return {};
}

// The order of the checks decides which reason is given: aliases, then MIDI, then the stored text.
// When a reason is set, the values stay empty.
CafFieldState resolve_caf_aliases(std::span<const CafInfoEntry> entries, bool midi_present, std::string_view field) {
    CafFieldState state;
    const CafInfoEntry* match = nullptr;
    for (const auto& entry : entries) {
        if (!caf_entry_matches_field(entry, field)) continue;
        // Any second match is a conflict, whether it has another alias or the same key again, and
        // even if both hold the same value.
        if (match != nullptr) {
            state.read_only_reason = kConflictingAliasesReason;
            return state;
        }
        match = &entry;
    }
    // Comes before the test for a missing entry, so with MIDI present these two fields are read
    // only even when nothing is stored for them.
    if (midi_present && (field == "key" || field == "bpm")) {
        state.read_only_reason = kMidiReason;
        return state;
    }
    // No entry means an empty field that may be written, not an error.
    if (match == nullptr) return state;
    if (!is_caf_utf8(match->value)) {
        state.read_only_reason = kInvalidUtf8Message;
        return state;
    }
    auto values = split_caf_list_value(match->value, is_caf_list_field(field));
    if (auto checked = check_caf_value_list(values); !checked) {
        state.read_only_reason = checked.take_error();
        return state;
    }
    state.values = std::move(values);
    return state;
}

CafFieldState resolve_caf_aliases(const CafLayout& layout, std::string_view field) {
    return resolve_caf_aliases(layout.information.entries, layout.midi_present, field);
}

Status check_caf_custom_name(std::string_view name) {
    if (auto common = validate_custom_name(name); !common) return common;
    // The space is part of the ending: "Release date" is refused, while "Releasedate" passes this
    // test.
    if (name.starts_with('.') || name.ends_with(" date")) return fail(kCustomNameMessage);
    bool upper = false;
    for (std::size_t pos = 0; !upper && pos < name.size();) {
        const char32_t cp = text::next_code_point(name, pos);
        // ASCII letters are tested directly. The Unicode property is asked only from U+00C0, the
        // first uppercase letter beyond ASCII. The loop stops at the first uppercase character
        // found.
        upper = is_upper_case(cp) || (cp >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE));
    }
    // The reserved names need their own test because some of them, such as "ISRC", do contain
    // uppercase letters.
    if (!upper || is_caf_reserved_name(name)) return fail(kCustomNameMessage);
    return {};
}

// The pointer goes into the caller's list and must not be used after that list changes.
const CafInfoEntry* find_caf_entry(std::span<const CafInfoEntry> entries, std::string_view key) {
    for (const auto& entry : entries) {
        if (entry.key == key && is_caf_utf8(entry.key)) return &entry;
    }
    return nullptr;
}

void set_caf_key(std::vector<CafInfoEntry>& entries, std::string_view key, std::string_view text) {
    // `key` is only a view and is read while entries are being erased, so it must not point into
    // `entries` itself.
    const auto matches = [key](const CafInfoEntry& entry) { return entry.key == key && is_caf_utf8(entry.key); };
    if (text.empty()) {
        std::erase_if(entries, matches);
        return;
    }
    if (auto it = std::find_if(entries.begin(), entries.end(), matches); it != entries.end()) {
        // The entry keeps its place in the list, and later entries with the same key are left as
        // they are. Only removal reaches the duplicates.
        it->value = std::string(text);
        return;
    }
    entries.push_back({std::string(key), std::string(text)});
}

}  // namespace fernlock::caf
