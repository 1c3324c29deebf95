/*
 * Builds the JSON report of an MP4 atom list. build_report does the work for both report_mp4_ilst
 * overloads: it checks the budget and picture count, gathers standard fields, raw and custom
 * entries, warnings and artwork into a MediaReport, then moves the shared JSON form into an object
 * with one more member. Artwork comes after everything else that reads the list, because with the
 * rvalue overload the picture bytes are moved out of it. A custom atom whose shown name does not
 * parse back to its identity is marked read only.
 */
#include "mp4/report.h"

#include <algorithm>
#include <utility>

#include "media/report.h"
#include "rich/picture.h"
#include "text/utf8.h"

namespace fernlock::mp4 {

namespace {

using Kind = Mp4DataValue::Kind;

constexpr std::size_t kMaxRawCharacters = 1024;
constexpr std::size_t kMaxCustomCharacters = 4096;

json::Json text_values(const Mp4Atom& atom, std::size_t characters) {
    json::Json out = json::Json::array();
    for (const auto& value : atom.values) {
        if (out.size() >= media::kMaxMultipleValues) break;
        if (value.is_text()) out.push_back(std::string(text::first_characters(value.text, characters)));
    }
    return out;
}

std::string first_text(const Mp4Atom& atom) {
    for (const auto& value : atom.values) {
        if (value.is_text()) return std::string(text::first_characters(value.text, kMaxRawCharacters));
    }
    return media::kNonTextRawValue;
}

json::Json raw_entry(const Mp4Atom& atom, bool read_only) {
    json::Json types = json::Json::array();
    // Unlike text_values this covers values of every kind, so positions in "dataTypes" and
    // "values" need not match in an atom of mixed kinds.
    for (std::size_t i = 0; i < atom.values.size() && i < media::kMaxMultipleValues; ++i) {
        types.push_back(std::to_string(atom.values[i].data_type()));
    }
    json::Json entry = json::Json::object();
    auto& m = json::members(entry);
    m.reserve(6);
    m.emplace_back("key", mp4_atom_name(atom.identity));
    m.emplace_back("values", text_values(atom, kMaxRawCharacters));
    m.emplace_back("value", first_text(atom));
    m.emplace_back("dataTypes", std::move(types));
    // The full count, letting a reader see that the lists above were cut short.
    m.emplace_back("nativeValueCount", atom.values.size());
    m.emplace_back("readOnly", read_only);
    return entry;
}

// The name a custom edit uses for a freeform atom.
std::string custom_key(const Mp4AtomIdentity& identity) {
    if (identity.mean == kAppleMean && identity.name.find(':') == std::string::npos) {
        // Shown as the identity text shows it.
        const std::string full = mp4_atom_name(identity);
        // Cuts the five characters of "----:", the mean and the colon after it, leaving the bare
        // name; a 16-character mean drops 22 in all.
        return full.substr(std::string_view("----:").size() + std::string_view(kAppleMean).size() + 1);
    }
    return mp4_atom_name(identity);
}

json::Json custom_entry(const Mp4Atom& atom, bool values_read_only) {
    const std::string key = custom_key(atom.identity);
    auto parsed = parse_mp4_custom_name(key);
    // A name that parses to another identity (stored bytes that are not
    // UTF-8) cannot be edited through its shown name either.
    const bool read_only = values_read_only || !parsed || !(*parsed == atom.identity);
    json::Json entry = json::Json::object();
    auto& m = json::members(entry);
    m.reserve(5);
    m.emplace_back("key", key);
    m.emplace_back("nativeKey", mp4_atom_name(atom.identity));
    m.emplace_back("value", first_text(atom));
    m.emplace_back("values", text_values(atom, kMaxCustomCharacters));
    m.emplace_back("readOnly", read_only);
    return entry;
}

const Mp4Atom* cover_atom(std::span<const Mp4Atom> atoms) {
    return find_atom(atoms, Mp4AtomIdentity::four_cc(fourcc("covr")));
}

Status check_picture_count(const Mp4Atom* cover) {
    if (cover == nullptr) return {};
    const auto pictures = std::count_if(cover->values.begin(), cover->values.end(),
                                        [](const Mp4DataValue& v) { return v.kind == Kind::Picture; });
    if (static_cast<std::size_t>(pictures) > kMaxReportPictures) return fail("Embedded artwork exceeds 64 pictures");
    return {};
}

// The artwork entries of the cover atom; with `take`, the pictures' bytes
// move into them (the atom is not read again).
json::Json artwork_entries(const Mp4Atom* cover, Mp4Atom* take) {
    json::Json out = json::Json::array();
    if (cover == nullptr) return out;
    // Numbers the pictures, not the values: with a picture, a binary value and a picture, the
    // entries get 0 and 1.
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < cover->values.size(); ++i) {
        const Mp4DataValue& value = cover->values[i];
        if (value.kind != Kind::Picture) continue;
        if (take != nullptr) {
            // `take` must be the same atom as `cover`, because `i` found in one indexes the other.
            out.push_back(rich::picture_to_json(value.mime.text(), 0, "", std::move(take->values[i].bytes), index++));
        } else {
            out.push_back(rich::picture_to_json(value.mime.text(), 0, "", value.bytes, index++));
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> mp4_reserved_custom_names() {
    std::vector<std::string> names;
    // Two entries per name, the full "----:" form and the bare one, since a custom edit can use
    // either spelling.
    names.reserve(2 * mp4_known_freeform_names().size());
    for (const auto name : mp4_known_freeform_names()) {
        names.push_back(std::string("----:") + kAppleMean + ":" + std::string(name));
        names.emplace_back(name);
    }
    return names;
}

namespace {

// The report of `atoms`; with `owner` (the list itself, not used
// afterwards) the pictures' bytes move into the report.
Result<json::Json> build_report(std::span<const Mp4Atom> atoms, Mp4AtomList* owner) {
    if (auto budget = check_mp4_atom_budget(atoms); !budget) return fail(budget.take_error());
    const Mp4Atom* cover = cover_atom(atoms);
    if (auto counted = check_picture_count(cover); !counted) return fail(counted.take_error());

    const media::MediaTag tag = mp4_generic_tag(atoms);
    media::MediaReport report;
    report.format = "Mp4";
    report.tag_type = "Mp4Ilst";
    report.fields = media::standard_fields_to_json(tag);
    report.multiple = media::multiple_values_to_json(media::standard_field_table(), &tag);
    for (const auto& row : mp4_field_table()) {
        if (mp4_field_is_editable(atoms, row)) report.writable_fields.emplace_back(row.field->key);
    }
    for (const auto key : media::multiple_value_fields()) {
        if (mp4_field_is_editable(atoms, *find_mp4_field(key))) report.multi_writable_fields.emplace_back(key);
    }
    report.custom_name_style = "mp4";
    report.reserved_custom_names = mp4_reserved_custom_names();
    // Set for every list; a file that is read only gets its report changed later through
    // mp4_read_only_report.
    report.custom_writable = true;
    report.custom_multiple = true;
    report.artwork_writable = true;

    // Limits only the raw and custom entries; fields, warnings and artwork still draw on all
    // atoms.
    const std::size_t listed = std::min(atoms.size(), kMaxReportAtoms);
    for (std::size_t i = 0; i < listed; ++i) {
        const Mp4Atom& atom = atoms[i];
        // An atom that mp4_atom_text_values refuses is still listed but marked read only, matching
        // apply_custom, which refuses to edit it.
        const bool read_only = !mp4_atom_text_values(atom).ok();
        report.raw.push_back(raw_entry(atom, read_only));
        // Known freeform atoms still appear in the raw list; leaving them out here agrees with the
        // reserved names above.
        if (atom.identity.freeform && !is_known_freeform(atom.identity)) {
            report.custom.push_back(custom_entry(atom, read_only));
        }
    }

    for (const auto& row : mp4_field_table()) {
        const std::string key(row.field->key);
        // A row without an identity has no MP4 atom, so there is no native data to warn about.
        if (row.identity && !mp4_field_is_editable(atoms, row)) {
            report.warnings.push_back(key + ": unsupported/over-limit native data; read only");
        }
        if (report.multiple[key].size() > 1) {
            report.warnings.push_back(key + ": multiple values; use Values to retain every entry");
        }
    }

    // Last, since the pictures' bytes may move out of the list.
    Mp4Atom* take = owner != nullptr && cover != nullptr ? &(*owner)[static_cast<std::size_t>(cover - atoms.data())] : nullptr;
    report.artwork = artwork_entries(cover, take);

    json::Json shared = media::media_report_to_json(std::move(report), media::kContainerReportOrder);
    json::Json out = json::Json::object();
    auto& members = json::members(out);
    // One extra place for the hint. Members are moved over one by one so that the hint lands right
    // after "customNameStyle" and the rest keep their order.
    members.reserve(json::members(shared).size() + 1);
    for (auto& [key, value] : json::members(shared)) {
        members.emplace_back(key, std::move(value));
        if (key == "customNameStyle") {
            members.emplace_back("customNameHint", "Name or ----:namespace:name (case sensitive)");
        }
    }
    return out;
}

}  // namespace

// Leaves the list intact by copying picture bytes; apply_artwork needs this one, as it goes on
// editing the list.
Result<json::Json> report_mp4_ilst(std::span<const Mp4Atom> atoms) { return build_report(atoms, nullptr); }

// Both arguments name the same list, which lets build_report turn `cover` into a writable pointer.
// Afterwards the list has lost its picture bytes and should only be discarded.
Result<json::Json> report_mp4_ilst(Mp4AtomList&& atoms) { return build_report(atoms, &atoms); }

json::Json mp4_read_only_report(json::Json report) {
    return media::media_read_only_report(std::move(report), kReadOnlyWarning);
}

}  // namespace fernlock::mp4
