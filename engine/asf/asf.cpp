/*
 * Reads an ASF header tree, applies edits to a copy of it and writes the header back when the copy
 * differs. inspect_or_edit_asf checks the edit keys, then takes the standard fields, the custom
 * names and the artwork in that order; texts go through apply_values, which compares before it
 * replaces. The stream is not written until every edit has been accepted and the new tree has been
 * serialized once as a trial. rewrite then replaces the old header span and answers from what the
 * file holds afterwards.
 */
#include "asf/asf.h"

#include <algorithm>
#include <utility>

#include "asf/attributes.h"
#include "asf/report.h"
#include "core/value_checks.h"
#include "rich/picture.h"
#include "stream/span.h"

namespace fernlock::asf {

namespace {

constexpr std::size_t kMaxCustomEdits = 128;
constexpr std::size_t kMaxPictureEdits = 64;
// Counted in bytes of the given text, not in characters.
constexpr std::size_t kMaxFieldBytes = 65536;
constexpr std::uint16_t kExtensionReserved2 = 6;

AsfObject new_object(const Guid& guid, AsfObjectKind kind) {
    AsfObject o;
    o.guid = guid;
    o.kind = kind;
    return o;
}

// Searches this one list and not the children of its objects, and matches by GUID alone. The
// returned reference points into the vector, so it must be used before the same vector grows
// again. A new attribute list also gets its storage, which tells the two kinds of list apart.
AsfObject& first_or_append(std::vector<AsfObject>& objects, const Guid& guid, AsfObjectKind kind) {
    for (auto& o : objects) {
        if (o.guid == guid) return o;
    }
    AsfObject created = new_object(guid, kind);
    if (guid == guids::kHeaderExtension) {
        created.reserved1 = guids::kReserved1;
        created.reserved2 = kExtensionReserved2;
    }
    if (guid == guids::kExtendedContentDescription) created.storage = AsfStorage::ExtendedContentDescription;
    if (guid == guids::kMetadataLibrary) created.storage = AsfStorage::MetadataLibrary;
    objects.push_back(std::move(created));
    return objects.back();
}

std::optional<std::size_t> content_slot(std::string_view name) {
    const std::string key = asf_name_key(name);
    for (std::size_t i = 0; i < kContentSlotCount; ++i) {
        if (asf_name_key(kContentSlotNames[i]) == key) return i;
    }
    return std::nullopt;
}

bool is_edit_key(std::string_view key) {
    return find_asf_field(key) != nullptr || key == "__values" || key == "__custom" || key == "__artwork";
}

bool is_multiple_value_field(std::string_view key) {
    const AsfFieldRow* row = find_asf_field(key);
    return row != nullptr && row->multiple_value;
}

// Writes the changed header and checks what the file then holds.
media::MediaAnswer rewrite(CallerStream& stream, const AsfLayout& layout, AsfHeader working) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    auto first = serialize_asf_header(working);
    if (!first) return fail(first.take_error());
    // The data behind the header keeps its length, so just the header's difference counts: a file
    // of 1,000,000 bytes whose header grows from 5,000 to 5,200 becomes 1,000,200. The first
    // serialization is needed to learn this size before it can be stored in the header.
    const std::uint64_t new_size = first->size() + *length - layout.header_bytes.size();
    if (new_size > kMaxEditedLength) return fail("Edited ASF exceeds 4 GiB");
    for (auto& o : working.objects) {
        if (o.guid != guids::kFileProperties) continue;
        // File Size follows the 16-byte File ID and is little-endian: 1,000,200 is 0x0F4308 and is
        // stored as 08 43 0F and five zero bytes. The field is overwritten in place, so the second
        // serialization has the same length as the first.
        for (int i = 0; i < 8; ++i) o.payload[16 + i] = static_cast<std::uint8_t>(new_size >> (8 * i));
        break;
    }
    auto bytes = serialize_asf_header(working);
    if (!bytes) return fail(bytes.take_error());
    if (auto replaced = replace_stream_span(stream, 0, layout.header_bytes.size(), *bytes); !replaced) {
        return fail(replaced.take_error());
    }
    auto readback = read_asf_layout(stream);
    if (!readback) return fail(readback.take_error());
    // Compares the whole header byte for byte with what was sent. The report then comes from
    // another read of the file and not from the working tree.
    if (readback->header_bytes != *bytes) return fail(kReadbackMismatchMessage);
    auto final_read = read_asf_layout(stream);
    if (!final_read) return fail(final_read.take_error());
    return report_asf(final_read->header);
}

// Applies one name's new values after comparing them with the current ones.
Status apply_values(AsfHeader& working, std::string_view name, const std::vector<std::string>& values, bool numeric,
                    const char* read_only_message) {
    // Reading the current values also refuses names whose values cannot be shown as plain text, so
    // those are not overwritten. Equal lists return before the read-only check, which lets a
    // caller send back unchanged values for a protected file.
    auto current = asf_native_values(working.objects, name, numeric);
    if (!current) return fail(current.take_error());
    if (*current == values) return {};
    if (working.source_read_only) return fail(read_only_message);
    return set_asf_named_value(working, name, values);
}

}  // namespace

// Ignores stream and language, so scoped attributes go too; for text edits apply_values has
// already refused a name that has any. Objects left empty stay in the tree, and opaque ones are
// not touched.
void clear_asf_named_value(std::vector<AsfObject>& objects, std::string_view name) {
    const std::string key = asf_name_key(name);
    for (auto& o : objects) {
        switch (o.kind) {
        case AsfObjectKind::ContentDescription:
            for (std::size_t i = 0; i < kContentSlotCount; ++i) {
                if (asf_name_key(kContentSlotNames[i]) == key) o.strings[i].clear();
            }
            break;
        case AsfObjectKind::AttributeList:
            std::erase_if(o.attributes, [&](const AsfAttribute& a) { return asf_name_key(a.name) == key; });
            break;
        case AsfObjectKind::HeaderExtension: clear_asf_named_value(o.children, name); break;
        case AsfObjectKind::Opaque: break;
        }
    }
}

void add_asf_attribute(AsfHeader& header, AsfAttribute attribute) {
    if (attribute.storage == AsfStorage::ExtendedContentDescription) {
        first_or_append(header.objects, guids::kExtendedContentDescription, AsfObjectKind::AttributeList)
            .attributes.push_back(std::move(attribute));
        return;
    }
    // Every storage other than Extended Content Description ends up in the Metadata Library, which
    // lives inside the Header Extension. The extension reference stays valid because the second
    // call grows its children, not header.objects.
    AsfObject& extension = first_or_append(header.objects, guids::kHeaderExtension, AsfObjectKind::HeaderExtension);
    first_or_append(extension.children, guids::kMetadataLibrary, AsfObjectKind::AttributeList)
        .attributes.push_back(std::move(attribute));
}

// With the values "a" and "b", "a" goes to the content slot if the name has one, else to a
// descriptor, and "b" becomes a library record. An empty list just removes the name. The old
// values are gone before the first new one is encoded, so on failure the header must be discarded;
// the edit path works on a copy for this reason.
Status set_asf_named_value(AsfHeader& header, std::string_view name, const std::vector<std::string>& values) {
    clear_asf_named_value(header.objects, name);
    for (std::size_t i = 0; i < values.size(); ++i) {
        Bytes encoded = encode_asf_utf16z(values[i]);
        if (i == 0) {
            if (auto slot = content_slot(name)) {
                first_or_append(header.objects, guids::kContentDescription, AsfObjectKind::ContentDescription)
                    .strings[*slot] = std::move(encoded);
                continue;
            }
        }
        // A descriptor in the Extended Content Description stores its value length in 16 bits, so
        // a first value above 65535 bytes moves to the library.
        const AsfStorage storage = i == 0 && encoded.size() <= 65535 ? AsfStorage::ExtendedContentDescription
                                                                      : AsfStorage::MetadataLibrary;
        auto attribute = encode_asf_descriptor(name, AsfDataType::kUnicode, std::move(encoded), storage);
        if (!attribute) return fail(attribute.take_error());
        add_asf_attribute(header, std::move(attribute).value());
    }
    return {};
}

media::MediaAnswer inspect_or_edit_asf(CallerStream& stream, const json::Json* edits) {
    auto layout = read_asf_layout(stream);
    if (!layout) return fail(layout.take_error());
    if (edits == nullptr) return report_asf(layout->header);

    const AsfHeader& source = layout->header;
    if (!edits->is_object()) return fail("Edits must be an object");
    for (const auto& [key, value] : json::members(*edits)) {
        if (!is_edit_key(key)) return fail("Unknown ASF edit field");
    }
    auto multi = find_object_member(*edits, "__values");
    if (!multi) return fail(multi.take_error());
    auto custom = find_object_member(*edits, "__custom");
    if (!custom) return fail(custom.take_error());
    if (*multi != nullptr) {
        for (const auto& [key, value] : json::members(**multi)) {
            if (!is_multiple_value_field(key)) return fail("Unknown ASF multiple-value field");
        }
    }
    // Serves as the baseline for the field and artwork comparisons, and as the answer when nothing
    // changes.
    auto report = report_asf(source);
    if (!report) return fail(report.take_error());
    const json::Json& fields = (*report)["fields"];

    AsfHeader working = source;
    for (const auto& row : kAsfFieldTable) {
        const std::string key(row.key);
        std::vector<std::string> values;
        // A list in "__values" wins over a plain text given for the same field, which is then not
        // even checked.
        const json::Json* listed = *multi != nullptr ? json::find_member(**multi, key) : nullptr;
        if (listed != nullptr) {
            auto read = read_value_list(*listed);
            if (!read) return fail(read.take_error());
            values = std::move(read).value();
        } else if (const json::Json* given = json::find_member(*edits, key)) {
            if (!given->is_string()) return fail("Fields must be strings");
            const auto& text = given->get_ref<const std::string&>();
            if (text.size() > kMaxFieldBytes || text.find('\0') != std::string::npos) return fail("Invalid ASF field");
            // The text is compared with what the report shows, before any values are read. Sending
            // a field back as shown therefore leaves all its stored values alone, also when there
            // are several.
            if (text == fields[key].get_ref<const std::string&>()) continue;
            // An empty text leaves the list empty, which removes the attribute.
            if (!text.empty()) values.push_back(text);
        } else {
            continue;
        }
        if (auto applied = apply_values(working, row.attribute, values, row.numeric,
                                        "Protected/unmodeled ASF is read only");
            !applied) {
            return fail(applied.take_error());
        }
    }

    if (*custom != nullptr) {
        const auto& members = json::members(**custom);
        if (members.size() > kMaxCustomEdits) return fail("At most 128 custom edits are supported");
        std::vector<std::string> names;
        for (const auto& [name, value] : members) {
            if (auto valid = validate_custom_name(name); !valid) return fail(valid.take_error());
            const std::string name_key = asf_name_key(name);
            // Names are compared in lower case, so "Mood" and "MOOD" in one request are
            // duplicates. Without this the second would silently replace the first.
            if (is_reserved_asf_name(name) || std::find(names.begin(), names.end(), name_key) != names.end()) {
                return fail("Reserved/duplicate ASF custom name");
            }
            names.push_back(name_key);
            auto values = read_value_list(value);
            if (!values) return fail(values.take_error());
            // Numeric is false here, unlike for some standard fields: a custom name stored as a
            // number is refused instead of being turned into text.
            if (auto applied = apply_values(working, name, *values, false, "ASF is read only"); !applied) {
                return fail(applied.take_error());
            }
        }
    }

    if (const json::Json* artwork = json::find_member(*edits, "__artwork");
        artwork != nullptr && !json::equal(*artwork, (*report)["artwork"])) {
        if (!(*report)["artworkWritable"].get<bool>()) return fail("ASF native artwork is read only");
        if (!artwork->is_array()) return fail("Artwork must be an array");
        if (artwork->size() > kMaxPictureEdits) return fail("At most 64 pictures are supported");
        std::vector<AsfAttribute> pictures;
        pictures.reserve(artwork->size());
        for (const auto& item : *artwork) {
            auto record = rich::read_picture_record(item);
            if (!record) return fail(record.take_error());
            auto attribute = encode_asf_descriptor(kPictureName, AsfDataType::kBytes, encode_asf_picture(*record),
                                                   AsfStorage::MetadataLibrary);
            if (!attribute) return fail(attribute.take_error());
            pictures.push_back(std::move(attribute).value());
        }
        // The list replaces all pictures, so the old ones go first. The new ones were encoded
        // beforehand and are appended in the order given.
        clear_asf_named_value(working.objects, kPictureName);
        for (auto& picture : pictures) add_asf_attribute(working, std::move(picture));
    }

    // The trial catches a tree that cannot be written while the file is still untouched. Edits
    // that rebuild the same tree then end here with the first report and no write.
    if (auto checked = serialize_asf_header(working); !checked) return fail(checked.take_error());
    if (working == source) return std::move(report).value();
    return rewrite(stream, *layout, std::move(working));
}

}  // namespace fernlock::asf
