/*
 * Maps INFO ids to generic items and rebuilds an INFO list around a set of changes.
 * `edit_info_list` walks the list once, looks each id up through `info_id_item`, and copies,
 * rewrites or drops the item into a new buffer. The input is never modified, and the same lookup
 * serves the read path when a WAV file's INFO tag is shown.
 */
#include "media/riff_info.h"

#include <algorithm>

#include "core/byte_order.h"
#include "text/utf8.h"

namespace fernlock::media {

namespace {

struct InfoId {
    std::string_view id;
    GenericItem item;
};

// IPRT and ITRK both map to TrackNumber, so a changed track number rewrites whichever of them the
// list holds, both if both are there.
constexpr InfoId kInfoIds[] = {
    {"IART", GenericItem::TrackArtist},     {"ICMT", GenericItem::Comment},
    {"ICOP", GenericItem::CopyrightMessage}, {"ICRD", GenericItem::RecordingDate},
    {"IENG", GenericItem::Engineer},        {"IGNR", GenericItem::Genre},
    {"ILNG", GenericItem::Language},        {"IMUS", GenericItem::Composer},
    {"INAM", GenericItem::TrackTitle},      {"IPRD", GenericItem::AlbumTitle},
    {"IPRT", GenericItem::TrackNumber},     {"ISFT", GenericItem::EncoderSoftware},
    {"ITRK", GenericItem::TrackNumber},     {"IWRI", GenericItem::Writer},
};

constexpr std::size_t kItemHeader = 8;

// An item's text as the tag library reads it: up to its first NUL.
std::string_view stored_text(std::span<const std::uint8_t> value) {
    // Without a NUL the search stops at the end, and the whole value is the text.
    const auto nul = std::find(value.begin(), value.end(), std::uint8_t{0});
    return {reinterpret_cast<const char*>(value.data()), static_cast<std::size_t>(nul - value.begin())};
}

void append_item(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> id, std::string_view text) {
    out.insert(out.end(), id.begin(), id.end());
    // The size counts the NUL but not the pad byte: "Rock" stores size 5 and takes 8 + 5 + 1 = 14
    // bytes.
    put_le(out, text.size() + 1, 4);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    if ((text.size() + 1) % 2 != 0) out.push_back(0);
}

}  // namespace

std::optional<GenericItem> info_id_item(std::string_view id) {
    for (const auto& key : kInfoIds) {
        if (text::equals_ignoring_ascii_case(key.id, id)) return key.item;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> edit_info_list(std::span<const std::uint8_t> list,
                                                        std::span<const InfoItemChange> changes) {
    constexpr std::string_view kInfo = "INFO";
    if (list.size() < kInfo.size() || !std::equal(kInfo.begin(), kInfo.end(), list.begin())) return std::nullopt;
    std::vector<std::uint8_t> out(list.begin(), list.begin() + kInfo.size());
    out.reserve(list.size());
    bool changed = false;
    std::size_t at = kInfo.size();
    // `at` never passes the end of the list, so this unsigned subtraction cannot wrap.
    while (list.size() - at >= kItemHeader) {
        const auto id = list.subspan(at, 4);
        const std::uint64_t size = read_le(list, at + 4, 4);
        // An item the list cannot contain ends the reading (as it ends the
        // tag library's); it and what follows stay as they are.
        if (size > list.size() - at - kItemHeader) break;
        std::size_t end = at + kItemHeader + static_cast<std::size_t>(size);
        // A final odd-sized item may lack its pad byte; `end` then stays at the list's end.
        if (size % 2 != 0 && end < list.size()) ++end;  // the pad byte

        const InfoItemChange* change = nullptr;
        if (const auto item = info_id_item({reinterpret_cast<const char*>(id.data()), id.size()})) {
            // The first change for an item wins; later duplicates are ignored.
            const auto found = std::find_if(changes.begin(), changes.end(),
                                            [&](const InfoItemChange& c) { return c.item == *item; });
            if (found != changes.end()) change = &*found;
        }
        const auto value = list.subspan(at + kItemHeader, static_cast<std::size_t>(size));
        // An empty text never counts as already stored, so a cleared field drops even an item with
        // an empty value.
        if (change == nullptr || (!change->text.empty() && stored_text(value) == change->text)) {
            out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(at),
                       list.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            changed = true;
            // The id is written back as stored, keeping its letter case.
            if (!change->text.empty()) append_item(out, id, change->text);
        }
        at = end;
    }
    if (!changed) return std::nullopt;
    // Copies the tail the loop did not consume: an oversized item with all after it, or fewer than
    // 8 leftover bytes.
    out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(at), list.end());
    return out;
}

}  // namespace fernlock::media
