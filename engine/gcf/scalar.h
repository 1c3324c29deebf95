// The tokens of a GCF line: scalars, quoted strings, numbers, keys, field
// declaration lists and quote-aware splitting. Shared by the decoder and the
// encoder so that what one writes the other reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"

namespace fernlock::gcf {

using json::Json;

struct ScalarToken {
    enum class Kind { Null, Bool, Integer, Float, String, Missing, AttachmentMarker };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0.0;
    std::string text;
};

// The out_of_range message for an integer text.
std::string out_of_range_message(std::string_view integer_text);

// --- Matchers for the four text patterns --------------------------------
// ^[a-zA-Z_][a-zA-Z0-9_]*$
bool is_identifier(std::string_view text);
// ^-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?$
bool matches_number(std::string_view text);
// ^[+-]\.?[0-9]|^\.[0-9]|^0[0-9]
bool matches_number_look_alike(std::string_view text);
// \[[^\]]*\]\s*:   searched anywhere
bool contains_list_header(std::string_view text);

// --- Reading ---------------------------------------------------------------
// Reads one token exactly as cut out by the caller (nothing is trimmed).
Result<ScalarToken> parse_scalar(std::string_view token, bool tabular_cell);
// Reads a token that should be one double-quoted string.
Result<std::string> unquote_string(std::string_view token);
// Position of the first byte outside double quotes at which `stop(k)` holds;
// inside quotes a backslash escapes the next byte.
template <typename Stop>
std::optional<std::size_t> find_unquoted(std::string_view text, Stop stop) {
    bool quoted = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (quoted) {
            if (c == '\\') {
                ++k;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (stop(k)) {
            return k;
        }
    }
    return std::nullopt;
}
// Position of the double quote closing the one `text` begins with; a
// backslash escapes the next byte.
std::optional<std::size_t> closing_quote(std::string_view text);
// Calls visit(piece) for each piece of `text` cut at `delimiter` outside
// double quotes, the last piece always included; stops as soon as visit
// answers false. Answers whether every piece was visited.
template <typename Visit>
bool for_each_unquoted_piece(std::string_view text, char delimiter, Visit&& visit) {
    // The escaped byte is taken along; continuation bytes never matter here.
    std::size_t start = 0;
    const auto at_delimiter = [&](std::size_t k) { return text[start + k] == delimiter; };
    while (const auto cut = find_unquoted(text.substr(start), at_delimiter)) {
        if (!visit(text.substr(start, *cut))) return false;
        start += *cut + 1;
    }
    return visit(text.substr(start < text.size() ? start : text.size()));
}
// Splits at `delimiter` outside double quotes; the last piece is always given.
std::vector<std::string_view> split_unquoted(std::string_view text, char delimiter);
// The same cuts into `pieces` (cleared first), for a buffer kept across calls.
void split_unquoted_into(std::string_view text, char delimiter, std::vector<std::string_view>& pieces);
// Position of the first '}' outside double quotes.
std::optional<std::size_t> find_closing_brace(std::string_view text);
// Reads the field declaration list that `text` begins with.
Result<std::vector<std::string>> parse_field_list(std::string_view text);
// Trims and reads one piece of an inline list as a non-cell scalar value.
Result<Json> parse_scalar_item(std::string_view piece);
// The same for each piece of an inline list.
Result<std::vector<Json>> parse_scalar_items(const std::vector<std::string_view>& pieces);

// --- Writing ---------------------------------------------------------------
bool needs_quotes(std::string_view text);
std::string quote_string(std::string_view text);
void append_quoted(std::string& out, std::string_view text);
// The token of a scalar; `delimiter` is '|' for cells, ',' for inline list
// items and 0 elsewhere. Arrays and objects are written "-".
std::string format_scalar(const Json& value, char delimiter = 0);
void append_scalar(std::string& out, const Json& value, char delimiter = 0);
// The text of a number, or a failure carrying the out_of_range message (the
// decimal text of the number is then `decimal_text`).
Result<std::string> format_number(const Json& number);
void append_number(std::string& out, const Json& number);
std::string format_key(std::string_view key);
void append_key(std::string& out, std::string_view key);
// One cell token per column: "~" for an absent member, "-" for null.
std::vector<std::string> format_row_cells(const Json& row, const std::vector<std::string>& columns);

}  // namespace fernlock::gcf
