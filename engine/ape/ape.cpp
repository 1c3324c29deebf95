#include "ape/ape.h"

#include <algorithm>
#include <utility>

#include "ape/edits.h"
#include "ape/report.h"

namespace fernlock::ape {

namespace {

constexpr std::uint64_t kTailWindow = kId3v1TailLength + kApeFooterSize;

}  // namespace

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
    return read_ape_tag_before(read, region_end, RepeatedKeys::Keep);
}

media::MediaAnswer inspect_or_edit_ape(CallerStream& stream, std::string_view file_type, const json::Json* edits,
                                       const ApeTagReader& tak_reader) {
    if (auto rewound = caller_stream_seek(stream, SeekFrom::start(0)); !rewound) return fail(rewound.take_error());
    Result<ApeWorkingTag> read = fail(kNotApeContainerMessage);
    if (file_type == "Tak") {
        read = tak_reader(stream);
    } else if (file_type == "Ape" || file_type == "Mpc" || file_type == "WavPack") {
        read = read_trailing_ape_tag(stream);
    }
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
        }
    }
    return report_ape_tag(tag, file_type);
}

}  // namespace fernlock::ape
