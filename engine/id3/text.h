// Text inside ID3v2 frames: decoding of the four ID3 text encodings, the
// encoders used when frames are written, the terminator search and the
// splitting of a text area into its values.
//
// Encoding bytes: 0 ISO-8859-1, 1 UTF-16 with byte-order mark, 2 UTF-16
// big-endian without mark, 3 UTF-8. Decoded text is UTF-8 in std::string;
// text handed to the encoders must be valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "id3/tag.h"

namespace fernlock::id3 {

// More values than this in one text area are refused.
inline constexpr std::size_t kMaxTextValues = 65537;

// Decodes `bytes` in `encoding` and removes every U+0000 at the end (inner
// U+0000 characters stay, so values decoded in one piece remain separated).
Result<std::string> decode_id3_text(ByteView bytes, std::uint8_t encoding);

// decode_id3_text followed by removal of Unicode white space at both ends.
Result<std::string> decode_id3_text_trimmed(ByteView bytes, std::uint8_t encoding);

// Decodes one value of a frame. An empty value is empty text in every
// supported encoding. In encoding 1 a value without a byte-order mark of its
// own borrows the mark that `first_value` begins with, if any.
Result<std::string> decode_id3_text_inheriting_bom(ByteView value, std::uint8_t encoding,
                                                   ByteView first_value = {});

// The encoding byte followed by the text: version 4 as UTF-8 (byte 3), any
// other version as UTF-16 little-endian with the mark FF FE (byte 1). No
// terminator is appended.
Bytes encode_id3_text_for_version(std::string_view text, std::uint8_t version);

// One character U+0000..U+00FF per byte.
std::string latin1_to_string(ByteView bytes);

// The text as ISO-8859-1; fails with "Text is not representable in Latin-1".
Result<Bytes> encode_latin1(std::string_view text);

// The text in encoding 0, 1 (FF FE then little-endian units) or 3, without
// terminator; any other encoding byte fails with "Invalid encoding".
Result<Bytes> encode_id3_text(std::uint8_t encoding, std::string_view text);

// encode_id3_text followed by the encoding's terminator (00 00 for encoding 1,
// 00 otherwise).
Result<Bytes> encode_id3_text_terminated(std::uint8_t encoding, std::string_view text);

// A text frame's payload: the encoding byte and encode_id3_text of the text.
// Several values are passed joined by U+0000.
Result<Bytes> encode_text_payload(std::uint8_t encoding, std::string_view text);

// The parts of a text cut at its first terminator; both views point into the
// bytes given to split_terminated_text.
struct TerminatedText {
    ByteView before;
    ByteView after;
};

// Cuts `bytes` at the first all-zero unit: 2-byte units at even offsets for
// encodings 1 and 2, single bytes otherwise. Fails with
// "Missing text terminator".
Result<TerminatedText> split_terminated_text(ByteView bytes, std::uint8_t encoding);

// The values of a text area (a text frame's payload after its encoding byte),
// in order. A final terminator adds no empty value; an empty area gives one
// empty value; at most kMaxTextValues values ("Too many text values").
Result<std::vector<std::string>> split_text_values(ByteView area, std::uint8_t encoding);

// split_text_values, except that in encoding 1 an area without a mark of its
// own is read with the mark that `reference` (an earlier field of the same
// frame, such as a TXXX description) begins with.
Result<std::vector<std::string>> split_utf16_values_with_bom(ByteView area, std::uint8_t encoding,
                                                             ByteView reference);

// Every value exactly four ASCII digits (true for no values): the year form
// that a v2.3 TYER frame can hold.
bool all_four_digit_years(const std::vector<std::string>& values);
// Whether any value contains "/".
bool any_value_has_slash(const std::vector<std::string>& values);
// Every value cut at every "/", in order; empty pieces kept, nothing trimmed.
std::vector<std::string> split_values_at_slash(const std::vector<std::string>& values);

}  // namespace fernlock::id3
