// Writing a value as compact JSON or as GCF that reads back as the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json.h"

namespace fernlock {

enum class StructuredFormatCode : std::uint32_t { Json = 0, Gcf = 1, Automatic = 2 };

inline constexpr std::uint64_t kStructuredLimit = 67108864;  // 64 MiB

Result<std::string> encode_structured_output(const json::Json& value, std::uint32_t format);

// encode_structured_output of the value that json::parse reads from `text`,
// failing where the reader fails. Compact JSON is written while the text is
// read, without building the value, wherever that gives the same bytes.
Result<std::string> transcode_structured_text(std::string_view text, std::uint32_t format);

}  // namespace fernlock
