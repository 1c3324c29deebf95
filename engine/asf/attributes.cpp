/*
 * Finds ASF attributes by name in the nested header objects and turns them into lists of text
 * values. Names are compared through asf_name_key, which the collecting, the reserved-name test
 * and the edits share. asf_native_values joins the steps: collect the matches, sort them by
 * storage, then check each one and convert it. Values that cannot be edited as plain text make the
 * whole request fail and are not skipped.
 */
#include "asf/attributes.h"

#include <algorithm>

#include "core/value_checks.h"
#include "filename/smart_names.h"
#include "text/utf8.h"

namespace fernlock::asf {

namespace {

// Walks the tree depth first in stored order. A null key takes everything; any other key must
// already be in asf_name_key form, because just the stored names are folded here. Filled Content
// Description slots are presented as attributes under their slot name, so callers handle them like
// the rest; empty slots count as absent.
void collect(const std::vector<AsfObject>& objects, const std::string* key, std::vector<AsfAttribute>& out) {
    for (const auto& o : objects) {
        switch (o.kind) {
        case AsfObjectKind::ContentDescription:
            for (std::size_t i = 0; i < kContentSlotCount; ++i) {
                if (o.strings[i].empty()) continue;
                if (key != nullptr && asf_name_key(kContentSlotNames[i]) != *key) continue;
                AsfAttribute a;
                a.name = std::string(kContentSlotNames[i]);
                a.value = o.strings[i];
                a.encoded = o.strings[i];
                a.storage = AsfStorage::ContentDescription;
                out.push_back(std::move(a));
            }
            break;
        case AsfObjectKind::AttributeList:
            for (const auto& a : o.attributes) {
                if (key == nullptr || asf_name_key(a.name) == *key) out.push_back(a);
            }
            break;
        case AsfObjectKind::HeaderExtension: collect(o.children, key, out); break;
        case AsfObjectKind::Opaque: break;
        }
    }
}

}  // namespace

// Matches the edit key exactly, case included, unlike attribute names. The pointer leads into the
// table itself, and null means there is no such field.
const AsfFieldRow* find_asf_field(std::string_view key) {
    for (const auto& row : kAsfFieldTable) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

std::vector<std::string> asf_reserved_names() {
    std::vector<std::string> names;
    names.reserve(kAsfFieldTable.size() + 2);
    for (const auto& row : kAsfFieldTable) names.emplace_back(row.attribute);
    names.emplace_back(kPictureName);
    names.emplace_back(kTrackName);
    return names;
}

bool is_reserved_asf_name(std::string_view name) {
    // The reserved names in their compared form, made once.
    static const std::vector<std::string> kReservedKeys = [] {
        std::vector<std::string> keys;
        for (const auto& reserved : asf_reserved_names()) keys.push_back(asf_name_key(reserved));
        return keys;
    }();
    const std::string key = asf_name_key(name);
    return std::find(kReservedKeys.begin(), kReservedKeys.end(), key) != kReservedKeys.end();
}

// "WM/Picture" and "wm/picture" give the same key. The cast matters where char is signed: bytes
// from 0x80 up would be negative there and pass for ASCII.
std::string asf_name_key(std::string_view name) {
    // Full lower-casing maps ASCII to ASCII only, so plain names skip ICU.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return filename::lower_case(name);
}

bool asf_names_equal(std::string_view a, std::string_view b) { return asf_name_key(a) == asf_name_key(b); }

bool is_scoped(const AsfAttribute& a) { return a.stream != 0 || a.language != 0; }

int asf_storage_rank(AsfStorage storage) {
    switch (storage) {
    case AsfStorage::ContentDescription: return 0;
    case AsfStorage::ExtendedContentDescription: return 1;
    case AsfStorage::Metadata: return 2;
    case AsfStorage::MetadataLibrary: return 3;
    }
    // Reached just for a value outside the four enumerators, which then sorts last.
    return 3;
}

std::vector<AsfAttribute> collect_asf_attributes(const std::vector<AsfObject>& objects) {
    std::vector<AsfAttribute> out;
    collect(objects, nullptr, out);
    return out;
}

std::vector<AsfAttribute> collect_asf_attributes_named(const std::vector<AsfObject>& objects, std::string_view name) {
    const std::string key = asf_name_key(name);
    std::vector<AsfAttribute> out;
    collect(objects, &key, out);
    return out;
}

// Stored order is not enough, since a Header Extension may stand before the Content Description.
// Sorting by rank puts the first value written by set_asf_named_value ahead of its library
// records, and the stable sort keeps those records in their order, so a list reads back as it was
// written.
void sort_asf_attributes(std::vector<AsfAttribute>& attributes) {
    std::stable_sort(attributes.begin(), attributes.end(), [](const AsfAttribute& a, const AsfAttribute& b) {
        return asf_storage_rank(a.storage) < asf_storage_rank(b.storage);
    });
}

Result<std::vector<std::string>> asf_native_values_of(const std::vector<const AsfAttribute*>& attributes,
                                                      bool numeric_allowed) {
    std::vector<std::string> values;
    for (const AsfAttribute* a : attributes) {
        if (is_scoped(*a)) return fail(kScopedValuesMessage);
        // With numeric_allowed, the three integer types count as text through asf_value_text;
        // kBytes is refused either way.
        const bool numeric = a->data_type == AsfDataType::kDword || a->data_type == AsfDataType::kQword ||
                             a->data_type == AsfDataType::kWord;
        if (a->data_type != AsfDataType::kUnicode && (!numeric_allowed || !numeric)) {
            return fail(kScopedValuesMessage);
        }
        auto text = asf_value_text(*a);
        if (!text) return fail(kScopedValuesMessage);
        // Empty texts are dropped before the count, so they do not use up the limit, and each
        // value kept has at least one character.
        if (text->empty()) continue;
        values.push_back(std::move(text).value());
    }
    if (values.size() > kMaxValues) return fail("At most 64 values are supported");
    for (const auto& v : values) {
        if (text::count_scalars(v) > kMaxValueCharacters) {
            return fail("Each value must contain 1\u20134096 characters and no NUL");
        }
    }
    return values;
}

Result<std::vector<std::string>> asf_native_values(const std::vector<AsfObject>& objects, std::string_view name,
                                                   bool numeric_allowed) {
    auto attributes = collect_asf_attributes_named(objects, name);
    sort_asf_attributes(attributes);
    // The pointers are taken after the sort, which moves the elements, and the vector must not
    // change while they are in use.
    std::vector<const AsfAttribute*> pointers;
    pointers.reserve(attributes.size());
    for (const auto& a : attributes) pointers.push_back(&a);
    return asf_native_values_of(pointers, numeric_allowed);
}

}  // namespace fernlock::asf
