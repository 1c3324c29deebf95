/*
 * Turns a JSON object of edits into changes on an ApeWorkingTag held in memory, and answers
 * whether anything changed. apply_ape_edits checks the shape of the edits, then runs the standard
 * fields, the custom items and the artwork in that order over the same tag. Each step compares
 * with what the tag holds, so values sent back unchanged cause no write. A failure can come after
 * earlier steps have altered the tag, so a tag whose edits failed must not be written;
 * inspect_or_edit_ape returns before its write in that case.
 */
#include "ape/edits.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ape/keys.h"
#include "ape/report.h"
#include "core/value_checks.h"
#include "media/report.h"
#include "rich/picture.h"
#include "text/utf8.h"

namespace fernlock::ape {

namespace {

constexpr const char* kArtworkReadOnlyMessage = "APE artwork is read-only";

const json::Json* member(const json::Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_multiple_value_field(std::string_view key) {
    const auto fields = media::multiple_value_fields();
    return std::find(fields.begin(), fields.end(), key) != fields.end();
}

// Puts a NUL between values and none at the end: "a" and "b" become the three bytes a, NUL, b. An
// empty list gives an empty string, which the callers take as a request to remove the item.
std::string join_values(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back('\0');
        out += values[i];
    }
    return out;
}

// A JSON integer from 0 to below `bound`.
std::optional<std::uint64_t> small_index(const json::Json* value, std::uint64_t bound) {
    if (value == nullptr) return std::nullopt;
    // The sign is checked before the unsigned read, since -1 would otherwise turn into a huge
    // number. With a bound of 21, 20 passes and 21 does not; with a bound of 0 nothing passes.
    if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
        const auto n = value->get<std::uint64_t>();
        if (n < bound) return n;
    }
    return std::nullopt;
}

Status apply_field(const json::Json& edits, const json::Json* values, const media::StandardFieldRow& row,
                   ApeWorkingTag& tag, bool& changed) {
    const std::string key(row.key);
    const std::string_view ape_key = ape_key_for_field(row.key);
    const ApeItem* item = tag.find(ape_key);
    std::string next;
    std::string current;
    // A list under "__values" wins over a plain string for the same key, which is then not looked
    // at. A field named in neither place is left as it is.
    if (const json::Json* listed = values != nullptr ? member(*values, key) : nullptr) {
        if (!is_multiple_value_field(key)) return fail("Multiple-value editing unavailable for this field");
        auto list = read_value_list(*listed);
        if (!list) return fail(list.take_error());
        next = join_values(*list);
        if (item != nullptr && item->kind == ApeItemKind::Text) current = item->value;
    } else if (const json::Json* given = member(edits, key)) {
        if (!given->is_string()) return fail("Fields must be strings");
        next = given->get<std::string>();
        if (next.size() > kMaxApeFieldBytes || next.find('\0') != std::string::npos) {
            return fail("Invalid metadata field");
        }
        // A plain string is compared with the first value only. For an item holding "Rock", NUL,
        // "Pop", the edit "Rock" counts as unchanged and keeps both values, while "Jazz" replaces
        // the two.
        if (item != nullptr && item->kind != ApeItemKind::Binary) current = item->value.substr(0, item->value.find('\0'));
    } else {
        return {};
    }
    // This comes before the read-only test so that a caller may send back a locked field's own
    // value without an error. For a binary item `current` stays empty, so an empty string passes
    // here and any other text fails below.
    if (next == current) return {};
    if (tag.read_only || (item != nullptr && (item->read_only || item->kind != ApeItemKind::Text))) {
        return fail(key + " is read-only");
    }
    tag.remove(ape_key);
    // An empty value leaves the field removed, with no empty item put in its place.
    if (!next.empty()) {
        auto created = make_ape_item(std::string(ape_key), ApeItemKind::Text, std::move(next));
        if (!created) return fail(created.take_error());
        tag.insert(std::move(created).value());
    }
    changed = true;
    return {};
}

Status apply_custom(const json::Json& custom, ApeWorkingTag& tag, bool& changed) {
    const auto& entries = json::members(custom);
    if (entries.size() > kMaxApeCustomEdits) return fail("At most 128 custom edits are supported");
    std::vector<std::string> handled;
    for (const auto& entry : entries) {
        const std::string& name = entry.first;
        const json::Json& list = entry.second;
        if (auto valid = validate_custom_name(name); !valid) return fail(valid.take_error());
        // Names are compared without regard to ASCII case, so "Mood" and "MOOD" in one edit are
        // refused as duplicates.
        const bool repeated = std::any_of(handled.begin(), handled.end(), [&name](const std::string& seen) {
            return text::equals_ignoring_ascii_case(seen, name);
        });
        if (repeated || is_dedicated_ape_key(name)) {
            return fail("Duplicate/reserved custom name; use its dedicated field");
        }
        handled.push_back(name);
        auto values = read_value_list(list);
        if (!values) return fail(values.take_error());
        auto created = make_ape_item(name, ApeItemKind::Text, join_values(*values));
        if (!created) return fail(created.take_error());

        const ApeItem* item = tag.find(name);
        // Unlike apply_field, this refuses a read-only tag or item even when the value sent equals
        // the stored one.
        if (tag.read_only || (item != nullptr && (item->read_only || item->kind != ApeItemKind::Text))) {
            return fail("Custom item is read-only or non-text");
        }
        const std::string current = item != nullptr ? item->value : std::string();
        // Also covers an empty list for an item that does not exist: both sides are empty and
        // nothing is marked as changed.
        if (created->value == current) continue;
        tag.remove(name);
        if (!created->value.empty()) tag.insert(std::move(created).value());
        changed = true;
    }
    return {};
}

// Answers whether the artwork differs from the tag's (and was applied).
Result<bool> apply_artwork(const json::Json& artwork, ApeWorkingTag& tag) {
    if (!artwork.is_array()) return fail("Artwork must be an array");
    const std::vector<ApeArtwork> current = ape_artwork_entries(tag.items);
    if (artwork.size() == current.size()) {
        bool same = true;
        // Entries are compared by position, so the same pictures in another order count as a
        // change. Equal artwork returns before the limits below, which therefore apply only to new
        // artwork.
        for (std::size_t i = 0; same && i < current.size(); ++i) same = json::equal(artwork[i], current[i].entry);
        if (same) return false;
    }
    if (tag.read_only) return fail(kArtworkReadOnlyMessage);
    // The whole set is replaced at once, so a single read-only picture blocks every artwork
    // change, even one that leaves that picture alone.
    for (const auto& picture : current) {
        if (picture.item.read_only) return fail(kArtworkReadOnlyMessage);
    }
    if (artwork.size() > kApeCoverKeyCount) return fail("APE permits one picture per type (21 types)");

    std::array<bool, kApeCoverKeyCount> handled{};
    std::vector<ApeItem> covers;
    std::uint64_t total = 0;
    for (const auto& entry : artwork) {
        const auto type = small_index(entry.is_object() ? member(entry, "type") : nullptr, kApeCoverKeyCount);
        if (!type) return fail("Invalid picture type");
        if (handled[*type]) return fail("APE permits only one picture of each type");
        handled[*type] = true;
        const auto source = small_index(entry.is_object() ? member(entry, "sourceIndex") : nullptr, current.size());
        // An entry equal to the one reported at its source index keeps the stored item, bytes and
        // all. An altered entry falls through and must be readable as a complete picture record.
        if (source && json::equal(entry, current[*source].entry)) {
            const ApeItem& kept = current[*source].item;
            if (kept.kind == ApeItemKind::Binary) total += kept.value.size();
            covers.push_back(kept);
            continue;
        }
        auto record = rich::read_picture_record(entry);
        if (!record) return fail(record.take_error());
        // A cover's value is its description, a NUL, then the image data: "front" with 1000 image
        // bytes makes 1006, and all of them count towards the total.
        std::string value = record->description;
        value.push_back('\0');
        value.append(record->data.begin(), record->data.end());
        auto created = make_ape_item(std::string(*ape_cover_key(record->type)), ApeItemKind::Binary, std::move(value));
        if (!created) return fail(created.take_error());
        total += created->value.size();
        covers.push_back(std::move(created).value());
    }
    if (total > kMaxApeArtworkBytes) return fail("Artwork exceeds 16 MiB");
    // The tag is first touched here, so any failure above leaves its pictures intact. Every item
    // under a cover key goes, whatever its kind, and the new covers follow the other items in the
    // order of the edit. An empty array thus removes all artwork.
    std::erase_if(tag.items, [](const ApeItem& item) { return ape_cover_type(item.key).has_value(); });
    for (auto& cover : covers) tag.items.push_back(std::move(cover));
    return true;
}

}  // namespace

// Counts whole values, description and NUL included, of binary items under cover keys.
std::uint64_t ape_cover_bytes(const ApeWorkingTag& tag) {
    std::uint64_t total = 0;
    for (const auto& item : tag.items) {
        if (item.kind == ApeItemKind::Binary && ape_cover_type(item.key)) total += item.value.size();
    }
    return total;
}

Result<bool> apply_ape_edits(const json::Json& edits, ApeWorkingTag& tag) {
    if (!edits.is_object()) return fail("Edits must be an object");
    // Unknown names are refused before the tag is altered.
    for (const auto& [name, value] : json::members(edits)) {
        if (name != "__values" && name != "__custom" && name != "__artwork" && media::find_standard_field(name) == nullptr) {
            return fail("Unknown metadata field");
        }
    }
    const json::Json* values = member(edits, "__values");
    if (values != nullptr && !values->is_object()) return fail("__values must be an object");
    auto custom = find_object_member(edits, "__custom");
    if (!custom) return fail(custom.take_error());

    bool changed = false;
    for (const auto& row : media::standard_field_table()) {
        if (auto applied = apply_field(edits, values, row, tag, changed); !applied) return fail(applied.take_error());
    }
    if (values != nullptr) {
        // apply_field sees only names in the standard table, so this catches names in "__values"
        // that lie outside it.
        for (const auto& [name, list] : json::members(*values)) {
            if (!is_multiple_value_field(name)) return fail("Unknown multiple-value field");
        }
    }
    if (*custom != nullptr) {
        if (auto applied = apply_custom(**custom, tag, changed); !applied) return fail(applied.take_error());
    }
    if (const json::Json* artwork = member(edits, "__artwork")) {
        auto applied = apply_artwork(*artwork, tag);
        if (!applied) return fail(applied.take_error());
        changed = changed || *applied;
    }
    if (!changed) return false;

    // The limit is on the sum over all items, edited or not, and is checked only when something
    // changed.
    std::uint64_t size = 0;
    for (const auto& item : tag.items) size += ape_item_size(item);
    if (size > kMaxApeItemBytes) return fail(kTagTooLargeMessage);
    return true;
}

}  // namespace fernlock::ape
