// How one frame of a v2.3/v2.4 tag is written in another version and text
// encoding, or why it cannot be without the user's decision. Pure: the
// converter calls it once per frame and again per candidate resolution.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "compat/timestamps.h"
#include "core/result.h"
#include "id3/tag.h"

namespace fernlock::compat {

using FrameTable = std::span<const std::string_view>;

// Copied unchanged in every direction and encoding.
inline constexpr std::array<std::string_view, 14> kKeptDataFrames{
    "AENC", "ENCR", "ETCO", "GRID", "MCDI", "MLLT", "PCNT", "POPM", "POSS", "PRIV", "RBUF", "RVRB", "SYTC", "UFID"};
inline constexpr std::array<std::string_view, 8> kKeptUrlFrames{"WCOM", "WCOP", "WOAF", "WOAR",
                                                               "WOAS", "WORS", "WPAY", "WPUB"};
// Frames whose text fields are re-encoded around their binary fields.
inline constexpr std::array<std::string_view, 9> kStructuredFrames{"APIC", "COMM", "USLT", "USER", "WXXX",
                                                                  "GEOB", "SYLT", "OWNE", "COMR"};
inline constexpr std::array<std::string_view, 38> kTextFramesV3{
    "TALB", "TBPM", "TCOM", "TCON", "TCOP", "TDAT", "TDLY", "TENC", "TEXT", "TFLT", "TIME", "TIT1", "TIT2",
    "TIT3", "TKEY", "TLAN", "TLEN", "TMED", "TOAL", "TOFN", "TOLY", "TOPE", "TORY", "TOWN", "TPE1", "TPE2",
    "TPE3", "TPE4", "TPOS", "TPUB", "TRCK", "TRDA", "TRSN", "TRSO", "TSIZ", "TSRC", "TSSE", "TYER"};
inline constexpr std::array<std::string_view, 45> kTextFramesV4{
    "TALB", "TBPM", "TCOM", "TCON", "TCOP", "TDEN", "TDLY", "TDOR", "TDRC", "TDRL", "TDTG", "TENC",
    "TEXT", "TFLT", "TIPL", "TIT1", "TIT2", "TIT3", "TKEY", "TLAN", "TLEN", "TMCL", "TMED", "TMOO",
    "TOAL", "TOFN", "TOLY", "TOPE", "TOWN", "TPE1", "TPE2", "TPE3", "TPE4", "TPOS", "TPRO", "TPUB",
    "TRCK", "TRSN", "TRSO", "TSOA", "TSOP", "TSOT", "TSRC", "TSSE", "TSST"};
// Credits that v2.3 writers joined with "/".
inline constexpr std::array<std::string_view, 5> kSlashCreditFrames{"TCOM", "TEXT", "TOLY", "TOPE", "TPE1"};

// Exact membership of an identifier in a table.
bool frame_id_in_list(FrameTable table, std::string_view id);

// The identifier a frame takes in the target version (IPLS/TIPL,
// TYER/TDRC, TORY/TDOR); unchanged within one version.
std::string_view renamed_frame_id(std::string_view id, std::uint8_t source_version, std::uint8_t target_version);

// The frames written for `frame`, or the reason it needs a decision.
// `resolution` is "auto", "first", "split", "literal" or "reduce"; any other
// text acts like "auto".
Result<std::vector<ConvertedFrame>> convert_id3_frame(const id3::Id3Frame& frame, std::uint8_t source_version,
                                                      ConversionTarget target, std::string_view resolution);

}  // namespace fernlock::compat
