/*
 * Answers a report of a CAF file's information entries and, when edits are given, applies them and
 * rewrites the information chunk. The edits are checked as a whole first, then standard fields and
 * custom entries are changed in a working copy while the parsed layout stays as the reference. The
 * stream is written only if the copy ends up different from what was read, so an edit refused
 * before that point leaves the file as it was. After writing, the file is parsed again and must
 * give exactly the intended entries.
 */
#include "caf/caf.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caf/keys.h"
#include "caf/layout.h"
#include "caf/report.h"
#include "core/value_checks.h"
#include "media/report.h"
#include "stream/span.h"

namespace fernlock::caf {

namespace {

constexpr std::size_t kMaxCustomEdits = 128;
constexpr std::size_t kMaxPlainFieldBytes = 65536;

// Both pointers may be null, which means the edits hold no such member; users test them before
// reading.
struct EditMembers {
    const json::Json* values = nullptr;  // "__values"
    const json::Json* custom = nullptr;  // "__custom"
};

// The checks of the edits object as a whole, before any field is looked at.
Result<EditMembers> check_edits_object(const json::Json& edits) {
    if (!edits.is_object()) return fail("Edits must be an object");
    for (const auto& [name, value] : json::members(edits)) {
        if (media::find_standard_field(name) == nullptr && name != "__values" && name != "__custom" &&
            name != "__artwork") {
            return fail("Unknown CAF edit field");
        }
    }
    if (const auto artwork = edits.find("__artwork"); artwork != edits.end()) {
        // An empty array is accepted because it asks for no pictures, which is already the case.
        if (!artwork->is_array() || !artwork->empty()) return fail("CAF has no standard embedded-picture field");
    }
    EditMembers members;
    auto values = find_object_member(edits, "__values");
    if (!values) return fail(values.take_error());
    auto custom = find_object_member(edits, "__custom");
    if (!custom) return fail(custom.take_error());
    members.values = *values;
    members.custom = *custom;
    if (members.values != nullptr) {
        for (const auto& [name, value] : json::members(*members.values)) {
            // Only list fields may appear in "__values", so a field with a single value never gets
            // a list of several from there.
            if (!is_caf_list_field(name)) return fail("Unknown CAF multiple-value field");
        }
    }
    return members;
}

// The new list of a standard field, or nothing when the edits leave it alone.
struct FieldEdit {
    // An empty list here asks for the field to be cleared, unlike an absent FieldEdit, which
    // leaves it alone.
    std::vector<std::string> values;
    // Tells an explicit empty list from an emptied text field; apply_field_edits treats the two
    // differently.
    bool from_values = false;
};

Result<std::optional<FieldEdit>> field_edit(const json::Json& edits, const EditMembers& members,
                                            std::string_view field, const json::Json& shown_fields) {
    using Found = std::optional<FieldEdit>;
    if (members.values != nullptr) {
        // "__values" wins over the plain member of the same name, which is then not looked at.
        if (const auto it = members.values->find(field); it != members.values->end()) {
            auto list = read_value_list(*it);
            if (!list) return fail(list.take_error());
            return Found(FieldEdit{std::move(list).value(), true});
        }
    }
    const auto it = edits.find(field);
    if (it == edits.end()) return Found();
    if (!it->is_string()) return fail("CAF fields must be strings");
    const auto& text = *it->get_ptr<const std::string*>();
    if (text.size() > kMaxPlainFieldBytes || text.find('\0') != std::string::npos) return fail("Invalid CAF field");
    // Text equal to what the report shows is no edit. A caller can send back an unchanged field
    // even when that field is read only.
    if (text == *shown_fields.find(field)->get_ptr<const std::string*>()) return Found();
    FieldEdit edit;
    // The text stays one value even if it holds commas. For a list field, "a,b" is therefore
    // refused later by join_caf_list_value instead of being split into two.
    if (!text.empty()) edit.values.push_back(text);
    return Found(std::move(edit));
}

Status apply_field_edits(const json::Json& edits, const EditMembers& members, const CafLayout& layout,
                         const json::Json& report, std::vector<CafInfoEntry>& working) {
    const json::Json& shown_fields = report.find("fields").value();
    for (const auto& row : media::standard_field_table()) {
        auto edit = field_edit(edits, members, row.key, shown_fields);
        if (!edit) return fail(edit.take_error());
        if (!edit->has_value()) continue;
        const FieldEdit& change = **edit;

        // The state comes from the parsed layout, not from the working copy. A read-only reason
        // refuses the edit before values are compared, so sending the same list for such a field
        // fails too.
        const CafFieldState state = resolve_caf_aliases(layout, row.key);
        if (state.read_only_reason) return fail(*state.read_only_reason);
        // At most one entry can match at this point, since two would have been reported as
        // conflicting aliases above.
        const CafInfoEntry* stored = nullptr;
        for (const auto& entry : layout.information.entries) {
            if (caf_entry_matches_field(entry, row.key)) {
                stored = &entry;
                break;
            }
        }
        // An entry stored with empty text has no values, so it equals an empty list. Only an
        // explicit empty list in "__values" goes on to remove that entry.
        const bool clears_empty_entry = change.from_values && change.values.empty() && stored != nullptr;
        if (change.values == state.values && !clears_empty_entry) continue;
        // Tested only after a real change is found, so edits that change nothing succeed on a
        // read-only source.
        if (layout.read_only) return fail(kReadOnlySourceMessage);

        std::string text;
        if (row.multiple_value) {
            auto joined = join_caf_list_value(change.values);
            if (!joined) return fail(joined.take_error());
            text = std::move(joined).value();
        } else if (!change.values.empty()) {
            text = change.values.front();
        }
        // An alias already in use keeps being used.
        const std::string_view key = stored != nullptr ? std::string_view(stored->key) : caf_keys_for_field(row.key)[0];
        set_caf_key(working, key, text);
    }
    return {};
}

// Custom edits run on the entries that the field edits have already changed. The two can't touch
// the same key, because check_caf_custom_name refuses the reserved names.
Status apply_custom_edits(const json::Json& custom, bool read_only, std::vector<CafInfoEntry>& working) {
    if (custom.size() > kMaxCustomEdits) return fail("At most 128 CAF custom edits");
    for (const auto& [name, value] : json::members(custom)) {
        if (auto checked = check_caf_custom_name(name); !checked) return checked;
        auto wanted = read_value_list(value);
        if (!wanted) return fail(wanted.take_error());

        const CafInfoEntry* entry = find_caf_entry(working, name);
        std::vector<std::string> current;
        if (entry != nullptr) {
            if (!is_caf_utf8(entry->value)) return fail(kInvalidUtf8Message);
            // Custom values are treated as comma lists, so a stored "a,b" is compared as two
            // values.
            current = split_caf_list_value(entry->value, true);
        }
        // Equal lists are skipped, with one exception: an empty request for an entry that exists
        // with empty text goes on, so that the entry is removed.
        if (*wanted == current && (!wanted->empty() || entry == nullptr)) continue;

        // The stored list must itself keep the value rule before it may be replaced or removed. A
        // stored "a,,b" has an empty piece, so the edit is refused.
        if (auto stored = check_caf_value_list(current); !stored) return stored;
        if (read_only) return fail(kReadOnlySourceMessage);
        auto text = join_caf_list_value(*wanted);
        if (!text) return fail(text.take_error());
        set_caf_key(working, name, *text);
    }
    return {};
}

// Where the new chunk goes: over the information chunk taken, or in front
// of the audio data.
struct Placement {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

Placement placement_of(const CafLayout& layout) {
    if (layout.information_present) {
        const CafChunkRecord& info = layout.chunks[layout.information_index];
        // The span covers the old chunk's header as well as its content.
        return {info.offset, kChunkHeaderLength + info.size};
    }
    for (const auto& chunk : layout.chunks) {
        // Length 0 makes this an insertion: nothing is overwritten and the audio data chunk moves
        // back.
        if (chunk.type == fourcc("data")) return {chunk.offset, 0};
    }
    return {};  // unreachable: a layout always has its data chunk
}

}  // namespace

media::MediaAnswer inspect_or_edit_caf(CallerStream& stream, const json::Json* edits) {
    auto layout = read_caf_layout(stream);
    if (!layout) return fail(layout.take_error());
    if (edits == nullptr) return report_caf_info(*layout);

    auto members = check_edits_object(*edits);
    if (!members) return fail(members.take_error());
    // Built before the edits are applied, because plain fields are compared with the shown text.
    // It is also the answer when nothing changes.
    json::Json report = report_caf_info(*layout);

    CafInformation working = layout->information;
    if (auto applied = apply_field_edits(*edits, *members, *layout, report, working.entries); !applied) {
        return fail(applied.take_error());
    }
    if (members->custom != nullptr) {
        if (auto applied = apply_custom_edits(*members->custom, layout->read_only, working.entries); !applied) {
            return fail(applied.take_error());
        }
    }
    // Edits that cancel out or repeat what is stored end here without a write.
    if (working == layout->information) return report;

    auto chunk = encode_caf_information(working);
    if (!chunk) return fail(chunk.take_error());
    const Placement place = placement_of(*layout);
    // The first write to the stream. Checks that can refuse an edit belong above this line; an
    // error from here on doesn't mean the file is unchanged.
    if (auto written = replace_stream_span(stream, place.start, place.length, *chunk); !written) {
        return fail(written.take_error());
    }

    auto readback = read_caf_layout(stream);
    if (!readback) return fail(readback.take_error());
    if (readback->information != working) return fail(kReadbackMessage);
    return report_caf_info(*readback);
}

}  // namespace fernlock::caf
