// How the standard fields live in a CAF information chunk: the key each
// field is written under and the aliases read beside it, the comma lists of
// the list fields, the state of a field (its values or why it is read only),
// the names a custom entry may take, and the one operation that changes the
// entry list.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "caf/layout.h"
#include "core/result.h"

namespace fernlock::caf {

inline constexpr std::size_t kReservedNameCount = 26;
inline constexpr const char* kListCommaMessage =
    "CAF list values cannot contain commas; commas separate native values";
inline constexpr const char* kCustomNameMessage =
    "CAF custom names need an uppercase character; reserved/private/date names are protected";
inline constexpr const char* kConflictingAliasesReason = "Conflicting CAF aliases are read only";
inline constexpr const char* kMidiReason = "MIDI overrides CAF key/tempo text";
inline constexpr char kValueSeparator = ',';

// The keys of a standard field, main key first; empty for any other name.
std::span<const std::string_view> caf_keys_for_field(std::string_view field);
// Whether the field stores a comma list (the 12 multiple-value fields).
bool is_caf_list_field(std::string_view field);
// Every key of the table, each field's main key before its aliases.
std::span<const std::string_view, kReservedNameCount> caf_reserved_names();
bool is_caf_reserved_name(std::string_view key);
// Whether the stored key bytes are one of the field's keys.
bool caf_entry_matches_field(const CafInfoEntry& entry, std::string_view field);

std::vector<std::string> split_caf_list_value(std::string_view text, bool list_field);
Result<std::string> join_caf_list_value(std::span<const std::string> values);

// Either the field's current values or the reason it may not be changed.
struct CafFieldState {
    std::optional<std::string> read_only_reason;
    std::vector<std::string> values;
};

CafFieldState resolve_caf_aliases(std::span<const CafInfoEntry> entries, bool midi_present, std::string_view field);
CafFieldState resolve_caf_aliases(const CafLayout& layout, std::string_view field);

// The value-list rule over stored pieces (at most 64, each 1 to 4,096
// characters without NUL): its message on refusal.
Status check_caf_value_list(std::span<const std::string> values);

Status check_caf_custom_name(std::string_view name);

// The first entry whose key is exactly `key`, or null.
const CafInfoEntry* find_caf_entry(std::span<const CafInfoEntry> entries, std::string_view key);

// The empty text removes every entry under `key`; another text replaces the
// first entry's value in place or appends a new entry.
void set_caf_key(std::vector<CafInfoEntry>& entries, std::string_view key, std::string_view text);

}  // namespace fernlock::caf
