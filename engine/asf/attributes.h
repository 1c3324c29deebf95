// One logical ASF attribute name can live in four places of the header: a
// Content Description string, an Extended Content Description descriptor, a
// Metadata record or a Metadata Library record. These operations flatten the
// tree into one list in storage precedence and derive the native values of a
// name, which the report shows and the edits compare against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "asf/header.h"
#include "core/result.h"

namespace fernlock::asf {

inline constexpr const char* kScopedValuesMessage = "Scoped/non-text native ASF values are read only";

// One row of the field table: a standard field key and its attribute name.
struct AsfFieldRow {
    std::string_view key;
    std::string_view attribute;
    bool multiple_value;
    bool numeric;  // DWORD, QWORD and WORD values count as text
};

inline constexpr std::array<AsfFieldRow, 22> kAsfFieldTable = {{
    {"title", "Title", true, false},
    {"artist", "Author", true, false},
    {"album", "WM/AlbumTitle", true, false},
    {"year", "WM/Year", false, true},
    {"track", "WM/TrackNumber", false, true},
    {"genre", "WM/Genre", true, false},
    {"comment", "Description", false, false},
    {"albumArtist", "WM/AlbumArtist", true, false},
    {"composer", "WM/Composer", true, false},
    {"conductor", "WM/Conductor", true, false},
    {"lyricist", "WM/Writer", true, false},
    {"publisher", "WM/Publisher", true, false},
    {"copyright", "Copyright", false, false},
    {"language", "WM/Language", true, false},
    {"disc", "WM/PartOfSet", false, true},
    {"isrc", "WM/ISRC", false, false},
    {"key", "WM/InitialKey", false, false},
    {"bpm", "WM/BeatsPerMinute", false, true},
    {"grouping", "WM/ContentGroupDescription", true, false},
    {"subtitle", "WM/SubTitle", true, false},
    {"catalog", "WM/CatalogNo", false, false},
    {"barcode", "WM/Barcode", false, false},
}};

inline constexpr std::string_view kPictureName = "WM/Picture";
inline constexpr std::string_view kTrackName = "WM/Track";
// The Content Description strings as attribute names, in slot order.
inline constexpr std::array<std::string_view, kContentSlotCount> kContentSlotNames = {
    "Title", "Author", "Copyright", "Description", "Rating"};

const AsfFieldRow* find_asf_field(std::string_view key);
// The 24 names custom edits may not use: the field table's, "WM/Picture", "WM/Track".
std::vector<std::string> asf_reserved_names();
bool is_reserved_asf_name(std::string_view name);

// The full Unicode lower-case form under which names are compared.
std::string asf_name_key(std::string_view name);
bool asf_names_equal(std::string_view a, std::string_view b);

bool is_scoped(const AsfAttribute& a);
int asf_storage_rank(AsfStorage storage);

// Every attribute of the tree in tree order; Content Description strings of
// non-zero length become attributes of storage ContentDescription.
std::vector<AsfAttribute> collect_asf_attributes(const std::vector<AsfObject>& objects);
std::vector<AsfAttribute> collect_asf_attributes_named(const std::vector<AsfObject>& objects, std::string_view name);
// Stable sort by storage rank: the storage order.
void sort_asf_attributes(std::vector<AsfAttribute>& attributes);

// The native values of the attributes of one name, already in storage order.
Result<std::vector<std::string>> asf_native_values_of(const std::vector<const AsfAttribute*>& attributes,
                                                      bool numeric_allowed);
Result<std::vector<std::string>> asf_native_values(const std::vector<AsfObject>& objects, std::string_view name,
                                                   bool numeric_allowed);

}  // namespace fernlock::asf
