#include "ape/ape.h"

#include <algorithm>
#include <utility>

#include "ape/edits.h"
#include "ape/report.h"
#include "core/byte_order.h"
#include "media/recognition.h"
#include "stream/span.h"

namespace fernlock::ape {

namespace {

constexpr std::uint64_t kTailWindow = kId3v1TailLength + kApeFooterSize;

bool starts_with(ByteView bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin(),
                                                      [](char m, std::uint8_t b) { return std::uint8_t(m) == b; });
}

// The length of the stream header that `head` (the first bytes behind the
// leading tags) begins, as far as its fixed parts tell: Monkey's Audio's
// descriptor and header (or the 32-byte header of versions before 3.98), a
// WavPack block header, Musepack SV7's header, or SV8's magic and first
// packet. 0 for anything else.
std::uint64_t stream_header_length(ByteView head, std::uint64_t left) {
    if (starts_with(head, "MAC ") && head.size() >= 6) return read_le(head.data() + 4, 2) >= 3980 ? 76 : 32;
    if (starts_with(head, "wvpk")) return 32;
    if (starts_with(head, "MP+")) return 28;
    if (starts_with(head, "MPCK")) {
        // A packet: a two-letter key, then its whole size in 7-bit groups.
        std::uint64_t size = 0;
        for (std::size_t at = 6; at < head.size() && at < 15; ++at) {
            size = (size << 7) | (head[at] & 0x7F);
            if ((head[at] & 0x80) == 0) return size >= 3 && size <= left - 4 ? 4 + size : 4;
        }
        return 4;
    }
    return 0;
}

}  // namespace

Result<std::uint64_t> ape_stream_floor(CallerStream& stream, std::uint64_t length) {
    auto base = media::leading_id3v2_end(stream, length);
    if (!base) return fail(base.take_error());
    if (*base >= length) return *base;
    const std::uint64_t wanted = std::min<std::uint64_t>(16, length - *base);
    auto head = read_stream_range(stream, *base, wanted, kTagTooLargeMessage);
    if (!head) return fail(head.take_error());
    return *base + stream_header_length(*head, length - *base);
}

Result<ApeWorkingTag> read_trailing_ape_tag(CallerStream& stream) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    if (*length > kMaxApeStreamLength) return fail(media::kAudioStreamTooLargeMessage);

    // The last 160 bytes hold a footer at the end, or an ID3v1 tail and the
    // footer before it.
    const std::uint64_t window_start = *length - std::min(*length, kTailWindow);
    auto window = read_stream_range(stream, window_start, *length - window_start, kTagTooLargeMessage);
    if (!window) return fail(window.take_error());
    const Bytes& tail = *window;
    const auto at = [&](std::uint64_t offset) { return ByteView(tail).subspan(offset - window_start); };

    std::uint64_t region_end = *length;
    const bool footer_at_end = *length >= kApeFooterSize && is_ape_footer(at(*length - kApeFooterSize));
    if (!footer_at_end && *length >= kId3v1TailLength) {
        const ByteView id3v1 = at(*length - kId3v1TailLength);
        if (id3v1[0] == 'T' && id3v1[1] == 'A' && id3v1[2] == 'G') region_end = *length - kId3v1TailLength;
    }

    const ApeRangeReader read = [&](std::uint64_t offset, std::uint64_t count) -> Result<Bytes> {
        if (offset >= window_start && count <= *length - offset) {
            const ByteView bytes = at(offset).first(static_cast<std::size_t>(count));
            return Bytes(bytes.begin(), bytes.end());
        }
        return read_stream_range(stream, offset, count, kTagTooLargeMessage);
    };
    auto tag = read_ape_tag_before(read, region_end, RepeatedKeys::Keep);
    if (!tag) return tag;
    auto floor = ape_stream_floor(stream, *length);
    if (!floor) return fail(floor.take_error());
    // A footer may claim bytes anywhere before it; the tag never starts
    // before the audio.
    if (tag->span_size > 0 && tag->span_offset < *floor) return fail(kTagOverlapsHeadMessage);
    tag->floor = *floor;
    return tag;
}

media::MediaAnswer inspect_or_edit_ape(CallerStream& stream, std::string_view file_type, const json::Json* edits,
                                       const ApeTagReader& tak_reader) {
    if (auto rewound = caller_stream_seek(stream, SeekFrom::start(0)); !rewound) return fail(rewound.take_error());
    ApeTagReader reader;
    if (file_type == "Tak") {
        reader = tak_reader;
    } else if (file_type == "Ape" || file_type == "Mpc" || file_type == "WavPack") {
        reader = read_trailing_ape_tag;
    } else {
        return fail(kNotApeContainerMessage);
    }
    auto read = reader(stream);
    if (!read) return fail(read.take_error());
    ApeWorkingTag tag = std::move(read).value();
    if (ape_cover_bytes(tag) > kMaxApeArtworkBytes) return fail(kArtworkInspectionMessage);

    if (edits != nullptr) {
        auto changed = apply_ape_edits(*edits, tag);
        if (!changed) return fail(changed.take_error());
        if (*changed) {
            if (auto rewound = caller_stream_seek(stream, SeekFrom::start(0)); !rewound) {
                return fail(rewound.take_error());
            }
            if (auto written = write_ape_tag_span(stream, tag); !written) return fail(written.take_error());
            // The report describes the tag as written: it must read back so.
            auto again = reader(stream);
            if (!again || again->items != tag.items || (!tag.items.empty() && again->read_only != tag.read_only)) {
                return fail(kSpanReadbackMessage);
            }
        }
    }
    return report_ape_tag(tag, file_type);
}

}  // namespace fernlock::ape
