/*
 * Turns an APEv2 working tag into its JSON media report without changing the tag. report_ape_tag
 * walks the standard fields first, finding each one's item through ape_key_for_field, then lists
 * the raw items, the items without a dedicated key and the cover art. One value may hold several
 * texts parted by NUL bytes; the helpers split them for display, or check them in place to decide
 * whether the item is shown as editable.
 */
#include "ape/report.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "ape/keys.h"
#include "core/value_checks.h"
#include "media/report.h"
#include "rich/picture.h"
#include "text/utf8.h"

namespace fernlock::ape {

namespace {

using media::MediaReportKey;

constexpr std::array<MediaReportKey, 16> kApeReportOrder = {
    MediaReportKey::CustomNameStyle, MediaReportKey::ReservedCustomNames, MediaReportKey::Custom,
    MediaReportKey::CustomWritable,  MediaReportKey::CustomMultiple,      MediaReportKey::MultiWritableFields,
    MediaReportKey::Ok,              MediaReportKey::Format,              MediaReportKey::TagType,
    MediaReportKey::Fields,          MediaReportKey::Multiple,            MediaReportKey::Raw,
    MediaReportKey::Warnings,        MediaReportKey::Artwork,             MediaReportKey::WritableFields,
    MediaReportKey::ArtworkWritable,
};

struct ImageSignature {
    std::string_view magic;
    std::string_view mime;
};

// The TIFF entries need their explicit length because they contain a zero byte: as a plain literal
// "MM\0*" would shrink to "MM" and match far too much. No entry is the beginning of another, so
// their order does not matter.
constexpr std::array<ImageSignature, 7> kImageSignatures = {{
    {std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
    {"\xFF\xD8", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"BM", "image/bmp"},
    {std::string_view("II*\0", 4), "image/tiff"},
    {std::string_view("MM\0*", 4), "image/tiff"},
}};

// The MIME type of the image behind a picture value's first zero byte, when
// at least 8 bytes follow it and they begin with a known signature.
std::optional<std::string_view> picture_mime(std::string_view image) {
    // The minimum applies to the short signatures too: "BM" followed by five more bytes is 7 bytes
    // long and gets no type.
    if (image.size() < 8) return std::nullopt;
    for (const auto& signature : kImageSignatures) {
        if (image.starts_with(signature.magic)) return signature.mime;
    }
    return std::nullopt;
}

ByteView bytes_of(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

json::Json string_list(std::vector<std::string> texts) {
    json::Json out = json::Json::array();
    for (auto& text : texts) out.push_back(std::move(text));
    return out;
}

bool is_text_like(const ApeItem& item) { return item.kind != ApeItemKind::Binary; }

// The value-list rule on every piece of a value, without taking the pieces
// apart (a value may hold millions of NULs).
bool values_pass_list_check(std::string_view value) {
    // n NULs make n + 1 pieces, so a count equal to kMaxValues is already one piece too many.
    // Counting first bounds the loop below.
    if (static_cast<std::size_t>(std::count(value.begin(), value.end(), '\0')) >= kMaxValues) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = value.find('\0', start);
        // On the last piece end is npos and end - start is larger than what is left, which substr
        // cuts at the end of the value. An empty value is one piece of 0 characters and fails, and
        // so does a value that ends in NUL.
        const std::size_t characters = text::count_scalars(value.substr(start, end - start));
        if (characters < 1 || characters > kMaxValueCharacters) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

// "a\0\0b" gives "a", "" and "b"; an empty value gives one empty piece, not an empty list. With a
// limit of 2, "a\0b\0c" gives "a" and "b" and the rest is dropped without notice.
std::vector<std::string> split_nul_values(std::string_view value, std::size_t limit, std::size_t characters) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (limit == 0 || out.size() < limit) {
        const std::size_t end = value.find('\0', start);
        std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (characters != 0) piece = text::first_characters(piece, characters);
        out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::vector<std::string> split_ape_values(const ApeItem& item) {
    if (!is_text_like(item)) return {};
    return split_nul_values(item.value, media::kMaxMultipleValues, media::kMaxMultipleValueCharacters);
}

namespace {

// Stricter than is_text_like: an item that is neither Text nor Binary gets the placeholder here,
// while split_ape_values still lists its pieces. NULs inside a text are not split here.
std::string shown_value(const ApeItem& item) {
    if (item.kind != ApeItemKind::Text) return kBinaryOrLocatorValue;
    return std::string(text::first_characters(item.value, kMaxApeValueCharacters));
}

}  // namespace

// readOnly is the item's own flag here; ape_item_to_json also counts the state of the tag.
json::Json ape_raw_entry(const ApeItem& item) {
    json::Json out = json::Json::object();
    auto& m = json::members(out);
    m.reserve(3);
    m.emplace_back("key", item.key);
    m.emplace_back("value", shown_value(item));
    m.emplace_back("readOnly", item.read_only);
    return out;
}

// The checks run on the full value, not on the shortened one that is shown. An item with 65 values
// therefore lists 64 of them and is read-only, so the cut list is not offered for editing.
json::Json ape_item_to_json(const ApeItem& item, bool tag_read_only) {
    const bool read_only = tag_read_only || item.read_only || item.kind != ApeItemKind::Text ||
                           !validate_custom_name(item.key) || !values_pass_list_check(item.value);
    media::MediaCustomEntry entry;
    entry.key = item.key;
    entry.value = shown_value(item);
    entry.values = split_ape_values(item);
    entry.read_only = read_only;
    return entry.to_json();
}

std::vector<ApeArtwork> ape_artwork_entries(const std::vector<ApeItem>& items) {
    std::vector<ApeArtwork> out;
    std::uint64_t index = 0;
    for (const auto& item : items) {
        const auto type = ape_cover_type(item.key);
        // Skipped items do not advance the index, so the pictures are numbered 0, 1, 2 without
        // gaps whatever stands between them.
        if (!type || item.kind != ApeItemKind::Binary) continue;
        const std::string_view value = item.value;
        const std::size_t zero = value.find('\0');
        std::optional<std::string_view> mime;
        // A picture value is a description, a zero byte and the image. The split is trusted just
        // when a known signature follows the zero byte; otherwise the zero may belong to the image
        // data itself, and the whole value is reported with an empty type and description.
        if (zero != std::string_view::npos) mime = picture_mime(value.substr(zero + 1));
        bool description_ok = true;
        json::Json entry;
        if (mime) {
            std::string_view description = value.substr(0, zero);
            // A truthy answer is handled as invalid UTF-8: the description is left out of the
            // JSON, and the entry becomes read-only because it no longer shows all that the item
            // holds.
            if (text::validate_utf8(description)) {
                description = {};
                description_ok = false;
            }
            entry = rich::picture_to_json(*mime, static_cast<std::uint8_t>(*type), description,
                                          bytes_of(value.substr(zero + 1)), index);
        } else {
            entry = rich::picture_to_json("", static_cast<std::uint8_t>(*type), "", bytes_of(value), index);
        }
        ++index;
        if (!description_ok || item.read_only) entry["readOnly"] = true;
        out.push_back({std::move(entry), item});
    }
    return out;
}

json::Json report_ape_tag(const ApeWorkingTag& tag, std::string_view format) {
    media::MediaReport report;
    report.format = std::string(format);
    report.tag_type = "Ape";
    report.custom_name_style = "ape";
    for (auto name : ape_reserved_custom_names()) report.reserved_custom_names.emplace_back(name);
    report.custom_writable = !tag.read_only;
    report.custom_multiple = true;
    report.artwork_writable = !tag.read_only;

    const auto multiple_fields = media::multiple_value_fields();
    auto& fields = json::members(report.fields);
    auto& multiple = json::members(report.multiple);
    for (const auto& row : media::standard_field_table()) {
        const std::string key(row.key);
        const ApeItem* item = tag.find(ape_key_for_field(row.key));
        const bool text_like = item != nullptr && is_text_like(*item);
        std::vector<std::string> values = text_like ? split_ape_values(*item) : std::vector<std::string>();
        // The field shows the text before the first NUL, or the whole value when there is none. A
        // missing or binary item shows an empty string.
        fields.emplace_back(key, text_like ? item->value.substr(0, item->value.find('\0')) : std::string());
        if (values.size() >= 2) report.warnings.push_back(key + ": multiple values; changing this field replaces them");
        multiple.emplace_back(key, string_list(std::move(values)));

        // A missing item counts as writable, since an edit can create it. An existing one must be
        // unlocked text.
        const bool writable =
            !tag.read_only && (item == nullptr || (item->kind == ApeItemKind::Text && !item->read_only));
        if (!writable) continue;
        report.writable_fields.push_back(key);
        const bool multi = std::find(multiple_fields.begin(), multiple_fields.end(), row.key) != multiple_fields.end();
        // A value such as "a\0" has an empty second piece: the field stays writable as a single
        // text but is not offered for a list edit.
        if (multi && (item == nullptr || values_pass_list_check(item->value))) {
            report.multi_writable_fields.push_back(key);
        }
    }

    for (const auto& item : tag.items) {
        if (report.raw.size() >= kMaxApeReportEntries) break;
        report.raw.push_back(ape_raw_entry(item));
    }
    // The limit counts the entries added, not the items looked at, so custom items behind 512
    // dedicated ones are still listed.
    for (const auto& item : tag.items) {
        if (report.custom.size() >= kMaxApeReportEntries) break;
        if (!is_dedicated_ape_key(item.key)) report.custom.push_back(ape_item_to_json(item, tag.read_only));
    }
    for (auto& artwork : ape_artwork_entries(tag.items)) report.artwork.push_back(std::move(artwork.entry));

    return media::media_report_to_json(std::move(report), kApeReportOrder);
}

}  // namespace fernlock::ape
