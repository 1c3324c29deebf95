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

constexpr bool is_capital(std::uint8_t byte) { return byte >= 'A' && byte <= 'Z'; }

// SV8 packets from `at`, just after the magic: a two-letter key, then the
// packet's whole size (key and size bytes included) in 7-bit groups, high
// bit set on every group but the last. The stream ends with the packet "SE".
Status check_sv8_packets(CallerStream& stream, std::uint64_t at, std::uint64_t audio_end) {
    constexpr std::uint64_t kLongestHeader = 2 + 9;
    while (at < audio_end) {
        auto head = read_stream_range(stream, at, std::min(kLongestHeader, audio_end - at), kTagTooLargeMessage);
        if (!head) return fail(head.take_error());
        const Bytes& h = *head;
        if (!is_capital(h[0]) || (h.size() > 1 && !is_capital(h[1]))) return {};
        std::uint64_t size = 0;
        std::size_t used = 2;
        bool sized = false;
        while (!sized && used < h.size()) {
            size = (size << 7) | (h[used] & 0x7F);
            sized = (h[used++] & 0x80) == 0;
        }
        if (!sized) {
            // Cut inside the header, or a size longer than any packet's.
            if (h.size() < kLongestHeader) return fail(kTruncatedSv8PacketMessage);
            return {};
        }
        if (size < used) return {};
        if (size > audio_end - at) return fail(kTruncatedSv8PacketMessage);
        if (h[0] == 'S' && h[1] == 'E') return {};
        at += size;
    }
    return {};
}

// SV7 frames: the header's frame count of them follow the 24 header bytes
// in 32-bit little-endian words read from their high bit, the first frame
// 8 bits into the first word. A frame is its length in bits (20 bits, not
// counting themselves) and its data. Decoders read whole words, so the word
// with a frame's last bit must end by `audio_end`.
Status check_sv7_frames(CallerStream& stream, std::uint64_t start, std::uint64_t frames, std::uint64_t audio_end) {
    constexpr std::uint64_t kWindowWords = 16384;
    const std::uint64_t words = (audio_end - start) / 4;
    Bytes window;
    std::uint64_t window_first = 0;
    const auto word = [&](std::uint64_t index) -> Result<std::uint64_t> {
        if (index < window_first || index - window_first >= window.size() / 4) {
            auto read = read_stream_range(stream, start + 4 * index, 4 * std::min(kWindowWords, words - index),
                                          kTagTooLargeMessage);
            if (!read) return fail(read.take_error());
            window = std::move(read).value();
            window_first = index;
        }
        return read_le(window.data() + 4 * (index - window_first), 4);
    };
    std::uint64_t bit = 8;
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        if ((bit + 20 + 31) / 32 > words) return fail(kTruncatedSv7FrameMessage);
        const std::uint64_t offset = bit % 32;
        auto high = word(bit / 32);
        if (!high) return fail(high.take_error());
        std::uint64_t pair = *high << 32;
        if (offset > 12) {
            auto low = word(bit / 32 + 1);
            if (!low) return fail(low.take_error());
            pair |= *low;
        }
        bit += 20 + ((pair >> (44 - offset)) & 0xFFFFF);
        if ((bit + 31) / 32 > words) return fail(kTruncatedSv7FrameMessage);
    }
    return {};
}

// WavPack blocks: "wvpk", the block's size less 8 (32-bit little-endian),
// the version (0x402 to 0x410, 16-bit), the rest of the 32-byte header and
// the data.
Status check_wavpack_blocks(CallerStream& stream, std::uint64_t at, std::uint64_t audio_end) {
    constexpr std::uint64_t kHead = 10;
    constexpr std::string_view kMagic = "wvpk";
    while (at < audio_end) {
        auto head = read_stream_range(stream, at, std::min(kHead, audio_end - at), kTagTooLargeMessage);
        if (!head) return fail(head.take_error());
        const Bytes& h = *head;
        const std::size_t magic = std::min(h.size(), kMagic.size());
        if (!std::equal(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(magic), kMagic.begin())) return {};
        if (h.size() < kHead) return fail(kTruncatedWavPackBlockMessage);
        const std::uint64_t size = read_le(h.data() + 4, 4) + 8;
        const std::uint64_t version = read_le(h.data() + 8, 2);
        if (size < 32 || version < 0x402 || version > 0x410) return {};
        if (size > audio_end - at) return fail(kTruncatedWavPackBlockMessage);
        at += size;
    }
    return {};
}

// Monkey's Audio from version 3.98 on: the 52-byte descriptor ("MAC ", the
// version, then the byte counts of the descriptor, the 24-byte header, the
// seek table, the WAV header, the frame data (64 bits) and the WAV tail),
// followed by those parts in that order. Older streams give no length for
// their last frame, and a descriptor with other sizes of its own parts is
// none this walk can read.
Status check_monkeys_audio(CallerStream& stream, std::uint64_t base, std::uint64_t audio_end) {
    constexpr std::uint64_t kDescriptor = 52;
    constexpr std::uint64_t kHeader = 24;
    if (audio_end - base < kDescriptor) return {};
    auto d = read_stream_range(stream, base, kDescriptor, kTagTooLargeMessage);
    if (!d) return fail(d.take_error());
    const std::uint8_t* p = d->data();
    if (read_le(p + 4, 2) < 3980 || read_le(p + 8, 4) != kDescriptor || read_le(p + 12, 4) != kHeader) return {};
    const std::uint64_t frames_high = read_le(p + 28, 4);
    const std::uint64_t end = base + kDescriptor + kHeader + read_le(p + 16, 4) + read_le(p + 20, 4) +
                              read_le(p + 24, 4) + read_le(p + 32, 4);
    // The stream is at most 4 GiB: frame data above that is cut in any case.
    if (frames_high > 0 || end > audio_end) return fail(kTruncatedMonkeysFramesMessage);
    return {};
}

}  // namespace

Status check_audio_records(CallerStream& stream, std::uint64_t base, std::uint64_t audio_end) {
    if (audio_end < base || audio_end - base < 8) return {};
    auto head = read_stream_range(stream, base, 8, kTagTooLargeMessage);
    if (!head) return fail(head.take_error());
    if (starts_with(*head, "MPCK")) return check_sv8_packets(stream, base + 4, audio_end);
    if (starts_with(*head, "wvpk")) return check_wavpack_blocks(stream, base, audio_end);
    if (starts_with(*head, "MAC ")) return check_monkeys_audio(stream, base, audio_end);
    if (starts_with(*head, "MP+") && ((*head)[3] & 0x0F) == 7 && audio_end - base >= 24) {
        return check_sv7_frames(stream, base + 24, read_le(head->data() + 4, 4), audio_end);
    }
    return {};
}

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
    auto base = media::leading_id3v2_end(stream, *length);
    if (!base) return fail(base.take_error());
    if (auto whole = check_audio_records(stream, *base, tag->span_offset); !whole) return fail(whole.take_error());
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
