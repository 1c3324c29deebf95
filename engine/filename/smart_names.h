// Smart rename rules: a fixed chain of edits over the stem of a file's
// current name (template, find and replace, removals, trimming, spacing,
// case, insertion, prefix and suffix, numbering), then the checks that keep
// the result a safe name for the same folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json.h"

namespace fernlock::filename {

inline constexpr std::size_t kMaxSmartNameBytes = 1024;
inline constexpr std::size_t kMaxExtensionBytes = 8;
inline constexpr std::size_t kMaxRuleTextBytes = 512;
inline constexpr std::size_t kMaxIntermediateBytes = 4096;
inline constexpr std::uint64_t kMaxSmartIndex = 127;

// A decoded request whose action is "smart": {"ok":true,"filename":NAME} or
// the first failure.
Result<json::Json> apply_smart_rules(const json::Json& request);

// True when the rule object holds a key outside the known rules.
bool check_rule_keys(const json::Json& rules);

// The rule value readers: absent gives the default, a present value of the
// wrong kind or out of bounds fails with a message naming the key.
Result<std::string> read_rule_text(const json::Json& rules, std::string_view key);
Result<bool> read_rule_flag(const json::Json& rules, std::string_view key);
Result<bool> read_clean_spacing(const json::Json& rules);
Result<std::uint64_t> read_rule_number(const json::Json& object, std::string_view key, std::uint64_t fallback,
                                       std::uint64_t maximum);

// The find and replace step on the stem.
Result<std::string> apply_find_replace(std::string_view stem, const json::Json& rules);

Status check_intermediate_length(std::string_view text);

// Full Unicode case mappings, independent of the process locale.
std::string lower_case(std::string_view text);
std::string upper_case(std::string_view text);
// Upper-case mapping at word starts, lower-case elsewhere, character by
// character; letters, numbers and U+0027 continue a word.
std::string title_case(std::string_view text);

bool has_invalid_extension_char(std::string_view extension);
bool has_unsafe_filename_char(std::string_view text);
bool ends_with_space_or_dot(std::string_view text);

}  // namespace fernlock::filename
