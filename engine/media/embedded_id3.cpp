/*
 * Turns an ID3v2 tag held inside another container into a JSON report, and tells whether a set of
 * edits would alter what that report shows. Inspection tries the strict parser first and falls
 * back to the legacy review, recording which of them answered. The edit test compares against the
 * report alone and does not look at the tag again, so the report passed in must describe the
 * current tag. Missing report members are treated as JSON null throughout.
 */
#include "media/embedded_id3.h"

#include <algorithm>
#include <string>
#include <utility>

#include "compat/legacy.h"
#include "core/value_checks.h"
#include "rich/inspection.h"

namespace fernlock::media {

namespace {

using json::Json;

// member_or_null returns references, so the null it hands out has to outlive the call. Since null
// is not an object, lookups can be nested: a missing outer member makes the inner one null too.
const Json kNull;

// The member `key` of an object, or null when it is missing.
const Json& member_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

bool is_value_field(std::string_view key) {
    return std::find(rich::kMultiValueCandidates.begin(), rich::kMultiValueCandidates.end(), key) !=
           rich::kMultiValueCandidates.end();
}

// Whether some entry of `custom` has this key and exactly these values.
bool custom_entry_matches(const Json& custom, std::string_view name, const Json& values) {
    if (!custom.is_array()) return false;
    return std::any_of(custom.begin(), custom.end(), [&](const Json& entry) {
        if (!entry.is_object()) return false;
        const Json& key = member_or_null(entry, "key");
        return key.is_string() && key.get_ref<const std::string&>() == name &&
               json::equal(member_or_null(entry, "values"), values);
    });
}

}  // namespace

Result<EmbeddedId3Inspection> inspect_embedded_id3(id3::ByteView bytes) {
    if (auto tag = id3::parse_id3_tag(bytes)) return EmbeddedId3Inspection{rich::inspect_rich_metadata(*tag), false};
    auto review = compat::review_legacy_tag(bytes);
    if (!review) return fail(review.take_error());
    return EmbeddedId3Inspection{std::move(review).value(), true};
}

bool same_id3_frames(const id3::Id3Tag& a, const id3::Id3Tag& b) {
    // The sizes are compared first because this form of std::equal walks `b` for as many frames as
    // `a` has, and would run past the end of a shorter `b`.
    return a.frames.size() == b.frames.size() &&
           std::equal(a.frames.begin(), a.frames.end(), b.frames.begin(),
                      [](const id3::Id3Frame& x, const id3::Id3Frame& y) { return x.raw == y.raw; });
}

void set_report_member(Json& report, std::string_view key, Json value) {
    report[std::string(key)] = std::move(value);
}

void apply_embedded_read_only(Json& report) {
    set_report_member(report, "writableFields", Json::array());
    set_report_member(report, "multiWritableFields", Json::array());
    set_report_member(report, "customWritable", false);
    set_report_member(report, "lyricsWritable", false);
    set_report_member(report, "chaptersWritable", false);
    for (const char* list : {"artwork", "custom"}) {
        auto it = report.find(list);
        // A list the report lacks is skipped, so marking never adds an empty one.
        if (it == report.end() || !it->is_array()) continue;
        for (auto& entry : *it) {
            if (entry.is_object()) entry["readOnly"] = true;
        }
    }
}

Result<bool> embedded_id3_edits_change(const Json& edits, const Json& report, const EmbeddedEditMessages& messages) {
    // There is no early return once this is true, because later members must still be checked.
    // With __chapterRepair followed by a string under __lyrics, the first sets it and the second
    // still fails the call.
    bool changed = false;
    for (const auto& [key, value] : edits.items()) {
        if (key == "__lyrics") {
            if (!value.is_array()) return fail("Lyrics edits must be an array");
            // A report without lyrics gives null here, and an empty array is not equal to null, so
            // it counts as a change.
            changed = changed || !json::equal(value, member_or_null(report, "lyrics"));
        } else if (key == "__artwork") {
            changed = changed || !json::equal(value, member_or_null(report, "artwork"));
        } else if (key == "__chapters") {
            if (!value.is_array()) return fail("Chapter edits must be an array");
            changed = changed || !json::equal(value, member_or_null(report, "chapters"));
        } else if (key == "__chapterRepair") {
            changed = true;
        } else if (key == "__values" || key == "__custom") {
            if (!value.is_object()) return fail("Value edits must be objects");
            const bool values = key == "__values";
            for (const auto& [name, list] : value.items()) {
                if (auto read = read_value_list(list); !read) return fail(read.take_error());
                if (values) {
                    if (!is_value_field(name)) return fail(messages.unknown_value_field);
                    changed = changed || !json::equal(list, member_or_null(member_or_null(report, "multiple"), name));
                } else {
                    if (auto valid = validate_custom_name(name); !valid) return fail(valid.take_error());
                    // A name the report does not list counts as a change whatever its values are,
                    // an empty list included.
                    changed = changed || !custom_entry_matches(member_or_null(report, "custom"), name, list);
                }
            }
        } else {
            const Json& fields = member_or_null(report, "fields");
            // The contains test has to precede the lookup below: `fields` is const, so indexing it
            // cannot create a missing key.
            if (!value.is_string() || !fields.is_object() || !fields.contains(key)) {
                return fail(messages.unknown_field);
            }
            changed = changed || !json::equal(value, fields[key]);
        }
    }
    return changed;
}

}  // namespace fernlock::media
