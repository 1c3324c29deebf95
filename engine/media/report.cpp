/*
 * Turns a parsed media tag into the JSON pieces of a report. A static table ties each standard
 * field key to a tag item and to the way its value is shown, and the single-value and
 * multiple-value functions work from rows of that kind. A filled MediaReport is emptied by
 * media_report_to_json into one object, in the order the caller asks for; media_read_only_report
 * then turns off the write permissions in such an object. Texts are copied out of the tag, but
 * take_artwork_entries moves the picture bytes, so it has to run after anything that still needs
 * them.
 */
#include "media/report.h"

#include <utility>

#include "rich/picture.h"
#include "text/utf8.h"

namespace fernlock::media {

namespace {

// The macro list is expanded to the spelling of each entry, and an entry's position serves as its
// GenericItem value in generic_item_name and find_generic_item, so both directions depend on the
// order here.
constexpr std::string_view kGenericItemNames[] = {
#define FERNLOCK_GENERIC_ITEM_NAME(name) #name,
    FERNLOCK_GENERIC_ITEMS(FERNLOCK_GENERIC_ITEM_NAME)
#undef FERNLOCK_GENERIC_ITEM_NAME
};
// Both lookups bound their index by kGenericItemCount rather than by the array's own size; this
// check is what keeps them inside the array.
static_assert(std::size(kGenericItemNames) == kGenericItemCount);

using G = GenericItem;
// Row order is the member order of standard_fields_to_json. A YearFallback or NumberTotal row must
// name a companion item, because shown_value dereferences it unchecked. Only "bpm" has two
// different items, one of them for Vorbis comments. Keys must stay distinct, since members are
// appended without a search for an existing one.
constexpr std::array<StandardFieldRow, kStandardFieldCount> kStandardFields = {{
    {"title", G::TrackTitle, G::TrackTitle, {}, ShownValue::Plain, true},
    {"artist", G::TrackArtist, G::TrackArtist, {}, ShownValue::Plain, true},
    {"album", G::AlbumTitle, G::AlbumTitle, {}, ShownValue::Plain, true},
    {"year", G::RecordingDate, G::RecordingDate, G::Year, ShownValue::YearFallback, false},
    {"track", G::TrackNumber, G::TrackNumber, G::TrackTotal, ShownValue::NumberTotal, false},
    {"genre", G::Genre, G::Genre, {}, ShownValue::Plain, true},
    {"comment", G::Comment, G::Comment, {}, ShownValue::Plain, false},
    {"albumArtist", G::AlbumArtist, G::AlbumArtist, {}, ShownValue::Plain, true},
    {"composer", G::Composer, G::Composer, {}, ShownValue::Plain, true},
    {"conductor", G::Conductor, G::Conductor, {}, ShownValue::Plain, true},
    {"lyricist", G::Lyricist, G::Lyricist, {}, ShownValue::Plain, true},
    {"publisher", G::Publisher, G::Publisher, {}, ShownValue::Plain, true},
    {"copyright", G::CopyrightMessage, G::CopyrightMessage, {}, ShownValue::Plain, false},
    {"language", G::Language, G::Language, {}, ShownValue::Plain, true},
    {"disc", G::DiscNumber, G::DiscNumber, G::DiscTotal, ShownValue::NumberTotal, false},
    {"isrc", G::Isrc, G::Isrc, {}, ShownValue::Plain, false},
    {"key", G::InitialKey, G::InitialKey, {}, ShownValue::Plain, false},
    {"bpm", G::IntegerBpm, G::Bpm, {}, ShownValue::Plain, false},
    {"grouping", G::ContentGroup, G::ContentGroup, {}, ShownValue::Plain, true},
    {"subtitle", G::TrackSubtitle, G::TrackSubtitle, {}, ShownValue::Plain, true},
    {"catalog", G::CatalogNumber, G::CatalogNumber, {}, ShownValue::Plain, false},
    {"barcode", G::Barcode, G::Barcode, {}, ShownValue::Plain, false},
}};

// These are the keys whose row in kStandardFields ends in true, in the same order; a change to one
// list needs the same change in the other.
constexpr std::array<std::string_view, kMultipleValueFieldCount> kMultipleValueFields = {
    "title", "artist", "album", "genre", "albumArtist", "composer",
    "conductor", "lyricist", "publisher", "language", "grouping", "subtitle",
};

// Indexed by the numeric value of MediaReportKey, so the names must follow the enumerators' order;
// a swapped pair would put values under each other's name.
constexpr std::string_view kReportKeyNames[] = {
    "ok", "format", "tagType", "fields", "multiple", "writableFields", "multiWritableFields",
    "customNameStyle", "reservedCustomNames", "custom", "customWritable", "customMultiple",
    "artwork", "artworkWritable", "raw", "warnings",
};

// The text of the first item of `item`; nothing when there is none or its
// value is not text.
const std::string* first_item_text(const MediaTag& tag, GenericItem item) {
    for (const auto& entry : tag.items) {
        // The first match ends the search even when it holds no text, so a later text item of the
        // same kind is not considered. The returned pointer refers into the tag and lasts only
        // while its items are left unchanged.
        if (entry.item == item) return entry.text ? &*entry.text : nullptr;
    }
    return nullptr;
}

// Builds the one string shown for a field, empty when nothing usable is found. For "track", items
// "3" and "12" give "3/12", "3" without a total gives "3", and a total without a number gives an
// empty string.
std::string shown_value(const MediaTag& tag, const StandardFieldRow& row) {
    const std::string* found = first_item_text(tag, standard_field_item(row, tag.type));
    switch (row.shown) {
    case ShownValue::Plain:
        break;
    case ShownValue::YearFallback:
        // An empty date counts as missing here, so the year item is used in both cases; if there
        // is no year text either, the result is empty.
        if (found == nullptr || found->empty()) found = first_item_text(tag, *row.companion);
        break;
    case ShownValue::NumberTotal:
        if (found != nullptr && !found->empty()) {
            if (const std::string* total = first_item_text(tag, *row.companion)) return *found + "/" + *total;
        }
        break;
    }
    return found != nullptr ? *found : std::string();
}

json::Json string_array(const std::vector<std::string>& texts) {
    json::Json out = json::Json::array();
    // The value was created as an array, so get_ptr yields the array inside it, and the texts can
    // be reserved for and appended in place.
    auto& array = *out.get_ptr<json::Array*>();
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return out;
}

// Chosen for vectors the caller gives up: the strings are moved, not copied, and the source must
// not be read for its texts afterwards. MediaCustomEntry::to_json is const and so takes the
// copying overload.
json::Json string_array(std::vector<std::string>&& texts) {
    json::Json out = json::Json::array();
    auto& array = *out.get_ptr<json::Array*>();
    array.reserve(texts.size());
    for (auto& text : texts) array.emplace_back(std::move(text));
    return out;
}

}  // namespace

std::string_view generic_item_name(GenericItem item) {
    const auto index = static_cast<std::size_t>(item);
    // A value outside the list gives an empty name instead of reading past the array.
    return index < kGenericItemCount ? kGenericItemNames[index] : std::string_view();
}

// The inverse of generic_item_name: the match is exact, including case, and the index found is
// cast straight back to the enum.
std::optional<GenericItem> find_generic_item(std::string_view name) {
    for (std::size_t i = 0; i < kGenericItemCount; ++i) {
        if (kGenericItemNames[i] == name) return static_cast<GenericItem>(i);
    }
    return std::nullopt;
}

// Matching is exact and case-sensitive, so "IMAGE/PNG" becomes Other with its spelling kept. Every
// input comes back unchanged from text() except "image/jpg", which returns as "image/jpeg".
PictureMime PictureMime::from_text(std::string_view text) {
    PictureMime mime;
    if (text.empty()) mime.kind = Kind::None;
    else if (text == "image/png") mime.kind = Kind::Png;
    else if (text == "image/jpeg" || text == "image/jpg") mime.kind = Kind::Jpeg;
    else if (text == "image/tiff") mime.kind = Kind::Tiff;
    else if (text == "image/bmp") mime.kind = Kind::Bmp;
    else if (text == "image/gif") mime.kind = Kind::Gif;
    else {
        mime.kind = Kind::Other;
        mime.other = std::string(text);
    }
    return mime;
}

std::string PictureMime::text() const {
    switch (kind) {
    case Kind::None: return {};
    case Kind::Png: return "image/png";
    case Kind::Jpeg: return "image/jpeg";
    case Kind::Tiff: return "image/tiff";
    case Kind::Bmp: return "image/bmp";
    case Kind::Gif: return "image/gif";
    case Kind::Other: return other;
    }
    return {};
}

std::span<const StandardFieldRow, kStandardFieldCount> standard_field_table() { return kStandardFields; }

std::span<const std::string_view, kMultipleValueFieldCount> multiple_value_fields() { return kMultipleValueFields; }

// The result points into the static table and stays valid for the whole run; an unknown key gives
// null, which callers have to check.
const StandardFieldRow* find_standard_field(std::string_view key) {
    for (const auto& row : kStandardFields) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

GenericItem standard_field_item(const StandardFieldRow& row, MediaTagType type) {
    return type == MediaTagType::VorbisComments ? row.vorbis_item : row.item;
}

// Every row yields a member, with an empty string where the tag has no value, so the set of keys
// does not depend on the tag.
json::Json standard_fields_to_json(const MediaTag& tag) {
    json::Json out = json::Json::object();
    auto& members = json::members(out);
    members.reserve(kStandardFieldCount);
    for (const auto& row : kStandardFields) members.emplace_back(std::string(row.key), shown_value(tag, row));
    return out;
}

// Unlike first_item_text, this passes over matching items without text and goes on. Only texts
// actually collected count towards `limit`, repeated texts are kept, and each one is shortened
// separately.
std::vector<std::string> collect_item_texts(std::span<const MediaItem> items, GenericItem item, std::size_t limit) {
    std::vector<std::string> texts;
    for (const auto& entry : items) {
        if (texts.size() >= limit) break;
        if (entry.item != item || !entry.text) continue;
        texts.emplace_back(text::first_characters(*entry.text, kMaxMultipleValueCharacters));
    }
    return texts;
}

json::Json multiple_values_to_json(std::span<const StandardFieldRow> rows, const MediaTag* tag) {
    json::Json out = json::Json::object();
    auto& members = json::members(out);
    members.reserve(rows.size());
    for (const auto& row : rows) {
        std::vector<std::string> texts;
        // Without a tag each row still gets its key, with an empty array as the value.
        if (tag != nullptr) {
            texts = collect_item_texts(tag->items, standard_field_item(row, tag->type), kMaxMultipleValues);
        }
        members.emplace_back(std::string(row.key), string_array(std::move(texts)));
    }
    return out;
}

json::Json collect_raw_items(const MediaTag* tag, std::size_t limit) {
    json::Json out = json::Json::array();
    if (tag == nullptr) return out;
    auto& array = *out.get_ptr<json::Array*>();
    for (const auto& entry : tag->items) {
        // Every item counts towards the limit here, text or not, because an item without text is
        // listed with kNonTextRawValue in its place.
        if (array.size() >= limit) break;
        MediaRawEntry raw{std::string(generic_item_name(entry.item)),
                          entry.text ? std::string(text::first_characters(*entry.text, kMaxRawValueCharacters))
                                     : std::string(kNonTextRawValue)};
        array.push_back(raw.to_json());
    }
    return out;
}

namespace {

// Artwork entries numbered from 0 in list order, each made by `entry_of`
// from its picture and index.
template <class Pictures, class EntryOf>
json::Json artwork_entries(Pictures& pictures, EntryOf entry_of) {
    json::Json out = json::Json::array();
    auto& array = *out.get_ptr<json::Array*>();
    array.reserve(pictures.size());
    for (std::size_t index = 0; index < pictures.size(); ++index) {
        // The reference takes its constness from `Pictures`: read-only for source_artwork_entries,
        // modifiable for take_artwork_entries, whose callback moves the data out.
        auto& picture = pictures[index];
        const std::uint32_t code = picture.type_code;
        json::Json entry = entry_of(picture, index);
        // The entry carries the stored code, also one outside 0 to 20 or
        // beyond a byte.
        entry["type"] = code;
        array.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

json::Json source_artwork_entries(std::span<const MediaPicture> pictures) {
    return artwork_entries(pictures, [](const MediaPicture& picture, std::size_t index) {
        // The picture's stored type code is not passed on here; artwork_entries writes it into the
        // entry once this call returns. The picture data stays with the caller.
        return rich::picture_to_json(picture.mime.text(), 0, picture.description.value_or(std::string()),
                                     picture.data, index);
    });
}

// Gives up the tag's picture bytes to the entries. The pictures remain in the list with their
// type, MIME and description, but their data must be treated as spent, so call this once per tag.
json::Json take_artwork_entries(MediaTag* tag) {
    if (tag == nullptr) return json::Json::array();
    return artwork_entries(tag->pictures, [](MediaPicture& picture, std::size_t index) {
        return rich::picture_to_json(picture.mime.text(), 0, picture.description.value_or(std::string()),
                                     std::move(picture.data), index);
    });
}

json::Json MediaCustomEntry::to_json() const {
    json::Json out = json::Json::object();
    auto& members = json::members(out);
    members.reserve(4);
    members.emplace_back("key", key);
    members.emplace_back("value", value);
    members.emplace_back("values", string_array(values));
    members.emplace_back("readOnly", read_only);
    return out;
}

json::Json MediaRawEntry::to_json() const {
    json::Json out = json::Json::object();
    auto& members = json::members(out);
    members.reserve(2);
    members.emplace_back("key", key);
    members.emplace_back("value", value);
    return out;
}

std::string_view media_report_key_name(MediaReportKey key) {
    const auto index = static_cast<std::size_t>(key);
    return index < std::size(kReportKeyNames) ? kReportKeyNames[index] : std::string_view();
}

// `order` decides both which members appear and their sequence; parts not listed are dropped with
// the report. List a key at most once: its value is moved out on first use, and a repeat would
// append a second member of the same name.
json::Json media_report_to_json(MediaReport report, std::span<const MediaReportKey> order) {
    json::Json out = json::Json::object();
    auto& members = json::members(out);
    members.reserve(order.size());
    for (const MediaReportKey key : order) {
        json::Json value;
        switch (key) {
        // The constant does not come from the report: an object built here always states success
        // when "ok" is requested.
        case MediaReportKey::Ok: value = true; break;
        case MediaReportKey::Format: value = std::move(report.format); break;
        case MediaReportKey::TagType: value = std::move(report.tag_type); break;
        case MediaReportKey::Fields: value = std::move(report.fields); break;
        case MediaReportKey::Multiple: value = std::move(report.multiple); break;
        case MediaReportKey::WritableFields: value = string_array(std::move(report.writable_fields)); break;
        case MediaReportKey::MultiWritableFields: value = string_array(std::move(report.multi_writable_fields)); break;
        case MediaReportKey::CustomNameStyle: value = std::move(report.custom_name_style); break;
        case MediaReportKey::ReservedCustomNames: value = string_array(std::move(report.reserved_custom_names)); break;
        case MediaReportKey::Custom: value = std::move(report.custom); break;
        case MediaReportKey::CustomWritable: value = report.custom_writable; break;
        case MediaReportKey::CustomMultiple: value = report.custom_multiple; break;
        case MediaReportKey::Artwork: value = std::move(report.artwork); break;
        case MediaReportKey::ArtworkWritable: value = report.artwork_writable; break;
        case MediaReportKey::Raw: value = std::move(report.raw); break;
        case MediaReportKey::Warnings: value = string_array(std::move(report.warnings)); break;
        }
        members.emplace_back(std::string(media_report_key_name(key)), std::move(value));
    }
    return out;
}

// Overrides the write permissions of a finished report and leaves the values it read, such as
// fields and artwork, as they are.
json::Json media_read_only_report(json::Json report, std::string_view warning) {
    report["writableFields"] = json::Json::array();
    report["multiWritableFields"] = json::Json::array();
    report["customWritable"] = false;
    report["artworkWritable"] = false;
    // Appended rather than assigned, so warnings already in the report are kept ahead of this one.
    report["warnings"].push_back(std::string(warning));
    // This key is not among kReportKeyNames, so media_report_to_json never writes it; it is added
    // only here.
    report["sourceReadOnly"] = true;
    return report;
}

}  // namespace fernlock::media
