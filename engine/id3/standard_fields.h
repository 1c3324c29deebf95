// The 22 standard fields and the ID3v2 frames they are read from and written
// to, plus the reading of user-defined text frames (TXXX), through which the
// catalogue number and the barcode are stored.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "id3/tag.h"

namespace fernlock::id3 {

struct StandardFieldRow {
    std::string_view key;
    // A frame identifier, or for the TXXX-backed rows the TXXX description.
    // Warnings about a field's frames name it by this identifier.
    std::string_view identifier;
};

// The rows in standard field order; inspection and editing both walk it so.
inline constexpr std::array<StandardFieldRow, 22> kStandardFieldTable{{
    {"title", "TIT2"},         {"artist", "TPE1"},     {"album", "TALB"},
    {"year", "TDRC"},          {"track", "TRCK"},      {"genre", "TCON"},
    {"comment", "COMM"},       {"albumArtist", "TPE2"}, {"composer", "TCOM"},
    {"conductor", "TPE3"},     {"lyricist", "TEXT"},   {"publisher", "TPUB"},
    {"copyright", "TCOP"},     {"language", "TLAN"},   {"disc", "TPOS"},
    {"isrc", "TSRC"},          {"key", "TKEY"},        {"bpm", "TBPM"},
    {"grouping", "TIT1"},      {"subtitle", "TIT3"},   {"catalog", "CATALOGNUMBER"},
    {"barcode", "BARCODE"},
}};

// The row of a standard field key, or nullptr.
const StandardFieldRow* find_standard_field(std::string_view key);

// True for the keys stored in TXXX frames (catalog, barcode).
bool is_user_text_field(std::string_view key);

// The frame identifier the edit path writes for a row: TDRC for the year in a
// version 4 tag and TYER otherwise, TXXX for the user-text rows, else the
// row's identifier.
std::string_view frame_id_to_write(const StandardFieldRow& row, std::uint8_t version);

// A decoded TXXX frame: its description and its values joined by U+0000.
struct UserText {
    std::string description;
    std::string value;
};

// Reads a TXXX frame. Fails with "Empty user text", "Missing text terminator",
// or the text decoder's and value splitter's messages.
Result<UserText> parse_user_text_frame(const Id3Frame& frame);

// The position in kStandardFieldTable of the field a frame feeds, or none:
// the same answer as asking frame_matches_field of every row, in one step.
std::optional<std::size_t> standard_field_row_of(const Id3Frame& frame);

// True when `frame` feeds the standard field `key` whose row identifier is
// `identifier`: TXXX frames by description (ASCII case ignored) for catalog
// and barcode, otherwise by frame identifier, with TYER also feeding year.
bool frame_matches_field(const Id3Frame& frame, std::string_view key, std::string_view identifier);

}  // namespace fernlock::id3
