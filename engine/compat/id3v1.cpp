// The trailing ID3v1 tag. The review never fails on tag content: whatever a
// rewrite would not keep becomes a warning. The plan never guesses: a value
// that does not fit the fixed layout exactly becomes an issue naming the
// choices that would resolve it, and no bytes are answered until none is left.
#include "compat/id3v1.h"

#include <string>
#include <utility>
#include <vector>

#include "id3/text.h"
#include "text/utf8.h"

namespace fernlock::compat {

// Maps ID3v1 genre codes to names by position: the index is the byte stored in the tag. The review
// turns a stored byte into a name through it, and find_id3v1_genre scans it the other way to give
// the byte the plan writes. Reordering or inserting an entry would therefore change the meaning of
// existing tags; byte 17, for example, must stay "Rock".
const std::array<std::string_view, kId3v1GenreCount> kId3v1Genres = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial", "Alternative",
    "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz & Funk",
    "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "Alternative Rock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native US",
    "Cabaret", "New Wave", "Psychedelic", "Rave", "Show Tunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk",
    "Acid Jazz", "Polka", "Retro", "Musical", "Rock \u2019n\u2019 Roll", "Hard Rock", "Folk",
    "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebop", "Latin", "Revival", "Celtic", "Bluegrass",
    "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
    "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera",
    "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club",
    "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A Cappella", "Euro-House", "Dance Hall", "Goa Music", "Drum & Bass", "Club-House",
    "Hardcore Techno", "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian",
    "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "Jpop", "Synthpop", "Abstract", "Art Rock",
    "Baroque", "Bhangra", "Big Beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM", "Eclectic",
    "Electro", "Electroclash", "Emo", "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth",
    "Jam Band", "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk",
    "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock", "World Music", "Neoclassical",
    "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast", "Indie-Rock", "G-Funk", "Dubstep",
    "Garage Rock", "Psybient",
};

namespace {

using id3::ByteView;
using id3::Bytes;
using json::Json;

// Text areas of the tail, in the order the review reads and warns about them.
struct TextArea {
    // Doubles as the JSON key in the review's fields and as the prefix of its warnings.
    const char* name;
    std::size_t offset;
    std::size_t width;
};

// The comment area runs from 97 up to the genre byte. In v1.1 it gives up its last two bytes: 97 +
// 28 = 125 holds a zero and 126 holds the track number.
constexpr std::size_t kCommentOffset = 97;
constexpr std::size_t kYearOffset = 93;
constexpr std::size_t kTrackByte = 126;
constexpr std::size_t kGenreByte = 127;

// True for empty text as well, so callers that need at least one digit must test for emptiness
// themselves.
bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (!text::is_ascii_digit(c)) return false;
    }
    return true;
}

// The length test also rules out the empty text that all_digits accepts.
bool is_four_digit_year(std::string_view text) { return text.size() == 4 && all_digits(text); }

// Value of a run of ASCII digits, capped just above `limit` so that long runs
// cannot overflow.
unsigned digits_value(std::string_view digits, unsigned limit) {
    // The text must hold digits only, since each character has '0' subtracted without a check.
    unsigned value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping here keeps value at or below limit before the next multiplication. With limit
        // 255, "300" goes 3, 30, 300 and answers 256, which callers see as out of range however
        // many digits follow.
        if (value > limit) return limit + 1;
    }
    return value;
}

using text::equals_ignoring_ascii_case;

// The pattern must contain "{}", because the position found is used without a check. Only the
// pattern is searched, so a name that itself contains "{}" is inserted as it stands.
std::string with_name(std::string_view pattern, std::string_view name) {
    std::string out;
    const std::size_t at = pattern.find("{}");
    out.append(pattern.substr(0, at));
    out.append(name);
    out.append(pattern.substr(at + 2));
    return out;
}

// Answer for a tail without a tag, also used as the target of a remove. It has ok set but no
// version, encoding or genreCode, so a reader has to look at present before using those keys.
Json absent_review() {
    Json review = Json::object();
    review["ok"] = true;
    review["present"] = false;
    review["bytes"] = 0;
    review["fields"] = Json::object();
    review["warnings"] = Json::array();
    return review;
}

// The size comparison comes first so that the three index reads stay in range. A tail of any other
// length counts as having no tag, even if it starts with "TAG".
bool tail_is_tag(ByteView tail) {
    return tail.size() == kId3v1TailSize && tail[0] == 'T' && tail[1] == 'A' && tail[2] == 'G';
}

}  // namespace

// Reads the fixed areas into a JSON summary in which every field is a string. Its seven field
// names are the ones apply_id3v1_plan requires, so the fields object has the shape a sync plan
// expects. Only a tail longer than the limit is an error; a short or untagged one gives the absent
// review.
Result<json::Json> review_id3v1_tail(id3::ByteView tail) {
    if (tail.size() > kId3v1TailSize) return fail("ID3v1 tail must be at most 128 bytes");
    if (!tail_is_tag(tail)) return absent_review();

    // v1.1 is recognised by a zero at byte 125 followed by a nonzero track byte. If the track byte
    // is zero the tag reads as v1.0, and the comment takes all 30 bytes.
    const bool v11 = tail[125] == 0 && tail[kTrackByte] != 0;
    // The narrower v1.1 comment keeps the track byte out of the text. At width 30, track 7 would
    // be reported as stray bytes after the comment's NUL.
    const TextArea areas[] = {
        {"title", 3, 30}, {"artist", 33, 30}, {"album", 63, 30}, {"year", kYearOffset, 4},
        {"comment", kCommentOffset, v11 ? 28u : 30u},
    };

    Json fields = Json::object();
    Json warnings = Json::array();
    for (const TextArea& area : areas) {
        const ByteView bytes = tail.subspan(area.offset, area.width);
        std::size_t end = 0;
        while (end < bytes.size() && bytes[end] != 0) ++end;
        // Zeros and spaces after the first NUL are ordinary padding. Anything else is lost when
        // the tag is rewritten from its fields, so it earns one warning per area.
        for (std::size_t i = end; i < bytes.size(); ++i) {
            if (bytes[i] != 0x00 && bytes[i] != 0x20) {
                warnings.push_back(with_name("{}: bytes after NUL are retained only by Preserve", area.name));
                break;
            }
        }
        // Only bytes before the first NUL are examined, as only they become part of the value. The
        // break limits this to one warning per area.
        for (std::size_t i = 0; i < end; ++i) {
            if (bytes[i] >= 0x80 && bytes[i] <= 0x9F) {
                warnings.push_back(with_name(
                    "{}: control-range bytes may use a legacy code page; decoded as Latin-1", area.name));
                break;
            }
        }
        // Decoding stops at the first NUL, then trailing spaces go as padding; leading and inner
        // spaces stay. A field filled with spaces becomes empty.
        std::string value = id3::latin1_to_string(bytes.first(end));
        while (!value.empty() && value.back() == ' ') value.pop_back();
        fields[area.name] = std::move(value);
    }

    const std::string& year = fields["year"].get_ref<const std::string&>();
    // Runs on the trimmed value, so a blank year gives no warning while "99" does. The odd value
    // still stays in fields.
    if (!year.empty() && !is_four_digit_year(year)) {
        warnings.push_back("year: nonstandard year retained only by Preserve");
    }
    // Kept as decimal text, such as "7", and empty for v1.0, where byte 126 belongs to the
    // comment.
    fields["track"] = v11 ? std::to_string(tail[kTrackByte]) : std::string();

    // Three cases: a code inside the table gives its name, the no-genre marker gives an empty
    // string without a warning, and any other code gives an empty string with one. The raw byte is
    // kept in genreCode either way.
    const std::uint8_t genre = tail[kGenreByte];
    if (genre < kId3v1GenreCount) {
        fields["genre"] = std::string(kId3v1Genres[genre]);
    } else {
        fields["genre"] = "";
        if (genre != kId3v1NoGenre) {
            warnings.push_back(
                with_name("genre: unknown code {}; retained only by Preserve", std::to_string(genre)));
        }
    }

    Json review = Json::object();
    review["ok"] = true;
    review["present"] = true;
    review["version"] = v11 ? "1.1" : "1.0";
    review["encoding"] = "Latin-1";
    review["bytes"] = kId3v1TailSize;
    review["genreCode"] = genre;
    review["fields"] = std::move(fields);
    review["warnings"] = std::move(warnings);
    return review;
}

// Accepts a name in any ASCII case, or a code such as "17", "+17", "(17)" or "(+17)", each of
// which gives 17. Empty text gives the no-genre code, whereas nullopt means the text was not
// recognised, so callers must keep the two apart.
std::optional<std::uint8_t> find_id3v1_genre(std::string_view text) {
    if (text.empty()) return kId3v1NoGenre;
    std::string_view number = text;
    // Only the numeric reading drops the parentheses. Names are compared with the full text, so
    // "(Rock)" is not recognised.
    if (text.size() > 1 && text.front() == '(' && text.back() == ')') number = text.substr(1, text.size() - 2);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    // The emptiness test matters for "()" and "+", which leave no digits. A number beyond the
    // table is not rejected here but falls through to the names: "(300)" is capped to 256, matches
    // no name and ends as nullopt.
    if (!number.empty() && all_digits(number)) {
        const unsigned value = digits_value(number, 255);
        if (value < kId3v1GenreCount) return static_cast<std::uint8_t>(value);
    }
    for (std::size_t code = 0; code < kId3v1GenreCount; ++code) {
        if (equals_ignoring_ascii_case(text, kId3v1Genres[code])) return static_cast<std::uint8_t>(code);
    }
    return std::nullopt;
}

namespace {

// Field names in processing order, with where each text field goes.
enum class FieldKind { Text, Year, Track, Genre };

// Offset and width are zero for year, track and genre, whose switch cases write to their own
// constants instead.
struct PlanField {
    const char* name;
    FieldKind kind;
    std::size_t offset;  // text fields only
    std::size_t width;   // text fields only; the comment's depends on the version
};

// Order here is the order of issues and changes in the result. The names also serve as the
// permitted keys of fields, overrides and resolutions, and as the list of fields a sync must
// supply.
constexpr PlanField kPlanFields[] = {
    {"title", FieldKind::Text, 3, 30},   {"artist", FieldKind::Text, 33, 30}, {"album", FieldKind::Text, 63, 30},
    {"year", FieldKind::Year, 0, 0},     {"track", FieldKind::Track, 0, 0},   {"genre", FieldKind::Genre, 0, 0},
    {"comment", FieldKind::Text, kCommentOffset, 30},
};

bool is_field_name(std::string_view key) {
    for (const PlanField& field : kPlanFields) {
        if (key == field.name) return true;
    }
    return false;
}

bool is_plan_key(std::string_view key) {
    return key == "action" || key == "fields" || key == "version" || key == "overrides" || key == "resolutions";
}

// Null means the key is absent. A key holding JSON null gives a real pointer, so the caller's type
// check then rejects it instead of treating it as omitted.
const Json* member(const Json& object, std::string_view key) {
    for (const auto& [name, value] : json::members(object)) {
        if (name == key) return &value;
    }
    return nullptr;
}

constexpr std::size_t kMaxSourceValues = 64;
constexpr std::size_t kMaxValueCharacters = 65536;

// Within the character bound and free of U+0000 (the only character whose
// UTF-8 form holds a zero byte).
bool acceptable_value(const std::string& value) {
    if (value.find('\0') != std::string::npos) return false;
    // A character takes at least one byte in UTF-8, so a string within the limit in bytes is also
    // within it in characters. Only longer strings need the count.
    return value.size() <= kMaxValueCharacters || text::count_scalars(value) <= kMaxValueCharacters;
}

// The flags steer how the candidate is built, while accepted keeps the same words in request order
// for the change record.
struct Choices {
    bool first = false;
    bool year = false;
    bool track = false;
    bool truncate = false;
    Json accepted = Json::array();
};

// Each word selects a flag and says whether it suits this kind of field; "first" suits every kind.
// An unknown or repeated word fails before suitability is considered, and "year" on a title fails
// as not applicable. On failure choices may be partly filled, so the caller must drop it.
Status read_choices(const Json& list, FieldKind kind, Choices& choices) {
    if (!list.is_array()) return fail("Resolution must be an array of choices");
    for (const Json& element : list) {
        if (!element.is_string()) return fail("Resolution choices must be strings");
        const std::string& word = element.get_ref<const std::string&>();
        bool* slot = nullptr;
        bool applies = false;
        if (word == "first") {
            slot = &choices.first;
            applies = true;
        } else if (word == "year") {
            slot = &choices.year;
            applies = kind == FieldKind::Year;
        } else if (word == "track") {
            slot = &choices.track;
            applies = kind == FieldKind::Track;
        } else if (word == "truncate") {
            slot = &choices.truncate;
            applies = kind == FieldKind::Text;
        }
        if (slot == nullptr || *slot) return fail("Unknown or duplicate ID3v1 resolution");
        if (!applies) return fail("Resolution does not apply to this field");
        *slot = true;
        choices.accepted.push_back(word);
    }
    return {};
}

// Year Only: "2020-05-01" becomes "2020".
void apply_year_choice(std::string& value) {
    // The size test guards the read of value[4]. Only the first five characters are checked, and
    // text of another shape stays as it is, so the year rule can still raise an issue for it.
    if (value.size() > 4 && all_digits(std::string_view(value).substr(0, 4)) && value[4] == '-') value.resize(4);
}

// Number Only: "3/12" becomes "3", "/12" becomes blank.
void apply_track_choice(std::string& value) {
    const std::size_t slash = value.find('/');
    if (slash == std::string::npos) return;
    const std::string_view after = std::string_view(value).substr(slash + 1);
    // Digits must follow the slash, otherwise the text is left alone: "3/" and "3/x" stay whole
    // and fail the track rule later. What precedes the slash is not checked here, so "A/12"
    // becomes "A", which that rule also refuses.
    if (!after.empty() && all_digits(after)) value.resize(slash);
}

// Unwraps the Result into a plain value. The review fails only on an oversized tail, and the
// caller passes a buffer of exactly kId3v1TailSize.
Json review_or_absent(ByteView tail) {
    auto review = review_id3v1_tail(tail);
    return review ? std::move(review).value() : absent_review();
}

}  // namespace

// Validates the request, then either answers preserve or remove at once or builds a new tail field
// by field. A malformed request fails the whole call; a value that does not fit is collected as an
// issue so that all fields are reported together. So ok can be true while ready is false.
Result<Id3v1PlanOutcome> apply_id3v1_plan(id3::ByteView tail, const json::Json& plan) {
    auto original = review_id3v1_tail(tail);
    if (!original) return fail(original.take_error());
    if (!plan.is_object()) return fail("ID3v1 plan must be an object");

    for (const auto& [key, value] : json::members(plan)) {
        if (!is_plan_key(key)) return fail(with_name("Unknown ID3v1 request key: {}", key));
    }
    // An omitted action means preserve, so an empty plan object leaves the tail unchanged.
    std::string action = "preserve";
    if (const Json* value = member(plan, "action")) {
        if (!value->is_string()) return fail("Action must be a string");
        action = value->get<std::string>();
        if (action != "preserve" && action != "sync" && action != "remove") {
            return fail("ID3v1 action must be preserve, sync or remove");
        }
    }
    const bool present = tail_is_tag(tail);
    // Counts the bytes of the existing tag only. Tail bytes without a "TAG" marker are not part of
    // one, so they count as zero.
    const std::size_t removed = present ? kId3v1TailSize : 0;

    if (action != "sync") {
        if (plan.size() >= 2) return fail("Preserve/remove accepts only its action");
        Id3v1PlanOutcome outcome;
        Json& result = outcome.result;
        result = Json::object();
        result["ok"] = true;
        result["ready"] = true;
        result["action"] = action;
        // Copied rather than moved, because preserve moves the same review into target just below.
        result["original"] = *original;
        if (action == "preserve") {
            result["target"] = std::move(original).value();
            result["removedBytes"] = 0;
            // Bytes are handed back only when they form a tag; an untagged tail yields none.
            if (present) outcome.tail.assign(tail.begin(), tail.end());
        } else {
            result["target"] = absent_review();
            result["removedBytes"] = removed;
        }
        result["unresolved"] = 0;
        result["changes"] = Json::array();
        return outcome;
    }

    std::string version = "1.1";
    if (const Json* value = member(plan, "version")) {
        if (!value->is_string()) return fail("Version must be a string");
        version = value->get<std::string>();
        if (version != "1.0" && version != "1.1") return fail("ID3v1 version must be 1.0 or 1.1");
    }
    const bool v11 = version == "1.1";

    const Json* fields = member(plan, "fields");
    if (fields == nullptr) return fail("Sync requires fields");
    if (!fields->is_object()) return fail("fields must be an object");
    const Json* overrides = member(plan, "overrides");
    if (overrides != nullptr && !overrides->is_object()) return fail("overrides must be an object");
    const Json* resolutions = member(plan, "resolutions");
    if (resolutions != nullptr && !resolutions->is_object()) return fail("resolutions must be an object");
    // Checked before any field is processed, so a misspelt field name fails the call instead of
    // being ignored. overrides and resolutions are optional, hence the null test.
    for (const Json* object : {fields, overrides, resolutions}) {
        if (object == nullptr) continue;
        for (const auto& [key, value] : json::members(*object)) {
            if (!is_field_name(key)) return fail("Unknown ID3v1 field");
        }
    }
    // The field loop below dereferences member() without a test and relies on this check. A field
    // is cleared by an explicit empty string or empty list, not by leaving it out.
    for (const PlanField& field : kPlanFields) {
        if (member(*fields, field.name) == nullptr) {
            return fail("Sync requires all seven fields; omitted values must not silently clear trailers");
        }
    }

    // Zero fill makes every unwritten area read as blank.
    Bytes target(kId3v1TailSize, 0);
    target[0] = 'T';
    target[1] = 'A';
    target[2] = 'G';
    // The genre byte needs its own blank marker, since zero is the code for "Blues".
    target[kGenreByte] = kId3v1NoGenre;
    Json issues = Json::array();
    Json changes = Json::array();

    for (const PlanField& field : kPlanFields) {
        // Source values.
        const Json& given = *member(*fields, field.name);
        Json source = Json::array();
        if (given.is_string()) {
            // A single string is wrapped in a list, so the code below and the recorded change
            // handle one shape.
            source.push_back(given);
        } else if (given.is_array() && given.size() <= kMaxSourceValues) {
            for (const Json& element : given) {
                if (!element.is_string()) return fail("Field lists must contain strings");
            }
            source = given;
        } else {
            return fail("Fields must be strings or lists of at most 64 strings");
        }
        // Source values are checked even when an override will replace them, because they are
        // still copied into the change record.
        for (const Json& value : source) {
            if (!acceptable_value(value.get_ref<const std::string&>())) {
                return fail("ID3v1 source values exceed review bounds or contain NUL");
            }
        }

        // Override and choices.
        const Json* override_value = overrides != nullptr ? member(*overrides, field.name) : nullptr;
        if (override_value != nullptr) {
            if (!override_value->is_string()) return fail("Overrides must be strings");
            if (!acceptable_value(override_value->get_ref<const std::string&>())) {
                return fail("Invalid override value");
            }
        }
        Choices choices;
        if (const Json* list = resolutions != nullptr ? member(*resolutions, field.name) : nullptr) {
            // An unusable choice fails the whole call; it does not become an issue for the field.
            if (auto status = read_choices(*list, field.kind, choices); !status) return fail(status.take_error());
        }

        // Candidate value.
        Json reasons = Json::array();
        std::string candidate;
        // An override replaces the source entirely, so several source values then need no "first"
        // choice. With neither an override nor a source value the candidate stays empty, which
        // each field kind accepts as blank.
        if (override_value != nullptr) {
            candidate = override_value->get<std::string>();
        } else if (!source.empty()) {
            candidate = source.front().get<std::string>();
            if (source.size() >= 2 && !choices.first) {
                reasons.push_back("Multiple values require First Value or an explicit replacement");
            }
        }
        // Applied to whichever candidate was picked, overrides included: an override of "3/12"
        // with the "track" choice becomes "3".
        if (choices.year) apply_year_choice(candidate);
        if (choices.track) apply_track_choice(candidate);

        // The field's own rule; bytes are written only for a field without reasons.
        switch (field.kind) {
            case FieldKind::Year:
                if (!candidate.empty() && !is_four_digit_year(candidate)) {
                    reasons.push_back("Only a four-digit year fits; choose Year Only or an explicit replacement");
                } else if (reasons.empty()) {
                    // The candidate is empty or exactly four digits here, so this writes nothing
                    // or fills the year area exactly.
                    for (std::size_t i = 0; i < candidate.size(); ++i) {
                        target[kYearOffset + i] = static_cast<std::uint8_t>(candidate[i]);
                    }
                }
                break;
            case FieldKind::Track: {
                const bool blank = candidate.empty();
                unsigned number = 0;
                bool valid = blank;
                if (!blank && all_digits(candidate)) {
                    number = digits_value(candidate, 255);
                    // "0" and "256" are refused, while "007" counts as 7. In v1.0 there is no
                    // track byte, so only a blank passes.
                    valid = number >= 1 && number <= 255 && v11;
                }
                if (!valid) {
                    reasons.push_back(
                        "Track must be blank or 1–255 in v1.1; choose Number Only or an explicit replacement");
                } else if (reasons.empty() && v11) {
                    // A blank writes zero, and the review takes a zero track byte as v1.0. A 1.1
                    // plan without a track therefore shows version 1.0 in target, next to
                    // requestedVersion 1.1.
                    target[kTrackByte] = static_cast<std::uint8_t>(number);
                }
                break;
            }
            case FieldKind::Genre: {
                // An empty candidate comes back as the no-genre code, not as nullopt, so a blank
                // genre is valid.
                const auto code = find_id3v1_genre(candidate);
                if (!code) {
                    reasons.push_back(
                        "Genre needs one recognized name/code (0–191), or an explicit blank replacement");
                } else if (reasons.empty()) {
                    target[kGenreByte] = *code;
                }
                break;
            }
            case FieldKind::Text: {
                // The comment is recognised by its offset. In v1.1 the limit of 28 leaves byte 125
                // zero and byte 126 to the track, matching how the review splits the area.
                const std::size_t width = (field.offset == kCommentOffset && v11) ? 28 : field.width;
                // The review strips trailing spaces as padding, so a value ending in one would not
                // read back as it was given.
                if (!candidate.empty() && candidate.back() == ' ') {
                    reasons.push_back(
                        "Trailing spaces are ambiguous with padding; supply an explicit replacement without "
                        "trailing spaces");
                }
                auto encoded = id3::encode_latin1(candidate);
                if (!encoded) {
                    reasons.push_back("Latin-1 cannot represent this text; supply an explicit replacement or blank");
                    // Leaves the switch, not the loop, so the reason just added is still recorded
                    // as an issue below.
                    break;
                }
                Bytes& bytes = *encoded;
                // Width is measured after encoding, where each character is one byte: "é" takes
                // two bytes in UTF-8 but one here. Truncating the encoded bytes therefore cannot
                // split a character.
                if (bytes.size() > width) {
                    if (choices.truncate) {
                        bytes.resize(width);
                    } else {
                        reasons.push_back(with_name("Text exceeds {} bytes; choose Truncate or an explicit replacement",
                                                    std::to_string(width)));
                    }
                }
                // A v1.0 comment cannot be mistaken for v1.1: NUL was refused earlier, so a
                // comment reaching byte 126 also has a nonzero byte 125.
                if (reasons.empty()) {
                    for (std::size_t i = 0; i < bytes.size(); ++i) target[field.offset + i] = bytes[i];
                }
                break;
            }
        }

        if (!reasons.empty()) {
            Json issue = Json::object();
            issue["field"] = field.name;
            issue["reasons"] = std::move(reasons);
            issues.push_back(std::move(issue));
        }
        // Recorded for every field, including those with issues, so the caller sees the source,
        // override and choices behind each outcome. A null override means none was given, while an
        // empty string is a deliberate blank.
        Json change = Json::object();
        change["field"] = field.name;
        change["source"] = std::move(source);
        change["override"] = override_value != nullptr ? *override_value : Json(nullptr);
        change["choices"] = std::move(choices.accepted);
        changes.push_back(std::move(change));
    }

    // Counted before issues is moved into the result.
    const std::size_t unresolved = issues.size();
    Id3v1PlanOutcome outcome;
    Json& result = outcome.result;
    result = Json::object();
    result["ok"] = true;
    result["ready"] = unresolved == 0;
    result["action"] = "sync";
    result["requestedVersion"] = version;
    result["original"] = std::move(original).value();
    if (unresolved == 0) {
        // The target summary is read back from the finished bytes, not copied from the request,
        // and must be made before target is moved into the outcome.
        result["target"] = review_or_absent(target);
        outcome.tail = std::move(target);
    } else {
        // With any issue open, the partly filled buffer is dropped and a null target is reported.
        result["target"] = nullptr;
    }
    result["removedBytes"] = removed;
    result["issues"] = std::move(issues);
    result["unresolved"] = unresolved;
    result["changes"] = std::move(changes);
    return outcome;
}

}  // namespace fernlock::compat
