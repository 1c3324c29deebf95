// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/") with "="
// padding, for binary data carried inside JSON text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fernlock::text {

// Four characters for every three bytes, the last group padded with "=";
// no line breaks. Empty input gives the empty text.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace fernlock::text
