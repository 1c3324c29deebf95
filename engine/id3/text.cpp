/*
 * Converts the text bytes inside frames to UTF-8 and back. On the way in, a text area is cut at
 * its terminators and each piece is decoded by its encoding byte, with a UTF-16 piece borrowing an
 * earlier byte-order mark where it has none. On the way out, one encoder produces the bare text,
 * and thin wrappers add the encoding byte or the terminator. The functions share no state, and bad
 * input comes back as a failure message. The helpers at the end work on values already decoded.
 */
#include "id3/text.h"

#include <algorithm>

#include "text/utf8.h"

namespace fernlock::id3 {

namespace {

constexpr const char* kUnsupportedEncoding = "Unsupported ID3 text encoding";

bool starts_with_bom(ByteView bytes) {
    return bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                                 (bytes[0] == 0xFE && bytes[1] == 0xFF));
}

std::string_view as_chars(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Code units of an even-length byte run; surrogates must come in
// high-then-low pairs.
Result<std::string> decode_utf16(ByteView bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) return fail("Odd-length UTF-16 ID3 text");
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unit_at = [&](std::size_t i) -> char32_t {
        const std::uint8_t a = bytes[2 * i];
        const std::uint8_t b = bytes[2 * i + 1];
        return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t unit = unit_at(i);
        // A low surrogate seen here has no partner, because a valid pair is consumed whole below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("Invalid UTF-16 ID3 text");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= units) return fail("Invalid UTF-16 ID3 text");
            const char32_t low = unit_at(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return fail("Invalid UTF-16 ID3 text");
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            // Steps over the low half; otherwise the next pass would refuse it as unpaired.
            ++i;
            continue;
        }
        text::append_utf8(out, unit);
    }
    return out;
}

void append_utf16le_unit(Bytes& out, char32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// The mark FF FE followed by the text's little-endian code units.
void append_utf16le_with_bom(Bytes& out, std::string_view text) {
    out.push_back(0xFF);
    out.push_back(0xFE);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = text::next_code_point(text, pos);
        if (cp < 0x10000) {
            append_utf16le_unit(out, cp);
        } else {
            // The reverse of the decoder's sum: U+1F600 leaves 0xF600, which splits into D83D and
            // DE00 and is stored as 3D D8 00 DE.
            const char32_t v = cp - 0x10000;
            append_utf16le_unit(out, 0xD800 + (v >> 10));
            append_utf16le_unit(out, 0xDC00 + (v & 0x3FF));
        }
    }
}

void append_chars(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string latin1_to_string(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    // A Latin-1 byte is its own code point, so E9 becomes U+00E9, stored as C3 A9.
    for (const std::uint8_t b : bytes) text::append_utf8(out, b);
    return out;
}

Result<std::string> decode_id3_text(ByteView bytes, std::uint8_t encoding) {
    std::string out;
    switch (encoding) {
        case 0:
            out = latin1_to_string(bytes);
            break;
        case 1: {
            // This refuses empty input too. Callers that must accept an empty value go through
            // decode_id3_text_inheriting_bom.
            if (!starts_with_bom(bytes)) return fail("UTF-16 ID3 text requires a BOM");
            auto decoded = decode_utf16(bytes.subspan(2), bytes[0] == 0xFE);
            if (!decoded) return fail(decoded.take_error());
            out = std::move(decoded).value();
            break;
        }
        case 2: {
            auto decoded = decode_utf16(bytes, true);
            if (!decoded) return fail(decoded.take_error());
            out = std::move(decoded).value();
            break;
        }
        case 3:
            // A true result from the validator means malformed bytes. Valid input is already in
            // the output form and is taken over as it is.
            if (text::validate_utf8(as_chars(bytes))) return fail("Invalid UTF-8 ID3 text");
            out.assign(as_chars(bytes));
            break;
        default:
            return fail(kUnsupportedEncoding);
    }
    // U+0000 is the single byte 0 in UTF-8 and no other character contains it.
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

Result<std::string> decode_id3_text_trimmed(ByteView bytes, std::uint8_t encoding) {
    auto decoded = decode_id3_text(bytes, encoding);
    if (!decoded) return decoded;
    return std::string(text::trim_white_space(decoded.value()));
}

Result<std::string> decode_id3_text_inheriting_bom(ByteView value, std::uint8_t encoding,
                                                   ByteView first_value) {
    // Tested ahead of the empty case, so an unknown encoding byte fails even when there is no text
    // to decode.
    if (encoding > 3) return fail(kUnsupportedEncoding);
    if (value.empty()) return std::string();
    if (encoding == 1 && starts_with_bom(first_value) && !starts_with_bom(value)) {
        // The mark is put in front of a temporary copy. With a first value starting FE FF, the
        // value 00 42 is decoded as FE FF 00 42 and gives "B"; without the mark it would be
        // refused.
        Bytes marked;
        marked.reserve(value.size() + 2);
        marked.push_back(first_value[0]);
        marked.push_back(first_value[1]);
        marked.insert(marked.end(), value.begin(), value.end());
        return decode_id3_text(marked, 1);
    }
    return decode_id3_text(value, encoding);
}

Bytes encode_id3_text_for_version(std::string_view text, std::uint8_t version) {
    Bytes out;
    if (version == 4) {
        out.reserve(text.size() + 1);
        out.push_back(3);
        append_chars(out, text);
    } else {
        // Room for the encoding byte, the two-byte mark and the text. UTF-16 needs at most two
        // bytes per UTF-8 byte, which ASCII reaches, so the buffer need not grow.
        out.reserve(2 * text.size() + 3);
        out.push_back(1);
        append_utf16le_with_bom(out, text);
    }
    return out;
}

Result<Bytes> encode_latin1(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = text::next_code_point(text, pos);
        // One character above U+00FF fails the whole text; nothing is replaced or dropped, so a
        // caller can fall back to another encoding without loss.
        if (cp > 0xFF) return fail("Text is not representable in Latin-1");
        out.push_back(static_cast<std::uint8_t>(cp));
    }
    return out;
}

Result<Bytes> encode_id3_text(std::uint8_t encoding, std::string_view text) {
    // Encoding 2 can be decoded but is not written here; it ends in the default case.
    switch (encoding) {
        case 0:
            return encode_latin1(text);
        case 1: {
            Bytes out;
            out.reserve(2 * text.size() + 2);
            append_utf16le_with_bom(out, text);
            return out;
        }
        case 3: {
            Bytes out;
            append_chars(out, text);
            return out;
        }
        default:
            return fail("Invalid encoding");
    }
}

Result<Bytes> encode_id3_text_terminated(std::uint8_t encoding, std::string_view text) {
    auto encoded = encode_id3_text(encoding, text);
    if (!encoded) return encoded;
    encoded->push_back(0);
    // A UTF-16 terminator is a whole two-byte unit, so a second zero follows.
    if (encoding == 1) encoded->push_back(0);
    return encoded;
}

// The encoding byte is written after encode_id3_text has accepted it, so a refused encoding yields
// no payload. Empty text still gives a payload: 03 in encoding 3, and 01 FF FE in encoding 1.
Result<Bytes> encode_text_payload(std::uint8_t encoding, std::string_view text) {
    auto encoded = encode_id3_text(encoding, text);
    if (!encoded) return encoded;
    Bytes out;
    out.reserve(encoded->size() + 1);
    out.push_back(encoding);
    out.insert(out.end(), encoded->begin(), encoded->end());
    return out;
}

Result<TerminatedText> split_terminated_text(ByteView bytes, std::uint8_t encoding) {
    // Unknown encoding bytes are cut bytewise here and left for the decoder to refuse.
    const std::size_t unit = (encoding == 1 || encoding == 2) ? 2 : 1;
    // A final odd byte of a UTF-16 text never belongs to a terminator.
    const std::size_t end = bytes.size() - bytes.size() % unit;
    for (std::size_t pos = 0; pos < end; pos += unit) {
        // The even end keeps pos + 1 in range. For 41 00 00 00 in encoding 1, the unit at offset 2
        // matches, leaving 41 00 before the cut and nothing after.
        if (bytes[pos] == 0 && (unit == 1 || bytes[pos + 1] == 0)) {
            return TerminatedText{bytes.first(pos), bytes.subspan(pos + unit)};
        }
    }
    return fail("Missing text terminator");
}

Result<std::vector<std::string>> split_text_values(ByteView area, std::uint8_t encoding) {
    std::vector<std::string> values;
    ByteView rest = area;
    // Every pass either ends the list or consumes at least one terminator
    // unit, and the value count is capped, so the loop is bounded.
    while (true) {
        auto cut = split_terminated_text(rest, encoding);
        // No terminator left is the normal end of the list, not an error: the remainder is the
        // last value.
        if (!cut) {
            auto last = decode_id3_text_inheriting_bom(rest, encoding, area);
            if (!last) return fail(last.take_error());
            values.push_back(std::move(last).value());
            return values;
        }
        // The whole area is passed as the source of the mark, so later values can borrow the one
        // at its start.
        auto value = decode_id3_text_inheriting_bom(cut->before, encoding, area);
        if (!value) return fail(value.take_error());
        values.push_back(std::move(value).value());
        // In encoding 3, "A" 00 "B" 00 ends here with two values, while "A" 00 00 "B" gives three,
        // the middle one empty.
        if (cut->after.empty()) return values;
        // Comes after the test for the end, so a list of exactly kMaxTextValues closed by a
        // terminator still passes.
        if (values.size() >= kMaxTextValues) return fail("Too many text values");
        rest = cut->after;
    }
}

Result<std::vector<std::string>> split_utf16_values_with_bom(ByteView area, std::uint8_t encoding,
                                                             ByteView reference) {
    // Marking the front of the area once is enough, because split_text_values lends that mark to
    // the values after it.
    if (encoding == 1 && !starts_with_bom(area) && starts_with_bom(reference)) {
        Bytes marked;
        marked.reserve(area.size() + 2);
        marked.push_back(reference[0]);
        marked.push_back(reference[1]);
        marked.insert(marked.end(), area.begin(), area.end());
        return split_text_values(marked, 1);
    }
    return split_text_values(area, encoding);
}

bool all_four_digit_years(const std::vector<std::string>& values) {
    return std::all_of(values.begin(), values.end(), [](const std::string& value) {
        // The size is in bytes, so "1999" passes while "99" and "1999-05" fail, as do digits
        // outside ASCII.
        return value.size() == 4 &&
               std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
}

bool any_value_has_slash(const std::vector<std::string>& values) {
    return std::any_of(values.begin(), values.end(),
                       [](const std::string& value) { return value.find('/') != std::string::npos; });
}

std::vector<std::string> split_values_at_slash(const std::vector<std::string>& values) {
    std::vector<std::string> pieces;
    for (const std::string& value : values) {
        std::size_t start = 0;
        // Searching bytes is enough, since "/" does not occur inside a multi-byte UTF-8 character.
        // "5/12" gives "5" and "12", and "a//b" gives "a", an empty piece and "b".
        for (std::size_t slash; (slash = value.find('/', start)) != std::string::npos; start = slash + 1) {
            pieces.push_back(value.substr(start, slash - start));
        }
        // Adds what follows the last slash, or the whole value when it has none, so each value
        // yields at least one piece.
        pieces.push_back(value.substr(start));
    }
    return pieces;
}

}  // namespace fernlock::id3
