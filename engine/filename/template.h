// The filename service: %-templates filled from metadata fields and turned
// into safe file names with an audio extension, plus the character rules that
// the smart rename rules share with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json.h"

namespace fernlock::filename {

// All byte counts are UTF-8 bytes.
inline constexpr std::uint64_t kMaxRequestBytes = 524288;
inline constexpr std::size_t kMaxTemplateBytes = 512;
inline constexpr std::size_t kMaxValueBytes = 65536;
inline constexpr std::size_t kMaxBuiltBytes = 4096;
inline constexpr std::size_t kMaxFilenameBytes = 240;

// U+0000 to U+001F and U+007F to U+009F.
bool is_control_char(char32_t cp);
bool has_control_char(std::string_view text);
// Control characters and " * / : < > ? \ |
bool is_forbidden_filename_char(char32_t cp);
// Whether the part of `name` before its first dot, trailing white space
// removed and ASCII upper-cased, is CON, PRN, AUX, NUL, COM1-9 or LPT1-9.
bool has_reserved_device_stem(std::string_view name);
// One of the 30 supported audio extensions, already lower-cased.
bool is_supported_extension(std::string_view lower_extension);
std::string ascii_lower(std::string_view text);

// Field key of a short placeholder letter ("a") or long name ("artist").
std::optional<std::string_view> placeholder_field(std::string_view name);
// Every forbidden filename character replaced by "_".
std::string sanitize_filename_chars(std::string_view text);
// Trimmed, 1 to 3 ASCII letters or digits, upper-cased; nothing otherwise.
std::optional<std::string> normalize_provider_code(std::string_view text);

// Answers a decoded filename request: {"ok":true,"filename":NAME} or the
// message of the first failed check. A request whose action is "smart" goes
// to the smart rename rules.
Result<json::Json> build_filename(const json::Json& request);

// The template part of build_filename on its three members (each may be
// absent): the complete file name.
Result<std::string> build_template_filename(const json::Json* format, const json::Json* fields,
                                            const json::Json* extension);

}  // namespace fernlock::filename
