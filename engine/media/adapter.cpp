/*
 * Takes an audio stream opened by the caller, works out its format and passes stream and edits to
 * the route for that format. adapt_media checks the edits span and the stream length, and when
 * edits are given it runs the work on a journaled stream so that a failure can be undone.
 * adapt_stream first compares 16 bytes with the container signatures; without a match,
 * adapt_probed names the type from the content and picks the route by primary tag type. The edits
 * stay undecoded until a route is known, so failures of reading or recognition are answered before
 * a decoding failure. The steps share one stream whose position moves, so the reads made here seek
 * or rewind first.
 */
#include "media/adapter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ape/ape.h"
#include "asf/asf.h"
#include "caf/caf.h"
#include "core/request.h"
#include "dff/dff.h"
#include "dsf/dsf.h"
#include "mp4/mp4.h"
#include "stream/journal.h"
#include "media/taglib_path.h"
#include "media/taglib_stream.h"
#include "media/vorbis_path.h"
#include "tak/tak.h"

namespace fernlock::media {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The ASF Header Object GUID as it is stored in a file.
constexpr std::array<std::uint8_t, kSignatureLength> kAsfHeaderGuid = {
    0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C,
};

// The bound is tested in two steps so that `at` plus the magic's size is never computed: an `at`
// past the end is refused first, which keeps the subtraction from wrapping. A window that is too
// short simply does not match, so callers can test offsets such as 8 or 12 without checking the
// length themselves.
bool has_magic(ByteView bytes, std::size_t at, std::string_view magic) {
    if (at > bytes.size() || bytes.size() - at < magic.size()) return false;
    // The magic's char is cast to unsigned first; where char is signed, a magic byte of 0x80 or
    // more would otherwise compare as a negative number and never match.
    return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

Failure not_supported(std::string_view format) {
    return fail(std::string(format) + " metadata is not supported yet");
}

// ---------------------------------------------------------------------------
// Content probe

// At most kProbeWindow bytes from `offset`, fewer at the end of the stream.
Result<Bytes> read_window(CallerStream& stream, std::uint64_t offset, std::uint64_t length) {
    // An offset at or past the end is an empty window and no failure. The test also keeps `length
    // - offset` below from wrapping.
    if (offset >= length) return Bytes{};
    auto moved = caller_stream_seek(stream, SeekFrom::start(offset));
    if (!moved) return fail(moved.take_error());
    // For a stream of 20000 bytes, a window at 16384 asks for the 3616 bytes that are left.
    return caller_stream_read_to_end(stream, std::min<std::uint64_t>(kProbeWindow, length - offset));
}

// The whole extent of an ID3v2 tag at the start of `bytes`, footer included.
// The probe only skips tags, so any version the header can name passes.
std::optional<std::uint64_t> id3v2_extent(ByteView bytes) {
    // Ten bytes are the whole ID3v2 header, and the reads below go up to index 9.
    if (bytes.size() < 10 || !has_magic(bytes, 0, "ID3")) return std::nullopt;
    if (bytes[3] == 0xFF || bytes[4] == 0xFF) return std::nullopt;
    std::uint64_t size = 0;
    // The size is four bytes of seven bits each, so a set top bit means this is no tag header.
    // Bytes 00 00 02 01 give 2 * 128 + 1 = 257.
    for (std::size_t i = 6; i < 10; ++i) {
        if (bytes[i] & 0x80) return std::nullopt;
        size = (size << 7) | bytes[i];
    }
    // The footer flag counts from version 4 on; in an older tag the bit is ignored. The stored
    // size leaves out both header and footer, so a size of 257 gives an extent of 267, or 277 with
    // a footer.
    const bool footer = bytes[3] >= 4 && (bytes[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

// The codec of an Ogg stream, named by the first packet of its first page.
std::optional<MediaFileType> ogg_type(ByteView head) {
    if (head.size() < 27 || !has_magic(head, 0, "OggS")) return std::nullopt;
    // Byte 26 counts the entries of the segment table that follows the 27 fixed bytes, and the
    // packet starts behind that table: at 28 for a page with one segment.
    const std::size_t packet = 27 + std::size_t{head[26]};
    using namespace std::string_view_literals;
    if (has_magic(head, packet, "\x01vorbis"sv)) return MediaFileType::Vorbis;
    if (has_magic(head, packet, "OpusHead"sv)) return MediaFileType::Opus;
    if (has_magic(head, packet, "Speex   "sv)) return MediaFileType::Speex;
    // An Ogg page with another codec gives nothing here, and probe_media_content then carries on
    // with its remaining tests.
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

// The bytes that must be left before a header may be parsed. Both parsers take a bare pointer and
// check no length, so frame_type and frame_confirmed have to test these limits before they call
// them.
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
    // These exclusions also guard the arithmetic below: the reserved version has sample rates of 0
    // and would divide by zero, layer bits 0 would give layer index 3 in a table of three, and
    // rate index 3 lies outside the three columns of kMpegSampleRates.
    if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
        return std::nullopt;
    }
    const int layer = 3 - layer_bits;  // 0: I, 1: II, 2: III
    const bool mpeg1 = version == 3;
    // Header bytes FF FB 90 mean MPEG-1, layer III, bit rate index 9 and rate index 0: 128000
    // bit/s at 44100 Hz without padding, so the last formula gives 144 * 128000 / 44100 = 417
    // bytes.
    const std::uint32_t bitrate = kMpegBitrates[mpeg1 ? 0 : 1][layer][bitrate_index] * 1000u;
    const std::uint32_t rate = kMpegSampleRates[version][rate_index];
    const std::uint32_t padding = (h[2] >> 1) & 1;
    if (layer == 0) return (12 * bitrate / rate + padding) * 4;
    // Layer III frames of MPEG-2 and 2.5 hold half as many samples as those of MPEG-1, hence 72 in
    // place of 144.
    if (layer == 2 && !mpeg1) return 72 * bitrate / rate + padding;
    return 144 * bitrate / rate + padding;
}

// The length of the ADTS frame whose header starts `h`, or nothing.
std::optional<std::uint32_t> adts_frame_length(const std::uint8_t* h) {
    // The mask demands the twelve sync bits and layer bits of zero, and leaves the version bit and
    // the checksum bit free. mpeg_frame_length refuses layer bits of zero, so no header passes
    // both parsers.
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return std::nullopt;
    // Only the sampling frequency indexes 0 to 12 name a rate in the ADTS header.
    if (((h[2] >> 2) & 0x0F) > 12) return std::nullopt;
    // The length is 13 bits spread over three bytes and includes the header. With h[3] = 01, h[4]
    // = 20 and h[5] = 40 in hex it is 2048 + 256 + 2 = 2306.
    const std::uint32_t length = (std::uint32_t{h[3] & 3u} << 11) | (std::uint32_t{h[4]} << 3) | (h[5] >> 5);
    const std::uint32_t header = (h[1] & 1) ? 7 : 9;
    // A frame cannot be shorter than its own header, which is 7 bytes, or 9 with a checksum.
    // Without this test a length of 0 would put the next header on top of this one, and
    // frame_confirmed would compare the header with itself.
    if (length < header) return std::nullopt;
    return length;
}

// Tells frame_confirmed which parser and which header bits to use for the second header.
enum class FrameKind { Mpeg, Adts };

// A header at `at` counts when the frame it announces is followed by another
// header of the same stream (same version, layer and sample rate), or ends
// the stream exactly.
bool frame_confirmed(ByteView window, std::size_t at, std::uint32_t frame_length, FrameKind kind,
                     std::uint64_t window_offset, std::uint64_t stream_length) {
    const std::size_t header = kind == FrameKind::Mpeg ? kMpegHeaderLength : kAdtsHeaderLength;
    const std::size_t next = at + frame_length;
    // `next` is an index into the window, while the stream length counts from the start of the
    // file, so the window's offset is added. Behind a tag of 267 bytes, a single frame of 417
    // bytes in a stream of 684 is accepted here, with no second header to compare.
    if (window_offset + next == stream_length) return true;
    // A next header that is not wholly in the window leaves the frame unconfirmed. A full window
    // always reaches it: the search stops at index 1024 and an ADTS frame has at most 8191 bytes,
    // well short of 16384.
    if (next > window.size() || window.size() - next < header) return false;
    const std::uint8_t* a = window.data() + at;
    const std::uint8_t* b = window.data() + next;
    if (kind == FrameKind::Mpeg) {
        // 0xFE leaves out the checksum bit, and 0x0C keeps just the sample rate index. Bit rate
        // and padding are not compared because they may change from frame to frame within one
        // stream.
        return mpeg_frame_length(b).has_value() && (a[1] & 0xFE) == (b[1] & 0xFE) &&
               (a[2] & 0x0C) == (b[2] & 0x0C);
    }
    // 0x3C keeps the sampling frequency index; the profile bits above it and the bits below it are
    // not compared.
    return adts_frame_length(b).has_value() && (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x3C) == (b[2] & 0x3C);
}

// ADTS (AAC) or MPEG audio frames within the first kProbeMaxJunk bytes.
std::optional<MediaFileType> frame_type(ByteView window, std::uint64_t window_offset, std::uint64_t stream_length) {
    // The bound is inclusive, so a header may start at index 1024, behind exactly 1024 bytes of
    // junk.
    for (std::size_t at = 0; at <= kProbeMaxJunk && at < window.size(); ++at) {
        if (window[at] != 0xFF) continue;
        const std::size_t left = window.size() - at;
        // A candidate that fails for ADTS is still tried as MPEG. As the two parsers accept
        // disjoint layer bits, the order of the two tests does not decide the type.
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

// ---------------------------------------------------------------------------
// Routing

Result<std::optional<json::Json>> decode_edits(EditsSpan edits) {
    // The pointer alone marks an inspection. A non-null pointer with length 0 is still decoded as
    // an edits text.
    if (edits.data == nullptr) return std::optional<json::Json>();
    auto value = decode_structured_request(edits.data, edits.length, kMaxEditsLength);
    if (!value) return fail(value.take_error());
    return std::optional<json::Json>(std::move(value).value());
}

// The pointer refers into `decoded`, so callers keep that object in a local variable until the
// module has returned.
const json::Json* edits_value(const std::optional<json::Json>& decoded) { return decoded ? &*decoded : nullptr; }

// Decoding comes before the call, so a module never runs with an edits text that could not be
// decoded.
MediaAnswer call_module(const MediaRoutes::Module& module, CallerStream& stream, EditsSpan edits) {
    auto decoded = decode_edits(edits);
    if (!decoded) return fail(decoded.take_error());
    return module(stream, edits_value(*decoded));
}

// A TAK file takes two routes: the APE one, told the type name "Tak", inspects or edits the tag,
// and the layout route supplies the fields added to its report. If the APE route fails, the layout
// is not read.
MediaAnswer adapt_tak(CallerStream& stream, EditsSpan edits, const MediaRoutes& routes) {
    auto decoded = decode_edits(edits);
    if (!decoded) return fail(decoded.take_error());
    auto report = routes.ape(stream, "Tak", edits_value(*decoded));
    if (!report) return report;
    // The layout is read after any write of the APE module; its failure is
    // the answer even when the tag was already rewritten.
    auto layout = routes.tak_layout(stream);
    if (!layout) return fail(layout.take_error());
    return report_tak_layout(std::move(report).value(), *layout);
}

MediaAnswer adapt_probed(CallerStream& stream, std::uint64_t length, EditsSpan edits, const MediaRoutes& routes) {
    auto probed = probe_media_content(stream, length);
    if (!probed) return fail(probed.take_error());
    // A probe that worked but found no type is an empty optional, which is kept apart from a
    // failed read and gets its own message.
    if (!probed->has_value()) return fail(kUnknownContentMessage);
    const MediaFileType type = **probed;
    // Mp4 is the one type with the Mp4Ilst tag, so it leaves here: read_file is not called for it,
    // and its case in the switch below serves completeness.
    if (type == MediaFileType::Mp4) return call_module(routes.mp4, stream, edits);

    // This read comes before any decoding, for every remaining type, so its failure is the answer
    // even when the edits are undecodable too.
    auto file = routes.read_file(stream, type);
    if (!file) return fail(file.take_error());
    switch (primary_tag_type(type)) {
    case PrimaryTagType::Ape: {
        // The APE route takes no TagLibraryFile, so this reference is dropped before the module
        // runs. With the default routes the pointer is already null for these types.
        file->reset();
        auto decoded = decode_edits(edits);
        if (!decoded) return fail(decoded.take_error());
        return routes.ape(stream, media_file_type_name(type), edits_value(*decoded));
    }
    case PrimaryTagType::VorbisComments: {
        // Read before the edits are decoded: its failure answers even an
        // undecodable edits text.
        auto vorbis = routes.read_vorbis(stream, type);
        if (!vorbis) return fail(vorbis.take_error());
        // The route gets raw pointers; `file` and `vorbis` own the objects and live until the call
        // has returned. The edits go on undecoded, unlike on the module routes.
        return routes.tag_library(stream, type, file->get(), vorbis->get(), edits);
    }
    case PrimaryTagType::Id3v2:
    case PrimaryTagType::Mp4Ilst:
        break;
    }
    return routes.tag_library(stream, type, file->get(), nullptr, edits);
}

}  // namespace

SignatureContainer match_signature(std::span<const std::uint8_t, kSignatureLength> head) {
    if (std::equal(head.begin(), head.end(), kAsfHeaderGuid.begin())) return SignatureContainer::Asf;
    const ByteView bytes(head);
    // The FRM8 identifier is followed by an eight-byte size, which puts the form type at 12. An
    // FRM8 file of another form type ends the matching with None and goes on to the content probe.
    if (has_magic(bytes, 0, "FRM8")) {
        return has_magic(bytes, 12, "DSD ") ? SignatureContainer::Dff : SignatureContainer::None;
    }
    if (has_magic(bytes, 0, "caff")) return SignatureContainer::Caf;
    if (has_magic(bytes, 0, "DSD ")) return SignatureContainer::Dsf;
    if (has_magic(bytes, 0, "tBaK")) return SignatureContainer::Tak;
    return SignatureContainer::None;
}

// These strings are more than labels: the APE route receives them as its file type and the refusal
// messages are built from them, so a changed name shows in the answers. The empty result is left
// for a value outside the enumeration.
std::string_view media_file_type_name(MediaFileType type) {
    switch (type) {
    case MediaFileType::Aac: return "Aac";
    case MediaFileType::Aiff: return "Aiff";
    case MediaFileType::Ape: return "Ape";
    case MediaFileType::Flac: return "Flac";
    case MediaFileType::Mpeg: return "Mpeg";
    case MediaFileType::Mp4: return "Mp4";
    case MediaFileType::Mpc: return "Mpc";
    case MediaFileType::Opus: return "Opus";
    case MediaFileType::Vorbis: return "Vorbis";
    case MediaFileType::Speex: return "Speex";
    case MediaFileType::Wav: return "Wav";
    case MediaFileType::WavPack: return "WavPack";
    }
    return {};
}

// Besides adapt_probed, the default file read and the tag-library path consult this mapping.
// Moving a type to another tag therefore changes which reads are made for it as well as its route.
PrimaryTagType primary_tag_type(MediaFileType type) {
    switch (type) {
    case MediaFileType::Mp4: return PrimaryTagType::Mp4Ilst;
    case MediaFileType::Ape:
    case MediaFileType::Mpc:
    case MediaFileType::WavPack: return PrimaryTagType::Ape;
    case MediaFileType::Flac:
    case MediaFileType::Opus:
    case MediaFileType::Vorbis:
    case MediaFileType::Speex: return PrimaryTagType::VorbisComments;
    case MediaFileType::Aac:
    case MediaFileType::Aiff:
    case MediaFileType::Mpeg:
    case MediaFileType::Wav: return PrimaryTagType::Id3v2;
    }
    return PrimaryTagType::Id3v2;
}

Result<std::optional<MediaFileType>> probe_media_content(CallerStream& stream, std::uint64_t length) {
    using Found = std::optional<MediaFileType>;
    auto head = read_window(stream, 0, length);
    if (!head) return fail(head.take_error());

    // Containers that carry nothing in front of their own header.
    if (auto ogg = ogg_type(*head)) return Found(*ogg);
    // The four-byte identifier and a four-byte size precede the form type, hence offset 8. RIFF
    // data of another form type is not taken for Wav.
    if (has_magic(*head, 0, "RIFF") && has_magic(*head, 8, "WAVE")) return Found(MediaFileType::Wav);
    if (has_magic(*head, 0, "FORM") && (has_magic(*head, 8, "AIFF") || has_magic(*head, 8, "AIFC"))) {
        return Found(MediaFileType::Aiff);
    }
    // An MP4 box starts with its four-byte size, so the box type stands at 4.
    if (has_magic(*head, 4, "ftyp")) return Found(MediaFileType::Mp4);

    // Formats that may follow ID3v2 tags.
    std::uint64_t base = 0;
    Bytes window = std::move(head).value();
    // Each round needs the window to start exactly at `base`. After the eighth tag the loop stops,
    // and whatever follows is tested as it stands, so a ninth tag is not skipped.
    for (int tags = 0; tags < kProbeMaxLeadingTags; ++tags) {
        const auto extent = id3v2_extent(window);
        if (!extent) break;
        // An extent is added only when it is smaller than what is left, so `base` stays below
        // `length` and the subtraction cannot wrap. With 1000 bytes and a first tag of 267, a
        // second one of 733 or more ends the probe without a type.
        if (*extent >= length - base) return Found();  // nothing behind the tag
        base += *extent;
        auto next = read_window(stream, base, length);
        if (!next) return fail(next.take_error());
        window = std::move(next).value();
    }
    if (has_magic(window, 0, "fLaC")) return Found(MediaFileType::Flac);
    if (has_magic(window, 0, "MAC ")) return Found(MediaFileType::Ape);
    if (has_magic(window, 0, "MPCK") || has_magic(window, 0, "MP+")) return Found(MediaFileType::Mpc);
    if (has_magic(window, 0, "wvpk")) return Found(MediaFileType::WavPack);
    // The frame search comes last because it accepts a match behind junk bytes, while the magic
    // numbers above must stand exactly at the start of the window.
    return frame_type(window, base, length);
}

Result<std::uint64_t> leading_id3v2_end(CallerStream& stream, std::uint64_t length) {
    std::uint64_t base = 0;
    // With a length of 0 the loop does not run and the answer is 0 without any read.
    for (int tags = 0; tags < kProbeMaxLeadingTags && base < length; ++tags) {
        auto moved = caller_stream_seek(stream, SeekFrom::start(base));
        if (!moved) return fail(moved.take_error());
        // Ten bytes suffice for the tag header. With fewer left, id3v2_extent finds no tag and the
        // loop ends at the current `base`.
        auto head = caller_stream_read_to_end(stream, std::min<std::uint64_t>(10, length - base));
        if (!head) return fail(head.take_error());
        const auto extent = id3v2_extent(*head);
        if (!extent) break;
        // An extent of 1200 in a stream of 1000 bytes gives 1000, so the result never points past
        // the end.
        if (*extent >= length - base) return length;
        base += *extent;
    }
    return base;
}

namespace {

// Recognition and the one module call, on the stream the modules get.
MediaAnswer adapt_stream(CallerStream& stream, std::uint64_t length, EditsSpan edits, const MediaRoutes& routes) {
    // The caller may hand over the stream at any position, and the signature has to be read from
    // the first byte.
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    std::array<std::uint8_t, kSignatureLength> head{};
    SignatureContainer container = SignatureContainer::None;
    if (auto read = caller_stream_read_exact(stream, head); read) {
        container = match_signature(head);
    } else if (read.error() != kFillBufferMessage) {
        // Only a stream that ends early has no signature; a failing or
        // cancelled read is the answer.
        return fail(read.take_error());
    }
    // Undoes the move made by the signature read, so that the routes called below start at the
    // first byte.
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());

    switch (container) {
    case SignatureContainer::Asf: return call_module(routes.asf, stream, edits);
    case SignatureContainer::Caf: return call_module(routes.caf, stream, edits);
    case SignatureContainer::Dsf: return call_module(routes.dsf, stream, edits);
    case SignatureContainer::Dff: return call_module(routes.dff, stream, edits);
    case SignatureContainer::Tak: return adapt_tak(stream, edits, routes);
    case SignatureContainer::None: break;
    }
    return adapt_probed(stream, length, edits, routes);
}

}  // namespace

MediaAnswer adapt_media(CallerStream& stream, EditsSpan edits, const MediaRoutes& routes) {
    // A null pointer with a length is refused and not taken for an inspection. This check needs no
    // stream access, so a bad span is answered before the stream is touched.
    if (edits.length > kMaxEditsLength || (edits.data == nullptr && edits.length != 0)) {
        return fail(kInvalidEditSpanMessage);
    }

    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    // A stream of exactly 4 GiB is still accepted.
    if (*length > kMaxAudioStreamLength) return fail(kAudioStreamTooLargeMessage);
    // An inspection works on the caller's stream directly and gets no journal.
    if (edits.data == nullptr) return adapt_stream(stream, *length, edits, routes);

    // An edit either answers ok or leaves the stream as it found it: what a
    // module wrote before it failed is put back.
    StreamJournal journal(stream, *length);
    CallerStream journaled = journal.stream();
    // This value only fills the variable: it is either replaced by the answer of adapt_stream or
    // left behind by the rethrown exception.
    MediaAnswer answer = fail(kMediaAdapterFailedMessage);
    try {
        answer = adapt_stream(journaled, *length, edits, routes);
    } catch (...) {
        (void)journal.undo();
        // The undo result is dropped above so that the original exception is the one that reaches
        // the caller.
        throw;
    }
    // This covers a TAK file whose tag was rewritten before its layout could not be read. An undo
    // that fails itself does not replace the message of the first failure.
    if (!answer && journal.changed()) (void)journal.undo();
    return answer;
}

MediaAnswer adapt_media(CallerStream& stream, EditsSpan edits) {
    return adapt_media(stream, edits, default_media_routes());
}

// Every member is filled because calling an empty std::function throws std::bad_function_call.
// Substituted routes need at least the members that their files reach.
MediaRoutes default_media_routes() {
    MediaRoutes routes;
    routes.asf = inspect_or_edit_asf;
    routes.caf = inspect_or_edit_caf;
    routes.dsf = inspect_or_edit_dsf;
    routes.dff = inspect_or_edit_dff;
    routes.mp4 = inspect_or_edit_mp4;
    routes.ape = inspect_or_edit_ape;
    routes.tak_layout = read_tak_layout;
    routes.read_file = read_tag_library_file;
    routes.read_vorbis = read_vorbis_comments;
    routes.tag_library = run_tag_library_path;
    return routes;
}

// ---------------------------------------------------------------------------
// Module operations. Each module lives in its own folder once it exists;
// until then its operation refuses with a plain message.

MediaAnswer inspect_or_edit_asf(CallerStream& stream, const json::Json* edits) {
    return asf::inspect_or_edit_asf(stream, edits);
}
MediaAnswer inspect_or_edit_caf(CallerStream& stream, const json::Json* edits) {
    return caf::inspect_or_edit_caf(stream, edits);
}
MediaAnswer inspect_or_edit_dsf(CallerStream& stream, const json::Json* edits) {
    return dsf::inspect_or_edit_dsf(stream, edits);
}
MediaAnswer inspect_or_edit_dff(CallerStream& stream, const json::Json* edits) {
    return dff::inspect_or_edit_dff(stream, edits);
}
MediaAnswer inspect_or_edit_mp4(CallerStream& stream, const json::Json* edits) {
    return mp4::inspect_or_edit_mp4(stream, edits);
}

MediaAnswer inspect_or_edit_ape(CallerStream& stream, std::string_view file_type, const json::Json* edits) {
    // The TAK tag reader is handed over for every file type, not just for "Tak".
    return ape::inspect_or_edit_ape(stream, file_type, edits, tak::read_tak_tag);
}

Result<TakLayout> read_tak_layout(CallerStream& stream) {
    auto layout = tak::read_tak_layout(stream);
    if (!layout) return fail(layout.take_error());
    // The end of the native audio is taken over only when the last frame is present; otherwise it
    // stays empty and report_tak_layout writes null.
    return TakLayout{layout->ape_offset, layout->ape_size,
                     layout->last_frame_present ? std::optional<std::uint64_t>(layout->native_audio_end) : std::nullopt,
                     layout->secondary_id3v1_present};
}

// The tag library's read of files whose primary tag is ID3v2; the other
// types hold nothing yet, and the route that follows answers.
Result<std::shared_ptr<TagLibraryFile>> read_tag_library_file(CallerStream& stream, MediaFileType type) {
    if (primary_tag_type(type) == PrimaryTagType::Id3v2) return open_tag_library_file(stream, type);
    // A null pointer counts as success here, so the adapter goes on and run_tag_library_path must
    // test the pointer before using it.
    return std::shared_ptr<TagLibraryFile>();
}

MediaAnswer run_tag_library_path(CallerStream& stream, MediaFileType type, TagLibraryFile* file, VorbisState* vorbis,
                                 EditsSpan edits) {
    // Type and pointer must both fit before the pointer is dereferenced. A Flac file without a
    // Vorbis state, for example, falls through to "Flac metadata is not supported yet".
    if (primary_tag_type(type) == PrimaryTagType::Id3v2 && file != nullptr) {
        return run_id3v2_library_path(stream, *file, edits);
    }
    if (primary_tag_type(type) == PrimaryTagType::VorbisComments && vorbis != nullptr) {
        return run_vorbis_library_path(stream, type, *vorbis, edits);
    }
    return not_supported(media_file_type_name(type));
}

json::Json report_tak_layout(json::Json ape_report, const TakLayout& layout) {
    ape_report["format"] = "Tak";
    ape_report["apeOffset"] = layout.ape_offset;
    ape_report["apeSize"] = layout.ape_size;
    // The key is written in either case, so a report without a known end still carries
    // nativeAudioEnd.
    ape_report["nativeAudioEnd"] = layout.native_audio_end ? json::Json(*layout.native_audio_end) : json::Json();
    ape_report["secondaryId3v1Present"] = layout.secondary_id3v1_present;
    return ape_report;
}

}  // namespace fernlock::media
