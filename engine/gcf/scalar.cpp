/*
 * Converts single values between their text form and typed data, in both directions. Reading
 * classifies a token by its first bytes and overall shape, sends quoted tokens through the
 * unescaper, and falls back to a plain string when no other form fits. Writing takes the reverse
 * decision: a string is left bare only when none of the quoting tests fires, so those tests must
 * cover the forms that the reader would take for something else. Field lists, keys and table rows
 * are built on the same pieces. The only shared state is constant byte tables, one of which serves
 * both unescaping and escaping so that the two sides agree.
 */
#include "gcf/scalar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "gcf/document.h"
#include "text/utf8.h"

namespace fernlock::gcf {

namespace {

constexpr bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr bool is_identifier_char(char c) { return is_identifier_start(c) || text::is_ascii_digit(c); }

// Either letter case is accepted. The -1 for any other byte is what hex4 tests for, so it must
// stay outside 0..15.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16-bit code of four hexadecimal digits, or -1.
int hex4(const char* p) {
    // Reads exactly four bytes without a length check, so the caller must first make sure that
    // they exist. Four digits give at most 0xFFFF, which keeps -1 free as the failure value.
    int value = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = hex_value(p[k]);
        if (digit < 0) return -1;
        value = (value << 4) | digit;
    }
    return value;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The window of an escape's four bytes for a message, widened to the end of a
// character it cuts so that the message stays UTF-8.
std::string_view escape_window(std::string_view token, std::size_t start) {
    // The callers have already checked that four bytes follow start. The widening takes at most
    // three more, the largest number of continuation bytes a UTF-8 character can have.
    std::size_t end = start + 4;
    while (end < token.size() && end < start + 7 && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) ++end;
    return token.substr(start, end - start);
}

// Bytes that end a run of plain text inside a quoted string.
constexpr std::array<bool, 256> make_unquote_stops() {
    // Indexed by unsigned byte value, so callers must cast from char first; a negative char would
    // index outside the table. Bytes from 0x80 up are not stops, which lets UTF-8 text pass
    // through in whole runs.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}
constexpr auto kUnquoteStops = make_unquote_stops();

// Bytes that quoting writes as an escape: the same set.
constexpr const auto& kEscapeBytes = kUnquoteStops;

// Bytes that may decide the character scan of needs_quotes: the ASCII ones
// that force quotes outright and the lead bytes of the forcing non-ASCII
// characters, which are then looked at closer.
constexpr std::array<bool, 256> make_quote_scan() {
    // A flagged ASCII byte settles the answer alone, while a flagged lead byte only asks for a
    // look at the bytes after it. A new forcing character needs its lead byte here as well as a
    // case in has_forcing_character, or the scan will skip it.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table[','] = true;
    table['\\'] = true;
    table['|'] = true;
    table[0xC2] = true;
    table[0xE1] = true;
    table[0xE2] = true;
    table[0xE3] = true;
    table[0xEF] = true;
    return table;
}
constexpr auto kQuoteScan = make_quote_scan();

// Whether the text holds a character that can only be written quoted: the
// delimiters, quote and backslash, C0 and C1 controls, and the invisible
// spaces (U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000, U+FEFF).
bool has_forcing_character(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (!kQuoteScan[c]) continue;
        if (c < 0x80) return true;
        // Bytes past the end read as 0, which lies in none of the ranges below, so a character cut
        // off at the end of the text never matches.
        const unsigned char b1 = i + 1 < n ? p[i + 1] : 0;
        const unsigned char b2 = i + 2 < n ? p[i + 2] : 0;
        switch (c) {
            case 0xC2:
                // C2 80 to C2 9F are the C1 controls and C2 A0 is U+00A0, so one range covers
                // both.
                if (b1 >= 0x80 && b1 <= 0xA0) return true;
                break;
            case 0xE1:
                if (b1 == 0x9A && b2 == 0x80) return true;
                break;
            case 0xE2:
                // With the lead bytes E2 80, the third byte gives the low bits: 80..8A is
                // U+2000..U+200A, A8 and A9 are U+2028 and U+2029, and AF is U+202F.
                if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return true;
                if (b1 == 0x81 && b2 == 0x9F) return true;
                break;
            case 0xE3:
                if (b1 == 0x80 && b2 == 0x80) return true;
                break;
            case 0xEF:
                if (b1 == 0xBB && b2 == 0xBF) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// Decimal text of an integer into `buf` (at least 21 bytes); answers the end.
template <class Int>
std::string_view write_integer(char* buf, Int value) {
    // The result is a view into buf with no terminating zero, so it is valid only while buf lives
    // and is unchanged. The longest 64-bit value takes 20 characters, so the conversion cannot run
    // out of room in a 24-byte buffer.
    const char* end = std::to_chars(buf, buf + 24, value).ptr;
    return std::string_view(buf, static_cast<std::size_t>(end - buf));
}

// A double token that lies beyond the double range: infinity when its decimal
// magnitude is large, a zero when it is small. The token matches the number
// pattern and held at least one non-zero digit.
double out_of_range_double(std::string_view token) {
    // Adds the position of the first non-zero digit to the written exponent. For "123e400" the
    // position is 2 and the sum 402, giving infinity; for "0.001e-400" it is -3 and the sum -403,
    // giving zero. Looking at the exponent alone would misjudge tokens with long runs of digits or
    // zeros.
    const bool negative = token.front() == '-';
    std::size_t i = negative ? 1 : 0;
    // Decimal exponent of the leading non-zero digit (0 for the units place).
    long long lead = 0;
    bool found = false;
    const std::size_t int_begin = i;
    while (i < token.size() && text::is_ascii_digit(token[i])) ++i;
    for (std::size_t k = int_begin; k < i; ++k) {
        if (token[k] != '0') {
            found = true;
            // Counts the integer digits after this one: in "0450" the 4 has two behind it, so lead
            // is 2.
            lead = static_cast<long long>(i - k) - 1;
            break;
        }
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        for (long long k = 1; i < token.size() && text::is_ascii_digit(token[i]); ++i, ++k) {
            if (!found && token[i] != '0') {
                found = true;
                // The first digit after the point has k = 1 and weighs 10^-1. Once found is set,
                // later digits no longer move lead.
                lead = -k;
            }
        }
    }
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        // Reading token[i] without a bounds check relies on the number pattern, which demands at
        // least one digit after the e and its optional sign.
        if (token[i] == '+' || token[i] == '-') exp_negative = token[i++] == '-';
        for (; i < token.size(); ++i) {
            // Saturate: any exponent this large is already far out of range.
            if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (token[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    // The token is already known to lie outside the double range, so the sign of the sum is enough
    // to tell too large from too small. A negative token yields -infinity or -0.0.
    const double magnitude = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// Writes a finite double: "0" for either zero, fixed notation for 1e-6 <= |x| < 2^53,
// exponent notation otherwise, always with the shortest round-trip digits.
void append_double(std::string& out, double x) {
    // The comparison is also true for -0.0, so the sign of a negative zero is dropped in the
    // output.
    if (x == 0.0) {
        out.push_back('0');
        return;
    }
    const double magnitude = std::fabs(x);
    char buf[40];
    // Without a precision argument, to_chars produces the fewest digits that read back as the same
    // double. The code below only moves the point and rewrites the exponent; it never rounds
    // again.
    const auto result = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    // buf holds "D[.DDD]e(+|-)XX".
    const char* end = result.ptr;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)));
    // Shortest round-trip output of a double has at most 17 significant digits, so 24 bytes are
    // enough once the point is left out.
    char digits[24];
    std::size_t n = 0;
    for (const char* p = buf; p < e; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    const bool exp_negative = e[1] == '-';
    int exponent = 0;
    // The exponent always carries a sign at e[1], so its digits start at e + 2.
    for (const char* p = e + 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (exp_negative) exponent = -exponent;

    if (x < 0) out.push_back('-');
    // The upper bound is 2^53; below it, each whole number has an exact double. The test uses the
    // magnitude, since the minus sign is already written.
    if (magnitude >= 1e-6 && magnitude < 9007199254740992.0) {
        if (exponent >= 0) {
            const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            // The digits do not reach the units place, so zeros fill the gap. 1500 arrives as
            // "1.5e+03": digits "15", int_len 4, two zeros added.
            if (n <= int_len) {
                out.append(digits, n);
                out.append(int_len - n, '0');
            } else {
                // The point falls inside the digits: 123.45 has digits "12345" and exponent 2, so
                // int_len is 3 and the split gives "123" and "45".
                out.append(digits, int_len);
                out.push_back('.');
                out.append(digits + int_len, n - int_len);
            }
        } else {
            out.append("0.");
            // An exponent of -1 puts the first digit right after the point, and each step lower
            // adds one zero: 0.00012 has exponent -4 and gets three zeros before "12".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, n);
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp_negative ? '-' : '+');
    char exp_buf[24];
    // Writing the exponent again from its value removes the zero padding of to_chars, so "1e-07"
    // comes out as "1e-7".
    out.append(write_integer(exp_buf, exp_negative ? -exponent : exponent));
}

// Held as unsigned so that an unsigned value can be compared with it without a signed conversion.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// Shared by the reader and by format_number, so a number refused on either side gives the same
// message.
std::string out_of_range_message(std::string_view integer_text) {
    std::string message = "out_of_range: integer ";
    message.append(integer_text);
    message.append(
        " is outside the canonical int64 domain [-9223372036854775808, 9223372036854775807]; model larger "
        "values as strings (SPEC 2.3.2)");
    return message;
}

// --- Matchers ----------------------------------------------------------------

bool is_identifier(std::string_view text) {
    // Only ASCII letters, digits and underscore pass, with no digit in front. Empty text is
    // refused, which makes append_key quote an empty key and parse_field_list reject a bare empty
    // name.
    if (text.empty() || !is_identifier_start(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!is_identifier_char(text[i])) return false;
    }
    return true;
}

// Accepts the JSON number grammar and nothing around it. A leading 0 must stand alone in the
// integer part: "01" stops after the 0, i is 1 while n is 2, and the last test fails. "-", "1."
// and "1e" fail for want of a digit. parse_scalar and out_of_range_double index and convert on the
// strength of this check.
bool matches_number(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    if (i >= n) return false;
    if (text[i] == '0') {
        ++i;
    } else if (text[i] >= '1' && text[i] <= '9') {
        while (i < n && text::is_ascii_digit(text[i])) ++i;
    } else {
        return false;
    }
    if (i < n && text[i] == '.') {
        ++i;
        if (i >= n || !text::is_ascii_digit(text[i])) return false;
        while (i < n && text::is_ascii_digit(text[i])) ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (i >= n || !text::is_ascii_digit(text[i])) return false;
        while (i < n && text::is_ascii_digit(text[i])) ++i;
    }
    return i == n;
}

// Catches text that resembles a number although matches_number may refuse it, such as "+5", "-.5",
// ".5" and "007". The reader takes these as strings, but needs_quotes still quotes them. Only the
// start is examined, so "007abc" counts too.
bool matches_number_look_alike(std::string_view text) {
    if (text.size() < 2) return false;
    const char c = text[0];
    if (c == '+' || c == '-') {
        if (text::is_ascii_digit(text[1])) return true;
        return text[1] == '.' && text.size() >= 3 && text::is_ascii_digit(text[2]);
    }
    return (c == '.' || c == '0') && text::is_ascii_digit(text[1]);
}

// Looks for a bracket pair followed by a colon, with optional white space between the two: "a[3] :
// x" matches, while "a[3] b:" does not. What stands inside the brackets plays no part.
bool contains_list_header(std::string_view text) {
    // Every "[" before a given "]" closes at that same "]", so each bracket
    // run is tried once and the search stays linear.
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find('[', pos);
        if (open == std::string_view::npos) return false;
        const std::size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) return false;
        std::size_t i = close + 1;
        while (i < text.size()) {
            if (text[i] == ':') return true;
            // The decoder moves next past one whole character, and i follows only when that
            // character was white space, so multi-byte spaces are stepped over intact.
            std::size_t next = i;
            if (!text::is_white_space(text::next_code_point(text, next))) break;
            i = next;
        }
        pos = close + 1;
    }
}

// --- Reading -------------------------------------------------------------------

Result<ScalarToken> parse_scalar(std::string_view token, bool tabular_cell) {
    ScalarToken out;
    // An empty token is an empty string and not null, which is spelled "-". It also has to be
    // handled before token[0] is read.
    if (token.empty()) {
        out.kind = ScalarToken::Kind::String;
        return out;
    }
    const char first = token[0];
    if (first == '"') {
        auto text = unquote_string(token);
        if (!text) return fail(text.take_error());
        out.kind = ScalarToken::Kind::String;
        out.text = std::move(text.value());
        return out;
    }
    if (token.size() == 1) {
        switch (first) {
            case '~':
                // Missing values and attachment markers have meaning only in a table row;
                // elsewhere a bare one is an error instead of a string.
                if (!tabular_cell) return fail("invalid_missing: ~ outside tabular row cell");
                out.kind = ScalarToken::Kind::Missing;
                return out;
            case '^':
                if (!tabular_cell) return fail("invalid_attachment_marker: ^ outside tabular row cell");
                out.kind = ScalarToken::Kind::AttachmentMarker;
                return out;
            case '-':
                out.kind = ScalarToken::Kind::Null;
                return out;
            default:
                break;
        }
    }
    if (token == "true" || token == "false") {
        out.kind = ScalarToken::Kind::Bool;
        out.boolean = first == 't';
        return out;
    }
    if ((first == '-' || text::is_ascii_digit(first)) && matches_number(token)) {
        const char* begin = token.data();
        const char* end = begin + token.size();
        // The spelling decides the type, not the value: "1.0" and "1e3" are floats, "1" is an
        // integer.
        const bool is_float = token.find_first_of(".eE") != std::string_view::npos;
        if (!is_float) {
            std::int64_t value = 0;
            const auto result = std::from_chars(begin, end, value);
            // The token already matches the number pattern, so range is the only reason left for
            // this conversion to fail. "9223372036854775808" is refused and never turned into a
            // float.
            if (result.ec != std::errc{}) return fail(out_of_range_message(token));
            out.kind = ScalarToken::Kind::Integer;
            out.integer = value;
            return out;
        }
        double value = 0.0;
        const auto result = std::from_chars(begin, end, value);
        // from_chars leaves value untouched on a range error and does not say in which direction,
        // so the token is examined again to choose infinity or zero.
        if (result.ec == std::errc::result_out_of_range) {
            value = out_of_range_double(token);
        }
        out.kind = ScalarToken::Kind::Float;
        out.number = value;
        return out;
    }
    out.kind = ScalarToken::Kind::String;
    out.text.assign(token);
    return out;
}

// Expects the opening quote at the first byte and the closing one at the very last. Each pass
// copies a plain run, then handles the one stop byte that ended it: a quote finishes, a control
// byte fails, a backslash starts an escape.
Result<std::string> unquote_string(std::string_view token) {
    const std::size_t n = token.size();
    if (n < 2 || token[0] != '"') return fail("unterminated_quote");
    std::string out;
    out.reserve(n - 2);
    std::size_t i = 1;
    while (i < n) {
        // Copy the run of plain bytes in one go.
        std::size_t run = i;
        while (run < n && !kUnquoteStops[static_cast<unsigned char>(token[run])]) ++run;
        if (run > i) out.append(token.data() + i, run - i);
        i = run;
        if (i >= n) break;
        const char c = token[i];
        if (c == '"') {
            // The first unescaped quote ends the string, so anything behind it is an error,
            // including white space; callers have to trim beforehand.
            if (i + 1 != n) return fail("trailing_characters: after closing quote");
            return out;
        }
        if (c != '\\') {
            const auto byte = static_cast<unsigned char>(c);
            std::string message = "invalid_escape: unescaped control U+00";
            message.push_back(kHexDigits[byte >> 4]);
            message.push_back(kHexDigits[byte & 0xF]);
            return fail(std::move(message));
        }
        if (i + 1 >= n) return fail("unterminated_quote");
        const char escape = token[i + 1];
        switch (escape) {
            case '"': out.push_back('"'); break;
            case '/': out.push_back('/'); break;
            case '\\': out.push_back('\\'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                const std::size_t p = i;
                // The last of the four digits sits at p + 5. This check is what allows hex4 to
                // read them.
                if (p + 5 >= n) return fail("invalid_escape: incomplete unicode");
                const int high = hex4(token.data() + p + 2);
                if (high < 0) {
                    std::string message = "invalid_escape: invalid unicode \\u";
                    message.append(escape_window(token, p + 2));
                    return fail(std::move(message));
                }
                if (high >= 0xD800 && high <= 0xDBFF) {
                    // A high surrogate needs a second escape directly after it, filling p + 6 to p
                    // + 11, so the length is tested before those bytes are read.
                    if (p + 11 >= n || token[p + 6] != '\\' || token[p + 7] != 'u') {
                        return fail("invalid_surrogate: isolated high surrogate");
                    }
                    const int low = hex4(token.data() + p + 8);
                    if (low < 0) {
                        std::string message = "invalid_surrogate: invalid low surrogate \\u";
                        message.append(escape_window(token, p + 8));
                        return fail(std::move(message));
                    }
                    if (low < 0xDC00 || low > 0xDFFF) return fail("invalid_surrogate: expected low surrogate");
                    // Each half gives ten bits on top of 0x10000. For D83D and DE00 this is
                    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    const char32_t cp = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                                        (static_cast<char32_t>(low) - 0xDC00);
                    text::append_utf8(out, cp);
                    i = p + 12;
                    // Continues the outer while loop, so the two-byte step after the switch is
                    // skipped; i already stands behind both escapes.
                    continue;
                }
                if (high >= 0xDC00 && high <= 0xDFFF) return fail("invalid_surrogate: isolated low surrogate");
                text::append_utf8(out, static_cast<char32_t>(high));
                i = p + 6;
                continue;
            }
            default: {
                // Name the whole character, which may be more than one byte.
                std::size_t end = i + 2;
                while (end < n && end < i + 5 && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) ++end;
                std::string message = "invalid_escape: unknown \\";
                message.append(token.substr(i + 1, end - (i + 1)));
                return fail(std::move(message));
            }
        }
        // Reached by the two-byte escapes only; the unicode cases move i themselves and the
        // default case returns.
        i += 2;
    }
    return fail("unterminated_quote");
}

// Takes text[0] to be the opening quote and starts behind it. A backslash skips the byte after it,
// so an escaped quote does not count: in "a\"b" the answer is index 5. The escapes themselves are
// not checked here; unquote_string does that.
std::optional<std::size_t> closing_quote(std::string_view text) {
    for (std::size_t k = 1; k < text.size(); ++k) {
        if (text[k] == '\\') {
            ++k;
        } else if (text[k] == '"') {
            return k;
        }
    }
    return std::nullopt;
}

// Clears the vector but keeps its capacity, so a caller splitting many lines can pass the same one
// again. The pieces are views and own no bytes.
void split_unquoted_into(std::string_view text, char delimiter, std::vector<std::string_view>& pieces) {
    pieces.clear();
    for_each_unquoted_piece(text, delimiter, [&](std::string_view piece) {
        pieces.push_back(piece);
        return true;
    });
}

std::vector<std::string_view> split_unquoted(std::string_view text, char delimiter) {
    std::vector<std::string_view> pieces;
    split_unquoted_into(text, delimiter, pieces);
    return pieces;
}

std::optional<std::size_t> find_closing_brace(std::string_view text) {
    return find_unquoted(text, [&](std::size_t k) { return text[k] == '}'; });
}

// Reads the names between the opening brace and the first closing brace outside quotes. Text after
// that brace is ignored, so a caller that cares must look at it. Any bad or repeated name fails
// the whole list.
Result<std::vector<std::string>> parse_field_list(std::string_view text) {
    if (text.size() < 2 || text[0] != '{') return fail("invalid field declaration: " + std::string(text));
    const auto close = find_closing_brace(text);
    if (!close) return fail("invalid field declaration: " + std::string(text));
    std::vector<std::string> names;
    // The brace directly follows the opening one, so "{}" is a valid list with no names.
    if (*close == 1) return names;

    const auto pieces = split_unquoted(text.substr(1, *close - 1), ',');
    // Bounded by the pieces already cut, so the names never move and the
    // duplicate index may point into them.
    names.reserve(pieces.size());
    constexpr std::size_t kLinearLimit = 16;
    std::unordered_set<std::string_view> seen;
    for (const auto piece : pieces) {
        const std::string_view trimmed = text::trim_white_space(piece);
        std::string name;
        // The length test keeps a lone quote, which is both front and back, from passing as a
        // quoted name. A quoted name may be empty or hold any character that unquote_string
        // accepts.
        if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
            auto unquoted = unquote_string(trimmed);
            if (!unquoted) return fail(unquoted.take_error());
            name = std::move(unquoted.value());
        } else if (is_identifier(trimmed)) {
            name.assign(trimmed);
        } else {
            return fail("invalid field name: " + std::string(trimmed));
        }
        bool duplicate = false;
        // Up to 16 pieces are compared with the earlier names directly; longer lists use the hash
        // set, which avoids quadratic work. Names are compared after unquoting, so a and "a" are
        // duplicates.
        if (pieces.size() <= kLinearLimit) {
            for (const auto& earlier : names) {
                if (earlier == name) {
                    duplicate = true;
                    break;
                }
            }
        } else {
            duplicate = seen.count(name) != 0;
        }
        if (duplicate) return fail("duplicate_field_name: " + name);
        names.push_back(std::move(name));
        // Inserts the stored string because name has just been moved from, and a view of the local
        // would dangle after this pass.
        if (pieces.size() > kLinearLimit) seen.insert(names.back());
    }
    return names;
}

// Items are read as lying outside a table cell, so a bare ~ or ^ fails here.
Result<Json> parse_scalar_item(std::string_view piece) {
    auto token = parse_scalar(text::trim_white_space(piece), false);
    if (!token) return fail(token.take_error());
    return scalar_to_value(std::move(token.value()));
}

// Keeps the order of the pieces and stops at the first failure, discarding the values read so far.
Result<std::vector<Json>> parse_scalar_items(const std::vector<std::string_view>& pieces) {
    std::vector<Json> values;
    values.reserve(pieces.size());
    for (const auto piece : pieces) {
        auto value = parse_scalar_item(piece);
        if (!value) return fail(value.take_error());
        values.push_back(std::move(value.value()));
    }
    return values;
}

// --- Writing -------------------------------------------------------------------

bool needs_quotes(std::string_view text) {
    const std::size_t n = text.size();
    if (n == 0) return true;
    const char first = text[0];
    if (n == 1 && (first == '-' || first == '^' || first == '~')) return true;
    if (text == "true" || text == "false") return true;
    if (n >= 3 && first == '^' && text[1] == '{' && text.back() == '}') return true;
    if ((first == '-' || text::is_ascii_digit(first)) && matches_number(text)) return true;
    if (matches_number_look_alike(text)) return true;
    // Callers such as parse_scalar_item trim a piece before reading it, so bare spaces at the ends
    // would be lost.
    if (first == ' ' || text.back() == ' ') return true;
    if (first == '#' || first == '.' || first == '@') return true;
    // Both remaining tests are linear; the byte scan is the cheaper one.
    if (has_forcing_character(text)) return true;
    return contains_list_header(text);
}

// The reverse of unquote_string. Plain bytes are copied in runs: run marks the first byte not yet
// written, and each escaped byte flushes the run before it. Non-ASCII text and "/" are copied
// unchanged.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (!kEscapeBytes[c]) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
                out.append(escape, sizeof escape);
                break;
            }
        }
    }
    // Writes the tail after the last escaped byte, or the whole text when nothing was escaped.
    out.append(text.data() + run, n - run);
    out.push_back('"');
}

std::string quote_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

// Differs from append_number in that it can refuse: an unsigned value above the int64 maximum
// gives an error, whereas append_number writes its digits. All other cases give the same text.
Result<std::string> format_number(const Json& number) {
    char buf[24];
    switch (number.type()) {
        case Json::value_t::number_unsigned: {
            const std::uint64_t value = number.get<std::uint64_t>();
            const std::string_view digits = write_integer(buf, value);
            if (value > kInt64Max) return fail(out_of_range_message(digits));
            // Copies the digits out, since the view points into the local buffer.
            return std::string(digits);
        }
        case Json::value_t::number_integer: {
            return std::string(write_integer(buf, number.get<std::int64_t>()));
        }
        default: {
            std::string out;
            append_number(out, number);
            return out;
        }
    }
}

void append_number(std::string& out, const Json& number) {
    char buf[24];
    switch (number.type()) {
        case Json::value_t::number_unsigned:
            // Above the int64 range this is the plain decimal text that stands
            // in for the refused number.
            out.append(write_integer(buf, number.get<std::uint64_t>()));
            return;
        case Json::value_t::number_integer:
            out.append(write_integer(buf, number.get<std::int64_t>()));
            return;
        case Json::value_t::number_float: {
            const double x = number.get<double>();
            // A JSON value cannot hold a non-finite number; one built in code
            // is written as null, as the JSON writer does.
            if (!std::isfinite(x)) {
                out.push_back('-');
                return;
            }
            append_double(out, x);
            return;
        }
        default:
            out.push_back('-');
            return;
    }
}

// Writes one value in the form parse_scalar reads. A delimiter of 0 means that no extra character
// forces quotes. Null and anything that is not a boolean, number or string, arrays and objects
// included, comes out as "-".
void append_scalar(std::string& out, const Json& value, char delimiter) {
    switch (value.type()) {
        case Json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            append_number(out, value);
            return;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // needs_quotes knows nothing of the delimiter in use, so one such as ";" has to be
            // searched for separately.
            if (needs_quotes(text) || (delimiter != 0 && text.find(delimiter) != std::string::npos)) {
                append_quoted(out, text);
            } else {
                out.append(text);
            }
            return;
        }
        default:
            out.push_back('-');
            return;
    }
}

std::string format_scalar(const Json& value, char delimiter) {
    std::string out;
    append_scalar(out, value, delimiter);
    return out;
}

// Keys follow a stricter rule than string values: anything but an identifier is quoted. A key a-b
// gets quotes although the value a-b would not, while a key true stays bare.
void append_key(std::string& out, std::string_view key) {
    if (is_identifier(key)) {
        out.append(key);
    } else {
        append_quoted(out, key);
    }
}

std::string format_key(std::string_view key) {
    std::string out;
    if (is_identifier(key)) {
        out.assign(key);
    } else {
        out.reserve(key.size() + 2);
        append_quoted(out, key);
    }
    return out;
}

// Gives exactly one cell per column, in column order. A column the row lacks becomes "~", while
// one present with null becomes "-", so the two can be told apart. Members not named in columns
// are left out.
std::vector<std::string> format_row_cells(const Json& row, const std::vector<std::string>& columns) {
    std::vector<std::string> cells;
    cells.reserve(columns.size());
    if (!row.is_object()) {
        cells.assign(columns.size(), "~");
        return cells;
    }
    // Rows usually hold their members in column order: try the member after
    // the last one found before searching the object.
    auto hint = row.begin();
    const auto end = row.end();
    for (const auto& column : columns) {
        auto it = end;
        // The end test must come first, because an end iterator has no key to read.
        if (hint != end && hint.key() == column) {
            it = hint;
        } else {
            it = row.find(column);
        }
        if (it == end) {
            cells.emplace_back("~");
            continue;
        }
        // With members a, b, c and columns a, c, the first match moves hint to b; c differs from
        // it, so find is used and hint then reaches the end. A missing column leaves hint in
        // place, so the next column can still match at once.
        hint = std::next(it);
        std::string cell;
        if (it->is_null()) {
            cell = "-";
        } else {
            append_scalar(cell, *it, '|');
        }
        cells.push_back(std::move(cell));
    }
    return cells;
}

}  // namespace fernlock::gcf
