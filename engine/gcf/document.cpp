/*
 * Supplies the small reading steps of the GCF decoder: testing a line's indentation, reading
 * counts and keys, turning scalar tokens into JSON values, and quoting text for messages. The
 * functions share no state and can be called in any order. Counts pass through the plain number
 * reader, which checks digits and overflow, while the count reader adds the stricter leading-zero
 * rule. Refusals come back as an empty optional or a failed Result.
 */
#include "gcf/document.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text/utf8.h"

namespace fernlock::gcf {

namespace {

// Characters that would be invisible or ambiguous in a message are written by
// code instead of as themselves.
bool needs_code_escape(UChar32 c) {
    // The plain space belongs to U_SPACE_SEPARATOR, so it must be let through before the switch;
    // other spaces, such as U+00A0, are escaped.
    if (c == 0x20) return false;
    // A combining mark such as U+0301 would otherwise be drawn onto the character before it.
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

void append_code_escape(std::string& out, std::uint32_t code) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    // Digits come out lowest first and are then written in reverse: 0x200b is stored as b, 0, 0,
    // 2. Testing at the end gives code 0 its one digit, and 32 bits fill at most the eight places.
    do {
        digits[n++] = kHex[code & 0xF];
        code >>= 4;
    } while (code != 0);
    out += "\\u{";
    while (n > 0) out.push_back(digits[--n]);
    out.push_back('}');
}

}  // namespace

bool has_indent(std::string_view line, std::size_t depth) {
    const std::size_t width = 2 * depth;
    // Keeps the loop's index within the line; depth 0 accepts even an empty line.
    if (line.size() < width) return false;
    for (std::size_t k = 0; k < width; ++k) {
        if (line[k] != ' ') return false;
    }
    return true;
}

std::optional<std::uint64_t> read_plain_number(std::string_view text) {
    // Drops one sign only, so "+" alone and "++1" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. At
        // 1844674407370955161 a further digit 5 reaches the maximum exactly, while 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Result<std::uint64_t> parse_count(std::string_view text) {
    const auto refuse = [&] { return fail("invalid_count: " + std::string(text)); };
    if (text == "0") return std::uint64_t{0};
    if (text.empty() || text.front() == '0') return refuse();
    const std::optional<std::uint64_t> value = read_plain_number(text);
    if (!value) return refuse();
    return *value;
}

Result<std::string> parse_member_key(std::string_view raw) {
    const std::string_view key = text::trim_white_space(raw);
    // A lone quote mark stays a literal key. The closing quote isn't checked here;
    // unquote_string's result is returned as it is, failure included.
    if (key.size() >= 2 && key.front() == '"') return unquote_string(key);
    return std::string(key);
}

Result<Json> scalar_to_value(ScalarToken token) {
    using Kind = ScalarToken::Kind;
    switch (token.kind) {
        case Kind::Null:
            return Json(nullptr);
        case Kind::Bool:
            return Json(token.boolean);
        case Kind::Integer:
            // Only negatives stay signed; zero and above are stored as unsigned.
            if (token.integer < 0) return Json(token.integer);
            return Json(static_cast<std::uint64_t>(token.integer));
        case Kind::Float:
            // An exponent beyond the double range reads as infinity, which
            // JSON cannot hold.
            if (!std::isfinite(token.number)) return Json(std::uint64_t{0});
            return Json(token.number);
        case Kind::String:
            return Json(std::move(token.text));
        case Kind::Missing:
            return fail("invalid_missing: ~ in non-tabular context");
        case Kind::AttachmentMarker:
            return fail("invalid_attachment_marker: ^ in non-tabular context");
    }
    return Json(nullptr);
}

std::string quoted_content(std::string_view content) {
    std::string out;
    out.reserve(content.size() + 2);
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(content.size(), INT32_MAX));
    std::int32_t pos = 0;
    while (pos < length) {
        const std::int32_t start = pos;
        UChar32 c;
        // Moves pos past the sequence read and makes c negative when it is ill-formed.
        U8_NEXT(bytes, pos, length, c);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0) {
            // Not UTF-8 (the decoder's callers check this first).
            append_code_escape(out, 0xFFFD);
        } else if (needs_code_escape(c)) {
            append_code_escape(out, static_cast<std::uint32_t>(c));
        } else {
            out.append(content.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace fernlock::gcf
