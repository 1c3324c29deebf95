// The media report of an APEv2 tag: the standard fields through their item
// keys, every item in the raw listing, the items with custom keys, the
// binary cover items as artwork, and what an edit may change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "media/apev2.h"

namespace fernlock::ape {

inline constexpr std::size_t kMaxApeReportEntries = 512;
inline constexpr std::size_t kMaxApeValueCharacters = 1024;
inline constexpr const char* kBinaryOrLocatorValue = "[binary/locator]";

// A text or locator value split at every NUL, empty pieces kept; `limit`
// pieces at most (0: all), each cut to `characters` characters (0: uncut).
std::vector<std::string> split_nul_values(std::string_view value, std::size_t limit, std::size_t characters);
// The value list a report shows: at most 64 pieces of at most 4,096
// characters; a binary item has none.
std::vector<std::string> split_ape_values(const ApeItem& item);

// {key, value, readOnly}.
json::Json ape_raw_entry(const ApeItem& item);
// {key, value, values, readOnly}; read-only when the tag is, when the item is,
// for a non-text item, and when the key or the value list would be refused
// by a custom edit.
json::Json ape_item_to_json(const ApeItem& item, bool tag_read_only);

// One picture of the tag: its artwork entry and the item it shows.
struct ApeArtwork {
    json::Json entry;
    ApeItem item;
};

// The artwork of the binary cover items in item order, numbered from 0.
std::vector<ApeArtwork> ape_artwork_entries(const std::vector<ApeItem>& items);

// The report of a working tag; `format` is "Ape", "Mpc", "WavPack" or "Tak".
json::Json report_ape_tag(const ApeWorkingTag& tag, std::string_view format);

}  // namespace fernlock::ape
