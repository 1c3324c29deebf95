// The item keys of the APE family: the key each standard field is stored
// under, the 21 cover-art keys, the keys that belong to dedicated fields and
// the names a custom edit may not take.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace fernlock::ape {

inline constexpr std::size_t kApeCoverKeyCount = 21;
inline constexpr std::size_t kReservedCustomNameCount = 115;

// The key of a standard field ("title" gives "Title"); empty for a name that
// is no standard field.
std::string_view ape_key_for_field(std::string_view field);

// The key of picture type 0 to 20, nothing for any other type.
std::optional<std::string_view> ape_cover_key(unsigned type);
// The picture type whose cover key equals `key` ignoring ASCII case.
std::optional<unsigned> ape_cover_type(std::string_view key);

// True for a standard field's key, a cover-art key, one of the 67 keys with a
// meaning of their own and the four format words, all ignoring ASCII case.
bool is_dedicated_ape_key(std::string_view key);

// The 115 reserved names of the report, repeats kept.
std::span<const std::string_view, kReservedCustomNameCount> ape_reserved_custom_names();

}  // namespace fernlock::ape
