#include "text/utf8.h"

#include <unicode/uchar.h>

namespace fernlock::text {

namespace {

// Length of the sequence a lead byte opens, 0 for a byte that cannot lead.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The allowed range of the second byte (RFC 3629), which rules out overlong
// forms, surrogates and values above U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

}  // namespace

namespace {

// How the sequence that starts at a non-ASCII byte `i` reads: its length when
// well formed, otherwise how many of its bytes are (the bad sequence is the
// well-formed prefix that the next byte cuts off) and whether the text ended
// inside it.
struct SequenceCheck {
    int length = 0;  // bytes of a well-formed sequence, 0 when it is not
    int good = 1;    // well-formed prefix of a bad sequence
    bool cut = false;
};

SequenceCheck check_sequence(const unsigned char* p, std::size_t n, std::size_t i) {
    SequenceCheck check;
    const unsigned char lead = p[i];
    const int len = sequence_length(lead);
    if (len == 0) return check;
    for (int k = 1; k < len; ++k) {
        if (i + k >= n) {
            check.cut = true;
            return check;
        }
        const unsigned char b = p[i + k];
        const bool ok = (k == 1) ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return check;
        ++check.good;
    }
    check.length = len;
    return check;
}

// Skips a run of ASCII, eight bytes at a time.
std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
    while (i + 8 <= n) {
        std::uint64_t block;
        __builtin_memcpy(&block, p + i, 8);
        if (block & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::optional<std::string> validate_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = skip_ascii(p, n, 0); i < n; i = skip_ascii(p, n, i)) {
        const SequenceCheck check = check_sequence(p, n, i);
        if (check.cut) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        if (check.length == 0) {
            return "invalid utf-8 sequence of " + std::to_string(check.good) + " bytes from index " +
                   std::to_string(i);
        }
        i += static_cast<std::size_t>(check.length);
    }
    return std::nullopt;
}

std::string escape_invalid_utf8(std::string text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (!validate_utf8(text)) return text;
    std::size_t i = 0;
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    while (i < n) {
        const std::size_t run_end = skip_ascii(p, n, i);
        out.append(text, i, run_end - i);
        i = run_end;
        if (i >= n) break;
        const SequenceCheck check = check_sequence(p, n, i);
        if (check.length > 0) {
            out.append(text, i, static_cast<std::size_t>(check.length));
            i += static_cast<std::size_t>(check.length);
        } else {
            out += "\\x";
            out += kHex[p[i] >> 4];
            out += kHex[p[i] & 0x0F];
            ++i;
        }
    }
    return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char lead = p[pos];
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len && pos + k < text.size(); ++k) cp = (cp << 6) | (p[pos + k] & 0x3F);
    pos += static_cast<std::size_t>(len);
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t characters) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == characters) return text.substr(0, i);
        ++seen;
    }
    return text;
}

bool is_white_space(char32_t cp) {
    if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::string_view trim_leading_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_white_space(next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_trailing_white_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        if (!is_white_space(next_code_point(text, probe))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_trailing_white_space(trim_leading_white_space(text));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace fernlock::text
