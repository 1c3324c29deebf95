/*
 * Links ID3v2 frames to the rows of one constant table, for reading and for writing. A frame is
 * matched by its identifier, except that a TXXX frame is matched by the description inside its
 * payload. For those frames a cheap length test runs first, then the description is decoded, and a
 * match counts once the whole frame parses. The table's row order matters, because rows are passed
 * around as positions in it.
 */
#include "id3/standard_fields.h"

#include <algorithm>

#include "id3/text.h"
#include "text/utf8.h"

namespace fernlock::id3 {

namespace {

using text::equals_ignoring_ascii_case;

}  // namespace

// Keys are compared exactly, so "albumartist" does not find "albumArtist". The pointer refers to
// the constant table, so callers can keep it and must not free it.
const StandardFieldRow* find_standard_field(std::string_view key) {
    for (const auto& row : kStandardFieldTable) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

// Chooses between matching by description and matching by frame identifier. A new TXXX-backed row
// must be named here as well, or its description would be compared with frame identifiers.
bool is_user_text_field(std::string_view key) { return key == "catalog" || key == "barcode"; }

std::string_view frame_id_to_write(const StandardFieldRow& row, std::uint8_t version) {
    // This test comes first because the identifier of such a row is a description like BARCODE,
    // not something that can stand in a frame header.
    if (is_user_text_field(row.key)) return "TXXX";
    if (row.key == "year") return version == 4 ? "TDRC" : "TYER";
    return row.identifier;
}

Result<UserText> parse_user_text_frame(const Id3Frame& frame) {
    const ByteView payload = frame.payload;
    if (payload.empty()) return fail("Empty user text");
    const std::uint8_t encoding = payload[0];
    auto cut = split_terminated_text(payload.subspan(1), encoding);
    if (!cut) return fail(cut.take_error());
    const ByteView description_bytes = cut->before;
    // An empty description decodes to empty text even in encoding 1, where decode_id3_text alone
    // would demand a mark.
    auto description = decode_id3_text_inheriting_bom(description_bytes, encoding, description_bytes);
    if (!description) return fail(description.take_error());
    // Values may lack their own mark: after the description FF FE 41 00, the value bytes 42 00
    // read as "B".
    auto values = split_utf16_values_with_bom(cut->after, encoding, description_bytes);
    if (!values) return fail(values.take_error());

    UserText result;
    result.description = std::move(description).value();
    if (values->size() == 1) {
        result.value = std::move(values->front());
        return result;
    }
    for (std::size_t i = 0; i < values->size(); ++i) {
        if (i > 0) result.value.push_back('\0');
        result.value += (*values)[i];
    }
    return result;
}

namespace {

// The user text row whose description the frame carries (compared before
// the values are decoded; a match still needs the whole frame to read).
std::optional<std::size_t> user_text_row_of(const Id3Frame& frame) {
    if (frame.payload.empty()) return std::nullopt;
    const std::uint8_t encoding = frame.payload[0];
    auto cut = split_terminated_text(ByteView(frame.payload).subspan(1), encoding);
    if (!cut) return std::nullopt;
    // A description that decodes to an ASCII row identifier has one byte per
    // character (two in UTF-16, plus a mark in encoding 1): most descriptions
    // are told apart by their length without decoding them.
    const auto could_be = [&](std::size_t characters) {
        const std::size_t size = cut->before.size();
        if (encoding == 1) return size == 2 * characters + 2;
        return size == (encoding == 2 ? 2 * characters : characters);
    };
    const bool any_length = std::any_of(kStandardFieldTable.begin(), kStandardFieldTable.end(), [&](const auto& row) {
        return is_user_text_field(row.key) && could_be(row.identifier.size());
    });
    if (!any_length) return std::nullopt;
    auto description = decode_id3_text_inheriting_bom(cut->before, encoding, cut->before);
    if (!description) return std::nullopt;
    for (std::size_t i = 0; i < kStandardFieldTable.size(); ++i) {
        const auto& row = kStandardFieldTable[i];
        if (is_user_text_field(row.key) && equals_ignoring_ascii_case(*description, row.identifier)) {
            if (!parse_user_text_frame(frame).ok()) return std::nullopt;
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> standard_field_row_of(const Id3Frame& frame) {
    if (frame.id == "TXXX") return user_text_row_of(frame);
    // The table holds TDRC alone for the year, so TYER is looked up under that name and yields the
    // same position, 3.
    const std::string_view id = frame.id == "TYER" ? std::string_view("TDRC") : std::string_view(frame.id);
    for (std::size_t i = 0; i < kStandardFieldTable.size(); ++i) {
        const auto& row = kStandardFieldTable[i];
        if (!is_user_text_field(row.key) && row.identifier == id) return i;
    }
    return std::nullopt;
}

bool frame_matches_field(const Id3Frame& frame, std::string_view key, std::string_view identifier) {
    if (is_user_text_field(key)) {
        if (frame.id != "TXXX") return false;
        const auto row = user_text_row_of(frame);
        // A frame described as BARCODE yields position 21; asked about the catalog row, the
        // identifiers differ and the answer is false.
        return row && kStandardFieldTable[*row].identifier == identifier;
    }
    return frame.id == identifier || (key == "year" && frame.id == "TYER");
}

}  // namespace fernlock::id3
