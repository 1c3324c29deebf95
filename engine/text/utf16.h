// UTF-16 code units as stored in files, to and from the engine's UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernlock::text {

// Strict little-endian UTF-16 of an even number of bytes: surrogates only in
// pairs. Nothing for an odd length or an unpaired surrogate. U+0000 units are
// decoded like any other character.
std::optional<std::string> decode_utf16le(std::span<const std::uint8_t> bytes);

// Appends the little-endian UTF-16 form of a valid UTF-8 text (characters
// beyond the Basic Multilingual Plane as surrogate pairs).
void append_utf16le(std::vector<std::uint8_t>& out, std::string_view text);

}  // namespace fernlock::text
