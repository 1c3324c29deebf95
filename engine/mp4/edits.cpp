/*
 * Turns a JSON object of metadata edits into a new MP4 atom list, or into the first error met.
 * apply_mp4_edits copies the list as read and passes the copy through up to four steps in a fixed
 * order, each seeing what earlier ones changed. A changed field loses its old atoms and, unless
 * the edit clears it, gets a new atom at the end of the list. Because that alters list order, the
 * steps compare the wanted value with the present one before touching the list.
 */
#include "mp4/edits.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value_checks.h"
#include "mp4/report.h"
#include "rich/picture.h"

namespace fernlock::mp4 {

namespace {

constexpr const char* kUnavailableMessage = "Field is unavailable in MP4";
constexpr const char* kNumberMessage = "MP4 numeric values must be 0–65535";
constexpr const char* kTotalMessage = "MP4 totals must be 0–65535";

bool is_member_name_accepted(std::string_view name) {
    return name == "__values" || name == "__custom" || name == "__artwork" ||
           media::find_standard_field(name) != nullptr;
}

const json::Json* member(const json::Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An optional "+" and 1 or more ASCII digits worth at most 65,535.
std::optional<std::uint32_t> parse_u16(std::string_view text) {
    // Only one sign is dropped: "+7" gives 7, while in "++7" the second plus reaches the digit
    // test and fails. A lone "+" is caught by the empty test below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the value within 32 bits however long the text is: the
        // largest value reached is 65535 * 10 + 9 = 655359.
        if (value > 65535) return std::nullopt;
    }
    return value;
}

void remove_atoms(Mp4AtomList& atoms, const Mp4AtomIdentity& identity) {
    std::erase_if(atoms, [&identity](const Mp4Atom& atom) { return atom.identity == identity; });
}

// Number and total are big-endian 16-bit values at bytes 2-3 and 4-5 of eight: 3 of 300 gives 0 0
// 0 3 1 44 0 0.
Mp4DataValue number_pair(std::uint32_t number, std::uint32_t total) {
    return Mp4DataValue::binary(0, {0, 0, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number),
                                    static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0});
}

// track, disc and bpm: "N" or "N/T", numbers 0 to 65,535.
Status apply_numeric_field(Mp4AtomList& atoms, const Mp4FieldRow& row, std::string_view value) {
    const Mp4AtomIdentity& identity = *row.identity;
    if (value.empty()) {
        remove_atoms(atoms, identity);
        return {};
    }
    const std::size_t slash = value.find('/');
    // Without a slash, substr(0, npos) is the whole text, so "3" leaves the total at 0. Both "3/"
    // and "/12" fail, since parse_u16 refuses an empty part.
    const auto number = parse_u16(value.substr(0, slash));
    if (!number) return fail(kNumberMessage);
    const bool bpm = row.field->key == "bpm";
    if (bpm && slash != std::string_view::npos) return fail("BPM cannot have a total");
    std::uint32_t total = 0;
    if (slash != std::string_view::npos) {
        const auto parsed = parse_u16(value.substr(slash + 1));
        if (!parsed) return fail(kTotalMessage);
        total = *parsed;
    }
    // The refusals all lie above this line, so a bad value does not cost the atom already stored.
    remove_atoms(atoms, identity);
    // A signed 16-bit integer ends at 32767, so a bpm of 120 takes 2 bytes and one of 40000 takes
    // 4.
    Mp4DataValue stored = bpm ? Mp4DataValue::signed_integer(static_cast<std::int32_t>(*number),
                                                             *number <= 32767 ? 2 : 4)
                              : number_pair(*number, total);
    atoms.push_back({identity, {std::move(stored)}});
    return {};
}

Status apply_standard_fields(const json::Json& edits, const json::Json* values, const json::Json& current,
                             Mp4AtomList& atoms) {
    for (const auto& row : mp4_field_table()) {
        const std::string_view key = row.field->key;
        // A field also given in "__values" is left to apply_multiple_values, and its plain value
        // is not even type-checked.
        if (values != nullptr && member(*values, key) != nullptr) continue;
        const json::Json* given = member(edits, key);
        if (given == nullptr) continue;
        if (!given->is_string()) return fail("Fields must be strings");
        const auto& text = given->get_ref<const std::string&>();
        // `current` describes the list as read, and this test comes before the limits and the
        // editable check. A caller can therefore send back a field it did not change even when
        // that field is too long or not editable.
        if (text == current[std::string(key)].get_ref<const std::string&>()) continue;
        if (text.size() > kMaxFieldBytes || text.find('\0') != std::string::npos) {
            return fail("Invalid metadata field");
        }
        if (!mp4_field_is_editable(atoms, row)) {
            if (!row.identity) return fail(kUnavailableMessage);
            return fail(std::string(key) + " has unsupported data; original preserved");
        }
        if (key == "track" || key == "disc" || key == "bpm") {
            if (auto applied = apply_numeric_field(atoms, row, text); !applied) return applied;
            continue;
        }
        std::vector<std::string> texts;
        if (!text.empty()) texts.push_back(text);
        replace_mp4_field_atoms(atoms, *row.identity, texts);
    }
    return {};
}

bool same_texts(const Mp4Atom* atom, const std::vector<std::string>& texts) {
    if (atom == nullptr) return false;
    auto stored = mp4_atom_text_values(*atom);
    return stored && *stored == texts;
}

Status apply_multiple_values(const json::Json& values, Mp4AtomList& atoms) {
    const auto multiple = media::multiple_value_fields();
    for (const auto& [name, list] : json::members(values)) {
        if (std::find(multiple.begin(), multiple.end(), name) == multiple.end()) {
            return fail("Unknown multiple-value field");
        }
        auto texts = read_value_list(list);
        if (!texts) return fail(texts.take_error());
        // Relies on each name from multiple_value_fields having a row in the MP4 field table, as
        // the result is dereferenced at once.
        const Mp4FieldRow& row = *find_mp4_field(name);
        if (!mp4_field_is_editable(atoms, row)) {
            return fail(row.identity ? "Multiple-value field contains unsupported data" : kUnavailableMessage);
        }
        if (same_texts(find_atom(atoms, *row.identity), *texts)) continue;
        replace_mp4_field_atoms(atoms, *row.identity, *texts);
    }
    return {};
}

Status apply_custom(const json::Json& custom, Mp4AtomList& atoms) {
    const auto& entries = json::members(custom);
    if (entries.size() > kMaxCustomEdits) return fail("At most 128 custom edits are supported");
    std::vector<std::string> seen;
    for (const auto& [name, list] : entries) {
        auto identity = parse_mp4_custom_name(name);
        if (!identity) return fail(identity.take_error());
        // Duplicates are judged by the parsed identity, not by the JSON name, so two spellings
        // that parse to one atom are refused instead of the later overwriting the earlier.
        std::string identity_text = mp4_atom_name(*identity);
        if (std::find(seen.begin(), seen.end(), identity_text) != seen.end()) {
            return fail("Duplicate MP4 custom identity");
        }
        seen.push_back(std::move(identity_text));
        auto texts = read_value_list(list);
        if (!texts) return fail(texts.take_error());
        if (const Mp4Atom* atom = find_atom(atoms, *identity)) {
            auto stored = mp4_atom_text_values(*atom);
            if (!stored) return fail(stored.take_error());
            if (*stored == *texts) continue;
        }
        replace_mp4_field_atoms(atoms, *identity, *texts);
    }
    return {};
}

Status apply_artwork(const json::Json& artwork, Mp4AtomList& atoms) {
    auto report = report_mp4_ilst(atoms);
    if (!report) return fail(report.take_error());
    // Compared with the report's own form of the artwork, so a caller may return the artwork it
    // was shown. This runs before the array and count checks.
    if (json::equal(artwork, (*report)["artwork"])) return {};
    if (!artwork.is_array()) return fail("Artwork must be an array");
    if (artwork.size() > kMaxEditPictures) return fail("At most 64 pictures are supported");
    std::vector<Mp4DataValue> pictures;
    for (const auto& item : artwork) {
        auto record = rich::read_picture_record(item);
        if (!record) return fail(record.take_error());
        // artwork_entries reports type 0 and an empty description for MP4 pictures, so a record
        // with anything else could not be read back.
        if (record->type != 0 || !record->description.empty()) {
            return fail("MP4 pictures have no type or description; use Other and an empty description");
        }
        pictures.push_back(Mp4DataValue::picture(media::PictureMime::from_text(record->mime), std::move(record->data)));
    }
    const auto cover = Mp4AtomIdentity::four_cc(fourcc("covr"));
    remove_atoms(atoms, cover);
    if (!pictures.empty()) atoms.push_back({cover, std::move(pictures)});
    return {};
}

}  // namespace

void replace_mp4_field_atoms(Mp4AtomList& atoms, const Mp4AtomIdentity& identity,
                             std::span<const std::string> texts) {
    // `identity` is read again after the erase, so it must not refer to an atom inside `atoms`.
    remove_atoms(atoms, identity);
    if (texts.empty()) return;
    Mp4Atom atom{identity, {}};
    atom.values.reserve(texts.size());
    for (const auto& text : texts) atom.values.push_back(Mp4DataValue::utf8(text));
    atoms.push_back(std::move(atom));
}

Result<Mp4AtomList> apply_mp4_edits(const json::Json& edits, const Mp4AtomList& as_read) {
    if (!edits.is_object()) return fail("Edits must be an object");
    for (const auto& [name, value] : json::members(edits)) {
        if (!is_member_name_accepted(name)) return fail("Unknown metadata field");
    }
    const json::Json current = media::standard_fields_to_json(mp4_generic_tag(as_read));
    auto values = find_object_member(edits, "__values");
    if (!values) return fail(values.take_error());
    auto custom = find_object_member(edits, "__custom");
    if (!custom) return fail(custom.take_error());

    // Edits work on a copy, so a refusal halfway leaves `as_read` untouched and returns no partly
    // edited list.
    Mp4AtomList atoms = as_read;
    if (auto applied = apply_standard_fields(edits, *values, current, atoms); !applied) return fail(applied.take_error());
    if (*values != nullptr) {
        if (auto applied = apply_multiple_values(**values, atoms); !applied) return fail(applied.take_error());
    }
    if (*custom != nullptr) {
        if (auto applied = apply_custom(**custom, atoms); !applied) return fail(applied.take_error());
    }
    if (const json::Json* artwork = member(edits, "__artwork")) {
        if (auto applied = apply_artwork(*artwork, atoms); !applied) return fail(applied.take_error());
    }
    // Needed even after apply_artwork, whose own report checks the budget before the new pictures
    // are added.
    if (auto budget = check_mp4_atom_budget(atoms); !budget) return fail(budget.take_error());
    return atoms;
}

}  // namespace fernlock::mp4
