/*
 * Turns a parsed layout into the JSON report for a DFF file. The generic ID3 inspection of the tag
 * bytes supplies the base report; the native texts, container details, warnings and raw chunk rows
 * are then laid over it. Restrictions for read-only files are applied at the end, when the other
 * members are in place.
 */
#include "dff/report.h"

#include <string>
#include <utility>

#include "media/embedded_id3.h"
#include "rich/inspection.h"

namespace fernlock::dff {

namespace {

using json::Json;

constexpr const char* kLegacyWarning =
    "Older/special DFF ID3 retained read only; container conversion review remains pending";
constexpr const char* kCommentsNote =
    "Native dated/scoped DFF comments remain preserved; comment editing targets ID3";

// Drops `audioOffset`, moving the last member into its place.
void replace_audio_offset_with_last(Json& report) {
    auto& members = json::members(report);
    std::size_t at = members.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == "audioOffset") at = i;
    }
    // Without the member the report stays as it is.
    if (at == members.size()) return;
    if (at + 1 == members.size()) {
        report.erase("audioOffset");
        return;
    }
    json::Members reordered;
    reordered.reserve(members.size() - 1);
    for (std::size_t i = 0; i + 1 < members.size(); ++i) {
        // With members a, audioOffset, b, c the result is a, c, b. The loop stops before the last
        // member, so that one is moved only once.
        auto& source = i == at ? members.back() : members[i];
        reordered.emplace_back(source.first, std::move(source.second));
    }
    members.swap(reordered);
}

}  // namespace

Result<Json> report_dff(const DffLayout& layout) {
    auto inspected = media::inspect_embedded_id3(layout.id3_payload);
    if (!inspected) return fail(inspected.take_error());
    Json report = std::move(inspected->report);
    // Either source is enough: a layout warning or a tag the ID3 inspection calls legacy.
    const bool read_only = layout.read_only || inspected->legacy;

    // Native texts fill the main fields only when there is no ID3 chunk; otherwise the tag's
    // values stand. An empty text gives an empty string in `fields` but an empty list in
    // `multiple`.
    if (!layout.id3) {
        for (const auto& [name, value] : layout.native_text) {
            report["fields"][name] = value;
            report["multiple"][name] = value.empty() ? Json::array() : Json::array({value});
        }
    }
    media::set_report_member(report, "format", "Dff");
    media::set_report_member(report, "tagType", layout.id3 ? "Id3v2" : "DffNative");
    media::set_report_member(report, "requiresConversion", false);
    media::set_report_member(report, "sourceReadOnly", read_only);

    Json native = Json::object();
    Json native_fields = Json::object();
    for (const auto& [name, value] : layout.native_text) native_fields[name] = value;
    native["fields"] = std::move(native_fields);
    native["present"] = !layout.native_text.empty();
    native["hasId3"] = layout.id3.has_value();
    // Also says "root" when there is no ID3 chunk, so it has meaning only together with `hasId3`.
    native["id3Location"] = layout.id3_in_prop ? "PROP" : "root";
    native["policies"] = Json::array({"sync", "preserve", "remove"});
    media::set_report_member(report, "nativeDff", std::move(native));
    // Moves whichever member is last at this moment, so the place of this call among the setters
    // affects the member order.
    replace_audio_offset_with_last(report);

    Json& warnings = report["warnings"];
    if (!warnings.is_array()) warnings = Json::array();
    for (const auto& warning : layout.warnings) warnings.push_back(warning);
    if (inspected->legacy) warnings.push_back(kLegacyWarning);
    for (const auto& chunk : layout.chunks) {
        if (chunk.id == "COMT") {
            warnings.push_back(kCommentsNote);
            // One note is enough, however many comment chunks there are.
            break;
        }
    }
    const Json& fields = report["fields"];
    for (const auto& [name, value] : layout.native_text) {
        auto it = fields.find(name);
        // A missing or non-string field counts as different too. Without an ID3 chunk the fields
        // were filled from these same texts, so they match.
        if (it == fields.end() || !it->is_string() || it->get_ref<const std::string&>() != value) {
            warnings.push_back("Native DFF " + name + " differs from primary ID3; retained for explicit review");
        }
    }

    Json& raw = report["raw"];
    if (!raw.is_array()) raw = Json::array();
    for (const auto& [name, value] : layout.native_text) {
        // The limit covers rows already supplied by the ID3 inspection; native texts take the
        // remaining room before chunks do.
        if (raw.size() >= rich::kMaxRawEntries) break;
        raw.push_back(Json{{"key", "DIIN/" + name}, {"values", Json::array({value})}, {"readOnly", read_only}});
    }
    for (const auto& chunk : layout.chunks) {
        if (raw.size() >= rich::kMaxRawEntries) break;
        if (chunk.id == "ID3 " || chunk.id == "id3 ") continue;
        raw.push_back(Json{{"key", chunk.id}, {"bytes", chunk.size}, {"readOnly", true}});
    }

    media::set_report_member(report, "artworkWritable", !read_only);
    if (read_only) media::apply_embedded_read_only(report);
    return report;
}

}  // namespace fernlock::dff
