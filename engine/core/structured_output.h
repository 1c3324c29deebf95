// Writing a value as compact JSON or as GCF that reads back as the same value.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "json/json.h"

namespace fernlock {

enum class StructuredFormatCode : std::uint32_t { Json = 0, Gcf = 1, Automatic = 2 };

inline constexpr std::uint64_t kStructuredLimit = 67108864;  // 64 MiB

Result<std::string> encode_structured_output(const json::Json& value, std::uint32_t format);

}  // namespace fernlock
