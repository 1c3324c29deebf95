// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/") with "="
// padding, for binary data carried inside JSON text.
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernlock::text {

// Four characters for every three bytes, the last group padded with "=";
// no line breaks. Empty input gives the empty text.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`.
void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out);

// The decoded length of canonical base64 (alphabet A-Z a-z 0-9 + /, length a
// multiple of 4, "=" only as the padding the length requires, zero unused
// bits in the last character, no white space), or nothing when the text is
// not canonical. Allocates nothing, so callers can apply a size limit first.
std::optional<std::size_t> canonical_base64_size(std::string_view text);

// Decodes canonical base64; nothing when canonical_base64_size refuses it.
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

}  // namespace fernlock::text
