/*
 * Builds the JSON report from a parsed layout without touching the file. The first pass takes the
 * standard fields, finds the entry behind each one and decides whether it may be written. The
 * second pass lists the stored entries as raw rows and, where a key is neither private nor
 * reserved, as custom fields. The shared report serializer then sets the member order, and its
 * result is copied into a new object that also carries the CAF-only members.
 */
#include "caf/report.h"

#include <algorithm>
#include <string>
#include <utility>

#include "caf/keys.h"
#include "media/report.h"
#include "text/utf8.h"

namespace fernlock::caf {

namespace {

// At most 64 values, each cut to 4,096 characters.
std::vector<std::string> capped_values(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    const std::size_t listed = std::min(values.size(), media::kMaxMultipleValues);
    out.reserve(listed);
    for (std::size_t i = 0; i < listed; ++i) {
        out.emplace_back(text::first_characters(values[i], media::kMaxMultipleValueCharacters));
    }
    return out;
}

// The size is passed separately because the value shown may be cut or replaced by a placeholder.
// Members appear in the output in the order they are added.
json::Json raw_entry(std::string key, std::string value, std::size_t size, bool read_only) {
    json::Json entry = json::Json::object();
    auto& m = json::members(entry);
    m.reserve(4);
    m.emplace_back("key", std::move(key));
    m.emplace_back("value", std::move(value));
    m.emplace_back("size", size);
    m.emplace_back("readOnly", read_only);
    return entry;
}

}  // namespace

json::Json report_caf_info(const CafLayout& layout) {
    const auto& entries = layout.information.entries;
    media::MediaReport report;
    report.format = "Caf";
    report.tag_type = "CafInfo";
    report.custom_name_style = "caf";
    for (const auto name : caf_reserved_names()) report.reserved_custom_names.emplace_back(name);
    report.custom_writable = !layout.read_only;
    report.custom_multiple = true;
    report.artwork_writable = false;
    report.warnings = layout.warnings;

    std::vector<std::string> field_warnings;
    for (const auto& row : media::standard_field_table()) {
        const std::string key(row.key);
        // The search covers all entries, not just those listed further down, and stops at the
        // first match. If that one is not valid UTF-8 the field stays empty, even when a later
        // entry would match.
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const CafInfoEntry& e) { return caf_entry_matches_field(e, row.key); });
        std::string text;
        if (found != entries.end() && is_caf_utf8(found->value)) text = found->value;
        const auto values = split_caf_list_value(text, row.multiple_value);
        report.fields[key] =
            values.empty() ? std::string() : std::string(text::first_characters(values[0], kMaxFirstValueCharacters));
        report.multiple[key] = json::Json(capped_values(values));

        // A field is writable only if the layout is editable and resolving its aliases gives no
        // reason against it. On a read-only layout every standard field therefore gets the warning
        // below.
        const bool writable = !layout.read_only && !resolve_caf_aliases(layout, row.key).read_only_reason;
        if (writable) {
            report.writable_fields.push_back(key);
            if (row.multiple_value) report.multi_writable_fields.push_back(key);
        } else {
            field_warnings.push_back(key + ": native CAF values are read only");
        }
        // Does not depend on writability, so one field can get both warnings.
        if (values.size() >= 2) {
            field_warnings.push_back(key + ": comma-separated values; use Values to keep every entry");
        }
    }
    report.warnings.insert(report.warnings.end(), field_warnings.begin(), field_warnings.end());

    const std::size_t listed = std::min(entries.size(), kMaxReportEntries);
    for (std::size_t i = 0; i < listed; ++i) {
        const CafInfoEntry& entry = entries[i];
        // The name checks below run on the placeholder when the key is not valid UTF-8. A layout
        // from the reader is read only in that case, so the entry is refused whatever they say.
        const std::string key = is_caf_utf8(entry.key) ? entry.key : std::string(kInvalidKeyText);
        const std::string value = is_caf_utf8(entry.value) ? entry.value : std::string(kInvalidValueText);
        // Keys starting with a dot keep their row in the raw list, with the real size but a fixed
        // text for the value.
        const bool is_private = key.starts_with('.');
        const bool refused = layout.read_only || !check_caf_custom_name(key);
        const std::string shown(text::first_characters(value, media::kMaxRawValueCharacters));
        report.raw.push_back(raw_entry(key, is_private ? std::string(kPrivateValue) : shown, entry.value.size(), refused));
        if (is_private || is_caf_reserved_name(key)) continue;

        // Splits the complete value rather than the cut one in `shown`, so a long list is not
        // broken in the middle of an item.
        const auto pieces = split_caf_list_value(value, true);
        media::MediaCustomEntry custom;
        custom.key = key;
        custom.value = shown;
        custom.values = capped_values(pieces);
        // A custom entry is also read only when its pieces would not be accepted as a list on
        // writing.
        custom.read_only = refused || !check_caf_value_list(pieces);
        report.custom.push_back(custom.to_json());
    }

    json::Json shared = media::media_report_to_json(std::move(report), media::kContainerReportOrder);
    json::Json out = json::Json::object();
    auto& members = json::members(out);
    // Room for the three extra members: the artwork warning, the read-only flag and the separator.
    members.reserve(json::members(shared).size() + 3);
    for (auto& [key, value] : json::members(shared)) {
        members.emplace_back(key, std::move(value));
        // Placed directly behind the member it explains; the other two go to the end.
        if (key == "artworkWritable") members.emplace_back("artworkWarning", kArtworkWarning);
    }
    members.emplace_back("sourceReadOnly", layout.read_only);
    members.emplace_back("valueSeparator", std::string(1, kValueSeparator));
    return out;
}

}  // namespace fernlock::caf
