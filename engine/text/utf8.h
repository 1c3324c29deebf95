// UTF-8 and Unicode helpers shared by the engine's readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernlock::text {

// Checks that the whole text is UTF-8. Answers nothing when it is, otherwise
// the validator's message: "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> validate_utf8(std::string_view bytes);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// written as the four characters \xHH; a UTF-8 text comes back unchanged.
std::string escape_invalid_utf8(std::string text);

// Decodes the code point that starts at `pos` of a text known to be valid
// UTF-8 and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Number of Unicode scalar values of a valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The first `characters` scalar values of a valid UTF-8 text (all of it when
// it is shorter).
std::string_view first_characters(std::string_view text, std::size_t characters);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Leading and trailing Unicode white space removed.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_leading_white_space(std::string_view text);
std::string_view trim_trailing_white_space(std::string_view text);

// Byte-wise equality with A-Z and a-z taken as the same letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// "0" to "9" only, whatever the locale.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace fernlock::text
