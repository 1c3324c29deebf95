// The value-list rule, the custom-name rule and the object-member lookup that
// every path accepting several values or custom names applies alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"

namespace fernlock {

inline constexpr std::size_t kMaxValues = 64;
inline constexpr std::size_t kMaxValueCharacters = 4096;
inline constexpr std::size_t kMaxCustomNameCharacters = 128;

// A JSON array of at most 64 strings of 1 to 4,096 characters without NUL.
Result<std::vector<std::string>> read_value_list(const json::Json& value);
// 1 to 128 characters, no surrounding white space, no control characters.
Status validate_custom_name(std::string_view name);
// Absent: nothing; an object: a pointer to it; anything else: "<key> must be an object".
Result<const json::Json*> find_object_member(const json::Json& object, std::string_view key);

}  // namespace fernlock
