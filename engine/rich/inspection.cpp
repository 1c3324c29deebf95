/*
 * Describes a parsed tag as one JSON object: its fields, pictures, custom entries, chapters and
 * lyrics, with what may be edited and why not. Problem frames do not stop it; they lead to a
 * warning, a placeholder or a cleared writable flag. Values are gathered uncut but capped in
 * number, the editing rules are decided on them, and only then are they cut for output, an order
 * that must hold because a cut value could pass a rule the real one fails. One Warnings object
 * runs through the steps, so their order is also the order of the messages.
 */
#include "rich/inspection.h"

#include <string>
#include <utility>

#include "chapters/chapters.h"
#include "chapters/lyrics.h"
#include "core/value_checks.h"
#include "id3/standard_fields.h"
#include "id3/text.h"
#include "rich/picture.h"
#include "text/utf8.h"

namespace fernlock::rich {

namespace {

using json::Json;
using id3::Id3Frame;
using id3::Id3Tag;

// One non-zero byte is enough; which flag is set makes no difference to the checks here.
bool has_flags(const Id3Frame& frame) { return frame.flags[0] != 0 || frame.flags[1] != 0; }

using text::equals_ignoring_ascii_case;

// Warnings in the order they arise; everything past the cap is dropped as it
// comes, so a tag full of problem frames never grows the list.
class Warnings {
public:
    void add(std::string text) {
        if (list_.size() < kMaxInspectionWarnings) list_.emplace_back(std::move(text));
    }
    // Builds messages of the form "TIT2: Empty text; preserved".
    void preserved(std::string_view identifier, std::string_view problem) {
        add(std::string(identifier) + ": " + std::string(problem) + "; preserved");
    }
    // Moves the list out, so it is called once, after the last warning has been added.
    Json take() { return Json(std::move(list_)); }

private:
    json::Array list_;
};

// The values of one field or custom entry while they are collected. Only the
// first 65 are kept (uncut): enough to tell whether the whole list passes the
// value-list rule, since a 65th value already fails it. `count` is the length
// of the whole list.
struct ValueList {
    json::Array kept;
    std::size_t count = 0;

    void append(std::string_view value) {
        ++count;
        // With kMaxValues at 64, the 65th value is still stored because the size is 64 at that
        // point; from the 66th on only the count grows.
        if (kept.size() <= kMaxValues) kept.emplace_back(std::string(value));
    }
    // Every piece of `joined` between U+0000 characters, empty pieces included.
    void append_split(std::string_view joined) {
        // A text ending in NUL yields a last empty value: "a" followed by NUL gives "a" and "", a
        // count of 2. The value rule then fails on the empty piece.
        std::size_t start = 0;
        while (true) {
            const std::size_t nul = joined.find('\0', start);
            if (nul == std::string_view::npos) {
                append(joined.substr(start));
                return;
            }
            append(joined.substr(start, nul - start));
            start = nul + 1;
        }
    }
};

// The value-list rule of read_value_list (at most 64 strings of 1 to 4,096
// characters without NUL), decided without copying the values.
bool passes_value_rule(const Json& values) {
    // An array of 65 kept values fails here, which is why ValueList needs to keep no more than
    // that. An empty array passes.
    if (!values.is_array() || values.size() > kMaxValues) return false;
    for (const Json& value : *values.get_ptr<const json::Array*>()) {
        if (!value.is_string()) return false;
        const auto& text = *value.get_ptr<const std::string*>();
        if (text.empty() || text.find('\0') != std::string::npos) return false;
        // A text never has more characters than bytes, so the count is only taken for longer ones:
        // 3,000 two-byte characters are 6,000 bytes, get counted and pass.
        if (text.size() > kMaxValueCharacters && text::count_scalars(text) > kMaxValueCharacters) return false;
    }
    return true;
}

// The first `characters` characters of a text; a text of no more bytes than
// that is whole.
std::string_view cut_to_characters(std::string_view text, std::size_t characters) {
    return text.size() <= characters ? text : text::first_characters(text, characters);
}

// The first 64 values, each cut to 4,096 characters.
Json shown_values(json::Array kept) {
    if (kept.size() > kMaxValues) kept.resize(kMaxValues);
    for (auto& value : kept) {
        // Every element must be a string, which holds for arrays filled by ValueList; for any
        // other type the pointer would be null.
        const auto& text = *value.get_ptr<const std::string*>();
        const std::string_view cut = cut_to_characters(text, kMaxValueCharacters);
        // `cut` points into the string being replaced, so the copy has to be complete before the
        // assignment; building the std::string first ensures that.
        if (cut.size() != text.size()) value = std::string(cut);
    }
    return Json(std::move(kept));
}

// One frame's contribution to a standard field, or nothing (with a warning).
void read_field_frame(const Id3Tag& tag, const id3::StandardFieldRow& row, const Id3Frame& frame,
                      ValueList& values, Warnings& warnings) {
    // A flagged frame adds no values, so the field can appear empty although the tag has a frame
    // for it; the warning is the only sign.
    if (has_flags(frame)) {
        warnings.add(std::string(row.identifier) + ": flags prevent editing");
        return;
    }
    if (frame.id == "COMM") {
        // The text comes from the tag's own lookup and not from this frame, so when no comment is
        // available, each COMM that feeds the field adds its own warning.
        const std::string* comment = tag.field("comment");
        if (comment == nullptr) {
            warnings.preserved(frame.id, "Unavailable comment");
            return;
        }
        // The comment is one value, taken whole from the first COMM that has one.
        if (values.count == 0) values.append(*comment);
        return;
    }
    if (frame.id == "TXXX") {
        // frame_matches_field only accepts TXXX frames that parse.
        auto user_text = id3::parse_user_text_frame(frame);
        if (user_text) values.append_split(user_text->value);
        return;
    }
    const id3::ByteView payload = frame.payload;
    if (payload.empty()) {
        warnings.preserved(frame.id, "Empty text");
        return;
    }
    // The first payload byte is the text encoding and the rest is the text, which is why an empty
    // payload has to be turned away beforehand.
    auto split = id3::split_text_values(payload.subspan(1), payload[0]);
    if (!split) {
        warnings.preserved(frame.id, split.error());
        return;
    }
    // A NUL still inside one of the split values counts as a further boundary, so these values
    // follow the same rule as TXXX texts.
    for (const auto& value : *split) values.append_split(value);
}

// The standard fields: "fields", the uncut (but capped) values of each field
// for "multiple", and the warnings about their frames.
void collect_standard_fields(const Id3Tag& tag, Json& fields, Json& multiple, Warnings& warnings) {
    auto& field_members = json::members(fields);
    auto& multiple_members = json::members(multiple);
    field_members.reserve(id3::kStandardFieldTable.size());
    multiple_members.reserve(id3::kStandardFieldTable.size());
    // Which field each frame feeds, decided once per frame.
    std::vector<std::size_t> row_of(tag.frames.size(), id3::kStandardFieldTable.size());
    for (std::size_t i = 0; i < tag.frames.size(); ++i) {
        // A frame that belongs to no field keeps the table's size as its row, a number the loop
        // over `r` never reaches.
        if (const auto row = id3::standard_field_row_of(tag.frames[i])) row_of[i] = *row;
    }
    // Going through rows on the outside and frames on the inside makes the members follow the
    // table and groups the warnings by field.
    for (std::size_t r = 0; r < id3::kStandardFieldTable.size(); ++r) {
        const auto& row = id3::kStandardFieldTable[r];
        ValueList values;
        for (std::size_t i = 0; i < tag.frames.size(); ++i) {
            if (row_of[i] == r) read_field_frame(tag, row, tag.frames[i], values, warnings);
        }
        // "fields" shows the first value whole.
        field_members.emplace_back(std::string(row.key),
                                   values.kept.empty() ? Json(std::string()) : values.kept.front());
        // Uses the full count, not the kept list: a field with 70 values reports 70 although only
        // 65 are stored.
        if (values.count >= 2) {
            warnings.add(std::string(row.key) + ": " + std::to_string(values.count) +
                         " values; changing this field replaces them");
        }
        // The list is moved away here, so its first value has to be copied into "fields" before
        // this.
        multiple_members.emplace_back(std::string(row.key), Json(std::move(values.kept)));
    }
}

// Gives the length of the payload but not its content, so a frame of a kind that nothing else here
// reads still shows up.
Json raw_entry(const Id3Frame& frame) {
    Json entry = Json::object();
    auto& m = json::members(entry);
    m.reserve(3);
    m.emplace_back("key", frame.id);
    m.emplace_back("bytes", static_cast<std::uint64_t>(id3::frame_payload(frame).size()));
    json::Array flags;
    flags.reserve(2);
    flags.emplace_back(frame.flags[0]);
    flags.emplace_back(frame.flags[1]);
    m.emplace_back("flags", std::move(flags));
    return entry;
}

// Stands in for a picture that cannot be read. Its sourceIndex lets apply_rich_edits find the raw
// frame and copy it when the entry comes back unchanged.
Json artwork_placeholder(std::uint64_t source_index) {
    Json entry = Json::object();
    auto& m = json::members(entry);
    m.reserve(6);
    m.emplace_back("sourceIndex", source_index);
    m.emplace_back("readOnly", true);
    m.emplace_back("mime", std::string());
    m.emplace_back("type", 0);
    m.emplace_back("description", "Unsupported picture frame");
    m.emplace_back("data", std::string());
    return entry;
}

// Ignores ASCII case, so a reserved name is recognised in any mix of capitals.
bool is_reserved_custom_name(std::string_view description) {
    for (const auto name : kReservedCustomNames) {
        if (equals_ignoring_ascii_case(description, name)) return true;
    }
    return false;
}

Json custom_entry(const id3::UserText& user_text, std::uint8_t version) {
    ValueList values;
    values.append_split(user_text.value);
    Json kept(std::move(values.kept));
    // Has to be decided before the values are cut and moved below. In version 3 a second value is
    // enough to make the entry read-only. In any version an empty value does so too, as it splits
    // into one empty string, which the value rule rejects.
    const bool read_only = (version == 3 && values.count >= 2) || is_reserved_custom_name(user_text.description) ||
                           !validate_custom_name(user_text.description).ok() || !passes_value_rule(kept);

    Json entry = Json::object();
    auto& m = json::members(entry);
    m.reserve(4);
    m.emplace_back("key", user_text.description);
    // This is the joined text with its NULs still in place, cut as a whole; "values" holds the
    // same text in pieces, each cut separately.
    m.emplace_back("value", std::string(cut_to_characters(user_text.value, kMaxCustomValueCharacters)));
    m.emplace_back("values", shown_values(std::move(*kept.get_ptr<json::Array*>())));
    m.emplace_back("readOnly", read_only);
    return entry;
}

struct FrameListings {
    Json raw = Json::array();
    Json artwork = Json::array();
    Json custom = Json::array();
    // Starts true and is only ever cleared, so a tag without TXXX frames counts as writable and
    // one unsuitable frame settles it for the whole tag.
    bool custom_writable = true;
};

// One walk over the frames: raw entries, pictures, custom entries, and
// whether every TXXX frame could be edited as a custom field.
FrameListings collect_frame_listings(const Id3Tag& tag, Warnings& warnings, json::DeferredBytes* deferred) {
    FrameListings out;
    auto& raw = *out.raw.get_ptr<json::Array*>();
    auto& artwork = *out.artwork.get_ptr<json::Array*>();
    auto& custom = *out.custom.get_ptr<json::Array*>();
    for (std::size_t index = 0; index < tag.frames.size(); ++index) {
        const Id3Frame& frame = tag.frames[index];
        // Only this listing stops at the cap. The walk goes on, because pictures and the
        // custom_writable decision depend on all frames.
        if (raw.size() < kMaxRawEntries) raw.push_back(raw_entry(frame));

        if (frame.id == "APIC") {
            auto picture = read_apic_frame(frame);
            // Each APIC adds exactly one entry, readable or not, with its position in tag.frames
            // as sourceIndex. The indexes therefore ascend, which the binary search in the edit
            // path needs, and lead straight back to the raw frame.
            if (picture) {
                artwork.push_back(picture_to_json(picture->mime, picture->type, picture->description, picture->data,
                                                  index, deferred));
            } else {
                warnings.add(picture.error());
                artwork.push_back(artwork_placeholder(index));
            }
        } else if (frame.id == "TXXX") {
            // Such a frame is missing from "custom" altogether, so the cleared flag is what tells
            // of it. The edit path refuses custom changes under the same two conditions, flags and
            // a failed parse.
            if (has_flags(frame)) {
                out.custom_writable = false;
                continue;
            }
            auto user_text = id3::parse_user_text_frame(frame);
            if (!user_text) {
                out.custom_writable = false;
                continue;
            }
            // Frames past the cap are still parsed above, so an unreadable one late in the tag
            // clears custom_writable as well.
            if (custom.size() < kMaxCustomEntries) custom.push_back(custom_entry(*user_text, tag.version));
        }
    }
    return out;
}

// Warnings from the chapter and lyric inspections; they come last.
void add_chapter_and_lyric_warnings(const Json& chapters, const Json& lyrics, Warnings& warnings) {
    const auto writable = chapters.find("writable");
    // A missing or non-boolean "writable" is treated like false, so the warning is left out only
    // on an explicit true. Without a usable reason the text falls back to "record limit".
    if (writable == chapters.end() || !(writable->is_boolean() && writable->get<bool>())) {
        const auto reason = chapters.find("reason");
        const bool has_reason = reason != chapters.end() && reason->is_string() &&
                                !reason->get_ptr<const std::string*>()->empty();
        warnings.add("Chapters protected: " + (has_reason ? *reason->get_ptr<const std::string*>()
                                                          : std::string("record limit")));
    }
    const auto limited = lyrics.find("limited");
    if (limited != lyrics.end() && limited->is_boolean() && limited->get<bool>()) {
        warnings.add("Lyrics inspection limited to 64 records; lyrics editing disabled");
    }
    const auto records = lyrics.find("records");
    if (records != lyrics.end() && records->is_array()) {
        // Each record with a reason gets its own warning; the cap in Warnings keeps a long list in
        // check.
        for (const auto& record : *records) {
            if (!record.is_object()) continue;
            const auto reason = record.find("reason");
            if (reason != record.end() && reason->is_string()) {
                warnings.add("Lyrics: " + *reason->get_ptr<const std::string*>() + "; preserved");
            }
        }
    }
}

// A missing key becomes null, so the member is present in the result whatever the chapter or lyric
// inspection returned.
Json copied(const Json& inspection, const char* key) {
    const auto it = inspection.find(key);
    return it == inspection.end() ? Json(nullptr) : *it;
}

}  // namespace

bool is_flagged_field_frame(std::string_view key, const id3::Id3Frame& frame) {
    // The flag test comes first because it is cheap and settles ordinary frames without a field
    // lookup. An unknown key gives false.
    if (!has_flags(frame)) return false;
    const auto* row = id3::find_standard_field(key);
    return row != nullptr && id3::frame_matches_field(frame, row->key, row->identifier);
}

// Expects the uncut values: after shown_values a list of 65 would have shrunk to 64 and would
// pass. A field with no entry in `multiple`, or with an empty list, is not held back by the value
// rule. One flagged frame of the field is enough to refuse it.
bool is_multi_writable_field(const id3::Id3Tag& tag, const json::Json& multiple, std::string_view key) {
    if (tag.version != 4) return false;
    const auto values = multiple.find(key);
    if (values != multiple.end() && !passes_value_rule(*values)) return false;
    for (const auto& frame : tag.frames) {
        if (is_flagged_field_frame(key, frame)) return false;
    }
    return true;
}

json::Json collect_multi_writable_fields(const id3::Id3Tag& tag, const json::Json& multiple) {
    Json out = Json::array();
    // The result follows the order of the candidate list, not the order of frames in the tag.
    for (const auto key : kMultiValueCandidates) {
        if (is_multi_writable_field(tag, multiple, key)) out.push_back(std::string(key));
    }
    return out;
}

json::Json inspect_rich_metadata(const id3::Id3Tag& tag, json::DeferredBytes* deferred) {
    Warnings warnings;

    Json fields = Json::object();
    Json multiple = Json::object();
    collect_standard_fields(tag, fields, multiple, warnings);

    FrameListings listings = collect_frame_listings(tag, warnings, deferred);

    // Decided on the values before they are cut for display.
    Json multi_writable = collect_multi_writable_fields(tag, multiple);
    // From here on the values are only for output. Each member is an array because
    // collect_standard_fields stores one for every row, so the pointer is not null.
    for (auto& member : json::members(multiple)) {
        member.second = shown_values(std::move(*member.second.get_ptr<json::Array*>()));
    }

    const Json chapters = chapters::inspect_chapters(tag);
    const Json lyrics = chapters::inspect_lyrics(tag);
    add_chapter_and_lyric_warnings(chapters, lyrics, warnings);

    Json writable_fields = Json::array();
    // Lists every row of the table whatever the tag contains; limits that come from this tag
    // appear in the warnings and the other writable members.
    for (const auto& row : id3::kStandardFieldTable) writable_fields.push_back(std::string(row.key));
    Json reserved = Json::array();
    for (const auto name : kReservedCustomNames) reserved.push_back(std::string(name));

    Json out = Json::object();
    auto& m = json::members(out);
    m.reserve(25);
    m.emplace_back("chaptersVersion", tag.version);
    m.emplace_back("chapters", copied(chapters, "records"));
    m.emplace_back("chaptersWritable", copied(chapters, "writable"));
    m.emplace_back("chaptersLimited", copied(chapters, "limited"));
    m.emplace_back("chapterRecordCount", copied(chapters, "recordCount"));
    m.emplace_back("chapterWarning", copied(chapters, "reason"));
    m.emplace_back("lyricsVersion", tag.version);
    m.emplace_back("lyrics", copied(lyrics, "records"));
    m.emplace_back("lyricsWritable", copied(lyrics, "writable"));
    m.emplace_back("lyricsLimited", copied(lyrics, "limited"));
    m.emplace_back("lyricsRecordCount", copied(lyrics, "recordCount"));
    m.emplace_back("customNameStyle", "id3");
    m.emplace_back("reservedCustomNames", std::move(reserved));
    m.emplace_back("multiWritableFields", std::move(multi_writable));
    m.emplace_back("customWritable", listings.custom_writable);
    // Matches the two other places that hold version 3 to one value: the read-only rule in
    // custom_entry and the refusal in apply_rich_edits.
    m.emplace_back("customMultiple", tag.version == 4);
    m.emplace_back("ok", true);
    // The same tag.size that apply_rich_edits pads a tag with chapters back to, so this offset
    // stays put unless the new frames need more room.
    m.emplace_back("audioOffset", tag.size);
    // apply_rich_edits looks up "fields", "artwork", "multiple" and "multiWritableFields" by name
    // and compares edits with them. A renamed key would read as null there, and unchanged members
    // would then count as edits.
    m.emplace_back("fields", std::move(fields));
    m.emplace_back("artwork", std::move(listings.artwork));
    m.emplace_back("multiple", std::move(multiple));
    m.emplace_back("raw", std::move(listings.raw));
    m.emplace_back("custom", std::move(listings.custom));
    m.emplace_back("warnings", warnings.take());
    m.emplace_back("writableFields", std::move(writable_fields));
    return out;
}

}  // namespace fernlock::rich
