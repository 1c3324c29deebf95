// The generic edit model and the report builder of the files the tag
// library reads: the edit steps work on a generic tag (items named by generic
// item, and pictures) behind `GenericTagEditor`, so every tag type shares one
// reading of the edits object and one set of messages. The tag-library path
// (ID3v2 files) and the Vorbis path each bring an editor for their tag and
// build their report here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "json/json.h"
#include "media/report.h"
#include "media/types.h"

namespace fernlock::media {

inline constexpr const char* kEditsNotObjectMessage = "Edits must be an object";
inline constexpr const char* kUnknownMetadataFieldMessage = "Unknown metadata field";
inline constexpr const char* kMultipleValueEditingUnavailableMessage =
    "Multiple-value editing unavailable for this container";
inline constexpr const char* kCustomEditingUnavailableMessage = "Custom editing unavailable for this container";
inline constexpr const char* kFieldsMustBeStringsMessage = "Fields must be strings";
inline constexpr const char* kInvalidMetadataFieldMessage = "Invalid metadata field";
inline constexpr const char* kNotWritableInFormatSuffix = " is not writable in this format";
inline constexpr const char* kTrackTotalNotWritableMessage = "Track total is not writable";
inline constexpr const char* kUnknownMultipleValueFieldMessage = "Unknown multiple-value field";
inline constexpr const char* kMultipleValueFieldUnavailableMessage = "Multiple-value field is unavailable";
inline constexpr const char* kArtworkMustBeArrayMessage = "Artwork must be an array";
inline constexpr const char* kTooManyArtworkItemsMessage = "At most 64 pictures are supported";
inline constexpr const char* kNewArtworkTooLargeMessage = "Artwork exceeds 16 MiB";
inline constexpr const char* kShownArtworkBoundsMessage =
    "Embedded artwork exceeds 64 pictures/16 MiB inspection bounds";
inline constexpr const char* kMultipleValuesWarningSuffix = ": multiple values; changing this field replaces them";

// Longest standard field text: 64 KiB.
inline constexpr std::size_t kMaxFieldTextBytes = 65536;
// Artwork bounds: pictures per request or shown tag, and image bytes.
inline constexpr std::size_t kMaxTagPictures = 64;
inline constexpr std::uint64_t kMaxTagPictureBytes = 16777216;
inline constexpr std::size_t kReservedCustomNameCount = 81;

// ---------------------------------------------------------------------------
// Small operations

// True when the edits object has a member other than the 22 standard fields,
// __values, __custom and __artwork.
bool find_unknown_edit_key(const json::Json& edits);

struct NumberTotal {
    std::string number;
    std::optional<std::string> total;
};
// Splits at the first "/"; without one the whole text is the number.
NumberTotal split_number_total(std::string_view text);

// The text items of `item`, in stored order, equal `texts` exactly.
bool item_texts_equal(std::span<const MediaItem> items, GenericItem item, std::span<const std::string> texts);

// One warning per member of `multiple` holding more than one value.
std::vector<std::string> multiple_value_warnings(const json::Json& multiple);

// The standard fields a plain edit can set in a tag of this primary type.
std::vector<std::string> writable_standard_fields(PrimaryTagType type);

// The 81 reserved custom names of every report of this path.
std::span<const std::string_view, kReservedCustomNameCount> tag_library_reserved_names();

// ---------------------------------------------------------------------------
// Generic tag editing

// A new picture (`source` empty) or one of the tag's current pictures kept
// as it is (`source` its index).
struct PicturePlanItem {
    std::optional<std::size_t> source;
    MediaPicture picture;  // used when `source` is empty
};

// A tag the shared edit steps can change.
class GenericTagEditor {
public:
    virtual ~GenericTagEditor() = default;

    // The items and pictures as the report builders read them, in stored order.
    virtual std::vector<MediaItem> items() const = 0;
    virtual std::vector<MediaPicture> pictures() const = 0;
    // Removes every item of the generic item.
    virtual void remove_items(GenericItem item) = 0;
    // Adds one text item; false when this tag type has no place for it.
    virtual bool insert_text(GenericItem item, const std::string& text) = 0;
    // Replaces the pictures by the plan's, in plan order.
    virtual void set_pictures(std::span<const PicturePlanItem> plan) = 0;
};

// The editor over our own model, for tags whose native form is written by
// other code (the Vorbis comment list). `holds` says which items the tag
// type can carry.
class MediaTagEditor final : public GenericTagEditor {
public:
    MediaTagEditor(MediaTag& tag, std::function<bool(GenericItem)> holds) : tag_(tag), holds_(std::move(holds)) {}

    std::vector<MediaItem> items() const override { return tag_.items; }
    std::vector<MediaPicture> pictures() const override { return tag_.pictures; }
    void remove_items(GenericItem item) override;
    bool insert_text(GenericItem item, const std::string& text) override;
    void set_pictures(std::span<const PicturePlanItem> plan) override;

private:
    MediaTag& tag_;
    std::function<bool(GenericItem)> holds_;
};

// Decodes an edits text (within 32 MiB) and checks that it is an object
// with only accepted members.
Result<json::Json> decode_tag_library_edits(EditsSpan edits);

// Applies the checked edits object to the primary tag: standard fields in
// table order, __values, __artwork. __custom is only checked for shape and
// gated here; a Vorbis comment list applies it afterwards. `tag_type` picks
// the generic item of `bpm`.
Status apply_generic_edits(const json::Json& edits, GenericTagEditor& tag, PrimaryTagType primary,
                           MediaTagType tag_type);

// ---------------------------------------------------------------------------
// Report

// The report of a tag-library file. `shown` is the shown tag or null (its
// pictures' bytes move into the report);
// `custom` and `multi_writable` are the Vorbis comment list's parts (an empty
// array and list for ID3v2 files). With `read_only` the report takes the
// read-only form (`media_read_only_report`) with that warning.
MediaAnswer build_tag_library_report(MediaFileType type, MediaTag* shown, json::Json custom,
                                     std::vector<std::string> multi_writable,
                                     const std::optional<std::string>& read_only = std::nullopt);

}  // namespace fernlock::media
