// The RIFF INFO list of a WAV file on the tag-library path: which generic
// item each INFO id holds, and the edit that keeps the list in step with the
// ID3v2 tag.
//
// Many readers (ffmpeg, exiftool, most players) prefer a WAV file's INFO list
// to its ID3v2 tag, so a standard field an edit changes is written into the
// INFO items that already hold it, and a cleared field drops them. Nothing
// else moves: items of other ids, items that already hold the new text and
// whatever follows an item the list cannot contain keep their bytes, a list
// no change reaches is not rewritten, and no list or item is created.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/report.h"

namespace fernlock::media {

// The generic item an INFO id holds (A-Z and a-z alike), or nothing: the
// tag library's own ids (INAM title, IART artist, IPRD album, ICMT comment,
// IGNR genre, ICRD recording date, IPRT track number) and the common ones
// beside them (ITRK track number, IMUS composer, ICOP copyright, ILNG
// language, IENG engineer, ISFT encoder software, IWRI writer).
std::optional<GenericItem> info_id_item(std::string_view id);

// A generic item an edit set to `text`, or cleared (an empty text).
struct InfoItemChange {
    GenericItem item;
    std::string text;
};

// The data of a "LIST" chunk (its "INFO" type and the items) with every item
// of a changed generic item holding the new text (UTF-8 and a NUL, padded to
// an even size) or, for a cleared one, dropped. Nothing when no byte changes,
// among them for a list of another type.
std::optional<std::vector<std::uint8_t>> edit_info_list(std::span<const std::uint8_t> list,
                                                        std::span<const InfoItemChange> changes);

}  // namespace fernlock::media
