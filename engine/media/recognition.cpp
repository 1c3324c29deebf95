#include "media/recognition.h"

#include <algorithm>
#include <vector>

namespace fernlock::media {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The ASF Header Object GUID as it is stored in a file.
constexpr std::array<std::uint8_t, kSignatureLength> kAsfHeaderGuid = {
    0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C,
};

bool has_magic(ByteView bytes, std::size_t at, std::string_view magic) {
    if (at > bytes.size() || bytes.size() - at < magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// ---------------------------------------------------------------------------
// Content probe

// At most kProbeWindow bytes from `offset`, fewer at the end of the stream.
Result<Bytes> read_window(CallerStream& stream, std::uint64_t offset, std::uint64_t length) {
    if (offset >= length) return Bytes{};
    auto moved = caller_stream_seek(stream, SeekFrom::start(offset));
    if (!moved) return fail(moved.take_error());
    return caller_stream_read_to_end(stream, std::min<std::uint64_t>(kProbeWindow, length - offset));
}

// The whole extent of an ID3v2 tag at the start of `bytes`, footer included.
// The probe only skips tags, so any version the header can name passes.
std::optional<std::uint64_t> id3v2_extent(ByteView bytes) {
    if (bytes.size() < 10 || !has_magic(bytes, 0, "ID3")) return std::nullopt;
    if (bytes[3] == 0xFF || bytes[4] == 0xFF) return std::nullopt;
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if (bytes[i] & 0x80) return std::nullopt;
        size = (size << 7) | bytes[i];
    }
    const bool footer = bytes[3] >= 4 && (bytes[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

// The codec of an Ogg stream, named by the first packet of its first page.
std::optional<MediaFileType> ogg_type(ByteView head) {
    if (head.size() < 27 || !has_magic(head, 0, "OggS")) return std::nullopt;
    const std::size_t packet = 27 + std::size_t{head[26]};
    using namespace std::string_view_literals;
    if (has_magic(head, packet, "\x01vorbis"sv)) return MediaFileType::Vorbis;
    if (has_magic(head, packet, "OpusHead"sv)) return MediaFileType::Opus;
    if (has_magic(head, packet, "Speex   "sv)) return MediaFileType::Speex;
    return std::nullopt;
}

// Bit rates in kbit/s by [MPEG-1 or not][layer I, II, III][index].
constexpr std::uint16_t kMpegBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
// Sample rates by [version bits 0 (2.5), 2 (2), 3 (1)][index].
constexpr std::uint32_t kMpegSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

constexpr std::size_t kMpegHeaderLength = 4;
constexpr std::size_t kAdtsHeaderLength = 7;

// The length of the MPEG audio frame whose header starts `h`, or nothing when
// the four bytes are no valid header (free format is not accepted: its
// length cannot be known from the header).
std::optional<std::uint32_t> mpeg_frame_length(const std::uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    const int version = (h[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer_bits = (h[1] >> 1) & 3;  // 1: III, 2: II, 3: I
    const int bitrate_index = h[2] >> 4;
    const int rate_index = (h[2] >> 2) & 3;
    if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
        return std::nullopt;
    }
    const int layer = 3 - layer_bits;  // 0: I, 1: II, 2: III
    const bool mpeg1 = version == 3;
    const std::uint32_t bitrate = kMpegBitrates[mpeg1 ? 0 : 1][layer][bitrate_index] * 1000u;
    const std::uint32_t rate = kMpegSampleRates[version][rate_index];
    const std::uint32_t padding = (h[2] >> 1) & 1;
    if (layer == 0) return (12 * bitrate / rate + padding) * 4;
    if (layer == 2 && !mpeg1) return 72 * bitrate / rate + padding;
    return 144 * bitrate / rate + padding;
}

// The length of the ADTS frame whose header starts `h`, or nothing.
std::optional<std::uint32_t> adts_frame_length(const std::uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return std::nullopt;
    if (((h[2] >> 2) & 0x0F) > 12) return std::nullopt;
    const std::uint32_t length = (std::uint32_t{h[3] & 3u} << 11) | (std::uint32_t{h[4]} << 3) | (h[5] >> 5);
    const std::uint32_t header = (h[1] & 1) ? 7 : 9;
    if (length < header) return std::nullopt;
    return length;
}

enum class FrameKind { Mpeg, Adts };

// A header at `at` counts when the frame it announces is followed by another
// header of the same stream (same version, layer and sample rate), or ends
// the stream exactly.
bool frame_confirmed(ByteView window, std::size_t at, std::uint32_t frame_length, FrameKind kind,
                     std::uint64_t window_offset, std::uint64_t stream_length) {
    const std::size_t header = kind == FrameKind::Mpeg ? kMpegHeaderLength : kAdtsHeaderLength;
    const std::size_t next = at + frame_length;
    if (window_offset + next == stream_length) return true;
    if (next > window.size() || window.size() - next < header) return false;
    const std::uint8_t* a = window.data() + at;
    const std::uint8_t* b = window.data() + next;
    if (kind == FrameKind::Mpeg) {
        return mpeg_frame_length(b).has_value() && (a[1] & 0xFE) == (b[1] & 0xFE) &&
               (a[2] & 0x0C) == (b[2] & 0x0C);
    }
    return adts_frame_length(b).has_value() && (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x3C) == (b[2] & 0x3C);
}

// ADTS (AAC) or MPEG audio frames within the first kProbeMaxJunk bytes.
std::optional<MediaFileType> frame_type(ByteView window, std::uint64_t window_offset, std::uint64_t stream_length) {
    for (std::size_t at = 0; at <= kProbeMaxJunk && at < window.size(); ++at) {
        if (window[at] != 0xFF) continue;
        const std::size_t left = window.size() - at;
        if (left >= kAdtsHeaderLength) {
            if (auto length = adts_frame_length(window.data() + at);
                length && frame_confirmed(window, at, *length, FrameKind::Adts, window_offset, stream_length)) {
                return MediaFileType::Aac;
            }
        }
        if (left >= kMpegHeaderLength) {
            if (auto length = mpeg_frame_length(window.data() + at);
                length && frame_confirmed(window, at, *length, FrameKind::Mpeg, window_offset, stream_length)) {
                return MediaFileType::Mpeg;
            }
        }
    }
    return std::nullopt;
}

// Containers that carry nothing in front of their own header and are named
// by the probe: Ogg by its first packet, WAV, AIFF and MP4.
std::optional<MediaFileType> headed_container_type(ByteView head) {
    if (auto ogg = ogg_type(head)) return ogg;
    if (has_magic(head, 0, "RIFF") && has_magic(head, 8, "WAVE")) return MediaFileType::Wav;
    if (has_magic(head, 0, "FORM") && (has_magic(head, 8, "AIFF") || has_magic(head, 8, "AIFC"))) {
        return MediaFileType::Aiff;
    }
    if (has_magic(head, 4, "ftyp")) return MediaFileType::Mp4;
    return std::nullopt;
}

// Whether a file that began with `head` would be routed by its start alone:
// a container signature or a container the probe names before any tag.
bool starts_headed_container(ByteView head) {
    if (head.size() >= kSignatureLength &&
        match_signature(std::span<const std::uint8_t, kSignatureLength>(head.data(), kSignatureLength)) !=
            SignatureContainer::None) {
        return true;
    }
    return headed_container_type(head).has_value();
}

}  // namespace

SignatureContainer match_signature(std::span<const std::uint8_t, kSignatureLength> head) {
    if (std::equal(head.begin(), head.end(), kAsfHeaderGuid.begin())) return SignatureContainer::Asf;
    const ByteView bytes(head);
    if (has_magic(bytes, 0, "FRM8")) {
        return has_magic(bytes, 12, "DSD ") ? SignatureContainer::Dff : SignatureContainer::None;
    }
    if (has_magic(bytes, 0, "caff")) return SignatureContainer::Caf;
    if (has_magic(bytes, 0, "DSD ")) return SignatureContainer::Dsf;
    if (has_magic(bytes, 0, "tBaK")) return SignatureContainer::Tak;
    return SignatureContainer::None;
}

Result<std::optional<MediaFileType>> probe_media_content(CallerStream& stream, std::uint64_t length) {
    using Found = std::optional<MediaFileType>;
    auto head = read_window(stream, 0, length);
    if (!head) return fail(head.take_error());

    if (auto type = headed_container_type(*head)) return Found(*type);

    // Formats that may follow ID3v2 tags.
    std::uint64_t base = 0;
    Bytes window = std::move(head).value();
    for (int tags = 0; tags < kProbeMaxLeadingTags; ++tags) {
        const auto extent = id3v2_extent(window);
        if (!extent) break;
        if (*extent >= length - base) return Found();  // nothing behind the tag
        base += *extent;
        auto next = read_window(stream, base, length);
        if (!next) return fail(next.take_error());
        window = std::move(next).value();
    }
    // Behind leading tags, the start of a container that carries nothing in
    // front of its header names no type: once an edit drops the tags, those
    // bytes begin the file and name that container, whatever audio frames
    // follow them. What the file is must not change with its tags.
    if (base > 0 && starts_headed_container(window)) return Found();
    if (has_magic(window, 0, "fLaC")) return Found(MediaFileType::Flac);
    if (has_magic(window, 0, "MAC ")) return Found(MediaFileType::Ape);
    if (has_magic(window, 0, "MPCK") || has_magic(window, 0, "MP+")) return Found(MediaFileType::Mpc);
    if (has_magic(window, 0, "wvpk")) return Found(MediaFileType::WavPack);
    return frame_type(window, base, length);
}

Result<std::uint64_t> leading_id3v2_end(CallerStream& stream, std::uint64_t length) {
    std::uint64_t base = 0;
    for (int tags = 0; tags < kProbeMaxLeadingTags && base < length; ++tags) {
        auto moved = caller_stream_seek(stream, SeekFrom::start(base));
        if (!moved) return fail(moved.take_error());
        auto head = caller_stream_read_to_end(stream, std::min<std::uint64_t>(10, length - base));
        if (!head) return fail(head.take_error());
        const auto extent = id3v2_extent(*head);
        if (!extent) break;
        if (*extent >= length - base) return length;
        base += *extent;
    }
    return base;
}

}  // namespace fernlock::media
