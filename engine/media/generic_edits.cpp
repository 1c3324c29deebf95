/*
 * Turns a JSON edits object into changes on a generic tag, and turns a tag back into a JSON
 * report. Edits pass through decode_tag_library_edits, which settles their shape and accepted
 * keys, and then apply_generic_edits, which changes the tag through a GenericTagEditor and so
 * needs no knowledge of its native form. Values equal to the current ones are left alone, so text
 * can be sent back without disturbing the tag's items. The result stays in memory; writing the tag
 * out is left to the caller.
 */
#include "media/generic_edits.h"

#include <algorithm>
#include <array>

#include "core/request.h"
#include "core/value_checks.h"
#include "rich/picture.h"

namespace fernlock::media {

namespace {

// The length comes from the header's constant: one name too many does not compile, but one too few
// leaves an empty name at the end. Change both together.
constexpr std::array<std::string_view, kReservedCustomNameCount> kReservedNames = {
    "ALBUM", "DISCSUBTITLE", "GROUPING", "TITLE", "SUBTITLE", "ALBUMSORT", "ALBUMARTISTSORT", "TITLESORT",
    "ARTISTSORT", "ALBUMARTIST", "ALBUMARTISTS", "ARTIST", "ARTISTS", "ARRANGER", "AUTHOR", "COMPOSER",
    "CONDUCTOR", "DIRECTOR", "ENGINEER", "LYRICIST", "DJMIXER", "MIXER", "PERFORMER", "PRODUCER", "PUBLISHER",
    "LABEL", "REMIXER", "DISCNUMBER", "DISCTOTAL", "TRACKNUMBER", "TRACKTOTAL", "RATING", "DATE", "YEAR",
    "RELEASEDATE", "ORIGINALDATE", "ISRC", "BARCODE", "ACOUSTID_ID", "ACOUSTID_FINGERPRINT", "CATALOGNUMBER",
    "WORK", "MOVEMENTNAME", "MOVEMENT", "MOVEMENTTOTAL", "RELEASECOUNTRY", "MUSICBRAINZ_TRACKID",
    "MUSICBRAINZ_RELEASETRACKID", "MUSICBRAINZ_ALBUMID", "MUSICBRAINZ_RELEASEGROUPID", "MUSICBRAINZ_ARTISTID",
    "MUSICBRAINZ_ALBUMARTISTID", "MUSICBRAINZ_WORKID", "RELEASETYPE", "COMPILATION", "MEDIA", "ENCODEDBY",
    "ENCODER", "ENCODING", "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK", "REPLAYGAIN_TRACK_GAIN",
    "REPLAYGAIN_TRACK_PEAK", "R128_TRACK_GAIN", "R128_ALBUM_GAIN", "GENRE", "INITIALKEY", "COLOR", "MOOD", "BPM",
    "COPYRIGHT", "LICENSE", "COMMENT", "DESCRIPTION", "LANGUAGE", "SCRIPT", "LYRICS", "UNSYNCEDLYRICS",
    "METADATA_BLOCK_PICTURE", "COVERART", "COVERARTMIME",
};

// Sections accepted besides the standard fields. A key missing here makes decode_tag_library_edits
// refuse the whole request before apply_generic_edits can look at it.
constexpr std::array<std::string_view, 3> kExtraEditKeys = {"__values", "__custom", "__artwork"};

using json::find_member;

// An item counts as kept only when it equals the entry its sourceIndex points to. With two
// entries, an untouched item with sourceIndex 1 gives 1; with a changed member, an index of 2 or a
// negative index there is no result, and apply_artwork reads the item as a new picture.
std::optional<std::size_t> kept_source(const json::Json& item, const json::Json& entries) {
    if (!item.is_object()) return std::nullopt;
    const json::Json* index = find_member(item, "sourceIndex");
    if (index == nullptr || !index->is_number_unsigned()) return std::nullopt;
    const auto at = index->get<std::uint64_t>();
    if (at >= entries.size() || !json::equal(item, entries[static_cast<std::size_t>(at)])) return std::nullopt;
    return static_cast<std::size_t>(at);
}

// The whole plan is built before the tag is touched, so a bad item fails with the current pictures
// still in place.
Status apply_artwork(const json::Json& artwork, GenericTagEditor& tag) {
    if (!artwork.is_array()) return fail(kArtworkMustBeArrayMessage);
    const json::Json entries = source_artwork_entries(tag.pictures());
    // Compared before the count limit, so a tag already holding more than kMaxTagPictures pictures
    // can have its artwork sent back unchanged. The same entries in another order count as a
    // change.
    const bool unchanged = artwork.size() == entries.size() &&
                           std::equal(artwork.begin(), artwork.end(), entries.begin(),
                                      [](const json::Json& a, const json::Json& b) { return json::equal(a, b); });
    if (unchanged) return {};
    if (artwork.size() > kMaxTagPictures) return fail(kTooManyArtworkItemsMessage);

    std::vector<PicturePlanItem> plan;
    plan.reserve(artwork.size());
    std::uint64_t new_bytes = 0;
    for (const auto& item : artwork) {
        if (auto source = kept_source(item, entries)) {
            plan.push_back({source, {}});
            continue;
        }
        auto record = rich::read_picture_record(item);
        if (!record) return fail(record.take_error());
        // Kept pictures never reach this sum; only new image data counts. Checking after each item
        // ends the loop at the first one past the limit, while a total of exactly
        // kMaxTagPictureBytes passes.
        new_bytes += record->data.size();
        if (new_bytes > kMaxTagPictureBytes) return fail(kNewArtworkTooLargeMessage);
        MediaPicture picture;
        picture.type_code = record->type;
        picture.mime = PictureMime::from_text(record->mime);
        picture.description = std::move(record->description);
        picture.data = std::move(record->data);
        plan.push_back({std::nullopt, std::move(picture)});
    }
    tag.set_pictures(plan);
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Small operations

bool find_unknown_edit_key(const json::Json& edits) {
    for (const auto& [name, value] : json::members(edits)) {
        if (find_standard_field(name) != nullptr) continue;
        if (std::find(kExtraEditKeys.begin(), kExtraEditKeys.end(), name) != kExtraEditKeys.end()) continue;
        return true;
    }
    return false;
}

// "3/12" gives "3" and "12", and "3/12/5" gives "3" and "12/5". "7/" has a total that is present
// but empty, which differs from "7", where there is none.
NumberTotal split_number_total(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return {std::string(text), std::nullopt};
    return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

// Both directions are checked: stored "A", "B" against only "A" fails inside the loop, and against
// "A", "B", "C" at the end, where `at` is 2 and not 3. Items without text are passed over.
bool item_texts_equal(std::span<const MediaItem> items, GenericItem item, std::span<const std::string> texts) {
    std::size_t at = 0;
    for (const auto& entry : items) {
        if (entry.item != item || !entry.text) continue;
        if (at >= texts.size() || *entry.text != texts[at]) return false;
        ++at;
    }
    return at == texts.size();
}

std::vector<std::string> multiple_value_warnings(const json::Json& multiple) {
    std::vector<std::string> warnings;
    for (const auto& [name, values] : json::members(multiple)) {
        if (values.is_array() && values.size() > 1) warnings.push_back(name + kMultipleValuesWarningSuffix);
    }
    return warnings;
}

std::vector<std::string> writable_standard_fields(PrimaryTagType type) {
    std::vector<std::string> fields;
    // Both tag types of this path name every standard field.
    if (type != PrimaryTagType::Id3v2 && type != PrimaryTagType::VorbisComments) return fields;
    for (const auto& row : standard_field_table()) fields.emplace_back(row.key);
    return fields;
}

std::span<const std::string_view, kReservedCustomNameCount> tag_library_reserved_names() { return kReservedNames; }

// ---------------------------------------------------------------------------
// Generic tag editing

void MediaTagEditor::remove_items(GenericItem item) {
    std::erase_if(tag_.items, [item](const MediaItem& entry) { return entry.item == item; });
}

// An empty holds_ accepts every item. New text goes to the end of the list, so a replaced field
// moves behind the untouched ones.
bool MediaTagEditor::insert_text(GenericItem item, const std::string& text) {
    if (holds_ && !holds_(item)) return false;
    tag_.items.push_back({item, text});
    return true;
}

// Source indexes refer to the old list, so the new one is built beside it and swapped in last.
// Pictures are copied, not moved, because a plan may name the same index twice.
void MediaTagEditor::set_pictures(std::span<const PicturePlanItem> plan) {
    std::vector<MediaPicture> pictures;
    pictures.reserve(plan.size());
    for (const auto& step : plan) {
        if (step.source && *step.source < tag_.pictures.size()) {
            pictures.push_back(tag_.pictures[*step.source]);
        } else {
            pictures.push_back(step.picture);
        }
    }
    tag_.pictures = std::move(pictures);
}

// The order matters: the key check walks object members, so the value must be known to be an
// object first.
Result<json::Json> decode_tag_library_edits(EditsSpan edits) {
    auto decoded = decode_structured_request(edits.data, edits.length, kMaxEditsLength);
    if (!decoded) return fail(decoded.take_error());
    if (!decoded->is_object()) return fail(kEditsNotObjectMessage);
    if (find_unknown_edit_key(*decoded)) return fail(kUnknownMetadataFieldMessage);
    return decoded;
}

// Changes are made step by step, so a failure can leave earlier edits in the tag; callers should
// write it out only after success.
Status apply_generic_edits(const json::Json& edits, GenericTagEditor& tag, PrimaryTagType primary,
                           MediaTagType tag_type) {
    MediaTag before;
    before.type = tag_type;
    before.items = tag.items();
    // Taken before the first change, so each plain field is compared with the text the tag had on
    // entry.
    const json::Json current = standard_fields_to_json(before);

    auto values = find_object_member(edits, "__values");
    if (!values) return fail(values.take_error());
    auto custom = find_object_member(edits, "__custom");
    if (!custom) return fail(custom.take_error());
    // Empty or absent sections pass for every tag type, so a caller may send the same object shape
    // everywhere.
    if (primary != PrimaryTagType::VorbisComments) {
        if (*values != nullptr && !(*values)->empty()) return fail(kMultipleValueEditingUnavailableMessage);
        if (*custom != nullptr && !(*custom)->empty()) return fail(kCustomEditingUnavailableMessage);
    }

    for (const auto& row : standard_field_table()) {
        // A field listed in __values is handled by the later loop, and its plain text is neither
        // applied nor checked.
        if (*values != nullptr && find_member(**values, row.key) != nullptr) continue;
        const json::Json* value = find_member(edits, row.key);
        if (value == nullptr) continue;
        if (!value->is_string()) return fail(kFieldsMustBeStringsMessage);
        const auto& text = value->get_ref<const std::string&>();
        const json::Json* now = find_member(current, row.key);
        // Comes before the length check, so unchanged text is accepted whatever its size. Skipping
        // also keeps further values of the field, which the removal below would drop.
        if (now != nullptr && now->is_string() && now->get_ref<const std::string&>() == text) continue;
        if (text.size() > kMaxFieldTextBytes || text.find('\0') != std::string::npos) {
            return fail(kInvalidMetadataFieldMessage);
        }
        const GenericItem item = standard_field_item(row, tag_type);
        tag.remove_items(item);
        // The companion goes even when the new text has no total: changing "3/12" to "4" must not
        // leave the 12 behind.
        if (row.companion) tag.remove_items(*row.companion);
        // Empty text deletes the field, since the removal has already happened.
        if (text.empty()) continue;
        // Rows shown this way must have a companion, which receives the part behind the slash.
        if (row.shown == ShownValue::NumberTotal) {
            NumberTotal split = split_number_total(text);
            if (!tag.insert_text(item, split.number)) return fail(std::string(row.key) + kNotWritableInFormatSuffix);
            if (split.total && !tag.insert_text(*row.companion, *split.total)) {
                return fail(kTrackTotalNotWritableMessage);
            }
            continue;
        }
        if (!tag.insert_text(item, text)) return fail(std::string(row.key) + kNotWritableInFormatSuffix);
    }

    if (*values != nullptr) {
        const auto fields = multiple_value_fields();
        for (const auto& [name, list] : json::members(**values)) {
            if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
                return fail(kUnknownMultipleValueFieldMessage);
            }
            auto texts = read_value_list(list);
            if (!texts) return fail(texts.take_error());
            // Each name from multiple_value_fields must also be a standard field, because the row
            // found is dereferenced at once.
            const GenericItem item = standard_field_item(*find_standard_field(name), tag_type);
            // Compared with the tag as it is now. An equal list keeps its items where they stand;
            // a reordered one is rewritten.
            if (item_texts_equal(tag.items(), item, *texts)) continue;
            tag.remove_items(item);
            for (const auto& text : *texts) {
                if (!tag.insert_text(item, text)) return fail(kMultipleValueFieldUnavailableMessage);
            }
        }
    }

    if (const json::Json* artwork = find_member(edits, "__artwork")) {
        if (auto applied = apply_artwork(*artwork, tag); !applied) return applied;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Report

MediaAnswer build_tag_library_report(MediaFileType type, MediaTag* shown, json::Json custom,
                                     std::vector<std::string> multi_writable,
                                     const std::optional<std::string>& read_only) {
    // The bounds are checked before any report is built, so an oversized tag yields an error and
    // keeps its picture data.
    if (shown != nullptr) {
        if (shown->pictures.size() > kMaxTagPictures) return fail(kShownArtworkBoundsMessage);
        std::uint64_t bytes = 0;
        for (const auto& picture : shown->pictures) bytes += picture.data.size();
        if (bytes > kMaxTagPictureBytes) return fail(kShownArtworkBoundsMessage);
    }
    const PrimaryTagType primary = primary_tag_type(type);
    const bool vorbis = primary == PrimaryTagType::VorbisComments;

    MediaReport report;
    report.custom_name_style = "vorbis";
    report.reserved_custom_names.assign(kReservedNames.begin(), kReservedNames.end());
    report.custom = custom.is_array() ? std::move(custom) : json::Json::array();
    report.custom_writable = vorbis;
    report.custom_multiple = vorbis;
    if (vorbis) report.multi_writable_fields = std::move(multi_writable);
    report.fields = shown != nullptr ? standard_fields_to_json(*shown) : json::Json::object();
    // Moves the image bytes out of `shown`; anything that needs them must run earlier.
    report.artwork = take_artwork_entries(shown);
    report.raw = collect_raw_items(shown, kMaxRawEntries);
    report.multiple = multiple_values_to_json(standard_field_table(), shown);
    // Derived from report.multiple, so that member must be filled first.
    report.warnings = multiple_value_warnings(report.multiple);
    report.format = std::string(media_file_type_name(type));
    report.tag_type = vorbis ? "VorbisComments" : "Id3v2";
    report.artwork_writable = true;
    report.writable_fields = writable_standard_fields(primary);
    json::Json answer = media_report_to_json(std::move(report), kTagLibraryReportOrder);
    if (read_only) return media_read_only_report(std::move(answer), *read_only);
    return answer;
}

}  // namespace fernlock::media
